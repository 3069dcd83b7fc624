// Dispatch rows of the primitives and their public entry points. Each entry
// reads SpProcessorIndex, takes that slot of its row and calls it with the
// arguments unchanged; the caller receives the body's status directly.
#include "primitives/SpInternal.h"

volatile LONG SpProcessorIndex = 0;

#define SP_ROW(fn) {{reinterpret_cast<SpEntry>(&fn##_Gen), reinterpret_cast<SpEntry>(&fn##_Gen), reinterpret_cast<SpEntry>(&fn##_Gen), reinterpret_cast<SpEntry>(&fn##_Gen)}}
#define SP_SLOT(table, row, fn) reinterpret_cast<decltype(&fn##_Gen)>(table[row].slot[SpProcessorIndex])

enum SpDispatchTable1Rows
{
    ROW_SpZero_32f,
    ROW_SpSet_32f,
    ROW_SpCopy_32f,
    ROW_SpMove_32f,
    ROW_SpAdd_32f,
    ROW_SpAddConstInPlace_32f,
    ROW_SpMulConstInPlace_32f,
    ROW_SpMulConst_32f,
    ROW_SpDivConstInPlace_32f,
    ROW_SpAbsInPlace_32f,
    ROW_SpSqrtInPlace_32f,
    ROW_SpMax_32f,
    ROW_SpMin_32f,
    ROW_SpConvert_32s32f,
    ROW_SpConvertScaled_32f16s,
    ROW_SpConvertScaled_32f32s,
    ROW_SpConvertScaled_32f24s,
    ROW_SpConvertScaled_16s32f,
    ROW_SpConvertScaled_32s32f,
    ROW_SpConvert_24s32f,
    ROW_SpInterleave_32f,
    ROW_SpDeinterleave_32f,
};

const SpDispatchRow SpDispatchTable1[] = {
    SP_ROW(SpZero_32f),
    SP_ROW(SpSet_32f),
    SP_ROW(SpCopy_32f),
    SP_ROW(SpMove_32f),
    SP_ROW(SpAdd_32f),
    SP_ROW(SpAddConstInPlace_32f),
    SP_ROW(SpMulConstInPlace_32f),
    SP_ROW(SpMulConst_32f),
    SP_ROW(SpDivConstInPlace_32f),
    SP_ROW(SpAbsInPlace_32f),
    SP_ROW(SpSqrtInPlace_32f),
    SP_ROW(SpMax_32f),
    SP_ROW(SpMin_32f),
    SP_ROW(SpConvert_32s32f),
    SP_ROW(SpConvertScaled_32f16s),
    SP_ROW(SpConvertScaled_32f32s),
    SP_ROW(SpConvertScaled_32f24s),
    SP_ROW(SpConvertScaled_16s32f),
    SP_ROW(SpConvertScaled_32s32f),
    SP_ROW(SpConvert_24s32f),
    SP_ROW(SpInterleave_32f),
    SP_ROW(SpDeinterleave_32f),
};

SpStatus SpZero_32f(float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpZero_32f, SpZero_32f)(pDst, len);
}

SpStatus SpSet_32f(float value, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpSet_32f, SpSet_32f)(value, pDst, len);
}

SpStatus SpCopy_32f(const float *pSrc, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpCopy_32f, SpCopy_32f)(pSrc, pDst, len);
}

SpStatus SpMove_32f(const float *pSrc, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpMove_32f, SpMove_32f)(pSrc, pDst, len);
}

SpStatus SpAdd_32f(const float *pSrc1, const float *pSrc2, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpAdd_32f, SpAdd_32f)(pSrc1, pSrc2, pDst, len);
}

SpStatus SpAddConstInPlace_32f(float value, float *pSrcDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpAddConstInPlace_32f, SpAddConstInPlace_32f)(value, pSrcDst, len);
}

SpStatus SpMulConstInPlace_32f(float value, float *pSrcDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpMulConstInPlace_32f, SpMulConstInPlace_32f)(value, pSrcDst, len);
}

SpStatus SpMulConst_32f(const float *pSrc, float value, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpMulConst_32f, SpMulConst_32f)(pSrc, value, pDst, len);
}

SpStatus SpDivConstInPlace_32f(float value, float *pSrcDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpDivConstInPlace_32f, SpDivConstInPlace_32f)(value, pSrcDst, len);
}

SpStatus SpAbsInPlace_32f(float *pSrcDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpAbsInPlace_32f, SpAbsInPlace_32f)(pSrcDst, len);
}

SpStatus SpSqrtInPlace_32f(float *pSrcDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpSqrtInPlace_32f, SpSqrtInPlace_32f)(pSrcDst, len);
}

SpStatus SpMax_32f(const float *pSrc, LONG len, float *pMax)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpMax_32f, SpMax_32f)(pSrc, len, pMax);
}

SpStatus SpMin_32f(const float *pSrc, LONG len, float *pMin)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpMin_32f, SpMin_32f)(pSrc, len, pMin);
}

SpStatus SpConvert_32s32f(const LONG *pSrc, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpConvert_32s32f, SpConvert_32s32f)(pSrc, pDst, len);
}

SpStatus SpConvertScaled_32f16s(const float *pSrc, SHORT *pDst, LONG len, LONG roundMode, LONG scale)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpConvertScaled_32f16s, SpConvertScaled_32f16s)(pSrc, pDst, len, roundMode, scale);
}

SpStatus SpConvertScaled_32f32s(const float *pSrc, LONG *pDst, LONG len, LONG roundMode, LONG scale)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpConvertScaled_32f32s, SpConvertScaled_32f32s)(pSrc, pDst, len, roundMode, scale);
}

SpStatus SpConvertScaled_32f24s(const float *pSrc, UCHAR *pDst, LONG len, LONG scale)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpConvertScaled_32f24s, SpConvertScaled_32f24s)(pSrc, pDst, len, scale);
}

SpStatus SpConvertScaled_16s32f(const SHORT *pSrc, float *pDst, LONG len, LONG scale)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpConvertScaled_16s32f, SpConvertScaled_16s32f)(pSrc, pDst, len, scale);
}

SpStatus SpConvertScaled_32s32f(const LONG *pSrc, float *pDst, LONG len, LONG scale)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpConvertScaled_32s32f, SpConvertScaled_32s32f)(pSrc, pDst, len, scale);
}

SpStatus SpConvert_24s32f(const UCHAR *pSrc, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpConvert_24s32f, SpConvert_24s32f)(pSrc, pDst, len);
}

SpStatus SpInterleave_32f(const float *const *ppChannels, LONG numChannels, LONG len, float *pDst)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpInterleave_32f, SpInterleave_32f)(ppChannels, numChannels, len, pDst);
}

SpStatus SpDeinterleave_32f(const float *pSrc, LONG numChannels, LONG len, float *const *ppChannels)
{
    return SP_SLOT(SpDispatchTable1, ROW_SpDeinterleave_32f, SpDeinterleave_32f)(pSrc, numChannels, len, ppChannels);
}

enum SpDispatchTable2Rows
{
    ROW_SpPow_32f,
    ROW_SpFirGetStateSize_32f,
    ROW_SpFirInit_32f,
    ROW_SpFirMultiRateGetStateSize_32f,
    ROW_SpFirMultiRateInit_32f,
    ROW_SpFir_32f,
    ROW_SpFirOneSample_32f,
    ROW_SpFftInitAllocReal_32f,
    ROW_SpFftFreeReal_32f,
    ROW_SpFftFwdRealInPlace_32f,
    ROW_SpFftInvRealInPlace_32f,
};

const SpDispatchRow SpDispatchTable2[] = {
    SP_ROW(SpPow_32f),
    SP_ROW(SpFirGetStateSize_32f),
    SP_ROW(SpFirInit_32f),
    SP_ROW(SpFirMultiRateGetStateSize_32f),
    SP_ROW(SpFirMultiRateInit_32f),
    SP_ROW(SpFir_32f),
    SP_ROW(SpFirOneSample_32f),
    SP_ROW(SpFftInitAllocReal_32f),
    SP_ROW(SpFftFreeReal_32f),
    SP_ROW(SpFftFwdRealInPlace_32f),
    SP_ROW(SpFftInvRealInPlace_32f),
};

SpStatus SpPow_32f(const float *pBase, const float *pExp, float *pDst, LONG len)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpPow_32f, SpPow_32f)(pBase, pExp, pDst, len);
}

SpStatus SpFirGetStateSize_32f(LONG tapsLen, LONG *pBytes)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFirGetStateSize_32f, SpFirGetStateSize_32f)(tapsLen, pBytes);
}

SpStatus SpFirInit_32f(SpFirState **ppState, const float *pTaps, LONG tapsLen, const float *pDelayLine, UCHAR *pBuffer)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFirInit_32f, SpFirInit_32f)(ppState, pTaps, tapsLen, pDelayLine, pBuffer);
}

SpStatus SpFirMultiRateGetStateSize_32f(LONG tapsLen, LONG up, LONG down, LONG *pBytes)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFirMultiRateGetStateSize_32f, SpFirMultiRateGetStateSize_32f)(tapsLen, up, down, pBytes);
}

SpStatus SpFirMultiRateInit_32f(SpFirMultiRateState **ppState, const float *pTaps, LONG tapsLen, LONG up, LONG upPhase, LONG down, LONG downPhase, const float *pDelayLine, UCHAR *pBuffer)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFirMultiRateInit_32f, SpFirMultiRateInit_32f)(ppState, pTaps, tapsLen, up, upPhase, down, downPhase, pDelayLine, pBuffer);
}

SpStatus SpFir_32f(const float *pSrc, float *pDst, LONG numIters, void *pState)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFir_32f, SpFir_32f)(pSrc, pDst, numIters, pState);
}

SpStatus SpFirOneSample_32f(float src, float *pDst, const float *pTaps, LONG tapsLen, float *pDelayLine, LONG *pIndex)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFirOneSample_32f, SpFirOneSample_32f)(src, pDst, pTaps, tapsLen, pDelayLine, pIndex);
}

SpStatus SpFftInitAllocReal_32f(SpFftSpecReal **ppSpec, LONG order, LONG flag, LONG hint)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFftInitAllocReal_32f, SpFftInitAllocReal_32f)(ppSpec, order, flag, hint);
}

SpStatus SpFftFreeReal_32f(SpFftSpecReal *pSpec)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFftFreeReal_32f, SpFftFreeReal_32f)(pSpec);
}

SpStatus SpFftFwdRealInPlace_32f(float *pSrcDst, const SpFftSpecReal *pSpec, UCHAR *pWorkBuffer)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFftFwdRealInPlace_32f, SpFftFwdRealInPlace_32f)(pSrcDst, pSpec, pWorkBuffer);
}

SpStatus SpFftInvRealInPlace_32f(float *pSrcDst, const SpFftSpecReal *pSpec, UCHAR *pWorkBuffer)
{
    return SP_SLOT(SpDispatchTable2, ROW_SpFftInvRealInPlace_32f, SpFftInvRealInPlace_32f)(pSrcDst, pSpec, pWorkBuffer);
}
