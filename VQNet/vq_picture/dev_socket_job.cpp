/*
 * Runs a job's request attempts on a queued worker and lets another thread end them at any time.
 * Start queues Worker, which goes through Loop, Finish and CloseSocket and then signals m_done,
 * the event Stop waits for. m_running and m_stop carry the stop request to the worker, while
 * m_socketMutex guards the opening, shutdown and closing of the socket. A started job must be
 * stopped before it is destroyed, since the destructor does not wait for the worker.
 */
#include "vq_picture/dev_socket_job.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "jw_task.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/dev_job_common.h"
#include "vq_job/job_socket.h"
#include "vq_job/job_thread.h"

namespace vqnet {

namespace {

constexpr unsigned kConnectMs = 5000;

} // namespace

DevSocketJob::DevSocketJob(DevConnection* conn, const settings& s)
    : receive_seconds(s.receive_seconds), m_conn(conn), m_settings(s), m_socket(conn, s.label),
      m_attempts(s.attempts)
{
}

DevSocketJob::~DevSocketJob() = default;

bool DevSocketJob::Start()
{
    // The events and m_running are set up before queueing, because the worker may begin before
    // jw_task_add returns.
    m_stop.ResetEvent();
    m_done.ResetEvent();
    m_running = true;
    if (jw_task_add(&DevSocketJob::Worker, this) != 0) {
        m_running = false;
        return false;
    }
    m_queued = true;
    return true;
}

// Must not be called on the worker itself, such as from Step or Finish: only the worker sets
// m_done, so it would wait for itself.
void DevSocketJob::Stop()
{
    if (!m_queued)
        return;
    m_running = false;
    m_stop.SetEvent();
    {
        // m_running is already false here. Attempt checks it under this same mutex before opening,
        // so it either opens nothing more or has a socket that is shut down here.
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socketOpen)
            m_socket.KillSocket(__LINE__);
    }
    // Never freed under a running worker, whether the device is logged in or not.
    m_done.WaitEvent(static_cast<std::uint32_t>(-1));
    m_queued = false;
}

long DevSocketJob::Worker(void* job)
{
    auto* self = static_cast<DevSocketJob*>(job);
    const job_thread_mark mark(self);
    self->Loop();
    self->Finish();
    self->CloseSocket();
    // Comes after Finish and the close, because Stop's return allows the owner to delete the job.
    self->m_done.SetEvent();
    return 0;
}

void DevSocketJob::CloseSocket()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketOpen) {
        m_socket.Close(__LINE__);
        m_socketOpen = false;
    }
}

void DevSocketJob::Loop()
{
    for (;;) {
        CloseSocket();
        while (m_conn->login_event.WaitEvent(0) != 1) {
            // Doubles as the polling interval for the login, so a stop is noticed without waiting
            // out the 100 ms.
            if (m_stop.WaitEvent(100) == 1)
                return;
        }
        if (m_stop.WaitEvent(0) == 1 || !m_conn->logged_in || !m_running)
            return;
        const int before = m_attempts;
        if (!Attempt() && m_running && PauseAfterFailure(before)) {
            // Closed before the pause so that no connection is held open meanwhile; the stop event
            // cuts the pause short. With 3 attempts and the default rules, failures pause after
            // the first and second, not after the third.
            CloseSocket();
            m_stop.WaitEvent(retry_pause_ms);
        }
        if (!m_running)
            return;
        // Read again after the attempt, since Step may have set it to 0 through NoMoreAttempts;
        // GoOn(0) then ends the loop under the default rule.
        const int left = m_attempts;
        if (m_attempts > 0)
            --m_attempts;
        if (!GoOn(left) || m_attempts <= 0)
            return;
    }
}

bool DevSocketJob::Attempt()
{
    const std::vector<std::uint8_t> body = Body();
    {
        const std::string address = m_conn->device_address();
        const int port = m_conn->device_port() & 0xFFFF;
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (!m_running || !m_socket.Socket(address.c_str(), port, m_conn->log_tag.c_str(), true))
            return false;
        m_socketOpen = true;
    }
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.main = m_settings.main;
    head.size = static_cast<std::uint32_t>(body.size());
    head.seq = next_message_sequence();
    job_request_settings request;
    request.send_seconds = m_settings.send_seconds;
    request.receive_seconds = receive_seconds;
    request.connect_ms = kConnectMs;
    request.receive_buffer = m_settings.receive_buffer;
    MsgBuf reply;
    if (!exchange_job_request(*m_conn, m_socket, head, body.empty() ? nullptr : body.data(), reply, request))
        return false;
    if (reply.head.ack != 0 && !AcceptsAnyResult()) {
        Refused(reply.head.ack);
        return false;
    }
    Step(reply);
    // True means that the reply was accepted, not that Step succeeded, so a step that gives up is
    // followed by no pause.
    return true;
}

} // namespace vqnet
