// Signal-processing primitives: vector operations, sample-format conversion,
// interleave, power function, FIR filters and the real FFT.
//
// Every public primitive is a flat function that returns an SpStatus and
// reaches its body through a four-slot dispatch row; slot 0 (the generic body)
// is the only one that runs. Arguments are checked before any buffer is
// touched: pointers first (SP_ERR_NULL_PTR), then counts (SP_ERR_SIZE or the
// primitive's own count status), then the primitive's own arguments. A failed
// check writes nothing.
//
// The primitives allocate nothing except SpFftInitAllocReal_32f, which takes
// non-paged pool (tag "ZPX ") and may therefore run at DISPATCH_LEVEL like all
// the others. They take no locks and keep no global state.
#pragma once

#include "platform/kernel.h"

typedef LONG SpStatus;

// Status values.
#define SP_OK 0
#define SP_WRN_MISALIGNED 2
#define SP_WRN_SQRT_NEGATIVE 3
#define SP_WRN_DOMAIN 19
#define SP_ERR_SIZE (-6)
#define SP_ERR_NULL_PTR (-8)
#define SP_ERR_MEMORY (-9)
#define SP_ERR_DIV_BY_ZERO (-10)
#define SP_ERR_FFT_ORDER (-15)
#define SP_ERR_FFT_FLAG (-16)
#define SP_ERR_CONTEXT (-17)
#define SP_ERR_FIR_TAPS (-26)
#define SP_ERR_MR_PHASE (-28)
#define SP_ERR_MR_FACTOR (-29)
#define SP_ERR_CHANNELS (-53)

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
// An untyped entry; each public primitive converts its slot back to its own
// signature before calling it.
typedef void (*SpEntry)(void);

// Four entries of one primitive: slot 0 generic, slots 1 to 3 for processors
// with successively richer vector instruction sets. This build has only the
// generic bodies, so every slot of a row names the same body.
struct SpDispatchRow
{
    SpEntry slot[4];
};

// Slot selector, 0 to 3. Zero at load and never changed.
extern volatile LONG SpProcessorIndex;

// One row per primitive: vector, conversion and interleave operations in the
// first table; power, FIR and FFT operations in the second.
extern const SpDispatchRow SpDispatchTable1[];
extern const SpDispatchRow SpDispatchTable2[];

// ---------------------------------------------------------------------------
// Memory hooks and aligned blocks (used by the FFT specification operations)
// ---------------------------------------------------------------------------
#define SP_POOL_TAG ' XPZ' // "ZPX "

struct SpMemoryHooksRecord
{
    PVOID (*pfnAlloc)(ULONG bytes);
    PVOID (*pfnAllocArray)(ULONG count, ULONG size);
    LONG (*pfnReserved)(void);
    void (*pfnFree)(PVOID block);
};
extern const SpMemoryHooksRecord SpMemoryHooks;

PVOID SpHookAlloc(ULONG bytes);
void SpHookFree(PVOID block);

// A 32-byte aligned block of n bytes, or null for n <= 0 or a failed
// allocation. The raw pool address is kept in the 8 bytes below the block.
PVOID SpMallocAligned(LONG bytes);
void SpFreeAligned(PVOID block);

// ---------------------------------------------------------------------------
// Vector operations on 32-bit floats
// ---------------------------------------------------------------------------
SpStatus SpZero_32f(float *pDst, LONG len);
SpStatus SpSet_32f(float value, float *pDst, LONG len);
SpStatus SpCopy_32f(const float *pSrc, float *pDst, LONG len);
SpStatus SpMove_32f(const float *pSrc, float *pDst, LONG len);
SpStatus SpAdd_32f(const float *pSrc1, const float *pSrc2, float *pDst, LONG len);
SpStatus SpAddConstInPlace_32f(float value, float *pSrcDst, LONG len);
SpStatus SpMulConstInPlace_32f(float value, float *pSrcDst, LONG len);
SpStatus SpMulConst_32f(const float *pSrc, float value, float *pDst, LONG len);
SpStatus SpDivConstInPlace_32f(float value, float *pSrcDst, LONG len);
SpStatus SpAbsInPlace_32f(float *pSrcDst, LONG len);
SpStatus SpSqrtInPlace_32f(float *pSrcDst, LONG len);
SpStatus SpMax_32f(const float *pSrc, LONG len, float *pMax);
SpStatus SpMin_32f(const float *pSrc, LONG len, float *pMin);
SpStatus SpConvert_32s32f(const LONG *pSrc, float *pDst, LONG len);

// Byte and word kernels behind the operations above (no dispatch row).
void SpZeroKernel_8u(PVOID pDst, LONG bytes);
SpStatus SpZero_8u(PVOID pDst, LONG bytes);
void SpCopyKernel_8u(const void *pSrc, PVOID pDst, LONG bytes);
void SpSetKernel_32s(ULONG word, ULONG *pDst, LONG count);
SpStatus SpDivConst_32f(const float *pSrc, float value, float *pDst, LONG len);

// ---------------------------------------------------------------------------
// Sample-format conversion and interleave
// ---------------------------------------------------------------------------
// roundMode of the float-to-integer conversions: 0 truncates toward zero,
// 1 rounds to nearest with ties to even, anything else rounds half away from
// zero. Every scaled conversion multiplies by 2^-scale.
SpStatus SpConvertScaled_32f16s(const float *pSrc, SHORT *pDst, LONG len, LONG roundMode, LONG scale);
SpStatus SpConvertScaled_32f32s(const float *pSrc, LONG *pDst, LONG len, LONG roundMode, LONG scale);
SpStatus SpConvertScaled_32f24s(const float *pSrc, UCHAR *pDst, LONG len, LONG scale);
SpStatus SpConvertScaled_16s32f(const SHORT *pSrc, float *pDst, LONG len, LONG scale);
SpStatus SpConvertScaled_32s32f(const LONG *pSrc, float *pDst, LONG len, LONG scale);
SpStatus SpConvert_24s32f(const UCHAR *pSrc, float *pDst, LONG len);
SpStatus SpInterleave_32f(const float *const *ppChannels, LONG numChannels, LONG len, float *pDst);
SpStatus SpDeinterleave_32f(const float *pSrc, LONG numChannels, LONG len, float *const *ppChannels);

// ---------------------------------------------------------------------------
// Power function
// ---------------------------------------------------------------------------
// pDst[i] = pBase[i] ^ pExp[i]. Returns SP_WRN_DOMAIN when an element fell on
// a domain or pole case; every element is written either way. The caller's
// SSE control state is the same after the call as before it.
SpStatus SpPow_32f(const float *pBase, const float *pExp, float *pDst, LONG len);

// ---------------------------------------------------------------------------
// FIR filters
// ---------------------------------------------------------------------------
#define SP_FIR_ID_SINGLE_RATE 0x46493031u
#define SP_FIR_ID_MULTI_RATE 0x46493033u
#define SP_FIR_FFT_MIN_TAPS 64
#define SP_FIR_FFT_MIN_BLOCK 512

struct SpFftSpecReal;

// Single-rate state, carved from the caller's buffer at its first 16-byte
// boundary.
struct SpFirState
{
    ULONG id;               // SP_FIR_ID_SINGLE_RATE
    float *pTaps;           // tapsLen taps, last tap first
    float *pDelayLine;      // 3 * tapsLen + 4 floats; the first tapsLen are the history, oldest first
    LONG tapsLen;
    LONG blockLimit;        // tapsLen rounded up to a multiple of 4, plus 1
    SpFftSpecReal *pFftSpec; // transform of the taps, or null
    float *pTapsSpectrum;   // fftLen floats, or null
    LONG fftLen;            // 2^order, or -1 without a transform
    float *pFftBuf1;
    float *pWorkBuf;
    LONG workBytes;
    float *pFftBuf2;
};

// Multi-rate (polyphase) state.
struct SpFirMultiRateState
{
    ULONG id;              // SP_FIR_ID_MULTI_RATE
    float *pTaps;          // L taps, last tap first
    float *pDelayLine;     // n + g + 1 floats; the first n are the history, oldest first
    LONG tapsLen;          // L
    LONG up;               // U
    LONG blockLimit;       // g, in input samples
    LONG down;             // D
    LONG lineOutputs;      // l
    LONG fftLen;           // always -1
    LONG *pIndexTable;     // U + 1 entries: window start of each phase's pass
    float *pPhaseTaps;     // U * e groups of four taps
    LONG groups;           // e
    LONG mode;             // 1: direct form
    LONG historyLen;       // n
    float *pFourColumn;    // the four-column tap table area
    LONG upPhase;
    LONG downPhase;
};

SpStatus SpFirGetStateSize_32f(LONG tapsLen, LONG *pBytes);
SpStatus SpFirInit_32f(SpFirState **ppState, const float *pTaps, LONG tapsLen, const float *pDelayLine,
                       UCHAR *pBuffer);
SpStatus SpFirMultiRateGetStateSize_32f(LONG tapsLen, LONG up, LONG down, LONG *pBytes);
SpStatus SpFirMultiRateInit_32f(SpFirMultiRateState **ppState, const float *pTaps, LONG tapsLen, LONG up,
                                LONG upPhase, LONG down, LONG downPhase, const float *pDelayLine,
                                UCHAR *pBuffer);
// pState is either state; src and dst must not overlap. A single-rate state
// reads and writes numIters samples, a multi-rate state reads numIters * down
// samples and writes numIters * up.
SpStatus SpFir_32f(const float *pSrc, float *pDst, LONG numIters, void *pState);
// One output of a filter over a caller-held delay line of 2 * tapsLen floats
// and an index in 0..tapsLen-1.
SpStatus SpFirOneSample_32f(float src, float *pDst, const float *pTaps, LONG tapsLen, float *pDelayLine,
                            LONG *pIndex);

// ---------------------------------------------------------------------------
// Real FFT
// ---------------------------------------------------------------------------
#define SP_FFT_ID_REAL 6
#define SP_FFT_SCALE_FWD 1
#define SP_FFT_SCALE_INV 2
#define SP_FFT_SCALE_SQRT 4
#define SP_FFT_SCALE_NONE 8

// Packed spectrum of N floats: float 0 = X[0], float 1 = X[N/2], then
// (Re, Im) of X[1] .. X[N/2 - 1].
struct SpFftSpecReal
{
    LONG id;          // SP_FFT_ID_REAL while valid, 0 after free
    LONG order;
    LONG fwdScaled;
    LONG invScaled;
    float scale;
    LONG hint;
    LONG workBytes;
    LONG allocated;   // 1 when SpFftInitAllocReal_32f owns the memory
    USHORT *pSwap;    // bit-reversal swap pairs, ending with a zero pair
    float *pTwiddle;  // for l = 0..M/4: w^l, w^2l, w^3l, w = exp(-2 pi i / M)
    float *pRecFwd;   // for k = 0..N/4-1: (0.5 cos, 0.5 - 0.5 sin)(2 pi k / N)
    float *pRecInv;   // for k = 0..N/4-1: (cos, -sin)(2 pi k / N)
};
C_ASSERT(sizeof(SpFftSpecReal) == 64);

// Quarter wave: nearest float to sin(2 pi k / 1024), k = 0..256.
extern const float SpSineTable1024[257];

SpStatus SpFftGetSizeReal_32f(LONG order, LONG flag, LONG hint, LONG *pSpecBytes, LONG *pInitBytes,
                              LONG *pWorkBytes);
SpStatus SpFftInitReal_32f(SpFftSpecReal **ppSpec, LONG order, LONG flag, LONG hint, UCHAR *pSpecBuffer,
                           UCHAR *pInitBuffer);
SpStatus SpFftInitAllocReal_32f(SpFftSpecReal **ppSpec, LONG order, LONG flag, LONG hint);
SpStatus SpFftFreeReal_32f(SpFftSpecReal *pSpec);
SpStatus SpFftFwdRealInPlace_32f(float *pSrcDst, const SpFftSpecReal *pSpec, UCHAR *pWorkBuffer);
SpStatus SpFftInvRealInPlace_32f(float *pSrcDst, const SpFftSpecReal *pSpec, UCHAR *pWorkBuffer);
