// Device nodes (what the PnP manager knows of a PDO), their registry keys and
// properties, and device interfaces.
#include "io_internal.h"

namespace
{
using namespace standin::detail;

const std::u16string kCcs = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet";
const std::u16string kAudioClass = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

struct Interfaces
{
    std::mutex m;
    std::vector<standin::DeviceInterface> list;
};
Interfaces &IF()
{
    static Interfaces *i = new Interfaces();
    return *i;
}

DeviceRec *NodeRec(PDEVICE_OBJECT device)
{
    DeviceRec *rec = Rec(device);
    return rec && rec->hasNode ? rec : nullptr;
}

std::u16string GuidText(const GUID &g)
{
    WCHAR buf[40];
    RtlStringCchPrintfW(buf, 40, u"{%08lx-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                        g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                        g.Data4[7]);
    return buf;
}

NTSTATUS AnswerBytes(const void *data, ULONG size, ULONG bufferLength, PVOID buffer, PULONG resultLength)
{
    if (resultLength)
        *resultLength = size;
    if (bufferLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, data, size);
    return STATUS_SUCCESS;
}

std::u16string MultiSz(const std::vector<std::u16string> &list)
{
    std::u16string s;
    for (auto &e : list)
    {
        s += e;
        s += u'\0';
    }
    s += u'\0';
    return s;
}
} // namespace

namespace standin
{
void SetDeviceNode(PDEVICE_OBJECT pdo, const DeviceNode &node)
{
    DeviceRec *rec = Rec(pdo);
    rec->hasNode = true;
    rec->node = node;
    if (rec->node.driverKey.empty())
        rec->node.driverKey = kAudioClass + u"\\0000";
    registry::CreateKey(DeviceKeyPath(pdo));
    registry::CreateKey(HwProfileKeyPath(pdo));
    registry::CreateKey(DriverKeyPath(pdo));
    std::u16string hw = MultiSz(node.hardwareIds);
    registry::SetValue(EnumKeyPath(pdo), u"HardwareID", REG_MULTI_SZ,
                       std::vector<uint8_t>((const uint8_t *)hw.data(), (const uint8_t *)(hw.data() + hw.size())));
}

const DeviceNode *GetDeviceNode(PDEVICE_OBJECT pdo)
{
    DeviceRec *rec = NodeRec(pdo);
    return rec ? &rec->node : nullptr;
}

std::u16string EnumKeyPath(PDEVICE_OBJECT pdo)
{
    const DeviceNode *n = GetDeviceNode(pdo);
    return n ? kCcs + u"\\Enum\\" + n->deviceId + u"\\" + n->instanceId : std::u16string();
}

std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo)
{
    const DeviceNode *n = GetDeviceNode(pdo);
    return n ? EnumKeyPath(pdo) + u"\\Device Parameters" : std::u16string();
}

std::u16string HwProfileKeyPath(PDEVICE_OBJECT pdo)
{
    const DeviceNode *n = GetDeviceNode(pdo);
    return n ? u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\"
               u"CurrentControlSet\\Enum\\" +
                   n->deviceId + u"\\" + n->instanceId
             : std::u16string();
}

std::u16string DriverKeyPath(PDEVICE_OBJECT pdo)
{
    const DeviceNode *n = GetDeviceNode(pdo);
    return n ? kCcs + u"\\Control\\Class\\" + n->driverKey : std::u16string();
}

std::vector<DeviceInterface> DeviceInterfaces()
{
    std::lock_guard<std::mutex> g(IF().m);
    return IF().list;
}
} // namespace standin

using standin::verifier::Fail;
using standin::verifier::Fault;

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength)
{
    CheckPassive("IoGetDeviceProperty");
    DeviceRec *rec = NodeRec(deviceObject);
    if (!rec)
        return STATUS_INVALID_DEVICE_REQUEST;
    const auto &n = rec->node;
    std::u16string text;
    switch (deviceProperty)
    {
    case DevicePropertyHardwareID:
        text = MultiSz(n.hardwareIds);
        break;
    case DevicePropertyCompatibleIDs:
        text = MultiSz(n.compatibleIds);
        break;
    case DevicePropertyDeviceDescription:
    case DevicePropertyFriendlyName:
        text = n.description + u'\0';
        break;
    case DevicePropertyDriverKeyName:
        text = n.driverKey + u'\0';
        break;
    case DevicePropertyEnumeratorName: {
        size_t slash = n.deviceId.find(u'\\');
        text = n.deviceId.substr(0, slash) + u'\0';
        break;
    }
    case DevicePropertyClassGuid:
        text = kAudioClass + u'\0';
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return AnswerBytes(text.data(), (ULONG)(text.size() * sizeof(WCHAR)), bufferLength, propertyBuffer,
                       resultLength);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK,
                                 PHANDLE devInstRegKey)
{
    CheckPassive("IoOpenDeviceRegistryKey");
    if (!NodeRec(deviceObject))
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path;
    bool hw = (devInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) != 0;
    if (devInstKeyType & PLUGPLAY_REGKEY_DEVICE)
        path = hw ? standin::HwProfileKeyPath(deviceObject) : standin::DeviceKeyPath(deviceObject);
    else if (devInstKeyType & PLUGPLAY_REGKEY_DRIVER)
        path = standin::DriverKeyPath(deviceObject);
    else
        return STATUS_INVALID_PARAMETER;
    return RegistryOpenPath(path, true, devInstRegKey);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID *interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName)
{
    CheckPassive("IoRegisterDeviceInterface");
    DeviceRec *rec = NodeRec(physicalDeviceObject);
    if (!rec)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string ref = FromUnicodeString(referenceString);
    std::u16string inst = rec->node.deviceId + u"#" + rec->node.instanceId;
    for (auto &c : inst)
        if (c == u'\\')
            c = u'#';
    std::u16string link = u"\\??\\" + inst + u"#" + GuidText(*interfaceClassGuid);
    if (!ref.empty())
        link += u"\\" + ref;
    {
        std::lock_guard<std::mutex> g(IF().m);
        bool known = false;
        for (auto &i : IF().list)
            if (Upcase(i.symbolicLink) == Upcase(link))
            {
                known = true;
                // The same device plugged in again (the same instance id):
                // the link now names its new device object, disabled until
                // its driver enables it.
                if (i.pdo != physicalDeviceObject)
                {
                    i.pdo = physicalDeviceObject;
                    i.enabled = false;
                }
            }
        if (!known)
            IF().list.push_back({*interfaceClassGuid, ref, link, physicalDeviceObject, false});
    }
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, 'grtS'));
    if (!buf)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buf, link.c_str(), bytes);
    symbolicLinkName->Buffer = buf;
    symbolicLinkName->Length = (USHORT)(link.size() * sizeof(WCHAR));
    symbolicLinkName->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable)
{
    CheckPassive("IoSetDeviceInterfaceState");
    std::u16string link = Upcase(FromUnicodeString(symbolicLinkName));
    std::lock_guard<std::mutex> g(IF().m);
    for (auto &i : IF().list)
        if (Upcase(i.symbolicLink) == link)
        {
            i.enabled = enable != FALSE;
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace standin::detail
{
void ResetInterfaces()
{
    std::lock_guard<std::mutex> g(IF().m);
    IF().list.clear();
}
} // namespace standin::detail
