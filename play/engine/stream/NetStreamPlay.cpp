// The stream player's life: construction and the black picture, the settings and
// callbacks of the play interface, start, stop, clear and reset, the window and the play
// mode. The intake, decode, render, sound, drawing, capture, recording and group sides
// live in the NetStream*.cpp files beside this one.
#include "stream/NetStreamPlay.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <openssl/crypto.h>

#include "core/PlayConfig.h"
#include "decode/StandardFrame.h"
#include "toolkit/vq_frame_head.h"
#include "util/Base64.h"

namespace {

constexpr auto kTaskPoll = std::chrono::milliseconds(3);
constexpr int kBlackSide = 32;

} // namespace

CNetStreamPlay::CNetStreamPlay() : m_render(CPlayConfig::Instance().m_nRenderKind)
{
    m_nKind = VQPLAY_KIND_NET_STREAM;
    // The black picture: 32 x 32 I420, Y 0, U and V 128.
    std::memset(m_blackPixels + kBlackSide * kBlackSide, 128, kBlackSide * kBlackSide / 2);
    m_blackPicture.head = vq::MakeVideoFrameHead(VQ_FRAME_I, 1 /* H.264 */, 0, 0, 0, VQVideoHead{kBlackSide, kBlackSide, 25, 0, 0});
    __VQ_DEC_FRAME_S__& dec = m_blackPicture.dec;
    dec.plane0 = m_blackPixels;
    // The three planes share one buffer of 32 * 32 * 3 / 2 = 1536 bytes: Y takes bytes 0 to 1023,
    // U starts at 1024 and V at 1024 + 256 = 1280. The buffer's member initialiser supplies the
    // zeros of the Y plane.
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
    // Tidy frees the queue and the decoded list but leaves the picture on screen and the frame key
    // alone, so the next two calls release those.
    Tidy();
    FreeShowPicture();
    ClearFrameKey();
}

void CNetStreamPlay::FreeShowPicture()
{
    __VQ_PICTURE_S__* placeholder = m_render.Placeholder();
    vq_mutex_guard lock(m_pictureLock);
    // The placeholder belongs to the render part and StartPlay only lends it to m_pShowPicture, so
    // it is recognised by its address and forgotten without being freed.
    if (m_pShowPicture != placeholder)
        ZKFreePicture(m_pShowPicture);
    m_pShowPicture = nullptr;
}

void CNetStreamPlay::ClearFrameKey()
{
    // clear() only sets the length to zero and leaves the bytes in memory, so they are wiped
    // first, while size() still covers them.
    OPENSSL_cleanse(m_frameKey.data(), m_frameKey.size());
    m_frameKey.clear();
}

void CNetStreamPlay::SetFrameKey(const char* base64)
{
    std::string key = base64 && *base64 ? vq::Base64Decode(base64) : std::string();
    vq_mutex_guard lock(m_queueLock);
    // The wipe must come before the swap: afterwards the old storage belongs to the local string,
    // which releases it on return.
    ClearFrameKey();
    m_frameKey.swap(key); // `key` now holds the cleared old key's storage
}

int CNetStreamPlay::SetNetPlayBufNum(int count)
{
    vq_mutex_guard lock(m_queueLock);
    // Only a count above 250 is taken; anything else is ignored and still answers 0. A call with
    // 300 sets the limit to 300, and a later call with 100 leaves it there.
    if (count > static_cast<int>(kDefaultQueueLimit))
        m_queueLimit = static_cast<uint64_t>(count);
    return 0;
}

int CNetStreamPlay::SetCushionRange(signed char enable, int)
{
    vq_mutex_guard lock(m_queueLock);
    // Zero means no cushion, which makes this a real-time stream, and SetPlayMode then refuses
    // most mode changes. The millisecond argument is not used.
    m_bRealTime = enable == 0;
    return 0;
}

int CNetStreamPlay::SetCallbackMessage(void* window, unsigned int message, void* user)
{
    vq_mutex_guard lock(m_queueLock);
    m_msgWindow = window;
    m_msgNumber = message;
    // SetCallbackMessageEx writes this same user pointer, so whichever of the two is called last
    // decides what the message callback receives.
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
        // Callback and user pointer are copied together so that they come from the same state, and
        // the call is made after this guard is released. A slow callback therefore does not hold
        // up the intake or decoding through this guard.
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
    // Targets are notified with the queue lock held, so once this returns the previous target
    // receives no further call.
    vq_mutex_guard lock(m_queueLock);
    m_renderTarget = target;
}

void CNetStreamPlay::NoteShortage()
{
    // Each shortage is counted, but the latch lets only the first one send a message until Tidy or
    // ClearFlag resets it: three in a row give a count of 3 and one message. The message goes out
    // after the shortage lock is released, because sending takes the queue lock and Tidy takes
    // these two locks in the opposite order.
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

// Polls every 3 ms until no decode or render run is left. The caller must not hold the queue lock,
// since the tasks need it to finish, and must first clear m_bStarted or set m_bPaused so that new
// work does not keep arriving. A scheduled mark is disregarded when m_renderLost is set, because
// the run it stands for never started.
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

// Returns the stream state to that of a new instance. It resets the task flags outright, so
// outside the constructor it may run only after WaitForTasks. The started and paused marks, queue
// limit, cushion setting, callbacks and picture on screen are kept.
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
    m_bEndReported = m_bDrainRun = m_bDrainAtNextInput = false;
    // These entries point at frames of the queue just freed. Left in place, one could match a new
    // frame that happens to get the same address.
    m_drainBefore.clear();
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
    // Each stop therefore ends in normal mode, and SetPlayMode has to write the mode it wants
    // after StopPlay.
    m_nPlayMode = m_nPrevPlayMode = kPlayModeNormal;
    m_logChannel = -1;
    m_pacing = vq::RenderPacingState{};
    m_bTimerPending = m_bSingleStep = m_bBlackDrawn = false;
}

void CNetStreamPlay::DrainBeforeNextInput()
{
    vq_mutex_guard lock(m_queueLock);
    m_bDrainAtNextInput = true;
}

int CNetStreamPlay::StartPlay()
{
    m_videoDecode.WaitForKeyFrame();
    vq_mutex_guard lock(m_queueLock);
    m_bStarted = true;
    if (__VQ_PICTURE_S__* placeholder = m_render.Placeholder()) {
        vq_mutex_guard picture(m_pictureLock);
        // A picture left from an earlier run stays on screen across a restart; the placeholder
        // only fills an empty place.
        if (!m_pShowPicture)
            m_pShowPicture = placeholder;
    }
    if (m_nPlayMode != kPlayModeNoInput)
        StartDecodeIfReadyLocked();
    // A group member is drawn when its group decides, and an attached render target does its own
    // pacing, so only an independent player starts its render run here.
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

// Unlike Tidy this may run during play: it does not wait for tasks, so it leaves their flags, the
// held key frame and the statistics untouched. The byte count is zeroed together with the queue it
// measures.
int CNetStreamPlay::ClearFrameBuffer()
{
    vq_mutex_guard lock(m_queueLock);
    for (__VQ_FRAME_S__* f : m_queue)
        std::free(f);
    m_queue.clear();
    m_drainBefore.clear();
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
        // Reopens the latch, so the next shortage sends its message again.
        m_shortageLatch = 0;
    }
    return 0;
}

// Gives up the renderer, the decoder and the pictures but keeps the queued frames and the started
// mark, so that ResetPlay can carry on. Pausing and waiting come first because a running task may
// still be using the renderer or decoder.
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
    // The pause must be lifted before the render trigger below, which refuses a paused instance.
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
    // Frames are decoded only while there is a window or render target, so binding one may be what
    // the waiting frames needed.
    StartDecodeIfReadyLocked();
    return 0;
}

int CNetStreamPlay::SetPlayWndEx(void* window, const _SetPlayWndParam_* param)
{
    const char* text = nullptr;
    int number = 0;
    if (param) {
        // The caller may pass the stored record itself, in which case there is nothing to save.
        if (param != &m_wndRecord) {
            m_wndRecordWindow = window;
            m_wndRecord = *param;
            m_bHaveWndRecord = true;
        }
        // An empty key here keeps the one already set, whereas SetFrameKey called directly with
        // empty text clears it.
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

// Mode kPlayModeNoInput and the two restart modes go through a full stop and start on a running
// player; other modes are just stored. Before StartPlay only kPlayModeNoInput is stored, though
// the key-only flag is still worked out at the end.
int CNetStreamPlay::SetPlayMode(int mode, int option)
{
    bool started;
    int current;
    {
        // The state is copied and the lock released, because StopPlay waits for tasks that need
        // this lock.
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
                // The mode is written between stop and start: StopPlay resets it to normal, and
                // StartPlay reads it to decide whether to begin decoding.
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
                // Saved because StopPlay clears both flags through Tidy.
                vq_mutex_guard lock(m_queueLock);
                keyOnly = m_bKeyOnly;
                keyOnlyUsed = m_bKeyOnlyUsed;
            }
            StopPlay();
            {
                vq_mutex_guard lock(m_queueLock);
                // Set after the stop, which clears it; a plain restart thus runs forward.
                if (mode == kPlayModeReverseRestart)
                    m_bReverse = true;
            }
            StartPlay();
            vq_mutex_guard lock(m_queueLock);
            // A restart is a command and not a lasting mode, so the mode in force before it is put
            // back.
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
    // The key-only choice follows the mode actually in force, not the one requested. Both range
    // tests compare the constants by value, so they depend on the numeric order of the fast modes.
    const int resulting = m_nPlayMode;
    if (option == VQPLAY_KEY_ONLY_FROM_FAST_8)
        m_bKeyOnly = resulting >= VQPLAY_MODE_FAST_8 && resulting <= VQPLAY_MODE_FAST_KEY_ONLY;
    else if (option == VQPLAY_KEY_ONLY_NEVER)
        m_bKeyOnly = false;
    else
        m_bKeyOnly = resulting >= VQPLAY_MODE_FAST_4 && resulting <= VQPLAY_MODE_FAST_KEY_ONLY;
    // This mark stays set when key-only play ends; only Tidy clears it, and a restart carries it
    // over.
    if (m_bKeyOnly)
        m_bKeyOnlyUsed = true;
    return 0;
}

