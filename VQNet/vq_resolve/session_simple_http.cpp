/*
 * Carries one HTTP exchange through a chain of asynchronous steps: start builds the request, then
 * resolving, connecting, an optional control message and the request follow, each begun by the
 * handler of the step before. The read is started on connect, so reading and writing run side by
 * side, and m_writing with m_queuedEventChecks keeps the writes from overlapping. A plain answer
 * is reported and the session stops; in agent mode answers lead to further polls until one of them
 * ends that mode. The handlers hold a shared pointer to the session and give up once m_stopped is
 * set, so a shared_ptr must own the object before start is called.
 */
#include "vq_resolve/session_simple_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "vq_common/peer_json.h"
#include "vq_common/vq_net_log.h"
#include "vq_resolve/probe_answers.h"

namespace vqnet {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {
const char kUserAgent[] = "Boost.Beast/266";
const char kAgentStartTarget[] = "/StartP2P";
const char kAgentPollTarget[] = "/EventCheck";
const char kLoginRangeTarget[] = "/API/Login/Range";
} // namespace

session_simple_http::session_simple_http(std::weak_ptr<simple_session_owner> owner, vq::io_context& io,
                                         owner_kind kind, session_type type, bool control_message)
    : session_simple(std::move(owner), io, kind, type, control_message), m_resolver(io.native()),
      m_stream(io.native())
{
}

void session_simple_http::start(const std::string& host, unsigned port, const char* target, const char* body,
                                bool use_control_message)
{
    if (m_stopped)
        return;
    watch_release(shared_from_this());
    build_p2p_vq_dbg_msg(m_controlMessage, use_control_message && m_controlFlag, session_type_name(m_type));

    const std::string path = target ? target : "/";
    // A body that is empty but not null still counts: the request is then a POST with a
    // Content-Length of 0.
    const bool hasBody = body != nullptr;
    m_request = {};
    m_request.version(11);
    m_request.method(hasBody || path == kLoginRangeTarget ? http::verb::post : http::verb::get);
    m_request.target(path);
    m_request.set(http::field::host, host);
    m_request.set(http::field::user_agent, kUserAgent);
    if (hasBody) {
        m_request.body() = body;
        m_request.prepare_payload();
    }
    // The whole path must match, so "/StartP2P?x=1" would be a plain exchange that stops after its
    // first answer.
    m_agentMode = path == kAgentStartTarget;
    m_keepReporting = m_agentMode;

    m_resolver.async_resolve(host, std::to_string(port),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         const tcp::resolver::results_type& results) {
                                 self->on_resolve(ec, results);
                             });
}

void session_simple_http::stop()
{
    // Marked before the cancel and the close, so that the handlers they complete see m_stopped and
    // return without a report.
    mark_stopped();
    m_resolver.cancel();
    boost::system::error_code ignored;
    tcp::socket& socket = m_stream.socket();
    if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
}

void session_simple_http::on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "resolve err");
    m_stream.expires_after(step_timeout);
    m_stream.async_connect(results, [self = shared_from_this()](const boost::system::error_code& error,
                                                                const tcp::endpoint& endpoint) {
        self->on_connect(error, endpoint);
    });
}

void session_simple_http::on_connect(const boost::system::error_code& ec, const tcp::endpoint& endpoint)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "connect err");
    m_remote = endpoint;
    m_stream.expires_after(step_timeout);
    // The read begins before anything is written, so an early answer is taken while the control
    // message or the request is still going out.
    read_response();
    // Set for the control message as well: without it, an answer arriving now would make on_read
    // start a poll in the middle of that write.
    m_writing = true;
    if (m_controlMessage.empty())
        return write_request();
    boost::asio::async_write(m_stream, boost::asio::buffer(m_controlMessage),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                 self->on_control_written(error);
                             });
}

void session_simple_http::on_control_written(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "write p2p_vq_dbg_msg err");
    write_request();
}

void session_simple_http::write_request()
{
    m_writing = true;
    // With the read already pending, this limit applies to the write only; the read keeps the one
    // set before it began.
    m_stream.expires_after(step_timeout);
    http::async_write(m_stream, m_request, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->on_write(ec);
    });
}

// Runs when a request has been written, and is also called by on_read when no write is in
// progress. Either way it sends at most one queued poll. If two answers arrive during one write,
// the count is 2: the end of that write sends a poll and leaves 1, and the end of that poll sends
// the last.
void session_simple_http::on_write(const boost::system::error_code& ec)
{
    m_writing = false;
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "write err");
    if (m_queuedEventChecks > 0) {
        --m_queuedEventChecks;
        // Only the target changes; the method, the headers and any body of the first request go
        // out again. m_request may be altered here because no write is using it.
        m_request.target(kAgentPollTarget);
        write_request();
    }
}

void session_simple_http::read_response()
{
    m_answer.async_read(m_stream, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->on_read(ec);
    });
}

void session_simple_http::on_read(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec) {
        vq::log_answer_refused(VQNET_MOD_IMPORTANT, answer_source().c_str(), ec, m_answer.bounds());
        return on_fail(ec, "read err");
    }
    const http::response<http::string_body> response = m_answer.release();
    const int status = static_cast<int>(response.result_int());
    const auto location = response.find(http::field::location);
    if (location != response.end()) {
        on_success(ec, status, probe_answer_text(location->value(), response.body()), m_type);
    } else if (m_agentMode) {
        report_agent_answer(status, response.body());
    } else {
        on_success(ec, status, response.body(), m_type);
    }
    // The report may have led to a stop, and no new read may then begin on the closed socket.
    if (m_stopped)
        return;
    // Tested again after the report, because report_agent_answer clears m_agentMode on an answer
    // that ends the polling.
    if (!m_agentMode)
        return stop();

    // The agent's connection stays open: every answer is followed by the next poll.
    m_stream.expires_after(step_timeout);
    read_response();
    ++m_queuedEventChecks;
    if (!m_writing)
        on_write(boost::system::error_code());
}

// Sorts an agent's answer by its "type". A heartbeat is not reported, a p2p_status is reported
// under its own session type, and a p2p_result under the session's; polling goes on after each of
// these. Any other type, or none, clears m_agentMode before the report, so that on_read stops the
// session afterwards.
void session_simple_http::report_agent_answer(int status, const std::string& body)
{
    const std::string type = json_string_member(body, "type").value_or(std::string());
    if (type == "heartbeat")
        return;
    if (type == "p2p_status")
        return on_success(boost::system::error_code(), status, body, session_type::p2p_status);
    if (type != "p2p_result") {
        m_agentMode = false;
        m_keepReporting = false;
    }
    on_success(boost::system::error_code(), status, body, m_type);
}

} // namespace vqnet
