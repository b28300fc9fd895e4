/*
 * Runs the life of a remote playback job. One pooled task loops through login wait, stream pass
 * and cleanup, and during a binary pass a second task sends what PushMsg has queued. The queue
 * accepts messages only between the start of that sender and CloseSequence, which waits for the
 * sender before it closes the socket. The caller's stop and the connection's stop both end in
 * halt(), which signals the waits and then blocks until the loop has finished.
 */
#include "vq_record_play/DevRecordPlay.h"

#include <climits>
#include <cstring>

#include "jw_task.h"
#include "vq_common/dev_job_registry.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/job_thread.h"
#include "VQNetStream.h"

namespace vqnet {

namespace {

// The control texts by code + 1.
const char* const kControlTexts[28] = {
    "unknown",          "normal",           "I continuous",     "I skip 1",         "I skip 2",
    "I skip 3",         "I skip 4",         "I skip 5",         "I skip 6",         "I skip 7",
    "I skip 8",         "empty",            "empty",            "empty",            "empty",
    "empty",            "empty",            "empty",            "empty",            "empty",
    "empty",            "reverse I continuous", "reverse I skip 1", "reverse I skip 2", "reverse I skip 3",
    "reverse I skip 4", "reverse I skip 5", "reverse I skip 6",
};

const char* status_name(unsigned code)
{
    switch (code) {
    case kPlayClosed: return "VQNetMsgRecordPlayClosed";
    case kPlayNoData: return "VQNetMsgRecordPlayNoData";
    case kPlayWaitLogin: return "VQNetMsgRecordPlayWaitLogin";
    case kPlayOpenStream: return "VQNetMsgRecordPlayOpenStream";
    case kPlayOpenSuccess: return "VQNetMsgRecordPlayOpenStreamSuccess";
    case kPlayOpenFail: return "VQNetMsgRecordPlayOpenStreamFail";
    case kPlayDevicePlayback: return "VQNetMsgRecordPlayDevicePlayback";
    case kPlayDiskFormat: return "VQNetMsgRecordPlayHDDFormat";
    case kPlayNoBandwidth: return "VQNetMsgNoBandWidth";
    case kPlayRecordEnd: return "VQNetMsgRecordPlayIFrameEnd";
    case kPlayNoAuth: return "VQNetMsgNoPlaybackAuth";
    case kPlayDiskChanging: return "VQNetMsgIsModifyHdd";
    case kPlayActivateFailed: return "VQMetMsgPreviewActivateFaile";
    case kPlayFrameArrive: return "VQNetMsgRecordPlayNetworkFrameArrive";
    case kPlayOverMaxPlayback: return "VQNetMsgOverMaxPlaybackNum";
    default: return "";
    }
}

} // namespace

record_play_timing& remote_play_timing()
{
    static record_play_timing timing;
    return timing;
}

const char* get_playback_control_msg(unsigned code)
{
    if (code > 26)
        return "err msg";
    return kControlTexts[code + 1];
}

// Codes 0 to 9 are their own speed and 20 to 26 become -1 to -7; 10 to 19 and anything above 26
// give 0.
int playback_speed_of(unsigned code)
{
    if (code <= 9)
        return static_cast<int>(code);
    if (code >= 20 && code <= 26)
        return 19 - static_cast<int>(code);
    return 0;
}

DevRecordPlayWrapper::DevRecordPlayWrapper(DevConnection* connection)
    : m_conn(connection), m_socket(connection, "playback"), m_keyFetcher(std::make_shared<GetPrivateKey>(connection))
{
    std::lock_guard<std::mutex> lock(connection->mutex);
    m_name = connection->log_tag;
}

DevRecordPlayWrapper::~DevRecordPlayWrapper()
{
    // The job's tasks use the members of this object, so they have to end before it goes. Without
    // a Start there is no m_job.
    if (m_job)
        m_job->stop();
    FreeQueue();
    if (!m_extraJson.empty())
        std::memset(&m_extraJson[0], 0, m_extraJson.size());
}

bool DevRecordPlayWrapper::Start(const VQNetRecordPlayParamV2& request, bool request_mode)
{
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] user call start remote play\n",
                     m_name.c_str(), static_cast<int>(request.channel), static_cast<void*>(this));
    m_channel = request.channel;
    m_requestMode = request_mode;
    m_request = request;
    // The texts are the caller's until the start returns: the job keeps copies.
    m_extraJson = request.extra_json ? request.extra_json : "";
    // An empty extra text is passed on as null, whereas an empty record type array stays a pointer
    // to empty text.
    m_request.extra_json = m_extraJson.empty() ? nullptr : m_extraJson.c_str();
    m_recordTypeArray = request.record_type_array ? request.record_type_array : "";
    m_request.record_type_array = request.record_type_array ? m_recordTypeArray.c_str() : nullptr;
    m_reconnect = true;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_sending = false;
        m_resumeTime = 0;
        std::memset(m_lastFrameHeader, 0, sizeof m_lastFrameHeader);
    }
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_endOfData = false;
        // Makes the first RecvStream ask for data as soon as the stream is open.
        m_requestPending = true;
    }
    m_keyFetcher->channel = request.channel;
    // The connection's stop ends the job first; the handle stays for the caller's stop.
    m_job = m_conn->jobs.join([this] { halt(); });
    if (jw_task_add(&DevRecordPlayWrapper::RecordPlayFun, this) != 0) {
        m_reconnect = false;
        // m_threadStarted is still false here, so halt() skips its wait for m_playFinished, which
        // no thread would set.
        m_job->stop();
        return false;
    }
    m_threadStarted = true;
    return true;
}

void DevRecordPlayWrapper::Stop()
{
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] user call stop remote play\n",
                     m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
    if (m_job)
        m_job->stop(); // runs halt() once, unless the connection's stop ran it already
    FreeQueue();
}

// Ends the job from outside its playback thread: the last step waits for an event that this very
// thread sets, so running it there would never return.
void DevRecordPlayWrapper::halt()
{
    {
        std::lock_guard<std::mutex> lock(m_haltMutex);
        m_halted = true;
    }
    m_framesArriving = false;
    // Both are set before the socket is shut down, so that the loop takes the broken link as the
    // end and does not open another stream.
    m_reconnect = false;
    m_stopEvent.SetEvent();
    m_keyFetcher->stop();
    {
        // The lock and the flag keep this from touching a socket that CloseSocket has already
        // closed. The playback thread does the closing itself.
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socketOpen)
            m_socket.KillSocket(__LINE__);
    }
    m_queueSemaphore.Post(5);
    if (m_threadStarted)
        m_playFinished.WaitEvent(CSysEvent::kInfinite);
}

intptr_t DevRecordPlayWrapper::RecordPlayFun(void* job)
{
    const job_thread_mark mark(job);
    static_cast<DevRecordPlayWrapper*>(job)->RecordPlay();
    return 0;
}

// Sleeps on the stop event and only polls the login, so a stop is answered at once and a login
// within one step, 100 ms by default. The final check catches a stop that came while the login was
// already there.
bool DevRecordPlayWrapper::waitForLogin()
{
    while (!m_conn->login_event.WaitEvent(0)) {
        if (m_stopEvent.WaitEvent(remote_play_timing().login_step_ms) == 1)
            return false;
    }
    return !stopping();
}

// Each turn is one connection attempt with its cleanup. The loop ends on a stop or when
// report_refusal has cleared m_reconnect; a lost link just leads to the next turn.
void DevRecordPlayWrapper::RecordPlay()
{
    while (m_reconnect) {
        if (!m_conn->login_event.WaitEvent(0))
            notify_status(kPlayWaitLogin);
        if (!waitForLogin())
            break;
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] start remote play by auto_reconnect\n",
                         m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
        if (m_conn->is_media()) {
            notify_status(kPlayOpenStream);
            if (OpenStream()) {
                vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] open stream success\n",
                                 m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
                notify_status(kPlayOpenSuccess);
                // A signal left from the previous pass would let CloseSequence close the socket
                // while the new sender still writes.
                m_sendFinished.ResetEvent();
                bool sender = jw_task_add(&DevRecordPlayWrapper::SendFun, this) == 0;
                if (sender) {
                    std::lock_guard<std::mutex> lock(m_queueMutex);
                    // The flag can follow the start of the task because the sender waits on the
                    // semaphore first, and PushMsg posts nothing until the flag is set.
                    m_sending = true;
                } else {
                    // Stands in for the sender's own signal, for which CloseSequence waits without
                    // a time limit.
                    m_sendFinished.SetEvent(); // nothing can be sent: the attempt ends at once
                    CloseSocket();
                }
                // Queued ahead of the receive loop, so the control message goes out before the
                // first request for data.
                const bool control_sent = sender && QueueControl();
                if (sender)
                    RecvStream(control_sent);
                CloseSequence();
                notify_status(kPlayClosed);
            } else {
                notify_status(kPlayOpenFail);
                // The pause hangs on the stop event, so a stop cuts it short. After a final
                // refusal there is no pause.
                if (m_reconnect)
                    m_stopEvent.WaitEvent(remote_play_timing().retry_after_fail_ms);
            }
        } else {
            HttpPass();
        }
        m_keyFetcher->unregister_p2p_mode_listen(static_cast<p2p_mode_job*>(this));
        last_p2p_mode = INT_MAX;
        if (stopping())
            break;
    }
    // The client of the HTTP path is kept from pass to pass and ended only here, once no further
    // pass can use it.
    if (m_playHandle) {
        vq_net_stop_playback(m_playHandle);
        m_playHandle = nullptr;
    }
    // Has to stay the last step: halt() returns after it, and the owner may then destroy the
    // object.
    m_playFinished.SetEvent();
}

void DevRecordPlayWrapper::notify_status(unsigned code)
{
    // Read once so that both tests below agree. A non-zero gate holds statuses back until a stop
    // is asked for; after that the request's own callback still gets them, but the connection's
    // does not.
    const bool stop_asked = stopping();
    if (m_request.status_gate != 0 && !stop_asked)
        return;
    if (m_request.message_callback)
        m_request.message_callback(code, m_request.user_data);
    else if (!stop_asked)
        m_conn->message_to_caller(code, m_request.user_data);
    if (gEnableRecordPlayStatus)
        vqnet_log_printf("%s ch:%d recordplay=%p %s\n", m_name.c_str(), static_cast<int>(m_channel),
                         static_cast<void*>(this), status_name(code));
}

void DevRecordPlayWrapper::notify_status_text(const char* json)
{
    if (m_request.status_callback)
        m_request.status_callback(json, m_request.user_data);
}

// ---- the send queue ----

bool DevRecordPlayWrapper::PushMsg(std::uint16_t main, std::uint16_t sub, const void* body, std::uint32_t size)
{
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.main = main;
    head.sub = sub;
    head.size = size;
    head.seq = next_message_sequence();
    // Header and body share one block, built before the lock is taken. A size of 0 needs no body,
    // so it may be null.
    std::vector<std::uint8_t> block(kMsgHeadSize + size);
    head.write(block.data());
    if (size)
        std::memcpy(block.data() + kMsgHeadSize, body, size);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Between passes messages are refused, not kept for the next stream.
        if (!m_sending)
            return false;
        m_queue.push_back(std::move(block));
    }
    m_queueSemaphore.Post(1);
    return true;
}

intptr_t DevRecordPlayWrapper::SendFun(void* job)
{
    const job_thread_mark mark(job);
    static_cast<DevRecordPlayWrapper*>(job)->SendLoop();
    return 0;
}

void DevRecordPlayWrapper::SendLoop()
{
    while (!stopping()) {
        // A wake-up need not bring a block: halt() and CloseSequence post only to make the loop
        // check its end conditions, and then the block stays empty.
        m_queueSemaphore.Wait(CSysSemaphore::kInfinite);
        std::vector<std::uint8_t> block;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (!m_sending)
                break;
            if (!m_queue.empty()) {
                block = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (block.empty())
            continue;
        const MsgHeadWrap head = MsgHeadWrap::read(block.data());
        if (gEnableRecordPlayStatus)
            vqnet_log_printf("%s ch:%d, recordplay=%p SendMsg type=%u, subtype=%u\n", m_name.c_str(),
                             static_cast<int>(m_channel), static_cast<void*>(this), head.main, head.sub);
        if (!m_socket.SendMsg(head, head.size ? block.data() + kMsgHeadSize : nullptr, false, 0, 0, false, nullptr)) {
            // Shutting the socket down also ends the receive loop, which would otherwise go on
            // waiting on a link that can no longer send.
            std::lock_guard<std::mutex> lock(m_socketMutex);
            if (m_socketOpen)
                m_socket.KillSocket(__LINE__);
            break;
        }
    }
    m_sendFinished.SetEvent();
}

// Ends a binary pass in a fixed order: refuse new messages, wake the sender, wait until it is
// gone, close the socket, then empty the queue.
void DevRecordPlayWrapper::CloseSequence()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_sending = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        // The next stream starts with a request again, even if this one ended on hold.
        m_requestPending = true;
    }
    m_queueSemaphore.Post(100);
    m_sendFinished.WaitEvent(CSysEvent::kInfinite);
    CloseSocket(); // nobody writes on it any more
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
    // A leftover post would wake the next sender before m_sending is true, and it would end at
    // once.
    while (m_queueSemaphore.Wait(0)) {
    }
}

void DevRecordPlayWrapper::FreeQueue()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
}

void DevRecordPlayWrapper::RequestMoreData()
{
    // After a stop (the caller's or the connection's) the connection may be gone: the
    // stop waits for a request under way.
    std::lock_guard<std::mutex> halt_lock(m_haltMutex);
    if (!m_requestMode || m_halted)
        return;
    if (m_conn->is_media()) {
        // DeliverFrame holds this lock while the caller's data callback runs. A request from
        // another thread meanwhile returns at once and does not wait for the callback.
        std::unique_lock<std::mutex> lock(m_callbackMutex, std::try_to_lock);
        if (!lock.owns_lock() || m_endOfData)
            return;
        // While this is set, RecvStream repeats the request after a silence, and a refused frame
        // may be answered with a hold message.
        m_requestPending = true;
        // The same values as kMainFlow and kSubRequestMore on the binary path.
        PushMsg(122, 121, nullptr, 0);
        return;
    }
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    if (m_framesArriving && m_playHandle)
        vq_net_remote_playback_request_more(m_playHandle);
}

} // namespace vqnet
