// Writes the headphone virtualiser's HRIR head tables, room tails and
// cross-talk pairs as C++ source, from the MIT KEMAR HRIR set (a SOFA file,
// 44.1 kHz, 512 taps, elevation 0 every 5 degrees).
//
//   hrirtables SOFA_FILE TABLES.cpp MEASURED_PATHS.bin
//
// TABLES.cpp      heads (3 rooms x 9 codes x 10 filters x 1024), tails
//                 (9 x 2 x L) and cross-talk pairs (5 x 2 x 256);
// MEASURED_PATHS  the measured ipsilateral and contralateral responses
//                 (512 floats each) at 5, 10, 15, 20 and 30 degrees, raw, for
//                 the tests of the cross-talk pairs.
//
// Everything is computed in double precision with the program's own
// transforms, single-threaded, from fixed seeds: the output is the same on
// every run. Only the left half of the set (azimuth 0 to 180 degrees) is read;
// the right half is its mirror image, so the tables are symmetric by
// construction.
//
// Design:
//   speaker codes  24/25: +-20 deg, 29/30: 25, 34/35: 30, 39/40: 35 (the first
//                  code of each pair keeps the measured onsets: front
//                  ipsilateral peak at sample 8, centre and back ipsilateral
//                  peaks at 9, each pair shifted as a whole; the second code
//                  and code 31 (+-45 deg) are minimum-phase responses from
//                  sample 0 with the interaural delay kept as a pure delay);
//                  centre 0 deg, back pair +-110 deg;
//   rooms          heads: direct sound plus the first- and second-order image
//                  sources of a shoebox room (type 1 small and damped, type 3
//                  large and reflective), each through the HRIR of its
//                  direction; tails: from sample 1024 on, two decorrelated
//                  noises shaped by the set's diffuse-field average response
//                  with an exponential decay, faded to zero at the end;
//   level          one gain for the whole set puts the peak of room type 3,
//                  code 24, filter 0 at -0.2083;
//   cross-talk     regularised inversion of the measured sum and difference
//                  paths (shuffler), h1 = (S + D) / 2, h2 = (S - D) / 2, with
//                  a modelling delay that puts the h1 peak at taps 115 to 119.
#include <mysofa.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
typedef std::complex<double> cplx;
typedef std::vector<double> Signal;
const double kPi = 3.14159265358979323846;
const double kRate = 44100.0;
const int kTaps = 512;
const int kHeadLen = 1024;

// ---------------------------------------------------------------------------
// Transforms: iterative radix-2 complex FFT in double precision.
// ---------------------------------------------------------------------------
void Fft(std::vector<cplx> &x, bool inverse)
{
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; i++)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double ang = 2 * kPi / (double)len * (inverse ? 1 : -1);
        for (size_t i = 0; i < n; i += len)
        {
            for (size_t k = 0; k < len / 2; k++)
            {
                const cplx w(cos(ang * (double)k), sin(ang * (double)k));
                const cplx u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
    if (inverse)
    {
        for (auto &v : x)
            v /= (double)n;
    }
}

std::vector<cplx> Spectrum(const Signal &s, size_t n)
{
    std::vector<cplx> x(n);
    for (size_t i = 0; i < s.size() && i < n; i++)
        x[i] = s[i];
    Fft(x, false);
    return x;
}

// Minimum-phase response with the magnitude of h (real cepstrum, n points).
Signal MinimumPhase(const Signal &h, size_t n, size_t outLen)
{
    std::vector<cplx> X = Spectrum(h, n);
    double peak = 0;
    for (auto &v : X)
        peak = std::max(peak, std::abs(v));
    std::vector<cplx> c(n);
    for (size_t k = 0; k < n; k++)
        c[k] = log(std::max(std::abs(X[k]), peak * 1e-6));
    Fft(c, true);
    // Fold the cepstrum onto its causal part.
    for (size_t k = 1; k < n / 2; k++)
    {
        c[k] = 2.0 * c[k].real();
        c[n - k] = 0;
    }
    c[0] = c[0].real();
    c[n / 2] = c[n / 2].real();
    Fft(c, false);
    for (auto &v : c)
        v = std::exp(v);
    Fft(c, true);
    Signal out(outLen);
    for (size_t i = 0; i < outLen && i < n; i++)
        out[i] = c[i].real();
    return out;
}

// Half a sample earlier, by the mean of neighbouring samples: a minimum-phase
// response of this set rises over its first two samples; centred this way its
// onset, and for most directions its largest sample, falls on sample 0.
Signal HalfSampleEarlier(const Signal &h)
{
    Signal out(h.size());
    for (size_t i = 0; i < h.size(); i++)
        out[i] = 0.5 * (h[i] + (i + 1 < h.size() ? h[i + 1] : 0.0));
    return out;
}

size_t PeakIndex(const Signal &h)
{
    size_t best = 0;
    for (size_t i = 1; i < h.size(); i++)
    {
        if (fabs(h[i]) > fabs(h[best]))
            best = i;
    }
    return best;
}

// ---------------------------------------------------------------------------
// The measured set
// ---------------------------------------------------------------------------
struct HrirSet
{
    // [azimuth / 5][ear], azimuth 0..180 (source on the left for 0 < az < 180).
    std::vector<std::vector<Signal>> left;
    std::vector<Signal> all; // every measured response (diffuse-field average)
};

bool LoadSet(const char *path, HrirSet *set)
{
    int err = 0;
    MYSOFA_HRTF *h = mysofa_load(path, &err);
    if (!h)
    {
        fprintf(stderr, "hrirtables: cannot load %s (error %d)\n", path, err);
        return false;
    }
    mysofa_tospherical(h);
    if (h->N != (unsigned)kTaps || h->R != 2 || h->DataSamplingRate.elements < 1 ||
        h->DataSamplingRate.values[0] != (float)kRate)
    {
        fprintf(stderr, "hrirtables: %s is not a 44.1 kHz two-ear set of 512 taps\n", path);
        mysofa_free(h);
        return false;
    }
    set->left.assign(37, std::vector<Signal>(2));
    for (unsigned m = 0; m < h->M; m++)
    {
        const float *pos = h->SourcePosition.values + 3 * m;
        for (unsigned r = 0; r < 2; r++)
        {
            const float *ir = h->DataIR.values + (size_t)(m * h->R + r) * h->N;
            Signal s(ir, ir + h->N);
            set->all.push_back(s);
            double az = fmod(pos[0] + 360.0, 360.0);
            if (fabs(pos[1]) < 0.01 && az <= 180.001)
            {
                int idx = (int)lround(az / 5.0);
                if (fabs(az - idx * 5.0) < 0.01)
                    set->left[idx][r] = s;
            }
        }
    }
    mysofa_free(h);
    for (auto &a : set->left)
    {
        if (a[0].empty() || a[1].empty())
        {
            fprintf(stderr, "hrirtables: the set lacks a direction at elevation 0\n");
            return false;
        }
    }
    return true;
}

// Response of a source at azimuth az (degrees, positive to the left, any
// value) at ear 0 (left) or 1 (right); the right half mirrors the left.
const Signal &Hrir(const HrirSet &set, double az, int ear)
{
    double a = fmod(az, 360.0);
    if (a > 180.0)
        a -= 360.0;
    if (a < -180.0)
        a += 360.0;
    int idx = (int)lround(fabs(a) / 5.0);
    if (idx > 36)
        idx = 36;
    return set.left[idx][a < 0 ? 1 - ear : ear];
}

// ---------------------------------------------------------------------------
// Rooms: image sources of a shoebox
// ---------------------------------------------------------------------------
struct Room
{
    double lx, ly, lz;   // metres
    double reflectivity; // amplitude per wall reflection
    double tailLevelDb;  // tail start level against the direct peak
};
const Room kRooms[3] = {
    {4.0, 3.2, 2.5, 0.55, -30.0}, // type 1
    {6.0, 4.8, 2.8, 0.65, -26.0}, // type 2
    {9.0, 7.0, 3.5, 0.75, -22.0}, // type 3
};
const double kSpeakerDistance = 1.4;
const double kSoundSpeed = 343.0;

struct Reflection
{
    double delay; // samples after the direct sound
    double gain;
    double azimuth;
    int order;
};

std::vector<Reflection> ImageSources(const Room &room, double speakerAz)
{
    const double lxPos = 0.4 * room.lx, height = 1.2;
    const double lis[3] = {lxPos, room.ly / 2, height};
    const double src[3] = {lxPos + kSpeakerDistance * cos(speakerAz * kPi / 180),
                           room.ly / 2 + kSpeakerDistance * sin(speakerAz * kPi / 180), height};
    const double dims[3] = {room.lx, room.ly, room.lz};
    std::vector<Reflection> out;
    for (int nx = -2; nx <= 2; nx++)
        for (int ny = -2; ny <= 2; ny++)
            for (int nz = -2; nz <= 2; nz++)
            {
                int order = abs(nx) + abs(ny) + abs(nz);
                if (order == 0 || order > 2)
                    continue;
                // Image along each axis: n even -> n*L + s, n odd -> (n+1)*L - s.
                double img[3];
                const int n[3] = {nx, ny, nz};
                for (int a = 0; a < 3; a++)
                    img[a] = (n[a] % 2 == 0) ? n[a] * dims[a] + src[a] : (n[a] + 1) * dims[a] - src[a];
                double dx = img[0] - lis[0], dy = img[1] - lis[1], dz = img[2] - lis[2];
                double dist = sqrt(dx * dx + dy * dy + dz * dz);
                Reflection r;
                r.delay = (dist - kSpeakerDistance) / kSoundSpeed * kRate;
                r.gain = pow(room.reflectivity, order) * kSpeakerDistance / dist;
                r.azimuth = atan2(dy, dx) * 180 / kPi;
                r.order = order;
                out.push_back(r);
            }
    return out;
}

// ---------------------------------------------------------------------------
// Heads
// ---------------------------------------------------------------------------
const int kCodes[9] = {24, 25, 29, 30, 31, 34, 35, 39, 40};

// Front azimuth of a code, and whether it is a minimum-phase code.
void CodeAngle(int code, double *az, bool *minPhase)
{
    switch (code)
    {
    case 24:
        *az = 20;
        *minPhase = false;
        break;
    case 25:
        *az = 20;
        *minPhase = true;
        break;
    case 29:
        *az = 25;
        *minPhase = false;
        break;
    case 30:
        *az = 25;
        *minPhase = true;
        break;
    case 34:
        *az = 30;
        *minPhase = false;
        break;
    case 35:
        *az = 30;
        *minPhase = true;
        break;
    case 39:
        *az = 35;
        *minPhase = false;
        break;
    case 40:
        *az = 35;
        *minPhase = true;
        break;
    default:
        *az = 45;
        *minPhase = true;
        break; // 31
    }
}

void AddShifted(Signal &dst, const Signal &src, long shift, double gain)
{
    for (size_t i = 0; i < src.size(); i++)
    {
        long j = (long)i + shift;
        if (j >= 0 && j < (long)dst.size())
            dst[j] += gain * src[i];
    }
}

// 3-tap smoothing per reflection order: walls absorb the highs.
Signal Smooth(const Signal &s, int times)
{
    Signal a = s;
    for (int t = 0; t < times; t++)
    {
        Signal b(a.size());
        for (size_t i = 0; i < a.size(); i++)
            b[i] = 0.5 * a[i] + 0.25 * (i > 0 ? a[i - 1] : 0) + 0.25 * (i + 1 < a.size() ? a[i + 1] : 0);
        a = b;
    }
    return a;
}

// The two ear responses of one speaker (azimuth >= 0: on the left).
void SpeakerHead(const HrirSet &set, const Room &room, double az, bool minPhase, int target, Signal *pLeft,
                 Signal *pRight)
{
    const Signal &ipsi = Hrir(set, az, 0);
    const Signal &contra = Hrir(set, az, 1);
    const long peak = (long)PeakIndex(ipsi);
    Signal ears[2] = {Signal(kHeadLen), Signal(kHeadLen)};
    if (minPhase)
    {
        const long itd = (long)PeakIndex(contra) - peak;
        AddShifted(ears[0], HalfSampleEarlier(MinimumPhase(ipsi, 4096, kTaps)), 0, 1.0);
        AddShifted(ears[1], HalfSampleEarlier(MinimumPhase(contra, 4096, kTaps)), itd, 1.0);
    }
    else
    {
        AddShifted(ears[0], ipsi, target - peak, 1.0);
        AddShifted(ears[1], contra, target - peak, 1.0);
    }
    // Early reflections keep the measured timing against the direct sound.
    const long origin = minPhase ? -peak : target - peak;
    for (const Reflection &r : ImageSources(room, az))
    {
        const long shift = origin + lround(r.delay);
        if (shift >= kHeadLen)
            continue;
        for (int e = 0; e < 2; e++)
            AddShifted(ears[e], Smooth(Hrir(set, r.azimuth, e), r.order), shift, r.gain);
    }
    *pLeft = ears[0];
    *pRight = ears[1];
}

// heads[room][code][filter] (unscaled).
typedef std::vector<std::vector<std::vector<Signal>>> Heads;

Heads BuildHeads(const HrirSet &set)
{
    Heads heads(3, std::vector<std::vector<Signal>>(9, std::vector<Signal>(10)));
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 9; c++)
        {
            double az;
            bool mp;
            CodeAngle(kCodes[c], &az, &mp);
            std::vector<Signal> &f = heads[r][c];
            SpeakerHead(set, kRooms[r], az, mp, 8, &f[0], &f[1]);
            Signal centreRight;
            SpeakerHead(set, kRooms[r], 0.0, mp, 9, &f[4], &centreRight);
            SpeakerHead(set, kRooms[r], 110.0, mp, 9, &f[6], &f[7]);
            f[2] = f[1];
            f[3] = f[0];
            f[5] = f[4];
            f[8] = f[7];
            f[9] = f[6];
        }
    return heads;
}

// ---------------------------------------------------------------------------
// Tails
// ---------------------------------------------------------------------------
struct Lcg
{
    uint64_t s;
    double Uniform()
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double)(s >> 11) * (1.0 / 9007199254740992.0);
    }
    // Approximately normal, unit variance (sum of 12 uniforms).
    double Normal()
    {
        double a = 0;
        for (int i = 0; i < 12; i++)
            a += Uniform();
        return a - 6.0;
    }
};

// Minimum-phase filter with the set's diffuse-field average magnitude.
Signal DiffuseFilter(const HrirSet &set)
{
    const size_t n = 1024;
    std::vector<double> power(n);
    for (const Signal &s : set.all)
    {
        std::vector<cplx> X = Spectrum(s, n);
        for (size_t k = 0; k < n; k++)
            power[k] += std::norm(X[k]);
    }
    // A zero-phase response of that magnitude, then its minimum-phase twin.
    std::vector<cplx> X(n);
    for (size_t k = 0; k < n; k++)
        X[k] = sqrt(power[k] / (double)set.all.size());
    Fft(X, true);
    Signal zeroPhase(n);
    for (size_t i = 0; i < n; i++)
        zeroPhase[i] = X[(i + n / 2) % n].real();
    Signal mp = MinimumPhase(zeroPhase, 4096, 256);
    double e = 0;
    for (double v : mp)
        e += v * v;
    for (double &v : mp)
        v /= sqrt(e);
    return mp;
}

// Two decorrelated ear tails of length len.
std::vector<Signal> Tail(const Signal &shape, size_t len, double startRms, uint64_t seed)
{
    std::vector<Signal> ears;
    for (int e = 0; e < 2; e++)
    {
        Lcg rng{seed * 2 + (uint64_t)e + 0x9E3779B97F4A7C15ULL};
        Signal noise(len + shape.size());
        for (double &v : noise)
            v = rng.Normal();
        Signal t(len);
        const double decayDb = 45.0;
        const size_t fade = 512;
        for (size_t i = 0; i < len; i++)
        {
            double acc = 0;
            for (size_t k = 0; k < shape.size(); k++)
                acc += shape[k] * noise[i + shape.size() - 1 - k];
            double env = startRms * pow(10.0, -decayDb * (double)i / (20.0 * (double)len));
            if (i + fade >= len)
                env *= 0.5 * (1 + cos(kPi * (double)(i + fade - len + 1) / (double)fade));
            t[i] = acc * env;
        }
        ears.push_back(t);
    }
    return ears;
}

const size_t kTailLengths[9] = {3072, 3072, 6144, 3072, 5120, 6144, 7168, 7168, 6144};

// ---------------------------------------------------------------------------
// Cross-talk pairs
// ---------------------------------------------------------------------------
const int kCtcAngles[5] = {5, 10, 15, 20, 30};
const int kCtcPeak[5] = {115, 116, 117, 118, 119};
const int kCtcTaps = 256;

void CtcPair(const HrirSet &set, int angle, int peakTap, Signal *pH1, Signal *pH2)
{
    const size_t n = 4096;
    const Signal &hi = Hrir(set, angle, 0), &hc = Hrir(set, angle, 1);
    Signal sum(kTaps), diff(kTaps);
    for (int i = 0; i < kTaps; i++)
    {
        sum[i] = hi[i] + hc[i];
        diff[i] = hi[i] - hc[i];
    }
    std::vector<cplx> Hs = Spectrum(sum, n), Hd = Spectrum(diff, n);
    double ps = 0, pd = 0;
    for (size_t k = 0; k < n; k++)
    {
        ps += std::norm(Hs[k]);
        pd += std::norm(Hd[k]);
    }
    const double betaS = 0.02 * ps / n, betaD = 0.02 * pd / n;
    std::vector<cplx> h1(n), h2(n);
    for (size_t k = 0; k < n; k++)
    {
        cplx S = std::conj(Hs[k]) / (std::norm(Hs[k]) + betaS);
        cplx D = std::conj(Hd[k]) / (std::norm(Hd[k]) + betaD);
        h1[k] = (S + D) * 0.5;
        h2[k] = (S - D) * 0.5;
    }
    Fft(h1, true);
    Fft(h2, true);
    // Modelling delay: rotate so that the h1 peak falls on peakTap.
    size_t peak = 0;
    for (size_t i = 1; i < n; i++)
    {
        if (std::abs(h1[i].real()) > std::abs(h1[peak].real()))
            peak = i;
    }
    const size_t rot = (peakTap - peak + n) % n;
    pH1->assign(kCtcTaps, 0);
    pH2->assign(kCtcTaps, 0);
    const int taper = 32;
    for (int i = 0; i < kCtcTaps; i++)
    {
        const size_t src = (i - rot + n) % n;
        double w = 1.0;
        if (i >= kCtcTaps - taper)
            w = 0.5 * (1 + cos(kPi * (double)(i - (kCtcTaps - taper) + 1) / (taper + 1)));
        (*pH1)[i] = h1[src].real() * w;
        (*pH2)[i] = h2[src].real() * w;
    }
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------
void EmitFloats(FILE *out, const Signal &v, double gain)
{
    char buf[40];
    for (size_t i = 0; i < v.size(); i++)
    {
        const float f = (float)(v[i] * gain);
        if (f == 0.0f)
            snprintf(buf, sizeof(buf), "0.0f");
        else
            snprintf(buf, sizeof(buf), "%af", (double)f);
        fprintf(out, "%s%s", buf, (i % 8 == 7 || i + 1 == v.size()) ? ",\n" : ", ");
    }
}

const char *kAttribution = "// The responses are derived from the MIT KEMAR HRTF measurements (normal pinna):\n"
                           "//   This data is Copyright 1994 by the MIT Media Laboratory. It is provided\n"
                           "//   free with no restrictions on use, provided the authors are cited when the\n"
                           "//   data is used in any research or commercial application.\n"
                           "//   Bill Gardner and Keith Martin, MIT Media Lab Machine Listening Group,\n"
                           "//   \"HRTF Measurements of a KEMAR Dummy-Head Microphone\", 1994.\n"
                           "// Read from the SOFA rendition of that set distributed with libmysofa\n"
                           "// (MIT_KEMAR_normal_pinna.sofa).\n";

bool WriteTables(const char *path, const Heads &heads, const std::vector<std::vector<Signal>> &tails,
                 const std::vector<Signal> &ctc, double gain)
{
    FILE *out = fopen(path, "w");
    if (!out)
    {
        fprintf(stderr, "hrirtables: cannot write %s\n", path);
        return false;
    }
    fprintf(out, "// Generated by tools/hrirtables; do not edit. Regenerate with that program.\n");
    fprintf(out, "%s", kAttribution);
    fprintf(out, "// clang-format off\n#include \"common/QRV/QRV.h\"\n\n");
    fprintf(out, "const LONG g_HrirAngleCodes[HRIR_ANGLE_CODES] = {24, 25, 29, 30, 31, 34, 35, 39, 40};\n");
    fprintf(out, "const LONG g_CtcAngles[CTC_ANGLES] = {5, 10, 15, 20, 30};\n\n");
    fprintf(out, "const float g_HrirHeads[HRIR_ROOM_TYPES][HRIR_ANGLE_CODES][HRIR_HEAD_FILTERS][HRIR_HEAD_LEN] = {\n");
    for (int r = 0; r < 3; r++)
    {
        fprintf(out, "{\n");
        for (int c = 0; c < 9; c++)
        {
            fprintf(out, "{ // room type %d, code %d\n", r + 1, kCodes[c]);
            for (int f = 0; f < 10; f++)
            {
                fprintf(out, "{\n");
                EmitFloats(out, heads[r][c][f], gain);
                fprintf(out, "},\n");
            }
            fprintf(out, "},\n");
        }
        fprintf(out, "},\n");
    }
    fprintf(out, "};\n\n");
    fprintf(out, "namespace\n{\n");
    for (int t = 0; t < 9; t++)
    {
        fprintf(out, "const float s_Tail%d[2 * %zu] = { // room type %d, %s\n", t, kTailLengths[t], t / 3 + 1,
                t % 3 == 0   ? "codes 24, 29, 34, 39"
                : t % 3 == 1 ? "codes 25, 30, 35, 40"
                             : "code 31");
        EmitFloats(out, tails[t][0], gain);
        EmitFloats(out, tails[t][1], gain);
        fprintf(out, "};\n");
    }
    fprintf(out, "} // namespace\n\n");
    fprintf(out, "const HrirTail g_HrirTails[HRIR_TAILS] = {\n");
    for (int t = 0; t < 9; t++)
        fprintf(out, "    {s_Tail%d, %zu},\n", t, kTailLengths[t]);
    fprintf(out, "};\n\n");
    fprintf(out, "const float g_CtcPairs[CTC_ANGLES][2][CTC_TAPS] = {\n");
    for (int a = 0; a < 5; a++)
    {
        fprintf(out, "{ // %d degrees\n{\n", kCtcAngles[a]);
        EmitFloats(out, ctc[2 * a], 1.0);
        fprintf(out, "},\n{\n");
        EmitFloats(out, ctc[2 * a + 1], 1.0);
        fprintf(out, "},\n},\n");
    }
    fprintf(out, "};\n");
    return fclose(out) == 0;
}

bool WriteMeasured(const char *path, const HrirSet &set)
{
    FILE *out = fopen(path, "wb");
    if (!out)
    {
        fprintf(stderr, "hrirtables: cannot write %s\n", path);
        return false;
    }
    for (int a : kCtcAngles)
    {
        for (int e = 0; e < 2; e++)
        {
            const Signal &s = Hrir(set, a, e);
            for (double v : s)
            {
                float f = (float)v;
                uint8_t b[4];
                memcpy(b, &f, 4); // little-endian hosts only
                fwrite(b, 1, 4, out);
            }
        }
    }
    return fclose(out) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
    {
        fprintf(stderr, "usage: hrirtables SOFA_FILE TABLES.cpp MEASURED_PATHS.bin\n");
        return 2;
    }
    HrirSet set;
    if (!LoadSet(argv[1], &set))
        return 1;

    Heads heads = BuildHeads(set);

    // One gain for the whole set: room type 3, code 24, filter 0 peaks at -0.2083.
    const Signal &ref = heads[2][0][0];
    const double gain = -0.2083 / ref[8];

    const Signal shape = DiffuseFilter(set);
    std::vector<std::vector<Signal>> tails;
    for (int t = 0; t < 9; t++)
    {
        const Room &room = kRooms[t / 3];
        const double directPeak = fabs(ref[8]);
        const double startRms = directPeak * pow(10.0, room.tailLevelDb / 20.0);
        tails.push_back(Tail(shape, kTailLengths[t], startRms, 1000 + t));
    }

    std::vector<Signal> ctc;
    for (int a = 0; a < 5; a++)
    {
        Signal h1, h2;
        CtcPair(set, kCtcAngles[a], kCtcPeak[a], &h1, &h2);
        ctc.push_back(h1);
        ctc.push_back(h2);
    }

    // Telling values, for the record.
    for (int c : {0, 1, 3, 4, 6, 8})
        for (int f : {0, 1, 4, 6})
        {
            const Signal &s = heads[2][c][f];
            size_t p = PeakIndex(s);
            fprintf(stderr, "room 3 code %d filter %d: peak at %zu = %.4f\n", kCodes[c], f, p, s[p] * gain);
        }
    for (int a = 0; a < 5; a++)
    {
        size_t p1 = PeakIndex(ctc[2 * a]), p2 = PeakIndex(ctc[2 * a + 1]);
        fprintf(stderr, "ctc %d: h1 peak at %zu = %.4f, h2 peak at %zu = %.4f\n", kCtcAngles[a], p1, ctc[2 * a][p1], p2,
                ctc[2 * a + 1][p2]);
    }

    if (!WriteTables(argv[2], heads, tails, ctc, gain) || !WriteMeasured(argv[3], set))
        return 1;
    return 0;
}
