/*
 * Drives one punching session by posting tasks to a single io thread, which is why session_ and
 * the reply flag need no lock. The start task creates the session, binds its socket and requests
 * punch data for the bound port. The first punch reply is then set on the session and starts it,
 * and candidate replies are accepted only after that. Channel operations check the running flag in
 * the caller's thread and look for the session again inside their task, since a stop may have come
 * in between.
 */
#include "v0/punch/client_manager_stun.h"

#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/punch/local_tcp_session_stun.h"
#include "v0/punch/session_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "vq_p2p_agent.h"

namespace vq_p2p {

namespace {

// Punching managers count apart from the relay managers: the IoT side keeps a table per kind.
std::atomic<std::uint32_t>& manager_counter()
{
    // Created on first use, so it does not depend on the order in which static objects are built.
    // Numbers start at 1.
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

} // namespace

template <class... Args>
void client_manager_stun::log(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                              Args&&... args) const
{
    log_object(level, this, device_id_, type_, format, std::forward<Args>(args)...);
}

template <class Body>
void client_manager_stun::post(const char* name, int line, Body&& body)
{
    // The shared pointer handed over here keeps the manager alive for its task, which lets the
    // bodies capture a bare this. The manager must therefore be owned by a shared pointer, and
    // post cannot be used in the constructor or destructor.
    post_traced(io_service_, name, line, shared_from_this(), std::forward<Body>(body));
}

client_manager_stun::client_manager_stun(const std::string& device_id, std::shared_ptr<client_manager_iot> iot_manager,
                                         const std::string& protocol, const std::shared_ptr<p2p_session_base>& session)
    : manager_number_(manager_counter().fetch_add(1)),
      p2p_session_(session),
      iot_manager_(std::move(iot_manager)),
      io_service_(io_service_pool::instance().get_io_service()),
      device_id_(device_id),
      protocol_(protocol)
{
    log(spdlog::level::info, "<client_manager_stun> create");
}

client_manager_stun::~client_manager_stun()
{
    log(spdlog::level::info, "<client_manager_stun> destroy");
}

void client_manager_stun::start()
{
    // Raised before the task is posted, so channel operations are accepted from now on, even
    // before the session exists; their tasks do nothing if they find none.
    is_running_.exchange(true);
    post("start", __LINE__, [this] { start_in_loop(); });
}

void client_manager_stun::start_in_loop()
{
    session_ = std::make_shared<session_stun>(device_id_, io_service_, iot_manager_, p2p_session_, protocol_);
    session_->set_reporter(manager_number_);
    // The endpoint must be set before the bind, and the bind must come before the request, because
    // the request names the port that the bind returns. Port 0 means the bind failed.
    session_->set_local_ip_and_port(bind_endpoint);
    const std::uint16_t port = session_->sync_bind_first();
    if (port == 0) {
        log(spdlog::level::err, "<sync_bind_first> error");
        punch_failed(CALL_BY_LOCAL_ERROR);
        return;
    }
    log(spdlog::level::info, "<sync_bind_first> success");
    // The manager passes itself as the requester, so replies arrive at handle_iot_response. A
    // missing IoT manager counts as a refused request.
    const int ret = iot_manager_ ? iot_manager_->get_stun_server_addr(shared_from_this(), std::string(device_id_), port)
                                 : vq_p2p_fail;
    if (ret != vq_p2p_success) {
        log(spdlog::level::err, "<get_stun_server_addr> failed, {}", vq_p2p_agent_error_code_message(ret));
        punch_failed(CALL_BY_IOT);
    }
}

// No punch can come: stopping the punching session before its punch makes it report the
// failure to the top-level session, once; later replies find no session.
void client_manager_stun::punch_failed(unsigned int reason)
{
    session_->stop(reason);
    session_.reset();
}

void client_manager_stun::stop(unsigned int reason)
{
    log(spdlog::level::info, "<client_manager_stun> stop {}", caller_code_name(reason));
    // Lowered in the caller's thread, so new channel operations are refused at once and not only
    // when the posted task runs.
    is_running_.exchange(false);
    post("stop", __LINE__, [this, reason] {
        // The manager is taken off the IoT side before the session is stopped. Reply tasks that
        // run after the reset find a null session and only log.
        if (iot_manager_)
            iot_manager_->remove_session_stun(manager_number_, std::string(device_id_));
        if (session_)
            session_->stop(reason);
        session_.reset();
    });
}

void client_manager_stun::handle_iot_response(iot_punch::PunchRep&& reply)
{
    post("handle_iot_response", __LINE__, [this, reply = std::move(reply)]() mutable {
        if (!session_) {
            log(spdlog::level::err, "session_stun is null");
            return;
        }
        // A second reply must not start the session again, so only the first is used.
        if (had_recv_punch_rep_) {
            log(spdlog::level::warn, "recv PunchRep again, ignore");
            return;
        }
        had_recv_punch_rep_ = true;
        // The reply has to be set before the start, because the session's first step looks for
        // work in the queues that set_response fills.
        session_->set_response(std::move(reply));
        session_->start();
    });
}

void client_manager_stun::handle_iot_response(iot_punch::CandRep&& candidates)
{
    post("handle_iot_response", __LINE__, [this, candidates = std::move(candidates)]() mutable {
        if (!session_) {
            log(spdlog::level::err, "session_stun is null");
            return;
        }
        // Candidates that come ahead of the punch reply are dropped, not kept for later.
        if (!had_recv_punch_rep_) {
            log(spdlog::level::warn, "recv CandRep first, ignore");
            return;
        }
        session_->add_response(std::move(candidates));
    });
}

int client_manager_stun::channel_connect_from_outside(std::shared_ptr<local_tcp_session_stun>&& local)
{
    if (!is_running_.load())
        return vq_p2p_fail;
    post("channel_connect_from_outside", __LINE__, [this, local = std::move(local)]() mutable {
        if (!session_)
            return;
        // The number is read before local is moved. Inside the call, the order in which arguments
        // are evaluated is not fixed, and the pointer could already be empty.
        const std::uint32_t conv = local->conn_id();
        session_->channel_connect_in_loop(std::shared_ptr<local_session_link>(std::move(local)), conv);
    });
    return vq_p2p_success;
}

int client_manager_stun::channel_send_from_outside(std::deque<buffer>& queue, std::uint32_t conv)
{
    if (!is_running_.load())
        return vq_p2p_fail;
    post("channel_send_from_outside", __LINE__, [this, buffers = std::move(queue), conv]() mutable {
        if (session_)
            session_->channel_send_in_loop(std::move(buffers), conv);
    });
    // A moved-from deque is valid but its content is unspecified, so the explicit clear is what
    // guarantees the caller an empty queue.
    queue.clear();
    return vq_p2p_success;
}

int client_manager_stun::channel_close_from_outside(unsigned int, std::uint32_t conv)
{
    if (!is_running_.load())
        return vq_p2p_fail;
    post("channel_close_from_outside", __LINE__, [this, conv] {
        if (session_)
            session_->channel_close_in_loop(conv);
    });
    return vq_p2p_success;
}

} // namespace vq_p2p
