// Host-side format conversion, as a system audio engine does it before a pin.
#include "testbed/host/format_convert.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace host
{
namespace
{
// Speaker bits of the channel masks (the WAVE order).
enum : uint32_t
{
    kFL = 0x1,
    kFR = 0x2,
    kFC = 0x4,
    kLFE = 0x8,
    kBL = 0x10,
    kBR = 0x20,
    kFLC = 0x40,
    kFRC = 0x80,
    kBC = 0x100,
    kSL = 0x200,
    kSR = 0x400,
};

// The speakers of a mask in channel order, at most `channels` of them; a
// mask that names too few speakers leaves the rest unnamed (0). Without a
// mask, more than eight channels take the 7.1 layout for their first eight
// and leave the rest unnamed.
std::vector<uint32_t> Speakers(uint32_t channels, uint32_t mask)
{
    if (!mask)
        mask = DefaultChannelMask(std::min<uint32_t>(channels, 8));
    std::vector<uint32_t> out;
    for (uint32_t bit = 1; bit && out.size() < channels; bit <<= 1)
        if (mask & bit)
            out.push_back(bit);
    out.resize(channels, 0);
    return out;
}

// Where a speaker the output lacks folds into the front pair: its share of
// the left and of the right.
std::pair<double, double> FoldToPair(uint32_t speaker)
{
    const double h = std::sqrt(0.5); // -3 dB
    switch (speaker)
    {
    case kFL:
    case kFLC:
    case kBL:
    case kSL:
        return {speaker == kFL ? 1.0 : h, 0.0};
    case kFR:
    case kFRC:
    case kBR:
    case kSR:
        return {0.0, speaker == kFR ? 1.0 : h};
    case kFC:
        return {h, h};
    case kBC:
        return {0.5, 0.5};
    case 0: // unnamed: no side of its own, so both, as the centre
        return {h, h};
    default: // the LFE and speakers the mix has no place for
        return {0.0, 0.0};
    }
}

uint64_t SplitMix(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
} // namespace

std::string AudioFormat::Text() const
{
    char text[96];
    snprintf(text, sizeof text, "%u Hz, %u ch, %u-bit%s", rate, channels, bits, isFloat ? " float" : "");
    std::string s = text;
    if (!isFloat && container * 8 != bits)
        s += " in " + std::to_string(container) + " bytes";
    return s;
}

uint32_t DefaultChannelMask(uint32_t channels)
{
    switch (channels)
    {
    case 1:
        return kFC;
    case 2:
        return kFL | kFR;
    case 3:
        return kFL | kFR | kFC;
    case 4:
        return kFL | kFR | kBL | kBR;
    case 5:
        return kFL | kFR | kFC | kBL | kBR;
    case 6:
        return kFL | kFR | kFC | kLFE | kBL | kBR;
    case 7:
        return kFL | kFR | kFC | kLFE | kBC | kSL | kSR;
    case 8:
        return kFL | kFR | kFC | kLFE | kBL | kBR | kSL | kSR;
    default:
        return 0;
    }
}

int NearestFormat(const std::vector<AudioFormat> &offered, const AudioFormat &wanted)
{
    // Equal first, then the nearest above, then the nearest below.
    auto rank = [](uint32_t have, uint32_t want) {
        if (have == want)
            return std::make_pair(0, 0u);
        return have > want ? std::make_pair(1, have - want) : std::make_pair(2, want - have);
    };
    int best = -1;
    std::tuple<std::pair<int, uint32_t>, std::pair<int, uint32_t>, std::pair<int, uint32_t>> bestKey;
    for (size_t i = 0; i < offered.size(); ++i)
    {
        const AudioFormat &f = offered[i];
        auto key =
            std::make_tuple(rank(f.rate, wanted.rate), rank(f.bits, wanted.bits), rank(f.channels, wanted.channels));
        if (best < 0 || key < bestKey)
        {
            best = (int)i;
            bestKey = key;
        }
    }
    return best;
}

std::vector<double> ChannelMatrix(uint32_t inChannels, uint32_t inMask, uint32_t outChannels, uint32_t outMask)
{
    std::vector<double> m((size_t)outChannels * inChannels, 0.0);
    auto at = [&](uint32_t o, uint32_t i) -> double & { return m[(size_t)o * inChannels + i]; };
    if (!inChannels || !outChannels)
        return m;
    if (inChannels == 1)
    {
        // Mono goes to both of the front pair (or to the one output).
        at(0, 0) = 1;
        if (outChannels >= 2)
            at(1, 0) = 1;
        return m;
    }
    if (outChannels == 1)
    {
        // The mean of the front pair the input folds into.
        std::vector<double> pair = ChannelMatrix(inChannels, inMask, 2, kFL | kFR);
        for (uint32_t i = 0; i < inChannels; ++i)
            at(0, i) = 0.5 * (pair[i] + pair[inChannels + i]);
        return m;
    }
    if (inChannels == 2)
    {
        // Stereo goes to the first pair.
        at(0, 0) = 1;
        at(1, 1) = 1;
        return m;
    }
    std::vector<uint32_t> in = Speakers(inChannels, inMask), out = Speakers(outChannels, outMask);
    for (uint32_t i = 0; i < inChannels; ++i)
    {
        auto same = std::find(out.begin(), out.end(), in[i]);
        if (in[i] && same != out.end())
            at((uint32_t)(same - out.begin()), i) = 1;
        else
        {
            auto [left, right] = FoldToPair(in[i]);
            at(0, i) += left;
            at(1, i) += right;
        }
    }
    // A row that could add up past full scale is scaled down to 1.
    for (uint32_t o = 0; o < outChannels; ++o)
    {
        double sum = 0;
        for (uint32_t i = 0; i < inChannels; ++i)
            sum += at(o, i);
        if (sum > 1)
            for (uint32_t i = 0; i < inChannels; ++i)
                at(o, i) /= sum;
    }
    return m;
}

Quantizer::Quantizer(uint32_t bits, bool dither, uint32_t seed)
    : m_Scale(std::ldexp(1.0, (int)bits - 1)), m_Min(-(int64_t)m_Scale), m_Max((int64_t)m_Scale - 1), m_Dither(dither),
      m_State(seed)
{
}

double Quantizer::Uniform()
{
    // 53 random bits as a value in [-0.5, 0.5).
    return (double)(SplitMix(m_State) >> 11) * 0x1.0p-53 - 0.5;
}

int64_t Quantizer::operator()(double x)
{
    double v = x * m_Scale;
    if (m_Dither)
        v += Uniform() + Uniform();
    double r = std::nearbyint(v);
    if (r < (double)m_Min)
        return m_Min;
    if (r > (double)m_Max)
        return m_Max;
    return (int64_t)r;
}

void PackSample(const AudioFormat &format, int64_t value, uint8_t *out)
{
    uint32_t shift = 8 * format.container - format.bits;
    uint64_t v = (uint64_t)value << shift;
    if (format.container == 1)
        v = (uint64_t)(value + 128); // 8-bit samples are unsigned
    for (uint32_t k = 0; k < format.container; ++k)
        out[k] = (uint8_t)(v >> (8 * k));
}

double UnpackSample(const AudioFormat &format, const uint8_t *in)
{
    if (format.isFloat)
    {
        float f;
        memcpy(&f, in, sizeof f);
        return f;
    }
    if (format.container == 1)
        return ((int)in[0] - 128) / 128.0;
    uint64_t v = 0;
    for (uint32_t k = 0; k < format.container; ++k)
        v |= (uint64_t)in[k] << (8 * k);
    // Sign-extend the container, then drop the bits below the valid ones.
    int64_t s = (int64_t)(v << (64 - 8 * format.container)) >> (64 - 8 * format.container);
    s >>= 8 * format.container - format.bits;
    return (double)s / std::ldexp(1.0, (int)format.bits - 1);
}

struct FormatConverter::Resampler
{
    soxr_t soxr = nullptr;
    ~Resampler()
    {
        if (soxr)
            soxr_delete(soxr);
    }
};

FormatConverter::FormatConverter(const AudioFormat &from, const AudioFormat &to, uint32_t seed)
    : m_From(from), m_To(to), m_Quantizer(to.isFloat ? 24 : to.bits, !to.isFloat && to.bits < from.bits, seed)
{
    if (!from.rate || !to.rate || !from.channels || !to.channels || !to.container || (!to.isFloat && !to.bits) ||
        to.bits > 8 * to.container || (to.isFloat && to.container != 4))
    {
        m_Error = "cannot convert " + from.Text() + " to " + to.Text();
        return;
    }
    char text[128];
    if (from.channels != to.channels)
    {
        m_Matrix = ChannelMatrix(from.channels, from.mask, to.channels, to.mask);
        snprintf(text, sizeof text, "channels %u -> %u (%s)", from.channels, to.channels,
                 from.channels == 1   ? "mono to both"
                 : from.channels == 2 ? "stereo to the first pair"
                                      : "down-mix");
        m_Steps.push_back(text);
    }
    if (from.rate != to.rate)
    {
        m_Resampler = std::make_unique<Resampler>();
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        m_Resampler->soxr = soxr_create(from.rate, to.rate, to.channels, &error, &io, &quality, nullptr);
        if (error || !m_Resampler->soxr)
        {
            m_Error = std::string("the rate converter refused: ") + (error ? error : "no reason");
            return;
        }
        snprintf(text, sizeof text, "rate %u -> %u Hz (libsoxr, very high quality)", from.rate, to.rate);
        m_Steps.push_back(text);
    }
    if (from.bits == to.bits && from.isFloat == to.isFloat && from.container != to.container)
    {
        // The same samples in a wider or narrower slot.
        snprintf(text, sizeof text, "%u bits in %u -> %u bytes", from.bits, from.container, to.container);
        m_Steps.push_back(text);
    }
    else if (from.bits != to.bits || from.isFloat != to.isFloat)
    {
        snprintf(text, sizeof text, "width %u%s -> %u%s bits%s", from.bits, from.isFloat ? "-bit float" : "", to.bits,
                 to.isFloat ? "-bit float" : "", !to.isFloat && to.bits < from.bits ? " (TPDF dither)" : "");
        m_Steps.push_back(text);
    }
}

FormatConverter::~FormatConverter() = default;

void FormatConverter::Convert(const double *samples, size_t frames, std::vector<uint8_t> *out)
{
    if (!m_Error.empty() || !frames)
        return;
    const double *mixed = samples;
    if (!m_Matrix.empty())
    {
        m_Mixed.assign(frames * m_To.channels, 0.0);
        for (size_t f = 0; f < frames; ++f)
            for (uint32_t o = 0; o < m_To.channels; ++o)
            {
                double sum = 0;
                for (uint32_t i = 0; i < m_From.channels; ++i)
                    sum += m_Matrix[(size_t)o * m_From.channels + i] * samples[f * m_From.channels + i];
                m_Mixed[f * m_To.channels + o] = sum;
            }
        mixed = m_Mixed.data();
    }
    if (!m_Resampler)
    {
        Emit(mixed, frames, out);
        return;
    }
    size_t room = (size_t)((double)frames * m_To.rate / m_From.rate) + 64;
    size_t done = 0;
    while (done < frames)
    {
        m_Resampled.resize(room * m_To.channels);
        size_t used = 0, made = 0;
        soxr_process(m_Resampler->soxr, mixed + done * m_To.channels, frames - done, &used, m_Resampled.data(), room,
                     &made);
        Emit(m_Resampled.data(), made, out);
        done += used;
        if (!used && !made)
            break;
    }
}

void FormatConverter::Flush(std::vector<uint8_t> *out)
{
    if (!m_Resampler || !m_Error.empty())
        return;
    const size_t room = 4096;
    m_Resampled.resize(room * m_To.channels);
    for (;;)
    {
        size_t made = 0;
        soxr_process(m_Resampler->soxr, nullptr, 0, nullptr, m_Resampled.data(), room, &made);
        if (!made)
            break;
        Emit(m_Resampled.data(), made, out);
    }
}

void FormatConverter::Emit(const double *samples, size_t frames, std::vector<uint8_t> *out)
{
    size_t count = frames * m_To.channels;
    size_t at = out->size();
    out->resize(at + count * m_To.container);
    uint8_t *p = out->data() + at;
    for (size_t i = 0; i < count; ++i, p += m_To.container)
    {
        if (m_To.isFloat)
        {
            float f = (float)samples[i];
            memcpy(p, &f, sizeof f);
        }
        else
            PackSample(m_To, m_Quantizer(samples[i]), p);
    }
}
} // namespace host
