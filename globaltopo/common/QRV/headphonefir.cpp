// Headphone convolution: five loudspeaker buses through head filters of the
// loaded room and angle plus a shared room tail, by uniformly partitioned
// overlap-save, followed by the cross-talk stage.
#include "common/QRV/QRV.h"

#include <emmintrin.h>

namespace
{
const LONG kCtcAngleList[CTC_ANGLES] = {5, 10, 15, 20, 30};
const float kFoldMain = 0.871f;
const float kFoldCross = 0.49f;
const float kOutputGain = 2.0f;

// acc += a * b over a packed real spectrum of HEADPHONEFIR_FFT_LEN floats:
// DC and Nyquist (floats 0 and 1) as reals, every later pair as a complex
// number. Two bins per SSE2 step; each bin's arithmetic is the scalar one.
void ComplexMac(float *pAcc, const float *pA, const float *pB)
{
    pAcc[0] += pA[0] * pB[0];
    pAcc[1] += pA[1] * pB[1];
    // Bins 1..511 start at float 2; bin 1 alone, then pairs of bins from float 4.
    {
        const float ar = pA[2], ai = pA[3], br = pB[2], bi = pB[3];
        pAcc[2] += ar * br - ai * bi;
        pAcc[3] += ar * bi + ai * br;
    }
    for (LONG i = 4; i < HEADPHONEFIR_FFT_LEN; i += 4)
    {
        const __m128 a = _mm_loadu_ps(pA + i);                            // ar0 ai0 ar1 ai1
        const __m128 b = _mm_loadu_ps(pB + i);                            // br0 bi0 br1 bi1
        const __m128 are = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0)); // ar0 ar0 ar1 ar1
        const __m128 aim = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1)); // ai0 ai0 ai1 ai1
        const __m128 bsw = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1)); // bi0 br0 bi1 br1
        const __m128 p1 = _mm_mul_ps(are, b);                             // ar*br ar*bi
        const __m128 p2 = _mm_mul_ps(aim, bsw);                           // ai*bi ai*br
        // (ar*br - ai*bi, ar*bi + ai*br): negate the even lanes of p2 and add.
        const __m128 sign = _mm_castsi128_ps(_mm_set_epi32(0, (int)0x80000000, 0, (int)0x80000000));
        const __m128 prod = _mm_add_ps(p1, _mm_xor_ps(p2, sign));
        _mm_storeu_ps(pAcc + i, _mm_add_ps(_mm_loadu_ps(pAcc + i), prod));
    }
}

void AddInto(float *pDst, const float *pSrc, LONG lCount)
{
    for (LONG i = 0; i < lCount; i++)
        pDst[i] += pSrc[i];
}

// y[k] = sum over j of hRev[j] * line[k + j] for k below HEADPHONEFIR_N,
// oldest input first. Sixteen outputs at a time stay in registers while the
// taps run; every output is summed in the same order as the plain loop.
void CtcFilter(float *pY, const float *pLine, const float *pRevTaps, LONG lTaps)
{
    for (LONG k = 0; k < HEADPHONEFIR_N; k += 16)
    {
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
        const float *x = pLine + k;
        for (LONG j = 0; j < lTaps; j++)
        {
            const __m128 c = _mm_set1_ps(pRevTaps[j]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(c, _mm_loadu_ps(x + j)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(c, _mm_loadu_ps(x + j + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(c, _mm_loadu_ps(x + j + 8)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(c, _mm_loadu_ps(x + j + 12)));
        }
        _mm_storeu_ps(pY + k, a0);
        _mm_storeu_ps(pY + k + 4, a1);
        _mm_storeu_ps(pY + k + 8, a2);
        _mm_storeu_ps(pY + k + 12, a3);
    }
}
} // namespace

CHeadphoneFir::~CHeadphoneFir()
{
    if (m_pFftSpec)
    {
        SpFftFreeReal_32f(m_pFftSpec);
        m_pFftSpec = NULL;
    }
    m_pFftWork = NULL;
}

void CHeadphoneFir::Init()
{
    if (!m_pFftSpec && SpFftInitAllocReal_32f(&m_pFftSpec, HEADPHONEFIR_FFT_ORDER, SP_FFT_SCALE_INV, 0) != SP_OK)
        m_pFftSpec = NULL;
    m_pFftWork = NULL;
    m_nRoomType = ROOMSIZE_UNDEFINED;
    m_nAngleCode = SPEAKERANGLE_UNDEFINED;
    m_nHeadParts = -1;
    m_nTailParts = -1;
    m_nCtcAngle = CTCANGLE_UNDEFINED;
    Reset();
    LoadRoomAngle(1, 29);
    SetCtcAngle(0);
}

void CHeadphoneFir::Reset()
{
    SpZero_32f(&m_History[0][0], QRV_MAX_CHANNELS * HEADPHONEFIR_N);
    SpZero_32f(&m_HeadRing[0][0][0], HEADPHONEFIR_BUSES * HEADPHONEFIR_MAX_P * HEADPHONEFIR_FFT_LEN);
    SpZero_32f(&m_TailRing[0][0], HEADPHONEFIR_MAX_Q * HEADPHONEFIR_FFT_LEN);
    SpZero_32f(m_AccLeft, HEADPHONEFIR_FFT_LEN);
    SpZero_32f(m_AccRight, HEADPHONEFIR_FFT_LEN);
    SpZero_32f(&m_Scratch[0][0], 2 * HEADPHONEFIR_FFT_LEN);
    m_nHeadIndex = 0;
    m_nTailIndex = 0;
    SpZero_32f(m_SumLine, HEADPHONEFIR_CTC_LINE);
    SpZero_32f(m_DiffLine, HEADPHONEFIR_CTC_LINE);
}

LONG RoomTypeOfSetting(LONG lRoomSetting)
{
    switch (lRoomSetting)
    {
    case 0:
        return 3;
    case 1:
        return 2;
    case 2:
        return 1;
    default:
        return 2;
    }
}

void CHeadphoneFir::SelectRoomAngle(LONG lRoomSetting, LONG lAngleCode)
{
    LONG lCode = 24;
    for (LONG i = 0; i < HRIR_ANGLE_CODES; i++)
    {
        if (g_HrirAngleCodes[i] == lAngleCode)
            lCode = lAngleCode;
    }
    LoadRoomAngle(RoomTypeOfSetting(lRoomSetting), lCode);
}

// Loads the head and tail filters of a room type and angle code. A pair
// without a table, or a set-up that cannot be built, leaves the filters as
// they were. The rings keep their history: the next blocks mix the old
// inputs through the new filters. Ring indices are reduced modulo the new
// partition counts so that no slot beyond them is used.
void CHeadphoneFir::LoadRoomAngle(LONG lRoomType, LONG lAngleCode)
{
    if (lRoomType == ROOMSIZE_UNDEFINED || lAngleCode == SPEAKERANGLE_UNDEFINED)
        return;
    if (lRoomType < 1 || lRoomType > HRIR_ROOM_TYPES)
        return;
    LONG lCodeIndex = -1;
    for (LONG i = 0; i < HRIR_ANGLE_CODES; i++)
    {
        if (g_HrirAngleCodes[i] == lAngleCode)
            lCodeIndex = i;
    }
    if (lCodeIndex < 0 || !m_pFftSpec)
        return;
    const LONG lVariant = lAngleCode == 31                                                                 ? 2
                          : (lAngleCode == 25 || lAngleCode == 30 || lAngleCode == 35 || lAngleCode == 40) ? 1
                                                                                                           : 0;
    const HrirTail &tail = g_HrirTails[(lRoomType - 1) * 3 + lVariant];

    const LONG lOldP = m_nHeadParts, lOldQ = m_nTailParts;
    m_nHeadParts = -1;
    m_nTailParts = -1;
    if (!SetupPartitions(&g_HrirHeads[lRoomType - 1][lCodeIndex][0][0], HRIR_HEAD_LEN, HRIR_HEAD_FILTERS, tail.pData,
                         (LONG)tail.ulLength, HRIR_TAIL_FILTERS))
    {
        m_nHeadParts = lOldP;
        m_nTailParts = lOldQ;
        return;
    }
    m_nRoomType = lRoomType;
    m_nAngleCode = lAngleCode;
    m_nHeadIndex %= m_nHeadParts;
    m_nTailIndex %= m_nTailParts;
}

void CHeadphoneFir::Transform(float *pSpectrum, const float *pSamples, LONG lCount)
{
    SpCopy_32f(pSamples, pSpectrum, lCount);
    SpZero_32f(pSpectrum + lCount, HEADPHONEFIR_FFT_LEN - lCount);
    SpFftFwdRealInPlace_32f(pSpectrum, m_pFftSpec, m_pFftWork);
}

// Partition spectra: samples p * 512 .. p * 512 + 511 of each filter followed
// by 512 zeros, transformed.
BOOLEAN CHeadphoneFir::SetupPartitions(const float *pHead, LONG lHeadLen, LONG lHeadCount, const float *pTail,
                                       LONG lTailLen, LONG lTailCount)
{
    if (lHeadLen <= 0 || lHeadLen % HEADPHONEFIR_N != 0 || lTailLen <= 0 || lTailLen % HEADPHONEFIR_N != 0 ||
        lTailCount != HRIR_TAIL_FILTERS || lHeadCount != HRIR_HEAD_FILTERS)
        return FALSE;
    const LONG P = lHeadLen / HEADPHONEFIR_N, Q = lTailLen / HEADPHONEFIR_N;
    if (P > HEADPHONEFIR_MAX_P || P * lHeadCount > HEADPHONEFIR_HEAD_SPECTRA || Q > HEADPHONEFIR_MAX_Q)
        return FALSE;
    for (LONG f = 0; f < lHeadCount; f++)
    {
        for (LONG p = 0; p < P; p++)
            Transform(m_HeadSpectra[f * P + p], pHead + f * lHeadLen + p * HEADPHONEFIR_N, HEADPHONEFIR_N);
    }
    for (LONG f = 0; f < lTailCount; f++)
    {
        for (LONG m = 0; m < Q; m++)
            Transform(m_TailSpectra[f * HEADPHONEFIR_MAX_Q + m], pTail + f * lTailLen + m * HEADPHONEFIR_N,
                      HEADPHONEFIR_N);
    }
    m_nHeadParts = P;
    m_nTailParts = Q;
    return TRUE;
}

LONG CHeadphoneFir::SetCtcAngle(LONG lAngle)
{
    if (lAngle == m_nCtcAngle)
        return 1;
    m_nCtcAngle = lAngle;
    LONG lPair = -1;
    for (LONG i = 0; i < CTC_ANGLES; i++)
    {
        if (kCtcAngleList[i] == lAngle)
            lPair = i;
    }
    if (lPair >= 0)
    {
        const float *h1 = g_CtcPairs[lPair][0];
        const float *h2 = g_CtcPairs[lPair][1];
        m_nCtcTaps = CTC_TAPS;
        for (LONG j = 0; j < CTC_TAPS; j++)
        {
            m_SumFilter[CTC_TAPS - 1 - j] = h1[j] + h2[j];
            m_DiffFilter[CTC_TAPS - 1 - j] = h1[j] - h2[j];
        }
    }
    else
    {
        m_nCtcTaps = 1;
        m_SumFilter[0] = 1.0f;
        m_DiffFilter[0] = 1.0f;
    }
    SpZero_32f(m_SumLine, HEADPHONEFIR_CTC_LINE);
    SpZero_32f(m_DiffLine, HEADPHONEFIR_CTC_LINE);
    return 1;
}

void CHeadphoneFir::Process(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lLength)
{
    if (lOutCount < QRV_OUTPUTS || lLength != HEADPHONEFIR_N)
        return;
    if (!IsReady() || (lInCount != 2 && lInCount != 6 && lInCount != 8))
    {
        // Nothing this convolver can render: silence rather than stale data.
        SpZero_32f(ppOut[0], HEADPHONEFIR_N);
        SpZero_32f(ppOut[1], HEADPHONEFIR_N);
        return;
    }
    const LONG P = m_nHeadParts, Q = m_nTailParts;
    const LONG buses = lInCount == 2 ? 2 : HEADPHONEFIR_BUSES;

    // 1. Tail feed: the bus spectra of P blocks ago, summed.
    float *pFeed = m_TailRing[m_nTailIndex];
    SpCopy_32f(m_HeadRing[0][m_nHeadIndex], pFeed, HEADPHONEFIR_FFT_LEN);
    for (LONG s = 1; s < buses; s++)
        AddInto(pFeed, m_HeadRing[s][m_nHeadIndex], HEADPHONEFIR_FFT_LEN);

    // 2. Side channels folded into the back channels, in place.
    if (lInCount == 8)
    {
        float *c4 = ppIn[4], *c5 = ppIn[5];
        const float *c6 = ppIn[6], *c7 = ppIn[7];
        for (LONG i = 0; i < HEADPHONEFIR_N; i++)
        {
            const float x4 = c4[i], x5 = c5[i];
            c4[i] = kFoldMain * x4 + c6[i] + kFoldCross * x5;
            c5[i] = kFoldCross * x4 + c7[i] + kFoldMain * x5;
        }
    }

    // 3. Bus frames (previous block, then the current one), transformed into
    //    the head ring slot.
    for (LONG s = 0; s < buses; s++)
    {
        float *pFrame = m_HeadRing[s][m_nHeadIndex];
        if (buses == 2 || s >= 2)
        {
            const LONG ch = buses == 2 ? s : s + (s >= 3 ? 1 : 0); // 2 -> ch2, 3 -> ch4, 4 -> ch5
            SpCopy_32f(m_History[ch], pFrame, HEADPHONEFIR_N);
            SpCopy_32f(ppIn[ch], pFrame + HEADPHONEFIR_N, HEADPHONEFIR_N);
        }
        else
        {
            // Fronts with the LFE.
            SpAdd_32f(m_History[s], m_History[3], pFrame, HEADPHONEFIR_N);
            SpAdd_32f(ppIn[s], ppIn[3], pFrame + HEADPHONEFIR_N, HEADPHONEFIR_N);
        }
        SpFftFwdRealInPlace_32f(pFrame, m_pFftSpec, m_pFftWork);
    }
    const LONG usedChannels = buses == 2 ? 2 : 6;
    for (LONG ch = 0; ch < usedChannels; ch++)
        SpCopy_32f(ppIn[ch], m_History[ch], HEADPHONEFIR_N);

    // 4. Spectral multiply-accumulate.
    SpZero_32f(m_AccLeft, HEADPHONEFIR_FFT_LEN);
    SpZero_32f(m_AccRight, HEADPHONEFIR_FFT_LEN);
    SpZero_32f(&m_Scratch[0][0], 2 * HEADPHONEFIR_FFT_LEN);
    for (LONG k = 0; k < P; k++)
    {
        const LONG r = (m_nHeadIndex + k) % P;
        for (LONG s = 0; s < buses; s++)
        {
            ComplexMac(m_AccLeft, m_HeadSpectra[(2 * s) * P + k], m_HeadRing[s][r]);
            ComplexMac(m_AccRight, m_HeadSpectra[(2 * s + 1) * P + k], m_HeadRing[s][r]);
        }
    }
    for (LONG m = 0; m < Q; m++)
    {
        const LONG t = (m_nTailIndex + m) % Q;
        ComplexMac(m_AccLeft, m_TailSpectra[m], m_TailRing[t]);
        ComplexMac(m_AccRight, m_TailSpectra[HEADPHONEFIR_MAX_Q + m], m_TailRing[t]);
    }

    // 5. Back to time: the second half of each frame is the block's output.
    SpFftInvRealInPlace_32f(m_AccLeft, m_pFftSpec, m_pFftWork);
    SpFftInvRealInPlace_32f(m_AccRight, m_pFftSpec, m_pFftWork);
    SpMulConst_32f(m_AccLeft + HEADPHONEFIR_N, kOutputGain, ppOut[0], HEADPHONEFIR_N);
    SpMulConst_32f(m_AccRight + HEADPHONEFIR_N, kOutputGain, ppOut[1], HEADPHONEFIR_N);

    // 6. The rings run backwards: slot index + k holds the block of k blocks ago.
    m_nHeadIndex = (m_nHeadIndex + P - 1) % P;
    m_nTailIndex = (m_nTailIndex + Q - 1) % Q;

    // 7. Cross-talk stage.
    Process2x2(ppOut, QRV_OUTPUTS, ppOut, QRV_OUTPUTS, HEADPHONEFIR_N);
}

// Shuffler: sum and difference through their filters, then back to left and
// right. The lines hold 255 past samples in front of the block, so a 256-tap
// filter acts without delay and the single-tap bypass delays by 255.
void CHeadphoneFir::Process2x2(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lLength)
{
    if (lOutCount != 2 || lInCount != 2 || lLength != HEADPHONEFIR_N)
        return;
    const LONG kHistory = CTC_TAPS - 1;
    float *pS = m_SumLine + kHistory, *pD = m_DiffLine + kHistory;
    for (LONG i = 0; i < HEADPHONEFIR_N; i++)
    {
        const float l = ppIn[0][i], r = ppIn[1][i];
        pS[i] = l + r;
        pD[i] = l - r;
    }
    float *pSumOut = m_Scratch[0], *pDiffOut = m_Scratch[1];
    CtcFilter(pSumOut, m_SumLine, m_SumFilter, m_nCtcTaps);
    CtcFilter(pDiffOut, m_DiffLine, m_DiffFilter, m_nCtcTaps);
    for (LONG i = 0; i < HEADPHONEFIR_N; i++)
    {
        const float s = pSumOut[i], d = pDiffOut[i];
        ppOut[0][i] = (s + d) * 0.5f;
        ppOut[1][i] = (s - d) * 0.5f;
    }
    SpMove_32f(m_SumLine + HEADPHONEFIR_N, m_SumLine, kHistory);
    SpMove_32f(m_DiffLine + HEADPHONEFIR_N, m_DiffLine, kHistory);
}
