// CAudioHal: the base of the device object and of every device family: the
// device stack, the node and stream-engine lists, the power state, the
// device-wide capability words and the AudioHal callback object.
#pragma once

#include "core/core.h"

#define AUDIOHAL_POOL_TAG 'BLAH' // "HALB"
#define TEMP_POOL_TAG 'pmeT'     // "Temp"
#define NAME_BUFFER_CCH 51

// The device state a power request asks for, read as a plain number: a
// request may carry a value that is no DEVICE_POWER_STATE at all.
inline ULONG RequestedDeviceState(const POWER_STATE &State)
{
    ULONG ulState;
    RtlCopyMemory(&ulState, &State, sizeof(ulState));
    return ulState;
}

// Puts an interface pointer on a list (at the tail, or at the head) with one
// reference of its own; the reference is dropped again when no node can be had.
template <class T> NTSTATUS AddReferencedEntry(CPtrList *pList, T *pEntry, BOOLEAN bHead)
{
    if (!pEntry)
        return STATUS_INVALID_PARAMETER;
    if (!pList)
        return STATUS_UNSUCCESSFUL;
    pEntry->AddRef();
    if (!(bHead ? pList->AddHead(pEntry) : pList->AddTail(pEntry)))
    {
        pEntry->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Takes every entry off a list, from the head, and releases it.
template <class T> void ReleaseListEntries(CPtrList *pList)
{
    PVOID pData;
    while (pList && pList->RemoveHead(&pData))
        if (pData)
            static_cast<T *>(pData)->Release();
}

// The unit of a list with the id; the whole list is searched and the last
// match wins; no reference is added.
NTSTATUS FindUnitById(CPtrList *pList, ULONG ulId, IUacUnit **ppUnit);

class CAudioHal : public IAudioHal, public IAdapterPowerManagement, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CAudioHal(PUNKNOWN pUnknownOuter);
    ~CAudioHal() override;

    // IAudioHal
    STDMETHODIMP GetEndpointCaps(ULONG ulIndex, EndpointCaps *pCaps) override;
    STDMETHODIMP GetComponentId(PKSCOMPONENTID pComponentId) override;
    STDMETHODIMP_(ULONG) GetStreamEngineCount() override;
    STDMETHODIMP GetStreamEngine(ULONG ulIndex, IStreamEngine **ppEngine) override;
    STDMETHODIMP_(ULONG) GetNodeCount() override;
    STDMETHODIMP GetNode(ULONG ulIndex, IUacUnit **ppNode) override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override;
    STDMETHODIMP Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pLowerDeviceObject,
                      PDEVICE_OBJECT pPdo) override;
    STDMETHODIMP Start() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID *ppRegistration) override;
    STDMETHODIMP UnregisterCallback(PVOID pRegistration) override;
    STDMETHODIMP PrepareForIrp(PIRP pIrp) override;
    STDMETHODIMP ProbeDevice() override;
    STDMETHODIMP Reserved() override;
    STDMETHODIMP ConnectUnits() override;
    STDMETHODIMP QueryEndpointCaps(ULONG ulDirection, ULONG ulKind, EndpointCaps *pCaps) override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES pCapabilities) override;

    NTSTATUS AddNode(IUacUnit *pNode);
    NTSTATUS AddStreamEngine(IStreamEngine *pEngine);
    NTSTATUS FindNode(ULONG ulId, IUacUnit **ppNode);
    NTSTATUS RestoreNodes();
    void ReleaseNodes();
    void ReleaseStreamEngines();

    DEVICE_POWER_STATE GetPowerState() const
    {
        return m_PowerState;
    }
    PCALLBACK_OBJECT GetAudioHalCallbackObject() const
    {
        return m_pCallbackObject;
    }

  protected:
    // Binds the single-input nodes upstream of one selector input.
    void WireSelectorInput(ISelectorControl *pSelector, ULONG ulInput, ULONG ulSourceId);
    void FreeLists();

    PDEVICE_OBJECT m_pFdo;
    PDEVICE_OBJECT m_pLowerDeviceObject;
    PDEVICE_OBJECT m_pPdo;
    DEVICE_POWER_STATE m_PowerState;
    PCALLBACK_OBJECT m_pCallbackObject;
    CPtrList *m_pNodeList;
    CPtrList *m_pEngineList;
    EndpointCaps m_Caps;
};
