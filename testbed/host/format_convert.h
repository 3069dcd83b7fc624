// What a system audio engine does to audio a device does not take as it is,
// before it reaches the pin: it picks the device format nearest the audio's,
// mixes the channels to the device's count, converts the rate (libsoxr, very
// high quality) and the width (TPDF dither when the width shrinks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host
{
// A PCM (or IEEE-float) stream format. `bits` are the sample's valid bits,
// `container` the bytes each sample takes (24 valid bits in 4 bytes: the
// value sits in the high bytes, the low byte zero). `mask` is the speaker
// mask of the channels (0: the usual layout for the count).
struct AudioFormat
{
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;
    uint32_t container = 0;
    bool isFloat = false;
    uint32_t mask = 0;
    uint32_t BlockAlign() const
    {
        return channels * container;
    }
    bool operator==(const AudioFormat &o) const
    {
        return rate == o.rate && channels == o.channels && bits == o.bits && container == o.container &&
               isFloat == o.isFloat;
    }
    bool operator!=(const AudioFormat &o) const
    {
        return !(*this == o);
    }
    // "48000 Hz, 2 ch, 16-bit" (with "in 4 bytes" or " float" when so).
    std::string Text() const;
};

// The speaker mask of the usual layout for a channel count (1: front centre,
// 2: front pair, 6: 5.1 with back surrounds, 8: 7.1, ...).
uint32_t DefaultChannelMask(uint32_t channels);

// The index of the offered format nearest `wanted`: the same rate first
// (else the nearest higher rate, else the nearest lower), then the same bits
// (else more, the fewest more first, else fewer), then the same channel
// count (else more, else fewer); -1 when nothing is offered.
int NearestFormat(const std::vector<AudioFormat> &offered, const AudioFormat &wanted);

// The channel mix as a matrix out x in (row-major): mono goes to both of the
// front pair, stereo to the first pair, a speaker the output has goes to it,
// and more channels fold into the output's front pair by the usual
// coefficients (front at 1, centre and surrounds at -3 dB, the LFE dropped),
// each row scaled down so that it cannot add up past full scale. Without a
// mask, channels past eight have no speaker (the first eight take the 7.1
// layout); a channel without one folds into both sides at -3 dB, as the
// centre does. An output of one channel takes the front pair's mean.
std::vector<double> ChannelMatrix(uint32_t inChannels, uint32_t inMask, uint32_t outChannels, uint32_t outMask);

// Rounds samples to a width, with TPDF dither (the sum of two independent
// uniform values of one step each) when asked. Deterministic from the seed.
class Quantizer
{
  public:
    Quantizer(uint32_t bits, bool dither, uint32_t seed = 1);
    // x in [-1, 1): the integer sample (clipped to the width's range).
    int64_t operator()(double x);

  private:
    double Uniform();
    double m_Scale;
    int64_t m_Min, m_Max;
    bool m_Dither;
    uint64_t m_State;
};

// Writes an integer sample of `format`'s width into its container (little
// endian, the value in the high bits; 8-bit samples unsigned).
void PackSample(const AudioFormat &format, int64_t value, uint8_t *out);
// Reads one back as a value in [-1, 1).
double UnpackSample(const AudioFormat &format, const uint8_t *in);

// Converts interleaved samples in [-1, 1) of one format into bytes of
// another: channels, then rate, then width. Formats that agree pass
// bit-exact (a sample of `from`'s width is rebuilt as it was).
class FormatConverter
{
  public:
    FormatConverter(const AudioFormat &from, const AudioFormat &to, uint32_t seed = 1);
    ~FormatConverter();
    FormatConverter(const FormatConverter &) = delete;
    FormatConverter &operator=(const FormatConverter &) = delete;

    // "" when the converter is ready, else why not.
    const std::string &Error() const
    {
        return m_Error;
    }
    const AudioFormat &From() const
    {
        return m_From;
    }
    const AudioFormat &To() const
    {
        return m_To;
    }
    // The conversions made, one phrase each ("rate 44100 -> 48000 Hz
    // (libsoxr, very high quality)"); empty when the formats agree.
    const std::vector<std::string> &Steps() const
    {
        return m_Steps;
    }
    // Appends the converted bytes of `frames` input frames.
    void Convert(const double *samples, size_t frames, std::vector<uint8_t> *out);
    // Appends what the rate converter still holds (after the last input).
    void Flush(std::vector<uint8_t> *out);

  private:
    void Emit(const double *samples, size_t frames, std::vector<uint8_t> *out);

    AudioFormat m_From, m_To;
    std::string m_Error;
    std::vector<std::string> m_Steps;
    std::vector<double> m_Matrix; // empty: the channels pass as they are
    struct Resampler;
    std::unique_ptr<Resampler> m_Resampler;
    Quantizer m_Quantizer;
    std::vector<double> m_Mixed, m_Resampled;
};
} // namespace host
