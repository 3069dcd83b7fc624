// DSP chains: the interleaved chain of the wave stream's capture path and
// the per-channel chain of the effect nodes, and the whole-buffer runner of
// the latter.
#include "dsp/dsp.h"

#include <xmmintrin.h>

namespace
{
const ULONG kRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};

LONG RateIndex(ULONG ulRate)
{
    for (LONG i = 0; i < 6; i++)
        if (kRates[i] == ulRate)
            return i;
    return -1;
}

// Rate stages in processing order for each (input rate, output rate).
enum DspChainStep : UCHAR
{
    None,
    X2Up,
    X2Down,
    X4Up,
    X4Down,
    RUp,   // 160/147
    RDown, // 147/160
};

// Up-conversion runs the 160/147 stage first and the integer stage second,
// down-conversion the other way round, so the 160/147 stage always sits on
// the 44.1/48 kHz side of its pair.
const DspChainStep kChainTable[6][6][2] = {
    // in 44100
    {{None, None}, {RUp, None}, {X2Up, None}, {RUp, X2Up}, {X4Up, None}, {RUp, X4Up}},
    // in 48000
    {{RDown, None}, {None, None}, {RDown, X2Up}, {X2Up, None}, {RDown, X4Up}, {X4Up, None}},
    // in 88200
    {{X2Down, None}, {X2Down, RUp}, {None, None}, {RUp, None}, {X2Up, None}, {RUp, X2Up}},
    // in 96000
    {{X2Down, RDown}, {X2Down, None}, {RDown, None}, {None, None}, {RDown, X2Up}, {X2Up, None}},
    // in 176400
    {{X4Down, None}, {X4Down, RUp}, {X2Down, None}, {X2Down, RUp}, {None, None}, {RUp, None}},
    // in 192000
    {{X4Down, RDown}, {X4Down, None}, {X2Down, RDown}, {X2Down, None}, {RDown, None}, {None, None}},
};

LONG EffectiveChannels(const WAVEFORMATEXTENSIBLE *pFormat)
{
    LONG l = pFormat->Format.nChannels;
    return l > MAX_SOFTWARE_DSP_PROCESS_CHANNELS ? MAX_SOFTWARE_DSP_PROCESS_CHANNELS : l;
}

bool IsStreamTag(USHORT usTag)
{
    return usTag == WAVE_FORMAT_PCM || usTag == WAVE_FORMAT_IEEE_FLOAT;
}

// Width 16, 24 or 32 bits (float only 32), and a block of exactly one
// sample per channel: the conversions step through the caller's buffers by
// the width, the callers by nBlockAlign.
bool IsStreamWidth(const WAVEFORMATEXTENSIBLE *pFormat)
{
    const WORD wBits = pFormat->Format.wBitsPerSample;
    if (wBits != 16 && wBits != 24 && wBits != 32)
        return false;
    if (DspEffectiveFormatTag(pFormat) == WAVE_FORMAT_IEEE_FLOAT && wBits != 32)
        return false;
    return pFormat->Format.nBlockAlign == (ULONG)pFormat->Format.nChannels * wBits / 8;
}

bool IsChannelCount(const WAVEFORMATEXTENSIBLE *pFormat)
{
    return pFormat->Format.nChannels >= 1 && pFormat->Format.nChannels <= MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
}

template <class T> void DeleteStage(T **ppStage)
{
    if (*ppStage)
    {
        delete *ppStage;
        *ppStage = NULL;
    }
}

void DeleteSplit(CDspSplit **ppSplit)
{
    if (*ppSplit)
    {
        if ((*ppSplit)->m_pChannelConversion)
        {
            delete (*ppSplit)->m_pChannelConversion;
            (*ppSplit)->m_pChannelConversion = NULL;
        }
        (*ppSplit)->FreeChannels();
    }
    DeleteStage(ppSplit);
}

// Creates the split with its channel conversion and channel memory.
BOOLEAN BuildSplit(CDspSplit **ppSplit)
{
    CDspSplit *pSplit = new (NonPagedPool, DSP_POOL_TAG) CDspSplit();
    *ppSplit = pSplit;
    if (!pSplit)
        return FALSE;
    pSplit->m_pChannelConversion = new (NonPagedPool, DSP_POOL_TAG) CChannelConversion();
    if (!pSplit->m_pChannelConversion)
        return FALSE;
    pSplit->m_pChannelConversion->Init();
    return pSplit->AllocChannels();
}

template <class T> BOOLEAN BuildStage(T **ppStage)
{
    T *pStage = new (NonPagedPool, DSP_POOL_TAG) T();
    *ppStage = pStage;
    return pStage ? pStage->AllocChannels() : FALSE;
}

// Tiny samples (a fade into silence) would run through the filters as
// denormals at many times the cost, and a stall at DISPATCH_LEVEL delays
// every stream on the machine: Process runs with flush-to-zero and
// denormals-are-zero and gives the caller's control bits back afterwards,
// keeping the exception flags the call raised.
const unsigned kFlushToZero = 0x8000u, kDenormalsAreZero = 0x0040u, kExceptionFlags = 0x3Fu;

class CFlushDenormals
{
  public:
    CFlushDenormals() : m_Saved(_mm_getcsr())
    {
        _mm_setcsr(m_Saved | kFlushToZero | kDenormalsAreZero);
    }
    ~CFlushDenormals()
    {
        _mm_setcsr((m_Saved & ~kExceptionFlags) | (_mm_getcsr() & kExceptionFlags));
    }

  private:
    unsigned m_Saved;
};
} // namespace

// ---------------------------------------------------------------------------
// Shared chain machinery
// ---------------------------------------------------------------------------
CDspChainBase::CDspChainBase()
{
    ClearBase();
}

void CDspChainBase::ClearBase()
{
    RtlZeroMemory(&m_InFormat, sizeof(m_InFormat));
    RtlZeroMemory(&m_OutFormat, sizeof(m_OutFormat));
    m_pX2 = NULL;
    m_pX4 = NULL;
    m_p44k48k = NULL;
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
        m_pOutChannels[c] = NULL;
    m_bBuilt = 0;
    for (LONG k = 0; k < 3; k++)
        m_Chain[k] = NULL;
}

BOOLEAN CDspChainBase::BuildRateStages()
{
    return BuildStage(&m_pX2) && BuildStage(&m_pX4) && BuildStage(&m_p44k48k);
}

void CDspChainBase::FreeRateStages()
{
    DeleteStage(&m_p44k48k);
    DeleteStage(&m_pX4);
    DeleteStage(&m_pX2);
    for (LONG k = 0; k < 3; k++)
        m_Chain[k] = NULL;
    m_bBuilt = 0;
}

BOOLEAN CDspChainBase::Reset()
{
    CDspStage *Stages[4] = {m_pX2, m_pX4, m_p44k48k, Split()};
    for (LONG i = 0; i < 4; i++)
        if (Stages[i])
            Stages[i]->Reset();
    return TRUE;
}

BOOLEAN CDspChainBase::CheckFormats(PCSTR pszWho, const WAVEFORMATEXTENSIBLE *pIn, const WAVEFORMATEXTENSIBLE *pOut,
                                    BOOLEAN bInterleaved)
{
    if (!IsStreamTag(DspEffectiveFormatTag(pIn)))
    {
        DbgPrint("%s Tag not PCM\n", pszWho);
        return FALSE;
    }
    if (!IsChannelCount(pIn))
    {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", pszWho);
        return FALSE;
    }
    if (RateIndex(pIn->Format.nSamplesPerSec) < 0)
    {
        DbgPrint("%s InFormat.Format.nSamplesPerSec not in List\n", pszWho);
        return FALSE;
    }
    if (!IsStreamWidth(pIn))
    {
        DbgPrint("%s InFormat.Format.wBitsPerSample not in List\n", pszWho);
        return FALSE;
    }
    if (!IsStreamTag(DspEffectiveFormatTag(pOut)))
    {
        DbgPrint("%s Output Tag not PCM\n", pszWho);
        return FALSE;
    }
    if (!IsChannelCount(pOut) || (bInterleaved && pOut->Format.nChannels != pIn->Format.nChannels))
    {
        DbgPrint("%s Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", pszWho);
        return FALSE;
    }
    if (RateIndex(pOut->Format.nSamplesPerSec) < 0)
    {
        DbgPrint("%s OutFormat.Format.nSamplesPerSec not in List\n", pszWho);
        return FALSE;
    }
    if (!IsStreamWidth(pOut))
    {
        // The interleaved chain refuses an output width without a message.
        if (!bInterleaved)
            DbgPrint("%s OutFormat.Format.wBitsPerSample not in List\n", pszWho);
        return FALSE;
    }
    return TRUE;
}

LONG CDspChainBase::ChooseChain(CDspStage *pSplit)
{
    LONG lIn = RateIndex(m_InFormat.Format.nSamplesPerSec);
    LONG lOut = RateIndex(m_OutFormat.Format.nSamplesPerSec);
    m_Chain[0] = pSplit;
    LONG lStages = 1;
    if (lIn < 0 || lOut < 0)
        return lStages;
    for (LONG k = 0; k < 2; k++)
    {
        CDspStage *pStage;
        UCHAR bUp;
        switch (kChainTable[lIn][lOut][k])
        {
        case X2Up:
        case X2Down:
            pStage = m_pX2;
            bUp = kChainTable[lIn][lOut][k] == X2Up;
            break;
        case X4Up:
        case X4Down:
            pStage = m_pX4;
            bUp = kChainTable[lIn][lOut][k] == X4Up;
            break;
        case RUp:
        case RDown:
            pStage = m_p44k48k;
            bUp = kChainTable[lIn][lOut][k] == RUp;
            break;
        default:
            return lStages;
        }
        pStage->m_bUp = bUp;
        pStage->Reset();
        m_Chain[lStages++] = pStage;
    }
    return lStages;
}

CDspStage *CDspChainBase::LastStage() const
{
    CDspStage *pLast = m_Chain[0];
    for (LONG k = 1; k < 3 && m_Chain[k]; k++)
        pLast = m_Chain[k];
    return pLast;
}

void CDspChainBase::RunCycles(LONG *plInFrames, LONG *plOutFrames)
{
    const LONG lOutChannels = EffectiveChannels(&m_OutFormat);
    LONG lInLeft = *plInFrames > 0 ? *plInFrames : 0;
    LONG lOutLeft = *plOutFrames > 0 ? *plOutFrames : 0;
    LONG lIn = 0, lOut = 0;
    CDspStage *pLast = LastStage();

    while (lOutLeft > 0 && lOutChannels > 0)
    {
        // Samples still held anywhere in the chain are worked off even when
        // no new input comes, so that a space-limited or capped remainder
        // leaves as soon as there is room.
        bool bHeld = false;
        for (LONG k = 0; k < 3 && m_Chain[k]; k++)
            bHeld = bHeld || m_Chain[k]->m_nFill[0] > 0;
        if (lInLeft == 0 && !bHeld)
            break;

        LONG lTaken = lInLeft;
        if (lTaken > 0)
            SplitInput(lIn, &lTaken);
        lIn += lTaken;
        lInLeft -= lTaken;

        for (LONG c = 0; c < lOutChannels; c++)
        {
            for (LONG k = 0; k < 2 && m_Chain[k + 1]; k++)
            {
                LONG n = m_Chain[k]->m_nFill[c];
                m_Chain[k + 1]->Process(c, m_Chain[k]->m_pBuffer[c], &n);
                m_Chain[k]->Consume(c, n);
            }
        }

        for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
            m_pOutChannels[c] = pLast->m_pBuffer[c];
        // At most what the work buffer holds; the rest stays for the next
        // cycle.
        LONG m = pLast->m_nFill[lOutChannels - 1];
        if (m > lOutLeft)
            m = lOutLeft;
        if (m > DSP_MAX_CYCLE_OUTPUT_FRAMES)
            m = DSP_MAX_CYCLE_OUTPUT_FRAMES;
        if (m > 0)
        {
            WriteOutput(lOut, m);
            for (LONG c = 0; c < lOutChannels; c++)
                pLast->Consume(c, m);
            lOut += m;
            lOutLeft -= m;
        }
        if (lTaken == 0 && m == 0)
            break;
    }
    *plInFrames = lIn;
    *plOutFrames = lOut;
}

// ---------------------------------------------------------------------------
// CDspInterleaveSrc
// ---------------------------------------------------------------------------
void CDspInterleaveSrc::ClearBuilt()
{
    ClearBase();
    m_pSplit = NULL;
    m_pWorkBuffer = NULL;
    m_pInput = NULL;
    m_pOutput = NULL;
}

BOOLEAN CDspInterleaveSrc::BuildStages()
{
    PAGED_CODE();
    if (m_bBuilt)
        return FALSE;
    if (!BuildSplit(&m_pSplit) || !BuildRateStages())
        return FALSE;
    m_pWorkBuffer = (float *)ExAllocatePoolWithTag(NonPagedPool, DSP_WORK_BUFFER_FLOATS * sizeof(float), DSP_POOL_TAG);
    if (!m_pWorkBuffer)
        return FALSE;
    m_bBuilt = 1;
    return TRUE;
}

void CDspInterleaveSrc::FreeStages()
{
    PAGED_CODE();
    if (m_pWorkBuffer)
    {
        ExFreePoolWithTag(m_pWorkBuffer, DSP_POOL_TAG);
        m_pWorkBuffer = NULL;
    }
    DeleteSplit(&m_pSplit);
    FreeRateStages();
}

BOOLEAN CDspInterleaveSrc::SetFormat(const WAVEFORMATEXTENSIBLE *pInFormat, const WAVEFORMATEXTENSIBLE *pOutFormat)
{
    static const char kWho[] = "CDspInterleaveSrc::SetFormat";
    // Without stages there is nothing to set up, and Process must keep
    // refusing.
    if (!m_bBuilt || !pInFormat || !pOutFormat)
        return FALSE;
    if (!CheckFormats(kWho, pInFormat, pOutFormat, TRUE))
        return FALSE;
    m_InFormat = *pInFormat;
    m_OutFormat = *pOutFormat;
    if (!m_pSplit->SetFormat(pInFormat, pOutFormat))
    {
        DbgPrint("%s m_pSplit->SetFormat False\n", kWho);
        return FALSE;
    }
    Reset();
    for (LONG k = 0; k < 3; k++)
        m_Chain[k] = NULL;
    ChooseChain(m_pSplit);
    return TRUE;
}

BOOLEAN CDspInterleaveSrc::Process(const UCHAR *pInput, LONG *plInFrames, UCHAR *pOutput, LONG *plOutFrames)
{
    if (!plInFrames || !plOutFrames)
        return FALSE;
    if (m_InFormat.Format.nSamplesPerSec == 0 || !m_bBuilt || !m_Chain[0])
    {
        *plInFrames = 0;
        *plOutFrames = 0;
        return FALSE;
    }
    CFlushDenormals Flush;
    m_pInput = pInput;
    m_pOutput = pOutput;
    RunCycles(plInFrames, plOutFrames);
    m_pInput = NULL;
    m_pOutput = NULL;
    return TRUE;
}

void CDspInterleaveSrc::SplitInput(LONG lOffset, LONG *plFrames)
{
    const ULONG ulBlock = m_InFormat.Format.nBlockAlign;
    const UCHAR *pInput = m_pInput + (SIZE_T)lOffset * ulBlock;
    // 16- and 32-bit samples are read as such; packed 24-bit ones byte by byte.
    const ULONG ulSampleBytes = m_InFormat.Format.wBitsPerSample / 8;
    const ULONG_PTR ulAlign = ulSampleBytes == 2 || ulSampleBytes == 4 ? ulSampleBytes : 1;
    if (((ULONG_PTR)pInput & (ulAlign - 1)) != 0 && ulBlock && m_InFormat.Format.nChannels)
    {
        // Input where its samples cannot be read (the rest of a capture
        // packet of an odd length, say): this cycle's frames are staged in
        // the upper half of the work buffer, which the split's conversion
        // into the lower half does not reach.
        LONG lMax = (LONG)(m_InFormat.Format.nSamplesPerSec / 100); // the most one cycle takes
        LONG lRoom = (LONG)(DSP_WORK_BUFFER_FLOATS / 2 * sizeof(float) / ulBlock);
        LONG lFloats = (LONG)(DSP_WORK_BUFFER_FLOATS / 2 / m_InFormat.Format.nChannels);
        if (lMax > lRoom)
            lMax = lRoom;
        if (lMax > lFloats)
            lMax = lFloats;
        if (*plFrames > lMax)
            *plFrames = lMax;
        PUCHAR pStage = reinterpret_cast<PUCHAR>(m_pWorkBuffer + DSP_WORK_BUFFER_FLOATS / 2);
        RtlCopyMemory(pStage, pInput, (SIZE_T)*plFrames * ulBlock);
        pInput = pStage;
    }
    m_pSplit->ProcessInterleaved(pInput, plFrames, m_pWorkBuffer);
}

void CDspInterleaveSrc::WriteOutput(LONG lOffset, LONG lFrames)
{
    const LONG lChannels = m_OutFormat.Format.nChannels;
    SpInterleave_32f(m_pOutChannels, lChannels, lFrames, m_pWorkBuffer);
    DspFloatToStream(&m_OutFormat, m_pWorkBuffer, m_pOutput + (SIZE_T)lOffset * m_OutFormat.Format.nBlockAlign,
                     lFrames * lChannels);
}

// ---------------------------------------------------------------------------
// CDspNonInterleaveSrc
// ---------------------------------------------------------------------------
void CDspNonInterleaveSrc::ClearBuilt()
{
    ClearBase();
    m_pBitDepthConvert = NULL;
    m_nStages = 0;
    m_ppInput = NULL;
    m_ppOutput = NULL;
}

BOOLEAN CDspNonInterleaveSrc::BuildStages()
{
    PAGED_CODE();
    if (m_bBuilt)
        return FALSE;
    if (!BuildRateStages() || !BuildSplit(&m_pBitDepthConvert))
        return FALSE;
    m_bBuilt = 1;
    return TRUE;
}

void CDspNonInterleaveSrc::FreeStages()
{
    PAGED_CODE();
    DeleteSplit(&m_pBitDepthConvert);
    FreeRateStages();
    m_nStages = 0;
}

BOOLEAN CDspNonInterleaveSrc::SetFormat(const WAVEFORMATEXTENSIBLE *pInFormat, const WAVEFORMATEXTENSIBLE *pOutFormat)
{
    static const char kWho[] = "CDspNonInterleaveSrc::SetFormat";
    // A refused format leaves the previous formats, stage count and chain in
    // effect together.
    if (!m_bBuilt || !pInFormat || !pOutFormat)
        return FALSE;
    if (!CheckFormats(kWho, pInFormat, pOutFormat, FALSE))
        return FALSE;
    m_InFormat = *pInFormat;
    m_OutFormat = *pOutFormat;
    if (!m_pBitDepthConvert->SetFormat(pInFormat, pOutFormat))
    {
        DbgPrint("%s m_pBitDepthConvert->SetFormat False\n", kWho);
        return FALSE;
    }
    Reset();
    for (LONG k = 0; k < 3; k++)
        m_Chain[k] = NULL;
    m_nStages = 0;
    if (RtlCompareMemory(&m_InFormat, &m_OutFormat, sizeof(m_InFormat)) == sizeof(m_InFormat))
        return TRUE;
    m_nStages = ChooseChain(m_pBitDepthConvert);
    return TRUE;
}

BOOLEAN CDspNonInterleaveSrc::Process(float *const *ppInput, LONG *plInFrames, float *const *ppOutput,
                                      LONG *plOutFrames)
{
    if (!plInFrames || !plOutFrames)
        return FALSE;
    CFlushDenormals Flush;
    m_ppInput = ppInput;
    m_ppOutput = ppOutput;
    if (m_nStages == 0 || !m_Chain[0])
    {
        // Pass-through of identical formats.
        LONG n = *plInFrames < *plOutFrames ? *plInFrames : *plOutFrames;
        if (n < 0)
            n = 0;
        const SIZE_T cbSample = m_InFormat.Format.wBitsPerSample / 8;
        for (LONG c = 0; c < EffectiveChannels(&m_InFormat) && n > 0; c++)
            RtlMoveMemory(ppOutput[c], ppInput[c], n * cbSample);
        *plInFrames = n;
        *plOutFrames = n;
    }
    else if (m_Chain[m_nStages - 1]->m_nFill[0] > 0)
    {
        // Samples left from an earlier call go out before new input is taken.
        CDspStage *pLast = m_Chain[m_nStages - 1];
        const LONG lChannels = EffectiveChannels(&m_OutFormat);
        LONG m = pLast->m_nFill[lChannels - 1];
        if (m > *plOutFrames)
            m = *plOutFrames > 0 ? *plOutFrames : 0;
        for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
            m_pOutChannels[c] = pLast->m_pBuffer[c];
        if (m > 0)
        {
            WriteOutput(0, m);
            for (LONG c = 0; c < lChannels; c++)
                pLast->Consume(c, m);
        }
        *plInFrames = 0;
        *plOutFrames = m;
    }
    else
    {
        RunCycles(plInFrames, plOutFrames);
    }
    m_ppInput = NULL;
    m_ppOutput = NULL;
    return TRUE;
}

void CDspNonInterleaveSrc::SplitInput(LONG lOffset, LONG *plFrames)
{
    m_pBitDepthConvert->ProcessPlanar(m_ppInput, lOffset, plFrames);
}

void CDspNonInterleaveSrc::WriteOutput(LONG lOffset, LONG lFrames)
{
    const SIZE_T cbSample = m_OutFormat.Format.wBitsPerSample / 8;
    for (LONG c = 0; c < EffectiveChannels(&m_OutFormat); c++)
        DspFloatToStream(&m_OutFormat, m_pOutChannels[c], (UCHAR *)m_ppOutput[c] + lOffset * cbSample, lFrames);
}

// ---------------------------------------------------------------------------
// NonInterleaveSrcRun
// ---------------------------------------------------------------------------
NTSTATUS NonInterleaveSrcRun(CDspNonInterleaveSrc *pChain, LONG lInFrames, LONG *plProduced,
                             const WAVEFORMATEXTENSIBLE *pInFormat, const WAVEFORMATEXTENSIBLE *pOutFormat,
                             float *const *ppInput, float *const *ppOutput, ULONG ulOutBytes, BOOLEAN bReset)
{
    // The total is valid even when the call is refused: callers use it.
    if (plProduced)
        *plProduced = 0;
    if (!pChain || !plProduced || !pInFormat || !pOutFormat || lInFrames <= 0 || ulOutBytes == 0 || !ppInput ||
        !ppOutput)
        return STATUS_INVALID_PARAMETER;
    const ULONG ulBlock = pOutFormat->Format.nBlockAlign;
    const LONG lCapacity = ulBlock ? (LONG)(ulOutBytes / ulBlock) : 0;
    if (lCapacity < 1)
        return STATUS_INVALID_PARAMETER;
    if (bReset)
        pChain->Reset();

    const LONG lInChannels = EffectiveChannels(pInFormat), lOutChannels = EffectiveChannels(pOutFormat);
    const SIZE_T cbIn = pInFormat->Format.wBitsPerSample / 8, cbOut = pOutFormat->Format.wBitsPerSample / 8;
    float *In[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
    float *Out[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
    LONG lConsumed = 0, lPosition = 0;
    for (;;)
    {
        for (LONG c = 0; c < lInChannels; c++)
            In[c] = (float *)((UCHAR *)ppInput[c] + lConsumed * cbIn);
        for (LONG c = 0; c < lOutChannels; c++)
            Out[c] = (float *)((UCHAR *)ppOutput[c] + lPosition * cbOut);
        LONG lIn = lInFrames - lConsumed, lOut = lCapacity - lPosition;
        pChain->Process(In, &lIn, Out, &lOut);
        *plProduced += lOut;
        lPosition += lOut;
        if (lPosition >= lCapacity)
            lPosition = 0;
        lConsumed += lIn;
        if (lConsumed >= lInFrames)
            break;
        // A call that moves nothing would be repeated for ever.
        if (lIn == 0 && lOut == 0)
            break;
    }
    return STATUS_SUCCESS;
}
