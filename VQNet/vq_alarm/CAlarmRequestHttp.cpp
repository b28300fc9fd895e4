// The alarm poller's HTTP-API channel: a long-poll of "/API/AI/processAlarm/Get", repeated
// on the same connection while the device keeps it alive, over TLS checked as the login's
// own (chain or the key pinned at the login).
#include <cstring>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/beast/http/write.hpp>

#include "vq_common/ssl_context_manager.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_alarm/CAlarmRequestInfo.h"
#include "vq_alarm/alarm_poll_answer.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/dev_job_common.h"
#include "vq_stream/stream_client.h"

namespace vqnet {

namespace http = boost::beast::http;

namespace {

constexpr char kTarget[] = "/API/AI/processAlarm/Get";
constexpr char kUserAgent[] = "Boost.Beast/266";

} // namespace

unsigned alarm_kind_of(const std::string& data_text)
{
    return alarm_data_kind(data_text);
}

// The owner is held weakly, so a channel kept alive by its pending handlers does not keep the
// owner alive too.
CAlarmRequestImplHttp::CAlarmRequestImplHttp(std::weak_ptr<CAlarmRequestImpl> owner, DevConnection* connection,
                                             vq::io_context& io, const AlarmRequestInfo& info)
    : m_owner(std::move(owner)),
      m_conn(connection),
      m_io(io),
      m_resolver(io.native()),
      m_stream(io.native(), ssl_context_manager::instance()),
      m_info(info)
{
}

// The object must already be held by a shared_ptr, since each handler captures shared_from_this()
// to keep it alive. Login data is copied under the connection's mutex, and the handlers then use
// the copies without it; a later login is not picked up by this channel.
void CAlarmRequestImplHttp::start()
{
    {
        std::lock_guard<std::mutex> lock(m_conn->mutex);
        m_cookie = m_conn->login_info.cookie;
        m_token = m_conn->login_info.csrf_token;
        m_address = m_conn->login_info.real_ip_or_id;
        m_port = m_conn->login_info.real_port;
        m_https = m_conn->login_info.protocol == "https";
        // Through the agent the key is the device's, pinned under its id.
        m_pinId = m_conn->login_info.tls_pin_id();
        m_alsoNames = m_conn->login_info.own_names;
    }
    m_request = {};
    m_request.method(http::verb::post);
    m_request.target(kTarget);
    m_request.version(11);
    m_request.set(http::field::host, m_address);
    m_request.set(http::field::user_agent, kUserAgent);
    // Cookie and token go together: if either is empty, the request carries neither.
    if (!m_cookie.empty() && !m_token.empty()) {
        m_request.set(http::field::cookie, m_cookie);
        m_request.set("X-csrftoken", m_token);
    }
    // For a POST with an empty body this sets Content-Length to 0. The finished request is sent
    // again unchanged in each poll.
    m_request.prepare_payload();
    m_answer.clear();
    m_running = true;
    m_resolver.async_resolve(m_address, std::to_string(m_port),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         const boost::asio::ip::tcp::resolver::results_type& r) {
                                 self->on_resolve(ec, r);
                             });
}

// As in the other handlers, m_running is tested first: after halt() the cancelled operation still
// calls back, and that must neither go on nor report a failure.
void CAlarmRequestImplHttp::on_resolve(const boost::system::error_code& ec,
                                       const boost::asio::ip::tcp::resolver::results_type& results)
{
    if (!m_running)
        return;
    if (ec)
        return fail();
    // Not set again until write_req(), so the connect and the TLS handshake share this one time
    // limit.
    tcp().expires_after(std::chrono::seconds(alarm_poll_times().http_connect_seconds));
    tcp().async_connect(results, [self = shared_from_this()](const boost::system::error_code& e,
                                                            const boost::asio::ip::tcp::endpoint&) {
        self->on_connect(e);
    });
}

// Over plain HTTP the channel counts as open once connected. Over TLS the open message waits for
// on_confirmed(), so a rejected key never shows up as an open channel.
void CAlarmRequestImplHttp::on_connect(const boost::system::error_code& ec)
{
    if (!m_running)
        return;
    if (ec)
        return fail();
    if (!m_https) {
        if (m_info.message_callback)
            m_info.message_callback(VQNET_MSG_ALARM_CHANNEL_OPEN, m_info.user_data);
        return write_req();
    }
    // Must come before the handshake, which needs the address, pin and names to check the peer.
    if (!prepare_tls_stream(m_stream.native_handle(), m_address, static_cast<unsigned>(m_port), m_pinId, m_alsoNames))
        return fail();
    m_stream.async_handshake(boost::asio::ssl::stream_base::client,
                             [self = shared_from_this()](const boost::system::error_code& e) { self->on_handshake(e); });
}

void CAlarmRequestImplHttp::on_handshake(const boost::system::error_code& ec)
{
    if (!m_running)
        return;
    if (ec)
        return fail();
    // A key trusted on first contact is confirmed against the pin file before the request.
    confirm_first_contact(m_stream.native_handle(), m_stream.get_executor(),
                          [self = shared_from_this()](bool ok) { self->on_confirmed(ok); });
}

void CAlarmRequestImplHttp::on_confirmed(bool ok)
{
    if (!m_running)
        return;
    if (!ok)
        return fail();
    if (m_info.message_callback)
        m_info.message_callback(VQNET_MSG_ALARM_CHANNEL_OPEN, m_info.user_data);
    write_req();
}

// Starts one poll, both the first and each later one on the same connection. The request is a
// member because the asynchronous write refers to it until the handler runs.
void CAlarmRequestImplHttp::write_req()
{
    m_response = {};
    tcp().expires_after(std::chrono::seconds(alarm_poll_times().http_poll_seconds));
    auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->on_write(ec); };
    if (m_https)
        http::async_write(m_stream, m_request, done);
    else
        http::async_write(tcp(), m_request, done);
}

void CAlarmRequestImplHttp::on_write(const boost::system::error_code& ec)
{
    if (!m_running)
        return;
    if (ec)
        return fail();
    // Set anew, so the device has the full poll time to answer, however long the write took.
    tcp().expires_after(std::chrono::seconds(alarm_poll_times().http_poll_seconds));
    auto done = [self = shared_from_this()](const boost::system::error_code& e, std::size_t) { self->on_read(e); };
    if (m_https)
        m_answer.async_read(m_stream, done);
    else
        m_answer.async_read(tcp(), done);
}

// Delivers one answer and decides whether to poll again. Only status 200 with keep-alive leads
// back to write_req(); an answer without keep-alive is still delivered, but then the channel ends
// through fail() like an error.
void CAlarmRequestImplHttp::on_read(const boost::system::error_code& ec)
{
    if (!m_running)
        return;
    if (ec) {
        const std::string who = "alarm poll " + m_address + ":" + std::to_string(m_port);
        vq::log_answer_refused(VQNET_MOD_IMPORTANT, who.c_str(), ec, m_answer.bounds());
        return fail();
    }
    m_response = m_answer.release();
    const bool ok = m_response.result() == http::status::ok;
    if (ok && !m_response.body().empty() && m_info.alarm_callback)
        deliver(m_response.body());
    // The alarm callback may have led to halt(), which has already closed the socket; a new poll
    // must not start on it.
    if (!m_running)
        return; // stopped from the callback's side
    if (ok && m_response.keep_alive())
        return write_req();
    fail();
}

// An answer that can't be read is skipped without ending the channel, so on_read() goes on
// polling. The text is a local, so its pointer is valid just during the callback.
void CAlarmRequestImplHttp::deliver(const std::string& body)
{
    std::string text;
    unsigned kind = 255;
    if (!read_alarm_poll_answer(body, text, kind))
        return;
    m_info.alarm_callback(text.c_str(), static_cast<unsigned>(text.size()), &kind, m_info.user_data);
}

// Reports the closing, closes, and then tells the owner, so the owner hears of a channel that is
// already down. Later handlers find m_running false, which keeps the report to one.
void CAlarmRequestImplHttp::fail()
{
    if (!m_running)
        return;
    if (m_info.message_callback)
        m_info.message_callback(VQNET_MSG_ALARM_CHANNEL_CLOSED, m_info.user_data);
    m_running = false;
    close();
    if (auto owner = m_owner.lock())
        owner->channel_ended(this);
}

// The quiet way to end: unlike fail(), it sends no closed message and does not call the owner.
void CAlarmRequestImplHttp::halt()
{
    m_running = false;
    close();
}

void CAlarmRequestImplHttp::close()
{
    // Shutting down a socket that never connected gives an error, which doesn't matter here.
    // Closing makes pending operations finish with an error, so their handlers run and release the
    // object.
    boost::system::error_code ignored;
    m_resolver.cancel();
    tcp().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    tcp().close();
}

} // namespace vqnet
