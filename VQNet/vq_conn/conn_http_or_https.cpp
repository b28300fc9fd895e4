/*
 * Logs in to a device over HTTP or HTTPS and then keeps that login alive, passing replies to the
 * owning session, which can end the login by returning false. After name resolution the main and
 * range connections open together; the heart-beat connection opens once a login reply has brought
 * a cookie and a token. Each connection runs connect, an optional label, an optional TLS handshake
 * with key checks, a first write and then reads. Handlers carry the stream they were started for
 * and look its slot up again, so a late result for a replaced stream is dropped. m_stage holds the
 * next main request to send, while each slot's queue holds the requests still awaiting a reply. A
 * failure on one of these paths ends in fail(), which tells the owner and stops the whole object.
 */
#include "vq_conn/conn_http_or_https.h"

#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <json/value.h>
#include <json/writer.h>

#include "vq_common/customer_codes.h"
#include "vq_common/ssl_context_manager.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_login_msg.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/http_login_reply.h"
#include "vq_common/peer_json.h"
#include "vq_http/http_auth.h"
#include "vq_http/http_digest_hash.h"

namespace vqnet {

namespace http = boost::beast::http;

namespace {

const char kUserAgent[] = "Boost.Beast/266";
// Read from the login reply and sent back with the cookie on later requests; a session needs both.
const char kTokenHeader[] = "X-csrftoken";
// A 307 reply is followed only when the connection was made to this loopback address; from any
// other address it counts as a failed login.
const char kAgentAddress[] = "127.0.0.1";

// Looks the code up in two parallel tables, where the index of the text is the index of its
// number. Returns -1 when nothing matches, because 0 is a usable number; login_body() then leaves
// the member out.
int oem_number(const std::string& code)
{
    for (std::size_t i = 0; i < customer::kOemTextCount; ++i)
        if (code == customer::kOemTexts[i])
            return customer::kOemHttpNumbers[i];
    return -1;
}

std::string write_indented(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

} // namespace

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr from the start, since its asynchronous steps call shared_from_this().
std::shared_ptr<conn_http_or_https> conn_http_or_https::create(std::weak_ptr<session_conn> owner, vq::io_context& io,
                                                               bool https, const http_login_timing& timing)
{
    return std::shared_ptr<conn_http_or_https>(new conn_http_or_https(std::move(owner), io, https, timing));
}

// Only stores its arguments and starts no I/O. The https value given here is replaced in start()
// by the protocol in the login info.
conn_http_or_https::conn_http_or_https(std::weak_ptr<session_conn> owner, vq::io_context& io, bool https,
                                       const http_login_timing& timing)
    : m_owner(std::move(owner)), m_io(io), m_timing(timing), m_https(https), m_resolver(io.native()),
      m_heartTimer(io.native())
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create conn_http_or_https\n",
                         static_cast<void*>(this));
}

// Pending handlers hold a shared_ptr to the object, so this runs only after the last of them has
// been released.
conn_http_or_https::~conn_http_or_https()
{
    parse_details::cleanse(m_cookie);
    parse_details::cleanse(m_token);
    parse_details::cleanse(m_authorization);
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy conn_http_or_https\n",
                         static_cast<void*>(this));
}

// Builds {"data":{...}} and leaves out members whose source is empty or unknown. With no matching
// OEM code, no terminal text, no uid hash and no extra JSON, the result is an empty data object.
std::string conn_http_or_https::login_body(const dev_login_info& info)
{
    Json::Value data(Json::objectValue);
    const int oem = oem_number(info.oem_type);
    if (oem >= 0)
        data["oem_type"] = oem;
    if (!info.remote_terminal_info.empty())
        data["remote_terminal_info"] = info.remote_terminal_info;
    if (!info.uid_hash.empty())
        data["register_uid"] = info.uid_hash;
    // Extra members are merged last and never replace one set above: if the extra JSON is
    // {"oem_type":9,"a":1} and oem_type was already set, only "a" is added. Text that does not
    // parse as an object adds nothing.
    if (const std::optional<Json::Value> extra = parse_json_object(info.login_extra_json)) {
        for (const std::string& name : extra->getMemberNames())
            if (!data.isMember(name))
                data[name] = (*extra)[name];
    }
    Json::Value root(Json::objectValue);
    root["data"] = data;
    return write_indented(root);
}

// Takes over the login info and starts the chain on_resolve, connect_slot, on_connect. The
// requests are rebuilt here because their Host header comes from the new info.
void conn_http_or_https::start(dev_login_info&& info)
{
    m_info = std::move(info);
    parse_details::cleanse(m_cookie);
    parse_details::cleanse(m_token);
    m_https = m_info.protocol == "https";
    for (slot& s : m_slots)
        reset_request(s.req);
    // The handler's shared_ptr keeps the object alive while the lookup runs, even if the caller
    // lets go of it.
    m_resolver.async_resolve(m_info.real_ip_or_id, std::to_string(m_info.real_port),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         boost::asio::ip::tcp::resolver::results_type results) {
                                 self->on_resolve(ec, std::move(results));
                             });
}

// Sets the headers shared by the requests of a slot. The request object is reused for each send,
// so later code changes just the target, the body and the session headers, and a header set once
// stays until it is erased.
void conn_http_or_https::reset_request(request_type& req)
{
    req = request_type();
    req.method(http::verb::post);
    req.version(11);
    req.set(http::field::host, m_info.real_ip_or_id);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::content_type, "application/json");
}

// Does nothing until both cookie and token are known, so an Authorization header set for the
// second login survives until then. Once the session exists it takes over and the Authorization
// header is removed.
void conn_http_or_https::set_session_headers(request_type& req)
{
    if (m_cookie.empty() || m_token.empty())
        return;
    req.set(http::field::cookie, m_cookie);
    req.set(kTokenHeader, m_token);
    req.erase(http::field::authorization);
}

// Ends the connection once; repeated calls return at once. The main slot is left to logout(),
// which may need its stream a little longer to send the logout request.
void conn_http_or_https::stop()
{
    if (m_stopped)
        return;
    // Set before anything is closed or cancelled: the handlers woken by that test this flag and
    // return, instead of reporting the cancellation as a login failure.
    m_stopped = true;
    m_owner.reset();
    logout();
    close_slot(heart_slot);
    close_slot(range_slot);
    m_resolver.cancel();
    if (m_heartTimerArmed) {
        boost::system::error_code ignored;
        m_heartTimer.cancel(ignored);
        m_heartTimerArmed = false;
    }
}

// Tries to send a logout request on the main connection, then closes it without waiting for a
// reply. With no stream, no session or a main operation still under way, it closes the slot
// straight away, because two writes must not overlap on one stream.
void conn_http_or_https::logout()
{
    if (m_logoutStarted)
        return;
    m_logoutStarted = true;
    slot& s = m_slots[main_slot];
    if (!s.stream || m_cookie.empty() || m_token.empty() || m_mainBusy) {
        close_slot(main_slot);
        return;
    }
    s.req.target("/API/Web/Logout");
    s.req.body().clear();
    set_session_headers(s.req);
    s.req.prepare_payload();
    set_expiry(s.stream, m_timing.logout);
    m_mainBusy = true;
    // Does not test m_stopped, unlike the other handlers, since it normally runs after stop() has
    // set it. The captured self also keeps the request alive, which async_write reads until it
    // completes. The slot is closed only if it still holds the same stream.
    auto done = [self = shared_from_this(), stream = s.stream](const boost::system::error_code&, std::size_t) {
        self->m_mainBusy = false;
        if (self->slot_of(stream) == main_slot)
            self->close_slot(main_slot);
    };
    if (m_https)
        http::async_write(*s.stream, s.req, std::move(done));
    else
        http::async_write(s.stream->next_layer(), s.req, std::move(done));
}

// Runs on any thread, so the text is guarded by m_checkMutex, which write_main() and
// on_read_main() also take. The old text is dropped first: input that is not a JSON object leaves
// the text empty rather than keeping the previous one.
void conn_http_or_https::SetCheckEven(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    m_checkText.clear();
    if (parse_json_object(text))
        m_checkText = text;
}

// Returns true when the request was handed to the socket, not when the key has arrived; the reply
// reaches the owner through on_read_heart(). A number of 0 is sent as 1.
bool conn_http_or_https::get_private_key(int number)
{
    if (m_stopped || !m_slots[heart_slot].stream || !m_heartAnswered)
        return false;
    // No read is started here, because on_read_heart() leaves one running after each good reply. A
    // second read on the same stream would overlap with it.
    write_heart(conn_stage::private_key, false, number == 0 ? 1 : number);
    return true;
}

// Tells a handler which slot its stream belongs to now. A null stream, or one whose slot has since
// been closed or reconnected, gives no_slot, and the handler then closes the stream and does
// nothing else.
conn_http_or_https::slot_id conn_http_or_https::slot_of(const std::shared_ptr<stream_type>& stream) const
{
    for (int i = 0; i < 3; ++i)
        if (stream && m_slots[i].stream == stream)
            return static_cast<slot_id>(i);
    return no_slot;
}

// Shuts the TCP socket down directly, also under TLS, without a TLS closing exchange. Errors are
// ignored because the peer may already be gone.
void conn_http_or_https::close_stream(const std::shared_ptr<stream_type>& stream)
{
    if (!stream)
        return;
    boost::system::error_code ignored;
    stream->next_layer().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream->next_layer().socket().close(ignored);
}

// Drops the slot's reference to the stream; pending handlers may still hold their own. The request
// and its headers are kept, which lets a second login reconnect with its Authorization header in
// place. Closing an empty slot does nothing.
void conn_http_or_https::close_slot(slot_id id)
{
    slot& s = m_slots[id];
    if (!s.stream)
        return;
    close_stream(s.stream);
    s.stream.reset();
    s.answer = new_answer();
}

// The limit is set on the TCP layer, so it also covers TLS traffic running on top. It counts from
// this call and is therefore set again for each new step.
void conn_http_or_https::set_expiry(const std::shared_ptr<stream_type>& stream, std::chrono::milliseconds d)
{
    stream->next_layer().expires_after(d);
}

// Ends the whole login, whichever of the three connections failed. It does nothing after stop(),
// so the owner hears of a failure at most once.
void conn_http_or_https::fail(const char* msg, const boost::system::error_code& ec, int status)
{
    if (m_stopped)
        return;
    // Keeps the object alive to the end of the function, in case the owner drops its reference
    // during the calls below.
    auto self = shared_from_this();
    parse_details::cleanse(m_cookie);
    parse_details::cleanse(m_token);
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: login failed:%s, ec:%s, status:%d\n",
                         static_cast<void*>(this), msg[0] ? msg : "empty", ec.message().c_str(), status);
    if (const std::shared_ptr<session_conn> owner = m_owner.lock()) {
        owner->unregister_p2p_mode_listen(this);
        owner->LoginStatusFunc(3, ec, msg, nullptr);
    }
    // Must come after the owner was told, because stop() clears m_owner.
    stop();
}

std::string conn_http_or_https::stage_label() const
{
    if (m_stage == conn_stage::login_first && m_secondLogin)
        return "[conn] login_second";
    return conn_stage_text(m_stage);
}

void conn_http_or_https::on_resolve(const boost::system::error_code& ec,
                                    boost::asio::ip::tcp::resolver::results_type results)
{
    if (m_stopped)
        return;
    if (ec)
        return fail("on_resolve err", ec);
    // The endpoints are kept for later connects, so the heart-beat connection and reconnects need
    // no new lookup.
    m_endpoints = std::move(results);
    connect_slot(main_slot);
    connect_slot(range_slot);
}

// Opens a slot, or opens it again after close_slot(). A stream still in the slot is reused;
// otherwise a new one is made, and failing to make it ends the login. A TLS stream object is
// created even for plain HTTP, where only its TCP layer is used.
void conn_http_or_https::connect_slot(slot_id id)
{
    if (m_stopped)
        return;
    slot& s = m_slots[id];
    // Requests sent on an earlier connection will get no reply on this one. Entries left over
    // would match the next reply to the wrong request.
    if (id == main_slot || id == heart_slot)
        s.queue.clear();
    if (!s.stream) {
        try {
            s.stream = std::make_shared<stream_type>(m_io.native(), ssl_context_manager::instance());
        } catch (...) {
            s.stream.reset();
        }
        if (!s.stream)
            return fail("stream is null", boost::system::error_code());
    }
    s.answer = new_answer();
    const std::string text = id == heart_slot ? "[conn] heart_beat"
                             : id == range_slot ? "[conn] login_range"
                                                : stage_label();
    std::string& label = id == heart_slot ? m_heartLabel : m_mainLabel;
    // An empty label means nothing is sent ahead of HTTP or TLS; on_connect() chooses its path by
    // that.
    label = m_info.own_p2p ? build_p2p_control_msg(text.empty() ? "empty" : text) : std::string();
    if (id == main_slot)
        m_mainBusy = true;
    set_expiry(s.stream, m_timing.request);
    s.stream->next_layer().async_connect(
        m_endpoints, [self = shared_from_this(), stream = s.stream](const boost::system::error_code& ec,
                                                                    const boost::asio::ip::tcp::endpoint&) {
            self->on_connect(stream, ec);
        });
}

// Chooses the next step: with a label, the label goes out first, in clear and before any TLS
// handshake; without one, HTTPS goes to the handshake and plain HTTP straight to the first
// request.
void conn_http_or_https::on_connect(const std::shared_ptr<stream_type>& stream, const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    const slot_id id = slot_of(stream);
    if (id == no_slot)
        return close_stream(stream);
    m_mainBusy = false;
    if (ec)
        return fail("on_connect err", ec);
    const std::string& label = id == heart_slot ? m_heartLabel : m_mainLabel;
    if (label.empty()) {
        if (m_https)
            return start_handshake(stream);
        return write_first(id);
    }
    m_mainBusy = true;
    // async_write does not copy the bytes it is given, so the text lives in a shared_ptr that the
    // handler holds until the write is done.
    auto text = std::make_shared<std::string>(label);
    boost::asio::async_write(stream->next_layer(), boost::asio::buffer(*text),
                             [self = shared_from_this(), stream, text](const boost::system::error_code& wec,
                                                                       std::size_t) {
                                 self->on_label_written(stream, wec);
                             });
}

// Continues where on_connect() would have gone without a label: to the handshake for HTTPS, else
// to the first request.
void conn_http_or_https::on_label_written(const std::shared_ptr<stream_type>& stream,
                                          const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    const slot_id id = slot_of(stream);
    if (id == no_slot)
        return close_stream(stream);
    if (ec) {
        m_mainBusy = false;
        return fail("write p2p_vq_dbg_msg err", ec);
    }
    if (m_https) {
        m_mainBusy = true;
        set_expiry(stream, m_timing.request);
        return start_handshake(stream);
    }
    m_mainBusy = false;
    write_first(id);
}

void conn_http_or_https::start_handshake(const std::shared_ptr<stream_type>& stream)
{
    // Through the agent the port is the agent's local one: the key is the device's, pinned
    // under its id.
    if (!prepare_tls_stream(stream->native_handle(), m_info.real_ip_or_id, static_cast<unsigned>(m_info.real_port),
                            m_info.tls_pin_id(), m_info.own_names))
        return fail("on_handshake err", boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
    set_expiry(stream, m_timing.request);
    stream->async_handshake(boost::asio::ssl::stream_base::client,
                            [self = shared_from_this(), stream](const boost::system::error_code& ec) {
                                self->on_handshake(stream, ec);
                            });
}

void conn_http_or_https::on_handshake(const std::shared_ptr<stream_type>& stream, const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    const slot_id id = slot_of(stream);
    if (id == no_slot)
        return close_stream(stream);
    if (ec) {
        m_mainBusy = false;
        return fail("on_handshake err", ec);
    }
    // A key trusted on first contact is confirmed against the pin file before any request.
    confirm_first_contact(stream->native_handle(), stream->get_executor(),
                          [self = shared_from_this(), stream](bool ok) { self->on_confirmed(stream, ok); });
}

// Last step before the first request on a TLS connection. write_first() is reached only when the
// key was confirmed and, where there is no pin id, also pinned under the named key; so login data
// is not sent before these checks pass.
void conn_http_or_https::on_confirmed(const std::shared_ptr<stream_type>& stream, bool ok)
{
    if (m_stopped)
        return;
    const slot_id id = slot_of(stream);
    if (id == no_slot)
        return close_stream(stream);
    m_mainBusy = false;
    if (!ok)
        return fail("on_handshake err", boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    // Redirected to another port: the recorder the login named is pinned too (a device
    // id is its name whatever the port).
    if (m_info.tls_pin_id().empty() && !pin_under_name_too(stream->native_handle(), m_info.named_pin_key))
        return fail("on_handshake err", boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    write_first(id);
}

// The first heart beat asks for a read after it, which starts the chain of reads on that
// connection. Later heart beats and key requests rely on that chain.
void conn_http_or_https::write_first(slot_id id)
{
    if (id == main_slot)
        write_main();
    else if (id == heart_slot)
        write_heart(conn_stage::heart_beat, true);
    else
        write_range();
}

// Sends the request that m_stage names and moves m_stage on before the write ends: login, device
// information, channels, then event checks over and over. After a reconnect it therefore resumes
// with the next request rather than logging in again.
void conn_http_or_https::write_main()
{
    if (m_stopped || !m_slots[main_slot].stream)
        return;
    slot& s = m_slots[main_slot];
    const conn_stage stage = m_stage;
    std::string target;
    std::string body;
    switch (stage) {
    case conn_stage::device_info: {
        target = "/API/Login/DeviceInfo/Get";
        if (m_info.support_new_schedule) {
            Json::Value root(Json::objectValue);
            root["version"] = "1.0";
            root["data"]["support_new_schedule"] = true;
            body = write_indented(root);
        }
        // Set before the write completes, because on_write() sees channel_info here and sends the
        // channel request at once, without waiting for this reply.
        m_stage = conn_stage::channel_info;
        const std::shared_ptr<session_conn> owner = m_owner.lock();
        boost::system::error_code ec;
        // Fails if the peer has already disconnected; the port is then unknown and nothing is
        // registered with the owner.
        const auto remote = s.stream->next_layer().socket().remote_endpoint(ec);
        if (owner && !ec)
            owner->register_p2p_mode_listen(std::weak_ptr<GetPrivateKey>(), this, remote.port(), class_info::login_connection);
        break;
    }
    case conn_stage::channel_info:
        target = "/API/Login/ChannelInfo/Get";
        m_stage = conn_stage::event_check;
        break;
    case conn_stage::event_check: {
        target = m_switchDevice ? "/API/switch/Event/Check" : "/API/Event/Check";
        std::unique_lock<std::mutex> lock(m_checkMutex);
        // Example: the device information reply triggers the first check while the channels reply
        // is still due. Reading that reply leads here again with the check itself queued, so its
        // reply is read instead. Once that reply yields a next body, m_checkRebuild is false and
        // m_checkBody is sent as it stands. After a reconnect the queue is empty and the first
        // body is built anew.
        if (m_checkRebuild && (!m_checkPending || s.queue.empty())) {
            m_checkPending = true;
            m_checkBody = first_event_check_body(m_checkText);
        } else if (m_checkRebuild && !m_mainBusy) {
            // The previous check is still unanswered: read its reply instead of sending a
            // body that does not follow from it.
            lock.unlock();
            on_write(s.stream, true, boost::system::error_code());
            return;
        }
        body = m_checkBody;
        break;
    }
    default:
        target = "/API/Web/Login";
        body = login_body(m_info);
        m_stage = conn_stage::device_info;
        break;
    }
    s.req.target(target);
    s.req.body() = std::move(body);
    set_session_headers(s.req);
    // Recomputes Content-Length for the new body; the request is reused, so the old length would
    // otherwise remain.
    s.req.prepare_payload();
    // Replies come back in the order of the requests, so on_read_main() takes the front entry to
    // learn what a reply answers. An unknown or range stage sends the login request above and is
    // queued as login_first.
    s.queue.push_back(stage == conn_stage::unknown || stage == conn_stage::login_range ? conn_stage::login_first
                                                                                           : stage);
    set_expiry(s.stream, m_timing.request);
    m_mainBusy = true;
    write(main_slot, true);
}

// Sends either a key request or a heart beat. Both share one connection and one queue, which lets
// on_read_heart() tell their replies apart. The heart beat uses the dedicated path while
// m_heartKind is 2 and a plain settings query after that path has answered 404.
void conn_http_or_https::write_heart(conn_stage stage, bool read_after, int number)
{
    slot& s = m_slots[heart_slot];
    if (!s.stream)
        return;
    if (stage == conn_stage::private_key) {
        s.req.target("/API/Web/Get_Private_Key");
        s.req.body() = "{\"number\":" + std::to_string(number) + "}";
    } else if (m_heartKind == 2) {
        s.req.target("/API/Login/Heartbeat");
        s.req.body() = "{\"data\":{\"keep_alive\":true}}";
    } else {
        s.req.target("/API/SystemConfig/General/Get");
        s.req.body().clear();
    }
    set_session_headers(s.req);
    s.req.prepare_payload();
    s.queue.push_back(stage);
    set_expiry(s.stream, m_timing.request);
    write(heart_slot, read_after);
}

// Uses no queue, as only one request is sent on this connection, and no session headers, as it
// does not depend on the login.
void conn_http_or_https::write_range()
{
    slot& s = m_slots[range_slot];
    s.req.target("/API/Login/Range");
    s.req.body().clear();
    s.req.prepare_payload();
    set_expiry(s.stream, m_timing.request);
    write(range_slot, true);
}

// Plain HTTP writes to the TCP layer below the unused TLS layer. The request is a member of the
// slot, so it must not be changed until the handler has run.
void conn_http_or_https::write(slot_id id, bool read_after)
{
    slot& s = m_slots[id];
    auto done = [self = shared_from_this(), stream = s.stream, read_after](const boost::system::error_code& ec,
                                                                           std::size_t) {
        self->on_write(stream, read_after, ec);
    };
    if (m_https)
        http::async_write(*s.stream, s.req, std::move(done));
    else
        http::async_write(s.stream->next_layer(), s.req, std::move(done));
}

void conn_http_or_https::on_write(const std::shared_ptr<stream_type>& stream, bool read_after,
                                  const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    const slot_id id = slot_of(stream);
    if (id == no_slot)
        return close_stream(stream);
    if (id == main_slot) {
        m_mainBusy = false;
        // Example: the device information write ends with m_stage at channel_info, so the channels
        // request follows. That write ends with m_stage at event_check and falls through to the
        // read. The two replies are then read one at a time.
        if (m_stage == conn_stage::channel_info) {
            // Device information and channels go out together; the read follows the second.
            write_main();
            if (ec)
                fail("on_write err", ec);
            return;
        }
    }
    if (ec)
        return fail("on_write err", ec);
    if (!read_after)
        return;
    start_read(id);
}

// The handler holds the reader as well as the stream, so close_slot() can give the slot a new
// reader while this read is still finishing. The old response is cleared first, so a failed read
// leaves an empty one.
void conn_http_or_https::start_read(slot_id id)
{
    slot& s = m_slots[id];
    s.res = response_type();
    set_expiry(s.stream, m_timing.read);
    auto done = [self = shared_from_this(), stream = s.stream, answer = s.answer](const boost::system::error_code& ec,
                                                                                   std::size_t) {
        self->on_read(stream, ec);
    };
    if (m_https)
        s.answer->async_read(*s.stream, std::move(done));
    else
        s.answer->async_read(s.stream->next_layer(), std::move(done));
}

// Takes the response out of the reader only when the read succeeded, then passes it to the slot's
// own handler. Those handlers get the error too and decide whether it ends the login.
void conn_http_or_https::on_read(const std::shared_ptr<stream_type>& stream, const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    const slot_id id = slot_of(stream);
    if (id == no_slot)
        return close_stream(stream);
    slot& s = m_slots[id];
    if (!ec)
        s.res = s.answer->release();
    vq::log_answer_refused(VQNET_MOD_IMPORTANT, m_info.log_dev.c_str(), ec, s.answer->bounds());
    if (id == main_slot)
        on_read_main(ec);
    else if (id == heart_slot)
        on_read_heart(ec);
    else
        on_read_range(ec);
}

// Judges the reply to the oldest unanswered main request, reports it to the owner and then sends
// the next request, reconnects or fails. The owner can turn a good result into a failure, but not
// a failure into a good one.
void conn_http_or_https::on_read_main(const boost::system::error_code& ec)
{
    slot& s = m_slots[main_slot];
    conn_stage stage = conn_stage::unknown;
    if (!s.queue.empty()) {
        stage = s.queue.front();
        s.queue.pop_front();
    }
    if (ec)
        return fail("on_read err", ec);
    std::shared_ptr<session_conn> owner = m_owner.lock();
    bool report = static_cast<bool>(owner);
    // When the server will not keep the connection open, a good result still goes on, but over a
    // new connection.
    bool close_after = !s.res.keep_alive();
    outcome result = outcome::go_on;
    const char* message = "";
    const unsigned status = s.res.result_int();
    const std::string& body = s.res.body();

    if (status == 200 && stage == conn_stage::event_check) {
        if (body.empty()) {
            result = outcome::failure;
            message = "event_check empty";
            close_after = true;
            report = false;
        } else {
            std::lock_guard<std::mutex> lock(m_checkMutex);
            std::string next = next_event_check_body(body, m_checkText);
            // An empty result leaves body and flag alone: before the first usable reply the first
            // body is built again, afterwards the last body is repeated.
            if (!next.empty()) {
                m_checkBody = std::move(next);
                m_checkRebuild = false;
            }
        }
    } else if (status == 200 && stage == conn_stage::login_first) {
        const std::string cookie(s.res[http::field::set_cookie]);
        const std::string token(s.res[kTokenHeader]);
        if (!cookie.empty() && !token.empty()) {
            m_cookie = cookie;
            m_token = token;
            // The heart-beat connection is always reopened for a new session, so that its requests
            // carry the new cookie and token.
            close_slot(heart_slot);
            connect_slot(heart_slot);
            // connect_slot() can fail at once and stop the object, so nothing more may be sent
            // after that.
            if (m_stopped)
                return;
        } else {
            result = outcome::failure;
            message = "cookie or token empty";
            close_after = true;
            report = false;
        }
    } else if (status == 200) {
    } else if (status == 307 && m_info.real_ip_or_id == kAgentAddress) {
        const redirect_outcome followed = redirect(s.res);
        if (followed == redirect_outcome::bad_location)
            return fail("redirect location err", boost::system::error_code(), static_cast<int>(status));
        // The owner has reset its connections for the new address by now, so this object must not
        // send anything more.
        if (followed == redirect_outcome::followed)
            return;
        // Past the attempt's redirects: a failed reply like any 307 not followed.
        result = outcome::failure;
        message = "redirect not followed";
    } else if (status == 401 && !m_secondLogin) {
        std::vector<std::string> challenges;
        for (const auto& field : s.res)
            if (field.name() == http::field::www_authenticate)
                challenges.emplace_back(field.value());
        std::string value;
        if (!m_info.user.empty() && s.req.find(http::field::authorization) == s.req.end() &&
            parse_details::build_authorization(m_info.user, m_info.password, challenges, "POST", "/API/Web/Login",
                                               value, parse_details::cnonce_source())) {
            s.req.set(http::field::authorization, value);
            parse_details::cleanse(value);
            m_secondLogin = true;
            m_stage = conn_stage::login_first;
            report = false;
        } else {
            result = outcome::failure;
        }
    } else {
        result = outcome::failure;
    }

    // This flag overrides whatever was decided above, even for a 200 reply, and the reply is then
    // not passed to LoginStatusFunc as a status.
    if (owner && owner->first_login_flag()) {
        result = outcome::failure;
    } else if (report) {
        bool switch_device = m_switchDevice;
        const bool go_on = owner->LoginStatusFunc(static_cast<int>(status), body, stage, m_cookie, m_token,
                                                  switch_device);
        m_switchDevice = switch_device;
        // The owner may have called stop() from inside the callback; the slots must not be used
        // again in that case.
        if (m_stopped)
            return;
        if (!go_on)
            result = outcome::failure;
    }
    if (result == outcome::go_on && !close_after) {
        write_main();
        return;
    }
    close_slot(main_slot);
    // Example: a 200 login reply that closes the connection has m_stage at device_info, so the new
    // connection starts with the device information request.
    if (result == outcome::go_on)
        connect_slot(main_slot);
    else
        fail(message, boost::system::error_code(), static_cast<int>(status));
}

// Reads protocol and port from the Location header and asks the owner to start over with them. A
// missing header is passed on as "no value" rather than as an empty text.
conn_http_or_https::redirect_outcome conn_http_or_https::redirect(const response_type& res)
{
    std::string protocol;
    unsigned port = 0;
    std::string text; // the redirect's address: a URL that parsed, so no control characters
    const auto location = res.find(http::field::location);
    if (location != res.end())
        text = std::string(location->value());
    if (!read_login_redirect(location != res.end() ? std::optional<std::string_view>(text) : std::nullopt, protocol,
                             port))
        return redirect_outcome::bad_location;
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: 307, redirect:%s, port:%d, protocol:%s\n",
                         static_cast<void*>(this), text.c_str(), static_cast<int>(port),
                         protocol.c_str());
    // The owner resets its connections in the call below and may drop this object while it is
    // still running.
    auto self = shared_from_this();
    if (const std::shared_ptr<session_conn> owner = m_owner.lock())
        if (!owner->reset_all_conn_and_p2p(protocol, port))
            return redirect_outcome::refused;
    return redirect_outcome::followed;
}

// Handles replies to heart beats and key requests alike. A good reply on a kept-alive connection
// starts the next read at once, so a read is already waiting when the timer or get_private_key()
// writes.
void conn_http_or_https::on_read_heart(const boost::system::error_code& ec)
{
    slot& s = m_slots[heart_slot];
    conn_stage stage = conn_stage::unknown;
    if (!s.queue.empty()) {
        stage = s.queue.front();
        s.queue.pop_front();
    }
    if (ec)
        return fail("on_read err", ec);
    const unsigned status = s.res.result_int();
    outcome result = outcome::go_on;
    bool close_after = !s.res.keep_alive();
    if (status == 200) {
        m_heartAnswered = true;
        // Armed by the first good reply only; after that the timer renews itself, and arming it
        // for every reply would replace the pending wait.
        if (!m_heartTimerStarted)
            arm_heart_beat();
    } else if (status == 404 && stage == conn_stage::heart_beat && m_heartKind == 2) {
        m_heartKind = 1;
        close_slot(heart_slot);
        connect_slot(heart_slot);
        return;
    } else {
        result = outcome::failure;
        close_after = true;
    }
    if (const std::shared_ptr<session_conn> owner = m_owner.lock()) {
        // Works on a copy that is not stored back; m_switchDevice changes only through replies on
        // the main connection.
        bool switch_device = m_switchDevice;
        if (!owner->LoginStatusFunc(static_cast<int>(status), s.res.body(), stage, m_cookie, m_token, switch_device)) {
            result = outcome::failure;
            close_after = true;
        }
        if (m_stopped)
            return;
    }
    if (close_after) {
        close_slot(heart_slot);
        if (result == outcome::go_on)
            connect_slot(heart_slot);
        else
            fail("", boost::system::error_code(), static_cast<int>(status));
        return;
    }
    start_read(heart_slot);
}

// The range is optional once its request was sent: a read error only closes the slot, and the
// owner's return value is not used. Connect and write errors on this connection still end the
// login.
void conn_http_or_https::on_read_range(const boost::system::error_code& ec)
{
    slot& s = m_slots[range_slot];
    if (!ec) {
        if (const std::shared_ptr<session_conn> owner = m_owner.lock()) {
            bool switch_device = m_switchDevice;
            owner->LoginStatusFunc(static_cast<int>(s.res.result_int()), s.res.body(), conn_stage::login_range,
                                   m_cookie, m_token, switch_device);
            if (m_stopped)
                return;
        }
    }
    close_slot(range_slot);
}

// Started stays set so that on_read_heart() does not arm a second time, while Armed follows the
// wait now pending and tells stop() whether there is one to cancel.
void conn_http_or_https::arm_heart_beat()
{
    m_heartTimerStarted = true;
    m_heartTimerArmed = true;
    m_heartTimer.expires_after(m_timing.heart_beat);
    m_heartTimer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_heart_beat_timer(ec); });
}

// A cancelled wait arrives here with an error and ends the chain. Otherwise a heart beat is
// written without a read of its own, as the running read will take the reply, and the next wait
// begins.
void conn_http_or_https::on_heart_beat_timer(const boost::system::error_code& ec)
{
    m_heartTimerArmed = false;
    if (ec || m_stopped || !m_slots[heart_slot].stream)
        return;
    write_heart(conn_stage::heart_beat, false);
    arm_heart_beat();
}

} // namespace vqnet
