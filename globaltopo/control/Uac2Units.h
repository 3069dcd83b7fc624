// USB Audio Class 2.0 entities: feature units with bit-pair controls and
// RANGE blocks, clock sources, selector, mixer and extension units, and the
// terminals with their clock links and connector controls.
#pragma once

#include "control/UacUnits.h"

#define UAC2_ENTITY_POOL_TAG '2CAU' // "UAC2" entities
#define UAC2_UNIT_POOL_TAG '02AU'   // "UA20" control nodes, unit buffers, vendor map

#define UAC2_CS_INTERFACE 0x24
#define UAC2_HEADER 0x01
#define UAC2_INPUT_TERMINAL 0x02
#define UAC2_OUTPUT_TERMINAL 0x03
#define UAC2_MIXER_UNIT 0x04
#define UAC2_SELECTOR_UNIT 0x05
#define UAC2_FEATURE_UNIT 0x06
#define UAC2_EXTENSION_UNIT 0x09
#define UAC2_CLOCK_SOURCE 0x0A
#define UAC2_PROTOCOL 0x20

#define UAC2_CUR 0x01
#define UAC2_RANGE 0x02
#define UAC2_MEM 0x03

#define FU_INPUT_GAIN_PAD 12
#define FU2_SOFT_VOLUME 130
#define FU2_VENDOR_SWITCH 144

// ITerminalClockLink: the clock source a terminal runs on.
DEFINE_GUIDSTRUCT_INLINE(IID_ITerminalClockLink, 0xE2FABFB5, 0xCA88, 0x4F28, 0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23,
                         0x4B);
DECLARE_INTERFACE_(ITerminalClockLink, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetClockSourceId)(ULONG * pulId) PURE;
};

// Whether a clock-source descriptor declares its frequency control
// (bmControls bits 0-1 not 0). A clock that declares none may refuse every
// frequency request, its list of rates among them.
BOOLEAN Uac2ClockDeclaresFrequency(const UCHAR *pDescriptor);

extern const UacFeatureLayout UAC2_FEATURE_LAYOUT;
extern const UacTerminalLayout UAC2_TERMINAL_LAYOUT;

// ---------------------------------------------------------------------------
// Units and the clock source.
// ---------------------------------------------------------------------------
class CUac2FeatureUnit : public CUacFeatureUnit
{
  public:
    CUac2FeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC2_UNIT_POOL_TAG)
        : CUacFeatureUnit(pUnknownOuter, ulIndex, ulUnitPoolTag, &UAC2_FEATURE_LAYOUT)
    {
    }
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;

  protected:
    // The bit pair (bit 0 readable, bit 1 programmable) of a selector on a
    // channel of the descriptor, or of the vendor map for vendor selectors.
    ULONG ControlBits(ULONG ulSelector, ULONG ulChannel) const override;
    LONG LogicalChannels() const override;
    // The first subrange of a RANGE block.
    NTSTATUS ReadLevelRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
};

class CUac2ClockSource : public CUacEntity, public IClockSource, public IFixedRateClock
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac2ClockSource(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC2_UNIT_POOL_TAG)
        : CUacEntity(pUnknownOuter, ulIndex, ulUnitPoolTag)
    {
    }
    STDMETHODIMP GetRates(LONG *plCount, ULONG *pulRates) override;
    STDMETHODIMP GetRateCount(LONG *plCount) override;
    // SET_CUR of the frequency when the descriptor declares it programmable;
    // otherwise the frequency is read (GET_CUR) and the rate is served when
    // the clock runs at it (else STATUS_INVALID_PARAMETER, or the read's
    // failure), with nothing sent to change it.
    STDMETHODIMP SetSampleRate(ULONG ulRate) override;
    STDMETHODIMP GetSampleRate(ULONG *pulRate) override;
    STDMETHODIMP IsClockValid(BOOLEAN *pbValid) override;
    // The current frequency (GET_CUR) of an internal fixed clock
    // (bmAttributes bits 0-1 = 01) whose frequency is not host programmable;
    // STATUS_NOT_SUPPORTED for any other clock.
    STDMETHODIMP GetFixedRate(ULONG *pulRate) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
    BOOLEAN IsFrequencyProgrammable() const;
};

class CUac2SelectorUnit : public CUacSelectorUnit
{
  public:
    CUac2SelectorUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC2_UNIT_POOL_TAG)
        : CUacSelectorUnit(pUnknownOuter, ulIndex, ulUnitPoolTag, UAC2_CUR, UAC2_CUR, 0x0100)
    {
    }
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
};

// Mixer and extension units: one sum node.
class CUac2GenericUnit : public CUacEntity
{
  public:
    CUac2GenericUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC2_UNIT_POOL_TAG)
        : CUacEntity(pUnknownOuter, ulIndex, ulUnitPoolTag)
    {
    }
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
};

// ---------------------------------------------------------------------------
// Terminals.
// ---------------------------------------------------------------------------
// What both UAC2 terminals add to their base: the clock-source link
// (bCSourceID at ClockOffset of a descriptor of Subtype) and the connector
// control (its readable bit in bmControls at ControlsOffset), which gates
// the jack and output-type requests.
template <class TBase, UCHAR Subtype, ULONG ControlsOffset, ULONG ClockOffset>
class TUac2Terminal : public TBase, public ITerminalClockLink
{
  public:
    TUac2Terminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC2_UNIT_POOL_TAG)
        : TBase(pUnknownOuter, ulIndex, ulUnitPoolTag, &UAC2_TERMINAL_LAYOUT)
    {
    }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject) override;
    STDMETHODIMP QueryInterface(REFIID Interface, PVOID *ppObject) override
    {
        return this->GetOuterUnknown()->QueryInterface(Interface, ppObject);
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return this->GetOuterUnknown()->AddRef();
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return this->GetOuterUnknown()->Release();
    }
    STDMETHODIMP GetClockSourceId(ULONG *pulId) override;

  protected:
    BOOLEAN HasConnector() const override;
};

#define UAC2_INPUT_CONTROLS_OFFSET 14
#define UAC2_INPUT_CLOCK_OFFSET 7
#define UAC2_OUTPUT_CONTROLS_OFFSET 9
#define UAC2_OUTPUT_CLOCK_OFFSET 8

class CUac2InputTerminal
    : public TUac2Terminal<CUacInputTerminal, UAC2_INPUT_TERMINAL, UAC2_INPUT_CONTROLS_OFFSET, UAC2_INPUT_CLOCK_OFFSET>
{
  public:
    using TUac2Terminal::TUac2Terminal;
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
};

class CUac2OutputTerminal : public TUac2Terminal<CUacOutputTerminal, UAC2_OUTPUT_TERMINAL, UAC2_OUTPUT_CONTROLS_OFFSET,
                                                 UAC2_OUTPUT_CLOCK_OFFSET>
{
  public:
    using TUac2Terminal::TUac2Terminal;
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
};

// Entity creation routines of the UAC2 AudioControl parse.
DECLARE_CREATION_ROUTINE(CreateUac2InputTerminal, CUac2InputTerminal);
DECLARE_CREATION_ROUTINE(CreateUac2OutputTerminal, CUac2OutputTerminal);
DECLARE_CREATION_ROUTINE(CreateUac2MixerUnit, CUac2GenericUnit);
DECLARE_CREATION_ROUTINE(CreateUac2SelectorUnit, CUac2SelectorUnit);
DECLARE_CREATION_ROUTINE(CreateUac2FeatureUnit, CUac2FeatureUnit);
DECLARE_CREATION_ROUTINE(CreateUac2ExtensionUnit, CUac2GenericUnit);
DECLARE_CREATION_ROUTINE(CreateUac2ClockSource, CUac2ClockSource);

// The UAC2 AudioControl parse of a family (its ParseControlInterface).
class CUac2Device;
NTSTATUS ParseUac2AudioControl(CUac2Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
