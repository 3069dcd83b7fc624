// Channel up- and downmixes in place over 8 float channel buffers.
#include "dsp/dsp.h"

namespace
{
const float kCentreWeight = 0.707f; // centre and LFE into both sides
const float kMatrixNear = 0.871f;   // surround weights of the matrix-encoded downmix
const float kMatrixFar = 0.49f;
const float kNewChannelFill = 1e-12f; // what MixChannels writes into new channels

// How a mapping treats the cases where the two mappers differ.
enum DspMixMode
{
    DspMixConversion, // CChannelConversion: matrix weights, plain mono averages, zero fills
    DspMixMatrix,     // MixChannels, matrix weights
    DspMixPlain,      // MixChannels, plain weights
};

void FillChannels(float *const *ch, ULONG first, ULONG last, ULONG frames, float value)
{
    for (ULONG c = first; c <= last; c++)
        for (ULONG f = 0; f < frames; f++)
            ch[c][f] = value;
}

// Stereo downmix of 4, 6 or 8 channels into channels 0 and 1 (and nothing
// else). d and e are the surround weights; plain adds the left surround
// terms of 6 and 8 channels with a plus sign.
void DownmixToStereo(float *const *ch, ULONG in, ULONG frames, float d, float e, bool plain)
{
    float *l = ch[0], *r = ch[1];
    for (ULONG f = 0; f < frames; f++)
    {
        if (in == 4)
        {
            // The left back channel enters with a minus sign in both modes.
            float bl = ch[2][f], br = ch[3][f];
            l[f] = l[f] - d * bl - e * br;
            r[f] = r[f] + e * bl + d * br;
            continue;
        }
        float lc = kCentreWeight * (ch[2][f] + ch[3][f]);
        float sl, sr;
        float dd = d, ee = e;
        if (in == 6)
        {
            sl = ch[4][f];
            sr = ch[5][f];
        }
        else
        {
            sl = ch[4][f] + ch[6][f];
            sr = ch[5][f] + ch[7][f];
            dd = d / 2.0f;
            ee = e / 2.0f;
        }
        if (plain)
            l[f] = l[f] + lc + dd * sl + ee * sr;
        else
            l[f] = l[f] + lc - dd * sl - ee * sr;
        r[f] = r[f] + lc + ee * sl + dd * sr;
    }
}

// Plain average of the first n channels into channel 0.
void AverageToMono(float *const *ch, ULONG n, ULONG frames)
{
    for (ULONG f = 0; f < frames; f++)
    {
        float s = 0.0f;
        for (ULONG c = 0; c < n; c++)
            s += ch[c][f];
        if (n == 4)
            ch[0][f] = 0.25f * s;
        else if (n == 6)
            ch[0][f] = s / 6.0f;
        else
            ch[0][f] = 0.125f * s;
    }
}

void Downmix(float *const *ch, ULONG in, ULONG out, ULONG frames, DspMixMode mode)
{
    const bool plain = mode == DspMixPlain;
    const float d = plain ? 1.0f : kMatrixNear;
    const float e = plain ? 0.0f : kMatrixFar;

    if (in == 2 && out == 1)
    {
        for (ULONG f = 0; f < frames; f++)
            ch[0][f] = 0.5f * ch[0][f] + 0.5f * ch[1][f];
        return;
    }
    if (in != 4 && in != 6 && in != 8)
        return;
    if (out == 1)
    {
        if (mode == DspMixConversion)
        {
            AverageToMono(ch, in, frames);
            return;
        }
        DownmixToStereo(ch, in, frames, d, e, plain);
        for (ULONG f = 0; f < frames; f++)
            ch[0][f] = 0.5f * (ch[0][f] + ch[1][f]);
        return;
    }
    if (out == 2)
    {
        DownmixToStereo(ch, in, frames, d, e, plain);
        return;
    }
    if (in == 6 && out == 4)
    {
        for (ULONG f = 0; f < frames; f++)
        {
            float lc = kCentreWeight * (ch[2][f] + ch[3][f]);
            ch[0][f] = ch[0][f] + lc;
            ch[1][f] = ch[1][f] + lc;
        }
        // The back pair moves down only once every frame has used the centre.
        for (ULONG f = 0; f < frames; f++)
        {
            ch[2][f] = ch[4][f];
            ch[3][f] = ch[5][f];
        }
        return;
    }
    if (in == 8 && out == 4)
    {
        for (ULONG f = 0; f < frames; f++)
        {
            float lc = kCentreWeight * (ch[2][f] + ch[3][f]);
            float bl = ch[4][f], br = ch[5][f];
            ch[0][f] = ch[0][f] + lc;
            ch[1][f] = ch[1][f] + lc;
            ch[2][f] = d * bl + ch[6][f] + e * br;
            ch[3][f] = e * bl + ch[7][f] + d * br;
        }
        return;
    }
    if (in == 8 && out == 6)
    {
        for (ULONG f = 0; f < frames; f++)
        {
            float bl = ch[4][f], br = ch[5][f];
            ch[4][f] = d * bl + ch[6][f] + e * br;
            ch[5][f] = e * bl + ch[7][f] + d * br;
        }
    }
    // 4 -> 3, 6 -> 3, 6 -> 5, 8 -> 3, 8 -> 5 and 8 -> 7 stay as they are.
}

void Upmix(float *const *ch, ULONG in, ULONG out, ULONG frames, DspMixMode mode)
{
    const bool conversion = mode == DspMixConversion;
    const float fill = conversion ? 0.0f : kNewChannelFill;
    switch (in)
    {
    case 1:
        if (!conversion)
            return;
        for (ULONG f = 0; f < frames; f++)
            ch[1][f] = ch[0][f];
        if (out > 2)
            FillChannels(ch, 2, out - 1, frames, 0.0f);
        return;
    case 2:
        FillChannels(ch, 2, out - 1, frames, fill);
        return;
    case 4:
        for (ULONG f = 0; f < frames; f++)
        {
            ch[4][f] = ch[2][f];
            ch[5][f] = ch[3][f];
        }
        FillChannels(ch, 2, 3, frames, fill);
        if (out >= 7)
            FillChannels(ch, 6, conversion ? 7 : out - 1, frames, fill);
        return;
    case 6:
        FillChannels(ch, 6, conversion ? 7 : out - 1, frames, fill);
        return;
    default:
        // Odd counts other than 1 stay as they are.
        return;
    }
}

void MapChannels(float *const *ch, ULONG in, ULONG out, ULONG frames, DspMixMode mode)
{
    if (frames == 0 || in == out || in < 1 || out < 1 || in > MAX_SOFTWARE_DSP_PROCESS_CHANNELS ||
        out > MAX_SOFTWARE_DSP_PROCESS_CHANNELS)
        return;
    if (out < in)
        Downmix(ch, in, out, frames, mode);
    else
        Upmix(ch, in, out, frames, mode);
}

bool IsFloatFormat(const WAVEFORMATEXTENSIBLE *pFormat)
{
    return DspEffectiveFormatTag(pFormat) == WAVE_FORMAT_IEEE_FLOAT;
}

bool ChannelCountInRange(const WAVEFORMATEXTENSIBLE *pFormat)
{
    return pFormat->Format.nChannels >= 1 && pFormat->Format.nChannels <= MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
}
} // namespace

USHORT DspEffectiveFormatTag(const WAVEFORMATEXTENSIBLE *pFormat)
{
    if (pFormat->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
        return (USHORT)(pFormat->SubFormat.Data1 & 0xFFFF);
    return pFormat->Format.wFormatTag;
}

BOOLEAN CChannelConversion::Init()
{
    if (m_bBuilt)
        return FALSE;
    m_bBuilt = 1;
    return TRUE;
}

BOOLEAN CChannelConversion::SetFormat(const WAVEFORMATEXTENSIBLE *pInFormat, const WAVEFORMATEXTENSIBLE *pOutFormat)
{
    static const char kWho[] = "CChannelConversion::SetFormat";
    if (!IsFloatFormat(pInFormat))
    {
        DbgPrint("%s Tag not WAVE_FORMAT_IEEE_FLOAT\n", kWho);
        return FALSE;
    }
    if (!IsFloatFormat(pOutFormat))
    {
        DbgPrint("%s Output Tag not WAVE_FORMAT_IEEE_FLOAT\n", kWho);
        return FALSE;
    }
    // No channels at all is refused like too many: Process would map nothing
    // into buffers its owner then reads.
    if (!ChannelCountInRange(pInFormat) || !ChannelCountInRange(pOutFormat))
    {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", kWho);
        return FALSE;
    }
    m_InFormat = *pInFormat;
    m_OutFormat = *pOutFormat;
    return TRUE;
}

BOOLEAN CChannelConversion::Process(float *const *ppChannels, LONG lFrames)
{
    if (lFrames > 0)
        MapChannels(ppChannels, m_InFormat.Format.nChannels, m_OutFormat.Format.nChannels, (ULONG)lFrames,
                    DspMixConversion);
    return TRUE;
}

void MixChannels(float *const *ppChannels, ULONG ulInChannels, ULONG ulOutChannels, ULONG ulFrames, BOOLEAN bPlain)
{
    MapChannels(ppChannels, ulInChannels, ulOutChannels, ulFrames, bPlain ? DspMixPlain : DspMixMatrix);
}
