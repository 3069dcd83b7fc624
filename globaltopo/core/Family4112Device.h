// The family-4112 device: a UAC1 device whose chip is driven through six
// shadowed registers written with HID output reports on interface 3, whose
// inputs, recording paths and output channel counts follow fourteen
// registry switches, and whose configuration descriptor is rebuilt from its
// fixed layout so that the parsers see only what the switches leave.
#pragma once

#include "core/4112PollThread.h"
#include "core/DeviceFamily.h"

#define F4112_FAMILY_POOL_TAG '2114' // "4112"

class C4112JackProcessor;

#define F4112_REGISTER_COUNT 6
// Register flags: restored at power-up; cleared by every successful write.
#define F4112_REGISTER_RESTORE 0x2
#define F4112_REGISTER_DIRTY 0x1

// The layout the rebuild starts from, and the work buffer it fills.
#define F4112_LAYOUT_BYTES 509
#define F4112_WORK_BUFFER_BYTES 4096

// The switches, in the order the family keeps them.
enum F4112Switch : ULONG
{
    DisableMicInTerminal,
    DisableLineInTerminal,
    DisableSpdifInTerminal,
    DisableMicInAAUnit,
    DisableLineInAAUnit,
    DisableMicInRecUnit,
    DisableLineInRecUnit,
    DisableStereoMixRecUnit,
    SupportHPOut,
    SupportSpdifOut,
    Disable2ChOutSupported,
    Disable4ChOutSupported,
    Disable6ChOutSupported,
    Disable8ChOutSupported,
    F4112_SWITCH_COUNT
};

// Builds the configuration the switches leave from the fixed layout of
// ulSourceLength bytes at pSource into pOut (room for ulOutBytes) and
// answers its length. The switches are first closed under their rules (a
// disabled terminal disables its units, and so on) in place. A source that
// does not have the layout (too short, or a block that is not where the
// layout puts it), both 6- and 8-channel output disabled, or too little
// room: STATUS_UNSUCCESSFUL, pOut untouched. Nothing past ulSourceLength
// is read and the result is never longer than the source's first 509 bytes.
NTSTATUS Rebuild4112Configuration(const UCHAR *pSource, ULONG ulSourceLength, BOOLEAN *pbSwitches, UCHAR *pOut,
                                  ULONG ulOutBytes, ULONG *pulLength);

class C4112Device : public CUac1Device
{
  public:
    C4112Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId);
    ~C4112Device() override;

    STDMETHODIMP ProbeDevice() override;
    STDMETHODIMP OnPowerUp() override;
    // With jack polling enabled the start runs the jack poller; otherwise
    // it does nothing. Stop ends the poller when it runs.
    STDMETHODIMP Start() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) override;
    // The family's AudioStreaming parse (its render engines tell the chip
    // the rate and data kind, and carry the jack and surround processors).
    STDMETHODIMP ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                          PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd) override;

    // Writes a chip register with a HID output report: only the bits of
    // ulMask change (the others are sent from the shadow). An index above 5
    // gives STATUS_UNSUCCESSFUL; a mask without any of the low 16 bits
    // sends nothing and succeeds. The shadow takes the value sent when the
    // device took it. The merge, the report and the shadow update run under
    // the family's register mutex (taken last: nothing is acquired under
    // it), so that writers of different bits of one register lose nothing.
    // PASSIVE_LEVEL.
    NTSTATUS WriteVendorRegister(ULONG ulIndex, ULONG ulValue, ULONG ulMask);

    BOOLEAN GetSwitch(F4112Switch eSwitch) const
    {
        return m_abSwitches[eSwitch];
    }
    USHORT GetRegisterShadow(ULONG ulIndex) const
    {
        return ulIndex < F4112_REGISTER_COUNT ? m_aRegisters[ulIndex].Value : 0;
    }
    USHORT GetRegisterFlags(ULONG ulIndex) const
    {
        return ulIndex < F4112_REGISTER_COUNT ? m_aRegisters[ulIndex].Flags : 0;
    }
    BOOLEAN IsJackPollingEnabled() const
    {
        return m_bJackPolling;
    }
    BOOLEAN IsPollingThreadRunning() const
    {
        // A look for callers that act on nothing but the answer: the poller
        // starts and stops under the power mutex, which this does not take.
        _Benign_race_begin_
        return m_PollThread.IsRunning();
        _Benign_race_end_
    }

    // The jack processor the polling thread drives: the streaming parse
    // hands over the processor of each render engine in turn and the last
    // one stays (with a reference of the family's; the one it replaces is
    // released). Set during the start, before the polling thread runs.
    void KeepJackProcessor(C4112JackProcessor *pProcessor);
    C4112JackProcessor *GetJackProcessor() const
    {
        return m_pJackProcessor;
    }
    // What the polling thread drives: whether there is a jack processor,
    // and its mode (0 pass, 1 attenuate, 2 silence).
    BOOLEAN HasJackProcessor() const
    {
        return m_pJackProcessor != NULL;
    }
    void SetJackProcessorState(ULONG ulState);

  protected:
    // A wave subdevice of a renamed engine comes back through the unit
    // notification (OnUac1ControlChange) of the unit that changed, not by a
    // direct install.
    NTSTATUS FinishRefresh(IStreamEngine *pEngine, ULONG ulUnitId) override;

  private:
    // What the poller drives: the jack-mute unit 11 and the kept jack
    // processor.
    class JackTargets : public I4112JackTargets
    {
      public:
        explicit JackTargets(C4112Device *pOwner) : m_pOwner(pOwner)
        {
        }
        BOOLEAN HasJackProcessor() override
        {
            return m_pOwner->HasJackProcessor();
        }
        void SetJackState(ULONG ulState) override
        {
            m_pOwner->SetJackMuteState(ulState);
        }
        void SetProcessorState(ULONG ulState) override
        {
            m_pOwner->SetJackProcessorState(ulState);
        }

      private:
        C4112Device *m_pOwner;
    };

    // SetJackState on unit 11 when the family has that unit.
    void SetJackMuteState(ULONG ulState);
    _Requires_lock_held_(m_PowerMutex) void StopPolling();

    struct VendorRegister
    {
        USHORT Value;
        USHORT Flags;
    };

    void ResetRegisters();
    // The two chip bytes; B's failure is returned (A's is not).
    NTSTATUS ReadChipBytes(IUsbDeviceIo *pIo, UCHAR *pucA, UCHAR *pucB);
    void ReadSwitches();
    void ApplyDeviceTable(UCHAR ucA, UCHAR ucB);
    NTSTATUS RebuildConfiguration(IUsbDeviceIo *pIo);
    NTSTATUS SendRegisterReport(IUsbDeviceIo *pIo, ULONG ulIndex, USHORT usValue);
    // The merge, the report and the shadow update under the register mutex;
    // bShadow sends the register's shadow (the power-up restore).
    NTSTATUS SendRegister(ULONG ulIndex, ULONG ulValue, ULONG ulMask, BOOLEAN bShadow);

    VendorRegister m_aRegisters[F4112_REGISTER_COUNT];
    BOOLEAN m_bJackPolling;
    JackTargets m_JackTargets;
    // Started and stopped under the power mutex (Start, Stop and the power
    // changes that call them).
    _Guarded_by_(m_PowerMutex) C4112PollThread m_PollThread;
    _Guarded_by_(m_PowerMutex) IUsbDeviceIo *m_pPollIo; // the poller's device access, referenced from start to stop
    BOOLEAN m_abSwitches[F4112_SWITCH_COUNT];
    C4112JackProcessor *m_pJackProcessor; // one reference; attached by the streaming parse
    KMUTEX m_RegisterMutex;
};
