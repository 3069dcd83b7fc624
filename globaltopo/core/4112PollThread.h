// The family-4112 jack poller: a system thread that reads the device's HID
// jack report every 50 ms and forces the jack mute while no jack has been
// seen for 30 polls (1.5 s) in a row.
#pragma once

#include "core/core.h"

#define F4112_POLL_POOL_TAG '2114' // "4112"
#define F4112_POLL_PRIORITY 16
#define F4112_POLL_PERIOD_MS 50
#define F4112_JACK_WINDOW 30
#define F4112_JACK_REPORT_BYTES 3
#define F4112_JACK_REPORT_INTERFACE 3
#define F4112_JACK_ABSENT_BIT 0x10 // bit 4 of byte 0: set while no jack is in

// What the poller drives on the family.
class I4112JackTargets
{
  public:
    // Whether the family has a jack processor; without one nothing is driven.
    virtual BOOLEAN HasJackProcessor() = 0;
    // The jack-mute feature unit's SetJackState on the unit with id 11 (1
    // forces the mute, 0 releases it), when the family has that unit.
    virtual void SetJackState(ULONG ulState) = 0;
    // The jack processor's SetState (0 no jack, 1 a jack seen, 2 a jack for
    // the whole window).
    virtual void SetProcessorState(ULONG ulState) = 0;

  protected:
    ~I4112JackTargets() = default;
};

class C4112PollThread
{
  public:
    C4112PollThread();
    ~C4112PollThread();

    // Reads the report once on the new thread and then polls until Stop; the
    // device access and the targets must outlive the thread. A thread that
    // cannot be created is an error and leaves nothing running.
    NTSTATUS Start(IUsbDeviceIo *pIo, I4112JackTargets *pTargets);
    // Ends the thread when one runs (also one that ended by itself).
    void Stop();
    BOOLEAN IsRunning() const
    {
        return m_bRunning;
    }

    // The thread's body.
    void Run();

  private:
    // One report: *pucSample is 1 when a jack is in (bit 4 clear).
    NTSTATUS ReadSample(PURB pUrb, PUCHAR pucSample);
    // The window after a new sample: all 30 samples 0, all 1, or mixed.
    void ApplyWindow(const UCHAR *pucWindow, ULONG *pulState);

    // No lock of its own: the owner calls Start and Stop one at a time (the
    // family's power mutex). Start sets the device access and the targets
    // before it creates the thread, Stop forgets the thread only after its
    // thread-gone event.
    KTIMER m_Timer;
    KEVENT m_StopEvent;
    KEVENT m_ThreadGoneEvent;
    PKTHREAD m_pThread;
    BOOLEAN m_bRunning;
    IUsbDeviceIo *m_pIo;
    I4112JackTargets *m_pTargets;
};

VOID C4112PollThreadEntry(PVOID pContext);
