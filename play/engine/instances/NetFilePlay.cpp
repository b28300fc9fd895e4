/*
 * Tunes the inherited stream player for recordings.
 */
#include "instances/NetFilePlay.h"

CNetFilePlay::CNetFilePlay()
{
    m_nKind = VQPLAY_KIND_NET_FILE;
    m_bRealTime = false;
    // Lasts until StopPlay, which lowers it to 2.
    m_decodedLimit = kDecodedLimit;
    m_queueLimit = kQueueLimit;
}
