// The decode side of a stream player: one decode task at a time on the worker pool takes
// the next frame, decodes it and appends the picture to the decoded list.
#include <cstdio>
#include <cstdlib>

#include "stream/NetStreamPlay.h"

#include "core/TaskRunner.h"
#include "decode/Picture.h"

void CNetStreamPlay::StartDecodeIfReadyLocked()
{
    // Only an instance with a window (or a decode-only one) decodes; others just queue.
    const bool decodes = HasWindowLocked() || m_nKind == VQPLAY_KIND_DECODE_ONLY;
    if (!decodes || !m_bStarted || m_bPaused || m_queue.empty() || m_decoded.size() >= m_decodedLimit ||
        m_bDecoding)
        return;
    m_bDecoding = true;
    if (vq::DefaultTaskRunner().Post(&CNetStreamPlay::DecodeWorkItem, this) != 0)
        m_bDecoding = false; // the next frame in or picture out tries again
}

intptr_t CNetStreamPlay::DecodeWorkItem(void* arg)
{
    if (arg)
        static_cast<CNetStreamPlay*>(arg)->Decode();
    return 0;
}

void CNetStreamPlay::Decode()
{
    __VQ_FRAME_S__* frame = nullptr;
    GetFrame(frame);
    bool drain;
    {
        vq_mutex_guard lock(m_queueLock);
        drain = m_bDrainRun;
        m_bDrainRun = false;
        if (!frame && !drain) {
            m_bDecoding = false;
            return;
        }
    }
    __VQ_DEC_FRAME_S__ dec{};
    VQFrameHead head{};
    int rc;
    if (drain) {
        // The end of a file (or of the stream) is next: a picture the decoder kept back.
        rc = m_videoDecode.DrainPicture(&dec, &head);
    } else {
        {
            vq_mutex_guard lock(m_timeLock);
            if (m_position == 0)
                m_position = frame->frame_head.Time;
        }
        head = frame->frame_head;
        rc = m_videoDecode.DecodeVideoFrame(frame, &dec, 1, &head);
        const bool key = frame->frame_head.FrameType == VQ_FRAME_I;
        vq_mutex_guard lock(m_queueLock);
        if (key) {
            std::free(m_heldKeyFrame);
            m_heldKeyFrame = frame; // kept: the next V frame refers to it
        } else {
            std::free(frame);
        }
    }

    __VQ_PICTURE_S__* picture = nullptr;
    const bool referenceOnly = (head.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY) != 0 || dec.noDisplay != 0;
    if (rc == -2) {
        ++m_shortageCount;
        std::printf("[%s ch:%d this:%p] ===tolvan [resources shortage] decode return -2, w:%d, h:%d, ch:%d\n", __func__,
                    m_logChannel, static_cast<void*>(this), head.VideoHead.Width, head.VideoHead.Height, head.Channel);
        bool first;
        {
            vq_mutex_guard lock(m_shortageLock);
            first = m_shortageLatch == 0;
            m_shortageLatch = 1;
        }
        if (first)
            SendMsgToPlayWnd(VQPLAY_MSG_RESOURCE_SHORTAGE);
    } else if (rc == 0 && !referenceOnly && m_shortageCount.load() == 0) {
        // The picture is sized from what was decoded, not from the frame header.
        picture = vq::AllocPicture(head, dec.width, dec.height);
        if (picture) {
            __VQ_DEC_FRAME_S__ described = picture->dec;
            picture->dec = dec;
            picture->dec.plane0 = described.plane0;
            picture->dec.plane1 = described.plane1;
            picture->dec.plane2 = described.plane2;
            picture->dec.stride0 = described.stride0;
            picture->dec.stride1 = described.stride1;
            picture->dec.hardwareFrame = nullptr;
            if (!vq::CopyToPicture(dec, picture)) {
                ZKFreePicture(picture);
                picture = nullptr;
            }
        } else {
            ++m_shortageCount;
            std::printf("[%s ch:%d this:%p] ===tolvan [resources shortage] after decode copy new fail, size:%d\n",
                        __func__, m_logChannel, static_cast<void*>(this),
                        static_cast<int>(vq::PictureBlockSize(dec.width, dec.height)));
        }
    }

    if (picture && CaptureDecodedPicture(picture))
        picture = nullptr;

    vq_mutex_guard lock(m_queueLock);
    m_bDecoding = false;
    if (picture) {
        if (m_bClearPending) {
            ZKFreePicture(picture);
        } else {
            m_decoded.push_back(picture);
            if (!m_pSyncPlayInstance)
                TriggerRenderWithoutLock();
        }
    }
    m_bClearPending = false;
    StartDecodeIfReadyLocked();
    if (m_pSyncPlayInstance && m_bStarted)
        ReportToGroupLocked(); // when the group is not informed yet
}

__VQ_PICTURE_S__* CNetStreamPlay::TakeDecodedPicture()
{
    __VQ_PICTURE_S__* picture = nullptr;
    bool end;
    {
        vq_mutex_guard lock(m_queueLock);
        if (m_decoded.empty())
            return nullptr;
        picture = m_decoded.front();
        m_decoded.pop_front();
        StartDecodeIfReadyLocked();
        end = EndShownLocked();
    }
    if (end)
        SendMsgToPlayWnd(VQPLAY_MSG_END_OF_STREAM);
    return picture;
}

bool CNetStreamPlay::EndShownLocked()
{
    // A group reports its members' ends itself; a render run under way may still be
    // drawing the last picture, and reports when it has.
    if (!m_bEndReached || m_bEndReported || !m_decoded.empty() || m_pSyncPlayInstance ||
        (m_bRenderScheduled && !m_renderTarget))
        return false;
    m_bEndReported = true;
    return true;
}

void CNetStreamPlay::FreeDecodedLocked()
{
    for (__VQ_PICTURE_S__* p : m_decoded)
        ZKFreePicture(p);
    m_decoded.clear();
}
