// The render streams of device families 4112 and 7241, the software
// processors family 4112 hangs on its render engines, and the two families'
// AudioStreaming parsers.
//
// CRM4112Render tells the chip the rate and whether the data is PCM or
// compressed after each open (vendor register 0), and fits its format list
// to the endpoint kind whenever it is named: speakers lose the compressed
// formats, headphones gain PCM at 96 kHz, S/PDIF gains AC-3 pass-through.
// Names change at run time (an output switch renames the engine while
// clients may ask for formats), so every edit and every walk of the format
// lists and the alternate-setting table runs under the engine mutex.
//
// CRM7241Render takes eight-channel frames from its clients and effect
// chain and sends the first two channels of each to a two-channel setting:
// the parse widens each two-channel Type I render setting to eight-channel
// records and marks the setting, and only a stream opened on a marked
// setting is compacted. Formats of other settings are sent as they are.
//
// C4112JackProcessor follows the jack state the family's polling thread
// detects (0 pass, 1 attenuate by 12 dB, 2 silence; the mode is written
// and read with interlocked operations and takes effect from the next
// block). C4112SurroundSwapProcessor exchanges the back and side pairs of
// eight-channel PCM by swapping the channel-buffer pointers.
#pragma once

#include "control/Family4112Units.h"
#include "stream/AudioStreamingParse.h"
#include "stream/UacStreams.h"

#define F4112_STREAM_POOL_TAG '2114' // "4112"

// The vendor register the render stream writes after an open, its rate
// field and its data-kind bit.
#define F4112_STREAM_REGISTER 0
#define F4112_RATE_MASK 0x7000
#define F4112_KIND_MASK 0x0002
#define F4112_KIND_COMPRESSED 0x0002
// The settings the family's added formats are tied to.
#define F4112_AC3_SETTING 2
#define F4112_96K_SETTING 5
#define STREAM_DATA_KIND_AC3_SPDIF 0x0092

class CRM4112Render : public CUac1RenderStream
{
  public:
    CRM4112Render(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId);

    // CUsbIsoStream::StartEngine; on success the family device is kept
    // (without a reference: the family owns the engine).
    NTSTATUS StartEngine(ULONG ulDirection, PUNKNOWN pDevice, C4112Device *pFamily);

    // IStreamEngine: the name, then the format edits of the endpoint kind;
    // the format walks under the engine mutex.
    STDMETHODIMP SetName(PCWSTR pszName) override;
    STDMETHODIMP_(ULONG) GetFormatCount() override;
    STDMETHODIMP GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) override;
    STDMETHODIMP IsFormatSupported(PWAVEFORMATEXTENSIBLE pFormat) override;

    // The format edits (PASSIVE_LEVEL, engine mutex held by the caller or
    // taken here). Added formats go to the end of the lists; the
    // alternate-setting table takes no second entry for a format and
    // setting it already holds; a format whose packets its setting's
    // endpoint cannot hold is left out (STATUS_NOT_SUPPORTED).
    NTSTATUS AddPcm96kFormat();
    NTSTATUS AddAc3Formats();
    void RemoveAc3Formats();
    void Remove96kFormats();

  protected:
    void OnSettingSelected(StreamClientRecord *pClient) override;

  private:
    NTSTATUS AddFamilyFormat(const WAVEFORMATEXTENSIBLE *pFormat, UCHAR ucAltSetting);
    // Removes from both format lists every record of the kind (at the rate,
    // when ulRate is not 0), freeing the blocks.
    void RemoveListFormats(USHORT usKind, ULONG ulRate);
    // Removes from the alternate-setting table every entry of the kind (at
    // the rate, when ulRate is not 0).
    void RemoveTableFormats(USHORT usKind, ULONG ulRate);

    C4112Device *m_pFamilyDevice;
};

class CRM7241Render : public CUac1RenderStream
{
  public:
    CRM7241Render(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId);

    // Every endpoint kind offers the whole list: the widened formats carry
    // eight channels, so the two-channel list would leave a headphone or
    // S/PDIF endpoint without formats.
    STDMETHODIMP_(ULONG) GetFormatCount() override;
    STDMETHODIMP GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) override;

    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber) override;
    NTSTATUS OnUrbComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, IsoTransferContext *pContext) override;
    void CountPlayed(ULONG ulBytes) override;

    // The parse marks a setting whose two-channel records it widened.
    void MarkWidenedSetting(UCHAR ucAltSetting);
    BOOLEAN IsWidenedSetting(UCHAR ucAltSetting) const;
    // A widened setting carries the first two channels of each frame.
    ULONG WireFrameBytes(UCHAR ucAltSetting, const WAVEFORMATEXTENSIBLE *pFormat) override;
    // What the tests read: the factor between engine and device bytes of
    // the open stream (1 when it is sent whole).
    ULONG GetCompactionDivisor() const
    {
        return m_ulDivisor;
    }

  protected:
    void PrepareRenderUrb(IsoTransferContext *pContext) override;

  private:
    ULONG m_aulWidened[256 / 32];
    ULONG m_ulDivisor;
};

// ---------------------------------------------------------------------------
// Family-4112 stream processors (non-paged pool, tag "4112").
// ---------------------------------------------------------------------------
#define F4112_JACK_MODE_PASS 0
#define F4112_JACK_MODE_ATTENUATE 1
#define F4112_JACK_MODE_SILENCE 2

class C4112JackProcessor : public C4112ProcessorBase, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit C4112JackProcessor(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter), m_ulMode(F4112_JACK_MODE_PASS)
    {
    }
    using C4112ProcessorBase::Reset;
    // Back to pass-through.
    NTSTATUS Reset();
    // Called by the polling thread with 0, 1 or 2.
    void SetState(ULONG ulMode);
    ULONG GetState() const;
    // ProcessFixedGainOrMute.
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;

  private:
    ULONG volatile m_ulMode;
};

class C4112SurroundSwapProcessor : public C4112ProcessorBase, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit C4112SurroundSwapProcessor(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
    {
    }
    // SwapSurroundPairs.
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
};

// ---------------------------------------------------------------------------
// The families' AudioStreaming parsers (their ParseStreamingInterfaces):
// the UAC1 walk with the family's engine classes; family 7241 widens its
// two-channel Type I render settings to eight channels; family 4112 then
// hangs the jack processor (device 0x1E7D:0x3750) and the surround swap
// (unless 8-channel output is disabled) on its render engines.
// ---------------------------------------------------------------------------
NTSTATUS Parse4112AudioStreaming(C4112Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength);
NTSTATUS Parse7241AudioStreaming(C7241Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength);
