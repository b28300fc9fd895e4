// The working play instance: frames come in through InputNetFrame (live view and
// playback callbacks through VQPlayInputNetFrame, or a file reader), are checked, copied
// with normalised start codes into the input queue, and decoded one at a time on the
// worker pool into the decoded list, from which the render side takes its pictures.
//
// Locks: the queue lock guards the queue, the decoded list and every task and state
// flag; the time lock guards the position; the picture lock the picture on screen; the
// shortage lock the shortage latch. The queue lock may be held while the time or picture
// lock is taken, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "sync/CSysEvent.h"
#include "stream/CushionEstimator.h"
#include "audio/AudioRenderWrapper.h"
#include "core/PlayInstance.h"
#include "stream/RenderPacing.h"
#include "stream/StreamRender.h"
#include "record/StreamRecorder.h"
#include "decode/VideoDecodeWrapper.h"
#include "sync/vq_mutex.h"

class CNetStreamPlay;
class CSysMMTimerMngr;

namespace vq {

// The render side of a stream player (pacing and drawing). While one is attached the
// instance counts as having a window: its frames are decoded and each new picture is
// announced here.
class IStreamRenderTarget {
public:
    virtual ~IStreamRenderTarget() = default;
    // A picture was appended to the decoded list. Called with the queue lock held: take
    // pictures later (TakeDecodedPicture), never from inside this call.
    virtual void OnPictureDecoded(CNetStreamPlay& player) = 0;
};

} // namespace vq

class CNetStreamPlay : public CPlayInstance {
public:
    static constexpr uint64_t kDefaultQueueLimit = 250;
    static constexpr uint64_t kOverflowEntries = 200;
    static constexpr uint64_t kLowAgainEntries = 100;
    static constexpr int64_t kMaxCachedBytes = 419430400;
    static constexpr uint32_t kMaxFrameSize = 0xFFFFFF;
    static constexpr int kPlayModeNormal = VQPLAY_MODE_NORMAL;
    static constexpr int kPlayModeNoInput = VQPLAY_MODE_BLACK;
    static constexpr int kPlayModeRestart = VQPLAY_MODE_RESTART;
    static constexpr int kPlayModePause = VQPLAY_MODE_PAUSE;
    static constexpr int kPlayModeStep = VQPLAY_MODE_STEP;
    static constexpr int kPlayModeReverseRestart = VQPLAY_MODE_REVERSE_RESTART;

    CNetStreamPlay();
    ~CNetStreamPlay() override;

    int SetNetPlayBufNum(int count) override;
    int StartPlay() override;
    int StopPlay() override;
    // 0 taken or dropped by rule; -1 refused (malformed record, sound frame whose pack
    // length does not divide it, no memory) or taken while more than 200 frames wait; -2
    // refused while a group drives the instance and it is not started.
    int InputNetFrame(__VQ_FRAME_S__* frame, int length) override;
    int SetCushionRange(signed char enable, int ms) override;
    int SetCallbackMessage(void* window, unsigned int message, void* user) override;
    int SetCallbackMessageEx(MessageCallback callback, void* user) override;
    int SetCallbackMessageV1(const _SetCallbackMessageV1Param_* param) override;
    int SetCrossDayCallbackMessageEx(MessageCallback callback, void* user) override;
    int ClearFrameBuffer() override;
    int ClearTime() override;
    int ClearFlag(_VQPLAY_FLAG_ flags) override;
    int LostPlay(const _LostPlayParam_* param) override;
    int ResetPlay(const _ResetPlayParam_* param) override;

    // Window and drawing (the render part).
    int SetPlayWnd(void* window) override;
    int SetPlayWndEx(void* window, const _SetPlayWndParam_* param) override;
    int RegisterPictureCallback(const PictureCallbackParam* param) override;
    int RegisterManyCallbacks(const VQPlayManyCallbacks* callbacks) override;
    int SetOsdString(int index, const __osd_info_t& info) override;
    int GetPlayPicSize(int* width, int* height) override;
    // The renderer's drawing, text and view operations (what a renderer-less instance
    // answers is in each forwarder).
    int RemoveOsdstring(int index) override;
    int GetAllOsdstring(__osd_info_t* infos, bool* used) override;
    int RegisterDrawFun(VQPlayDrawCallback callback, void* user, void* second) override;
    int AdjustViewArea(int left, int second, int third, int bottom) override;
    int RenderActualProportion(int mode) override;
    int FishSetMode(vqFISHEYE_COMB_TYPE_E mode) override;
    int FishControl(_FISH_CONTROL_REQ_S_* request) override;
    int SetZoomCallback(const VQPlayZoomCallbackParam* param) override;
    int WindowInZoomStatus() override;
    int RegisterSdkwrapperDrawCallback(void* callback, void* user) override;
    int SurfaceChange(uintptr_t value) override;
    int SetScaleSize(int size) override;
    int VideoMouseEvent(int event, float x, float y, float z) override;
    void RenderNotify(uintptr_t value) override;
    int UploadPictureFromMemory(const void* data, int length) override;
    int DeletePicture(int pictureId) override;
    int SetColor(const vq_color* color) override;
    int DrawLine(const vq_rect* rects, int count) override;
    int DrawRect(const vq_rect* rects, int count) override;
    int DrawSolidRect(const vq_rect* rects, int count, float alpha) override;
    int DrawHollowCircle(const vq_rect* rects, int count) override;
    int DrawText(const char* text, const vq_rect* rect) override;
    int DrawPicture(int pictureId, const vq_rect* rect, float alpha) override;
    // 0; -1 for any mode but 49 on a real-time instance (a stream without a cushion).
    int SetPlayMode(int mode, int option) override;
    int GetPlayMode() override;

    // Render pacing: pool and timer callbacks; `arg` is the instance.
    static intptr_t RenderWorkItem(void* arg);
    static intptr_t RenderDropWorkItem(void* arg);
    static int TimeLineRenderWorkItem(void* arg);
    // Shows the next decoded picture (or redraws); the queue lock's unlock result (0).
    int Render(bool drop);
    // A renderer out of resources (-2) is counted and logged under the caller's name.
    void CountRenderShortage(int rc, const char* caller);
    // The timer manager the pacing uses (the library's by default); set before StartPlay.
    void SetTimerManager(CSysMMTimerMngr* timers);
    // Due time (engine clock, ms) of the armed pacing timer when no render task is under
    // way, else false: the instance waits for its clock.
    bool WaitingForTimer(uint64_t* dueMs);
    vq::VideoRenderWrapper& RenderPart() { return m_render; }

    // Sound: the audio part plays the stream's sound frames while sound is open.
    int OpenSound() override;
    int CloseSound() override;
    int SetPlayVolume(int volume) override;
    int GetPlayVolume() override;
    int SetMute(bool mute) override;
    int GetMute() override;
    int RegisterSetAudioDbCallback(VQPlayAudioDbCallback callback, void* user) override;
    // The audio part, for observation by tests.
    AudioRenderWrapper& AudioPart() { return m_audio; }

    // Local recording and capture (defined in record/).
    int StartlocalrecordFile(VQFILE_INFO* info) override;
    int StartlocalrecordFileEx(VQFILE_INFO_EX* info) override;
    int StopLocalRecord(uint64_t& begin, uint64_t& end) override;
    int SwitchRecordFile(const _SwitchRecordFileParam_* param) override;
    int CapturePicture(const char* path) override;
    int CapturePictureBuf(VQPlayCaptureBufCallback callback, void* user, int format) override;
    int SetCapturePictureCallback(VQPlayCaptureCallback callback, void* user, int format) override;

    // Information: position, output and input statistics, queue count.
    uint64_t GetCurPlayedTime() override;
    int GetFrameRate(signed char unused) override;
    int GetBitRate(signed char unused) override;
    int GetFrameInfo(VQPlayFrameInfo* info) override;
    int GetNetFrameInfo(VQPlayFrameInfo* info) override;
    int GetNetPlayBufNum() override;

    // Group play, the member side. A member (m_pSyncPlayInstance set) does not pace
    // itself: after decoding or showing a picture it reports its next picture's time to
    // the group and signals its group event; the group decides when it draws.
    struct GroupReport {
        uint64_t time; // UINT64_MAX: none, the member has reached its end
        bool key;
        bool ready;
    };
    enum class GroupDraw { Next, Current, Black };
    void SetSyncPlayInstance(CPlayInstance* group);
    CPlayInstance* SyncPlayInstance();
    GroupReport GroupReference();
    // Manual reset; set by the member when it reports.
    CSysEvent& GroupEvent() { return m_groupEvent; }
    // Under the queue lock: when no render run is under way, marks one and returns true.
    bool TryMarkRenderScheduled();
    // The group's order to draw, given after TryMarkRenderScheduled succeeded: the next
    // picture, the picture on screen again, or black. Runs on the pool; a run that cannot
    // start clears the mark.
    void StartGroupDraw(GroupDraw what);
    int RenderWithCurrentPicture();
    int RenderWithBlack();
    // The end of a group's render run: the shortage counted, the next run allowed,
    // the first-picture message once something was drawn.
    void EndGroupRender(int rc, bool drawn, const char* caller);
    static intptr_t RenderWithCurrentPictureWorkItem(void* arg);
    static intptr_t RenderWithBlackWorkItem(void* arg);
    static int TimeLineRenderWithCurrentPictureWorkItem(void* arg);
    static int TimeLineRenderWithBlackWorkItem(void* arg);

    // Takes the next decodable frame into `frame` (left null when none, and when the next
    // decode run drains the decoder instead); returns true when the queue drained below
    // 100 entries after an overflow.
    virtual bool GetFrame(__VQ_FRAME_S__*& frame);
    virtual void SendMsgToPlayWnd(int message);

    // The decode task of the worker pool; `arg` is the instance.
    static intptr_t DecodeWorkItem(void* arg);
    void Decode();

    // Render side.
    void SetRenderTarget(vq::IStreamRenderTarget* target);
    // Removes the oldest decoded picture (the caller frees it with ZKFreePicture) and
    // resumes decoding when the list has room again; null when none is waiting.
    __VQ_PICTURE_S__* TakeDecodedPicture();
    // Base64 text of the frame key (from the window record); empty or null clears it.
    void SetFrameKey(const char* base64);

    // State seen by tests and the render side.
    uint64_t QueueCount();
    int64_t CachedBytes();
    uint64_t QueueLimit();
    size_t DecodedCount();
    bool OverflowFlag();
    bool RealTime();
    int CushionMs();
    uint64_t Position();
    int64_t ShortageCount() const { return m_shortageCount.load(); }
    // Types and flags of the queued frames, front first ('\0' for an end marker).
    std::string QueuedTypes();
    uint8_t FrontFlags();

protected:
    void Tidy();
    // The next frame handed in starts a new file: the decoder gives out every picture it
    // keeps back before that frame is decoded.
    void DrainBeforeNextInput();
    // Under the queue lock: true once, when the end of the stream was reached and its last
    // picture shown (message 11 is then due).
    bool EndShownLocked();
    // The queue lock is held.
    void StartDecodeIfReadyLocked();
    bool HasWindowLocked() { return m_renderTarget != nullptr || m_render.HasWindow(); }
    void NoteShortage();
    // 0 scheduled or nothing to do; -1 not started, paused or already scheduled.
    int TriggerRenderWithoutLock();
    void PostRenderLocked(bool drop);
    void ArmTimerLocked(uint64_t dueMs);
    // Withdraws the pacing timers this instance armed (they run at once and see the stop).
    void WithdrawTimers();
    void WaitForTasks();
    void FreeDecodedLocked();
    // Frees the picture on screen unless it is the placeholder; forgets it either way.
    void FreeShowPicture();
    // Group member: report the first decoded picture, or the end when nothing is left.
    // The queue lock is held.
    void ReportToGroupLocked();
    // Render task, step of the output statistics; the time lock is held.
    void CountOutputLocked(const __VQ_PICTURE_S__& picture);
    void ClearOutputStatsLocked();

    // Queue state (queue lock).
    vq_mutex m_queueLock;
    std::deque<__VQ_FRAME_S__*> m_queue;
    int64_t m_cachedBytes = 0;
    uint64_t m_queueLimit = kDefaultQueueLimit;
    std::list<__VQ_PICTURE_S__*> m_decoded;
    size_t m_decodedLimit = 2;
    __VQ_FRAME_S__* m_heldKeyFrame = nullptr;
    bool m_bRealTime = true;
    bool m_bStarted = false;
    bool m_bPaused = false;
    bool m_bDecoding = false;
    bool m_bRenderScheduled = false;
    bool m_bOverflow = false;
    bool m_bEndReached = false;
    bool m_bEndReported = false;
    bool m_bDrainRun = false; // GetFrame stopped at an end: this decode run drains
    bool m_bDrainAtNextInput = false;
    std::deque<const __VQ_FRAME_S__*> m_drainBefore; // queued first frames of the next files
    bool m_bClearPending = false;
    bool m_bSkipUntil = false;
    bool m_bKeyOnly = false;
    bool m_bKeyOnlyUsed = false;
    bool m_bReverse = false;
    bool m_bFirstPictureShown = false;
    uint32_t m_lastPNumber = 0;
    int m_logChannel = -1;
    int m_nPlayMode = kPlayModeNormal;
    int m_nPrevPlayMode = kPlayModeNormal;
    int64_t m_groupRefTime = -1;
    bool m_bGroupKey = false;
    CPlayInstance* m_pSyncPlayInstance = nullptr; // the group that drives this instance
    bool m_bGroupReady = false;
    CSysEvent m_groupEvent{1, 0};

    // Position (time lock).
    vq_mutex m_timeLock;
    uint64_t m_position = 0;

    // Picture on screen (picture lock); owned by the render side.
    vq_mutex m_pictureLock;
    __VQ_PICTURE_S__* m_pShowPicture = nullptr;

    // Resource shortage.
    std::atomic<int64_t> m_shortageCount{0};
    vq_mutex m_shortageLock;
    int64_t m_shortageLatch = 0;

    // Cushion of network streams and input statistics (queue lock).
    vq::CushionEstimator m_cushion;
    int m_statFrames = 0;
    int64_t m_statBytes = 0;
    int64_t m_statWindowStartMs = 0;
    int m_inputFrameRate = 0;
    int m_inputBitRate = 0;

    // Messages.
    void* m_msgWindow = nullptr;
    unsigned int m_msgNumber = 0;
    void* m_msgUser = nullptr;
    MessageCallback m_msgCallback = nullptr;
    MessageCallback m_crossDayCallback = nullptr;
    void* m_crossDayUser = nullptr;
    _SetCallbackMessageV1Param_ m_callbackV1{};

    VideoDecodeWrapper m_videoDecode;
    vq::IStreamRenderTarget* m_renderTarget = nullptr;

    // Render part and pacing (queue lock, except where said).
    vq::VideoRenderWrapper m_render;
    vq::RenderPacingState m_pacing;
    bool m_bTimerPending = false;
    bool m_bSingleStep = false;
    bool m_bBlackDrawn = false; // mode 49: the next black picture waits 30 ms
    std::atomic<bool> m_renderLost{false}; // a timer could not start its render run
    CSysMMTimerMngr* m_timers = nullptr;
    std::atomic<CSysMMTimerMngr*> m_timersArmed{nullptr}; // the manager holding our timers
    std::atomic<int> m_renderTasks{0}; // posted render runs not yet finished
    std::atomic<uint64_t> m_timerDueMs{0}; // armed pacing timer; 0 = none
    __VQ_PICTURE_S__ m_blackPicture{};
    uint8_t m_blackPixels[32 * 32 * 3 / 2] = {};
    uint32_t m_lastCountedFrameNo = UINT32_MAX; // output statistics (time lock)
    int m_outFrames = 0;
    int64_t m_outBytes = 0;
    uint64_t m_outWindowStartMs = 0;
    uint8_t m_lastKeyTypes[2] = {0, 0};
    VQPlayFrameInfo m_outInfo{};
    void* m_wndRecordWindow = nullptr;
    _SetPlayWndParam_ m_wndRecord{};
    bool m_bHaveWndRecord = false;
    std::string m_frameKey; // secret: cleared when replaced and on destruction

    // Sound. The sound lock orders the open mark against the frames handed to the audio
    // part, so nothing is played after CloseSound returns; it is never held while the
    // queue lock is taken.
    vq_mutex m_soundLock;
    bool m_bSoundOpen = false;
    AudioRenderWrapper m_audio;
    std::vector<__VQ_FRAME_S__*> m_soundFrames; // taken from the queue, for the audio part

private:
    int ActOnControlFrame(uint32_t number);
    // The play mode, read under the queue lock.
    int PlayModeLocked();
    // Time of the picture on screen, else the position.
    uint64_t ReferenceTime();
    void CountInput(const VQFrameHead& head);
    void DropOverflowLocked();
    void ClearFrameKey();
    // Hands the sound frames GetFrame took to the audio part (when sound is still open)
    // and frees them. Called without the queue lock.
    void PlaySoundFrames();

protected:
    // Recording taps of the intake (queue lock not held): the caller's frame is recorded
    // instead of queued while recording at the input without a window (true: taken), and
    // is still recorded while a resource shortage refuses frames.
    bool RecordInputWithoutWindow(__VQ_FRAME_S__* frame);
    void RecordInputDuringShortage(__VQ_FRAME_S__* frame);
    // After a start at the input: records the queued frames; without a window frees them.
    void RecordQueuedFramesLocked();
    // A decoded picture goes to the capture callback when one is set (true: the picture was
    // taken and freed).
    bool CaptureDecodedPicture(__VQ_PICTURE_S__* picture);
    // Capture of the picture on screen: 0 or -1.
    int CaptureShownPicture(_CAPTURE_CALLBACK_PARAM_& request);

    // Capture callback (queue lock).
    VQPlayCaptureCallback m_captureCallback = nullptr;
    void* m_captureUser = nullptr;
    int m_captureFormat = 0;
    // Recording state (queue lock); declared last so that it closes its file first.
    vq::CStreamRecorder m_recorder{[this](int message) { SendMsgToPlayWnd(message); }};
};
