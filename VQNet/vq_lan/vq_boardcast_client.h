// The UDP client of the LAN device search and of the Wi-Fi provisioning tool: sends
// request datagrams to port 9333, once to a broadcast address or to each address of a
// range, hands every reply that answers the request to a callback and ends with a callback
// that carries no reply. One client serves one local interface (it binds to its IPv4
// address). Everything but `start` and `stop` runs on the network io thread; the client
// joins the library's release while it runs, so that the release ends it without a
// callback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vq_common/io_context.h"
#include "vq_lan/lan_datagrams.h"

namespace vqnet {

// What a search asks for.
struct lan_search_request {
    std::uint8_t kind = 0;        // the type byte: chooses the search code
    bool range = false;           // both range addresses given; else a broadcast
    std::uint32_t receive_ms = 0; // the answer window from the end of the sending (kept within 1000 … 60000)
};

class vq_boardcast_client : public std::enable_shared_from_this<vq_boardcast_client> {
public:
    // A search reply as its 452-byte record; null once when the client ends by itself.
    using search_callback = std::function<void(const std::uint8_t* record, vq_boardcast_client* client)>;
    // A provisioning reply's body and length; null and 0 once when the client ends by itself.
    using tool_callback = std::function<void(const std::uint8_t* body, int length, vq_boardcast_client* client)>;

    static constexpr std::uint32_t kMinReceiveMs = 1000;
    static constexpr std::uint32_t kMaxReceiveMs = 60000;
    static constexpr std::uint32_t kSendLimitMs = 1000;
    static constexpr int kReceiveBufferBytes = 1 << 20;

    // A search from `local_address` (network byte order) to `count` addresses from `first`
    // (host byte order) in range mode, or once to `broadcast_address`.
    vq_boardcast_client(vq::io_context& io, std::uint32_t local_address, std::uint32_t first, std::uint32_t count,
                        const lan_search_request& request, search_callback callback);
    // The provisioning tool: the JSON text's name, password and interval, sent to
    // `destination` (host byte order) once per interval until stopped.
    vq_boardcast_client(vq::io_context& io, std::uint32_t local_address, std::uint32_t destination,
                        std::string_view json, tool_callback callback);
    ~vq_boardcast_client();
    vq_boardcast_client(const vq_boardcast_client&) = delete;
    vq_boardcast_client& operator=(const vq_boardcast_client&) = delete;

    // Hands the start to the io thread and returns at once; false when the io thread does
    // not run (nothing starts, no callback follows).
    bool start();
    // Ends the client without a callback: at once on the io thread, otherwise handed over
    // and waited for; false when the io thread does not run.
    bool stop();

    // Set before `start` (tests change them): the destination port, the broadcast address
    // of a search (host byte order) and the step in which a search counts its times.
    std::uint16_t port = kLanPort;
    std::uint32_t broadcast_address = 0xFFFFFFFF;
    std::chrono::milliseconds tick{500};

    std::uint32_t receive_limit_ms() const { return m_receiveLimit; }
    int interval_ms() const { return m_interval; }

private:
    void start_in_loop();
    void stop_in_loop();
    void finish();
    void send_next();
    void on_sent(const boost::system::error_code& ec);
    void receive_next();
    void on_received(const boost::system::error_code& ec, std::size_t length);
    void arm_timer();
    void on_timer(const boost::system::error_code& ec);
    std::chrono::milliseconds period() const;

    vq::io_context& m_io;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::ip::udp::endpoint m_local;
    boost::asio::ip::udp::endpoint m_sender;
    search_callback m_searchCallback;
    tool_callback m_toolCallback;

    bool m_tool = false;
    bool m_broadcast = false;
    std::uint8_t m_kind = 0;
    std::uint16_t m_code = kLanSearchCodeOther;
    std::uint64_t m_first = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_sent = 0;
    std::uint32_t m_sendLimit = kSendLimitMs;
    std::uint32_t m_receiveLimit = kMinReceiveMs;
    std::uint32_t m_sendElapsed = 0;
    std::uint32_t m_receiveElapsed = 0;
    bool m_sending = false;
    bool m_receiving = false;
    bool m_running = false;
    bool m_stopped = false;

    std::string m_ssid;
    std::string m_password;
    int m_interval = kDefaultProvisionIntervalMs;
    std::uint32_t m_sequence = 0;

    std::vector<std::uint8_t> m_request;
    std::array<std::uint8_t, kLanDatagramCapacity> m_receive{};
    vq::io_context::stop_hook_id m_hook = 0;
};

// The stop of an owner of clients (the device search, the provisioning tool): marks it
// stopped and takes its clients under its mutex, then stops each without the mutex (a
// callback waiting for it would keep the io thread from the stops).
void stop_boardcast_clients(std::mutex& mutex, bool& stopped, std::vector<std::shared_ptr<vq_boardcast_client>>& clients);

} // namespace vqnet
