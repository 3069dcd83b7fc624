// The AudioControl entities of the chip families 4110 and 4126. Both parse
// their AudioControl interface with the shared walk and replace the feature
// units of fixed ids and every terminal with classes of their own:
// - on/off controls (mute, automatic gain, loudness) exist on the master
//   channel only, whatever channels the descriptor marks;
// - the volume and gain units answer a fixed level range, whatever the
//   device reports, and convert levels by a curve of the chip (a table, or
//   fixed steps with an offset); tone controls keep their quarter-decibel
//   bytes;
// - the terminals ask the device for no jack list and no output types.
// Entities and nodes are built at passive level during the start and take
// no lock; the units cache nothing (every value is read from, or written
// to, the device on each call).
#pragma once

#include "control/UacUnits.h"

#define F4110_ENTITY_POOL_TAG '0114' // "4110" entities of the family-4110 walk
#define F2208_UNIT_POOL_TAG '8022'   // "2208" their control and terminal nodes
#define F4126_POOL_TAG '6214'        // "4126" entities and nodes of the family-4126 walk

// How a family feature unit converts its levels. Device values are signed
// 16-bit; -0x8000 on the device and LEVEL_MINUS_INFINITY here stand for
// minus infinity and are exchanged as they are, outside the curve.
struct FamilyLevelCurve
{
    // The range the unit answers, 16.16 dB.
    LONG Maximum;
    LONG Minimum;
    LONG Step;
    // A device value (other than -0x8000) as a 16.16 dB level.
    LONG (*pfnToLevel)(LONG lDevice);
    // A level (other than LEVEL_MINUS_INFINITY) as a device value; a value
    // beyond the 16-bit field saturates at its largest finite value.
    SHORT (*pfnToDevice)(LONG lLevel);
    // Tone selectors (bass, mid, treble): one byte in quarter decibels read
    // and written; else two bytes through the curve.
    BOOLEAN ToneInQuarterDecibels;
    // Tone selectors: the device's range, asked in one-byte requests; else
    // the fixed range, asked (and not used) in two-byte requests.
    BOOLEAN ToneRangeFromDevice;
};

// The curves, with their fixed ranges (Family4110.cpp, Family4126.cpp).
extern const FamilyLevelCurve LEVEL_CURVE_2208_TABLE_VOLUME;
extern const FamilyLevelCurve LEVEL_CURVE_2208_BOOST;
extern const FamilyLevelCurve LEVEL_CURVE_2208_WIDE_GAIN;
extern const FamilyLevelCurve LEVEL_CURVE_4126_VOLUME;
extern const FamilyLevelCurve LEVEL_CURVE_4126_GAIN;
extern const FamilyLevelCurve LEVEL_CURVE_4126_OFFSET_GAIN;

// A device level within the 16-bit field: a value beyond it becomes the
// largest finite value of its sign (-0x8000 stands for minus infinity).
SHORT SaturateDeviceLevel(LONGLONG llDevice);

// {reported, device}: the chip's volume steps of 1 dB on the device and the
// level each stands for, 1/256 dB.
#define LEVEL_MAP_2208_ROWS 38
extern const SHORT LEVEL_MAP_2208[LEVEL_MAP_2208_ROWS][2];

// The feature unit of both families. Its on/off controls are addressed on
// the master channel and count one channel; its levels are addressed on the
// channel at the index among those that have the control (the master when
// only it has the control), with no other channel tried and no channels
// exchanged. Other selectors than mute, volume, tone, automatic gain and
// loudness, and vendor controls, are not looked at.
class C2208FeatureUnit : public CUac1FeatureUnit
{
  public:
    C2208FeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag, const FamilyLevelCurve *pCurve)
        : CUac1FeatureUnit(pUnknownOuter, ulIndex, ulUnitPoolTag), m_pCurve(pCurve)
    {
    }

    STDMETHODIMP GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue) override;
    STDMETHODIMP SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue) override;
    NTSTATUS GetBooleanChannelCount(ULONG ulSelector, ULONG *pulCount) override;
    STDMETHODIMP GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue) override;
    STDMETHODIMP SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue) override;
    // The entity's default: the id of its only node.
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
    // A control size of 1 or 2 and a descriptor that holds the master's
    // entry and iFeature (else STATUS_UNSUCCESSFUL), then the nodes: mute
    // (required), volume, bass, mid, treble, automatic gain, loudness.
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

  protected:
    // GET_MAX, GET_MIN and GET_RES on the channel given; the answers stand
    // only for tone selectors of a curve that takes the device's tone range.
    NTSTATUS ReadLevelRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
    BOOLEAN IsQuarterDecibelTone(ULONG ulSelector) const
    {
        return IsToneSelector(ulSelector) && m_pCurve->ToneInQuarterDecibels;
    }
    // GET_CUR or SET_CUR of a level on the channel at ulChannelIndex.
    NTSTATUS TransferLevel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pData, ULONG ulBytes);
    // GET_CUR or SET_CUR of an on/off control on the master channel.
    NTSTATUS TransferBoolean(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pucValue);

    const FamilyLevelCurve *m_pCurve;
};

#define DECLARE_FAMILY_FEATURE_UNIT(Class, Base, Tag, Curve)                                                           \
    class Class : public Base                                                                                          \
    {                                                                                                                  \
      public:                                                                                                          \
        Class(PUNKNOWN pUnknownOuter, ULONG ulIndex) : Base(pUnknownOuter, ulIndex, Tag, &Curve)                       \
        {                                                                                                              \
        }                                                                                                              \
    };

// Family 4110: unit 9, units 10 to 12, units 13 and 14.
DECLARE_FAMILY_FEATURE_UNIT(C2208TableVolumeFeatureUnit, C2208FeatureUnit, F2208_UNIT_POOL_TAG,
                            LEVEL_CURVE_2208_TABLE_VOLUME)
DECLARE_FAMILY_FEATURE_UNIT(C2208BoostFeatureUnit, C2208FeatureUnit, F2208_UNIT_POOL_TAG, LEVEL_CURVE_2208_BOOST)
DECLARE_FAMILY_FEATURE_UNIT(C2208WideGainFeatureUnit, C2208FeatureUnit, F2208_UNIT_POOL_TAG, LEVEL_CURVE_2208_WIDE_GAIN)

// Family 4126: the same unit with nodes of its own tag; unit 9, unit 10,
// unit 13.
class C4126FeatureUnit : public C2208FeatureUnit
{
  public:
    C4126FeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag, const FamilyLevelCurve *pCurve)
        : C2208FeatureUnit(pUnknownOuter, ulIndex, ulUnitPoolTag, pCurve)
    {
    }
};
DECLARE_FAMILY_FEATURE_UNIT(C4126VolumeFeatureUnit, C4126FeatureUnit, F4126_POOL_TAG, LEVEL_CURVE_4126_VOLUME)
DECLARE_FAMILY_FEATURE_UNIT(C4126GainFeatureUnit, C4126FeatureUnit, F4126_POOL_TAG, LEVEL_CURVE_4126_GAIN)
DECLARE_FAMILY_FEATURE_UNIT(C4126OffsetGainFeatureUnit, C4126FeatureUnit, F4126_POOL_TAG, LEVEL_CURVE_4126_OFFSET_GAIN)

// The family terminals: UAC1 terminals that read no jack list; the output
// terminal lists no output types (its kind stays 0) and reads or saves no
// output type. Each makes one node: the input terminal its terminal node
// with the capture record of its kind, the output terminal one output-jack
// node whose one type is the kind of its terminal type (0 for USB
// streaming), with no jacks and the render record of that kind.
class C2208InputTerminal : public CUac1InputTerminal
{
  public:
    C2208InputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = F2208_UNIT_POOL_TAG)
        : CUac1InputTerminal(pUnknownOuter, ulIndex, ulUnitPoolTag)
    {
    }

  protected:
    NTSTATUS ReadJackList() override
    {
        return STATUS_SUCCESS;
    }
};

class C2208OutputTerminal : public CUac1OutputTerminal
{
  public:
    C2208OutputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = F2208_UNIT_POOL_TAG)
        : CUac1OutputTerminal(pUnknownOuter, ulIndex, ulUnitPoolTag)
    {
    }
    // A change the device reports: its current output type is asked, as of
    // any UAC1 output terminal, and changes nothing (the terminal offers no
    // output type to switch to). The request's status.
    STDMETHODIMP OnControlChanged(ULONG ulContext, ULONG ulValue, ULONG *pulNodeId) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
};

class C4126InputTerminal : public C2208InputTerminal
{
  public:
    C4126InputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : C2208InputTerminal(pUnknownOuter, ulIndex, F4126_POOL_TAG)
    {
    }
};

class C4126OutputTerminal : public C2208OutputTerminal
{
  public:
    C4126OutputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : C2208OutputTerminal(pUnknownOuter, ulIndex, F4126_POOL_TAG)
    {
    }
};

// Creation routines of the family feature units: the descriptor checked and
// attached (no vendor control map is read), the parse, the chaining.
NTSTATUS CreateFamilyFeatureUnit(C2208FeatureUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice);
DECLARE_CREATION_ROUTINE(Create2208TableVolumeFeatureUnit, C2208TableVolumeFeatureUnit);
DECLARE_CREATION_ROUTINE(Create2208FeatureUnit, C2208FeatureUnit);
DECLARE_CREATION_ROUTINE(Create4126FeatureUnitMain, C4126VolumeFeatureUnit);
DECLARE_CREATION_ROUTINE(Create4126FeatureUnit, C4126FeatureUnit);

// The family walks: the shared walk without the generic vendor quirks;
// family 4126 rewrites output terminal 6 of vendor 0x1B1C from speaker to
// headphones before the entity sees it. Passive level, in the start's thread.
extern const UacControlPolicy F4110_CONTROL_POLICY;
extern const UacControlPolicy F4126_CONTROL_POLICY;
NTSTATUS Parse4110AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
NTSTATUS Parse4126AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
