// Tapped-delay filter: 5.1/7.1 to stereo with early reflections and a
// feedback delay network, in one circular delay memory.
//
// Every delay line of the network is a region of the memory addressed by its
// offset back from the write position w; w advances by one slot per sample,
// so a value written at offset o is found at offset o + k after k samples.
// From w backwards the memory holds:
//   the four network lines (D_j + n slots each; z_j is written at the line's
//     first slot after every read of the sample, so a line's oldest slot is
//     the next region's write slot),
//   the four high-pass sections (6 slots each: u(t), u(t-1), u(t-2), y(t),
//     y(t-1), y(t-2)),
//   the seven sparse reflection FIRs (2N_k + 1 slots, taps on every second
//     slot),
//   the ten output feeds (21 slots: feed f written at 2f, its delays 1 and 2
//     at 2f + 1 and 2f + 2; every feed's delays are read before any feed of
//     the sample is written).
#include "dsp/dsp.h"

namespace
{
struct RateEntry
{
    ULONG ulRate;
    LONG lCode;
    LONG lLength;
    LONG lPoints;
};
const RateEntry kRates[] = {
    {48000, 0, 3588, 2}, {44100, 1, 3307, 2}, {32000, 2, 2408, 3}, {96000, 16, 7155, 4}, {88200, 17, 6595, 4},
};
const LONG kDefaultRateCode = 1;
const LONG kHighPassSlots = 6;
const LONG kFeedSlots = 2 * TAPPED_DELAY_OUTPUT_FEEDS + 1;
const float kQuantScale = 32768.0f;
const float kInvQuantScale = 1.0f / 32768.0f;
const float kClipHigh = 65535.0f / 65536.0f;
const float kClipHighValue = 32767.0f / 32768.0f;

const RateEntry *FindRateCode(LONG lCode)
{
    for (const RateEntry &e : kRates)
    {
        if (e.lCode == lCode)
            return &e;
    }
    return NULL;
}

LONG WholeNumber(float f)
{
    return (LONG)f;
}
} // namespace

LONG CTappedDelayFilter::RateCode(ULONG ulSamplesPerSec)
{
    for (const RateEntry &e : kRates)
    {
        if (e.ulRate == ulSamplesPerSec)
            return e.lCode;
    }
    return kDefaultRateCode;
}

LONG CTappedDelayFilter::RecordLength(LONG lRateCode)
{
    Layout layout;
    return BuildLayout(lRateCode, &layout) ? layout.lLength : 0;
}

// Unpacks a coefficient record. FALSE when the code has no record or the
// record does not describe a memory of the code's length.
BOOLEAN CTappedDelayFilter::BuildLayout(LONG lRateCode, Layout *pLayout)
{
    if (lRateCode < 0 || lRateCode >= TAPPED_DELAY_RATE_CODES)
        return FALSE;
    const TappedDelayRecord &rec = g_TappedDelayRecords[lRateCode];
    const RateEntry *pRate = FindRateCode(lRateCode);
    if (!rec.pValues || !pRate)
        return FALSE;

    const float *v = rec.pValues;
    const LONG n = pRate->lPoints;
    ULONG pos = 0;
    LONG lOffset = 0;
    LONG lDelays[TAPPED_DELAY_LINES];
    pLayout->lPoints = n;
    for (ULONG j = 0; j < TAPPED_DELAY_LINES; j++)
    {
        if (pos + 1 + n > rec.ulCount)
            return FALSE;
        lDelays[j] = WholeNumber(v[pos]);
        if (lDelays[j] < 0)
            return FALSE;
        pLayout->lLineWrite[j] = lOffset;
        pLayout->lLineRead[j] = lOffset + lDelays[j] + 1;
        pLayout->pLineGains[j] = v + pos + 1;
        lOffset += lDelays[j] + n;
        pos += 1 + n;
    }
    pLayout->lHighPassBase = lOffset;
    lOffset += TAPPED_DELAY_LINES * kHighPassSlots;

    if (pos + 8 + 5 + 11 + 12 > rec.ulCount)
        return FALSE;
    pLayout->pInject = v + pos;
    pos += 8;
    pLayout->pHighPass = v + pos;
    pos += 5;
    pLayout->pDirect = v + pos;
    pos += 11;
    pLayout->pFeeds = v + pos;
    pos += 12;

    for (ULONG k = 0; k < TAPPED_DELAY_SPARSE_FIRS; k++)
    {
        if (pos + 1 > rec.ulCount)
            return FALSE;
        const LONG lTaps = WholeNumber(v[pos]);
        if (lTaps < 1 || pos + 1 + (ULONG)lTaps > rec.ulCount)
            return FALSE;
        pLayout->lFirTaps[k] = lTaps;
        pLayout->pFirCoeffs[k] = v + pos + 1;
        pLayout->lFirWrite[k] = lOffset;
        lOffset += 2 * lTaps + 1;
        pos += 1 + lTaps;
    }
    pLayout->lFeedBase = lOffset;
    lOffset += kFeedSlots;

    if (pos + 14 + 30 + 4 * 4 + 3 != rec.ulCount)
        return FALSE;
    pLayout->pSumGains = v + pos;
    pos += 14;
    pLayout->pOutGains = v + pos;
    pos += 30;
    for (ULONG j = 0; j < TAPPED_DELAY_LINES; j++)
    {
        pLayout->pMatrix[j] = v + pos;
        pos += 4;
        // The skip between two rows is the distance between the lines' write slots.
        if (j + 1 < TAPPED_DELAY_LINES)
        {
            if (WholeNumber(v[pos]) != lDelays[j] + n)
                return FALSE;
            pos++;
        }
    }
    pLayout->lLength = lOffset;
    return lOffset == pRate->lLength && lOffset <= TAPPED_DELAY_MEMORY_FLOATS - 1;
}

void CTappedDelayFilter::Init()
{
    m_nRateCode = 0;
    m_nChannelCode = 0;
    m_nReqRateCode = 0;
    m_nReqChannelCode = 0;
    BuildLayout(0, &m_Layout);
    m_nDelayLength = m_Layout.lLength;
    m_pStart = m_Memory;
    m_pWrite = m_Memory;
    ClearMemory();
}

void CTappedDelayFilter::SetRate(ULONG ulSamplesPerSec, LONG lChannelCode)
{
    m_nReqChannelCode = lChannelCode;
    m_nReqRateCode = RateCode(ulSamplesPerSec);
}

void CTappedDelayFilter::ClearMemory()
{
    for (LONG i = 0; i < m_nDelayLength; i++)
        m_pStart[i] = 0.0f;
}

// Takes the requested codes over when they are valid; otherwise the request
// falls back to the current codes and processing goes on unchanged.
BOOLEAN CTappedDelayFilter::TakeOverRequest()
{
    Layout layout;
    if (m_nReqChannelCode < 0 || m_nReqChannelCode > 7 || !BuildLayout(m_nReqRateCode, &layout))
    {
        m_nReqRateCode = m_nRateCode;
        m_nReqChannelCode = m_nChannelCode;
        return FALSE;
    }
    m_nRateCode = m_nReqRateCode;
    m_nChannelCode = m_nReqChannelCode;
    m_Layout = layout;
    m_nDelayLength = layout.lLength;
    m_pWrite = m_pStart;
    ClearMemory();
    return TRUE;
}

void CTappedDelayFilter::Reset()
{
    if (!m_pStart)
        return;
    TakeOverRequest();
    m_pWrite = m_pStart;
    ClearMemory();
}

void CTappedDelayFilter::Process(float *const *ppIn, float *const *ppOut, LONG lFrames)
{
    if (!m_pStart || !ppIn || !ppOut || lFrames <= 0)
        return;
    if (m_nReqRateCode != m_nRateCode || m_nReqChannelCode != m_nChannelCode)
        TakeOverRequest();

    const Layout &lay = m_Layout;
    const LONG L = m_nDelayLength;
    const LONG n = lay.lPoints;
    float *const M = m_pStart;
    LONG w = (LONG)(m_pWrite - m_pStart);
    const BOOLEAN bInputs = m_nChannelCode == 5 || m_nChannelCode == 7;
    const BOOLEAN bSides = m_nChannelCode == 7;
    const float *g = lay.pInject;
    const float *h = lay.pHighPass;
    const float *e = lay.pDirect;
    const float *pq = lay.pFeeds;
    const float *ab = lay.pSumGains;
    const float *G = lay.pOutGains;

    for (LONG t = 0; t < lFrames; t++)
    {
        // a. Advance the write position.
        if (++w == L)
            w = 0;
            // Slot at offset o back from w.
#define SLOT(o) M[(w - (o)) < 0 ? (w - (o)) + L : (w - (o))]

        // b. Network line outputs.
        float line[TAPPED_DELAY_LINES];
        for (ULONG j = 0; j < TAPPED_DELAY_LINES; j++)
        {
            const float *c = lay.pLineGains[j];
            float acc = 0.0f;
            for (LONG i = 0; i < n; i++)
                acc += c[i] * SLOT(lay.lLineRead[j] + i);
            line[j] = acc;
        }

        // c. Inputs.
        float fl = 0.0f, fr = 0.0f, ce = 0.0f, bl = 0.0f, br = 0.0f, sl = 0.0f, sr = 0.0f;
        if (bInputs)
        {
            fl = ppIn[0][t] + ppIn[3][t];
            fr = ppIn[1][t] + ppIn[3][t];
            ce = ppIn[2][t];
            bl = ppIn[4][t];
            br = ppIn[5][t];
            if (bSides)
            {
                sl = ppIn[6][t];
                sr = ppIn[7][t];
            }
        }

        // d. Injection through the four high-pass sections.
        const float u[TAPPED_DELAY_LINES] = {g[0] * fr + g[1] * br, g[2] * fl + g[3] * bl, g[4] * sl + g[5] * ce,
                                             g[6] * sr + g[7] * ce};
        float Z[TAPPED_DELAY_LINES];
        for (ULONG s = 0; s < TAPPED_DELAY_LINES; s++)
        {
            const LONG base = lay.lHighPassBase + kHighPassSlots * (LONG)s;
            SLOT(base) = u[s];
            const float y = 2.0f * (h[0] * u[s] + h[1] * SLOT(base + 1) + h[2] * SLOT(base + 2) +
                                    h[3] * SLOT(base + 4) + h[4] * SLOT(base + 5));
            SLOT(base + 3) = y;
            // e. Into the network.
            Z[s] = y + line[s];
        }

        // f. Direct feeds.
        const float ceD = e[0] * ce;
        const float flD = e[1] * fl + e[2] * line[3];
        const float frD = e[3] * fr + e[4] * line[0];
        const float slD = e[5] * sl;
        const float srD = e[6] * sr;
        const float blD = e[7] * bl + e[8] * line[1];
        const float brD = e[9] * br + e[10] * line[2];

        // g. Early reflections.
        const float x[TAPPED_DELAY_SPARSE_FIRS] = {
            ceD,
            pq[0] * flD + pq[1] * frD,
            pq[2] * flD + pq[3] * frD,
            pq[4] * slD + pq[5] * srD,
            pq[6] * slD + pq[7] * srD,
            pq[8] * blD + pq[9] * brD,
            pq[10] * blD + pq[11] * brD,
        };
        float leftSum = 0.0f, rightSum = 0.0f;
        for (ULONG k = 0; k < TAPPED_DELAY_SPARSE_FIRS; k++)
        {
            const LONG base = lay.lFirWrite[k];
            const LONG taps = lay.lFirTaps[k];
            const float *c = lay.pFirCoeffs[k];
            SLOT(base) = x[k];
            // Taps at offsets base + 2, base + 4, ..., base + 2 * taps: a run
            // of every second slot going down from w - base - 2, split where
            // it wraps.
            float acc0 = 0.0f, acc1 = 0.0f;
            LONG idx = w - base - 2;
            if (idx < 0)
                idx += L;
            LONG m = 0;
            while (m < taps)
            {
                // Taps that fit before the run wraps below index 0.
                LONG run = idx / 2 + 1;
                if (run > taps - m)
                    run = taps - m;
                const float *p = M + idx;
                LONG r = 0;
                for (; r + 1 < run; r += 2)
                {
                    acc0 += c[m + r] * p[-2 * r];
                    acc1 += c[m + r + 1] * p[-2 * r - 2];
                }
                if (r < run)
                    acc0 += c[m + r] * p[-2 * r];
                m += run;
                idx -= 2 * run;
                if (idx < 0)
                    idx += L;
            }
            const float R = acc0 + acc1;
            leftSum += ab[k] * R;
            rightSum += ab[TAPPED_DELAY_SPARSE_FIRS + k] * R;
        }

        // h. Outputs from the ten feeds at delays 0, 1 and 2.
        const float feed[TAPPED_DELAY_OUTPUT_FEEDS] = {leftSum, ceD, flD, slD, blD, rightSum, ceD, frD, srD, brD};
        float d1[TAPPED_DELAY_OUTPUT_FEEDS], d2[TAPPED_DELAY_OUTPUT_FEEDS];
        for (LONG f = 0; f < TAPPED_DELAY_OUTPUT_FEEDS; f++)
        {
            d1[f] = SLOT(lay.lFeedBase + 2 * f + 1);
            d2[f] = SLOT(lay.lFeedBase + 2 * f + 2);
        }
        for (LONG f = 0; f < TAPPED_DELAY_OUTPUT_FEEDS; f++)
            SLOT(lay.lFeedBase + 2 * f) = feed[f];
        float out[2];
        for (LONG side = 0; side < 2; side++)
        {
            float acc = 0.0f;
            for (LONG f = 0; f < 5; f++)
            {
                const LONG i = 5 * side + f;
                const float *gg = G + 15 * side + 3 * f;
                acc += gg[0] * feed[i] + gg[1] * d1[i] + gg[2] * d2[i];
            }
            // i. Clip and quantise to 16 bits (a NaN becomes silence).
            if (acc != acc)
                acc = 0.0f;
            if (acc >= kClipHigh)
                acc = kClipHighValue;
            else if (acc < -kClipHigh)
                acc = -1.0f;
            float q = kQuantScale * acc + 0.5f;
            // floor() of a value well inside the 32-bit integer range.
            LONG qi = (LONG)q;
            if ((float)qi > q)
                qi--;
            out[side] = (float)qi * kInvQuantScale;
        }
        ppOut[0][t] = out[0];
        ppOut[1][t] = out[1];

        // j. Feedback.
        for (ULONG j = 0; j < TAPPED_DELAY_LINES; j++)
        {
            const float *mr = lay.pMatrix[j];
            SLOT(lay.lLineWrite[j]) = mr[0] * Z[0] + mr[1] * Z[1] + mr[2] * Z[2] + mr[3] * Z[3];
        }
#undef SLOT
    }
    m_pWrite = m_pStart + w;
}
