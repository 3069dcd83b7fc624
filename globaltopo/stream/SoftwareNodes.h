// Software nodes of the AudioStreaming parse: where an engine's path through
// the audio-control graph offers no mute of its own (its input terminal
// meets its output terminal directly), a software mute is inserted between
// them; on systems older than Windows Vista a capture path without a
// selector also gets a one-input selector, so that the capture topology
// offers a source selector. UAC2 capture paths present their mixers as
// internal-mix inputs.
//
// Everything here runs inside the start request, at PASSIVE_LEVEL, once per
// engine after its path is known and before its buffers are allocated. An
// inserted node takes the device's node count as its id and is appended to
// the device's control list, so ids stay list positions; it is also appended
// to the engine's connected-node list, which attaches the mute's processor
// to the engine's effect chain. Both lists hold their own reference.
#pragma once

#include "stream/AudioStreamingParse.h"

// The UAC1 variant (generic UAC1 family, families 4110 and 4126) and the
// UAC2 one, which first bypasses the sum nodes of capture paths. Node
// allocation failures give STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS AddStreamSoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine);
NTSTATUS AddUac2StreamSoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine);

// The bare path of exactly one input-terminal node and one output-terminal
// node: input terminal -> software mute -> (capture before Vista: one-input
// selector) -> output terminal.
NTSTATUS InsertUac1SoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine);
NTSTATUS InsertUac2SoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine);

// A one-channel software mute fed by sourceId, with the given id, in the
// device's control list and the engine's path (pool tag "UAC1" or "UAC2").
NTSTATUS CreateUac1DspMuteNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceId, ULONG ulChannels,
                               CStreamEngine *pEngine);
NTSTATUS CreateUac2DspMuteNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceId, ULONG ulChannels,
                               CStreamEngine *pEngine);

// A selector node over the given sources, with the given id, in the
// device's control list and the engine's path.
NTSTATUS CreateUac1LegacySelectorNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceCount, const ULONG *pulSourceIds,
                                      CStreamEngine *pEngine);
NTSTATUS CreateUac2LegacySelectorNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceCount, const ULONG *pulSourceIds,
                                      CStreamEngine *pEngine);

// Every sum node of the engine's path becomes an input node without sources
// (an internal-mix input pin of the topology). Always STATUS_SUCCESS.
NTSTATUS BypassSumNodes(CUac1Device *pFamily, CStreamEngine *pEngine);
