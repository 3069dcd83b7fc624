// The registry: an in-memory hive of keys and values, with key handles, the
// information classes the driver reads, and a text file to persist it.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace standin::detail
{
namespace
{
struct Value
{
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

struct Key
{
    std::u16string name;
    std::weak_ptr<Key> parent;
    std::map<std::u16string, std::shared_ptr<Key>> subkeys; // by upper-case name
    std::vector<Value> values;                              // in creation order
    bool isVolatile = false;
    bool deleted = false;
    LONGLONG lastWrite = 0;

    Value *Find(const std::u16string &n)
    {
        std::u16string u = Upcase(n);
        for (auto &v : values)
            if (Upcase(v.name) == u)
                return &v;
        return nullptr;
    }
};

struct KeyObject
{
    std::shared_ptr<Key> key;
};

struct Hive
{
    std::mutex m;
    std::shared_ptr<Key> root;
    std::set<std::u16string> queried; // value names read since the hive was cleared
    Hive()
    {
        Reset();
    }
    void Reset()
    {
        queried.clear();
        root = std::make_shared<Key>();
        root->name = u"REGISTRY";
        for (const char16_t *p : {u"Machine", u"User"})
        {
            auto k = std::make_shared<Key>();
            k->name = p;
            k->parent = root;
            root->subkeys[Upcase(p)] = k;
        }
    }
};

Hive &H()
{
    static Hive *h = new Hive();
    return *h;
}

std::vector<std::u16string> SplitPath(const std::u16string &path)
{
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (char16_t c : path)
    {
        if (c == u'\\')
        {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        }
        else
            cur += c;
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// Walks from `from` along parts; creates missing keys when `create`.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> from, const std::vector<std::u16string> &parts, bool create,
                          bool createAll, bool *created)
{
    std::shared_ptr<Key> k = from;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        auto it = k->subkeys.find(Upcase(parts[i]));
        if (it == k->subkeys.end())
        {
            bool last = i + 1 == parts.size();
            if (!create || (!last && !createAll))
                return nullptr;
            auto nk = std::make_shared<Key>();
            nk->name = parts[i];
            nk->parent = k;
            k->subkeys[Upcase(parts[i])] = nk;
            if (created)
                *created = true;
            k = nk;
        }
        else
            k = it->second;
    }
    return k;
}

// An absolute path "\Registry\..." or a path relative to an open key.
std::shared_ptr<Key> Resolve(HANDLE root, const std::u16string &path, bool create, bool createAll, bool *created,
                             NTSTATUS *status)
{
    std::shared_ptr<Key> base;
    std::vector<std::u16string> parts = SplitPath(path);
    if (root)
    {
        auto *ko = static_cast<KeyObject *>(ObjectFromHandle(root, ObjKind::Key));
        if (!ko)
        {
            *status = STATUS_INVALID_HANDLE;
            return nullptr;
        }
        base = ko->key;
    }
    else
    {
        if (parts.empty() || Upcase(parts[0]) != u"REGISTRY" || path.empty() || path[0] != u'\\')
        {
            *status = STATUS_OBJECT_PATH_NOT_FOUND;
            return nullptr;
        }
        parts.erase(parts.begin());
        base = H().root;
    }
    auto k = Walk(base, parts, create, createAll, created);
    if (!k)
    {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return k;
}

std::u16string FullPath(const std::shared_ptr<Key> &k);

HANDLE OpenHandle(std::shared_ptr<Key> key)
{
    std::string what = "registry key " + Narrow(FullPath(key));
    auto *ko = new KeyObject{std::move(key)};
    RegisterObject(ko, ObjKind::Key, 0, [ko] { delete ko; });
    return CreateHandle(ko, what);
}

std::shared_ptr<Key> FromHandle(HANDLE h)
{
    auto *ko = static_cast<KeyObject *>(ObjectFromHandle(h, ObjKind::Key));
    if (!ko || ko->key->deleted)
        return nullptr;
    return ko->key;
}

LONGLONG Stamp()
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

// Writes `header` bytes and `tail` bytes at `tailOffset` with the usual rules:
// too small for the header, too small for the whole, or everything.
NTSTATUS Answer(void *out, ULONG length, const void *header, ULONG headerSize, ULONG tailOffset, const void *tail,
                ULONG tailSize, PULONG resultLength)
{
    ULONG needed = tailOffset + tailSize;
    if (resultLength)
        *resultLength = needed;
    if (length < headerSize)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, header, headerSize);
    if (length < needed)
        return STATUS_BUFFER_OVERFLOW;
    if (tailSize)
        memcpy(static_cast<char *>(out) + tailOffset, tail, tailSize);
    return STATUS_SUCCESS;
}

std::string Hex(const std::vector<uint8_t> &d)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < d.size(); ++i)
    {
        snprintf(b, sizeof b, "%02x", d[i]);
        if (i)
            s += ',';
        s += b;
    }
    return s;
}

std::string Quote(const std::u16string &s)
{
    std::string out = "\"";
    for (char c : Narrow(s))
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::u16string FullPath(const std::shared_ptr<Key> &k)
{
    std::vector<std::u16string> names; // from the key up to the root
    for (auto cur = k; cur; cur = cur->parent.lock())
        names.push_back(cur == H().root ? std::u16string(u"Registry") : cur->name);
    std::u16string p;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        p.append(u"\\").append(*it);
    return p;
}

void DumpKey(const std::shared_ptr<Key> &k, std::ostringstream &os, bool onlyPersistent)
{
    if (onlyPersistent && k->isVolatile)
        return;
    os << "[" << Narrow(FullPath(k)) << "]\n";
    for (auto &v : k->values)
        os << Quote(v.name) << "=hex(" << v.type << "):" << Hex(v.data) << "\n";
    os << "\n";
    for (auto &kv : k->subkeys)
        DumpKey(kv.second, os, onlyPersistent);
}

std::shared_ptr<Key> KeyAt(const std::u16string &path, bool create)
{
    NTSTATUS st;
    return Resolve(nullptr, path, create, true, nullptr, &st);
}
} // namespace

NTSTATUS RegistryOpenPath(const std::u16string &path, bool create, HANDLE *handle)
{
    std::shared_ptr<Key> k;
    {
        std::lock_guard<std::mutex> g(H().m);
        k = KeyAt(path, create);
    }
    if (!k)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *handle = OpenHandle(k);
    return STATUS_SUCCESS;
}
} // namespace standin::detail

using namespace standin::detail;

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes)
{
    CheckPassive("ZwOpenKey");
    if (!keyHandle || !attributes)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> k;
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> g(H().m);
        k = Resolve(attributes->RootDirectory, FromUnicodeString(attributes->ObjectName), false, false, nullptr,
                    &status);
    }
    if (!k)
        return status;
    *keyHandle = OpenHandle(k);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes, ULONG, PUNICODE_STRING,
                     ULONG createOptions, PULONG disposition)
{
    CheckPassive("ZwCreateKey");
    if (!keyHandle || !attributes)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Key> k;
    NTSTATUS status;
    bool created = false;
    {
        std::lock_guard<std::mutex> g(H().m);
        k = Resolve(attributes->RootDirectory, FromUnicodeString(attributes->ObjectName), true, false, &created,
                    &status);
        if (k && created)
        {
            k->isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
            k->lastWrite = 0;
        }
    }
    if (!k)
        return status;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *keyHandle = OpenHandle(k);
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle)
{
    CheckPassive("ZwDeleteKey");
    std::lock_guard<std::mutex> g(H().m);
    auto k = FromHandle(keyHandle);
    if (!k)
        return STATUS_INVALID_HANDLE;
    if (!k->subkeys.empty())
        return STATUS_ACCESS_DENIED;
    auto parent = k->parent.lock();
    if (!parent)
        return STATUS_ACCESS_DENIED;
    parent->subkeys.erase(Upcase(k->name));
    k->deleted = true;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                    PULONG resultLength)
{
    CheckPassive("ZwQueryKey");
    std::lock_guard<std::mutex> g(H().m);
    auto k = FromHandle(keyHandle);
    if (!k)
        return STATUS_INVALID_HANDLE;
    ULONG nameBytes = (ULONG)(k->name.size() * sizeof(WCHAR));
    switch (infoClass)
    {
    case KeyBasicInformation: {
        KEY_BASIC_INFORMATION h{};
        h.LastWriteTime.QuadPart = k->lastWrite;
        h.NameLength = nameBytes;
        ULONG off = offsetof(KEY_BASIC_INFORMATION, Name);
        return Answer(info, length, &h, off, off, k->name.data(), nameBytes, resultLength);
    }
    case KeyNameInformation: {
        std::u16string full = FullPath(k);
        KEY_NAME_INFORMATION h{};
        h.NameLength = (ULONG)(full.size() * sizeof(WCHAR));
        ULONG off = offsetof(KEY_NAME_INFORMATION, Name);
        return Answer(info, length, &h, off, off, full.data(), h.NameLength, resultLength);
    }
    case KeyFullInformation: {
        KEY_FULL_INFORMATION h{};
        h.LastWriteTime.QuadPart = k->lastWrite;
        h.ClassOffset = offsetof(KEY_FULL_INFORMATION, Class);
        h.SubKeys = (ULONG)k->subkeys.size();
        h.Values = (ULONG)k->values.size();
        for (auto &kv : k->subkeys)
            h.MaxNameLen = std::max<ULONG>(h.MaxNameLen, (ULONG)kv.second->name.size() * 2);
        for (auto &v : k->values)
        {
            h.MaxValueNameLen = std::max<ULONG>(h.MaxValueNameLen, (ULONG)v.name.size() * 2);
            h.MaxValueDataLen = std::max<ULONG>(h.MaxValueDataLen, (ULONG)v.data.size());
        }
        ULONG off = offsetof(KEY_FULL_INFORMATION, Class);
        return Answer(info, length, &h, off, off, nullptr, 0, resultLength);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                        PULONG resultLength)
{
    CheckPassive("ZwEnumerateKey");
    std::shared_ptr<Key> sub;
    {
        std::lock_guard<std::mutex> g(H().m);
        auto k = FromHandle(keyHandle);
        if (!k)
            return STATUS_INVALID_HANDLE;
        if (index >= k->subkeys.size())
            return STATUS_NO_MORE_ENTRIES;
        auto it = k->subkeys.begin();
        std::advance(it, index);
        sub = it->second;
    }
    if (infoClass != KeyBasicInformation)
        return STATUS_INVALID_PARAMETER;
    KEY_BASIC_INFORMATION h{};
    h.LastWriteTime.QuadPart = sub->lastWrite;
    h.NameLength = (ULONG)(sub->name.size() * sizeof(WCHAR));
    ULONG off = offsetof(KEY_BASIC_INFORMATION, Name);
    return Answer(info, length, &h, off, off, sub->name.data(), h.NameLength, resultLength);
}

namespace
{
NTSTATUS AnswerValue(const Value &v, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                     PULONG resultLength)
{
    ULONG nameBytes = (ULONG)(v.name.size() * sizeof(WCHAR));
    ULONG dataBytes = (ULONG)v.data.size();
    switch (infoClass)
    {
    case KeyValuePartialInformation: {
        KEY_VALUE_PARTIAL_INFORMATION h{};
        h.Type = v.type;
        h.DataLength = dataBytes;
        ULONG off = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        return Answer(info, length, &h, off, off, v.data.data(), dataBytes, resultLength);
    }
    case KeyValueBasicInformation: {
        KEY_VALUE_BASIC_INFORMATION h{};
        h.Type = v.type;
        h.NameLength = nameBytes;
        ULONG off = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        return Answer(info, length, &h, off, off, v.name.data(), nameBytes, resultLength);
    }
    case KeyValueFullInformation: {
        KEY_VALUE_FULL_INFORMATION h{};
        h.Type = v.type;
        h.NameLength = nameBytes;
        h.DataLength = dataBytes;
        ULONG off = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        h.DataOffset = (off + nameBytes + 7) & ~7u;
        std::vector<uint8_t> tail(h.DataOffset - off + dataBytes, 0);
        memcpy(tail.data(), v.name.data(), nameBytes);
        if (dataBytes)
            memcpy(tail.data() + (h.DataOffset - off), v.data.data(), dataBytes);
        return Answer(info, length, &h, off, off, tail.data(), (ULONG)tail.size(), resultLength);
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
} // namespace

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID info, ULONG length, PULONG resultLength)
{
    CheckPassive("ZwQueryValueKey");
    std::lock_guard<std::mutex> g(H().m);
    auto k = FromHandle(keyHandle);
    if (!k)
        return STATUS_INVALID_HANDLE;
    std::u16string name = FromUnicodeString(valueName);
    H().queried.insert(name);
    Value *v = k->Find(name);
    if (!v)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return AnswerValue(*v, infoClass, info, length, resultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info,
                             ULONG length, PULONG resultLength)
{
    CheckPassive("ZwEnumerateValueKey");
    std::lock_guard<std::mutex> g(H().m);
    auto k = FromHandle(keyHandle);
    if (!k)
        return STATUS_INVALID_HANDLE;
    if (index >= k->values.size())
        return STATUS_NO_MORE_ENTRIES;
    return AnswerValue(k->values[index], infoClass, info, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize)
{
    CheckPassive("ZwSetValueKey");
    std::lock_guard<std::mutex> g(H().m);
    auto k = FromHandle(keyHandle);
    if (!k)
        return STATUS_INVALID_HANDLE;
    if (dataSize && !data)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = FromUnicodeString(valueName);
    std::vector<uint8_t> bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + dataSize);
    if (Value *v = k->Find(name))
    {
        v->type = type;
        v->data = std::move(bytes);
    }
    else
        k->values.push_back(Value{name, type, std::move(bytes)});
    k->lastWrite = Stamp();
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName)
{
    CheckPassive("ZwDeleteValueKey");
    std::lock_guard<std::mutex> g(H().m);
    auto k = FromHandle(keyHandle);
    if (!k)
        return STATUS_INVALID_HANDLE;
    std::u16string u = Upcase(FromUnicodeString(valueName));
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (Upcase(it->name) == u)
        {
            k->values.erase(it);
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwFlushKey(HANDLE keyHandle)
{
    std::lock_guard<std::mutex> g(H().m);
    return FromHandle(keyHandle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// ---------------------------------------------------------------------------
// Hive control
// ---------------------------------------------------------------------------
namespace standin::registry
{
void Clear()
{
    std::lock_guard<std::mutex> g(H().m);
    H().Reset();
}

std::vector<std::u16string> QueriedValueNames()
{
    std::lock_guard<std::mutex> g(H().m);
    return std::vector<std::u16string>(H().queried.begin(), H().queried.end());
}

std::string Dump(const std::string &path)
{
    std::lock_guard<std::mutex> g(H().m);
    auto k = KeyAt(Widen(path), false);
    if (!k)
        return std::string();
    std::ostringstream os;
    DumpKey(k, os, false);
    return os.str();
}

bool Save(const std::string &file)
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(H().m);
        std::ostringstream os;
        os << "; registry hive of the stand-in (values as hex(type):bytes)\n";
        DumpKey(H().root, os, true);
        text = os.str();
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f << text;
    return (bool)f;
}

bool LoadLocked(std::istream &f);

bool Load(const std::string &file)
{
    std::ifstream f(file, std::ios::binary);
    if (!f)
        return false;
    std::lock_guard<std::mutex> g(H().m);
    // A damaged file leaves the hive as it was.
    std::shared_ptr<Key> saved = H().root;
    H().Reset();
    if (LoadLocked(f))
        return true;
    H().root = saved;
    return false;
}

bool LoadLocked(std::istream &f)
{
    std::shared_ptr<Key> cur;
    std::string line;
    while (std::getline(f, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[' && line.back() == ']')
        {
            cur = KeyAt(Widen(line.substr(1, line.size() - 2)), true);
            if (!cur)
                return false;
            continue;
        }
        if (!cur || line[0] != '"')
            return false;
        std::string name;
        size_t i = 1;
        for (; i < line.size() && line[i] != '"'; ++i)
        {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            name += line[i];
        }
        unsigned type;
        size_t colon = line.find(':', i);
        if (line.compare(i, 6, "\"=hex(") != 0 || colon == std::string::npos ||
            sscanf(line.c_str() + i + 6, "%u", &type) != 1)
            return false;
        std::vector<uint8_t> data;
        for (size_t p = colon + 1; p + 1 < line.size() + 1 && p < line.size(); p += 3)
        {
            unsigned b;
            if (sscanf(line.c_str() + p, "%2x", &b) != 1)
                return false;
            data.push_back((uint8_t)b);
        }
        cur->values.push_back(Value{Widen(name), type, std::move(data)});
    }
    return true;
}

bool CreateKey(const std::u16string &path)
{
    std::lock_guard<std::mutex> g(H().m);
    return KeyAt(path, true) != nullptr;
}

bool KeyExists(const std::u16string &path)
{
    std::lock_guard<std::mutex> g(H().m);
    return KeyAt(path, false) != nullptr;
}

bool SetValue(const std::u16string &path, const std::u16string &name, ULONG type, const std::vector<uint8_t> &data)
{
    std::lock_guard<std::mutex> g(H().m);
    auto k = KeyAt(path, true);
    if (!k)
        return false;
    if (Value *v = k->Find(name))
    {
        v->type = type;
        v->data = data;
    }
    else
        k->values.push_back(Value{name, type, data});
    return true;
}

bool GetValue(const std::u16string &path, const std::u16string &name, ULONG *type, std::vector<uint8_t> *data)
{
    std::lock_guard<std::mutex> g(H().m);
    auto k = KeyAt(path, false);
    if (!k)
        return false;
    Value *v = k->Find(name);
    if (!v)
        return false;
    if (type)
        *type = v->type;
    if (data)
        *data = v->data;
    return true;
}

bool DeleteValue(const std::u16string &path, const std::u16string &name)
{
    std::lock_guard<std::mutex> g(H().m);
    auto k = KeyAt(path, false);
    if (!k)
        return false;
    std::u16string u = Upcase(name);
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (Upcase(it->name) == u)
        {
            k->values.erase(it);
            return true;
        }
    return false;
}

std::vector<std::u16string> ValueNames(const std::u16string &path)
{
    std::lock_guard<std::mutex> g(H().m);
    std::vector<std::u16string> out;
    if (auto k = KeyAt(path, false))
        for (auto &v : k->values)
            out.push_back(v.name);
    return out;
}

std::vector<std::u16string> SubKeyNames(const std::u16string &path)
{
    std::lock_guard<std::mutex> g(H().m);
    std::vector<std::u16string> out;
    if (auto k = KeyAt(path, false))
        for (auto &kv : k->subkeys)
            out.push_back(kv.second->name);
    return out;
}
} // namespace standin::registry
