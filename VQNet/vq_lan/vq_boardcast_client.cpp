/*
 * Runs a UDP search or a Wi-Fi provisioning broadcast as a chain of asynchronous steps on one io
 * loop. start_in_loop builds the request, opens the socket and begins send_next, which on_sent
 * repeats until the targets are used up; then receive_next and on_received take turns while the
 * timer runs. Provisioning has no time limit and sends again on timer ticks, whereas a search ends
 * by its limits. finish() reports the client's own end with a null callback, while stop() ends it
 * without one. The state has no lock, since start and stop bring their work to the loop's thread.
 */
#include "vq_lan/vq_boardcast_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

#include <openssl/crypto.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

#include "vq_common/vq_msg_head.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

using boost::asio::ip::udp;

constexpr std::uint32_t kNoLimit = 0xFFFFFFFF;
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

udp::endpoint endpoint_of(std::uint32_t host_order_address, std::uint16_t port)
{
    return udp::endpoint(boost::asio::ip::address_v4(host_order_address), port);
}

void cleanse(std::string& text)
{
    // The characters are overwritten before clear(), which by itself only resets the length and
    // leaves them in memory. OPENSSL_cleanse is used because a plain memset may be optimised away.
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

} // namespace

// local_address is in network byte order, as get_local_interfaces gives it, and is swapped for
// address_v4; first is in host order. Local port 0 lets the system choose. With first 0xFFFFFFFE
// and count 10, m_count becomes 2.
vq_boardcast_client::vq_boardcast_client(vq::io_context& io, std::uint32_t local_address, std::uint32_t first,
                                         std::uint32_t count, const lan_search_request& request,
                                         search_callback callback)
    : m_io(io),
      m_socket(io.native()),
      m_timer(io.native()),
      m_local(boost::asio::ip::address_v4(ntohl(local_address)), 0),
      m_searchCallback(std::move(callback)),
      m_broadcast(!request.range),
      m_kind(request.kind),
      m_first(first),
      // A range never runs past the last IPv4 address.
      m_count(request.range ? std::min<std::uint64_t>(count, kAddressSpace - first) : 1),
      m_receiveLimit(std::clamp(request.receive_ms, kMinReceiveMs, kMaxReceiveMs))
{
}

vq_boardcast_client::vq_boardcast_client(vq::io_context& io, std::uint32_t local_address, std::uint32_t destination,
                                         std::string_view json, tool_callback callback)
    : m_io(io),
      m_socket(io.native()),
      m_timer(io.native()),
      m_local(boost::asio::ip::address_v4(ntohl(local_address)), 0),
      m_toolCallback(std::move(callback)),
      m_tool(true),
      m_broadcast(true),
      m_code(kProvisionCode),
      m_first(destination),
      m_count(1),
      m_sendLimit(kNoLimit),
      m_receiveLimit(kNoLimit)
{
    provision_settings settings = read_provision_settings(json);
    m_ssid = std::move(settings.ssid);
    m_password = std::move(settings.password);
    m_interval = settings.interval_ms;
    cleanse(settings.ssid);
    cleanse(settings.password);
}

vq_boardcast_client::~vq_boardcast_client()
{
    cleanse(m_ssid);
    cleanse(m_password);
    if (!m_request.empty())
        OPENSSL_cleanse(m_request.data(), m_request.size());
}

bool vq_boardcast_client::start()
{
    // The posted step holds a shared reference, so the client must already be owned by a
    // shared_ptr when start() is called.
    return m_io.post_while_running([self = shared_from_this()] { self->start_in_loop(); });
}

bool vq_boardcast_client::stop()
{
    // On the loop's own thread the stop runs in place, so a callback of this client can call
    // stop() directly.
    if (m_io.running_in_this_thread()) {
        stop_in_loop();
        return true;
    }
    return m_io.sync_call([self = shared_from_this()] { self->stop_in_loop(); });
}

std::chrono::milliseconds vq_boardcast_client::period() const
{
    return m_tool ? std::chrono::milliseconds(m_interval) : tick;
}

void vq_boardcast_client::start_in_loop()
{
    // m_stopped is never cleared: a client stopped before its start was run stays silent, and a
    // used one cannot be started again.
    if (m_stopped || m_running)
        return;
    std::weak_ptr<vq_boardcast_client> weak = weak_from_this();
    // The hook holds a weak reference, so that its registration with the loop does not keep the
    // client alive.
    m_hook = m_io.add_stop_hook([weak] {
        if (const std::shared_ptr<vq_boardcast_client> self = weak.lock())
            self->stop_in_loop();
    });
    // Running from here on: every failure below ends the client with its one callback.
    m_running = true;
    if (m_tool) {
        const provision_request_bytes request = build_provision_request(m_ssid, m_password);
        m_request.assign(request.begin(), request.end());
        // From here on the sends use m_request; nothing later may rely on the name or password
        // texts.
        cleanse(m_ssid);
        cleanse(m_password);
    } else {
        m_code = search_code(m_kind);
        const search_request_bytes request = build_search_request(m_code, std::time(nullptr));
        m_request.assign(request.begin(), request.end());
    }
    boost::system::error_code ec;
    m_socket.open(udp::v4(), ec);
    if (!ec)
        m_socket.bind(m_local, ec);
    if (!ec && m_broadcast) {
        m_socket.set_option(boost::asio::socket_base::broadcast(true), ec);
        if (!ec) {
            boost::system::error_code ignored;
            m_socket.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
        }
    }
    if (ec) {
        if (gEnableBroadcastStatus)
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "broadcast client %p: socket on %s failed: %s\n",
                             static_cast<void*>(this), m_local.address().to_string().c_str(), ec.message().c_str());
        finish();
        return;
    }
    // Armed before the first send because send_next may end the client at once, and stop_in_loop
    // then cancels this timer.
    arm_timer();
    send_next();
}

void vq_boardcast_client::stop_in_loop()
{
    // A second call does no harm: a closed socket is passed over and the hook is removed once.
    // Handlers still pending find m_running false and return.
    m_running = false;
    m_stopped = true;
    if (m_socket.is_open()) {
        boost::system::error_code ignored;
        m_socket.shutdown(udp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    m_timer.cancel();
    if (m_hook != 0) {
        m_io.remove_stop_hook(m_hook);
        m_hook = 0;
    }
    cleanse(m_ssid);
    cleanse(m_password);
    if (!m_request.empty())
        OPENSSL_cleanse(m_request.data(), m_request.size());
}

// The end the client reached by itself: its one callback without a reply, then the stop.
void vq_boardcast_client::finish()
{
    if (m_running) {
        // Cleared before the callback, so that a stop() or another end reached from inside it
        // cannot report the end twice.
        m_running = false;
        if (m_tool && m_toolCallback)
            m_toolCallback(nullptr, 0, this);
        else if (!m_tool && m_searchCallback)
            m_searchCallback(nullptr, this);
    }
    stop_in_loop();
}

void vq_boardcast_client::send_next()
{
    if (!m_running || !m_socket.is_open())
        return finish();
    // The send limit applies to one datagram, not to the whole range, since the count restarts
    // with each send.
    m_sendElapsed = 0;
    m_sending = true;
    while (!m_broadcast && m_sent < m_count && lan_range_skips(static_cast<std::uint32_t>(m_first + m_sent)))
        ++m_sent;
    if (m_sent >= m_count) {
        m_sending = false;
        m_sendElapsed = 0;
        // Once begun, receiving goes on across provisioning rounds; the test keeps a later round
        // from starting a second receive on the same buffer.
        if (!m_receiving)
            receive_next();
        return;
    }
    const std::uint32_t target =
        m_tool || !m_broadcast ? static_cast<std::uint32_t>(m_first + m_sent) : broadcast_address;
    ++m_sent;
    // Each provisioning datagram gets its own sequence. The send does not copy m_request, so this
    // is done only while no send is pending.
    if (m_tool)
        set_request_sequence(m_request.data(), m_sequence++);
    m_socket.async_send_to(boost::asio::buffer(m_request), endpoint_of(target, port),
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                               self->on_sent(ec);
                           });
}

void vq_boardcast_client::on_sent(const boost::system::error_code& ec)
{
    if (!m_running)
        return;
    if (ec) {
        if (gEnableBroadcastStatus)
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "broadcast client %p: send failed: %s\n",
                             static_cast<void*>(this), ec.message().c_str());
        return finish();
    }
    send_next();
}

void vq_boardcast_client::receive_next()
{
    if (!m_running || !m_socket.is_open())
        return finish();
    // The answer window starts with the first receive; later calls from on_received leave its
    // count as it is.
    if (!m_receiving) {
        m_receiving = true;
        m_receiveElapsed = 0;
    }
    m_socket.async_receive_from(boost::asio::buffer(m_receive), m_sender,
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t length) {
                                    self->on_received(ec, length);
                                });
}

void vq_boardcast_client::on_received(const boost::system::error_code& ec, std::size_t length)
{
    if (!m_running)
        return;
    if (ec) {
        if (gEnableBroadcastStatus)
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "broadcast client %p: receive failed: %s\n",
                             static_cast<void*>(this), ec.message().c_str());
        return finish();
    }
    // Nothing that arrives restarts the answer window, answers included: it runs from the
    // end of the sending, so that no host on the network can keep a search open.
    if (const std::optional<lan_reply> reply = read_lan_reply(m_receive.data(), length, m_code)) {
        // The body points into m_receive, which the next receive overwrites, so the callback must
        // copy what it wants to keep. A search callback's record likewise lasts only for the call.
        if (m_tool) {
            if (m_toolCallback)
                m_toolCallback(reply->body, static_cast<int>(reply->length), this);
        } else if (m_searchCallback) {
            const search_record record = make_search_record(*reply);
            m_searchCallback(record.data(), this);
        }
        // The callback may have stopped the client, in which case no further receive may begin.
        if (!m_running)
            return;
    }
    // A datagram overwrites only as many bytes as it has, so the old head is cleared to keep it
    // from showing behind a short one.
    std::fill_n(m_receive.begin(), kMsgHeadSize, 0);
    receive_next();
}

void vq_boardcast_client::arm_timer()
{
    m_timer.expires_after(period());
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void vq_boardcast_client::on_timer(const boost::system::error_code& ec)
{
    // A wait that had already expired when it was cancelled still arrives without an error, hence
    // the test of m_running as well.
    if (ec || !m_running)
        return;
    if (m_tool) {
        // A round whose send is still pending is not overlapped; this tick is passed over and the
        // next one tries again.
        if (!m_sending) {
            m_sent = 0;
            send_next();
            if (!m_running)
                return;
        }
    } else {
        // Time is counted in whole ticks, so a limit between two ticks takes effect at the later
        // one.
        const std::uint32_t step = static_cast<std::uint32_t>(tick.count());
        if (m_sending)
            m_sendElapsed += step;
        if (m_receiving)
            m_receiveElapsed += step;
    }
    if ((m_sending && m_sendElapsed >= m_sendLimit) || (m_receiving && m_receiveElapsed >= m_receiveLimit))
        return finish();
    arm_timer();
}

void stop_boardcast_clients(std::mutex& mutex, bool& stopped, std::vector<std::shared_ptr<vq_boardcast_client>>& clients)
{
    std::vector<std::shared_ptr<vq_boardcast_client>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        // The list is taken under the lock and the clients are stopped outside it: stop() may wait
        // for the loop thread, which would never answer if a callback there were waiting for this
        // mutex.
        taken.swap(clients);
    }
    for (const std::shared_ptr<vq_boardcast_client>& client : taken)
        client->stop();
}

} // namespace vqnet
