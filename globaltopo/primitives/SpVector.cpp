// Element-wise operations on float vectors.
#include "primitives/SpInternal.h"

#include <emmintrin.h>

void SpZeroKernel_8u(PVOID pDst, LONG bytes)
{
    memset(pDst, 0, (size_t)bytes);
}

SpStatus SpZero_8u(PVOID pDst, LONG bytes)
{
    if (!pDst)
        return SP_ERR_NULL_PTR;
    if (bytes < 1)
        return SP_ERR_SIZE;
    SpZeroKernel_8u(pDst, bytes);
    return SP_OK;
}

void SpCopyKernel_8u(const void *pSrc, PVOID pDst, LONG bytes)
{
    memcpy(pDst, pSrc, (size_t)bytes);
}

void SpSetKernel_32s(ULONG word, ULONG *pDst, LONG count)
{
    for (LONG i = 0; i < count; i++)
        pDst[i] = word;
}

SpStatus SpZero_32f_Gen(float *pDst, LONG len)
{
    if (!pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    SpZeroKernel_8u(pDst, len * 4);
    return SP_OK;
}

SpStatus SpSet_32f_Gen(float value, float *pDst, LONG len)
{
    if (!pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    SpSetKernel_32s(SpBitsOf(value), (ULONG *)pDst, len);
    return SP_OK;
}

SpStatus SpCopy_32f_Gen(const float *pSrc, float *pDst, LONG len)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    SpCopyKernel_8u(pSrc, pDst, len * 4);
    return SP_OK;
}

SpStatus SpMove_32f_Gen(const float *pSrc, float *pDst, LONG len)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    if (pSrc != pDst)
        memmove(pDst, pSrc, (size_t)len * 4);
    return SP_OK;
}

SpStatus SpAdd_32f_Gen(const float *pSrc1, const float *pSrc2, float *pDst, LONG len)
{
    if (!pSrc1 || !pSrc2 || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    for (LONG i = 0; i < len; i++)
        pDst[i] = pSrc1[i] + pSrc2[i];
    return SP_OK;
}

SpStatus SpAddConstInPlace_32f_Gen(float value, float *pSrcDst, LONG len)
{
    if (!pSrcDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    if (value == 0.0f)
        return SP_OK; // adding zero would turn -0 into +0: write nothing
    for (LONG i = 0; i < len; i++)
        pSrcDst[i] = pSrcDst[i] + value;
    return SP_OK;
}

// Scales in place or out of place; the shortcuts for 1 and 0 are the callers'.
static void SpScale(const float *pSrc, float value, float *pDst, LONG len)
{
    for (LONG i = 0; i < len; i++)
        pDst[i] = pSrc[i] * value;
}

SpStatus SpMulConstInPlace_32f_Gen(float value, float *pSrcDst, LONG len)
{
    if (!pSrcDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    if (value == 1.0f)
        return SP_OK;
    if (value == 0.0f)
        return SpZero_32f(pSrcDst, len);
    SpScale(pSrcDst, value, pSrcDst, len);
    return SP_OK;
}

SpStatus SpMulConst_32f_Gen(const float *pSrc, float value, float *pDst, LONG len)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    if (value == 1.0f)
        return SpCopy_32f(pSrc, pDst, len);
    if (value == 0.0f)
        return SpZero_32f(pDst, len);
    SpScale(pSrc, value, pDst, len);
    return SP_OK;
}

SpStatus SpDivConst_32f(const float *pSrc, float value, float *pDst, LONG len)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    if (value == 0.0f)
        return SP_ERR_DIV_BY_ZERO;
    // Division is multiplication by the reciprocal rounded to single precision.
    float r = 1.0f / value;
    if (pSrc == pDst && r == 1.0f)
        return SP_OK;
    return SpMulConst_32f(pSrc, r, pDst, len);
}

SpStatus SpDivConstInPlace_32f_Gen(float value, float *pSrcDst, LONG len)
{
    return SpDivConst_32f(pSrcDst, value, pSrcDst, len);
}

SpStatus SpAbsInPlace_32f_Gen(float *pSrcDst, LONG len)
{
    if (!pSrcDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    ULONG *p = (ULONG *)pSrcDst;
    for (LONG i = 0; i < len; i++)
        p[i] &= 0x7FFFFFFFu;
    return SP_OK;
}

SpStatus SpSqrtInPlace_32f_Gen(float *pSrcDst, LONG len)
{
    if (!pSrcDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    SpStatus status = SP_OK;
    for (LONG i = 0; i < len; i++)
    {
        float x = pSrcDst[i];
        if (x > 0.0f)
        {
            pSrcDst[i] = (float)__builtin_sqrt((double)x);
        }
        else if (x < 0.0f)
        {
            pSrcDst[i] = SpFloatOf(0xFFC00000u);
            status = SP_WRN_SQRT_NEGATIVE;
        }
        // +0, -0 and NaN stay as they are.
    }
    return status;
}

SpStatus SpMax_32f_Gen(const float *pSrc, LONG len, float *pMax)
{
    if (!pSrc || !pMax)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    float m = pSrc[0];
    for (LONG i = 1; i < len; i++)
        if (pSrc[i] > m)
            m = pSrc[i];
    *pMax = m;
    return SP_OK;
}

SpStatus SpMin_32f_Gen(const float *pSrc, LONG len, float *pMin)
{
    if (!pSrc || !pMin)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    float m = pSrc[0];
    for (LONG i = 1; i < len; i++)
        if (pSrc[i] < m)
            m = pSrc[i];
    *pMin = m;
    return SP_OK;
}

SpStatus SpConvert_32s32f_Gen(const LONG *pSrc, float *pDst, LONG len)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    for (LONG i = 0; i < len; i++)
        pDst[i] = (float)pSrc[i];
    return SP_OK;
}
