// Writes the coefficient tables of the sample-rate conversion stages as C++
// source:
//   - the 66-tap low-pass of the factor-2 stage and the 132-tap low-pass of
//     the factor-4 stage: symmetric constrained least-squares designs whose
//     outermost four taps, centre pair and DC gain are fixed, refined towards
//     equal ripple by iterative reweighting;
//   - the 160 x 20 interpolation table of the 160/147 stage: row p, tap t is
//     K(t - 10 + p/160) / (sum of the row), K(x) = sinc(x) * Kaiser(x; 10, 10);
//   - the 147 x 24 decimation table of the 147/160 stage: row p, tap t is
//     fc sinc(fc (t - 11 + p/147)) * Kaiser(.; 11, 10), normalised per row,
//     22 taps used, the cut-off fc fixed by the value of row 0 at tap 11.
//
// Everything is computed in double precision with this program's own sine,
// Bessel function and linear solver, in a fixed order and on one thread, so
// the output is the same on every host.
//
//   dsptables [output.cpp] [--report]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
const double kPi = 3.141592653589793238462643383279502884;

// ---------------------------------------------------------------------------
// Arithmetic of our own (no libm transcendental functions)
// ---------------------------------------------------------------------------
double Floor(double x)
{
    double t = (double)(long long)x; // |x| stays far below 2^62 here
    return t > x ? t - 1.0 : t;
}

// sin(pi x) by reduction to [-1/2, 1/2] and the Taylor series.
double SinPi(double x)
{
    double r = x - 2.0 * Floor((x + 1.0) * 0.5); // [-1, 1)
    if (r > 0.5)
        r = 1.0 - r;
    else if (r < -0.5)
        r = -1.0 - r;
    if (r == 0.0)
        return 0.0;
    double y = kPi * r, y2 = y * y;
    // Horner over the odd terms up to y^27 / 27!.
    double s = 0.0;
    for (int k = 13; k >= 1; k--)
    {
        double c = 1.0;
        for (int j = 2; j <= 2 * k + 1; j++)
            c /= (double)j;
        s = (s + ((k & 1) ? -c : c)) * y2;
    }
    return y + y * s;
}

double CosPi(double x)
{
    return SinPi(x + 0.5);
}

// sin(pi x) / (pi x); exactly 0 at every non-zero integer.
double Sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    if (x == Floor(x))
        return 0.0;
    return SinPi(x) / (kPi * x);
}

// Modified Bessel function of the first kind, order 0, by its power series.
double BesselI0(double x)
{
    double sum = 1.0, term = 1.0, h = x * 0.5;
    for (int k = 1; k < 200; k++)
    {
        term *= h / (double)k;
        double t2 = term * term;
        sum += t2;
        if (t2 < sum * 1e-20)
            break;
    }
    return sum;
}

// Kaiser window of half-width a and shape beta at x (0 outside |x| <= a).
double Kaiser(double x, double a, double beta)
{
    double u = x / a;
    if (u < 0)
        u = -u;
    if (u > 1.0)
        return 0.0;
    return BesselI0(beta * std::sqrt(1.0 - u * u)) / BesselI0(beta);
}

// Solves A x = b (n x n, row-major) by Gaussian elimination with partial
// pivoting. A and b are destroyed.
void Solve(std::vector<double> &a, std::vector<double> &b, int n, std::vector<double> &x)
{
    for (int c = 0; c < n; c++)
    {
        int p = c;
        for (int r = c + 1; r < n; r++)
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c]))
                p = r;
        if (p != c)
        {
            for (int k = 0; k < n; k++)
            {
                double t = a[c * n + k];
                a[c * n + k] = a[p * n + k];
                a[p * n + k] = t;
            }
            double t = b[c];
            b[c] = b[p];
            b[p] = t;
        }
        for (int r = c + 1; r < n; r++)
        {
            double f = a[r * n + c] / a[c * n + c];
            if (f == 0.0)
                continue;
            for (int k = c; k < n; k++)
                a[r * n + k] -= f * a[c * n + k];
            b[r] -= f * b[c];
        }
    }
    x.assign(n, 0.0);
    for (int r = n - 1; r >= 0; r--)
    {
        double s = b[r];
        for (int k = r + 1; k < n; k++)
            s -= a[r * n + k] * x[k];
        x[r] = s / a[r * n + r];
    }
}

// ---------------------------------------------------------------------------
// Symmetric low-pass of even length with fixed outer taps, centre pair and
// DC gain.
// ---------------------------------------------------------------------------
struct LowPassSpec
{
    int taps;        // even
    float edge[4];   // taps 0..3 (and, mirrored, the last four)
    float centre;    // the two centre taps
    double dcGain;   // sum of all taps
    double passEdge; // cycles per sample of the high rate
    double stopEdge;
    double passWeight;
    double transitionWeight; // towards a raised-cosine roll-off between the edges
    double gapLo, gapHi;     // a part of the stopband that no image of the passband reaches
    double gapWeight;        // ... held near 0 with this fixed weight
    int iterations;          // reweighting passes towards equal ripple
};

bool InGap(const LowPassSpec &spec, double f)
{
    return f > spec.gapLo && f < spec.gapHi;
}

// Points whose weight the reweighting adapts.
bool Reweighted(const LowPassSpec &spec, double f)
{
    return (f <= spec.passEdge || f >= spec.stopEdge) && !InGap(spec, f);
}

struct LowPassReport
{
    double passRippleDb; // largest deviation from the DC gain in the passband
    double stopDb;       // largest stopband gain relative to the DC gain
    double peakDb;       // largest gain anywhere relative to the DC gain
    double gapDb;        // largest gain in the gap
};

// Amplitude of the symmetric filter with half-coefficients a at f.
double Amplitude(const std::vector<double> &a, int taps, double f)
{
    double s = 0.0, mid = (taps - 1) * 0.5;
    for (int k = 0; k < taps / 2; k++)
        s += 2.0 * a[k] * CosPi(2.0 * f * (mid - k));
    return s;
}

std::vector<float> DesignLowPass(const LowPassSpec &spec, LowPassReport *report)
{
    const int half = spec.taps / 2;
    const double mid = (spec.taps - 1) * 0.5;
    // Pinned half-coefficients: 0..3 and half - 1; the rest are free.
    std::vector<int> freeIdx;
    for (int k = 4; k < half - 1; k++)
        freeIdx.push_back(k);
    const int nf = (int)freeIdx.size();
    std::vector<double> a(half, 0.0);
    for (int k = 0; k < 4; k++)
        a[k] = spec.edge[k];
    a[half - 1] = spec.centre;
    double pinnedSum = 0.0;
    for (int k = 0; k < 4; k++)
        pinnedSum += a[k];
    pinnedSum += a[half - 1];

    // Frequency grid over the whole band, about 8 points per coefficient.
    // Without a target between the edges the constrained solution would buy
    // its stopband with a large gain there.
    const int nGrid = 16 * half;
    std::vector<double> f, d, w;
    for (int i = 0; i <= nGrid; i++)
    {
        double fi = 0.5 * i / nGrid;
        f.push_back(fi);
        if (fi <= spec.passEdge)
        {
            d.push_back(spec.dcGain);
            w.push_back(spec.passWeight);
        }
        else if (fi < spec.stopEdge)
        {
            double u = (fi - spec.passEdge) / (spec.stopEdge - spec.passEdge);
            d.push_back(spec.dcGain * 0.5 * (1.0 + CosPi(u)));
            w.push_back(spec.transitionWeight);
        }
        else
        {
            d.push_back(0.0);
            w.push_back(InGap(spec, fi) ? spec.gapWeight : 1.0);
        }
    }
    const int ng = (int)f.size();
    // Basis values 2 cos(2 pi f tau_k) and the pinned part of the amplitude.
    std::vector<double> basis((size_t)ng * half), pinned(ng);
    for (int i = 0; i < ng; i++)
    {
        double r = 0.0;
        for (int k = 0; k < half; k++)
        {
            basis[(size_t)i * half + k] = 2.0 * CosPi(2.0 * f[i] * (mid - k));
            if (k < 4 || k == half - 1)
                r += basis[(size_t)i * half + k] * a[k];
        }
        pinned[i] = r;
    }

    std::vector<double> v(ng, 1.0); // reweighting factors
    const int n = nf + 1;           // free taps and the multiplier of the DC constraint
    std::vector<double> x;
    for (int it = 0; it <= spec.iterations; it++)
    {
        std::vector<double> m((size_t)n * n, 0.0), rhs(n, 0.0);
        for (int i = 0; i < ng; i++)
        {
            const double wi = w[i] * v[i];
            const double *c = &basis[(size_t)i * half];
            const double target = d[i] - pinned[i];
            for (int p = 0; p < nf; p++)
            {
                double cp = wi * c[freeIdx[p]];
                rhs[p] += cp * target;
                for (int q = 0; q <= p; q++)
                    m[(size_t)p * n + q] += cp * c[freeIdx[q]];
            }
        }
        for (int p = 0; p < nf; p++)
            for (int q = p + 1; q < nf; q++)
                m[(size_t)p * n + q] = m[(size_t)q * n + p];
        // DC gain: 2 * sum of the half-coefficients.
        for (int p = 0; p < nf; p++)
        {
            m[(size_t)p * n + nf] = 2.0;
            m[(size_t)nf * n + p] = 2.0;
        }
        rhs[nf] = spec.dcGain - 2.0 * pinnedSum;
        Solve(m, rhs, n, x);
        for (int p = 0; p < nf; p++)
            a[freeIdx[p]] = x[p];
        if (it == spec.iterations)
            break;
        // Lawson's update: weight each passband and stopband point by its
        // weighted error; the transition band and the gap keep their fixed
        // weights.
        double total = 0.0;
        int counted = 0;
        for (int i = 0; i < ng; i++)
        {
            if (!Reweighted(spec, f[i]))
                continue;
            double e = 0.0;
            const double *c = &basis[(size_t)i * half];
            for (int k = 0; k < half; k++)
                e += c[k] * a[k];
            e -= d[i];
            e = std::fabs(e) * std::sqrt(w[i]);
            v[i] *= e;
            total += v[i];
            counted++;
        }
        for (int i = 0; i < ng; i++)
            if (Reweighted(spec, f[i]))
                v[i] = v[i] * counted / total;
    }

    std::vector<float> h(spec.taps);
    for (int k = 0; k < half; k++)
        h[k] = h[spec.taps - 1 - k] = (float)a[k];
    for (int k = 0; k < 4; k++)
        h[k] = h[spec.taps - 1 - k] = spec.edge[k];
    h[half - 1] = h[half] = spec.centre;

    if (report)
    {
        std::vector<double> af(half);
        for (int k = 0; k < half; k++)
            af[k] = h[k];
        double dc = Amplitude(af, spec.taps, 0.0), ripple = 0.0, stop = 0.0, peak = 0.0, gap = 0.0;
        for (int i = 0; i <= 4000; i++)
        {
            double fi = 0.5 * i / 4000;
            double g = std::fabs(Amplitude(af, spec.taps, fi)) / dc;
            if (fi <= spec.passEdge)
                ripple = std::fmax(ripple, std::fabs(20.0 * std::log10(g)));
            if (fi >= spec.stopEdge && !InGap(spec, fi))
                stop = std::fmax(stop, g);
            if (InGap(spec, fi))
                gap = std::fmax(gap, g);
            peak = std::fmax(peak, g);
        }
        report->gapDb = gap > 0 ? 20.0 * std::log10(gap) : 0.0;
        report->peakDb = 20.0 * std::log10(peak);
        report->passRippleDb = ripple;
        report->stopDb = 20.0 * std::log10(stop);
    }
    return h;
}

// ---------------------------------------------------------------------------
// Polyphase tables of the 160/147 stage
// ---------------------------------------------------------------------------
const int kUpRows = 160, kUpTaps = 20;
const int kDownRows = 147, kDownTaps = 24, kDownUsed = 22;
const double kUpBeta = 10.0, kDownBeta = 10.0;
const double kDownRow0Peak = 0.92728;

// Row p of the interpolation table, p = 0..80; later rows are rows 160 - p
// reversed, so the symmetry holds exactly.
void UpRow(int p, float *row)
{
    double k[kUpTaps], sum = 0.0;
    for (int t = 0; t < kUpTaps; t++)
    {
        double x = (double)(t - 10) + (double)p / kUpRows;
        double ax = x < 0 ? -x : x;
        k[t] = Sinc(ax) * Kaiser(ax, 10.0, kUpBeta);
        sum += k[t];
    }
    for (int t = 0; t < kUpTaps; t++)
        row[t] = (float)(k[t] / sum);
}

void DownRowDouble(int p, double fc, double *row)
{
    double sum = 0.0;
    for (int t = 0; t < kDownUsed; t++)
    {
        double x = (double)(t - 11) + (double)p / kDownRows;
        row[t] = fc * Sinc(fc * x) * Kaiser(x, 11.0, kDownBeta);
        sum += row[t];
    }
    for (int t = 0; t < kDownUsed; t++)
        row[t] /= sum;
    for (int t = kDownUsed; t < kDownTaps; t++)
        row[t] = 0.0;
}

// The cut-off (fraction of the input Nyquist frequency) at which row 0 holds
// kDownRow0Peak at tap 11; the value rises with fc, found by bisection.
double DownCutoff()
{
    double lo = 0.8, hi = 1.0, row[kDownTaps];
    for (int i = 0; i < 100; i++)
    {
        double fc = 0.5 * (lo + hi);
        DownRowDouble(0, fc, row);
        if (row[11] > kDownRow0Peak)
            hi = fc;
        else
            lo = fc;
    }
    return 0.5 * (lo + hi);
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------
const char *FloatLiteral(float f, char *buf, size_t size)
{
    snprintf(buf, size, "%.9g", (double)f);
    if (!strpbrk(buf, ".en"))
        strncat(buf, ".0", size - strlen(buf) - 1);
    strncat(buf, "f", size - strlen(buf) - 1);
    return buf;
}

void EmitArray(FILE *out, const char *name, const char *dims, const float *v, int count, int perLine)
{
    char b[40];
    fprintf(out, "const float %s%s = {\n", name, dims);
    for (int i = 0; i < count; i++)
        fprintf(out, "%s%s,%s", i % perLine == 0 ? "    " : "", FloatLiteral(v[i], b, sizeof(b)),
                i % perLine == perLine - 1 || i == count - 1 ? "\n" : " ");
    fprintf(out, "};\n");
}

// Band edges in cycles per sample of the high rate. The passband reaches
// 0.35 of 48 kHz also where the stage runs on the 44.1 kHz side of a chain
// (0.381 of its low rate); images of it (and what aliases into it) lie from
// 0.619 of the low rate up, for the factor 4 only up to 1.381 and again from
// 1.619 (the gap between is held down loosely). The fixed outer taps limit
// the attenuation these lengths reach.
const LowPassSpec kX2Spec = {66,        {7.13737e-04f, 3.20026e-04f, -1.11696e-03f, -7.0671e-05f},
                             0.456936f, 1.001007,
                             0.1905,    0.3095,
                             0.1,       0.00001,
                             1.0,       1.0,
                             0.0,       40};
const LowPassSpec kX4Spec = {132,       {1.69107e-04f, 6.97353e-04f, 1.09892e-04f, -5.70181e-05f},
                             0.248206f, 1.000998,
                             0.0953,    0.1547,
                             0.3,       0.00001,
                             0.345,     0.405,
                             0.1,       40};
} // namespace

int main(int argc, char **argv)
{
    const char *path = nullptr;
    bool report = false;
    for (int i = 1; i < argc; i++)
    {
        if (!strcmp(argv[i], "--report"))
            report = true;
        else
            path = argv[i];
    }

    LowPassReport r2, r4;
    std::vector<float> x2 = DesignLowPass(kX2Spec, &r2);
    std::vector<float> x4 = DesignLowPass(kX4Spec, &r4);

    std::vector<float> up(kUpRows * kUpTaps);
    for (int p = 0; p <= kUpRows / 2; p++)
        UpRow(p, &up[p * kUpTaps]);
    for (int p = kUpRows / 2 + 1; p < kUpRows; p++)
        for (int t = 0; t < kUpTaps; t++)
            up[p * kUpTaps + t] = up[(kUpRows - p) * kUpTaps + (kUpTaps - 1 - t)];

    const double fc = DownCutoff();
    std::vector<float> down(kDownRows * kDownTaps);
    for (int p = 0; p < kDownRows; p++)
    {
        double row[kDownTaps];
        DownRowDouble(p, fc, row);
        for (int t = 0; t < kDownTaps; t++)
            down[p * kDownTaps + t] = (float)row[t];
    }

    if (report)
        fprintf(stderr,
                "x2: passband ripple %.4f dB to %.4f fs, stopband %.1f dB from %.4f fs, peak %.4f dB\n"
                "x4: passband ripple %.4f dB to %.4f fs, stopband %.1f dB from %.4f fs, peak %.4f dB,\n"
                "    %.1f dB between %.4f and %.4f fs\n"
                "147/160 cut-off %.6f of the input Nyquist frequency\n",
                r2.passRippleDb, kX2Spec.passEdge, r2.stopDb, kX2Spec.stopEdge, r2.peakDb, r4.passRippleDb,
                kX4Spec.passEdge, r4.stopDb, kX4Spec.stopEdge, r4.peakDb, r4.gapDb, kX4Spec.gapLo, kX4Spec.gapHi, fc);

    FILE *out = stdout;
    if (path)
    {
        out = fopen(path, "w");
        if (!out)
        {
            perror(path);
            return 1;
        }
    }
    fprintf(out, "// Generated by tools/dsptables; do not edit. Regenerate with that program.\n");
    fprintf(out, "#include \"dsp/dsp.h\"\n\n");
    fprintf(out, "// Low-pass of the factor-2 stage: 66 symmetric taps.\n");
    EmitArray(out, "DspSrcX2Taps", "[DSP_SRC_X2_TAPS]", x2.data(), (int)x2.size(), 6);
    fprintf(out, "\n// Low-pass of the factor-4 stage: 132 symmetric taps.\n");
    EmitArray(out, "DspSrcX4Taps", "[DSP_SRC_X4_TAPS]", x4.data(), (int)x4.size(), 6);
    fprintf(out, "\n// Interpolation rows of the 160/147 stage: row p (the phase) at 10 - p/160\n"
                 "// samples of delay.\n");
    EmitArray(out, "DspSrcUpTable", "[DSP_SRC_UP_ROWS * DSP_SRC_UP_TAPS]", up.data(), (int)up.size(), kUpTaps / 4);
    fprintf(out, "\n// Decimation rows of the 147/160 stage: row p (the phase) at 11 - p/147\n"
                 "// samples of delay; the last two taps of each row are 0.\n");
    EmitArray(out, "DspSrcDownTable", "[DSP_SRC_DOWN_ROWS * DSP_SRC_DOWN_TAPS]", down.data(), (int)down.size(),
              kDownTaps / 4);
    return out == stdout ? 0 : fclose(out);
}
