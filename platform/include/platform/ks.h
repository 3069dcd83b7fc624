// Kernel streaming and audio structures and identifiers as the driver and the
// audio stack use them: property, event and pin requests, data formats and
// ranges, wave formats, jack descriptions, and the identifiers of sets, node
// types, categories and formats.
#pragma once

#include "platform/kernel.h"

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
typedef struct
{
    GUID Set;
    ULONG Id;
    ULONG Flags;
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;
C_ASSERT(sizeof(KSPROPERTY) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

#define KSEVENT_TYPE_ENABLE 0x00000001
#define KSEVENT_TYPE_ONESHOT 0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED 0x00000004
#define KSEVENT_TYPE_SETSUPPORT 0x00000100
#define KSEVENT_TYPE_BASICSUPPORT 0x00000200
#define KSEVENT_TYPE_QUERYBUFFER 0x00000400
#define KSEVENT_TYPE_TOPOLOGY 0x10000000

typedef struct
{
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY;
C_ASSERT(sizeof(KSNODEPROPERTY) == 32);

typedef struct
{
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
C_ASSERT(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);

typedef struct
{
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
C_ASSERT(sizeof(KSP_PIN) == 32);

typedef struct
{
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

typedef struct
{
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
} KSE_NODE, *PKSE_NODE;
C_ASSERT(sizeof(KSE_NODE) == 32);

// How an enabled event is signalled.
#define KSEVENTF_EVENT_HANDLE 0x00000001
#define KSEVENTF_SEMAPHORE_HANDLE 0x00000002
#define KSEVENTF_EVENT_OBJECT 0x00000004
#define KSEVENTF_SEMAPHORE_OBJECT 0x00000008
#define KSEVENTF_DPC 0x00000010
#define KSEVENTF_WORKITEM 0x00000020

typedef struct
{
    ULONG NotificationType;
    union {
        struct
        {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct
        {
            PVOID Event; // PKEVENT
            KPRIORITY Increment;
            ULONG_PTR Reserved;
        } EventObject;
        struct
        {
            PVOID Semaphore; // PKSEMAPHORE
            KPRIORITY Increment;
            LONG Adjustment; // released by this much per signal
        } SemaphoreObject;
        struct
        {
            ULONG_PTR Unused;
            LONG_PTR Alignment[2];
        } Alignment;
    };
} KSEVENTDATA, *PKSEVENTDATA;
C_ASSERT(sizeof(KSEVENTDATA) == 32);

// One enabled event, kept by the port in its event list. The port fills it
// from the enable request before the miniport's handler sees it.
typedef struct _KSEVENT_ENTRY
{
    LIST_ENTRY ListEntry;
    PVOID Object;           // the file object the event was enabled on
    PKSEVENTDATA EventData; // the client's notification data (kept in the entry)
    ULONG NotificationType; // KSEVENTF_*
    GUID EventSet;
    ULONG EventId;
    ULONG NodeId; // ULONG(-1) when not a node event
    ULONG PinId;  // ULONG(-1) when not a pin event
    ULONG Flags;
    LONG SignalCount; // times the event was signalled
    KSEVENTDATA Data; // copy of the client's data
} KSEVENT_ENTRY, *PKSEVENT_ENTRY;

#define KSFILTER_NODE ((ULONG)-1)
#define KSALL_NODES ((ULONG)-1)

// ---------------------------------------------------------------------------
// Property descriptions and values
// ---------------------------------------------------------------------------
typedef struct
{
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
C_ASSERT(sizeof(KSPROPERTY_DESCRIPTION) == 40);

#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

typedef struct
{
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
C_ASSERT(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

typedef union {
    struct
    {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct
    {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct
{
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
C_ASSERT(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// Value types of KSPROPTYPESETID_General.
#define VT_I4 3
#define VT_BOOL 11
#define VT_UI4 19

typedef struct
{
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
C_ASSERT(sizeof(KSMULTIPLE_ITEM) == 8);

// ---------------------------------------------------------------------------
// Jacks
// ---------------------------------------------------------------------------
typedef enum
{
    eConnTypeUnknown,
    eConnType3Point5mm,
    eConnTypeQuarter,
    eConnTypeAtapiInternal,
    eConnTypeRCA,
    eConnTypeOptical,
    eConnTypeOtherDigital,
    eConnTypeOtherAnalog,
    eConnTypeMultichannelAnalogDIN,
    eConnTypeXlrProfessional,
    eConnTypeRJ11Modem,
    eConnTypeCombination
} EPcxConnectionType;
typedef enum
{
    eGeoLocRear = 1,
    eGeoLocFront,
    eGeoLocLeft,
    eGeoLocRight,
    eGeoLocTop,
    eGeoLocBottom,
    eGeoLocRearPanel,
    eGeoLocRiser,
    eGeoLocInsideMobileLid,
    eGeoLocDrivebay,
    eGeoLocHDMI,
    eGeoLocOutsideMobileLid,
    eGeoLocATAPI,
    eGeoLocNotApplicable,
    eGeoLocReserved6
} EPcxGeoLocation;
typedef enum
{
    eGenLocPrimaryBox,
    eGenLocInternal,
    eGenLocSeparate,
    eGenLocOther
} EPcxGenLocation;
typedef enum
{
    ePortConnJack,
    ePortConnIntegratedDevice,
    ePortConnBothIntegratedAndJack,
    ePortConnUnknown
} EPxcPortConnection;

typedef struct
{
    DWORD ChannelMapping;
    DWORD Color; // 0x00RRGGBB
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    BOOL IsConnected;
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;
C_ASSERT(sizeof(KSJACK_DESCRIPTION) == 28);

typedef struct
{
    DWORD DeviceStateInfo;
    DWORD JackCapabilities;
} KSJACK_DESCRIPTION2, *PKSJACK_DESCRIPTION2;
C_ASSERT(sizeof(KSJACK_DESCRIPTION2) == 8);
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY 0x00000001
#define JACKDESC2_DYNAMIC_FORMAT_CHANGE_CAPABILITY 0x00000002

// ---------------------------------------------------------------------------
// Data formats and ranges
// ---------------------------------------------------------------------------
typedef struct DECLSPEC_ALIGN(8)
{
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
C_ASSERT(sizeof(KSDATAFORMAT) == 64);

// A range with this flag is followed in its pin's range list by its attribute list.
#define KSDATARANGE_BIT_ATTRIBUTES 1
#define KSDATARANGE_BIT_REQUIRED_ATTRIBUTES 2
#define KSDATARANGE_ATTRIBUTES (1 << KSDATARANGE_BIT_ATTRIBUTES)
#define KSDATARANGE_REQUIRED_ATTRIBUTES (1 << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES)
#define KSDATAFORMAT_BIT_ATTRIBUTES 1
#define KSDATAFORMAT_ATTRIBUTES (1 << KSDATAFORMAT_BIT_ATTRIBUTES)

typedef struct
{
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;
C_ASSERT(sizeof(KSATTRIBUTE) == 24);

// The attribute list that follows a range with KSDATARANGE_ATTRIBUTES.
typedef struct
{
    ULONG Count;
    PKSATTRIBUTE *Attributes;
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

typedef struct
{
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
C_ASSERT(sizeof(KSDATARANGE_AUDIO) == 88);

#pragma pack(push, 1)
typedef struct
{
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;
typedef const WAVEFORMATEX *PCWAVEFORMATEX;

typedef struct
{
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)
C_ASSERT(sizeof(WAVEFORMATEX) == 18);
C_ASSERT(sizeof(WAVEFORMATEXTENSIBLE) == 40);

#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_DOLBY_AC3_SPDIF 0x0092
#define WAVE_FORMAT_WMASPDIF 0x0164
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

typedef struct
{
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4
#define SPEAKER_LOW_FREQUENCY 0x8
#define SPEAKER_BACK_LEFT 0x10
#define SPEAKER_BACK_RIGHT 0x20
#define SPEAKER_SIDE_LEFT 0x200
#define SPEAKER_SIDE_RIGHT 0x400
#define KSAUDIO_SPEAKER_MONO SPEAKER_FRONT_CENTER
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)

// ---------------------------------------------------------------------------
// Pins, topology and streaming state
// ---------------------------------------------------------------------------
typedef enum
{
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum
{
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

#define KSINTERFACE_STANDARD_STREAMING 0
#define KSMEDIUM_TYPE_ANYINSTANCE 0

typedef struct
{
    ULONG InterfacesCount;
    const KSPIN_INTERFACE *Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM *Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE *DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID *Category;
    const GUID *Name;
    union {
        LONGLONG Reserved;
        struct
        {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE *ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

typedef struct
{
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

typedef struct
{
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;
#define KSPRIORITY_NORMAL 0x40000000

// A pin create request: this, then the data format, follow the pin name in
// the create request's file name.
typedef struct
{
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
C_ASSERT(sizeof(KSPIN_CONNECT) == 72);

typedef enum
{
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN
} KSSTATE, *PKSSTATE;

typedef struct
{
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;

typedef struct
{
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;
C_ASSERT(sizeof(KSCOMPONENTID) == 72);

#define INIT_USBAUDIO_MID(guid, id)                                                                                    \
    {                                                                                                                  \
        (guid)->Data1 = 0x4e1cecd2 + (USHORT)(id);                                                                     \
        (guid)->Data2 = 0x1679;                                                                                        \
        (guid)->Data3 = 0x463b;                                                                                        \
        (guid)->Data4[0] = 0xa7;                                                                                       \
        (guid)->Data4[1] = 0x2f;                                                                                       \
        (guid)->Data4[2] = 0xa5;                                                                                       \
        (guid)->Data4[3] = 0xbf;                                                                                       \
        (guid)->Data4[4] = 0x64;                                                                                       \
        (guid)->Data4[5] = 0xc8;                                                                                       \
        (guid)->Data4[6] = 0x6e;                                                                                       \
        (guid)->Data4[7] = 0xba;                                                                                       \
    }
#define INIT_USBAUDIO_PID(guid, id)                                                                                    \
    {                                                                                                                  \
        (guid)->Data1 = 0xabcc5a5e + (USHORT)(id);                                                                     \
        (guid)->Data2 = 0xc263;                                                                                        \
        (guid)->Data3 = 0x463b;                                                                                        \
        (guid)->Data4[0] = 0xa7;                                                                                       \
        (guid)->Data4[1] = 0x2f;                                                                                       \
        (guid)->Data4[2] = 0xa5;                                                                                       \
        (guid)->Data4[3] = 0xbf;                                                                                       \
        (guid)->Data4[4] = 0x64;                                                                                       \
        (guid)->Data4[5] = 0xc8;                                                                                       \
        (guid)->Data4[6] = 0x6e;                                                                                       \
        (guid)->Data4[7] = 0xba;                                                                                       \
    }

// ---------------------------------------------------------------------------
// Request codes (on filter and pin file objects)
// ---------------------------------------------------------------------------
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_ENABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_DISABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_METHOD CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS)

// ---------------------------------------------------------------------------
// Property and event ids
// ---------------------------------------------------------------------------
typedef enum
{
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES = 1,
    KSPROPERTY_PIN_DATAFLOW = 2,
    KSPROPERTY_PIN_DATARANGES = 3,
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_INTERFACES = 5,
    KSPROPERTY_PIN_MEDIUMS = 6,
    KSPROPERTY_PIN_COMMUNICATION = 7,
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,
    KSPROPERTY_PIN_NAME = 12,
} KSPROPERTY_PIN;

typedef struct
{
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

typedef enum
{
    KSPROPERTY_TOPOLOGY_CATEGORIES = 0,
    KSPROPERTY_TOPOLOGY_NODES = 1,
    KSPROPERTY_TOPOLOGY_CONNECTIONS = 2,
    KSPROPERTY_TOPOLOGY_NAME = 3,
} KSPROPERTY_TOPOLOGY;

typedef enum
{
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_PRIORITY = 1,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
} KSPROPERTY_CONNECTION;

typedef enum
{
    KSPROPERTY_DRMAUDIOSTREAM_CONTENTID = 0,
} KSPROPERTY_DRMAUDIOSTREAM;

typedef enum
{
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3,
    KSPROPERTY_AUDIO_VOLUMELEVEL = 4,
    KSPROPERTY_AUDIO_POSITION = 5,
    KSPROPERTY_AUDIO_MUX_SOURCE = 12,
    KSPROPERTY_AUDIO_MUTE = 13,
    KSPROPERTY_AUDIO_BASS = 14,
    KSPROPERTY_AUDIO_MID = 15,
    KSPROPERTY_AUDIO_TREBLE = 16,
    KSPROPERTY_AUDIO_AGC = 21,
    KSPROPERTY_AUDIO_LOUDNESS = 23,
    KSPROPERTY_AUDIO_DEV_SPECIFIC = 28,
} KSPROPERTY_AUDIO;

typedef enum
{
    KSPROPERTY_JACK_DESCRIPTION = 1,
    KSPROPERTY_JACK_DESCRIPTION2 = 2,
} KSPROPERTY_JACK;

typedef enum
{
    KSEVENT_CONTROL_CHANGE = 0,
} KSEVENT_AUDIO_CONTROL_CHANGE;

// ---------------------------------------------------------------------------
// Identifiers. Values the driver does not depend on are this platform's own.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(KSCATEGORY_AUDIO, 0xB8A1ABCD, 0x1A69, 0x46C7, 0x8D, 0xA4, 0xF9, 0xFC, 0x3C, 0x6D, 0xA5, 0xD7);
DEFINE_GUIDSTRUCT_INLINE(KSCATEGORY_TOPOLOGY, 0x1710CF53, 0x27AC, 0x435A, 0xBA, 0x97, 0xC6, 0x43, 0x65, 0x64, 0x12,
                         0xA9);
DEFINE_GUIDSTRUCT_INLINE(KSCATEGORY_RENDER, 0x8CA59966, 0x66CE, 0x4B36, 0x85, 0x12, 0xBD, 0x13, 0x11, 0x07, 0x22, 0x31);
DEFINE_GUIDSTRUCT_INLINE(KSCATEGORY_CAPTURE, 0xFD724452, 0xCCEA, 0x41FF, 0x8A, 0x14, 0x87, 0x6A, 0xEA, 0xFF, 0x1A,
                         0x09);
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_Audio, 0x8534F457, 0x38D0, 0x48EC, 0x8F, 0x10, 0x99, 0xC6, 0xC3, 0xE1, 0xB2, 0x58);
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_DrmAudioStream, 0x2F2C8DDD, 0x4198, 0x4FAC, 0xBA, 0x29, 0x61, 0xBB, 0x05, 0xB7,
                         0xDE, 0x06);
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_Jack, 0xC79D6793, 0x46D4, 0x4C7A, 0x9C, 0x39, 0x02, 0xB3, 0x89, 0x63, 0xDC, 0x6E);
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_Pin, 0x43000DE0, 0x1B2E, 0x440E, 0x93, 0xAD, 0xDC, 0xCB, 0x2C, 0x33, 0xBE, 0x0A);
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_Topology, 0x06905269, 0xED6F, 0x4B09, 0xB1, 0x65, 0xC8, 0xCE, 0x36, 0xE2, 0xF2,
                         0x4B);
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_Connection, 0x42A00403, 0xCE80, 0x44B0, 0xA4, 0x04, 0x2B, 0xB3, 0xD4, 0x34, 0x1A,
                         0xAD);
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_General, 0x2A318785, 0x3184, 0x4F27, 0x85, 0x91, 0x42, 0xDE, 0xCC, 0xEA, 0x26,
                         0x45);
DEFINE_GUIDSTRUCT_INLINE(KSPROPTYPESETID_General, 0xDE08CAA1, 0xA081, 0x4910, 0x8A, 0x25, 0xE4, 0x66, 0x4F, 0x52, 0x53,
                         0xA0);
DEFINE_GUIDSTRUCT_INLINE(KSEVENTSETID_AudioControlChange, 0xD93936E1, 0xDACA, 0x4C06, 0xB5, 0xFF, 0x0C, 0x03, 0xBB,
                         0x5D, 0x73, 0x85);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_TYPE_AUDIO, 0xD8441B56, 0x1633, 0x4ACA, 0x9F, 0x55, 0x27, 0x73, 0xE1, 0x4B, 0x01,
                         0x90);
DEFINE_GUIDSTRUCT_INLINE(KSNAME_Pin, 0x634F806F, 0xABF4, 0x407C, 0x96, 0x60, 0x02, 0x24, 0x9B, 0x19, 0x1B, 0xF4);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SUBTYPE_ANALOG, 0x3F508249, 0x2D83, 0x4823, 0xBF, 0xB6, 0x2D, 0x2C, 0x81, 0x86,
                         0x2F, 0xC9);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SPECIFIER_NONE, 0xF1CFD992, 0x16DF, 0x4486, 0x87, 0xAD, 0xEC, 0x26, 0x79, 0x3D,
                         0x0E, 0x45);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0xF1347E0C, 0xDD90, 0x4ECF, 0x91, 0x60, 0xC5, 0xD0, 0xEF,
                         0x41, 0x2E, 0xD6);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SPECIFIER_DSOUND, 0x01D89A02, 0x4CDC, 0x47A6, 0x97, 0x28, 0x8F, 0xF6, 0x8C, 0x32,
                         0x0F, 0x89);
DEFINE_GUIDSTRUCT_INLINE(KSINTERFACESETID_Standard, 0xB474C7E8, 0x9286, 0x4175, 0x8A, 0xBC, 0xB0, 0x6A, 0xE8, 0xAB,
                         0xB9, 0x3F);
DEFINE_GUIDSTRUCT_INLINE(KSMEDIUMSETID_Standard, 0xC3E4A892, 0xD919, 0x4ADA, 0x8F, 0xCF, 0xA5, 0x83, 0xE1, 0xDF, 0x8A,
                         0xF9);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_MUTE, 0x6C79A3DE, 0x69F8, 0x4E31, 0xB1, 0xF3, 0xB9, 0x23, 0x82, 0x24, 0xB1, 0x22);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_VOLUME, 0x738D243A, 0x6E58, 0x45CA, 0x89, 0xC7, 0xB5, 0x9B, 0x99, 0x52, 0x53, 0xFD);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_MUX, 0x4278C261, 0x4E1B, 0x4B38, 0xBB, 0xB4, 0xA5, 0x70, 0x29, 0x4C, 0x4E, 0xA3);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_SUM, 0x14C15C91, 0x0B11, 0x4D28, 0x8C, 0x21, 0xCE, 0x88, 0xD0, 0x06, 0x0C, 0xC5);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_AGC, 0xFF5A52F1, 0xA058, 0x45AC, 0xB6, 0x71, 0x86, 0x3C, 0x0B, 0xDB, 0xC2, 0x3A);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_LOUDNESS, 0xA5E333CB, 0x88DC, 0x4943, 0x84, 0xD4, 0xCD, 0x1F, 0x47, 0xCA, 0x78,
                         0x83);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_TONE, 0x2522D538, 0x57C4, 0x4391, 0xB3, 0x6C, 0xC9, 0xAA, 0x78, 0xA3, 0x30, 0xA1);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_DAC, 0x11021C9E, 0x3211, 0x4AC1, 0xAC, 0x7C, 0xC4, 0xA4, 0xFF, 0x4D, 0xAB, 0x10);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_ADC, 0xA2909CB6, 0x33E2, 0x48B4, 0xA9, 0xDD, 0x38, 0xB8, 0x69, 0xAC, 0xE9, 0x13);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_SPEAKER, 0x2F0733C8, 0x46BB, 0x49E8, 0xB0, 0xEF, 0x55, 0xB1, 0xA1, 0xF6, 0x55,
                         0x07);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_HEADPHONES, 0x96B98B5F, 0xBF37, 0x42BE, 0xAF, 0x98, 0xBC, 0xA3, 0x5B, 0x17, 0xB9,
                         0x66);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_SPDIF_INTERFACE, 0x32DECD6B, 0x8EFB, 0x4170, 0xA2, 0x6A, 0x25, 0xC8, 0x52, 0x17,
                         0x5B, 0x7A);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_HDMI_INTERFACE, 0xD6E4A515, 0x19D9, 0x49CC, 0x92, 0xD3, 0x23, 0x77, 0xE7, 0x81,
                         0x31, 0xC1);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_DISPLAYPORT_INTERFACE, 0x4708D989, 0x3A97, 0x4000, 0xB5, 0x4A, 0x23, 0x02, 0x0F,
                         0xC5, 0xB0, 0x43);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_LINE_CONNECTOR, 0xDCB285F8, 0x9D8C, 0x44D4, 0x95, 0x0B, 0x16, 0xFF, 0xC3, 0xE1,
                         0xAC, 0x3B);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_MICROPHONE, 0xEF40AF2E, 0x54C0, 0x4E68, 0x9F, 0x44, 0xEB, 0xD1, 0x3C, 0xC7, 0x5F,
                         0x3E);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_ANALOG_CONNECTOR, 0x0692B534, 0x7582, 0x40DF, 0x8A, 0x7A, 0x03, 0x05, 0x2D, 0x73,
                         0x3D, 0xCD);
DEFINE_GUIDSTRUCT_INLINE(KSAUDFNAME_BASS, 0x1525F363, 0xB281, 0x4888, 0x9B, 0x69, 0xDC, 0x23, 0x0A, 0xF5, 0xAC, 0x87);
DEFINE_GUIDSTRUCT_INLINE(KSAUDFNAME_MIDRANGE, 0x4922B9CC, 0xF469, 0x4EF8, 0xB6, 0xE7, 0xD0, 0x78, 0xE5, 0x5B, 0x85,
                         0xDD);
DEFINE_GUIDSTRUCT_INLINE(KSAUDFNAME_TREBLE, 0x53BE4721, 0xF5B9, 0x41F5, 0xAC, 0xDA, 0xC6, 0x15, 0xBC, 0x20, 0xF6, 0x26);
DEFINE_GUIDSTRUCT_INLINE(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x52595DAF, 0x49FB, 0x4C36, 0x92, 0xA3, 0xB1, 0x81, 0x04, 0xA7,
                         0xF0, 0x07);
DEFINE_GUIDSTRUCT_INLINE(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0xA6E46653, 0xC676, 0x476A, 0xA7, 0x25, 0x15, 0xCD, 0xF7,
                         0x4C, 0x38, 0x16);
DEFINE_GUIDSTRUCT_INLINE(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xDE97FAF0, 0xF17C, 0x482C, 0x9C, 0x82, 0xF2, 0x52,
                         0x69, 0x11, 0xC9, 0xDD);
// The signal-processing modes a pin offers: a pin property (KSP_PIN) whose
// GET answers a KSMULTIPLE_ITEM followed by the modes' GUIDs.
DEFINE_GUIDSTRUCT_INLINE(KSPROPSETID_AudioSignalProcessing, 0x4F67B528, 0x30C9, 0x40DE, 0xB2, 0xFB, 0x85, 0x9D, 0xDD,
                         0x1F, 0x34, 0x70);
#define KSPROPERTY_AUDIOSIGNALPROCESSING_MODES 0
DEFINE_GUIDSTRUCT_INLINE(KSCOMPONENTID_USBAUDIO, 0x13E7D611, 0xD163, 0x4764, 0xAE, 0x17, 0x58, 0x4A, 0x9E, 0xD9, 0xC6,
                         0x21);

// Identifiers with fixed values.
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
                         0x71);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
                         0x38, 0x9B, 0x71);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, 0x00000092, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
                         0x38, 0x9B, 0x71);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SUBTYPE_WMA_SPDIF, 0x00000164, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
                         0x9B, 0x71);
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_SUBTYPE_DSD, 0x0000E17A, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
                         0x71);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_DEV_SPECIFIC, 0x941C7AC0, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
                         0xC1);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_CD_PLAYER, 0xDFF220E3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
                         0x96);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_VIDEO_TERMINAL, 0xDFF220EA, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22,
                         0x31, 0x96);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_DESKTOP_MICROPHONE, 0xDFF21BE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22,
                         0x31, 0x96);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_TELEPHONE, 0xDFF21EE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
                         0x96);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_HANDSET, 0xDFF21DE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
                         0x96);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_HEADSET, 0xDFF21DE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
                         0x96);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, 0xDFF21DE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0,
                         0xC9, 0x22, 0x31, 0x96);
DEFINE_GUIDSTRUCT_INLINE(KSNODETYPE_STEREO_MIX_LEGACY, 0x00DFF077, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E,
                         0xFB, 0x68);
DEFINE_GUIDSTRUCT_INLINE(PINNAME_SPDIF_OUT, 0x12C15946, 0xBA58, 0x42C1, 0x9F, 0x11, 0x83, 0x41, 0xE2, 0x19, 0x86, 0x22);
DEFINE_GUIDSTRUCT_INLINE(PINNAME_SPDIF_IN, 0x017D895C, 0x7AE7, 0x4F4D, 0xB7, 0x8C, 0xCD, 0x1F, 0xFC, 0x0C, 0xE7, 0x76);
DEFINE_GUIDSTRUCT_INLINE(PINNAME_HDMI, 0x387BFC03, 0xE7EF, 0x4901, 0x86, 0xE0, 0x35, 0xB7, 0xC3, 0x2B, 0x00, 0xEF);
DEFINE_GUIDSTRUCT_INLINE(PINNAME_DISPLAYPORT, 0x21FBB329, 0x1A4A, 0x48DA, 0xA0, 0x76, 0x23, 0x18, 0xA3, 0xC5, 0x9B,
                         0x26);
DEFINE_GUIDSTRUCT_INLINE(PINNAME_AUX, 0x5F4BB488, 0xA646, 0x408A, 0x92, 0x65, 0x86, 0x47, 0xF9, 0xC3, 0x74, 0xD4);
DEFINE_GUIDSTRUCT_INLINE(PINNAME_OTHER, 0x8C5716E6, 0xC984, 0x492E, 0xA2, 0xFB, 0x13, 0x85, 0xF2, 0xD0, 0xF3, 0xC9);

// Wildcard: a range or format field that matches any value.
DEFINE_GUIDSTRUCT_INLINE(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
#define KSDATAFORMAT_SUBTYPE_WILDCARD KSDATAFORMAT_TYPE_WILDCARD
#define KSDATAFORMAT_SPECIFIER_WILDCARD KSDATAFORMAT_TYPE_WILDCARD
