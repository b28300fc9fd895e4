// The punch session's datagram handler: a started punch session (the first socket of a
// punch or a batch socket, as the first input byte says) with one configured STUN server
// and one local candidate is handed the fuzzer's datagrams, each from the server, the
// candidate or a stranger, before and after a selection that the input can make happen
// with a SYN-ACK echoing the session's tag; a channel may be opened after it. Addresses
// the session may send to stay on loopback: the fuzzer's senders are loopback addresses
// and the addresses inside candidate datagrams are moved to 127/8. Whatever arrives: the
// handler answers 0 or an error that ends the session (no more datagrams are then given,
// as the socket client does), after the selection only the selected peer counts, and
// nothing crashes or reads outside the bytes given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "v1/common/io_context.h"
#include "v1/common/v1_frame.h"
#include "v1/session/session_stun.h"

using namespace vq_p2p_v1;

namespace {

class manager_stand_in : public client_base, public stun_manager_port {
public:
    explicit manager_stand_in(io_context& io) : client_base(io, "fuzz", "stun_manager", {}, 0, false) {}
    int notify_stun_status(const notify_stun_status_param&) override { return 0; }
    int notify_status(const notify_stun_status_param_sub&) override { return 0; }
    void notify_start_batch_port() override {}
    void notify_start_batch_fd() override {}
    void notify_stop_batch() override {}
};

class connection_stand_in : public local_connection {
public:
    void send_in_loop(buffer&&) override {}
    buffer_queue steal_first_cached_msg(std::string&) override { return {}; }
};

class punch_session : public session_stun {
public:
    using session_stun::session_stun;
    int feed(const unsigned char* bytes, std::size_t n, const udp::endpoint& from)
    {
        buffer buf;
        buf.append(bytes, n);
        bool alive = false;
        return unpacker(buf, alive, from);
    }
};

// A UDP socket that takes what the session sends and is never read.
struct sink {
    int fd = -1;
    std::uint16_t port = 0;
    explicit sink(const char* ip)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
};

io_context& loop()
{
    static io_context* io = [] {
        auto* l = new io_context();
        l->start();
        return l;
    }();
    return *io;
}

udp::endpoint at(const char* ip, std::uint16_t port)
{
    return udp::endpoint(boost::asio::ip::make_address_v4(ip), port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sink server("127.0.0.2");
    static sink device("127.0.0.5");
    if (size < 1)
        return 0;
    io_context& io = loop();
    auto manager = std::make_shared<manager_stand_in>(io);
    auto config = std::make_shared<p2p_stun_config>();
    config->server_list.push_back({"127.0.0.2", server.port, 0});
    config->retransmit = {100};
    config->mtu_size = 1400;
    config->create_time = 5000;
    config->heartbeat_time = 1000;
    config->client_heartbeat_timeout = 5000;
    config->work_heartbeat_timeout = 8000;
    config->uuid = "u";
    config->random = 1;
    const bool fd0 = data[0] & 1;
    auto session = std::make_shared<punch_session>(io, "dev", manager, "http", std::chrono::steady_clock::now(), fd0, 0);
    session->set_p2p_util(config);
    session->start("fuzz", 0);
    for (int i = 0; i < 200 && !session->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    io.sync_post([&] {
        Json::Value local, c;
        c["ip"] = "127.0.0.5";
        c["port"] = device.port;
        local["candidate"].append(c);
        session->set_local_candidate(local);
        const udp::endpoint server_at = at("127.0.0.2", server.port);
        const udp::endpoint device_at = at("127.0.0.5", device.port);
        std::size_t i = 1;
        while (i + 3 <= size && session->running()) {
            const std::uint8_t how = data[i];
            const std::size_t n = std::min<std::size_t>(size - i - 3, (data[i + 1] << 8 | data[i + 2]) % 1600);
            const std::uint16_t stranger_port = static_cast<std::uint16_t>(1 + data[i + 1] * 251 + data[i + 2]);
            i += 3;
            std::string d(reinterpret_cast<const char*>(data + i), n);
            i += n;
            // Candidate reports only name loopback addresses.
            if (d.size() >= kFrameHeadSize + 12 && static_cast<std::uint8_t>(d[0]) == session_stun::kCandidate) {
                d[kFrameHeadSize] = 127;
                d[kFrameHeadSize + 4] = 127;
            }
            if ((how & 0x70) == 0x70) { // the device's SYN-ACK that selects
                buffer s;
                append_u8(s, session_stun::kSynAck);
                append_u32le(s, 12);
                append_u32le(s, session->syn_tag());
                const unsigned char ip[4] = {127, 0, 0, 5};
                s.append(ip, 4);
                append_u16le(s, device.port);
                append_u16le(s, 1);
                if (session->feed(s.read_begin(), s.readable_bytes(), device_at) != 0)
                    break;
                continue;
            }
            if ((how & 0x70) == 0x60 && session->is_p2p_success()) { // a channel
                task_info task;
                task.client = std::make_shared<connection_stand_in>();
                task.conn_id = 1 + (how & 3);
                session->start_channel("fuzz", task, (how & 4) ? "uuid" : nullptr);
                continue;
            }
            const udp::endpoint from = (how & 3) == 0   ? server_at
                                       : (how & 3) == 1 ? device_at
                                                        : at((how & 4) ? "127.0.0.9" : "127.0.0.2", stranger_port);
            const bool selected = session->is_p2p_success();
            const std::uint64_t dropped = session->dropped();
            if (session->feed(reinterpret_cast<const unsigned char*>(d.data()), d.size(), from) != 0)
                break;
            // After the selection a stranger's datagram is dropped and changes nothing.
            if (selected && from != device_at && session->running() &&
                (session->dropped() != dropped + 1 || !session->is_p2p_success()))
                std::abort();
        }
        if (session->candidates().size() > session_stun::kMaxCandidates)
            std::abort();
    });
    session->stop("fuzz end", {}, 0, true);
    return 0;
}
