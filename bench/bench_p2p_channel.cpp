// One pseudo-TCP channel of a punched path against the bare multiplexer, in one run, over
// loopback UDP. The far end is an in-process device built from the library's own
// multiplexer (for this benchmark only): it answers the punch session's SYNs, sends
// heartbeats, and carries its conversation in 0x9A datagrams.
// - Throughput: 256 MiB through one channel (punch session, channel set, first message,
//   the 1 MiB send queue mark) against 256 MiB through a bare multiplexer pair on the same
//   device end; prints both rates and the ratio of the times, ours / bare.
// - Memory: the device sends as fast as the channel lets it while the application reads
//   1 MiB/s; prints the largest queue towards the application and the process's resident
//   memory growth over the run.
// Usage: bench_p2p_channel [MiB] [seconds of the slow reader] (256 and 8 by default).
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "recording_client_net.h"
#include "support/path_stand_ins.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/v1_frame.h"
#include "v1/ptcp/ptcp_io.h"
#include "v1/session/session_stun.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using clock_type = std::chrono::steady_clock;

// Both senders hand over blocks of this size, so the two timed transfers queue their data in equal
// pieces: 256 MiB is 1024 blocks.
constexpr std::size_t kBlock = 256 * 1024;
// The block is built on the first call and only read afterwards, so filling it costs neither
// transfer more than once and both threads may share it.
const std::vector<std::uint8_t>& block()
{
    static const std::vector<std::uint8_t> b(kBlock, 0x5a);
    return b;
}

// Takes the number after the six characters of "VmRSS:"; atol skips the blanks and stops at the
// unit, so "VmRSS:   5120 kB" gives 5120. Returns 0 when no such line is found.
long rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// A multiplexer on its own thread and UDP socket. As a device it answers SYNs and sends
// heartbeats and wraps segments in 0x9A datagrams; bare, segments go as they are.
class End {
public:
    // Binding to port 0 lets the kernel choose a free port, which port() then reports. Everything
    // is set up on the caller's thread while io_ is not yet running, so the setup needs no lock.
    End(bool device) : device_(device), socket_(io_, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0))
    {
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
        socket_.set_option(boost::asio::socket_base::send_buffer_size(4 << 20));
        ptcp_ = std::make_shared<vq_ptcp::ptcp_io>(
            io_, 1400, [this](std::uint32_t conv, vq_ptcp::ptcp_state s) { on_state(conv, s); },
            vq_ptcp::nodata_fn(), false, 0, false);
        ptcp_->set_logger([](const std::string&) {});
        // Segments produced before a peer is known are dropped, and done is told true whatever
        // became of the datagram. To the multiplexer, a lost datagram therefore looks like loss on
        // the network and not like a failed send.
        ptcp_->set_send_cb([this](pj::shared_buffer& seg, vq_ptcp::send_done_fn done) {
            if (peer_.port() != 0) {
                if (device_) {
                    std::uint8_t d[1600] = {0x9A, 0, 0, 0, 0};
                    std::memcpy(d + 5, seg.data(), std::min<std::size_t>(seg.size(), sizeof d - 5));
                    boost::system::error_code ec;
                    socket_.send_to(boost::asio::buffer(d, 5 + seg.size()), peer_, 0, ec);
                } else {
                    boost::system::error_code ec;
                    socket_.send_to(boost::asio::buffer(seg.data(), seg.size()), peer_, 0, ec);
                }
            }
            // Posted rather than called here, so the multiplexer is not re-entered from inside its
            // own send callback.
            if (done)
                boost::asio::post(io_, [done] { done(true); });
        });
        receive();
        if (device_)
            beat();
        // Comes last: from here on the socket, the multiplexer and the plain members belong to
        // this thread, and outside calls reach them through post. The pending receive keeps run()
        // from returning for lack of work.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The multiplexer is stopped on its own thread, then io_.stop() ends run() although a receive
    // and perhaps a timer are still pending. The join must come before the members are destroyed,
    // because the handlers hold a bare this.
    ~End()
    {
        boost::asio::post(io_, [this] {
            ptcp_->stop(true);
            io_.stop();
        });
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // Posted because peer_ is read on the io_ thread. Posts run in order, so a set_peer made
    // before open_and_send takes effect before the conversation opens; otherwise its first
    // segments would be dropped.
    void set_peer(udp::endpoint p)
    {
        boost::asio::post(io_, [this, p] { peer_ = p; });
    }
    // Bare end: opens a conversation and sends `total` bytes on it.
    void open_and_send(std::uint64_t total)
    {
        // to_send_ is set before the conversation is created, so a state report finds the amount
        // already there. No data is sent here: on_state does that once the conversation reports
        // that it can be written.
        boost::asio::post(io_, [this, total] {
            to_send_ = total;
            conv_ = static_cast<std::uint32_t>(ptcp_->new_ptcp(0));
        });
    }
    // Device end: sends 0x01 frames on the first conversation, as fast as it may, until stopped.
    void stream_frames()
    {
        // Needs conv_, which on_state takes from the first conversation that reports; slow_reader
        // therefore waits for a channel event before it calls this.
        boost::asio::post(io_, [this] {
            frames_ = true;
            send_more();
        });
    }
    std::uint64_t received() const { return received_.load(); }

private:
    // Only one receive is outstanding, and it is renewed after on_datagram returns, so rx_ and
    // from_ stay unchanged while a datagram is handled. An error ends the chain.
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(rx_), from_, [this](const boost::system::error_code& ec,
                                                                           std::size_t n) {
            if (ec)
                return;
            on_datagram(n);
            receive();
        });
    }
    void beat()
    {
        auto t = std::make_shared<boost::asio::steady_timer>(io_, 500ms);
        // The handler holds the timer's shared pointer, which keeps it alive until it fires; each
        // beat makes a new timer.
        t->async_wait([this, t](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (peer_.port() != 0) {
                const std::uint8_t hb[5] = {0x96, 0, 0, 0, 0};
                boost::system::error_code e;
                socket_.send_to(boost::asio::buffer(hb), peer_, 0, e);
            }
            beat();
        });
    }
    void on_datagram(std::size_t n)
    {
        // Between bare ends a datagram is exactly one segment, with no head to strip.
        if (!device_) {
            vq_ptcp::segment_list b;
            b.emplace_back(rx_, n);
            ptcp_->notify_packet(b);
            return;
        }
        if (n < 5)
            return;
        switch (rx_[0]) {
        case 0x98: { // SYN: echo the tag and the address, offer protocol 1
            // 15 bytes are the five-byte head plus the ten bytes echoed below.
            if (n < 15)
                return;
            // The reply is 17 bytes: a five-byte head whose 12 counts the rest, which is ten
            // echoed bytes and two for the protocol.
            std::uint8_t a[17] = {0x99, 12, 0, 0, 0};
            std::memcpy(a + 5, rx_ + 5, 10);
            a[15] = 1;
            a[16] = 0;
            boost::system::error_code ec;
            // Answered to the sender of this datagram, since peer_ may still be unset: only a
            // heartbeat fills it on the device end.
            socket_.send_to(boost::asio::buffer(a), from_, 0, ec);
            break;
        }
        case 0x96:
            // The first heartbeat gives the device its peer and so opens the way for its own
            // heartbeats and segments. A later one from another address moves the traffic there.
            peer_ = from_;
            break;
        case 0x9A:
            // Segments count only from the address that sent the latest heartbeat, and a datagram
            // with nothing after its head is ignored.
            if (from_ == peer_ && n > 5) {
                vq_ptcp::segment_list b;
                b.emplace_back(rx_ + 5, n - 5);
                ptcp_->notify_packet(b);
            }
            break;
        default:
            break;
        }
    }
    void on_state(std::uint32_t conv, vq_ptcp::ptcp_state s)
    {
        using vq_ptcp::ptcp_state;
        // The first conversation seen is kept for sending; later ones are still read but do not
        // replace it.
        if (conv_ == 0)
            conv_ = conv;
        // Reads until nothing is left and keeps only the count, so the reader does not hold the
        // transfer back. READWRITE passes both this test and the next, so one report can read and
        // send.
        if (s == ptcp_state::READABLE || s == ptcp_state::READWRITE) {
            std::uint8_t sink[65536];
            int r;
            while ((r = ptcp_->get_data(conv, sink, sizeof sink)) > 0)
                received_ += static_cast<std::uint64_t>(r);
        }
        if (s == ptcp_state::OPENED || s == ptcp_state::WRITEABLE || s == ptcp_state::READWRITE)
            send_more();
    }
    void send_more()
    {
        if (frames_) {
            // Built once and sent again each time. The payload is five bytes short of 64 KiB to
            // leave room for the frame's head.
            if (frame_.empty()) {
                vq_p2p_v1::buffer f;
                vq_p2p_v1::append_frame(f, 0x01, std::string(64 * 1024 - 5, 'f'));
                frame_.assign(f.read_begin(), f.read_begin() + f.readable_bytes());
            }
            ptcp_->send(conv_, frame_.data(), static_cast<std::uint32_t>(frame_.size()));
            return;
        }
        if (to_send_ == 0)
            return;
        // One block goes out per writable report, so the multiplexer sets the pace. The amount
        // left shrinks only when send accepts the block; a refused block is offered again at the
        // next report. The last block may be shorter.
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, to_send_));
        if (ptcp_->send(conv_, block().data(), n) >= 0)
            to_send_ -= n;
    }

    const bool device_;
    boost::asio::io_context io_;
    udp::socket socket_;
    std::shared_ptr<vq_ptcp::ptcp_io> ptcp_;
    std::thread thread_;
    // A port of 0 in peer_ means that no peer is known yet.
    udp::endpoint peer_, from_;
    std::uint8_t rx_[2048];
    std::uint32_t conv_ = 0;
    std::uint64_t to_send_ = 0;
    std::atomic<bool> frames_{false};
    std::vector<std::uint8_t> frame_;
    // Atomic because the main thread polls it while the io_ thread adds to it.
    std::atomic<std::uint64_t> received_{0};
};

// The application end of the channel: sends `total` bytes in blocks, holding while the
// path says its queue is full.
class Sender : public vq_p2p_v1::local_connection {
public:
    std::uint64_t total = 0, sent = 0;
    std::function<void(vq_p2p_v1::buffer_queue&&)> send;
    bool blocked = false, pumping = false;
    void pump()
    {
        // send may call set_path_blocked before it returns, and that would start a second pump
        // inside this one. The inner call returns at once, and the outer loop sees the new value
        // of blocked at its next test.
        if (pumping)
            return;
        pumping = true;
        while (!blocked && sent < total) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, total - sent));
            vq_p2p_v1::buffer b;
            b.append(block().data(), n);
            sent += n;
            vq_p2p_v1::buffer_queue q;
            q.push_back(std::move(b));
            send(std::move(q));
        }
        pumping = false;
    }
    void send_in_loop(vq_p2p_v1::buffer&&) override {}
    vq_p2p_v1::buffer_queue steal_first_cached_msg(std::string&) override { return {}; }
    // Unblocking resumes from sent, so the transfer continues where the full queue stopped it.
    void set_path_blocked(bool b) override
    {
        blocked = b;
        if (!b)
            pump();
    }
};

struct Path {
    std::shared_ptr<p2ptest::RecordingPathManager> manager = std::make_shared<p2ptest::RecordingPathManager>();
    std::shared_ptr<vq_p2p_v1::session_stun> session;

    // Must succeed before open is called. It waits up to 3 s for the session to run, then up to 5
    // s for the manager to record a selection.
    bool select(End& device)
    {
        auto c = std::make_shared<vq_p2p_v1::p2p_stun_config>();
        c->retransmit = {50};
        c->mtu_size = 1400;
        c->create_time = 5000;
        c->heartbeat_time = 1000;
        c->client_heartbeat_timeout = 5000;
        c->work_heartbeat_timeout = 8000;
        c->uuid = "u";
        c->random = 1;
        c->recv_buf_per_stream = 4 << 20;
        session = std::make_shared<vq_p2p_v1::session_stun>(p2ptest::V1Loop(), "bench", manager, "http",
                                                            clock_type::now(), true, 0);
        session->set_p2p_util(c);
        session->start("bench", 0);
        for (int i = 0; i < 300 && !session->running(); ++i)
            std::this_thread::sleep_for(10ms);
        Json::Value local, cand;
        // The device's own address is handed in as the candidate, so the punch goes straight to it
        // over loopback.
        cand["ip"] = "127.0.0.1";
        cand["port"] = device.port();
        local["candidate"].append(cand);
        p2ptest::V1Loop().sync_post([&] { session->set_local_candidate(local); });
        for (int i = 0; i < 500 && manager->count(1) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        return manager->count(1) > 0;
    }
    int open(const std::shared_ptr<vq_p2p_v1::local_connection>& conn)
    {
        vq_p2p_v1::task_info task;
        task.client = conn;
        task.conn_id = 1;
        int r = -1;
        // The call runs on the session's loop; sync_post returns after it has run, which is why r
        // can be captured by reference. r stays -1 unless start_channel sets it.
        p2ptest::V1Loop().sync_post([&] { r = session->start_channel("bench", task, nullptr); });
        return r;
    }
    ~Path()
    {
        if (session)
            session->stop("bench end", {}, 0, true);
    }
};

// Polls every 2 ms, so a measured time can be about that much too long, which is little against a
// transfer of seconds.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

double bare_seconds(std::uint64_t total)
{
    End a(false), b(false);
    // Neither bare end learns its peer from traffic, so each is given the other's port before any
    // data is sent.
    a.set_peer(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), b.port()));
    b.set_peer(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), a.port()));
    const auto t0 = clock_type::now();
    a.open_and_send(total);
    if (!wait_for([&] { return b.received() >= total; }, 120s))
        return -1;
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double channel_seconds(std::uint64_t total)
{
    // Declared before the path and so destroyed after it: the session stops while the device is
    // still running.
    End device(true);
    Path path;
    if (!path.select(device)) {
        std::printf("channel: the punch did not select the device\n");
        return -1;
    }
    auto conn = std::make_shared<Sender>();
    conn->total = total;
    auto s = path.session;
    // The 1 is the conn_id that Path::open puts in its task; the two must agree for the frames to
    // reach this channel.
    conn->send = [s](vq_p2p_v1::buffer_queue&& q) { s->send_frame(std::move(q), 1); };
    // Set before the channel is opened so that its opening report is not missed. The pump is
    // posted to the loop, so no frame is sent from inside the report.
    path.manager->on_channel = [conn](const p2ptest::RecordingPathManager::Report& r) {
        if (r.status == 1)
            p2ptest::V1Loop().post([conn] { conn->pump(); });
    };
    // The punch is already over, but opening the channel is timed, just as the bare run times the
    // opening of its conversation.
    const auto t0 = clock_type::now();
    if (path.open(conn) != 0) {
        std::printf("channel: not opened\n");
        return -1;
    }
    // The device also reads the 7-byte protocol select.
    if (!wait_for([&] { return device.received() >= total + 7; }, 120s)) {
        std::printf("channel: %zu channel events, %llu sent, %llu received by the device\n",
                    path.manager->channel_events().size(), static_cast<unsigned long long>(conn->sent),
                    static_cast<unsigned long long>(device.received()));
        return -1;
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void slow_reader(int seconds)
{
    End device(true);
    Path path;
    if (!path.select(device)) {
        std::printf("slow reader: no selection\n");
        return;
    }
    auto conn = std::make_shared<p2ptest::StandInLocalConnection>(1, 0, false);
    conn->start_slow_reader(1u << 20);
    // Taken after the punch, so the growth leaves out the session's setup. The device lives in
    // this process too, so what its multiplexer queues counts as growth.
    const long before = rss_kib();
    if (path.open(conn) != 0) {
        std::printf("slow reader: no channel\n");
        return;
    }
    wait_for([&] { return path.manager->count(1) > 0 && !path.manager->channel_events().empty(); }, 10s);
    device.stream_frames();
    long peak = before;
    const auto end = clock_type::now() + std::chrono::seconds(seconds);
    // Samples ten times a second, about 80 times in the default 8 s; a peak shorter than 100 ms
    // can be missed.
    while (clock_type::now() < end) {
        peak = std::max(peak, rss_kib());
        std::this_thread::sleep_for(100ms);
    }
    std::printf("slow reader (1 MiB/s, %d s): taken %.1f MiB, largest queue towards the application %.2f MiB, "
                "resident memory growth %.2f MiB\n",
                seconds, conn->received() / 1048576.0, conn->peak_app_queue() / 1048576.0,
                (peak - before) / 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 8;
    const std::uint64_t total = mib << 20;
    vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().start();
    const double bare = bare_seconds(total);
    const double ours = channel_seconds(total);
    // Both functions return -1 on failure, and the ratio below needs two real times.
    if (bare <= 0 || ours <= 0) {
        std::printf("a transfer did not complete (bare %.2f s, channel %.2f s)\n", bare, ours);
        return 1;
    }
    std::printf("bare multiplexer pair: %llu MiB in %.2f s, %.1f MiB/s\n", static_cast<unsigned long long>(mib), bare,
                mib / bare);
    std::printf("one channel of a punched path: %llu MiB in %.2f s, %.1f MiB/s\n",
                static_cast<unsigned long long>(mib), ours, mib / ours);
    // Above 1 the channel is slower: 2.5 s against 2.0 s prints 1.250.
    std::printf("channel / bare multiplexer (time): %.3f\n", ours / bare);
    slow_reader(seconds);
    return 0;
}
