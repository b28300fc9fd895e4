/*
 * Drives one TCP connection to a device: it resolves the address, connects, logs in and then
 * carries requests and their replies. Control runs from start() through on_resolve(), connect()
 * and on_connect() into start_session(), which is also the completion handler of its own reads and
 * feeds receive_loop() and dispatch(). Outgoing messages are sealed by pack_message() and written
 * one at a time from a queue by on_write(). Replies find their waiting task through the sequence
 * number in the head. Failures meet in on_fail(), which either reconnects for another login
 * attempt or stops the connection. Owner callbacks may stop the connection, so m_stopped is tested
 * again after them.
 */
#include "vq_conn/conn_media.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "srp6/srp6_msg.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_envelope.h"
#include "vq_common/vq_login_msg.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_scramble.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/media_task.h"

namespace vqnet {

namespace {

// Value of m_readState that tells start_session() it was entered by a finished read. With 0 it was
// entered straight after a connect and has to send the login first.
constexpr int kReadRunning = 4586;
constexpr int kReadStopped = -1;
constexpr std::size_t kRecvGrowStep = 131072;
constexpr std::size_t kRecvLowWater = 65535;
// Byte count queue_buffer() passes to on_write() to start sending when no write has finished, so
// that the front entry is sent and not dropped as done.
constexpr std::size_t kNothingWritten = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kLoginReplyMax = 2048;
constexpr std::size_t kLoginReplyTagOffset = 6;
constexpr std::uint8_t kLoginReplyTag[2] = {0x4B, 0x5A};
constexpr std::size_t kTerminalInfoSize = 324;
// Longest text copied behind the 4-byte size field. It ends at byte 67 of the zeroed 324-byte
// body, so a zero always follows it.
constexpr std::size_t kTerminalInfoText = 63;
constexpr char kControlText[] = "[conn] 9000 login";
// At this many heartbeats written without anything received, an idle period only logs a warning;
// one more and the next idle period ends the connection.
constexpr unsigned kRecvTimeoutWarnCount = 2;

// Receive-loop errors.
constexpr int kErrTooBig = -11;
// An envelope arrived while the current mode is neither of the two that use envelopes.
constexpr int kErrEnvelopeMode = -4;
constexpr int kErrNoKey = -17;
constexpr int kErrEnvelope = -18;

// Login reply acks and the status each one reports.
constexpr std::uint16_t kAckFallbackPlain = 11;
constexpr std::uint16_t kAckFallbackPlain2 = 12;
constexpr std::uint16_t kAckAlarm = 18;
constexpr std::uint16_t kAlarmLoginSub = 113;
constexpr int kStatusWrongProof = 104;
constexpr int kStatusOther = 105;

// Turns a login ack into the status for the owner. Several acks can share a status: 12 and the
// four from 10001 to 10005 all give 104, and an ack without a case, such as 17, gives 105.
int status_for_ack(unsigned ack)
{
    switch (ack) {
    case 3: return 150;
    case 10: return 102;
    case 11: return 103;
    case 12: return 104;
    case 13: return 107;
    case 14: return 110;
    case 15: return 111;
    case 16: return 112;
    case 50: return 106;
    case 66: return 108;
    case 10001:
    case 10002:
    case 10004:
    case 10005: return kStatusWrongProof;
    default: return kStatusOther;
    }
}

// Acks after which login_failure() sets the login mode to LOGIN_WITH_TRAILER.
bool srp_ack(unsigned ack)
{
    return ack == 10001 || ack == 10002 || ack == 10004 || ack == 10005;
}

// Main codes whose replies go to the list requests.
bool is_list_main(std::uint16_t main)
{
    switch (main) {
    case 301: case 302: case 303: case 309: case 321: case 323: case 327: case 331: case 333: case 336:
    case 337: case 338: case 339: case 365: case 366: case 367: case 369: case 374: case 403: case 412:
    case 413: case 419: case 420: case 421: case 422: case 425: case 426: case 427: case 436: case 438:
    case 626: case 710:
        return true;
    default:
        return false;
    }
}

// Lets the negative results of the receive loop travel as an error_code, so on_fail() takes
// protocol errors and socket errors alike.
class media_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vq media"; }
    std::string message(int value) const override { return "media connection error " + std::to_string(value); }
};

boost::system::error_code media_error(int value)
{
    // An error_code keeps only a pointer to its category and compares categories by address, so
    // there must be one object that outlives every code made here.
    static const media_error_category category;
    return {value, category};
}

// The record is a pin line of its own: "srp6 " and the device's name, valued "srp6". A pin
// file that cannot be read keeps the guard on.
class pin_file_srp_memory : public srp_login_memory {
public:
    bool did_srp_login(const std::string& device) override
    {
        // With the guard switched off the answer is false whatever the pin file holds, and the
        // file is not consulted.
        return get_tls_trust_settings().srp_downgrade_guard && cert_pins::instance().find(record_name(device)).pinned();
    }
    void remember_srp_login(const std::string& device) override
    {
        if (!get_tls_trust_settings().srp_downgrade_guard)
            return;
        // Held in memory at once, written off the network thread.
        std::string problem;
        // A record that cannot be kept is only logged; the login that led here goes on.
        if (!cert_pins::instance().keep(record_name(device), kPinSrpLoginMark, &problem))
            vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT, "srp6 login of %s not recorded: %s\n", device.c_str(),
                             problem.c_str());
    }

private:
    static std::string record_name(const std::string& device) { return std::string(kPinSrpLoginMark) + ' ' + device; }
};

} // namespace

srp_login_memory& default_srp_login_memory()
{
    // Shared by all connections that bring no memory of their own; the language makes its first
    // construction thread-safe.
    static pin_file_srp_memory memory;
    return memory;
}

conn_media::conn_media(conn_media_owner* owner, vq::io_context& io)
    : m_owner(owner), m_io(io), m_resolver(io.native()), m_socket(io.native()), m_timer(io.native())
{
}

// Wipes the secret entries still queued, since stop() leaves the queue as it is. The whole
// capacity is cleared, not just the unread part, because sent bytes may still lie before the read
// position.
conn_media::~conn_media()
{
    for (auto& entry : send_buffer_)
        if (entry.secret && entry.buf.data())
            OPENSSL_cleanse(entry.buf.data(), static_cast<std::size_t>(entry.buf.capacity()));
}

// Silent once stopped. The owner may call stop() from inside the callback, so a caller that goes
// on afterwards must test m_stopped first.
void conn_media::report(int code, const boost::system::error_code& ec, const char* text)
{
    if (!m_stopped && m_owner)
        m_owner->LoginStatusFunc(code, ec, text, nullptr);
}

std::vector<std::string> conn_media::own_names() const
{
    // The login's own names: what a TLS pin of the recorder is kept under, and the
    // addresses that name resolved to with the login's own port.
    std::vector<std::string> names = m_record.own_names;
    // A pin key that came with the record wins; otherwise the key is built from the login's
    // address, port and pin id.
    const std::string named = !m_record.named_pin_key.empty()
                                  ? m_record.named_pin_key
                                  : tls_pin_key(m_record.ip_or_id, static_cast<unsigned>(m_record.port),
                                                m_record.tls_pin_id());
    if (std::find(names.begin(), names.end(), named) == names.end())
        names.insert(names.begin(), named);
    return names;
}

std::vector<std::string> conn_media::guard_names() const
{
    std::vector<std::string> names = own_names();
    // Beside them the address and port reached, which may come from an answer that nobody
    // vouches for: it may add to the guard, never take from it, and nothing is kept under it.
    const std::string& host = m_record.real_ip_or_id.empty() ? m_record.ip_or_id : m_record.real_ip_or_id;
    // The reached address and port each fall back to the login's own when unset: with real_port 0
    // and port 9000, the name is built with 9000.
    const int port = m_record.real_port ? m_record.real_port : m_record.port;
    const std::string reached = tls_pin_key(host, static_cast<unsigned>(port), std::string());
    if (std::find(names.begin(), names.end(), reached) == names.end())
        names.push_back(reached);
    return names;
}

// One remembered name is enough. The names include the reached address, so this looks under more
// names than remember_srp_login() writes.
bool conn_media::did_srp_login()
{
    for (const std::string& name : guard_names())
        if (memory().did_srp_login(name))
            return true;
    return false;
}

void conn_media::remember_srp_login()
{
    // Only the login's own names: an address or port an unauthenticated answer gave (a
    // probe's port, a directory's address, the agent's local port) may reach a relay of the
    // honest recorder, and a record under it would refuse whatever recorder sits there later.
    for (const std::string& name : own_names())
        memory().remember_srp_login(name);
}

// A memory set on this connection takes the place of the shared one backed by the pin file.
srp_login_memory& conn_media::memory()
{
    return srp_memory ? *srp_memory : default_srp_login_memory();
}

// A login that may run over TLS only (the caller chose HTTPS, or the recorder holds a
// pin) takes the binary road through SRP-6 in mode 4 alone: in the plain login and the
// unprotected modes the credential is readable on the wire, and mode 2 seals every message
// of a session with one keystream, so two sealed messages give it away. A device that once
// proved itself with SRP-6 gets neither the plain login nor an unprotected mode.
bool conn_media::refused_road(const char* what, bool unprotected)
{
    // Refuses whatever road is asked about, without looking at the unprotected flag. The caller
    // must therefore leave out mode 4 before asking, as on_login_reply() does.
    if (m_record.srp_only) {
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT, "%s refused, login over tls only: srp6 in mode 4 only\n",
                         what);
        return true;
    }
    // The memory is asked only for an unprotected road, so a device with a past SRP-6 login can
    // still use mode 2 here.
    if (unprotected && did_srp_login()) {
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT, "%s refused for an srp6 device\n", what);
        return true;
    }
    return false;
}

// The object must already be owned by a shared_ptr, because each asynchronous step keeps it alive
// through shared_from_this().
void conn_media::start(const dev_login_info& record)
{
    if (m_stopped)
        return;
    // Refused before the timer or the resolver is started, so nothing is pending and there is
    // nothing to tear down.
    if (record.cgi_supported) {
        report(MEDIA_STATUS_REFUSED_BY_RECORD);
        return;
    }
    m_record = record;
    if (m_record.own_p2p)
        m_controlMsg = build_p2p_control_msg(kControlText);
    // Armed before resolving, so a name lookup or a connect that hangs also runs into the read
    // idle limit.
    arm_timer();
    m_readIdleTicks = 0;
    const int port = m_record.real_port;
    auto self = shared_from_this();
    m_resolver.async_resolve(m_record.real_ip_or_id, std::to_string(port),
                             [self](const boost::system::error_code& ec,
                                    const boost::asio::ip::tcp::resolver::results_type& results) {
                                 self->on_resolve(ec, results);
                             });
}

// Ends the connection for good; a second call does nothing. Handlers still pending run later, see
// m_stopped and return, and the last of them releases its hold on the object.
void conn_media::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    // No owner callback can go out from here on, so whatever has to be reported must be reported
    // before stop() is called.
    m_owner = nullptr;
    boost::system::error_code ignored;
    m_resolver.cancel();
    if (m_socket.is_open()) {
        // Errors are ignored because the peer may have closed already; the close has to happen
        // either way.
        m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    // The pending wait holds a shared_ptr to this object. Cancelling it lets the object go now and
    // not at the next tick.
    if (m_waitPending) {
        m_timer.cancel();
        m_waitPending = false;
    }
    stop_all_tasks();
}

// Sets a single tick; handle_timer() sets the next. The error code is not looked at, because a
// wait cancelled by stop() also ends in handle_timer(), which returns on m_stopped.
void conn_media::arm_timer()
{
    m_timer.expires_after(times.tick);
    m_waitPending = true;
    auto self = shared_from_this();
    m_timer.async_wait([self](const boost::system::error_code&) { self->handle_timer(); });
}

// One tick drives three limits: a message that stays incomplete, a line on which nothing arrives,
// and the interval between heartbeats. The counters are in ticks, so real times follow from
// times.tick.
void conn_media::handle_timer()
{
    m_waitPending = false;
    if (m_stopped)
        return;
    ++m_readIdleTicks;
    ++m_heartBeatTicks;
    // The count goes up only while part of a message is held and a read is waiting.
    // start_session() resets it when a message came whole, not when mere bytes arrive, so a
    // message trickling in cannot hold the connection open without end.
    if (m_messagePending && m_readOutstanding && ++m_messageTicks >= times.message_ticks) {
        if (gEnableLoginStatus)
            vqnet_log_printf("%s message of %llu bytes so far not whole in %u ticks\n", m_record.log_dev.c_str(),
                             static_cast<unsigned long long>(m_recv.readable_bytes()), times.message_ticks);
        on_fail(media_error(-1), "message time out");
        return;
    }
    if (m_readIdleTicks >= times.read_idle_ticks) {
        m_readIdleTicks = 0;
        // Before the first heartbeat has been written, one idle period is enough to fail. Later
        // the connection survives while at most 2 heartbeats are unanswered: at 2 it warns, at 3
        // it fails.
        if (!m_heartBeatSent || m_heartBeatsSinceRecv > kRecvTimeoutWarnCount) {
            on_fail(media_error(-1), "read timer time out");
            return;
        }
        if (m_heartBeatsSinceRecv == kRecvTimeoutWarnCount && gEnableLoginStatus)
            vqnet_log_printf("%s warn:recv_timeout, count:%d\n", m_record.log_dev.c_str(),
                             static_cast<int>(m_heartBeatsSinceRecv));
    }
    if (m_heartBeatTicks >= times.heart_beat_ticks) {
        m_heartBeatTicks = 0;
        // Heartbeats start only after the login. They are counted as unanswered in on_write(),
        // once they are really written.
        if (m_loginState == LOGGED_IN && queue_message(kMainHeartBeat, 0, nullptr, 0, true, false, nullptr) != 0) {
            on_fail(media_error(-1), "heat_beat timer packer error");
            return;
        }
    }
    // Queueing the heartbeat can start a write at once, and a failure there stops the connection,
    // so the timer is set again only if it is still alive.
    if (!m_stopped)
        arm_timer();
}

void conn_media::on_resolve(const boost::system::error_code& ec,
                            const boost::asio::ip::tcp::resolver::results_type& results)
{
    if (m_stopped)
        return;
    m_readIdleTicks = 0;
    if (ec) {
        on_fail(ec, "on_resolve err");
        return;
    }
    // Kept in a member because a reconnect calls connect() again without resolving anew.
    m_endpoints = results;
    connect();
}

// Reached from on_resolve() and, for another login attempt, from on_fail(). The owner therefore
// sees the connecting status once per attempt.
void conn_media::connect()
{
    if (m_stopped)
        return;
    report(MEDIA_STATUS_CONNECTING);
    if (m_stopped)
        return;
    auto self = shared_from_this();
    boost::asio::async_connect(m_socket, m_endpoints,
                               [self](const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& ep) {
                                   self->on_connect(ec, ep);
                               });
}

void conn_media::on_connect(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint&)
{
    if (m_stopped)
        return;
    m_readIdleTicks = 0;
    if (ec) {
        // The owner first hears that the connect failed; the final failure status follows from
        // on_fail(), unless this report already made it stop the connection.
        report(MEDIA_STATUS_CONNECT_FAILED);
        if (!m_stopped)
            on_fail(ec, "on_resolve err");
        return;
    }
    if (m_owner) {
        boost::system::error_code lec;
        const auto local = m_socket.local_endpoint(lec);
        // The owner is given the local port of this connection, or 0 when it cannot be read.
        // on_fail() takes the registration back.
        m_owner->register_p2p_mode_listen({}, this, lec ? 0 : local.port(), class_info::login_connection);
        report(MEDIA_STATUS_CONNECTED);
        if (m_stopped)
            return;
    }
    // Makes start_session() send the login and not take this call for a finished read.
    m_readState = 0;
    start_session({}, 0);
}

// Called directly after a connect with state 0, then by each finished read with state
// kReadRunning. Each pass handles what is there and ends by starting the next read, so at most one
// read is outstanding.
void conn_media::start_session(const boost::system::error_code& ec, std::size_t bytes)
{
    // Cleared before anything can fail, because on_fail() puts off a reconnect for as long as this
    // flag is set.
    m_readOutstanding = false;
    m_readIdleTicks = 0;
    if (m_stopped)
        return;
    if (ec) {
        on_fail(ec, "start session error");
        return;
    }
    if (m_readState == kReadRunning) {
        // Any received bytes count as a sign of life, not only a heartbeat reply.
        m_heartBeatsSinceRecv = 0;
        // The socket wrote straight into the free space of m_recv; this makes those bytes
        // readable.
        if (m_recv.update_write_index(bytes) != 0) {
            m_readState = kReadStopped;
            on_fail(media_error(-1), "unpacker error");
            return;
        }
        // Taken after the new bytes are counted in, so a smaller value after the loop means that
        // at least one message was consumed. With 500 held and a message of 300 taken, 200 remain:
        // the tick count restarts and the rest counts as a pending message.
        const std::uint64_t held = m_recv.readable_bytes();
        const int result = receive_loop();
        if (m_stopped)
            return;
        if (result != 0) {
            m_readState = kReadStopped;
            // A planned reconnect comes this way too: login_failure() sets m_reconnectOnFailure
            // and returns -1, and on_fail() then connects again.
            on_fail(media_error(result), "unpacker error");
            return;
        }
        if (m_recv.readable_bytes() < held)
            m_messageTicks = 0; // a message came whole
        m_messagePending = m_recv.readable_bytes() > 0;
    } else if (m_readState == 0) {
        // The control message has to go out ahead of the login, and the queue keeps that order. It
        // is sent again on a reconnect.
        if (!m_controlMsg.empty()) {
            vq::buffer control;
            if (control.append(m_controlMsg.data(), m_controlMsg.size()) != 0) {
                on_fail(media_error(-1), "packer p2p_vq_dbg_msg error");
                return;
            }
            queue_buffer(std::move(control), false, false);
        }
        // The login mode outlives a reconnect, so a second attempt in LOGIN_PLAIN sends the
        // credentials where the first one sent a probe.
        if (queue_login_request(m_loginMode == LOGIN_PROBE ? login_send::probe : login_send::credentials) != 0) {
            on_fail(media_error(-1), "packer error");
            return;
        }
        if (m_stopped)
            return;
    } else {
        m_readState = kReadStopped;
        return;
    }
    if (m_stopped || !m_socket.is_open())
        return;
    // Room for at least 65536 bytes, or for the rest of a partly received message. With 200000
    // needed and 50000 held, want is 150000; if 40000 are free, the buffer is asked for the larger
    // of 150000 and 40000 + 131072, so 171072.
    std::uint64_t want = kRecvLowWater + 1;
    if (m_recvNeed > m_recv.readable_bytes())
        want = std::max<std::uint64_t>(want, m_recvNeed - m_recv.readable_bytes());
    if (m_recv.writeable_bytes() < want &&
        m_recv.ensure_writeable_bytes(std::max<std::uint64_t>(want, m_recv.writeable_bytes() + kRecvGrowStep)) != 0) {
        on_fail(media_error(-1), "resize recv buffer error");
        return;
    }
    // From here until the completion the socket owns the free space of m_recv, so the buffer must
    // not be resized or replaced. on_fail() keeps to this by checking the flag.
    m_readOutstanding = true;
    m_readState = kReadRunning;
    auto self = shared_from_this();
    m_socket.async_read_some(
        boost::asio::buffer(m_recv.write_ptr(), static_cast<std::size_t>(m_recv.writeable_bytes())),
        [self](const boost::system::error_code& rec, std::size_t n) { self->start_session(rec, n); });
}

// Copies the key for the current mode into arrays of the caller, who must keep them alive while
// the result is used and wipe them afterwards. The result has no key when the mode uses none or
// the SRP session has none of sufficient length.
envelope_keys conn_media::keys(std::uint8_t* key_copy, std::uint8_t* iv_copy) const
{
    envelope_keys k;
    string_piece key, iv;
    if (m_mode == VQ_PROTECT_AES256_GCM && m_srp.get_key(key) && key.size >= 32) {
        std::memcpy(key_copy, key.data, 32);
        k.key = key_copy;
        k.key_len = 32;
    } else if (m_mode == VQ_PROTECT_AES128_OFB && m_srp.get_key_iv(key, iv) && key.size >= 16 && iv.size >= 16) {
        std::memcpy(key_copy, key.data, 16);
        std::memcpy(iv_copy, iv.data, 16);
        k = {key_copy, 16, iv_copy, 16};
    }
    return k;
}

// Builds head and body in the clear, then seals them for the current mode into out. The body is
// copied, so the caller may wipe its own once this returns. seq_out is set only on success.
int conn_media::pack_message(std::uint16_t main, std::uint16_t sub, const std::uint8_t* body, std::size_t len,
                             bool secret, vq::buffer* out, std::uint32_t* seq_out)
{
    // Comparing against the maximum less the head avoids an overflow in the sum, and makes sure
    // the 32-bit size field can hold the length.
    if (len > kMaxMessageSize - kMsgHeadSize || (len && !body))
        return -1;
    MsgHeadWrap head;
    head.main = main;
    head.sub = sub;
    head.size = static_cast<std::uint32_t>(len);
    // The reply is matched to its task by this number. It advances even if sealing fails later, so
    // a number is not reused for the next message.
    head.seq = ++m_seq;
    std::vector<std::uint8_t> inner(kMsgHeadSize + len);
    head.write(inner.data());
    if (len)
        std::memcpy(inner.data() + kMsgHeadSize, body, len);
    const std::uint64_t sealed = sealed_length(m_mode, inner.size());
    int rc = -1;
    if (sealed != 0 && out->ensure_writeable_bytes(sealed) == 0) {
        std::uint8_t key[32] = {}, iv[16] = {};
        const envelope_keys k = keys(key, iv);
        const bool enveloped = m_mode == VQ_PROTECT_AES128_OFB || m_mode == VQ_PROTECT_AES256_GCM;
        // Sealed messages are counted separately from m_seq, which also counts those sent before a
        // mode with envelopes was agreed.
        const std::uint32_t env_seq = enveloped ? ++m_envSeq : 0;
        const std::size_t written = seal_message(m_mode, inner.data(), inner.size(), env_seq, k, out->write_ptr(),
                                                 static_cast<std::size_t>(out->writeable_bytes()));
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
        // The sealed size was computed beforehand; any other number of bytes written means the
        // sealing failed, and the message is not sent.
        if (written == sealed && out->update_write_index(written) == 0)
            rc = 0;
    }
    if (secret)
        OPENSSL_cleanse(inner.data(), inner.size());
    if (rc == 0 && seq_out)
        *seq_out = head.seq;
    return rc;
}

int conn_media::queue_message(std::uint16_t main, std::uint16_t sub, const std::uint8_t* body, std::size_t len,
                              bool heart_beat, bool secret, std::uint32_t* seq)
{
    vq::buffer buf;
    if (pack_message(main, sub, body, len, secret, &buf, seq) != 0)
        return -1;
    queue_buffer(std::move(buf), heart_beat, secret);
    return 0;
}

// Sends one of three logins: a probe with empty name and password, one with the credentials, or
// the credentials after SRP-6. The trailer goes with the probe, and with the credentials only in
// LOGIN_WITH_TRAILER.
int conn_media::queue_login_request(login_send what)
{
    const bool credentials = what != login_send::probe;
    const bool trailer = what == login_send::probe || (what == login_send::credentials && m_loginMode == LOGIN_WITH_TRAILER);
    if (credentials) {
        report(MEDIA_STATUS_SENDING_CREDENTIALS);
        // The owner stopped the connection during the report. That is no packing error, so 0 is
        // returned and the caller finds m_stopped set.
        if (m_stopped)
            return 0;
    }
    std::uint8_t msg[kLoginMsgWithTrailerSize] = {};
    const std::size_t len =
        build_login_msg(msg, sizeof msg, static_cast<std::uint32_t>(m_record.login_value), m_record.oem_type_int,
                        static_cast<std::uint8_t>(m_record.login_option & 0xFF),
                        credentials ? m_record.user.data() : "", credentials ? m_record.user.size() : 0,
                        credentials ? m_record.password.data() : "", credentials ? m_record.password.size() : 0,
                        trailer);
    int rc = -1;
    if (len >= kMsgHeadSize) {
        // build_login_msg() delivers a message with its own head. Only the main and sub codes are
        // taken from it, since pack_message() writes a new head with the connection's sequence
        // number.
        const MsgHeadWrap head = MsgHeadWrap::read(msg);
        rc = queue_message(head.main, head.sub, msg + kMsgHeadSize, len - kMsgHeadSize, false, true, nullptr);
    }
    // Holds the login message, so it is wiped whether or not the packing succeeded.
    OPENSSL_cleanse(msg, sizeof msg);
    return rc;
}

// Appends an entry and, if no write is running, starts one at once through on_write(). That call
// is direct, so a closed socket can stop the connection before this returns.
void conn_media::queue_buffer(vq::buffer&& buf, bool heart_beat, bool secret)
{
    send_entry entry;
    entry.buf = std::move(buf);
    entry.heart_beat = heart_beat;
    entry.secret = secret;
    send_buffer_.push_back(std::move(entry));
    if (!m_writeOutstanding)
        on_write({}, kNothingWritten);
}

// The queue must not be empty, and no write may still be reading from the front entry.
void conn_media::drop_front_entry()
{
    send_entry& front = send_buffer_.front();
    if (front.secret && front.buf.data())
        OPENSSL_cleanse(front.buf.data(), static_cast<std::size_t>(front.buf.capacity()));
    send_buffer_.pop_front();
}

void conn_media::clear_send_queue()
{
    while (!send_buffer_.empty())
        drop_front_entry();
}

// Both the completion of a write and the starter for an idle queue. The front entry stays queued
// until it is fully written, because the socket reads from its buffer during the write.
void conn_media::on_write(const boost::system::error_code& ec, std::size_t bytes)
{
    m_writeOutstanding = false;
    if (ec || m_stopped || !m_socket.is_open()) {
        on_fail(ec ? ec : media_error(-1), "on_write err");
        return;
    }
    if (bytes != kNothingWritten && !send_buffer_.empty()) {
        const bool heart_beat = send_buffer_.front().heart_beat;
        drop_front_entry();
        // Counted when written and not when queued, so a heartbeat stuck behind other messages
        // does not count as unanswered.
        if (heart_beat) {
            ++m_heartBeatsSinceRecv;
            m_heartBeatSent = true;
            if (gEnableLoginStatus)
                vqnet_log_printf("%s send main:32(heatbeat)\n", m_record.log_dev.c_str());
        }
    }
    if (send_buffer_.empty())
        return;
    m_writeOutstanding = true;
    vq::buffer& front = send_buffer_.front().buf;
    auto self = shared_from_this();
    boost::asio::async_write(m_socket,
                             boost::asio::buffer(front.read_ptr(), static_cast<std::size_t>(front.readable_bytes())),
                             [self](const boost::system::error_code& wec, std::size_t n) { self->on_write(wec, n); });
}

// Common end of failed steps. Without m_reconnectOnFailure it reports and stops; with it the
// socket is closed and a fresh login is tried over the same endpoints.
void conn_media::on_fail(const boost::system::error_code& ec, const char* text)
{
    if (m_stopped)
        return;
    if (m_owner)
        m_owner->unregister_p2p_mode_listen(this);
    if (m_stopped)
        return;
    if (m_reconnectOnFailure) {
        boost::system::error_code ignored;
        if (m_socket.is_open()) {
            m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            m_socket.close(ignored);
        }
        // Closing the socket makes the outstanding operations finish with an error. Their buffers
        // are in use until then, so the queue and m_recv are cleared only on the call that finds
        // neither pending.
        if (m_readOutstanding || m_writeOutstanding)
            return; // the outstanding completion comes back here and finishes the reconnect
        // Everything that belongs to the old connection is reset. m_loginMode is left alone, as
        // the changed mode is the reason for connecting again.
        m_heartBeatSent = false;
        m_heartBeatsSinceRecv = 0;
        m_heartBeatTicks = 0;
        m_readIdleTicks = 0;
        m_messageTicks = 0;
        m_messagePending = false;
        m_reconnectOnFailure = false;
        m_recvNeed = 0;
        clear_send_queue();
        m_recv = vq::buffer();
        if (m_recv.ensure_writeable_bytes(kRecvGrowStep) != 0) {
            m_reconnectOnFailure = false;
            on_fail(media_error(-1), "resize recv buffer error");
            return;
        }
        m_readState = 0;
        auto self = shared_from_this();
        // Posted and not called, so that the handler that led here has returned before the new
        // connect begins.
        m_io.post([self] { self->connect(); });
        return;
    }
    // The order matters: FAILED is set first, so a request made while the tasks are being stopped
    // is turned down, and the report precedes stop(), which drops the owner.
    m_loginState = FAILED;
    stop_all_tasks();
    report(MEDIA_STATUS_FAILED, ec, text);
    stop();
}

// Feeds bytes through the same loop as a real read, without a socket, and returns the loop's
// result.
int conn_media::receive_for_tests(const std::uint8_t* data, std::size_t len)
{
    if (m_stopped)
        return -1;
    if (m_recv.append(data, len) != 0)
        return -1;
    return receive_loop();
}

// Takes whole messages off the front of m_recv until fewer bytes than a message remain. Returns 0
// when more data is needed or the connection was stopped, and a non-zero value when the session
// cannot go on.
int conn_media::receive_loop()
{
    m_recvNeed = 0;
    while (!m_stopped && m_recv.readable_bytes() >= kMsgHeadSize) {
        std::uint8_t* msg = m_recv.read_ptr();
        MsgHeadWrap head = MsgHeadWrap::read(msg);
        // The length is needed before the message has fully arrived, so a scrambled head is read
        // on its own here; the message itself is opened further down.
        if (head.scrambled())
            head = peek_scrambled_head(msg);
        const std::uint64_t total = head.total_length();
        // Tested before the length is used as m_recvNeed, so the buffer is not grown for a length
        // beyond the maximum.
        if (total > kMaxMessageSize)
            return kErrTooBig;
        if (total > m_recv.readable_bytes()) {
            // Tells start_session() how much the next read must have room for, counted from the
            // start of this message.
            m_recvNeed = total;
            break;
        }
        const std::size_t len = static_cast<std::size_t>(total);
        if (head.main == kMainEnvelope && m_mode != VQ_PROTECT_AES128_OFB && m_mode != VQ_PROTECT_AES256_GCM)
            return kErrEnvelopeMode;
        std::uint8_t key[32] = {}, iv[16] = {};
        const envelope_keys k = keys(key, iv);
        const bool enveloped = head.main == kMainEnvelope;
        if (enveloped && !k.key) {
            return kErrNoKey;
        }
        const opened_message opened = open_message(m_mode, msg, len, k, len);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
        if (opened.error != wire_error::ok)
            return opened.error == wire_error::no_key ? kErrNoKey : kErrEnvelope;
        // The inner message must hold a head and lie within the outer one; otherwise the pointers
        // below would leave the received bytes.
        if (opened.length < kMsgHeadSize || opened.offset + opened.length > len)
            return kErrEnvelope;
        std::uint8_t* inner = msg + opened.offset;
        const MsgHeadWrap in_head = MsgHeadWrap::read(inner);
        // The inner head states a length of its own, which may not exceed what was opened. The
        // body handed on starts after the head and its extension.
        if (in_head.total_length() > opened.length)
            return kErrEnvelope;
        const int result = dispatch(in_head, inner + kMsgHeadSize + in_head.extension_length());
        if (result != 0)
            return result;
        // Consumed only after dispatch(), because the body points into m_recv. After a stop the
        // result is 0, since ending the connection from a callback is not an error.
        if (m_stopped || m_recv.update_read_index(len) != 0)
            return m_stopped ? 0 : -1;
    }
    return 0;
}

// Sorts a message by its main code: login and SRP replies drive the login, alarms go to the owner,
// the rest goes to waiting tasks. Only the login and SRP handlers can return an error and so end
// the session.
int conn_media::dispatch(const MsgHeadWrap& head, std::uint8_t* body)
{
    // Only the message being handled may ask for a reconnect. With the flag clear, a write that
    // fails during handling ends in stop() and does not replace m_recv while body points into it.
    m_reconnectOnFailure = false;
    int result = 0;
    if (is_media_login_main(head.main)) {
        result = on_login_reply(head, body);
    } else if (head.main == kMainSrp) {
        result = on_srp_reply(head, body);
    } else if (head.main == kMainAlarmReport || head.main == kMainAlarmReport2) {
        if (m_owner)
            m_owner->ProcessAlarmReport(head, body);
    } else if (is_list_main(head.main)) {
        route_list(head, body);
    } else if (head.main == 111 || head.main == 112 || head.main == 429) {
        // These codes can answer either kind of request, so the one-reply tasks are searched first
        // and the list tasks after them.
        if (!route_single(head, body))
            route_list(head, body);
    } else if (head.main == 211) {
        if (!route_single(head, body) && head.sub == kRemoteTestPiecesSub)
            route_list(head, body);
    } else {
        // A reply whose task is gone, for example after stop_task(), is dropped without an error.
        route_single(head, body);
    }
    if (gEnableLoginStatus)
        vqnet_log_printf("%s recv main:%u, sub:%u, size:%u, ack:%u, seq:%u, reconnect:%d, err:%d\n",
                         m_record.log_dev.c_str(), head.main, head.sub, head.size, head.ack, head.seq,
                         m_record.reconnect ? 1 : 0, result);
    return result;
}

// Each path returns -1, which ends the receive loop and leads to on_fail(). What differs is what
// the owner hears and whether m_reconnectOnFailure is set.
int conn_media::login_failure(const MsgHeadWrap& head, std::uint8_t* body, unsigned ack)
{
    if (ack == kAckAlarm) {
        MsgHeadWrap alarm = head;
        // The owner gets the alarm through its normal alarm entry, with the sub code replaced so
        // that it can be told from other alarms.
        alarm.sub = kAlarmLoginSub;
        if (m_owner)
            m_owner->ProcessAlarmReport(alarm, body);
        return -1;
    }
    // Only a probe may fall back to the plain login. If that road is refused, the failure is
    // reported as a failed proof; otherwise the mode changes and on_fail() connects again to send
    // the credentials.
    if ((ack == kAckFallbackPlain || ack == kAckFallbackPlain2) && m_loginMode == LOGIN_PROBE) {
        if (refused_road("plain login", true))
            return login_failure(head, body, kAckSrpProofFailed);
        m_loginMode = LOGIN_PLAIN;
        m_reconnectOnFailure = true;
        return -1;
    }
    if (srp_ack(ack))
        m_loginMode = LOGIN_WITH_TRAILER;
    report(status_for_ack(ack));
    return -1;
}

// Handles the answer to a probe or a login. A demand for SRP-6 starts that exchange, another
// non-zero ack is a failure, and 0 completes the login.
int conn_media::on_login_reply(const MsgHeadWrap& head, std::uint8_t* body)
{
    // Until a login or a proof has succeeded, the mode follows the head of the reply; once locked,
    // a reply can no longer change it.
    if (!m_modeLocked)
        m_mode = head.head_protection_mode();
    if (head.ack == kAckSrpRequired) {
        // A demand for SRP-6 is valid only as the answer to a probe, so a device cannot restart
        // the exchange midway.
        if (m_loginMode != LOGIN_PROBE)
            return login_failure(head, body, kAckSrpProofFailed);
        std::uint32_t announced = 0;
        if (!read_announced_mode(body, head.size, &announced) || !is_known_protection_mode(announced))
            return login_failure(head, body, kAckSrpProofFailed);
        const bool unprotected = announced == VQ_PROTECT_PLAIN || announced == VQ_PROTECT_SCRAMBLE;
        const std::string what = "mode " + std::to_string(announced);
        // Mode 4 is accepted without asking; any other announced mode has to pass refused_road().
        if (announced != VQ_PROTECT_AES256_GCM && refused_road(what.c_str(), unprotected))
            return login_failure(head, body, kAckSrpProofFailed);
        m_loginMode = LOGIN_WITH_TRAILER;
        // Only noted for now. m_mode changes in on_srp_reply() after the device's proof has been
        // checked, as there is no session key before that.
        m_announcedMode = announced;
        const std::string identity = srp6_identity(m_record.user);
        string_piece A;
        if (!m_srp.init_user_password(identity, m_record.password.c_str(), "1024") || !m_srp.get_A(A))
            return -1;
        // Comes with a head of its own, which is cut off below because pack_message() writes the
        // head.
        std::vector<std::uint8_t> start = build_srp_start(A, identity, 0);
        if (start.size() < kMsgHeadSize)
            return -1;
        return queue_message(kMainSrp, kSubSrpStart, start.data() + kMsgHeadSize, start.size() - kMsgHeadSize,
                             false, false, nullptr);
    }
    if (head.ack != 0)
        return login_failure(head, body, head.ack);
    m_modeLocked = true;
    // The body must have 8 to 2048 bytes, with the tag in bytes 6 and 7. The size tests come
    // first, so the comparison stays inside the body.
    if (head.size > kLoginReplyMax || head.size < kLoginReplyTagOffset + 2 ||
        std::memcmp(body + kLoginReplyTagOffset, kLoginReplyTag, 2) != 0)
        return -1;
    m_loginState = LOGGED_IN;
    if (!m_record.remote_terminal_info.empty()) {
        std::uint8_t info[kTerminalInfoSize] = {};
        store_u32(info, static_cast<std::uint32_t>(kTerminalInfoSize));
        std::memcpy(info + 4, m_record.remote_terminal_info.data(),
                    std::min(m_record.remote_terminal_info.size(), kTerminalInfoText));
        if (queue_message(kMainTerminalInfo, 0, info, sizeof info, false, false, nullptr) != 0)
            return -1;
    }
    // Queueing the terminal info may have stopped the connection, so this is tested again before
    // the owner is told of the login and the mode in use.
    if (!m_stopped && m_owner)
        m_owner->LoginStatusFunc(MEDIA_STATUS_LOGGED_IN, body, head.size,
                                 static_cast<EnctiptDecriptDigestReqType>(m_mode));
    return 0;
}

// Runs the two answers of the SRP-6 exchange: salt and B lead to our proof M1, then the device's
// proof M2 is checked. The real login follows only after that check.
int conn_media::on_srp_reply(const MsgHeadWrap& head, const std::uint8_t* body)
{
    if (head.ack != 0)
        return login_failure(head, const_cast<std::uint8_t*>(body), head.ack);
    if (head.sub == kSubSrpStart) {
        std::string B, salt;
        string_piece M1;
        if (!parse_srp_start_reply(body, head.size, &B, &salt) ||
            !m_srp.get_M1(string_piece{B.data(), static_cast<std::uint32_t>(B.size())},
                          string_piece{salt.data(), static_cast<std::uint32_t>(salt.size())}, M1))
            return -1;
        std::vector<std::uint8_t> proof = build_srp_proof(M1, 0);
        if (proof.size() < kMsgHeadSize)
            return -1;
        return queue_message(kMainSrp, kSubSrpProof, proof.data() + kMsgHeadSize, proof.size() - kMsgHeadSize,
                             false, false, nullptr);
    }
    if (head.sub == kSubSrpProof) {
        std::string M2;
        if (!parse_srp_proof_reply(body, head.size, &M2) ||
            !m_srp.authenticated(string_piece{M2.data(), static_cast<std::uint32_t>(M2.size())}))
            return login_failure(head, const_cast<std::uint8_t*>(body), kAckSrpProofFailed);
        // Set after the device has proved itself and before the login is queued, so the
        // credentials are the first message sealed in the agreed mode.
        m_mode = static_cast<int>(m_announcedMode);
        m_modeLocked = true;
        m_srp.set_mode(m_mode);
        // Only the two modes with a session key are remembered; an SRP-6 login that ended in an
        // unprotected mode leaves no record.
        if (m_mode == VQ_PROTECT_AES128_OFB || m_mode == VQ_PROTECT_AES256_GCM)
            remember_srp_login();
        return queue_login_request(login_send::after_srp);
    }
    return -1;
}

// Delivers the one reply a request waits for; returns false when no task has this sequence number.
bool conn_media::route_single(const MsgHeadWrap& head, const std::uint8_t* body)
{
    const auto it = m_single.find(head.seq);
    if (it == m_single.end())
        return false;
    // The copy keeps the task alive after its entry is erased. Erasing comes first, so deliver()
    // may add or remove requests without disturbing this code.
    std::shared_ptr<timeout_task> task = it->second;
    m_single.erase(it);
    task->deliver(head, body);
    return true;
}

// A list task can take many replies under one sequence number and keeps its entry until deliver()
// returns false.
bool conn_media::route_list(const MsgHeadWrap& head, const std::uint8_t* body)
{
    const auto it = m_list.find(head.seq);
    if (it == m_list.end())
        return false;
    std::shared_ptr<timeout_task> task = it->second;
    const bool open = task->deliver(head, body);
    if (!open) {
        // Looked up again because deliver() may have changed the map, for instance through
        // stop_task(), which would leave the first iterator invalid.
        const auto again = m_list.find(head.seq);
        if (again != m_list.end() && again->second == task)
            m_list.erase(again);
    }
    return true;
}

void conn_media::stop_all_tasks()
{
    // The maps are emptied before a task is stopped, so a task that calls back into this
    // connection does not change a container being walked.
    auto single = std::move(m_single);
    auto list = std::move(m_list);
    m_single.clear();
    m_list.clear();
    for (auto& entry : single)
        entry.second->stop();
    for (auto& entry : list)
        entry.second->stop();
}

// Sends one request and answers through the promise: 0 if it was not sent, 1 if sent with no reply
// expected, the sequence number for a list request. For other requests the promise passes to the
// task. Without a promise nothing is sent.
void conn_media::_QuerySet(result_promise promise, const std::uint8_t* record, std::uint16_t main, int kind,
                           std::uint32_t extra, reply_destination dest)
{
    if (!promise)
        return;
    if (m_loginState != LOGGED_IN || m_stopped || !m_socket.is_open() || !is_valid_task_kind(kind)) {
        promise->set_value(0);
        return;
    }
    const auto type = static_cast<timeout_task_type>(kind);
    built_request req = build_request(type, record, extra, dest);
    if (!req.ok) {
        promise->set_value(0);
        return;
    }
    vq::buffer buf;
    std::uint32_t seq = 0;
    const int packed = pack_message(main, req.sub, req.body.data(), req.body.size(), true, &buf, &seq);
    // Wiped before the result is looked at, so the plain request body is cleared on both paths.
    OPENSSL_cleanse(req.body.data(), req.body.size());
    if (packed != 0) {
        promise->set_value(0);
        return;
    }
    if (awaits_no_reply(type)) {
        queue_buffer(std::move(buf), false, true);
        promise->set_value(1);
        return;
    }
    request_head_info info;
    info.main = main;
    info.sub = req.sub;
    info.kind = type;
    info.json_keep_open = req.json_keep_open;
    // The task gets only a weak reference, as the connection owns its tasks through the maps and a
    // strong one would form a cycle.
    auto task = std::make_shared<timeout_task>(m_io, seq, weak_from_this(), is_list_kind(type));
    if (is_list_kind(type)) {
        task->start(0, record, info, std::move(dest), nullptr, req);
        // Entered before the message is queued: a write that fails at once stops all tasks, and
        // this one must be among them.
        m_list[seq] = task;
        queue_buffer(std::move(buf), false, true);
        // The caller needs this number to end the list later through stop_task(). No timeout is
        // set, since replies may come for as long as the list is open.
        promise->set_value(seq);
        return;
    }
    // A timeout given with the request wins; 0 selects the long or the normal default, depending
    // on the kind of request.
    std::uint32_t timeout = req.timeout_ms;
    if (timeout == 0)
        timeout = req.long_default ? times.long_timeout_ms : times.default_timeout_ms;
    task->start(timeout, record, info, std::move(dest), std::move(promise), req);
    m_single[seq] = task;
    queue_buffer(std::move(buf), false, true);
}

// Does two independent things: it drops the list task, if still there, and sends the stop message,
// if a record is given. An unknown sequence number therefore does not keep the message from going
// out.
void conn_media::stop_task(std::uint32_t seq, const std::uint8_t* stop_record)
{
    const auto it = m_list.find(seq);
    if (it != m_list.end()) {
        std::shared_ptr<timeout_task> task = it->second;
        m_list.erase(it);
        task->cancel();
    }
    if (!stop_record || m_loginState != LOGGED_IN || m_stopped || !m_socket.is_open())
        return;
    const std::uint16_t main = load_u16(stop_record);
    const std::uint8_t* data = nullptr;
    // The record is a raw byte block that holds a pointer, so it is copied out bytewise; reading
    // it in place could break alignment rules. The data it points to must be valid until the
    // message is packed.
    std::memcpy(&data, stop_record + req_offset::kDataPtr, sizeof data);
    const std::uint32_t len = load_u32(stop_record + req_offset::kLengthAt16);
    if (len && !data) {
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_HTTP_CLI, "stop message without its body not sent");
        return;
    }
    if (queue_message(main, 0, data, len, false, true, nullptr) != 0)
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_HTTP_CLI, "stop message could not be packed");
}

} // namespace vqnet
