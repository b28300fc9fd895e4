// The intake of a stream player: the frames that come in are checked, decrypted when
// a key is set, counted and copied into the input queue, which sheds its older half when
// it overflows; the decode task takes them out in order, sound frames aside.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "stream/NetStreamPlay.h"

#include "cipher/AesCbcCipher.h"
#include "core/Clock.h"
#include "decode/StandardFrame.h"
#include "toolkit/vq_frame_head.h"

namespace {

constexpr int64_t kStatWindowMs = 1000;

// The null end marker counts as zero bytes. Adding and removing both use this function, which
// keeps m_cachedBytes in step with the queue.
int64_t RecordBytes(const __VQ_FRAME_S__* frame)
{
    return frame ? static_cast<int64_t>(frame->frame_head.FrameSize) + VQ_FRAME_HEAD_SIZE : 0;
}

// DecryptFrame has to turn these types into plain ones; InputNetFrame drops a frame that still has
// one of them afterwards.
bool IsEncryptedType(uint8_t type)
{
    return type == VQ_FRAME_J || type == VQ_FRAME_K || type == VQ_FRAME_B || type == VQ_FRAME_C;
}

bool IsKnownType(uint8_t type)
{
    return type == VQ_FRAME_A || type == VQ_FRAME_I || type == VQ_FRAME_P || type == VQ_FRAME_V ||
           IsEncryptedType(type);
}

// "hh:mm:ss" (UTC) of a frame time in microseconds, rounded to the second.
std::string ClockText(uint64_t timeUs)
{
    // Half a second is added before the division cuts off the rest: 1499999 gives second 1,
    // 1500000 gives second 2.
    const time_t seconds = static_cast<time_t>((timeUs + 500000) / 1000000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

} // namespace

// The time of the picture on screen, or the play position when there is none. The two locks are
// taken one after the other, never nested.
uint64_t CNetStreamPlay::ReferenceTime()
{
    {
        vq_mutex_guard lock(m_pictureLock);
        if (m_pShowPicture)
            return m_pShowPicture->head.Time;
    }
    vq_mutex_guard lock(m_timeLock);
    return m_position;
}

// Takes the queue lock itself, unlike DropOverflowLocked, which relies on its caller for it.
int CNetStreamPlay::PlayModeLocked()
{
    vq_mutex_guard lock(m_queueLock);
    return m_nPlayMode;
}

// A frame without payload is an order, and its frame number says which one. Unknown numbers do
// nothing.
int CNetStreamPlay::ActOnControlFrame(uint32_t number)
{
    switch (number) {
    case 0:
        // Skipping needs a time to compare with: against 0, a reverse player would drop each frame
        // with a later time. ReferenceTime takes its own locks, so it is asked before the queue
        // lock is taken.
        if (ReferenceTime() != 0) {
            vq_mutex_guard lock(m_queueLock);
            m_bSkipUntil = true;
        }
        [[fallthrough]];
    case 1: {
        vq_mutex_guard lock(m_queueLock);
        // With -1 here, ReportToGroupLocked no longer treats an earlier report as standing and can
        // report the next picture.
        m_groupRefTime = -1;
        m_bGroupKey = false;
        // Clearing this lets the first-picture message be sent again.
        m_bFirstPictureShown = false;
        break;
    }
    case 2: {
        vq_mutex_guard lock(m_queueLock);
        m_bFirstPictureShown = false;
        break;
    }
    case 3: {
        vq_mutex_guard lock(m_queueLock);
        // Arms the queue-low message: GetFrame clears the flag once the queue is short enough and,
        // for a net file, tells the window.
        m_bOverflow = true;
        break;
    }
    default:
        break;
    }
    return 0;
}

void CNetStreamPlay::CountInput(const VQFrameHead& head)
{
    const int64_t now = static_cast<int64_t>(vq::DefaultClock().NowMs());
    vq_mutex_guard lock(m_queueLock);
    ++m_statFrames;
    m_statBytes += static_cast<int64_t>(head.FrameSize) + VQ_FRAME_HEAD_SIZE;
    // The first frame is counted and opens the window. New rates appear when a frame arrives more
    // than a second later, so they keep their last values while nothing comes in.
    if (m_statWindowStartMs == 0) {
        m_statWindowStartMs = now;
        return;
    }
    const int64_t elapsed = now - m_statWindowStartMs;
    if (elapsed > kStatWindowMs) {
        m_inputFrameRate = m_statFrames;
        m_inputBitRate = static_cast<int>(m_statBytes * 8 * 1000 / elapsed);
        m_statFrames = 0;
        m_statBytes = 0;
        m_statWindowStartMs = now;
    }
}

// Checks a frame, then queues a private copy; the caller keeps its own. A null frame marks the end
// of the stream. The answer is 0 when the frame was queued, recorded, obeyed or deliberately
// dropped, -1 for a malformed frame, failed memory or a long queue, and -2 for a group member not
// started.
int CNetStreamPlay::InputNetFrame(__VQ_FRAME_S__* frame, int length)
{
    std::vector<uint8_t> decrypted; // the caller's frame is never changed
    if (frame) {
        // The record must be exactly a header and its payload.
        if (length < VQ_FRAME_HEAD_SIZE ||
            static_cast<uint64_t>(frame->frame_head.FrameSize) != static_cast<uint64_t>(length) - VQ_FRAME_HEAD_SIZE)
            return -1;
        // Stays bound to the caller's frame even after frame points to the decrypted copy, so the
        // messages show the type as received.
        const VQFrameHead& in = frame->frame_head;
        if (in.FrameSize != 0 && !IsKnownType(in.FrameType)) {
            std::printf("[%s ch:%d this:%p] ===unknown_frame, type:%d, size:%d, ch:%d\n", __func__, m_logChannel,
                        static_cast<void*>(this), in.FrameType, static_cast<int>(in.FrameSize), in.Channel);
            return 0;
        }
        if (PlayModeLocked() == kPlayModeNoInput)
            return 0;
        if (in.FrameSize != 0 && IsEncryptedType(in.FrameType)) {
            {
                // The key is tested and used under one lock, so it cannot change halfway through a
                // frame.
                vq_mutex_guard lock(m_queueLock);
                if (!m_frameKey.empty()) {
                    decrypted.assign(reinterpret_cast<const uint8_t*>(frame),
                                     reinterpret_cast<const uint8_t*>(frame) + length);
                    DecryptFrame(reinterpret_cast<__VQ_FRAME_S__*>(decrypted.data()), m_frameKey);
                }
            }
            if (!decrypted.empty())
                frame = reinterpret_cast<__VQ_FRAME_S__*>(decrypted.data());
            if (IsEncryptedType(frame->frame_head.FrameType)) {
                std::printf("[%s ch:%d this:%p] ===unknown_frame, type:%d, size:%d, ch:%d\n", __func__, m_logChannel,
                            static_cast<void*>(this), in.FrameType, static_cast<int>(in.FrameSize), in.Channel);
                return 0;
            }
        }
        // Taken after the possible switch to the decrypted copy, so the checks from here on see
        // the plain header.
        const VQFrameHead& head = frame->frame_head;
        // Sound must be whole packs: 640 bytes with a pack length of 160 pass, 650 do not. The
        // zero test comes first because it guards the remainder.
        if (head.FrameType == VQ_FRAME_A && head.FrameSize != 0 &&
            (head.AudioHead.PackLen == 0 || head.FrameSize % head.AudioHead.PackLen != 0))
            return -1;
        if (head.FrameSize > kMaxFrameSize) {
            std::printf("[%s ch:%d this:%p] ===tolvan frame_size_too_big, size:%d, ch:%d\n", __func__, m_logChannel,
                        static_cast<void*>(this), static_cast<int>(head.FrameSize), head.Channel);
            return 0;
        }
        if (head.FrameSize == 0)
            return ActOnControlFrame(head.FrameNo);
        if (m_nKind == VQPLAY_KIND_NET_STREAM && head.FrameType != VQ_FRAME_A)
            CountInput(head);

        bool skipping;
        bool reverse;
        {
            vq_mutex_guard lock(m_queueLock);
            skipping = m_bSkipUntil;
            reverse = m_bReverse;
        }
        // Playing forward from 5000000, a frame at 4960000 is dropped and the first one at or
        // after 5000000 ends the skipping. Reverse play mirrors the comparison.
        if (skipping) {
            const uint64_t reference = ReferenceTime();
            if (reverse ? head.Time > reference : head.Time < reference)
                return 0;
            vq_mutex_guard lock(m_queueLock);
            m_bSkipUntil = false;
        }
        if (head.FrameType != VQ_FRAME_A) {
            vq_mutex_guard lock(m_queueLock);
            // A refused frame leaves m_lastPNumber alone: after 10, both 12 and 13 are refused,
            // then key frame 14 sets the number and P frame 15 passes. Sound takes no part in this
            // numbering.
            if (head.FrameType == VQ_FRAME_P && head.FrameNo != m_lastPNumber + 1)
                return 0; // every P frame after a gap waits for the next key frame
            m_lastPNumber = head.FrameNo;
            m_logChannel = head.Channel;
        }
    } else if (PlayModeLocked() == kPlayModeNoInput) {
        return 0;
    }

    if (RecordInputWithoutWindow(frame))
        return 0;

    // During a shortage frames go to the recorder's path instead of the queue. The latch is shared
    // with Decode, so whichever side meets the shortage first sends the message.
    if (m_shortageCount.load() != 0) {
        bool first;
        {
            vq_mutex_guard lock(m_shortageLock);
            first = m_shortageLatch == 0;
            m_shortageLatch = 1;
        }
        if (first)
            SendMsgToPlayWnd(VQPLAY_MSG_RESOURCE_SHORTAGE);
        RecordInputDuringShortage(frame);
        return 0;
    }

    {
        vq_mutex_guard lock(m_queueLock);
        if (!m_bStarted && m_pSyncPlayInstance) {
            // The end marker is kept even though the answer is -2, so the end is still found after
            // the start.
            if (!frame) {
                m_queue.push_back(nullptr);
            }
            return -2;
        }
    }

    __VQ_FRAME_S__* copy = nullptr;
    if (frame) {
        // The standard form can be longer than the frame that came in, so the block takes the
        // larger size plus padding. Allocating and copying happen before the queue lock, which the
        // decode task also needs.
        const uint64_t needed =
            std::max<uint64_t>(static_cast<uint64_t>(length), VQ_FRAME_HEAD_SIZE + vq::StandardPayloadSize(frame));
        const uint64_t blockSize = needed + vq::kFramePadding;
        auto* block = static_cast<uint8_t*>(std::malloc(blockSize));
        if (!block) {
            ++m_shortageCount;
            std::printf("[%s ch:%d this:%p] ===tolvan [resources shortage] input net frame malloc fail, size:%d, ch:%d\n",
                        __func__, m_logChannel, static_cast<void*>(this), length, frame->frame_head.Channel);
            return -1;
        }
        copy = convert_to_standard_frame(block, blockSize, frame, true);
        if (copy != reinterpret_cast<__VQ_FRAME_S__*>(block)) {
            std::free(block); // cannot happen: the block was sized for the rewrite
            return -1;
        }
    }

    // Locals are destroyed in reverse order, so this must stay declared before the guard to run
    // after the unlock.
    vq::RecordNoticeFlush recordNotices(m_recorder); // after the queue lock is released
    vq_mutex_guard lock(m_queueLock);
    // Recording comes before any shedding, so an overflow takes nothing out of the recorded input.
    m_recorder.RecordInput(copy);
    // Shedding before the append means the new entry itself is never among those dropped.
    if (m_queue.size() >= m_queueLimit || m_cachedBytes > kMaxCachedBytes)
        DropOverflowLocked();

    // Sound is left out, as its arrivals would hide the gaps between pictures.
    if (copy && !m_bRealTime && m_nKind == VQPLAY_KIND_NET_STREAM) {
        const uint8_t type = copy->frame_head.FrameType;
        if (type == VQ_FRAME_I || type == VQ_FRAME_P || type == VQ_FRAME_V)
            m_cushion.OnArrival(static_cast<int64_t>(vq::DefaultClock().NowMs()));
    }

    const uint64_t countBefore = m_queue.size();
    m_queue.push_back(copy);
    m_cachedBytes += RecordBytes(copy);
    // Marks the first frame of the next file. GetFrame empties the decoder before handing this
    // frame out.
    if (copy && m_bDrainAtNextInput) {
        m_drainBefore.push_back(copy);
        m_bDrainAtNextInput = false;
    }

    if (HasWindowLocked() || m_nKind == VQPLAY_KIND_DECODE_ONLY) {
        StartDecodeIfReadyLocked();
    } else if (copy) {
        // Nothing decodes here, so the position follows the input. The time lock is nested inside
        // the queue lock; taking them the other way round elsewhere could deadlock.
        vq_mutex_guard timeLock(m_timeLock);
        m_position = copy->frame_head.Time;
    }
    // This -1 is no refusal: the frame is already queued and must not be sent again.
    if (countBefore > kOverflowEntries) {
        m_bOverflow = true;
        return -1;
    }
    return 0;
}

// Drops the older half, then goes on to the next key frame so that decoding can resume there. The
// queue ends up empty if no key frame is left. The caller holds the queue lock.
void CNetStreamPlay::DropOverflowLocked()
{
    const size_t before = m_queue.size();
    const int64_t bytesBefore = m_cachedBytes;
    // Of 101 entries 50 are kept at first, so 51 go.
    const size_t keep = before / 2;
    __VQ_FRAME_S__* keptKey = nullptr;
    uint64_t firstTime = 0, lastTime = 0;
    bool anyVideo = false;

    auto removeFront = [&]() {
        __VQ_FRAME_S__* f = m_queue.front();
        m_queue.pop_front();
        m_cachedBytes = std::max<int64_t>(0, m_cachedBytes - RecordBytes(f));
        return f;
    };
    while (m_queue.size() > keep) {
        __VQ_FRAME_S__* f = removeFront();
        if (f && f->frame_head.FrameType != VQ_FRAME_A) {
            if (!anyVideo)
                firstTime = f->frame_head.Time;
            lastTime = f->frame_head.Time;
            anyVideo = true;
        }
        if (f && f->frame_head.FrameType == VQ_FRAME_I) {
            std::free(keptKey);
            keptKey = f;
        } else {
            std::free(f);
        }
    }
    while (!m_queue.empty()) {
        __VQ_FRAME_S__* f = m_queue.front();
        if (f && vq_is_key_frame(f->frame_head.FrameType))
            break;
        std::free(removeFront());
    }
    if (keptKey && !m_queue.empty() && m_queue.front() && m_queue.front()->frame_head.FrameType == VQ_FRAME_V) {
        keptKey->frame_head.Flags |= VQ_FRAME_FLAG_REFERENCE_ONLY;
        m_queue.push_front(keptKey);
        m_cachedBytes += RecordBytes(keptKey);
    } else {
        std::free(keptKey);
    }
    // A first frame of a file that was dropped takes its drain with it.
    m_drainBefore.erase(std::remove_if(m_drainBefore.begin(), m_drainBefore.end(),
                                       [this](const __VQ_FRAME_S__* f) {
                                           // Compares pointers without following them, since the
                                           // frames dropped above are already freed.
                                           return std::find(m_queue.begin(), m_queue.end(), f) == m_queue.end();
                                       }),
                        m_drainBefore.end());
    std::printf("[%s ch:%d this:%p] ===tolvan drop frame channel:%d, time:(%s %s), frame_size(before, current):(%d, %d), "
                "max:%d, cache_bytes(before, current):(%d, %d), max_cache_size:%d\n",
                __func__, m_logChannel, static_cast<void*>(this), m_logChannel, ClockText(firstTime).c_str(),
                ClockText(lastTime).c_str(), static_cast<int>(before), static_cast<int>(m_queue.size()),
                static_cast<int>(m_queueLimit), static_cast<int>(bytesBefore), static_cast<int>(m_cachedBytes),
                static_cast<int>(kMaxCachedBytes));
}

// Hands out the next picture frame and its ownership; frame must be null on entry or the loop does
// not run. It stays null when the queue runs empty or when a drain is due, which Decode reads from
// m_bDrainRun.
bool CNetStreamPlay::GetFrame(__VQ_FRAME_S__*& frame)
{
    bool lowAgain = false;
    bool endReached = false;
    vq::RecordNoticeFlush recordNotices(m_recorder); // after the queue lock is released
    {
        vq_mutex_guard lock(m_queueLock);
        while (!frame && !m_queue.empty()) {
            __VQ_FRAME_S__* f = m_queue.front();
            // m_drainBefore is filled in queue order, so comparing with its first entry is enough.
            const bool nextFile = f && !m_drainBefore.empty() && f == m_drainBefore.front();
            if (!f || nextFile) {
                // The end of the stream or of a file of a list: every picture the decoder
                // keeps back comes out first, one a decode run.
                if (m_videoDecode.HoldsPictures()) {
                    // The entry stays in the queue. Decode takes out one picture, and a later run
                    // meets the same entry again until the decoder holds none.
                    m_bDrainRun = true;
                    break;
                }
                if (nextFile)
                    m_drainBefore.pop_front();
            }
            m_queue.pop_front();
            m_cachedBytes = std::max<int64_t>(0, m_cachedBytes - RecordBytes(f));
            if (!f) {
                // The loop goes on, so frames queued behind the marker are still taken.
                m_bEndReached = true;
                continue;
            }
            m_recorder.RecordOutput(f);
            switch (f->frame_head.FrameType) {
            case VQ_FRAME_A:
                // Played after the queue lock is released (PlaySoundFrames), in order.
                if (m_nPlayMode != kPlayModeNormal) {
                    std::free(f);
                    break;
                }
                try {
                    m_soundFrames.push_back(f);
                } catch (const std::bad_alloc&) {
                    std::free(f); // this frame is not heard
                }
                break;
            case VQ_FRAME_I:
            case VQ_FRAME_V:
                frame = f;
                break;
            case VQ_FRAME_P:
                if (m_bKeyOnly)
                    std::free(f);
                else
                    frame = f;
                break;
            default:
                std::free(f);
                break;
            }
        }
        // The limit for setting the flag and the one for clearing it are separate, so the message
        // comes once per overflow, not at each frame taken.
        lowAgain = m_bOverflow && m_queue.size() < kLowAgainEntries;
        if (lowAgain)
            m_bOverflow = false;
        // EndShownLocked says yes once and notes the end as reported, so a yes must lead to the
        // message below.
        endReached = m_pSyncPlayInstance ? m_bEndReached : EndShownLocked();
    }
    // Sound and window messages wait until the queue lock is free, so they do not hold up the
    // intake.
    PlaySoundFrames();
    if (lowAgain && m_nKind == VQPLAY_KIND_NET_FILE)
        SendMsgToPlayWnd(VQPLAY_MSG_QUEUE_LOW_AGAIN);
    if (endReached) {
        if (m_pSyncPlayInstance) {
            // Pictures still waiting are reported by the render runs that show them; the
            // end is reported once nothing is left to show.
            vq_mutex_guard lock(m_queueLock);
            ReportToGroupLocked();
        } else {
            SendMsgToPlayWnd(VQPLAY_MSG_END_OF_STREAM);
        }
    }
    return lowAgain;
}
