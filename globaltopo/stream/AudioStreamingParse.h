// The AudioStreaming parse: one stream engine per AudioStreaming interface of
// the configuration, with the formats of its alternate settings, its path
// through the audio-control graph and, at the end, the binding of the nodes
// that keep values per output type to their output selector.
//
// Everything here runs once per device start, in the start request, at
// PASSIVE_LEVEL, after the AudioControl parse. Nothing takes a lock: the
// device's control list and the engines' lists are only being filled. The
// descriptors are walked with the one walker of core/UacDescriptors.h and
// each class-specific descriptor is checked against its table before any of
// its fields is read.
//
// Ownership: an engine is made with one reference of its creator's; the
// family's engine list takes its own (CAudioHal::AddStreamEngine) and the
// creator's is dropped once the engine's path is known. An engine already
// added stays in the family's list when a later step fails; the family's
// start then fails and the engines go with the device.
#pragma once

#include "core/DeviceFamily.h"
#include "stream/UsbIsoStream.h"

// The rates a continuous UAC1 sampling-frequency range is mapped onto.
#define STANDARD_SAMPLE_RATE_COUNT 9
extern const ULONG STANDARD_SAMPLE_RATES[STANDARD_SAMPLE_RATE_COUNT];

// bmFormats bits of a UAC2 AS_GENERAL descriptor that the format lists read.
#define UAC2_FORMAT_TYPE_I_PCM 0x00000001u
#define UAC2_FORMAT_TYPE_I_DSD_BIT15 0x00008000u
#define UAC2_FORMAT_TYPE_I_RAW_DATA 0x80000000u
#define UAC2_FORMAT_TYPE_III_AC3 0x00000001u
#define UAC2_FORMAT_TYPE_III_WMA 0x00001000u
// wFormatTag bits of a UAC1 Type III format that give S/PDIF records.
#define UAC1_FORMAT_TYPE_III_TAG_MASK 0x2001

// The ParseStreamingInterfaces operations of the UAC1 families (generic,
// 4110, 4126) and of the UAC2 family. pDescriptor is the first AudioStreaming
// interface descriptor (class 1, subclass 2) of the configuration; ulLength
// counts the bytes from it to the end of the configuration descriptor.
NTSTATUS ParseUac1AudioStreaming(CUac1Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength);
NTSTATUS ParseUac2AudioStreaming(CUac2Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength);

// What a family's UAC1 walk does differently: the engine of each interface
// is made by CreateEngine (in place of CreateUacStreamEngine, with the same
// contract), and AdjustFormat, when given, may change the base record of a
// format-type descriptor before its records are built (a capture
// interface's extra record without a channel mask is not passed to it).
struct Uac1StreamingHooks
{
    NTSTATUS (*CreateEngine)(CUac1Device *pFamily, ULONG ulDirection, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId,
                             CUsbIsoStream **ppEngine);
    void (*AdjustFormat)(CUsbIsoStream *pEngine, const UCHAR *pFormatType, ULONG ulAlternateSetting,
                         WAVEFORMATEXTENSIBLE *pFormat);
};

// The UAC1 walk with a family's hooks.
NTSTATUS ParseUac1AudioStreamingWith(CUac1Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                     const UCHAR *pDescriptor, ULONG ulLength, const Uac1StreamingHooks *pHooks);

// The stream object of one AudioStreaming interface: allocated for the
// class version (pool tag "UAC1" or "UAC2") and direction, given the
// interface number, its terminal node and (UAC2) its clock node, started on
// the family's device (CUsbIsoStream::StartEngine) and added to the family's
// engine list. On success *ppEngine carries the creator's reference, which
// the caller drops when it is done with the engine; on failure nothing is
// left (an engine whose start or addition failed is released here).
NTSTATUS CreateUacStreamEngine(CUac1Device *pFamily, ULONG ulVersion, ULONG ulDirection, ULONG ulInterfaceNumber,
                               ULONG ulTerminalNodeId, ULONG ulClockNodeId, CUsbIsoStream **ppEngine);

// Adds the records of one UAC1 format-type descriptor (Type I or III, already
// checked against the table) to the engine with their alternate setting.
// pFormat holds every field of the record but the rate-dependent ones and
// the subformat. Records with no channels, no sample size or a rate of 0 are
// left out.
NTSTATUS BuildUac1FormatList(CUac1Device *pFamily, CUsbIsoStream *pEngine, const UCHAR *pFormatType, USHORT wFormatTag,
                             ULONG ulAlternateSetting, WAVEFORMATEXTENSIBLE *pFormat);

// Adds the records of one UAC2 alternate setting: one per rate of the clock
// node and per kind of data bmFormats announces. Raw one-bit data is offered
// at a rate only when the clock accepts the rate and the interface then
// reports the setting valid.
NTSTATUS BuildUac2FormatList(CUac1Device *pFamily, CUsbIsoStream *pEngine, ULONG ulClockNodeId, UCHAR bFormatType,
                             ULONG bmFormats, ULONG ulAlternateSetting, WAVEFORMATEXTENSIBLE *pFormat);

// Fills the engine's connected-node list from its terminal node: a capture
// engine gets the nodes upstream of its output terminal; a render engine
// those upstream of every physical output its input terminal reaches, each
// output terminal node first. STATUS_INVALID_PARAMETER when a render
// engine's terminal reaches no physical output.
NTSTATUS FindTerminalPath(CUac1Device *pFamily, CUsbIsoStream *pEngine, ULONG ulTerminalNodeId);

// Adds to the engine the start node and the nodes upstream of it, breadth
// first, up to nodes without sources and sum nodes (which are added but not
// passed through). Nodes the engine already holds are passed over.
NTSTATUS FindDirectTerminal(CUac1Device *pFamily, CUsbIsoStream *pEngine, ULONG ulStartNodeId);

// Binds, for every output-select node of the device, the single-source nodes
// upstream of it that keep values per output type: each loads the values of
// the current output type and is registered with the selector.
NTSTATUS BindOutputTypeClients(CUac1Device *pFamily);
