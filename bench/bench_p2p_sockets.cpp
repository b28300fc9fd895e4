// The first generation's sockets against plain references on loopback, in the same run:
// - TCP bulk: a tcp_client sending 512 MiB to a passive client accepted by a tcp_server,
//   against iperf3 moving the same amount;
// - UDP batch drain: datagrams per second taken by a udp_client in batch mode, against a
//   plain recvmmsg loop fed by the same sender.
// Prints each rate and the ratio ours / reference.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "media_fixture.h"
#include "p2p_test_util.h"
#include "v0/common/datagram_batch.h"
#include "v0/common/io_service_pool.h"
#include "v0/net/tcp_server.h"
#include "v0/net/udp_client.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
constexpr std::uint64_t kBulk = 512ull << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kDatagram = 1200;
constexpr auto kUdpWindow = 2s;

class Sink : public vq_p2p::tcp_client {
public:
    using tcp_client::tcp_client;
    std::atomic<std::uint64_t> got{0};

protected:
    int packer(vq_p2p::buffer&) override { return 0; }
    int unpacker(vq_p2p::buffer& buf) override
    {
        got += buf.readable_bytes();
        buf.update_read_index(buf.readable_bytes());
        return 0;
    }
    int packer_heart_beat(vq_p2p::buffer&) override { return 0; }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}
};

class SinkServer : public vq_p2p::tcp_server {
public:
    std::shared_ptr<Sink> sink;

protected:
    std::shared_ptr<vq_p2p::tcp_client> create_client() override
    {
        auto c = std::make_shared<Sink>(vq_p2p::io_service_pool::instance().get_io_service());
        if (!sink)
            sink = c;
        return c;
    }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}
};

double OurTcpBytesPerSecond()
{
    auto server = std::make_shared<SinkServer>();
    server->set_ip_and_port("127.0.0.1", 0);
    server->start();
    p2ptest::WaitFor([&] { return server->status() == vq_p2p::net_accepted; }, 5s);
    auto sender = std::make_shared<Sink>(vq_p2p::io_service_pool::instance().get_io_service());
    sender->set_ip_and_port("127.0.0.1", server->listen_endpoint().port());
    sender->start();
    p2ptest::WaitFor([&] { return sender->status() == vq_p2p::net_connected; }, 5s);
    const std::string chunk(kChunk, 'b');
    const auto begin = clock_type::now();
    for (std::uint64_t sent = 0; sent < kBulk;) {
        // Keep at most 32 MiB queued: the owner's back-pressure.
        if (sender->queued_bytes() > (32u << 20)) {
            std::this_thread::sleep_for(100us);
            continue;
        }
        if (sender->send_from_outside(chunk.data(), chunk.size()) != 0)
            return 0;
        sent += kChunk;
    }
    p2ptest::WaitFor([&] { return server->sink && server->sink->got.load() >= kBulk; }, 120s);
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    sender->stop_sync();
    server->stop_sync();
    return kBulk / seconds;
}

double IperfBytesPerSecond()
{
    const int port = p2ptest::FreeTcpPort();
    vqtest::TempDir dir;
    p2ptest::Process server({"/usr/bin/iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)},
                            dir.file("iperf3_server.log"));
    std::this_thread::sleep_for(300ms);
    int status = -1;
    const std::string out = vqtest::RunCapture({"/usr/bin/iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-n",
                                                std::to_string(kBulk), "-J"},
                                               &status);
    std::smatch m;
    // The receiver's summary.
    const std::regex received("\"sum_received\"[^}]*\"bits_per_second\":\\s*([0-9.e+]+)");
    if (status != 0 || !std::regex_search(out, m, received))
        return 0;
    return std::stod(m[1]) / 8;
}

class BatchCounter : public vq_p2p::udp_client {
public:
    explicit BatchCounter(vq_p2p::io_service& s) : udp_client(s) { batch_recv_ = true; }
    std::atomic<std::uint64_t> datagrams{0};

protected:
    int packer(vq_p2p::buffer&) override { return 0; }
    int unpacker(vq_p2p::buffer& buf, udp::endpoint&) override
    {
        buf.update_read_index(buf.readable_bytes());
        return 0;
    }
    int unpacker_buffers(vq_p2p::buffer& buf) override
    {
        vq_p2p::batch_record r;
        std::size_t used = 0;
        std::uint64_t n = 0;
        while (vq_p2p::read_batch_record(buf.read_begin(), buf.readable_bytes(), r, used)) {
            buf.update_read_index(used);
            ++n;
        }
        datagrams += n;
        return 0;
    }
    int packer_heart_beat(vq_p2p::buffer&) override { return 0; }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}
};

// Sends datagrams to 127.0.0.1:port as fast as it can until `stop`.
void Blast(int port, std::atomic<bool>& stop)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string d(kDatagram, 'u');
    while (!stop)
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(fd);
}

double OurUdpDatagramsPerSecond()
{
    auto c = std::make_shared<BatchCounter>(vq_p2p::io_service_pool::instance().get_io_service());
    c->set_local_ip_and_port(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const int port = c->sync_bind_first();
    c->start();
    std::atomic<bool> stop{false};
    std::thread sender(Blast, port, std::ref(stop));
    std::this_thread::sleep_for(200ms);
    const std::uint64_t first = c->datagrams.load();
    std::this_thread::sleep_for(kUdpWindow);
    const std::uint64_t last = c->datagrams.load();
    stop = true;
    sender.join();
    c->stop_sync();
    return (last - first) / std::chrono::duration<double>(kUdpWindow).count();
}

double RecvmmsgDatagramsPerSecond()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::atomic<bool> stop{false};
    std::thread sender(Blast, ntohs(addr.sin_port), std::ref(stop));
    constexpr int kBatch = 64;
    std::vector<std::vector<char>> rooms(kBatch, std::vector<char>(vq_p2p::kDatagramRoom));
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<sockaddr_storage> from(kBatch);
    std::uint64_t count = 0, first = 0;
    const auto start = clock_type::now();
    bool counting = false;
    while (clock_type::now() - start < kUdpWindow + 200ms) {
        if (!counting && clock_type::now() - start >= 200ms) {
            counting = true;
            first = count;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {rooms[i].data(), rooms[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0)
            count += static_cast<std::uint64_t>(n);
    }
    stop = true;
    sender.join();
    ::close(fd);
    return (count - first) / std::chrono::duration<double>(kUdpWindow).count();
}

} // namespace

int main()
{
    vq_p2p::io_service_pool::instance().start();
    const double ours_tcp = OurTcpBytesPerSecond();
    const double iperf = IperfBytesPerSecond();
    std::printf("TCP bulk  ours %.1f MiB/s  iperf3 %.1f MiB/s  ratio %.3f\n", ours_tcp / 1048576, iperf / 1048576,
                iperf > 0 ? ours_tcp / iperf : 0.0);
    const double ours_udp = OurUdpDatagramsPerSecond();
    const double plain = RecvmmsgDatagramsPerSecond();
    std::printf("UDP drain ours %.0f datagrams/s  recvmmsg %.0f datagrams/s  ratio %.3f\n", ours_udp, plain,
                plain > 0 ? ours_udp / plain : 0.0);
    vq_p2p::io_service_pool::instance().stop();
    return 0;
}
