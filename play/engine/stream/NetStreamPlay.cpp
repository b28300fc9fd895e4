#include "stream/NetStreamPlay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "cipher/AesCbcCipher.h"
#include "util/Base64.h"
#include "core/Clock.h"
#include "core/PlayConfig.h"
#include "core/Singleton.h"
#include "decode/StandardFrame.h"
#include "core/SysMMTimerMngr.h"
#include "core/TaskRunner.h"
#include "toolkit/vq_frame_head.h"

namespace {

constexpr auto kTaskPoll = std::chrono::milliseconds(3);
constexpr int64_t kStatWindowMs = 1000;
constexpr int kPlayModeRestart = VQPLAY_MODE_RESTART;
constexpr int kPlayModePause = VQPLAY_MODE_PAUSE;
constexpr int kPlayModeStep = VQPLAY_MODE_STEP;
constexpr int kPlayModeReverseRestart = VQPLAY_MODE_REVERSE_RESTART;
constexpr uint64_t kBlackRepeatMs = 30;
constexpr int kBlackSide = 32;

int64_t RecordBytes(const __VQ_FRAME_S__* frame)
{
    return frame ? static_cast<int64_t>(frame->frame_head.FrameSize) + VQ_FRAME_HEAD_SIZE : 0;
}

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
    const time_t seconds = static_cast<time_t>((timeUs + 500000) / 1000000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

} // namespace

CNetStreamPlay::CNetStreamPlay() : m_render(CPlayConfig::Instance().m_nRenderKind)
{
    m_nKind = VQPLAY_KIND_NET_STREAM;
    // The black picture: 32 x 32 I420, Y 0, U and V 128.
    std::memset(m_blackPixels + kBlackSide * kBlackSide, 128, kBlackSide * kBlackSide / 2);
    m_blackPicture.head = vq::MakeVideoFrameHead(VQ_FRAME_I, 1 /* H.264 */, 0, 0, 0, VQVideoHead{kBlackSide, kBlackSide, 25, 0, 0});
    __VQ_DEC_FRAME_S__& dec = m_blackPicture.dec;
    dec.plane0 = m_blackPixels;
    dec.plane1 = m_blackPixels + kBlackSide * kBlackSide;
    dec.plane2 = dec.plane1 + kBlackSide * kBlackSide / 4;
    dec.width = dec.height = kBlackSide;
    dec.stride0 = kBlackSide;
    dec.stride1 = kBlackSide / 2;
    dec.libraryPicture = 1;
    m_soundFrames.reserve(64); // grows only on demand
    Tidy();
}

CNetStreamPlay::~CNetStreamPlay()
{
    // A decode task still running holds this instance: wait until it has left.
    {
        vq_mutex_guard lock(m_queueLock);
        m_bStarted = false;
    }
    WaitForTasks();
    Tidy();
    FreeShowPicture();
    ClearFrameKey();
}

void CNetStreamPlay::FreeShowPicture()
{
    __VQ_PICTURE_S__* placeholder = m_render.Placeholder();
    vq_mutex_guard lock(m_pictureLock);
    if (m_pShowPicture != placeholder)
        ZKFreePicture(m_pShowPicture);
    m_pShowPicture = nullptr;
}

void CNetStreamPlay::ClearFrameKey()
{
    OPENSSL_cleanse(m_frameKey.data(), m_frameKey.size());
    m_frameKey.clear();
}

void CNetStreamPlay::SetFrameKey(const char* base64)
{
    std::string key = base64 && *base64 ? vq::Base64Decode(base64) : std::string();
    vq_mutex_guard lock(m_queueLock);
    ClearFrameKey();
    m_frameKey.swap(key); // `key` now holds the cleared old key's storage
}

int CNetStreamPlay::SetNetPlayBufNum(int count)
{
    vq_mutex_guard lock(m_queueLock);
    if (count > static_cast<int>(kDefaultQueueLimit))
        m_queueLimit = static_cast<uint64_t>(count);
    return 0;
}

int CNetStreamPlay::SetCushionRange(signed char enable, int)
{
    vq_mutex_guard lock(m_queueLock);
    m_bRealTime = enable == 0;
    return 0;
}

int CNetStreamPlay::SetCallbackMessage(void* window, unsigned int message, void* user)
{
    vq_mutex_guard lock(m_queueLock);
    m_msgWindow = window;
    m_msgNumber = message;
    m_msgUser = user;
    return 0;
}

int CNetStreamPlay::SetCallbackMessageEx(MessageCallback callback, void* user)
{
    m_render.SetMessageCallback(callback, user);
    vq_mutex_guard lock(m_queueLock);
    m_msgCallback = callback;
    m_msgUser = user;
    return 0;
}

int CNetStreamPlay::SetCallbackMessageV1(const _SetCallbackMessageV1Param_* param)
{
    m_render.SetFrameInfoCallback(param ? param->frameInfoCallback : nullptr, param ? param->user : nullptr);
    vq_mutex_guard lock(m_queueLock);
    if (param)
        m_callbackV1 = *param;
    else
        m_callbackV1 = _SetCallbackMessageV1Param_{};
    return 0;
}

int CNetStreamPlay::SetCrossDayCallbackMessageEx(MessageCallback callback, void* user)
{
    vq_mutex_guard lock(m_queueLock);
    m_crossDayCallback = callback;
    m_crossDayUser = user;
    m_recorder.SetCrossDayCallback(callback, user);
    return 0;
}

void CNetStreamPlay::SendMsgToPlayWnd(int message)
{
    MessageCallback callback;
    void* user;
    {
        vq_mutex_guard lock(m_queueLock);
        // While a window target is registered no message is delivered.
        callback = m_msgWindow ? nullptr : m_msgCallback;
        user = m_msgUser;
    }
    if (callback)
        callback(static_cast<unsigned int>(message), user);
}

void CNetStreamPlay::SetRenderTarget(vq::IStreamRenderTarget* target)
{
    vq_mutex_guard lock(m_queueLock);
    m_renderTarget = target;
}

void CNetStreamPlay::NoteShortage()
{
    ++m_shortageCount;
    bool first;
    {
        vq_mutex_guard lock(m_shortageLock);
        first = m_shortageLatch == 0;
        m_shortageLatch = 1;
    }
    if (first)
        SendMsgToPlayWnd(VQPLAY_MSG_RESOURCE_SHORTAGE);
}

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

int CNetStreamPlay::PlayModeLocked()
{
    vq_mutex_guard lock(m_queueLock);
    return m_nPlayMode;
}

int CNetStreamPlay::ActOnControlFrame(uint32_t number)
{
    switch (number) {
    case 0:
        if (ReferenceTime() != 0) {
            vq_mutex_guard lock(m_queueLock);
            m_bSkipUntil = true;
        }
        [[fallthrough]];
    case 1: {
        vq_mutex_guard lock(m_queueLock);
        m_groupRefTime = -1;
        m_bGroupKey = false;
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

int CNetStreamPlay::InputNetFrame(__VQ_FRAME_S__* frame, int length)
{
    std::vector<uint8_t> decrypted; // the caller's frame is never changed
    if (frame) {
        // The record must be exactly a header and its payload.
        if (length < VQ_FRAME_HEAD_SIZE ||
            static_cast<uint64_t>(frame->frame_head.FrameSize) != static_cast<uint64_t>(length) - VQ_FRAME_HEAD_SIZE)
            return -1;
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
        const VQFrameHead& head = frame->frame_head;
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
        if (skipping) {
            const uint64_t reference = ReferenceTime();
            if (reverse ? head.Time > reference : head.Time < reference)
                return 0;
            vq_mutex_guard lock(m_queueLock);
            m_bSkipUntil = false;
        }
        if (head.FrameType != VQ_FRAME_A) {
            vq_mutex_guard lock(m_queueLock);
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
            if (!frame) {
                m_queue.push_back(nullptr);
            }
            return -2;
        }
    }

    __VQ_FRAME_S__* copy = nullptr;
    if (frame) {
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

    vq::RecordNoticeFlush recordNotices(m_recorder); // after the queue lock is released
    vq_mutex_guard lock(m_queueLock);
    m_recorder.RecordInput(copy);
    if (m_queue.size() >= m_queueLimit || m_cachedBytes > kMaxCachedBytes)
        DropOverflowLocked();

    if (copy && !m_bRealTime && m_nKind == VQPLAY_KIND_NET_STREAM) {
        const uint8_t type = copy->frame_head.FrameType;
        if (type == VQ_FRAME_I || type == VQ_FRAME_P || type == VQ_FRAME_V)
            m_cushion.OnArrival(static_cast<int64_t>(vq::DefaultClock().NowMs()));
    }

    const uint64_t countBefore = m_queue.size();
    m_queue.push_back(copy);
    m_cachedBytes += RecordBytes(copy);

    if (HasWindowLocked() || m_nKind == VQPLAY_KIND_DECODE_ONLY) {
        StartDecodeIfReadyLocked();
    } else if (copy) {
        vq_mutex_guard timeLock(m_timeLock);
        m_position = copy->frame_head.Time;
    }
    if (countBefore > kOverflowEntries) {
        m_bOverflow = true;
        return -1;
    }
    return 0;
}

void CNetStreamPlay::DropOverflowLocked()
{
    const size_t before = m_queue.size();
    const int64_t bytesBefore = m_cachedBytes;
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
    std::printf("[%s ch:%d this:%p] ===tolvan drop frame channel:%d, time:(%s %s), frame_size(before, current):(%d, %d), "
                "max:%d, cache_bytes(before, current):(%d, %d), max_cache_size:%d\n",
                __func__, m_logChannel, static_cast<void*>(this), m_logChannel, ClockText(firstTime).c_str(),
                ClockText(lastTime).c_str(), static_cast<int>(before), static_cast<int>(m_queue.size()),
                static_cast<int>(m_queueLimit), static_cast<int>(bytesBefore), static_cast<int>(m_cachedBytes),
                static_cast<int>(kMaxCachedBytes));
}

bool CNetStreamPlay::GetFrame(__VQ_FRAME_S__*& frame)
{
    bool lowAgain = false;
    bool endReached = false;
    vq::RecordNoticeFlush recordNotices(m_recorder); // after the queue lock is released
    {
        vq_mutex_guard lock(m_queueLock);
        while (!frame && !m_queue.empty()) {
            __VQ_FRAME_S__* f = m_queue.front();
            m_queue.pop_front();
            m_cachedBytes = std::max<int64_t>(0, m_cachedBytes - RecordBytes(f));
            if (!f) {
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
        lowAgain = m_bOverflow && m_queue.size() < kLowAgainEntries;
        if (lowAgain)
            m_bOverflow = false;
        endReached = m_bEndReached;
    }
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

void CNetStreamPlay::PlaySoundFrames()
{
    // Only the decode task (one at a time) fills and empties the list.
    for (__VQ_FRAME_S__* f : m_soundFrames) {
        {
            vq_mutex_guard sound(m_soundLock);
            if (m_bSoundOpen)
                m_audio.Update(f); // a refused frame is lost; playing goes on
        }
        std::free(f);
    }
    m_soundFrames.clear();
}

int CNetStreamPlay::OpenSound()
{
    vq_mutex_guard sound(m_soundLock);
    if (m_bSoundOpen)
        return 0;
    if (m_audio.Open() != 0)
        return -1;
    m_bSoundOpen = true;
    return 0;
}

int CNetStreamPlay::CloseSound()
{
    vq_mutex_guard sound(m_soundLock);
    if (m_bSoundOpen) {
        m_bSoundOpen = false;
        m_audio.Close();
    }
    return 0;
}

int CNetStreamPlay::SetPlayVolume(int volume) { return m_audio.SetVolume(volume); }
int CNetStreamPlay::GetPlayVolume() { return m_audio.GetVolume(); }
int CNetStreamPlay::SetMute(bool mute) { return m_audio.SetMute(mute); }
int CNetStreamPlay::GetMute() { return m_audio.GetMute(); }

int CNetStreamPlay::RegisterSetAudioDbCallback(VQPlayAudioDbCallback callback, void* user)
{
    m_audio.SetLevelCallback(callback, user);
    return 0;
}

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

void CNetStreamPlay::SetTimerManager(CSysMMTimerMngr* timers)
{
    vq_mutex_guard lock(m_queueLock);
    m_timers = timers;
}

void CNetStreamPlay::PostRenderLocked(bool drop)
{
    ++m_renderTasks;
    if (vq::DefaultTaskRunner().Post(drop ? &CNetStreamPlay::RenderDropWorkItem : &CNetStreamPlay::RenderWorkItem,
                                     this) != 0) {
        --m_renderTasks;
        m_bRenderScheduled = false; // the next decoded picture tries again
    }
}

void CNetStreamPlay::ArmTimerLocked(uint64_t dueMs)
{
    CSysMMTimerMngr* timers = m_timers ? m_timers : Singleton<CSysMMTimerMngr>::instance();
    m_timersArmed = timers;
    m_timerDueMs = dueMs;
    timers->AddTimer(dueMs, &CNetStreamPlay::TimeLineRenderWorkItem, this);
}

void CNetStreamPlay::WithdrawTimers()
{
    // Only a manager this instance armed a timer on is asked: an instance that never paced
    // must not bring the library's timer thread to life just to stop.
    CSysMMTimerMngr* timers = m_timersArmed.load();
    if (timers)
        timers->NotifyStopPlay(this);
}

int CNetStreamPlay::TriggerRenderWithoutLock()
{
    if (m_renderTarget) {
        m_renderTarget->OnPictureDecoded(*this);
        return 0;
    }
    if (!m_bStarted || m_bPaused)
        return -1;
    const uint64_t nowMs = m_timers ? m_timers->Clock().NowMs() : vq::DefaultClock().NowMs();
    if (m_nPlayMode == kPlayModeNoInput) {
        if (m_bRenderScheduled)
            return -1;
        m_bRenderScheduled = true;
        m_renderLost = false;
        if (m_bBlackDrawn)
            ArmTimerLocked(nowMs + kBlackRepeatMs);
        else
            PostRenderLocked(false);
        return 0;
    }
    if (m_bRenderScheduled)
        return -1;
    m_bRenderScheduled = true;
    m_renderLost = false;
    m_bTimerPending = false;

    if (!m_decoded.empty() && m_bRealTime) {
        PostRenderLocked(false);
        return 0;
    }
    if (!m_decoded.empty()) {
        const __VQ_PICTURE_S__* front = m_decoded.front();
        vq::RenderPacingInput in;
        in.pictureTime = front->head.Time2;
        in.key = front->head.FrameType == VQ_FRAME_I || front->head.FrameType == VQ_FRAME_V;
        in.nowMs = nowMs;
        in.mode = m_nPlayMode;
        in.reverse = m_bReverse;
        in.netStream = m_nKind == VQPLAY_KIND_NET_STREAM;
        in.cushionMs = m_cushion.CushionMs();
        in.queueHasFrames = !m_queue.empty();
        if (!m_queue.empty() && m_queue.back())
            in.lastQueuedTime = m_queue.back()->frame_head.Time2;
        const vq::RenderPacingDecision d = vq::DecideRenderPacing(m_pacing, in);
        switch (d.action) {
        case vq::RenderPacingAction::Recheck:
            m_bTimerPending = true;
            ArmTimerLocked(d.timerMs);
            break;
        case vq::RenderPacingAction::TimerAt:
            ArmTimerLocked(d.timerMs);
            break;
        case vq::RenderPacingAction::RenderNow:
            PostRenderLocked(false);
            break;
        case vq::RenderPacingAction::RenderDrop:
            PostRenderLocked(true);
            break;
        }
        return 0;
    }
    // Nothing decoded: keep redrawing the picture on screen while decoding may bring more.
    bool onScreen;
    {
        vq_mutex_guard picture(m_pictureLock);
        onScreen = m_pShowPicture != nullptr;
    }
    if (!onScreen || m_bDecoding) {
        m_bRenderScheduled = false;
        return 0;
    }
    m_bTimerPending = true;
    ArmTimerLocked(nowMs + vq::kPacingRecheckMs);
    return 0;
}

intptr_t CNetStreamPlay::RenderWorkItem(void* arg)
{
    if (arg)
        static_cast<CNetStreamPlay*>(arg)->Render(false);
    return 0;
}

intptr_t CNetStreamPlay::RenderDropWorkItem(void* arg)
{
    if (arg)
        static_cast<CNetStreamPlay*>(arg)->Render(true);
    return 0;
}

int CNetStreamPlay::TimeLineRenderWorkItem(void* arg)
{
    // Runs on the timer thread with the timer lock held: only hands the run to the pool.
    auto* self = static_cast<CNetStreamPlay*>(arg);
    if (!self)
        return 0;
    self->m_timerDueMs = 0;
    ++self->m_renderTasks;
    if (vq::DefaultTaskRunner().Post(&CNetStreamPlay::RenderWorkItem, self) != 0) {
        self->m_renderLost = true;
        --self->m_renderTasks;
    }
    return 0;
}

bool CNetStreamPlay::WaitingForTimer(uint64_t* dueMs)
{
    vq_mutex_guard lock(m_queueLock);
    const uint64_t due = m_timerDueMs.load();
    if (m_renderTasks.load() != 0 || !m_bRenderScheduled || due == 0)
        return false;
    if (dueMs)
        *dueMs = due;
    return true;
}

void CNetStreamPlay::CountRenderShortage(int rc, const char* caller)
{
    if (rc != -2)
        return;
    ++m_shortageCount;
    std::printf("[%s ch:%d this:%p] ===tolvan [resources shortage] update fail\n", caller, m_logChannel,
                static_cast<void*>(this));
}

int CNetStreamPlay::Render(bool drop)
{
    int mode;
    bool started;
    bool dropThis;
    {
        vq_mutex_guard lock(m_queueLock);
        mode = m_nPlayMode;
        started = m_bStarted;
        dropThis = vq::PacingRenderDrops(m_pacing, mode, m_nKind == VQPLAY_KIND_NET_STREAM, drop);
    }
    int rc = 0;
    bool updated = false;
    if (mode == kPlayModeNoInput && started) {
        rc = m_render.Update(&m_blackPicture, false);
        updated = true;
        vq_mutex_guard lock(m_queueLock);
        m_bBlackDrawn = true;
    } else {
        __VQ_PICTURE_S__* const placeholder = m_render.Placeholder();
        if (started) {
            bool onScreen;
            {
                vq_mutex_guard lock(m_pictureLock);
                onScreen = m_pShowPicture != nullptr;
            }
            if (mode != kPlayModePause || !onScreen) {
                __VQ_PICTURE_S__* taken = nullptr;
                {
                    vq_mutex_guard lock(m_queueLock);
                    if ((!m_bTimerPending || m_bSingleStep) && !m_decoded.empty()) {
                        m_bSingleStep = false;
                        taken = m_decoded.front();
                        m_decoded.pop_front();
                    }
                }
                if (taken) {
                    vq_mutex_guard lock(m_pictureLock);
                    if (m_pShowPicture != placeholder)
                        ZKFreePicture(m_pShowPicture);
                    m_pShowPicture = taken;
                }
            }
        }
        {
            vq_mutex_guard lock(m_queueLock);
            // A step asked for while this run was already past taking a picture is
            // still owed: it stays for the next run.
            if (m_nPlayMode == kPlayModeStep && !m_bSingleStep)
                m_nPlayMode = kPlayModePause;
        }
        // Only this task and the stopped instance replace the picture on screen, so it
        // is read without holding its lock while it is drawn.
        __VQ_PICTURE_S__* show;
        {
            vq_mutex_guard lock(m_pictureLock);
            show = m_pShowPicture;
        }
        if (show && show != placeholder) {
            vq_mutex_guard lock(m_timeLock);
            if (m_position != 0)
                m_position = show->head.Time;
            CountOutputLocked(*show);
        }
        if (show && !dropThis) {
            rc = m_render.Update(show, show != placeholder);
            updated = true;
            if (rc == 1) {
                vq_mutex_guard lock(m_pictureLock);
                if (m_pShowPicture == show)
                    m_pShowPicture = nullptr; // the render callback keeps it
            }
        }
    }
    CountRenderShortage(rc, __func__);
    bool firstShown = false;
    {
        vq_mutex_guard lock(m_queueLock);
        m_bRenderScheduled = false;
        m_bGroupReady = false;
        // The decoder refills the picture taken only now that it is drawn: decoding next to
        // the draw would share the cores with the rasteriser and make the picture late.
        StartDecodeIfReadyLocked();
        if (updated && rc == 0 && !m_bFirstPictureShown) {
            m_bFirstPictureShown = true;
            firstShown = true;
        }
        if (m_bStarted && !m_pSyncPlayInstance)
            TriggerRenderWithoutLock();
        else if (m_bStarted)
            ReportToGroupLocked();
    }
    if (firstShown)
        SendMsgToPlayWnd(VQPLAY_MSG_FIRST_PICTURE_SHOWN);
    --m_renderTasks; // the last touch of the instance
    return 0;
}

void CNetStreamPlay::Decode()
{
    __VQ_FRAME_S__* frame = nullptr;
    GetFrame(frame);
    if (!frame) {
        vq_mutex_guard lock(m_queueLock);
        m_bDecoding = false;
        return;
    }
    {
        vq_mutex_guard lock(m_timeLock);
        if (m_position == 0)
            m_position = frame->frame_head.Time;
    }
    __VQ_DEC_FRAME_S__ dec{};
    const int rc = m_videoDecode.DecodeVideoFrame(frame, &dec, 1);

    const VQFrameHead head = frame->frame_head;
    {
        vq_mutex_guard lock(m_queueLock);
        if (head.FrameType == VQ_FRAME_I) {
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
    vq_mutex_guard lock(m_queueLock);
    if (m_decoded.empty())
        return nullptr;
    __VQ_PICTURE_S__* picture = m_decoded.front();
    m_decoded.pop_front();
    StartDecodeIfReadyLocked();
    return picture;
}

void CNetStreamPlay::FreeDecodedLocked()
{
    for (__VQ_PICTURE_S__* p : m_decoded)
        ZKFreePicture(p);
    m_decoded.clear();
}

void CNetStreamPlay::WaitForTasks()
{
    for (;;) {
        {
            vq_mutex_guard lock(m_queueLock);
            if (!m_bDecoding && (!m_bRenderScheduled || m_renderLost) && m_renderTasks.load() == 0)
                return;
        }
        std::this_thread::sleep_for(kTaskPoll);
    }
}

void CNetStreamPlay::Tidy()
{
    vq_mutex_guard lock(m_queueLock);
    for (__VQ_FRAME_S__* f : m_queue)
        std::free(f);
    m_queue.clear();
    std::free(m_heldKeyFrame);
    m_heldKeyFrame = nullptr;
    m_cachedBytes = 0;
    FreeDecodedLocked();
    m_shortageCount = 0;
    {
        vq_mutex_guard shortage(m_shortageLock);
        m_shortageLatch = 0;
    }
    m_statFrames = 0;
    m_statBytes = 0;
    m_statWindowStartMs = 0;
    m_inputFrameRate = 0;
    m_inputBitRate = 0;
    m_bDecoding = m_bRenderScheduled = false;
    m_bOverflow = m_bEndReached = m_bClearPending = m_bSkipUntil = false;
    {
        vq_mutex_guard time(m_timeLock);
        m_position = 0;
        ClearOutputStatsLocked();
    }
    m_bKeyOnly = m_bKeyOnlyUsed = false;
    m_bReverse = false;
    m_lastPNumber = 0;
    m_groupRefTime = -1;
    m_bGroupKey = false;
    m_bGroupReady = false;
    m_groupEvent.ResetEvent();
    m_decodedLimit = 2;
    m_nPlayMode = m_nPrevPlayMode = kPlayModeNormal;
    m_logChannel = -1;
    m_pacing = vq::RenderPacingState{};
    m_bTimerPending = m_bSingleStep = m_bBlackDrawn = false;
}

int CNetStreamPlay::StartPlay()
{
    m_videoDecode.WaitForKeyFrame();
    vq_mutex_guard lock(m_queueLock);
    m_bStarted = true;
    if (__VQ_PICTURE_S__* placeholder = m_render.Placeholder()) {
        vq_mutex_guard picture(m_pictureLock);
        if (!m_pShowPicture)
            m_pShowPicture = placeholder;
    }
    if (m_nPlayMode != kPlayModeNoInput)
        StartDecodeIfReadyLocked();
    if (!m_pSyncPlayInstance && !m_renderTarget)
        TriggerRenderWithoutLock();
    return 0;
}

int CNetStreamPlay::StopPlay()
{
    {
        vq_mutex_guard lock(m_queueLock);
        if (!m_bStarted)
            return 0;
        m_bStarted = false;
    }
    // Pending pacing timers run at once: their render runs see the stop and end.
    WithdrawTimers();
    WaitForTasks();
    CloseSound();
    Tidy();
    return 0;
}

int CNetStreamPlay::ClearFrameBuffer()
{
    vq_mutex_guard lock(m_queueLock);
    for (__VQ_FRAME_S__* f : m_queue)
        std::free(f);
    m_queue.clear();
    FreeDecodedLocked();
    m_cachedBytes = 0;
    m_bClearPending = true;
    m_bOverflow = false;
    return 0;
}

int CNetStreamPlay::ClearTime()
{
    vq_mutex_guard lock(m_timeLock);
    m_position = 0;
    ClearOutputStatsLocked();
    return 0;
}

int CNetStreamPlay::ClearFlag(_VQPLAY_FLAG_ flags)
{
    if (flags & VQPLAY_FLAG_RESOURCE_SHORTAGE) {
        m_shortageCount = 0;
        vq_mutex_guard lock(m_shortageLock);
        m_shortageLatch = 0;
    }
    return 0;
}

int CNetStreamPlay::LostPlay(const _LostPlayParam_*)
{
    {
        vq_mutex_guard lock(m_queueLock);
        m_bPaused = true;
    }
    WithdrawTimers();
    WaitForTasks();
    m_render.ReleaseRenderer();
    m_videoDecode.DestroyDecoder();
    {
        vq_mutex_guard lock(m_queueLock);
        FreeDecodedLocked();
    }
    FreeShowPicture();
    return 0;
}

int CNetStreamPlay::ResetPlay(const _ResetPlayParam_* param)
{
    LostPlay(nullptr);
    (void)param;
    m_render.BindWindow(m_render.Window());
    vq_mutex_guard lock(m_queueLock);
    m_bPaused = false;
    FreeDecodedLocked();
    StartDecodeIfReadyLocked();
    if (!m_pSyncPlayInstance && !m_renderTarget)
        TriggerRenderWithoutLock();
    return 0;
}

int CNetStreamPlay::SetPlayWnd(void* window)
{
    m_render.BindWindow(reinterpret_cast<uintptr_t>(window));
    vq_mutex_guard lock(m_queueLock);
    StartDecodeIfReadyLocked();
    return 0;
}

int CNetStreamPlay::SetPlayWndEx(void* window, const _SetPlayWndParam_* param)
{
    const char* text = nullptr;
    int number = 0;
    if (param) {
        if (param != &m_wndRecord) {
            m_wndRecordWindow = window;
            m_wndRecord = *param;
            m_bHaveWndRecord = true;
        }
        if (param->frameKey && *param->frameKey)
            SetFrameKey(param->frameKey);
        text = param->keyText;
        number = param->keyNumber;
        m_videoDecode.SetHardwareWish(param->noHardwareDecode == 0);
    }
    m_render.BindWindow(reinterpret_cast<uintptr_t>(window), text, number);
    vq_mutex_guard lock(m_queueLock);
    StartDecodeIfReadyLocked();
    return 0;
}

int CNetStreamPlay::RegisterPictureCallback(const PictureCallbackParam* param)
{
    // The placeholder may be on screen: forget it there before it is replaced.
    {
        __VQ_PICTURE_S__* placeholder = m_render.Placeholder();
        vq_mutex_guard lock(m_pictureLock);
        if (placeholder && m_pShowPicture == placeholder)
            m_pShowPicture = nullptr;
    }
    m_render.RegisterPictureCallback(param);
    vq_mutex_guard lock(m_queueLock);
    StartDecodeIfReadyLocked();
    return 0;
}

int CNetStreamPlay::RegisterManyCallbacks(const VQPlayManyCallbacks* callbacks)
{
    if (!callbacks)
        return -1;
    m_videoDecode.SetCallbacks(callbacks);
    m_render.SetRenderCallback(callbacks->render, callbacks->user);
    m_audio.SetCallbackSet(*callbacks);
    {
        vq_mutex_guard lock(m_queueLock);
        m_recorder.SetNotifyCallback(callbacks->recordNotify, callbacks->recordNotifyUser);
    }
    return 0;
}

int CNetStreamPlay::SetOsdString(int index, const __osd_info_t& info)
{
    return m_render.SetOsdString(index, info);
}

int CNetStreamPlay::GetPlayPicSize(int* width, int* height)
{
    return m_render.GetPlayPicSize(width, height);
}

int CNetStreamPlay::GetPlayMode()
{
    vq_mutex_guard lock(m_queueLock);
    return m_nPlayMode;
}

int CNetStreamPlay::SetPlayMode(int mode, int option)
{
    bool started;
    int current;
    {
        vq_mutex_guard lock(m_queueLock);
        started = m_bStarted;
        current = m_nPlayMode;
        // A live stream without a cushion plays at its own pace; it may still leave black.
        if (mode != kPlayModeNoInput && m_bRealTime && current != kPlayModeNoInput)
            return -1;
    }
    if (mode == kPlayModeNoInput) {
        if (current == kPlayModeNoInput)
            return 0;
        if (started) {
            StopPlay();
            {
                vq_mutex_guard lock(m_queueLock);
                m_nPrevPlayMode = current;
                m_nPlayMode = kPlayModeNoInput;
            }
            StartPlay();
        } else {
            vq_mutex_guard lock(m_queueLock);
            m_nPlayMode = kPlayModeNoInput;
        }
        return 0;
    }
    if (started && mode != current) {
        if (mode == kPlayModeRestart || mode == kPlayModeReverseRestart) {
            bool keyOnly, keyOnlyUsed;
            {
                vq_mutex_guard lock(m_queueLock);
                keyOnly = m_bKeyOnly;
                keyOnlyUsed = m_bKeyOnlyUsed;
            }
            StopPlay();
            {
                vq_mutex_guard lock(m_queueLock);
                if (mode == kPlayModeReverseRestart)
                    m_bReverse = true;
            }
            StartPlay();
            vq_mutex_guard lock(m_queueLock);
            m_nPlayMode = current;
            m_bKeyOnly = keyOnly;
            m_bKeyOnlyUsed = keyOnlyUsed;
        } else {
            vq_mutex_guard lock(m_queueLock);
            m_nPlayMode = mode;
            if (mode == kPlayModeStep)
                m_bSingleStep = true;
            m_bBlackDrawn = false;
        }
    }
    vq_mutex_guard lock(m_queueLock);
    const int resulting = m_nPlayMode;
    if (option == 2)
        m_bKeyOnly = resulting >= VQPLAY_MODE_FAST_8 && resulting <= VQPLAY_MODE_FAST_KEY_ONLY;
    else if (option == 1)
        m_bKeyOnly = false;
    else
        m_bKeyOnly = resulting >= VQPLAY_MODE_FAST_4 && resulting <= VQPLAY_MODE_FAST_KEY_ONLY;
    if (m_bKeyOnly)
        m_bKeyOnlyUsed = true;
    return 0;
}

uint64_t CNetStreamPlay::QueueCount()
{
    vq_mutex_guard lock(m_queueLock);
    return m_queue.size();
}

int64_t CNetStreamPlay::CachedBytes()
{
    vq_mutex_guard lock(m_queueLock);
    return m_cachedBytes;
}

uint64_t CNetStreamPlay::QueueLimit()
{
    vq_mutex_guard lock(m_queueLock);
    return m_queueLimit;
}

size_t CNetStreamPlay::DecodedCount()
{
    vq_mutex_guard lock(m_queueLock);
    return m_decoded.size();
}

bool CNetStreamPlay::OverflowFlag()
{
    vq_mutex_guard lock(m_queueLock);
    return m_bOverflow;
}

bool CNetStreamPlay::RealTime()
{
    vq_mutex_guard lock(m_queueLock);
    return m_bRealTime;
}

int CNetStreamPlay::CushionMs()
{
    vq_mutex_guard lock(m_queueLock);
    return m_cushion.CushionMs();
}

uint64_t CNetStreamPlay::Position()
{
    vq_mutex_guard lock(m_timeLock);
    return m_position;
}

std::string CNetStreamPlay::QueuedTypes()
{
    vq_mutex_guard lock(m_queueLock);
    std::string types;
    for (const __VQ_FRAME_S__* f : m_queue)
        types.push_back(f ? static_cast<char>(f->frame_head.FrameType) : '\0');
    return types;
}

uint8_t CNetStreamPlay::FrontFlags()
{
    vq_mutex_guard lock(m_queueLock);
    return !m_queue.empty() && m_queue.front() ? m_queue.front()->frame_head.Flags : 0;
}
