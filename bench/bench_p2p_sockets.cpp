// The peer-to-peer library's socket clients against plain references on loopback, in the
// same run. Usage: bench_p2p_sockets [--generation 0|1|both] (both by default).
// - First generation: a tcp_client sending 512 MiB to a passive client accepted by a
//   tcp_server, against iperf3 moving the same amount.
// - Second generation: its TCP client sending 512 MiB to a plain receiving thread, and
//   the same over TLS (test CA, name checked), against iperf3 and against the first
//   generation's client sending to the same receiver (the generations' senders compared).
// - Both: UDP batch drain, datagrams per second taken in batch mode while a sender keeps
//   sending, against a plain recvmmsg loop fed by the same sender; with both generations,
//   the first generation's drain beside the second's.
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/common/datagram_batch.h"
#include "media_fixture.h"
#include "p2p_test_util.h"
#include "test_ca.h"
#include "v0/common/io_service_pool.h"
#include "v0/net/tcp_server.h"
#include "v0/net/udp_client.h"
#include "v1/common/io_context_pool.h"
#include "v1/net/client_net.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
// Measures bulk TCP or TLS sending and UDP batch receiving, each as a rate in bytes or datagrams
// per second. The TCP functions push kBulk bytes in kChunk pieces with a bounded queue and stop
// the clock when the far end has them all; the UDP functions let Blast flood a socket and compare
// two readings of a counter. Sink and BatchCounter are first-generation endpoints, V1Sink serves
// the second for both protocols, and PlainReceiver is the common far end for comparing senders.
// main runs the measurements one after another and hands the rates to PrintRatio, with both pools
// started beforehand.
constexpr std::uint64_t kBulk = 512ull << 20;
// kBulk is a whole multiple of this, 512 chunks, so the send loops end on exactly kBulk bytes, the
// amount the receivers wait for.
constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kDatagram = 1200;
constexpr auto kUdpWindow = 2s;

// Serves as sender and as receiver: the sending side ignores got, the receiving side counts into
// it and throws the bytes away. got is atomic because the benchmark thread polls it while the io
// thread adds to it.
class Sink : public vq_p2p::tcp_client {
public:
    using tcp_client::tcp_client;
    std::atomic<std::uint64_t> got{0};

protected:
    int packer(vq_p2p::buffer&) override { return 0; }
    int unpacker(vq_p2p::buffer& buf) override
    {
        got += buf.readable_bytes();
        // Marking everything as read empties the buffer, so the same bytes are not counted again
        // with the next arrival.
        buf.update_read_index(buf.readable_bytes());
        return 0;
    }
    int packer_heart_beat(vq_p2p::buffer&) override { return 0; }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}
};

// Gives each accepted connection a Sink and keeps the first in sink, so that OurTcpBytesPerSecond
// can follow how much has arrived.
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

// Connects a first-generation client to a first-generation server in this process, so both ends of
// the transfer are the library's own. The server listens on port 0, and its real port is read once
// the status says it is accepting. The clock starts after the connection is up and leaves the
// set-up out.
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
            // The limit is tested before each chunk, so the queue can pass 32 MiB by one chunk, to
            // 33 MiB. Without this pause the loop could queue most of the 512 MiB in memory.
            std::this_thread::sleep_for(100us);
            continue;
        }
        if (sender->send_from_outside(chunk.data(), chunk.size()) != 0)
            return 0;
        sent += kChunk;
    }
    // Sending only queues the data, so the end of the loop is not the end of the transfer; the
    // clock runs on until the receiving Sink has counted it all.
    p2ptest::WaitFor([&] { return server->sink && server->sink->got.load() >= kBulk; }, 120s);
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    sender->stop_sync();
    server->stop_sync();
    // For example, 0.5 s gives 1,073,741,824 bytes per second, printed as 1024.0 MiB/s.
    return kBulk / seconds;
}


// ---- the second generation, and both generations' senders to one plain receiver ----

vq_p2p_v1::io_context& V1Loop()
{
    return vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().first();
}

// One class for both uses: as a TCP client it is the bulk sender, and as a UDP client in batch
// mode it counts datagrams. unpacker discards what comes outside batch mode without counting it,
// so datagrams holds batch records alone.
template <class Protocol>
class V1Sink : public vq_p2p_v1::client_net<Protocol> {
public:
    V1Sink() : vq_p2p_v1::client_net<Protocol>(V1Loop(), "bench", "bench_sink", {}, 0, false) {}
    std::atomic<std::uint64_t> datagrams{0};

protected:
    int handle_net_status(vq_p2p_v1::client_status) override { return 0; }
    int packer(vq_p2p_v1::buffer&) override { return 0; }
    int packer_heart_beat(vq_p2p_v1::buffer&) override { return 0; }
    int unpacker(vq_p2p_v1::buffer& buf, bool& got) override
    {
        buf.update_read_index(buf.readable_bytes());
        got = true;
        return 0;
    }
    int unpacker_buffers(vq_p2p_v1::buffer& buf, bool& got) override
    {
        vq_p2p::batch_record r;
        std::size_t used = 0;
        std::uint64_t n = 0;
        // One buffer can hold many datagrams, each stored as a record. read_batch_record reports
        // the record's size in used, and moving the read index by it brings up the next one.
        // Counting in n first means the shared atomic is touched once per buffer, not once per
        // datagram.
        while (vq_p2p::read_batch_record(buf.read_begin(), buf.readable_bytes(), r, used)) {
            buf.update_read_index(used);
            ++n;
        }
        datagrams += n;
        got = true;
        return 0;
    }
};

// A plain receiver on 127.0.0.1: accepts one connection (TLS with `ctx`) and reads until
// `total` bytes have come; `done` then holds the time of the last byte.
class PlainReceiver {
public:
    // The acceptor is bound and listening before the thread starts, so port() is valid and a
    // client may connect as soon as the constructor returns. A null ctx means plain TCP; otherwise
    // the context is kept by pointer and has to outlive the receiver.
    PlainReceiver(std::uint64_t total, boost::asio::ssl::context* ctx)
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), total_(total), ctx_(ctx)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~PlainReceiver()
    {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // The thread works on this object's members, so it has to end before they are destroyed;
        // destroying a joinable std::thread would also end the process.
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    std::atomic<bool> done{false};
    // Not atomic itself: it is written before done is set, so a thread may read it once it has
    // seen done as true.
    clock_type::time_point last;

private:
    using tcp = boost::asio::ip::tcp;
    // Works for a plain socket and a TLS stream alike, as both offer read_some. An error or an
    // early close returns with done still false, which the senders' functions report as a rate of
    // 0.
    template <class Stream>
    void drain(Stream& s)
    {
        std::vector<char> room(1u << 20);
        std::uint64_t got = 0;
        boost::system::error_code ec;
        while (got < total_) {
            const std::size_t n = s.read_some(boost::asio::buffer(room), ec);
            if (ec)
                return;
            got += n;
        }
        last = clock_type::now();
        done = true;
    }
    void run()
    {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec)
            return;
        if (!ctx_) {
            drain(socket);
            return;
        }
        // The stream borrows the accepted socket by reference, so the socket is declared outside
        // and lives longer. After a failed handshake nothing is read and done stays false.
        boost::asio::ssl::stream<tcp::socket&> tls(socket, *ctx_);
        tls.handshake(boost::asio::ssl::stream_base::server, ec);
        if (!ec)
            drain(tls);
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint64_t total_;
    boost::asio::ssl::context* ctx_;
    std::thread thread_;
};

// The first generation's client sending kBulk to a plain receiver.
double V0ToReceiverBytesPerSecond(boost::asio::ssl::context* server_ctx)
{
    PlainReceiver receiver(kBulk, server_ctx);
    auto sender = std::make_shared<Sink>(vq_p2p::io_service_pool::instance().get_io_service());
    // TLS runs connect by name, because the peer's name is checked against the certificate; plain
    // runs use the address and need no lookup. TLS has to be chosen before start().
    sender->set_ip_and_port(server_ctx ? "localhost" : "127.0.0.1", receiver.port());
    if (server_ctx)
        sender->upgrade_to_ssl(true);
    sender->start();
    if (!p2ptest::WaitFor([&] { return sender->status() == vq_p2p::net_connected; }, 5s))
        return 0;
    const std::string chunk(kChunk, 'b');
    const auto begin = clock_type::now();
    for (std::uint64_t sent = 0; sent < kBulk;) {
        if (sender->queued_bytes() > (32u << 20)) {
            std::this_thread::sleep_for(100us);
            continue;
        }
        if (sender->send_from_outside(chunk.data(), chunk.size()) != 0)
            return 0;
        sent += kChunk;
    }
    p2ptest::WaitFor([&] { return receiver.done.load(); }, 120s);
    // The sender is stopped after the wait, since stopping it earlier could drop data that is
    // still queued.
    sender->stop_sync();
    if (!receiver.done)
        return 0;
    // The end time is the receiver's own reading at the last byte, so the delay until WaitFor
    // notices done is not part of the rate.
    return kBulk / std::chrono::duration<double>(receiver.last - begin).count();
}

// The second generation's client sending kBulk to a plain receiver.
double V1ToReceiverBytesPerSecond(boost::asio::ssl::context* server_ctx)
{
    PlainReceiver receiver(kBulk, server_ctx);
    auto sender = std::make_shared<V1Sink<vq_p2p_v1::tcp>>();
    sender->set_host(server_ctx ? "localhost" : "127.0.0.1", static_cast<std::uint32_t>(receiver.port()));
    if (server_ctx)
        sender->enable_ssl(true, true, true, "");
    sender->start("bench", 0);
    if (!p2ptest::WaitFor([&] { return sender->status() == vq_p2p_v1::client_status::success; }, 5s))
        return 0;
    vq_p2p_v1::buffer chunk;
    chunk.append(std::string(kChunk, 'b').data(), kChunk);
    const auto begin = clock_type::now();
    std::uint64_t sent = 0;
    // The queue is read and filled on the loop thread. Each pass tops it up to just over 32 MiB,
    // then gives the loop 100 us to write. sent is shared with the lambda by reference, which
    // works because sync_post waits for it. When the sender stops running the loop ends early, and
    // the check of done then leads to a rate of 0.
    while (sent < kBulk && sender->running()) {
        // Keep at most 32 MiB queued: the owner's back-pressure.
        V1Loop().sync_post([&] {
            while (sent < kBulk && sender->queued_bytes() <= (32u << 20)) {
                // send_in_loop takes its buffer by move, so each send gets a copy and chunk stays
                // whole for the next.
                vq_p2p_v1::buffer b;
                chunk.copy_to(b);
                sender->send_in_loop(std::move(b));
                sent += kChunk;
            }
        });
        std::this_thread::sleep_for(100us);
    }
    p2ptest::WaitFor([&] { return receiver.done.load(); }, 120s);
    sender->stop("bench end", {}, 0, true);
    if (!receiver.done)
        return 0;
    return kBulk / std::chrono::duration<double>(receiver.last - begin).count();
}

// The server runs with -1, so it handles one test and exits by itself. The pause gives it time to
// listen before the client connects. -n sends the same kBulk bytes as our own runs, and -J gives
// JSON that can be searched. Returns 0 when the client fails or the figure is not found.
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
    // The pattern cannot cross a closing brace, so the number comes from the sum_received object
    // and not from a later one. It is in bits: 8e9 bits per second become 1e9 bytes per second.
    return std::stod(m[1]) / 8;
}

// Turns batch mode on in the constructor, before the socket is bound or started, so datagrams
// arrive through unpacker_buffers. What reaches unpacker is dropped uncounted.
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
    // The result of sendto is ignored on purpose of the test: a datagram the receiver has no room
    // for is simply lost, and the receiver's count is what matters.
    while (!stop)
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(fd);
}

// Binds first, because the sender needs the port before the client runs. After 200 ms of warm-up
// the counter is read twice, one window apart, and the difference is divided by the window: from
// 100,000 to 2,100,000 in 2 s is 1,000,000 per second.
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
    // Blast loops until this flag is set, so setting it has to come before the join, which would
    // otherwise wait forever.
    stop = true;
    sender.join();
    c->stop_sync();
    return (last - first) / std::chrono::duration<double>(kUdpWindow).count();
}


double V1UdpDatagramsPerSecond()
{
    auto c = std::make_shared<V1Sink<vq_p2p_v1::udp>>();
    // Batch mode and the local address are set before the bind and the start that use them. The
    // timing is the same as for the first generation, so the two figures can be compared.
    c->batch_recv = true;
    c->local_endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    const int port = c->udp_bind_first(0);
    c->start("bench", 0);
    std::atomic<bool> stop{false};
    std::thread sender(Blast, port, std::ref(stop));
    std::this_thread::sleep_for(200ms);
    const std::uint64_t first = c->datagrams.load();
    std::this_thread::sleep_for(kUdpWindow);
    const std::uint64_t last = c->datagrams.load();
    stop = true;
    sender.join();
    c->stop("bench end", {}, 0, true);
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
    // The buffers have the size the library uses for a datagram. None of these vectors is resized
    // later, so the pointers stored in iov and msgs stay valid.
    std::vector<std::vector<char>> rooms(kBatch, std::vector<char>(vq_p2p::kDatagramRoom));
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<sockaddr_storage> from(kBatch);
    std::uint64_t count = 0, first = 0;
    const auto start = clock_type::now();
    bool counting = false;
    // Runs for 2.2 s in one thread: the first 200 ms are warm-up, after which first records the
    // count so far, and the remaining 2 s are the measured window. This matches the warm-up and
    // window of the library's runs.
    while (clock_type::now() - start < kUdpWindow + 200ms) {
        if (!counting && clock_type::now() - start >= 200ms) {
            counting = true;
            first = count;
        }
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout lets the loop look at the clock again even when no datagram comes.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {rooms[i].data(), rooms[i].size()};
            // recvmmsg writes the address length, the flags and the received length back into each
            // header, so all the headers are set up again before each call.
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        // MSG_DONTWAIT takes what is already queued, up to 64 datagrams, instead of waiting for
        // the batch to fill. The return value is the number of datagrams, not bytes.
        const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0)
            count += static_cast<std::uint64_t>(n);
    }
    stop = true;
    sender.join();
    ::close(fd);
    return (count - first) / std::chrono::duration<double>(kUdpWindow).count();
}

// unit scales the printed rates, while the ratio uses the unscaled ones. A reference of 0, which
// stands for a failed run, gives a ratio of 0 instead of a division by zero.
void PrintRatio(const char* what, double ours, const char* ours_name, double reference, const char* reference_name,
                double unit, const char* unit_name)
{
    std::printf("%-24s %s %.1f %s  %s %.1f %s  ratio %.3f\n", what, ours_name, ours / unit, unit_name, reference_name,
                reference / unit, unit_name, reference > 0 ? ours / reference : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    std::string generation = "both";
    // Stopping one short of the end means a value follows each option looked at, so a trailing
    // --generation without one leaves "both". When the option is repeated the last value wins, and
    // other arguments are ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--generation")
            generation = argv[i + 1];
    const bool v0 = generation == "0" || generation == "both";
    const bool v1 = generation == "1" || generation == "both";
    if (!v0 && !v1) {
        std::fprintf(stderr, "usage: %s [--generation 0|1|both]\n", argv[0]);
        return 2;
    }
    // The test CA, trusted before the first TLS context loads the trust store.
    p2ptest::TestCa ca;
    if (ca.ok())
        ::setenv("SSL_CERT_FILE", ca.ca_cert().c_str(), 1);
    boost::asio::ssl::context server_ctx(boost::asio::ssl::context::tls_server);
    bool tls = ca.ok();
    if (tls) {
        boost::system::error_code ec;
        server_ctx.use_certificate_chain_file(ca.cert("dns"), ec);
        if (!ec)
            server_ctx.use_private_key_file(ca.key("dns"), boost::asio::ssl::context::pem, ec);
        // TLS runs need the CA, the certificate and the key; when one of them fails the TLS part
        // is skipped and the rest still runs.
        tls = !ec;
    }
    vq_p2p::io_service_pool::instance().start();
    vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().start();
    // Measured once, before the library's runs, and used as the reference for both generations'
    // bulk figures.
    const double iperf = IperfBytesPerSecond();
    constexpr double kMiB = 1048576;
    double v0_udp = 0;
    if (v0) {
        PrintRatio("v0 TCP bulk vs iperf3", OurTcpBytesPerSecond(), "ours", iperf, "iperf3", kMiB, "MiB/s");
        // Kept beyond this block, as the second generation's drain is compared with it further
        // down.
        v0_udp = OurUdpDatagramsPerSecond();
        PrintRatio("v0 UDP drain vs recvmmsg", v0_udp, "ours", RecvmmsgDatagramsPerSecond(), "recvmmsg", 1,
                   "datagrams/s");
    }
    if (v1) {
        const double v1_tcp = V1ToReceiverBytesPerSecond(nullptr);
        PrintRatio("v1 TCP bulk vs iperf3", v1_tcp, "ours", iperf, "iperf3", kMiB, "MiB/s");
        PrintRatio("v1 TCP bulk vs v0", v1_tcp, "v1", V0ToReceiverBytesPerSecond(nullptr), "v0", kMiB, "MiB/s");
        if (tls) {
            const double v1_tls = V1ToReceiverBytesPerSecond(&server_ctx);
            // iperf3 sends plain TCP, so this ratio includes the cost of encryption; the next one
            // compares TLS with TLS.
            PrintRatio("v1 TLS bulk vs iperf3", v1_tls, "ours", iperf, "iperf3", kMiB, "MiB/s");
            PrintRatio("v1 TLS bulk vs v0 TLS", v1_tls, "v1", V0ToReceiverBytesPerSecond(&server_ctx), "v0", kMiB,
                       "MiB/s");
        } else {
            std::printf("TLS bulk skipped: no test CA (openssl missing)\n");
        }
        const double v1_udp = V1UdpDatagramsPerSecond();
        PrintRatio("v1 UDP drain vs recvmmsg", v1_udp, "ours", RecvmmsgDatagramsPerSecond(), "recvmmsg", 1,
                   "datagrams/s");
        if (v0)
            PrintRatio("v1 UDP drain vs v0", v1_udp, "v1", v0_udp, "v0", 1, "datagrams/s");
    }
    vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().stop();
    vq_p2p::io_service_pool::instance().stop();
    return 0;
}
