/*
 * Runs one live view on a worker thread and shares it among subscribers. Start() adds a subscriber
 * and queues the thread for the first one; Preview() then loops through waiting for the login,
 * opening and receiving the stream, and pausing before a retry, while the notify methods pass
 * status on. Stopping goes through the job entry to halt(), which raises the stop event, unblocks
 * the socket and waits for the thread's end signal. The subscriber list has its own mutex, held
 * while callbacks run.
 */
#include "vq_preview/DevPreview.h"

#include <sys/socket.h>

#include "jw_task.h"
#include "vq_common/dev_job_registry.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/job_thread.h"
#include "VQNetStream.h"

namespace vqnet {

preview_timing& live_preview_timing()
{
    static preview_timing timing;
    return timing;
}

DevPreview::DevPreview(DevConnection* connection, const std::string& name)
    : m_conn(connection), m_name(name), m_socket(connection, "preview"),
      m_keyFetcher(std::make_shared<GetPrivateKey>(connection))
{
    // The connection's stop ends the preview first, whatever subscribers remain.
    m_job = connection->jobs.join([this] { halt(); });
}

DevPreview::~DevPreview()
{
    // Covers a preview given up without Stop(), as after a failed first Start().
    if (m_job)
        m_job->stop();
}

bool DevPreview::same_stream(const VQNetPreviewParamV1& r) const
{
    // Auto-reconnect is compared as a truth value, so requests with 1 and 2 match. The copy in
    // m_keyAutoReconnect is used because halt() clears m_autoReconnect.
    return r.channel == m_channel && r.stream_type == m_streamType && r.content == m_content &&
           r.time_position == m_timePosition && r.protocol == m_protocol &&
           (r.auto_reconnect != 0) == m_keyAutoReconnect;
}

void* DevPreview::Start(const VQNetPreviewParamV1& request)
{
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] user call start preview\n", m_name.c_str(),
                     static_cast<int>(request.channel), static_cast<void*>(this));
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    const bool first = m_subscribers.empty() && !m_threadStarted;
    // A std::list keeps its elements in place, so the address of s.request stays valid as a handle
    // while other subscribers come and go.
    m_subscribers.emplace_back();
    PreviewSubscriber& s = m_subscribers.back();
    s.request = request;
    s.preview = this;
    s.late_joiner = !first;
    if (first) {
        // The stream fields are filled in before the task is queued, because the thread may read
        // them at once.
        m_channel = request.channel;
        m_streamType = request.stream_type;
        m_content = request.content;
        m_timePosition = request.time_position;
        m_protocol = request.protocol;
        m_keyAutoReconnect = request.auto_reconnect != 0;
        m_autoReconnect = m_keyAutoReconnect;
        m_keyFetcher->channel = request.channel;
        if (jw_task_add(&DevPreview::PreviewFun, this) != 0) {
            m_subscribers.pop_back();
            return nullptr;
        }
        // Tells halt() that there is a thread to wait for. After a failed jw_task_add() it stays
        // false, as nobody would ever set m_endedEvent.
        m_threadStarted = true;
    }
    return &s.request;
}

bool DevPreview::has_subscriber(void* handle)
{
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (const PreviewSubscriber& s : m_subscribers)
        if (&s.request == handle)
            return true;
    return false;
}

bool DevPreview::Stop(void* handle)
{
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] user call stop preview\n", m_name.c_str(),
                     static_cast<int>(m_channel), static_cast<void*>(this));
    {
        std::lock_guard<std::mutex> lock(m_subscriberMutex);
        // Callbacks to subscribers run under this same mutex, so a status or frame being handed
        // out is finished before the subscriber is removed.
        m_subscribers.remove_if([&](const PreviewSubscriber& s) { return &s.request == handle; });
        if (!m_subscribers.empty())
            return false;
    }
    // Called with m_subscriberMutex released: halt() waits for the thread, which may need that
    // mutex to report a last status before it can end.
    m_job->stop(); // runs halt() once
    return true;
}

void DevPreview::halt()
{
    // Cleared before the thread is woken, so that it does not begin another round.
    m_autoReconnect = false;
    m_stopEvent.SetEvent();
    m_keyFetcher->stop();
    {
        // A receive or connect blocked on the socket returns.
        std::lock_guard<std::mutex> lock(m_socketMutex);
        // shutdown() wakes the blocked call but leaves the descriptor to the thread, which closes
        // it in CloseSocket(). The mutex keeps it from being closed between the test and the call.
        if (m_socketOpen && m_socket.sock() >= 0)
            ::shutdown(m_socket.sock(), SHUT_RDWR);
    }
    // There is no time limit, so this relies on the steps above to bring the thread out of its
    // pauses, key fetch and socket calls.
    if (m_threadStarted)
        m_endedEvent.WaitEvent(CSysEvent::kInfinite);
    m_lastKeySize = 0;
}

intptr_t DevPreview::PreviewFun(void* preview)
{
    const job_thread_mark mark(preview);
    static_cast<DevPreview*>(preview)->Preview();
    return 0;
}

bool DevPreview::waitForStopEvent()
{
    while (!m_conn->login_event.WaitEvent(0)) {
        // The pause is a wait on the stop event rather than a sleep, so a stop ends it early.
        if (m_stopEvent.WaitEvent(live_preview_timing().login_step_ms) == 1)
            return false;
    }
    // The login may already be there while a stop is pending, in which case the loop above never
    // looked at the stop event.
    return !stopping();
}

void DevPreview::Preview()
{
    do {
        if (!m_conn->login_event.WaitEvent(0))
            notify_status(kPreviewWaitLogin, "VQNetMsgPreviewWaitLogin");
        if (!waitForStopEvent())
            break;
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] start preview by auto_reconnect\n",
                         m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
        if (m_conn->is_media()) {
            notify_status(kPreviewOpenStream, "VQNetMsgPreviewOpenStream");
            if (OpenStream()) {
                vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] open stream success\n",
                                 m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
                notify_status(kPreviewOpenSuccess, "VQNetMsgPreviewOpenStreamSuccess");
                RecvStream();
                notify_status(kPreviewStreamClosed, "VQNetMsgPreviewStreamClosed");
            } else {
                notify_status(kPreviewOpenFail, "VQNetMsgPreviewOpenStreamFail");
                // Keeps a failing device from being asked in a tight loop; a stop cuts the pause
                // short.
                if (m_autoReconnect)
                    m_stopEvent.WaitEvent(live_preview_timing().retry_after_fail_ms);
            }
        } else {
            HttpPass();
            notify_status(kPreviewStreamClosed, "VQNetMsgPreviewStreamClosed");
        }
        m_keyFetcher->unregister_p2p_mode_listen(static_cast<p2p_mode_job*>(this));
        last_p2p_mode = INT_MAX;
    } while (m_autoReconnect && !stopping());
    // The live client is stopped before the end signal, while this object is sure to exist.
    if (m_liveHandle) {
        vq_net_stop_preview(m_liveHandle);
        m_liveHandle = nullptr;
    }
    // This has to stay the last step: once halt() returns, the preview may be destroyed, so no
    // member may be used after it.
    m_endedEvent.SetEvent();
}

void DevPreview::notify_status(unsigned code, const char* log_name)
{
    if (gEnablePreviewStatus)
        vqnet_log_printf("%s preview=%p protocol=%u, channel=%u, type=%u, content=%u, timepos:%u, autoreconnect=%d %s\n",
                         m_name.c_str(), static_cast<void*>(this), m_protocol, m_channel, m_streamType, m_content,
                         m_timePosition, m_autoReconnect ? 1 : 0, log_name);
    // The mutex is not recursive and stays locked during the callbacks, so a callback must not
    // start or stop a subscriber of this preview.
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (PreviewSubscriber& s : m_subscribers) {
        // A subscriber that was present for a status needs no catch-up messages from deliver().
        // The flag is cleared even for those that asked for no status.
        s.late_joiner = false;
        if (s.request.no_status != 0)
            continue;
        if (s.request.message_callback)
            s.request.message_callback(code, s.request.user_data);
        else
            m_conn->message_to_caller(code, s.request.user_data);
    }
}

void DevPreview::notify_status_text(const char* json)
{
    if (gEnablePreviewStatus)
        vqnet_log_printf("%s preview=%p protocol=%u, channel=%u, type=%u, content=%u, timepos:%u, autoreconnect=%d %s\n",
                         m_name.c_str(), static_cast<void*>(this), m_protocol, m_channel, m_streamType, m_content,
                         m_timePosition, m_autoReconnect ? 1 : 0, json ? json : "");
    // Unlike the numbered codes, the text ignores no_status and has no fallback to the
    // connection's callback.
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (PreviewSubscriber& s : m_subscribers)
        if (s.request.status_callback)
            s.request.status_callback(json, s.request.user_data);
}

} // namespace vqnet
