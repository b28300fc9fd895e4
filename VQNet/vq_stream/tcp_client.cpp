/*
 * Runs one TCP connection at a time as a chain of asio handlers on the io thread: resolve,
 * connect, send the subclass's first message, then read and unpack in a loop, while a write queue
 * and a periodic tick run beside it. Each pending operation has a flag and holds a shared_ptr to
 * the client. Failures and stops meet in stop_in_loop, which closes and cancels, then returns
 * until the last flagged handler has come back. That last pass reports the close, resets the
 * state, wakes a stop_sync caller and may arm a reconnect. Other threads only set atomic flags and
 * post work.
 */
#include "vq_stream/tcp_client.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "vq_common/net_pool.h"
#include "vq_common/vq_net_log.h"

namespace vq {

namespace {

// The largest size_t, a count no read can return, so start_session can tell the end of a connect
// from the end of a read.
constexpr std::size_t kConnectMarker = ~std::size_t{0};
// Value of m_recvState once a read has been issued; 0 means the first message is still to be sent,
// -1 that the read loop has ended.
constexpr int kReading = 267;
constexpr std::uint64_t kRecvRoom = 0x20000;
// At this much free room or less, start_session enlarges the buffer before reading: with 1 MiB
// held it asks for 512 KiB of room, with 100 KiB held for kRecvRoom, 128 KiB.
constexpr std::uint64_t kRecvLow = 65535;

} // namespace

// `fmt` must be a string literal, because the prefix is joined to it by literal concatenation.
#define TC_LOG(level, fmt, ...)                                                                                        \
    vqnet_log_module(level, static_cast<unsigned>(m_logModule), "[%s ch:%d this:%p] " fmt, m_logName.c_str(),          \
                     static_cast<int>(m_channel), static_cast<const void*>(this), ##__VA_ARGS__)

// One object shared by the process and returned by reference without a lock; a change reaches only
// clients constructed afterwards, since each copies it into `limits`.
tcp_client::timing& tcp_client::default_timing()
{
    static timing defaults;
    return defaults;
}

tcp_client::tcp_client(io_context& io, int log_module)
    : limits(default_timing()), m_logModule(log_module), m_io(io), m_resolver(io.native()), m_socket(io.native()), m_asyncTimer(io.native()),
      m_rwTimer(io.native())
{
    m_recv.ensure_writeable_bytes(kRecvRoom);
}

// Pending handlers own a reference, so this runs only when none is left. The stop hook holds just
// a weak pointer and has to be removed here.
tcp_client::~tcp_client()
{
    TC_LOG(VQNET_LOG_INFO, "<~tcp_client>\n");
    if (m_hook)
        m_io.remove_stop_hook(m_hook);
}

// Keeps the text before the first separator and after the last: "a.b.c.d" with port 80 gives
// "a***d_80". A host with fewer than two separators, such as "a.b", gives "null_80".
std::string tcp_client::masked_name(const std::string& host, std::uint32_t port)
{
    const char sep = host.find('.') != std::string::npos ? '.' : ':';
    const std::size_t first = host.find(sep);
    const std::size_t last = host.rfind(sep);
    std::string masked = "null";
    if (first != std::string::npos && last != first)
        masked = host.substr(0, first) + "***" + host.substr(last + 1);
    return masked + "_" + std::to_string(port);
}

void tcp_client::set_server(const std::string& host, const std::string& log_name, std::uint32_t port,
                            std::uint32_t channel, bool auto_reconnect)
{
    // Plain fields without a lock, read later on the io thread, hence the need to set them before
    // start.
    m_host = host;
    m_port = port;
    m_channel = channel;
    m_autoReconnect = auto_reconnect;
    m_logName = log_name.empty() ? masked_name(host, port) : log_name;
}

bool tcp_client::start()
{
    TC_LOG(VQNET_LOG_INFO, "<start>\n");
    // Needs the client to be owned by a shared_ptr already; otherwise shared_from_this throws.
    auto self = shared_from_this();
    if (m_io.running_in_this_thread()) {
        start_in_loop();
        return true;
    }
    return m_io.post_while_running([self] { self->start_in_loop(); });
}

void tcp_client::stop(const char* message)
{
    TC_LOG(VQNET_LOG_INFO, "<stop_async> begin, msg:%s\n", message ? message : "null");
    // Both flags are set before the teardown is posted, so handlers that run first already turn to
    // stop_in_loop. m_stopRequested outlives reset(), which is what rules out a reconnect.
    m_stopRequested = true;
    m_stopped = true;
    auto self = shared_from_this();
    if (m_io.running_in_this_thread())
        stop_in_loop(nullptr);
    else
        m_io.post_while_running([self] { self->stop_in_loop(nullptr); });
}

bool tcp_client::stop_sync(const char* message)
{
    if (m_io.running_in_this_thread()) {
        TC_LOG(VQNET_LOG_ERR, "<stop_sync> refused on the io thread, msg:%s\n", message ? message : "null");
        return false;
    }
    TC_LOG(VQNET_LOG_INFO, "<stop_sync> begin, msg:%s\n", message ? message : "null");
    m_stopRequested = true;
    m_stopped = true;
    auto waiter = std::make_shared<stop_waiter>();
    auto self = shared_from_this();
    const bool posted = m_io.post_while_running([self, waiter] {
        {
            // Installed on the io thread just before the teardown, so the pass that completes it
            // finds the waiter and signals it.
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_waiter = waiter;
        }
        self->stop_in_loop(nullptr);
    });
    if (posted) {
        // A release of the library ends the loop and with it every teardown still waiting
        // for handlers: then nobody signals, and the wait ends with the io thread.
        std::unique_lock<std::mutex> lock(waiter->mutex);
        while (!waiter->signalled) {
            if (waiter->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return waiter->signalled; }))
                break;
            if (!vqnet::net_pool().running())
                break;
        }
    }
    TC_LOG(VQNET_LOG_INFO, "<stop_sync> end\n");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiter.reset();
    // Also true when the post was refused or the pool stopped running during the wait.
    return true;
}

int tcp_client::send_from_outside(const void* data, std::size_t length)
{
    if (!data || length == 0)
        return -1;
    // m_socketOpen is set when the connect begins, not when it succeeds, so a block can be
    // accepted while the connection is still being made.
    if (m_stopped || !m_socketOpen)
        return -1;
    auto copy = std::make_shared<buffer>();
    const int rc = copy->append(data, length);
    if (rc != 0)
        return rc;
    auto self = shared_from_this();
    if (!m_io.post_while_running([self, copy] {
            // A client stopped meanwhile no longer touches its owner.
            if (!self->m_stopRequested)
                self->send_data(*copy);
        }))
        return -1;
    // Means posted only: the result of send_data is not passed back.
    return 0;
}

void tcp_client::send_in_loop(send_item&& item)
{
    // Dropping empty items here is what lets packer return an empty buffer to send nothing.
    if (item.bytes.readable_bytes() == 0 || m_stopped)
        return;
    // A message stays at the front of the queue while it is being written. Appending to a deque
    // leaves references to its elements valid, so the running write is not disturbed.
    m_sendQueue.push_back(std::move(item));
    if (!m_writing)
        handle_send({}, true);
}

std::uint16_t tcp_client::local_port() const
{
    boost::system::error_code ec;
    const auto ep = m_socket.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void tcp_client::start_in_loop()
{
    if (m_stopped || m_stopRequested) {
        stop_in_loop("<start_in_loop> but app_stopped_");
        return;
    }
    // Registered once and kept over reconnects.
    if (!m_hook) {
        std::weak_ptr<tcp_client> weak = shared_from_this();
        m_hook = m_io.add_stop_hook([weak] {
            if (auto self = weak.lock()) {
                self->m_stopRequested = true;
                self->m_stopped = true;
                self->stop_in_loop("library released");
            }
        });
    }
    // Lets each connection attempt report status_closed once.
    m_closedNotified = false;
    arm_async_timer(limits.start_deadline, &tcp_client::handle_async_timer);
    resolve();
}

void tcp_client::resolve()
{
    // Set before the status callback: a stop made inside it then returns early, and on_resolve,
    // which still comes, finishes the teardown.
    m_connecting = true;
    handle_connect_status(status_resolving);
    auto self = shared_from_this();
    m_resolver.async_resolve(m_host, std::to_string(m_port),
                             [self](const boost::system::error_code& ec,
                                    const boost::asio::ip::tcp::resolver::results_type& results) {
                                 self->on_resolve(ec, results);
                             });
}

void tcp_client::on_resolve(const boost::system::error_code& ec,
                            const boost::asio::ip::tcp::resolver::results_type& results)
{
    m_connecting = false;
    if (ec || m_stopped)
        return stop_by_error(ec ? &ec : nullptr, "resolve error");
    m_connecting = true;
    // Connecting gets a full deadline of its own, not what resolving left over.
    arm_async_timer(limits.connect_deadline, &tcp_client::handle_async_timer);
    handle_connect_status(status_connecting);
    if (m_stopped) {
        // No connect has been issued, so the flag must fall, or the teardown would wait for a
        // handler that never comes.
        m_connecting = false;
        return stop_in_loop("resolve error");
    }
    m_socketOpen = true;
    auto self = shared_from_this();
    boost::asio::async_connect(m_socket, results,
                               [self](const boost::system::error_code& error, const boost::asio::ip::tcp::endpoint&) {
                                   self->start_session(error, kConnectMarker);
                               });
}

// Completion handler for both the connect and every read; m_recvState picks the branch, and both
// go on to issue the next read.
void tcp_client::start_session(const boost::system::error_code& ec, std::size_t bytes)
{
    if (bytes == kConnectMarker) {
        m_connecting = false;
        cancel_async_timer();
    }
    m_reading = false;
    m_readIdle = 0;
    if (ec || m_stopped)
        return stop_by_error(ec ? &ec : nullptr, "start session error");
    if (m_recvState == 0) {
        handle_connect_status(status_connected);
        if (m_stopped)
            return stop_in_loop("start session error");
        send_item first;
        if (packer(first) != 0)
            return stop_in_loop("packer error");
        send_in_loop(std::move(first));
        // The tick starts only now, so the idle counters cover connected time; before that the
        // async timer's deadlines apply.
        arm_read_write_timer();
        TC_LOG(VQNET_LOG_INFO, "begin while, stopped:%d, socket_open:%d\n", m_stopped ? 1 : 0,
               m_socket.is_open() ? 1 : 0);
    } else if (m_recvState == kReading) {
        // Any received bytes, not just a heartbeat's answer, clear the count of unanswered sends.
        m_sendsSinceRead = 0;
        if (m_recv.update_write_index(bytes) != 0)
            return stop_in_loop("resize recv buffer error");
        // Example: with 1000 bytes held, an unpacker that leaves 1000 lets the age run on; one
        // that leaves 200 restarts it, and those 200 count as a new pending message.
        const std::size_t held = m_recv.readable_bytes();
        if (unpacker(m_recv) != 0)
            return stop_in_loop("unpacker error");
        // Every byte restarts the read time-out; only a whole message restarts the age
        // of the one still on its way.
        if (m_recv.readable_bytes() < held)
            m_messageAge = 0;
        m_messagePending = m_recv.readable_bytes() > 0;
    }
    if (m_stopped || !m_socket.is_open()) {
        TC_LOG(VQNET_LOG_INFO, "end while, stopped:%d, socket_open:%d\n", m_stopped ? 1 : 0,
               m_socket.is_open() ? 1 : 0);
        m_recvState = -1;
        if (m_stopped)
            stop_in_loop("start session error");
        return;
    }
    // The room grows with the message still on its way (half of what it holds, at least
    // kRecvRoom): a large message is then copied a few times in all while it arrives, not
    // once per read, which would cost time growing with the square of its size.
    if (m_recv.writeable_bytes() <= kRecvLow &&
        m_recv.ensure_writeable_bytes(std::max(kRecvRoom, m_recv.readable_bytes() / 2)) != 0)
        return stop_in_loop("resize recv buffer error");
    auto self = shared_from_this();
    // The read writes straight into m_recv, so the buffer must not be resized or replaced until
    // the handler has run; stop_in_loop waits for m_reading for this reason.
    m_socket.async_read_some(boost::asio::buffer(m_recv.write_ptr(), m_recv.writeable_bytes()),
                             [self](const boost::system::error_code& error, std::size_t n) {
                                 self->start_session(error, n);
                             });
    m_reading = true;
    m_recvState = kReading;
}

// With `start_marker` no write has finished, so the front message is sent; without it the front
// has just been written and is removed first.
void tcp_client::handle_send(const boost::system::error_code& ec, bool start_marker)
{
    m_writing = false;
    m_writeIdle = 0;
    if (ec || m_stopped || !m_socket.is_open())
        return stop_by_error(ec ? &ec : nullptr, "send error");
    if (m_sendQueue.empty())
        return;
    if (!start_marker) {
        if (m_sendQueue.front().awaits_reply) {
            ++m_sendsSinceRead;
            m_somethingSent = true;
        }
        m_sendQueue.pop_front();
        if (m_sendQueue.empty())
            return;
    }
    buffer& front = m_sendQueue.front().bytes;
    auto self = shared_from_this();
    // async_write completes only when the whole message is written or has failed, so each
    // completion stands for exactly one queue entry.
    boost::asio::async_write(m_socket, boost::asio::buffer(front.read_ptr(), front.readable_bytes()),
                             [self](const boost::system::error_code& error, std::size_t) {
                                 self->handle_send(error, false);
                             });
    m_writing = true;
}

void tcp_client::arm_async_timer(std::chrono::milliseconds after,
                                 void (tcp_client::*handler)(const boost::system::error_code&))
{
    m_asyncTimer.expires_after(after);
    m_asyncPending = true;
    auto self = shared_from_this();
    m_asyncTimer.async_wait([self, handler](const boost::system::error_code& ec) { ((*self).*handler)(ec); });
}

// Ends the deadline once the connect has finished. m_asyncPending stays true, so a later teardown
// still cancels this wait and waits for its handler.
void tcp_client::cancel_async_timer()
{
    // The pending wait ends early and, finding no expiry passed, waits again.
    m_asyncTimer.expires_at(std::chrono::steady_clock::time_point::max());
}

// The error code is ignored and the expiry decides: passed means time-out, still ahead means the
// timer was moved and the wait is renewed.
void tcp_client::handle_async_timer(const boost::system::error_code&)
{
    m_asyncPending = false;
    if (m_stopped)
        return stop_in_loop("async_timer stopped");
    if (m_asyncTimer.expiry() <= std::chrono::steady_clock::now())
        return stop_in_loop("handle_async_timer time_out");
    m_asyncPending = true;
    auto self = shared_from_this();
    m_asyncTimer.async_wait([self](const boost::system::error_code& ec) { self->handle_async_timer(ec); });
}

void tcp_client::handle_reconnect(const boost::system::error_code&)
{
    m_asyncPending = false;
    if (m_stopped)
        return stop_in_loop("reconnect timer stopped");
    if (m_asyncTimer.expiry() > std::chrono::steady_clock::now())
        return stop_in_loop("handle_reconnect canceled");
    TC_LOG(VQNET_LOG_INFO, "<handle_reconnect>\n");
    start_in_loop();
}

void tcp_client::arm_read_write_timer()
{
    m_rwTimer.expires_after(limits.tick);
    m_rwPending = true;
    auto self = shared_from_this();
    m_rwTimer.async_wait([self](const boost::system::error_code& ec) { self->handle_read_write_timer(ec); });
}

void tcp_client::handle_read_write_timer(const boost::system::error_code&)
{
    m_rwPending = false;
    if (m_stopped)
        return stop_in_loop("read_write_timer stopped");
    if (m_rwTimer.expiry() > std::chrono::steady_clock::now()) {
        TC_LOG(VQNET_LOG_WARN, "<handle_read_deadline_timer>, time out\n");
        return arm_read_write_timer();
    }
    // Idle time counts only while the operation is outstanding; its handler sets the counter back
    // to 0.
    if (m_reading)
        m_readIdle += limits.tick_step;
    if (m_writing)
        m_writeIdle += limits.tick_step;
    m_heartbeat += limits.tick_step;
    if (m_messagePending && m_reading) {
        m_messageAge += limits.tick_step;
        if (m_messageAge > limits.message_timeout) {
            TC_LOG(VQNET_LOG_WARN, "<handle_read_deadline_timer>, message of %zu bytes so far not whole in time\n",
                   m_recv.readable_bytes());
            return stop_in_loop("message time out");
        }
    }
    // At the default limits, with a peer silent from the start and heartbeats that await replies,
    // m_readIdle reaches 16 on tick 8. Heartbeats went out on ticks 3 and 6, so the count is 2 and
    // this is tolerated with a warning. On tick 16 the count is 5 and the connection ends, after
    // about 32 s.
    if (m_readIdle > limits.read_timeout) {
        m_readIdle = 0;
        // A peer that answers heartbeats only when it has something to say is given up to
        // two unanswered heartbeats.
        if (!(m_reading && m_somethingSent && m_sendsSinceRead <= 2))
            return stop_in_loop("read timer time out");
        if (m_sendsSinceRead == 2) {
            ++receive_timeout_warnings;
            TC_LOG(VQNET_LOG_WARN, "<handle_read_deadline_timer>, recevie timeout:%d\n",
                   static_cast<int>(m_sendsSinceRead));
        }
    }
    // Times one message's whole write, not progress within it: at the default limits it ends the
    // connection on the eighth tick, about 16 s.
    if (m_writeIdle > limits.write_timeout) {
        m_writeIdle = 0;
        return stop_in_loop("write timer time out");
    }
    if (m_heartbeat > limits.heartbeat_interval) {
        m_heartbeat = 0;
        // With messages still queued the beat is skipped, not postponed; the next chance comes a
        // full interval later.
        if (m_sendQueue.empty()) {
            send_item beat;
            if (packer_heart_beat(beat) != 0)
                return stop_in_loop("heat_beat timer packer error");
            send_in_loop(std::move(beat));
            if (m_stopped)
                return stop_in_loop("read_write_timer stopped");
        }
    }
    arm_read_write_timer();
}

void tcp_client::stop_by_error(const boost::system::error_code* ec, const char* message)
{
    char text[256];
    const std::string error = ec ? ec->message() : std::string("null");
    std::snprintf(text, sizeof text, "%s<--->%s", error.c_str(), message ? message : "null");
    stop_in_loop(text);
}

// May be entered many times for one teardown. Each early pass closes and cancels what it can, and
// each cancelled handler calls it again after clearing its own flag.
void tcp_client::stop_in_loop(const char* message)
{
    TC_LOG(VQNET_LOG_INFO, "<stop_in_loop>, message:%s\n", message ? message : "null");
    m_stopped = true;
    if (stop_observer)
        stop_observer(message ? message : "null");
    boost::system::error_code ignored;
    if (m_socket.is_open()) {
        m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    m_socketOpen = false;
    if (m_connecting)
        m_resolver.cancel();
    if (m_asyncPending)
        m_asyncTimer.cancel();
    if (m_rwPending)
        m_rwTimer.cancel();
    // Nothing below may run earlier: reset() replaces the receive buffer and clears the queue that
    // running operations point into.
    if (m_connecting || m_reading || m_writing || m_asyncPending || m_rwPending)
        return; // the outstanding handler comes back here
    if (!m_closedNotified) {
        m_closedNotified = true;
        handle_connect_status(status_closed);
    }
    reset();
    clear_counters();
    {
        // m_mutex is taken before the waiter's mutex. stop_sync gives up the waiter's lock before
        // it takes m_mutex, so the two cannot block each other.
        std::lock_guard<std::mutex> lock(m_mutex);
        TC_LOG(VQNET_LOG_INFO, "<stop_in_loop>, e_:%p,m_:%p\n", static_cast<const void*>(m_waiter.get()),
               static_cast<const void*>(&m_mutex));
        if (m_waiter) {
            std::lock_guard<std::mutex> wl(m_waiter->mutex);
            m_waiter->signalled = true;
            m_waiter->cv.notify_all();
        } else if (m_stopRequested) {
            TC_LOG(VQNET_LOG_INFO, "<stop_async> end\n");
        }
    }
    // m_autoReconnect is read only here, so a subclass can still turn reconnection off while the
    // connection lives or from the closed status.
    if (!m_stopRequested && m_autoReconnect)
        arm_async_timer(limits.reconnect_delay, &tcp_client::handle_reconnect);
}

void tcp_client::reset()
{
    // A stop requested meanwhile keeps the client stopped.
    m_stopped = m_stopRequested.load();
    m_sendsSinceRead = 0;
    m_readIdle = m_writeIdle = m_heartbeat = 0;
    m_messageAge = 0;
    m_messagePending = false;
    m_somethingSent = false;
    m_recv = buffer();
    m_recv.ensure_writeable_bytes(kRecvRoom);
    // Messages not yet sent are dropped, not carried over to the next connection.
    m_sendQueue.clear();
    // Sends the next connection through the first-message branch of start_session again.
    m_recvState = 0;
}

} // namespace vq
