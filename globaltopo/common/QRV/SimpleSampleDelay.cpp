// A block delay: the last `delay` samples stay in front of each new block.
#include "common/QRV/QRV.h"

CSimpleSampleDelay::~CSimpleSampleDelay()
{
    if (m_pBuffer)
        ExFreePool(m_pBuffer);
}

BOOLEAN CSimpleSampleDelay::Init(LONG lDelay, LONG lBufSize)
{
    if (m_pBuffer)
    {
        ExFreePool(m_pBuffer);
        m_pBuffer = NULL;
    }
    if (lDelay < 0 || lBufSize <= 0)
        return FALSE;
    m_nDelay = lDelay;
    m_nBufSize = lBufSize;
    m_nLastSize = 0;
    m_pBuffer = (float *)ExAllocatePoolZero(NonPagedPool, (SIZE_T)(lDelay + lBufSize) * sizeof(float), QRV_POOL_TAG);
    return m_pBuffer != NULL;
}

// Returns the input delayed by `delay` samples: the block that starts at the
// kept samples. The newest `delay` samples move to the front for the next call.
const float *CSimpleSampleDelay::Process(const float *pIn, LONG lSize)
{
    if (!m_pBuffer || lSize <= 0 || lSize > m_nBufSize)
        return NULL;
    if (m_nDelay > 0 && m_nLastSize > 0)
        SpMove_32f(m_pBuffer + m_nLastSize, m_pBuffer, m_nDelay);
    SpCopy_32f(pIn, m_pBuffer + m_nDelay, lSize);
    m_nLastSize = lSize;
    return m_pBuffer;
}
