/*
 * Keeps an alarm channel to one device alive and hands its events to the caller's callbacks.
 * Starting the handle joins the connection's jobs and arms a timer on the io thread; a tick that
 * finds a login and no channel makes one, and a binary channel then runs on its own worker. The
 * poller's channel pointers are touched only on the io thread, so a worker reports its end by
 * posting there. A stop halts the channel on the io thread first and waits for the worker
 * afterwards, outside it.
 */
#include "vq_alarm/CAlarmRequestInfo.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include <json/reader.h>
#include <json/value.h>

#include "jw_task.h"
#include "vq_common/dev_job_registry.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_media_pack.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/binary_stream_steps.h"
#include "vq_job/dev_job_common.h"
#include "vq_job/job_socket.h"
#include "vq_job/job_thread.h"

namespace vqnet {

namespace {

constexpr std::uint16_t kMainAlarmOpen = 71;
constexpr std::uint32_t kAlarmStreamType = 5;
constexpr int kRequestReceiveBuffer = 1024 * 1024;
constexpr int kV1Mode = 4;
constexpr char kPrefix[] = "[normal]/API/AI/processAlarm/Get";

} // namespace

alarm_poll_timing& alarm_poll_times()
{
    static alarm_poll_timing timing;
    return timing;
}

// ---- the poller ----

CAlarmRequestImpl::CAlarmRequestImpl(DevConnection* connection, vq::io_context& io)
    : m_conn(connection), m_io(io), m_timer(io.native())
{
}

CAlarmRequestImpl::~CAlarmRequestImpl() = default;

void CAlarmRequestImpl::Start(const AlarmRequestInfo& info)
{
    m_info = info;
    auto step = [self = shared_from_this()] {
        self->m_running = true;
        self->arm();
    };
    if (m_io.running_in_this_thread())
        step();
    else
        m_io.post(step);
}

bool CAlarmRequestImpl::Stop()
{
    std::shared_ptr<CAlarmRequestImpl9000> halted;
    // The halted channel is copied out on the io thread, since the wait has to happen outside it.
    // On the io thread itself the step does not run, so the copy stays empty and nothing is waited
    // for.
    const bool done = m_io.sync_call([this, &halted] {
        stop_in_loop();
        halted = m_halted;
    });
    // Outside the io thread: the worker's tail (socket close, end notice) needs none of it.
    if (halted)
        halted->wait_worker_end();
    return done;
}

void CAlarmRequestImpl::arm()
{
    m_timer.expires_after(std::chrono::milliseconds(alarm_poll_times().tick_ms));
    // The pending wait holds only a weak reference: a poller that is released is not kept alive by
    // its own timer.
    m_timer.async_wait([weak = std::weak_ptr<CAlarmRequestImpl>(shared_from_this())](const boost::system::error_code& ec) {
        if (auto self = weak.lock())
            self->handle_timer(ec);
    });
}

void CAlarmRequestImpl::handle_timer(const boost::system::error_code& ec)
{
    // A cancelled wait arrives with an error, but one already queued when the cancel came has
    // none; the flag catches that one.
    if (!m_running || ec)
        return;
    if (!m_http && !m_binary && m_conn->login_event.WaitEvent(0) == 1 && m_conn->logged_in) {
        if (m_conn->is_media()) {
            // Stored before the start, because a start that fails calls channel_ended at once, and
            // that clears only a member holding this very channel. Stored later, a dead channel
            // would keep the next ticks from opening another.
            m_binary = std::make_shared<CAlarmRequestImpl9000>(shared_from_this(), m_conn, m_info);
            m_binary->start();
        } else {
            m_http = std::make_shared<CAlarmRequestImplHttp>(shared_from_this(), m_conn, m_io, m_info);
            m_http->start();
        }
    }
    arm();
}

void CAlarmRequestImpl::stop_in_loop()
{
    m_running = false;
    m_timer.cancel();
    if (m_http) {
        m_http->halt();
        m_http.reset();
    }
    if (m_binary) {
        m_binary->halt();
        m_halted = std::move(m_binary);
    }
}

// The pointer is only compared, never followed, so the notice may run after its channel has been
// destroyed.
void CAlarmRequestImpl::channel_ended(const void* channel)
{
    auto clear = [weak = std::weak_ptr<CAlarmRequestImpl>(shared_from_this()), channel] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->m_binary.get() == channel)
            self->m_binary.reset();
        if (self->m_http.get() == channel)
            self->m_http.reset();
    };
    if (m_io.running_in_this_thread())
        clear();
    else
        m_io.post(clear);
}

// ---- the binary channel ----

CAlarmRequestImpl9000::CAlarmRequestImpl9000(std::weak_ptr<CAlarmRequestImpl> owner, DevConnection* connection,
                                             const AlarmRequestInfo& info)
    : m_owner(std::move(owner)), m_conn(connection), m_socket(connection, "alarm"), m_info(info)
{
}

void CAlarmRequestImpl9000::start()
{
    m_loginId = m_conn->login_value();
    m_mediaMode = m_conn->recorded_crypto_mode();
    m_modeBits = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    m_address = m_conn->device_address();
    m_port = m_conn->device_port() & 0xFFFF;
    {
        std::lock_guard<std::mutex> lock(m_conn->mutex);
        m_name = m_conn->log_tag;
    }
    m_ownP2p = m_conn->login_type() == kOwnP2pLoginType;
    m_running = true;
    {
        // Set before the task is queued: a worker that ended sooner would have its clearing
        // overwritten, and the stop would wait for ever.
        std::lock_guard<std::mutex> lock(m_workerMutex);
        m_workerRunning = true;
    }
    // The worker holds the channel itself (not a weak reference): it always runs to its
    // end and clears the flag the stop waits for.
    auto* held = new std::shared_ptr<CAlarmRequestImpl9000>(shared_from_this());
    if (jw_task_add(&CAlarmRequestImpl9000::AlarmRequest9000Callabck, held) != 0) {
        delete held;
        worker_ended();
        // The attempt ends at once; the next tick tries again.
        message(VQNET_MSG_ALARM_CHANNEL_CLOSED);
        if (auto owner = m_owner.lock())
            owner->channel_ended(this);
    }
}

intptr_t CAlarmRequestImpl9000::AlarmRequest9000Callabck(void* held_self)
{
    // Takes over the heap reference that start() made, so the channel outlives run() and
    // worker_ended() even when the poller has dropped it.
    std::unique_ptr<std::shared_ptr<CAlarmRequestImpl9000>> self(
        static_cast<std::shared_ptr<CAlarmRequestImpl9000>*>(held_self));
    const job_thread_mark mark(self->get());
    (*self)->run();
    (*self)->worker_ended();
    return 0;
}

void CAlarmRequestImpl9000::worker_ended()
{
    std::lock_guard<std::mutex> lock(m_workerMutex);
    m_workerRunning = false;
    m_workerEnded.notify_all();
}

void CAlarmRequestImpl9000::wait_worker_end()
{
    std::unique_lock<std::mutex> lock(m_workerMutex);
    m_workerEnded.wait(lock, [this] { return !m_workerRunning; });
}

// The callback runs with the mutex held, so halt() waits for one in progress, and after halt() has
// cleared the pointers nothing more is called.
void CAlarmRequestImpl9000::message(unsigned code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_info.message_callback)
        m_info.message_callback(code, m_info.user_data);
}

void CAlarmRequestImpl9000::kill_socket()
{
    // run() closes the socket under the same lock, so a shutdown never reaches a descriptor that
    // is already closed and perhaps reused.
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketOpen)
        m_socket.KillSocket(__LINE__);
}

void CAlarmRequestImpl9000::halt()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        m_info.alarm_callback = nullptr;
        m_info.message_callback = nullptr;
    }
    if (alarm_poll_times().halting)
        alarm_poll_times().halting();
    kill_socket();
}

void CAlarmRequestImpl9000::run()
{
    const alarm_poll_timing& t = alarm_poll_times();
    bool opened = false;
    if (m_running) {
        bool made;
        {
            std::lock_guard<std::mutex> lock(m_socketMutex);
            // The flag is tested again under the socket lock. halt() clears it before it takes
            // that lock, so either this test sees the stop and makes no socket, or kill_socket()
            // finds the socket open and shuts it.
            made = m_running && m_socket.Socket(m_address.c_str(), m_port, m_name.c_str(), true);
            m_socketOpen = made;
        }
        if (made && t.socket_made)
            t.socket_made();
        std::uint8_t body[12];
        store_u32(body, 0);
        store_u32(body + 4, kAlarmStreamType);
        store_u32(body + 8, m_loginId);
        MsgHeadWrap head;
        head.flags = m_modeBits;
        head.main = kMainAlarmOpen;
        head.size = sizeof body;
        head.seq = next_message_sequence();
        job_request_settings settings;
        settings.send_seconds = t.send_seconds;
        settings.receive_seconds = t.receive_seconds;
        settings.connect_ms = t.connect_ms;
        settings.receive_buffer = kRequestReceiveBuffer;
        settings.login_check = false;
        settings.own_p2p = m_ownP2p;
        settings.label = kPrefix;
        settings.running = &m_running;
        settings.connected = t.connected;
        MsgBuf reply;
        // An answer is not enough: a non-zero ack leaves the channel unopened, as a failed
        // exchange does.
        opened = made && exchange_job_request(*m_conn, m_socket, head, body, reply, settings) && reply.head.ack == 0;
    }
    if (opened) {
        message(VQNET_MSG_ALARM_CHANNEL_OPEN);
        FrameBuf buf;
        PackBuf pack;
        while (m_running) {
            alarm_stream_frame frame;
            if (!alarm_stream_step(m_socket, m_mediaMode == kV1Mode, buf, pack, frame))
                break;
            if (!frame.body)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_info.alarm_callback)
                m_info.alarm_callback(reinterpret_cast<const char*>(frame.body), frame.length, &frame.kind,
                                      m_info.user_data);
        }
    }
    // Sent after a failed opening too, without a preceding open message; after halt() it reaches
    // no one.
    message(VQNET_MSG_ALARM_CHANNEL_CLOSED);
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socketOpen) {
            m_socket.Close(__LINE__);
            m_socketOpen = false;
        }
    }
    // Last, after the socket is closed, so the poller opens a successor only when this connection
    // is gone.
    if (auto owner = m_owner.lock())
        owner->channel_ended(this);
}

// ---- the handle ----

CAlarmRequestInfoWrapper::CAlarmRequestInfoWrapper(DevConnection* connection)
    : m_conn(connection), m_impl(std::make_shared<CAlarmRequestImpl>(connection, connection->io()))
{
}

CAlarmRequestInfoWrapper::~CAlarmRequestInfoWrapper()
{
    Stop();
}

void CAlarmRequestInfoWrapper::Start(const AlarmRequestInfo& info)
{
    // Joined before the poller starts, so the connection's stop can reach it from its first tick
    // on. The job captures the poller and not this handle.
    m_job = m_conn->jobs.join([impl = m_impl] { impl->Stop(); });
    m_impl->Start(info);
}

void CAlarmRequestInfoWrapper::Stop()
{
    if (m_job)
        m_job->stop();
}

} // namespace vqnet
