/*
 * Runs an alarm-parameter channel with two workers over one socket. The receive worker owns the
 * connection's life: it waits for the login, opens the channel, reads messages into the data
 * callback and starts again when the channel ends. The send worker lives across reopenings,
 * draining a queue of ready-built blocks and adding heartbeats. They meet in m_open, in the queue
 * and in the count of unanswered heartbeats, the last two under m_queueMutex. Start() must come
 * before sending, and halt() ends the receive worker first, then the send worker, before the
 * socket is closed.
 */
#include "vq_alarm/CAlarmParamInfo.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "jw_task.h"
#include "vq_common/dev_job_registry.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/dev_job_common.h"
#include "vq_job/job_socket.h"
#include "vq_job/job_thread.h"

namespace vqnet {

namespace {

constexpr std::uint16_t kMainOpen = 282;
constexpr std::uint16_t kMainParam = 283;
constexpr std::uint16_t kMainHeartbeat = 32;
constexpr std::uint32_t kOpenBodySize = 264;
constexpr int kReceiveBuffer = 1024 * 1024;
constexpr int kMissedLimit = 4;
// Compared with the whole block, header included, so a text slightly under 102400 bytes can
// already pass it.
constexpr std::size_t kPieceThreshold = 102400;
constexpr int kPiece = 1024;
constexpr int kPiecePauseMs = 5;

} // namespace

alarm_param_timing& alarm_param_times()
{
    static alarm_param_timing timing;
    return timing;
}

// The log tag is copied under the connection's mutex, so Open() can use m_name later without that
// lock.
CAlarmParamInfo::CAlarmParamInfo(DevConnection* connection) : m_conn(connection), m_socket(connection, "alarm_param")
{
    std::lock_guard<std::mutex> lock(connection->mutex);
    m_name = connection->log_tag;
}

// The job's callback and both workers hold a bare pointer to this object, so they have to be
// finished before its members go.
CAlarmParamInfo::~CAlarmParamInfo()
{
    if (m_job)
        m_job->stop();
    FreeQueue();
}

bool CAlarmParamInfo::Start(const VQNetAlarmParamInfoParam& param)
{
    if (!param.data_callback)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_missed = 0;
    }
    m_reopenings = 2147483647;
    m_open = false;
    m_sendDone.ResetEvent();
    // The events are reset before the workers start: a done event left set from an earlier run
    // would let halt() return while a worker still uses the object.
    m_stopEvent.ResetEvent();
    m_recvDone.ResetEvent();
    m_param = param;
    // Set before the workers start, because both loops test it first and would end at once.
    m_running = true;
    // Joined before the workers start, so a stop of the connection can already reach them through
    // halt().
    m_job = m_conn->jobs.join([this] { halt(); });
    m_recvStarted = jw_task_add(&CAlarmParamInfo::AlarmRequestInfoRecvFun, this) == 0;
    if (m_recvStarted)
        m_sendStarted = jw_task_add(&CAlarmParamInfo::AlarmRequestInfoSendFun, this) == 0;
    // Also taken when the receive worker did not start. halt() waits just for a worker whose
    // started flag is set, so a half-started job is wound down too.
    if (!m_sendStarted) {
        m_job->stop();
        return false;
    }
    return true;
}

// Takes the sequence number when the block is built, not when it is sent. The protection flags are
// left to SendLoop(). A zero length gives a bare header, and body may then be null.
std::vector<std::uint8_t> CAlarmParamInfo::Build(std::uint16_t main, const void* body, std::size_t length)
{
    MsgHeadWrap head;
    head.main = main;
    head.size = static_cast<std::uint32_t>(length);
    head.seq = next_message_sequence();
    std::vector<std::uint8_t> block(kMsgHeadSize + length);
    head.write(block.data());
    if (length)
        std::memcpy(block.data() + kMsgHeadSize, body, length);
    return block;
}

// True means queued, not delivered: a text still in the queue when the channel closes is dropped.
// The block is pushed before the semaphore is posted, so the woken worker finds it.
bool CAlarmParamInfo::SendAlarmParamJson(const char* text, std::size_t length)
{
    if (!text || length == 0 || length > kAlarmParamTextMax || !m_open)
        return false;
    std::vector<std::uint8_t> block = Build(kMainParam, text, length);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(block));
    }
    m_queueSemaphore.Post(1);
    return true;
}

void CAlarmParamInfo::Stop()
{
    if (m_job)
        m_job->stop(); // runs halt() once, unless the connection's stop ran it already
    FreeQueue();
}

// The exchange lets one caller through, and later calls return at once. It waits for both workers
// without a time limit, so running it on one of them would make that worker wait for itself.
void CAlarmParamInfo::halt()
{
    if (!m_running.exchange(false))
        return;
    m_open = false;
    m_stopEvent.SetEvent();
    {
        // Takes m_socketMutex alone: with m_sendMutex as well, it would have to wait for a send in
        // progress before it could break the socket.
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socketOpen)
            m_socket.KillSocket(__LINE__);
    }
    if (m_recvStarted)
        m_recvDone.WaitEvent(CSysEvent::kInfinite);
    // Wakes the send worker, which could otherwise sleep for the rest of a heartbeat interval
    // before it sees m_running.
    m_queueSemaphore.Post(5);
    if (m_sendStarted)
        m_sendDone.WaitEvent(CSysEvent::kInfinite);
    FreeQueue();
    CloseSocket();
}

void CAlarmParamInfo::FreeQueue()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
}

void CAlarmParamInfo::CloseSocket()
{
    // m_sendMutex first, then m_socketMutex: a running send finishes before the socket closes
    // under it. Keep this order wherever both are taken.
    std::lock_guard<std::mutex> send_lock(m_sendMutex);
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketOpen) {
        m_socket.Close(__LINE__);
        m_socketOpen = false;
    }
}

void CAlarmParamInfo::Message(unsigned code)
{
    if (m_param.message_callback)
        m_param.message_callback(code, m_param.user_data);
}

// ---- the receive worker ----

intptr_t CAlarmParamInfo::AlarmRequestInfoRecvFun(void* job)
{
    const job_thread_mark mark(job);
    static_cast<CAlarmParamInfo*>(job)->RecvLoop();
    return 0;
}

// Each round starts with a closed socket, an empty queue and no missed heartbeats, so texts meant
// for a broken channel do not reach the next one. A login event without logged_in ends the worker
// for good; a failed Open() just waits and tries again.
void CAlarmParamInfo::RecvLoop()
{
    while (m_running && m_reopenings > 0) {
        CloseSocket();
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_missed = 0;
            m_queue.clear();
        }
        bool logged_in = true;
        while (m_conn->login_event.WaitEvent(0) != 1) {
            // The stop event doubles as the sleep between login checks, so a stop cuts the pause
            // short.
            if (m_stopEvent.WaitEvent(alarm_param_times().login_step_ms) == 1) {
                logged_in = false;
                break;
            }
        }
        if (!logged_in || m_stopEvent.WaitEvent(0) == 1 || !m_conn->logged_in || !m_running)
            break;
        if (!Open()) {
            if (!m_running)
                break;
            m_stopEvent.WaitEvent(alarm_param_times().reopen_wait_ms);
            continue;
        }
        // Set before the open message, so the caller can send a text from within that callback.
        m_open = true;
        Message(VQNET_MSG_ALARM_CHANNEL_OPEN);
        Receive();
        m_open = false;
        Message(VQNET_MSG_ALARM_CHANNEL_CLOSED);
    }
    m_recvDone.SetEvent();
}

// The body carries its own size at offset 0 and the login value at offset 4; the other 256 of its
// 264 bytes stay zero. The device accepts with ack 0. After a failed exchange the socket is left
// for CloseSocket() in the next round.
bool CAlarmParamInfo::Open()
{
    if (!open_job_socket(*m_conn, m_socketMutex, m_socket, m_socketOpen, m_name,
                         [this] { return m_stopEvent.WaitEvent(0) == 1; }))
        return false;
    std::uint8_t body[kOpenBodySize] = {};
    store_u32(body, kOpenBodySize);
    store_u32(body + 4, m_conn->login_value());
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.main = kMainOpen;
    head.size = kOpenBodySize;
    head.seq = next_message_sequence();
    const alarm_param_timing& t = alarm_param_times();
    job_request_settings settings;
    settings.send_seconds = t.send_seconds;
    settings.receive_seconds = t.receive_seconds;
    settings.connect_ms = t.connect_ms;
    settings.receive_buffer = kReceiveBuffer;
    MsgBuf reply;
    return exchange_job_request(*m_conn, m_socket, head, body, reply, settings) && reply.head.ack == 0;
}

void CAlarmParamInfo::Receive()
{
    MsgBuf msg;
    for (;;) {
        {
            // Checked before each read, so the limit takes effect when the current read returns,
            // by message or time-out.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_missed >= kMissedLimit)
                break;
        }
        if (!m_running || m_conn->login_event.WaitEvent(0) != 1)
            break;
        msg.release_large();
        // Cleared so that an old EAGAIN is not taken for a time-out of this read. A time-out keeps
        // the channel; another error ends it and uses up one reopening.
        errno = 0;
        if (!m_socket.RecvMsg(msg, nullptr)) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT)
                continue;
            --m_reopenings;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_missed = 0;
        }
        if (msg.head.main == kMainHeartbeat)
            continue;
        if (msg.head.main == kMainParam) {
            // The length is passed along with the text, and msg is reused for the next read, so
            // the callback must copy what it wants to keep.
            if (m_running)
                m_param.data_callback(reinterpret_cast<const char*>(msg.body()), msg.head.size, m_param.user_data);
            continue;
        }
        std::printf("************CAlarmParamInfo recv unknown msg:%d\n", msg.head.main);
        std::fflush(stdout);
    }
}

// ---- the send worker ----

intptr_t CAlarmParamInfo::AlarmRequestInfoSendFun(void* job)
{
    const job_thread_mark mark(job);
    static_cast<CAlarmParamInfo*>(job)->SendLoop();
    return 0;
}

void CAlarmParamInfo::SendLoop()
{
    const unsigned interval = alarm_param_times().heartbeat_ms;
    std::uint64_t last = steady_now_ms();
    while (m_running) {
        m_queueSemaphore.Wait(interval);
        const std::uint64_t now = steady_now_ms();
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // Checked on each wake, so frequent texts can't hold heartbeats back. With an interval
            // of 5000 and last at 0, a text at 3000 adds none; the next wait may run until 8000,
            // when one is queued and last becomes 8000.
            if (now - last >= interval) {
                m_queue.push_back(Build(kMainHeartbeat, nullptr, 0));
                last = now;
            }
        }
        for (;;) {
            std::vector<std::uint8_t> block;
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                if (m_queue.empty())
                    break;
                block = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Held from the check of m_open to the end of the send, so CloseSocket() can't come
            // between them. The queue lock is already free, so callers can queue texts during a
            // slow send.
            std::lock_guard<std::mutex> send_lock(m_sendMutex);
            if (!m_running || !m_open)
                continue; // freed unsent
            MsgHeadWrap head = MsgHeadWrap::read(block.data());
            // The protection bits are set at sending time, so they follow the media mode in force
            // now, not the one when the block was queued.
            head.flags = static_cast<std::uint8_t>((head.flags & ~kFlagsProtectionMask) |
                                                   (m_conn->media_mode() & kFlagsProtectionMask));
            const bool pieces = m_conn->id_login_without_server() && block.size() > kPieceThreshold;
            // A failed send shows on the receive side, which sees the broken socket.
            m_socket.SendMsg(head, head.size ? block.data() + kMsgHeadSize : nullptr, false, pieces ? kPiece : 0,
                             pieces ? kPiecePauseMs : 0, false, nullptr);
            // A heartbeat counts as unanswered once it has left, not when it is queued: counted
            // earlier, the receive side could close on the last one before it was sent, and
            // the device would have seen one heartbeat fewer than the limit.
            if (head.main == kMainHeartbeat) {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                ++m_missed;
            }
        }
    }
    m_sendDone.SetEvent();
}

} // namespace vqnet
