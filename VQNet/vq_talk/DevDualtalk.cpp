/*
 * Runs one talk session as a pair of pool tasks that share this object. The receive task waits for
 * the login, picks the binary or the HTTP path, and reports the end of the talk once the stream
 * has stopped. On the binary path SendData() queues a copy of the caller's frame and the send task
 * writes it to the socket; on the HTTP path SendData() passes the frame straight to the stream.
 * The queue, the socket, the stream handle and the halted flag each have their own mutex. Ending
 * goes through halt(), which wakes both tasks, waits for them and closes the socket last.
 */
#include "vq_talk/DevDualtalk.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "VQNetStream.h"
#include "jw_task.h"
#include "vq_common/dev_job_registry.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_media_pack.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/dev_job_common.h"
#include "vq_job/job_socket.h"
#include "vq_job/job_thread.h"

namespace vqnet {

namespace {

constexpr std::uint16_t kMainTalkDevice = 141;
constexpr std::uint16_t kMainTalkHalf = 142;
constexpr std::uint16_t kMainTalkDuplex = 143;
constexpr std::uint16_t kMainTalkAnalog = 145;
// Four 32-bit words; the same number is also written into the body's first word.
constexpr std::uint32_t kChannelBodySize = 16;
constexpr std::uint16_t kMainHeartbeat = 6;
constexpr std::uint8_t kPackTypeHeartbeat = 6;
constexpr unsigned kResultBusy = 20;
constexpr int kV1Mode = 4;

// An unlisted code gives an empty string, so the log line then ends without a name.
const char* message_name(unsigned code)
{
    switch (code) {
    case VQNET_MSG_DUALTALK_CLOSED: return "VQNetMsgDualtalkClosed";
    case VQNET_E_DUALTALK_BUSY: return "VQNetEDualtalkBusy";
    default: return "";
    }
}

} // namespace

dualtalk_timing& talk_timing()
{
    static dualtalk_timing timing;
    return timing;
}

// The order of the tests decides when several flags are set: analog_channel wins over
// channel_talk, and duplex counts only with channel_talk. For example, analog_channel with
// channel_talk gives 145, and channel_talk alone gives 142.
talk_request build_talk_request(const VQNetDualtalkParam& param, std::uint32_t login_id)
{
    talk_request r;
    if (param.analog_channel)
        r.main = kMainTalkAnalog;
    else if (param.channel_talk && !param.duplex)
        r.main = kMainTalkHalf;
    else if (param.channel_talk)
        r.main = kMainTalkDuplex;
    else
        r.main = kMainTalkDevice;
    // Device talk carries the login id only; param.channel is not sent.
    if (r.main == kMainTalkDevice) {
        r.body.resize(4);
        store_u32(r.body.data(), login_id);
        return r;
    }
    // Words at offsets 0, 4, 8 and 12: for channel 3 they are 16, the login id, 3 and 0.
    r.body.resize(kChannelBodySize);
    store_u32(r.body.data(), kChannelBodySize);
    store_u32(r.body.data() + 4, login_id);
    store_u32(r.body.data() + 8, param.channel);
    store_u32(r.body.data() + 12, 0);
    return r;
}

DevDualtalkWrapper::DevDualtalkWrapper(DevConnection* connection)
    : m_conn(connection), m_socket(connection, "talk"), m_keyFetcher(std::make_shared<GetPrivateKey>(connection))
{
    // The tag is copied under the connection's mutex, so later log lines need neither that lock
    // nor the connection.
    std::lock_guard<std::mutex> lock(connection->mutex);
    m_name = connection->log_tag;
}

DevDualtalkWrapper::~DevDualtalkWrapper()
{
    // The tasks hold a raw pointer to this object, so they must have ended before its members go.
    // m_job is null when Start() never ran.
    if (m_job)
        m_job->stop();
    FreeQueue();
}

bool DevDualtalkWrapper::Start(const VQNetDualtalkParam* param)
{
    m_param = *param;
    m_keyFetcher->channel = param->channel;
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] user call start dualtalk\n",
                     m_name.c_str(), static_cast<int>(m_param.channel), static_cast<void*>(this));
    // The connection's stop ends the job first; the handle stays for the caller's stop.
    m_job = m_conn->jobs.join([this] { halt(); });
    // The two flags record which tasks the pool accepted. halt() waits only for those, since a
    // refused task would never signal its done event.
    m_sendStarted = jw_task_add(&DevDualtalkWrapper::SendFun, this) == 0;
    if (m_sendStarted)
        m_recvStarted = jw_task_add(&DevDualtalkWrapper::RecvFun, this) == 0;
    // The receive task is tried only after the send task was accepted, so this one test covers
    // both refusals. Stopping the job also ends a send task that is already running.
    if (!m_recvStarted) {
        m_job->stop();
        return false;
    }
    return true;
}

// On the binary path true means queued, not sent; a later write failure is not reported here.
bool DevDualtalkWrapper::SendData(const void* frame, unsigned length)
{
    std::size_t whole = 0;
    if (!talk_frame_length(frame, length, whole))
        return false;
    // The connection's stop halts the job and then frees the connection while the handle
    // stays for the caller's stop: a halted job touches the connection no more.
    std::lock_guard<std::mutex> sending(m_sendMutex);
    if (m_halted)
        return false;
    if (m_conn->is_media()) {
        // The send worker writes after this call has returned, so it needs its own copy of the
        // caller's buffer.
        std::vector<std::uint8_t> block(static_cast<const std::uint8_t*>(frame),
                                        static_cast<const std::uint8_t*>(frame) + whole);
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // Tested under the mutex that guards the push, so no frame enters the queue once the
            // receive worker has cleared the flag.
            if (!m_established)
                return false;
            m_queue.push_back(std::move(block));
        }
        // One post for each block, because SendLoop() takes at most one block per wake-up.
        m_queueSemaphore.Post(1);
        return true;
    }
    // Held across the send, so StopStream() cannot take and stop the handle while it is in use
    // here.
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    // On the HTTP path the caller's frames are refused until the stream has reported that frames
    // arrive.
    if (!m_framesArriving || !m_playId)
        return false;
    return vq_net_send_talk_data(m_playId, static_cast<const char*>(frame), static_cast<int>(whole)) ==
           VQ_NET_STREAM_OK;
}

void DevDualtalkWrapper::Stop()
{
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] user call stop dualtalk\n",
                     m_name.c_str(), static_cast<int>(m_param.channel), static_cast<void*>(this));
    if (m_job)
        m_job->stop(); // runs halt() once, unless the connection's stop ran it already
    FreeQueue();
}

// Order matters here: refuse new frames, raise the stop flag, wake the waits, wait for the
// workers, then close the socket.
void DevDualtalkWrapper::halt()
{
    {
        // Taking this mutex waits for a SendData() call in progress; later calls see m_halted and
        // leave the connection alone.
        std::lock_guard<std::mutex> sending(m_sendMutex);
        m_halted = true;
    }
    m_framesArriving = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_established = false;
    }
    // Set before the wake-ups below, so a worker that wakes finds the flag already raised.
    m_stop = true;
    m_stopEvent.SetEvent();
    m_keyFetcher->stop();
    // Shutting down breaks a blocking read or write but keeps the descriptor, which the workers
    // may still be using.
    KillSocket();
    // Without a post the send worker could sleep on for a whole heartbeat interval, 5000 ms by
    // default.
    m_queueSemaphore.Post(5);
    if (m_sendStarted)
        m_sendDone.WaitEvent(CSysEvent::kInfinite);
    if (m_recvStarted)
        m_recvDone.WaitEvent(CSysEvent::kInfinite);
    // Closed only after both workers ended; otherwise the system could give the descriptor number
    // to another socket while a worker still used it.
    CloseSocket();
}

void DevDualtalkWrapper::KillSocket()
{
    // m_socketOpen stays true after the shutdown, so CloseSocket() still has its work to do.
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketOpen)
        m_socket.KillSocket(__LINE__);
}

void DevDualtalkWrapper::CloseSocket()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketOpen) {
        m_socket.Close(__LINE__);
        m_socketOpen = false;
    }
}

void DevDualtalkWrapper::FreeQueue()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
}

// ---- messages ----

void DevDualtalkWrapper::Message(unsigned code)
{
    if (gEnableDualtalkStatus)
        vqnet_log_printf("%s dualtalk=%p %s\n", m_name.c_str(), static_cast<void*>(this), message_name(code));
    // The caller's own callback gets the message even when quiet is set or the job is stopping;
    // the connection's route is used only when neither holds.
    if (m_param.message_callback)
        m_param.message_callback(code, m_param.user_data);
    else if (!m_param.quiet && !m_stop)
        m_conn->message_to_caller(code, m_param.user_data);
}

void DevDualtalkWrapper::EndOfTalk()
{
    Message(VQNET_MSG_DUALTALK_CLOSED);
    // The caller's one end event: after it no frame follows.
    if (m_param.data_callback)
        m_param.data_callback(nullptr, 0, m_param.user_data);
}

// ---- the receive worker ----

intptr_t DevDualtalkWrapper::RecvFun(void* job)
{
    const job_thread_mark mark(job);
    static_cast<DevDualtalkWrapper*>(job)->Recv();
    return 0;
}

// Polls the login event and sleeps on the stop event between polls, so a stop is noticed at once
// and a login within one step, 100 ms by default.
bool DevDualtalkWrapper::StartChecks()
{
    while (m_conn->login_event.WaitEvent(0) != 1) {
        if (m_stopEvent.WaitEvent(talk_timing().login_step_ms) == 1)
            return false;
    }
    // A signalled event is not enough: logged_in must hold as well.
    return !stopping() && m_conn->logged_in && !m_stop;
}

void DevDualtalkWrapper::Recv()
{
    // When the checks fail, EndOfTalk() is skipped: a talk that never began sends no closing
    // message and no null data call.
    if (StartChecks()) {
        if (m_conn->is_media())
            BinaryTalk();
        else
            HttpTalk();
        // The stream first: no frame of it can follow the end call.
        StopStream();
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_established = false;
        }
        EndOfTalk();
    }
    // Must stay last: once it is signalled, halt() can return and the object may be destroyed.
    m_recvDone.SetEvent();
}

void DevDualtalkWrapper::BinaryTalk()
{
    const talk_request request = build_talk_request(m_param, m_conn->login_value());
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.main = request.main;
    head.size = static_cast<std::uint32_t>(request.body.size());
    head.seq = next_message_sequence();
    char label[47];
    std::snprintf(label, sizeof label, "[stream] talk_ch_%d", static_cast<int>(m_param.channel));

    if (!open_job_socket(*m_conn, m_socketMutex, m_socket, m_socketOpen, m_name, [this] { return stopping(); }))
        return;
    const dualtalk_timing& t = talk_timing();
    job_request_settings settings;
    settings.send_seconds = t.request_send_seconds;
    settings.receive_seconds = t.request_receive_seconds;
    settings.connect_ms = t.connect_ms;
    settings.own_p2p = m_conn->login_type() == kOwnP2pLoginType;
    settings.label = label;
    bool encrypted = false;
    MsgBuf reply;
    if (!exchange_job_request(*m_conn, m_socket, head, request.body.data(), reply, settings, &encrypted))
        return;
    // A busy device leads to two messages: this one, then the closing message from Recv().
    if (reply.head.ack == kResultBusy) {
        Message(VQNET_E_DUALTALK_BUSY);
        return;
    }
    if (reply.head.ack != 0)
        return;
    // The request ran with limits of 3 and 5 seconds; the running talk gets 5 for sending and 15
    // for receiving.
    if (!set_socket_timeout(m_socket.sock(), SO_SNDTIMEO, t.send_seconds) ||
        !set_socket_timeout(m_socket.sock(), SO_RCVTIMEO, t.receive_seconds))
        return;
    // Both are set before m_established, because the send worker chooses its frame format from
    // them as soon as it sees the talk established.
    m_encryptedFrames = encrypted;
    m_v1 = m_conn->recorded_crypto_mode() == kV1Mode;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_stop)
            return;
        m_established = true;
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] dualtalk established\n", m_name.c_str(),
                     static_cast<int>(m_param.channel), static_cast<void*>(this));
    ReceiveLoop();
    // The send worker may still write: the socket is shut down here, closed at the stop.
    KillSocket();
}

void DevDualtalkWrapper::ReceiveLoop()
{
    FrameBuf buf;
    PackBuf pack;
    const bool half = half_duplex();
    bool first = true;
    // A lost login ends the talk too, but it is looked at only between receive steps.
    while (!m_stop && m_conn->login_event.WaitEvent(0) == 1) {
        talk_received received;
        const talk_step step = talk_receive_step(m_socket, m_v1, half, buf, pack, received);
        if (step == talk_step::ended)
            break;
        if (step == talk_step::heartbeat) {
            std::printf("======recv TalkPassthroughHeart\n");
            std::fflush(stdout);
            continue;
        }
        if (received.v1_frame && first) {
            std::printf("[%s ch:%d this:%p] [normal]talk_ch_%d, recv encrypt_frame:%d\n", m_name.c_str(),
                        static_cast<int>(m_param.channel), static_cast<void*>(this),
                        static_cast<int>(m_param.channel), received.cipher_length != 0 ? 1 : 0);
            std::fflush(stdout);
            first = false;
        }
        if (step != talk_step::frame)
            continue;
        // The stop flag is read again because a stop may have come while the step was waiting for
        // data.
        if (m_param.data_callback && !m_stop)
            m_param.data_callback(reinterpret_cast<const char*>(received.frame), static_cast<unsigned>(received.whole),
                                  m_param.user_data);
    }
}

// ---- the send worker ----

intptr_t DevDualtalkWrapper::SendFun(void* job)
{
    const job_thread_mark mark(job);
    static_cast<DevDualtalkWrapper*>(job)->SendLoop();
    return 0;
}

// A V1 talk sends a body-less message with a fresh sequence number; otherwise a zeroed pack head
// with its type in byte 1 is sent.
bool DevDualtalkWrapper::SendHeartbeat()
{
    if (m_v1) {
        MsgHeadWrap head;
        head.main = kMainHeartbeat;
        head.seq = next_message_sequence();
        return m_socket.SendMsg(head, nullptr, false, 0, 0, false, nullptr);
    }
    std::uint8_t raw[kPackHeadSize] = {};
    raw[1] = kPackTypeHeartbeat;
    return m_socket.Send(raw, sizeof raw);
}

void DevDualtalkWrapper::SendLoop()
{
    const unsigned interval = talk_timing().heartbeat_ms;
    std::uint64_t last_heartbeat = steady_now_ms();
    bool first_v1 = true;
    while (!m_stop) {
        // Returns on a post or after the interval; either way the round goes on, possibly with no
        // block.
        m_queueSemaphore.Wait(interval);
        const std::uint64_t now = steady_now_ms();
        const std::uint64_t elapsed = now - last_heartbeat;
        std::vector<std::uint8_t> block;
        bool established;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            established = m_established;
            // The block is moved out under the lock and written after it is released, so a slow
            // socket does not hold up SendData().
            if (!m_queue.empty()) {
                block = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        // A block taken while the talk is not established is dropped, not put back.
        if (!block.empty() && !m_stop && established) {
            const auto& frame = *reinterpret_cast<const VQFrameHead*>(block.data());
            bool sent;
            if (m_v1) {
                sent = m_socket.SendFrameV1(frame, m_encryptedFrames);
                if (first_v1) {
                    std::printf("[%s ch:%d this:%p] [normal]talk_ch_%d, send encrypt_frame:%d\n", m_name.c_str(),
                                static_cast<int>(m_param.channel), static_cast<void*>(this),
                                static_cast<int>(m_param.channel), m_encryptedFrames ? 1 : 0);
                    std::fflush(stdout);
                    first_v1 = false;
                }
            } else {
                sent = m_socket.SendFrame(frame);
            }
            // A failed write ends this worker only; the end of the talk is still reported by the
            // receive worker.
            if (!sent)
                break;
        }
        // Checked once per wake-up, so the gap can exceed the interval: a frame at 4990 ms is too
        // early for a heartbeat, and if nothing else comes the next check is at about 9990 ms.
        if (elapsed >= interval) {
            if (half_duplex() && !m_stop && established && !SendHeartbeat())
                break;
            // Moves on even when no heartbeat was due, as in full-duplex talk or before the talk
            // is established.
            last_heartbeat = now;
        }
    }
    m_sendDone.SetEvent();
}

} // namespace vqnet
