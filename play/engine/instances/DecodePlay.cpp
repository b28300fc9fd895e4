/*
 * Makes the stream player decode-only purely through inherited settings.
 */
#include "instances/DecodePlay.h"

CDecodePlay::CDecodePlay()
{
    m_nKind = VQPLAY_KIND_DECODE_ONLY;
    m_bRealTime = false;
    m_queueLimit = kQueueLimit;
}
