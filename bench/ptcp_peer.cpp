// ptcp_peer: one pseudo-TCP conversation of the second-generation engine over a real UDP
// socket, one segment per datagram. Outside checks (the impairment proxy tests, the
// namespace lab, the benchmark against iperf3) drive it through this interface:
//
//   ptcp_peer --gen v1 (--connect|--accept) --local IP:PORT --remote IP:PORT [--conv N]
//             [--mtu M] [--send BYTES] [--recv BYTES] [--seed S] [--timeout-ms T]
//
// It sends BYTES of the test pattern from seed S, reads what the peer sends, and when the
// conversation is done prints
//   conv=<id> sent=<n> received=<n> sha256=<hex of bytes received> ms=<opening to done>
// and exits 0; on time-out or early close it exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_pattern.h"
#include "v1/ptcp/pseudo_tcp.h"

using vq_ptcp::PseudoTcp;

namespace {

// Settings for one run, with the defaults that hold when an argument is absent. With send and recv
// both 0 no payload is asked for in either direction. An accepting run takes its conversation
// number from the peer's first segment, so conv matters only with --connect.
struct options {
    bool connect = false, accept = false;
    sockaddr_in local{}, remote{};
    uint32_t conv = 1;
    uint32_t mtu = 1400;
    uint64_t send = 0, recv = 0;
    uint32_t seed = 1;
    uint64_t timeout_ms = 120000;
};

// Exit status 2 keeps a bad command line apart from a failed conversation, which exits 1. Callers
// rely on this never returning: parse() goes straight on after its checks without an error path of
// its own.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "ptcp_peer: %s\nusage: ptcp_peer --gen v1 (--connect|--accept) --local IP:PORT --remote IP:PORT "
                 "[--conv N] [--mtu M] [--send BYTES] [--recv BYTES] [--seed S] [--timeout-ms T]\n",
                 why);
    std::exit(2);
}

// Reads a whole decimal string no greater than max; out is left untouched on failure. Null and
// empty text are refused before strtoull sees them.
bool parse_u64(const char* text, uint64_t max, uint64_t& out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno, so an older error has to be cleared first or a
    // good number would be refused.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // A leading minus needs its own test because strtoull accepts it and wraps: "-1" would come
    // back as the largest value. The test of *end refuses trailing text such as "12x".
    if (errno || *end || text[0] == '-' || v > max)
        return false;
    out = v;
    return true;
}

bool parse_addr(const char* text, sockaddr_in& out) {
    const std::string s = text ? text : "";
    const auto colon = s.rfind(':');
    if (colon == std::string::npos)
        return false;
    uint64_t port = 0;
    if (!parse_u64(s.c_str() + colon + 1, 65535, port))
        return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

options parse(int argc, char** argv) {
    options o;
    bool gen = false, local = false, remote = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current one and moves i past it, so the loop does not read
        // the value as an option. It must be called just once per option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        uint64_t v = 0;
        if (a == "--gen") {
            if (std::string(value()) != "v1")
                usage("only --gen v1 is built");
            gen = true;
        } else if (a == "--connect") {
            o.connect = true;
        } else if (a == "--accept") {
            o.accept = true;
        } else if (a == "--local") {
            local = parse_addr(value(), o.local);
            if (!local)
                usage("bad --local");
        } else if (a == "--remote") {
            remote = parse_addr(value(), o.remote);
            if (!remote || o.remote.sin_port == 0)
                usage("bad --remote");
        } else if (a == "--conv") {
            if (!parse_u64(value(), 0xffffffffu, v))
                usage("bad --conv");
            o.conv = uint32_t(v);
        } else if (a == "--mtu") {
            // The MTU has to exceed the segment header, or no room would be left for a data byte.
            if (!parse_u64(value(), 65535, v) || v <= vq_ptcp::HEADER_SIZE)
                usage("bad --mtu (25-65535)");
            o.mtu = uint32_t(v);
        } else if (a == "--send") {
            if (!parse_u64(value(), UINT64_MAX, o.send))
                usage("bad --send");
        } else if (a == "--recv") {
            if (!parse_u64(value(), UINT64_MAX, o.recv))
                usage("bad --recv");
        } else if (a == "--seed") {
            if (!parse_u64(value(), 0xffffffffu, v))
                usage("bad --seed");
            o.seed = uint32_t(v);
        } else if (a == "--timeout-ms") {
            if (!parse_u64(value(), 86400000, o.timeout_ms))
                usage("bad --timeout-ms");
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    // Comparing the two flags for equality refuses both "neither given" and "both given" in one
    // test.
    if (!gen || !local || !remote || o.connect == o.accept)
        usage("--gen, one of --connect/--accept, --local and --remote are needed");
    return o;
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Drives one engine from a single thread: run() waits on the socket, on_datagram() feeds the
// engine, and pump() moves payload in and out and decides when the conversation is done. The
// engine calls back through the On... methods and TcpWritePacket, which mostly set flags or send,
// leaving the loop to act on them. It keeps a reference to the options and does not close the
// socket, so both must outlive it.
class peer final : public vq_ptcp::IPseudoTcpNotify {
public:
    peer(const options& o, int fd) : o_(o), fd_(fd), pattern_(o.seed) {}

    // Called before the loop when connecting, and on the first acceptable segment when accepting.
    // The reported time therefore starts at a different event on each side.
    void create(uint32_t conv) {
        conv_ = conv;
        engine_ = std::make_unique<PseudoTcp>(this, conv, false);
        engine_->set_mtu(o_.mtu);
        engine_->update_mtu();
        opened_ms_ = clock_.now_ms();
    }

    int run() {
        const uint32_t start = clock_.now_ms();
        if (o_.connect) {
            create(o_.conv);
            engine_->Connect();
            pump();
        }
        std::vector<uint8_t> buf(65536 + 1);
        while (!finished_) {
            const uint32_t now = clock_.now_ms();
            // Unsigned subtraction stays right when the 32-bit millisecond clock wraps: from
            // 0xfffffff0 to 0x10 is 32 ms.
            if (uint32_t(now - start) >= o_.timeout_ms) {
                std::fprintf(stderr, "ptcp_peer: time-out after %llu ms (received %llu of %llu)\n",
                             (unsigned long long)o_.timeout_ms, (unsigned long long)received_,
                             (unsigned long long)o_.recv);
                return 1;
            }
            int wait = 200;
            if (armed_) {
                const int32_t left = vq_ptcp::seq_diff(deadline_, now);
                // An overdue timer gives no wait at all. The 200 ms cap makes the loop come round
                // to test the overall time-out even when the engine has no timer armed and nothing
                // arrives.
                wait = left < 0 ? 0 : std::min(left, 200);
            }
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, wait);
            // Drains what is queued without blocking, but at most 256 datagrams a round, so that a
            // steady stream cannot keep the timer and pump() from running.
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 0)
                    break;
                if (!same_peer(from, o_.remote))
                    continue; // other senders are ignored
                on_datagram(buf.data(), std::size_t(n));
            }
            // The clock is read again because handling the datagrams took time and may also have
            // moved or disarmed the deadline.
            if (engine_ && armed_ && vq_ptcp::seq_diff(clock_.now_ms(), deadline_) >= 0 && !dead_) {
                armed_ = false;
                engine_->NotifyClock(clock_.now_ms());
                up_clock();
            }
            pump();
            // Closing the engine on success can set dead_ as well, so finished_ has to rule out
            // the failure.
            if (dead_ && !finished_) {
                std::fprintf(stderr, "ptcp_peer: closed early (%s) after %llu of %llu bytes\n",
                             engine_->close_reason(), (unsigned long long)received_, (unsigned long long)o_.recv);
                return 1;
            }
        }
        // The result is printed and flushed before linger(), so a program reading it through a
        // pipe need not wait out the extra seconds.
        std::printf("conv=%u sent=%llu received=%llu sha256=%s ms=%u\n", conv_, (unsigned long long)sent_,
                    (unsigned long long)received_, sha_.hex().c_str(), done_ms_ - opened_ms_);
        std::fflush(stdout);
        if (o_.connect)
            linger();
        return 0;
    }

    // IPseudoTcpNotify
    void OnTcpOpened() override { up_clock(); }
    // Nothing to do for read and write readiness, since run() calls pump() on every round anyway.
    void OnTcpReadReady() override {}
    void OnTcpWriteReady() override {}
    void OnTcpClosed() override { dead_ = true; }
    void OnTcpClockChanged(uint32_t) override { up_clock(); }
    int TcpWritePacket(pj::shared_buffer& packet) override {
        // Once the engine has closed, nothing more is sent, except during our own Close(), when
        // closing_ lets the final reset out.
        if (dead_ && !closing_)
            return 2;
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&o_.remote),
                 sizeof o_.remote);
        // The result of sendto is ignored: a datagram the socket refuses counts as lost on the
        // way, and recovery is left to the engine's retransmission.
        return 0;
    }
    int TcpWritePacket(std::list<vq_ptcp::packet_buffer>&, bool) override { return 2; }
    void OnTcpNoData() override {}

private:
    void on_datagram(const uint8_t* d, std::size_t n) {
        if (!engine_) {
            // The first conversation the peer opens: seq 0, ack 0, at least one data byte.
            vq_ptcp::segment seg;
            // Anything else, such as a late segment from the middle of an older conversation, must
            // not create an engine, because conv_ is fixed from then on.
            if (vq_ptcp::parse_segment(d, n, seg) != vq_ptcp::parse_result::ok || seg.seq != 0 || seg.ack != 0 ||
                seg.len == 0 || (seg.flags & vq_ptcp::FLAG_RST))
                return;
            create(seg.conv);
        }
        if (vq_ptcp::peek_conv(d, n) != conv_)
            return;
        vq_ptcp::segment seg;
        const bool reset = vq_ptcp::parse_segment(d, n, seg) == vq_ptcp::parse_result::ok &&
                           (seg.flags & vq_ptcp::FLAG_RST);
        engine_->NotifyPacket(d, n);
        // The connecting side ends with a reset, which may overtake the last acknowledgement of
        // our own data. If everything expected has arrived, counting bytes already read and bytes
        // still held in the engine (600 + 400 for --recv 1000), pump() may finish without that
        // acknowledgement.
        if (reset && o_.accept && received_ + engine_->rcv_stored() >= o_.recv)
            peer_reset_after_count_ = true;
    }

    // Asks the engine when it next needs NotifyClock and stores that as an absolute time: a
    // timeout of 250 at clock 1000 gives a deadline of 1250. A timeout of 0 leaves the timer
    // disarmed, and a negative one is due at once.
    void up_clock() {
        armed_ = false;
        if (!engine_ || dead_)
            return;
        int32_t timeout = 0;
        engine_->clock_check(clock_.now_ms(), timeout);
        if (timeout == 0)
            return;
        deadline_ = clock_.now_ms() + uint32_t(timeout < 0 ? 0 : timeout);
        armed_ = true;
    }

    // Reading comes first, then sending, then the test for completion, so that test sees the
    // counts of this round.
    void pump() {
        if (!engine_)
            return;
        if (engine_->state() == PseudoTcp::TCP_ESTABLISHED) {
            uint8_t buf[16384];
            for (;;) {
                const int n = engine_->Recv(buf, sizeof buf);
                if (n <= 0)
                    break;
                sha_.update(buf, std::size_t(n));
                received_ += uint64_t(n);
            }
        }
        while (engine_->state() == PseudoTcp::TCP_ESTABLISHED && sent_ < o_.send) {
            // Pattern bytes are produced once and kept until the engine takes them. If it accepts
            // 500 of 1400, the other 900 stay at the front for the next call; a refill happens
            // only when nothing is left, which keeps the byte stream in order.
            if (pending_.empty()) {
                const std::size_t k = std::size_t(std::min<uint64_t>(engine_->mss(), o_.send - sent_));
                pending_.resize(k);
                pattern_.fill(pending_.data(), k);
            }
            const int n = engine_->Send(pending_.data(), pending_.size());
            if (n <= 0) {
                engine_->arm_write_notify();
                break;
            }
            sent_ += uint64_t(n);
            pending_.erase(pending_.begin(), pending_.begin() + n);
        }
        // Having handed over the last byte is not enough: closing before the peer has acknowledged
        // everything could cut off data still in flight.
        const bool all_acked = engine_->snd_una() == engine_->snd_nxt() && engine_->snd_queued() == 0;
        const bool done = (received_ >= o_.recv && sent_ >= o_.send && all_acked && !dead_) ||
                          (o_.accept && peer_reset_after_count_ && received_ >= o_.recv);
        if (done && !finished_) {
            // finished_, closing_ and final_seq_ must be set before Close(), which may call back
            // into this object: run() needs the first to tell success from an early close,
            // TcpWritePacket the second to send the reset.
            finished_ = true;
            done_ms_ = clock_.now_ms();
            if (o_.connect && !dead_) {
                closing_ = true;
                final_seq_ = engine_->snd_nxt();
                engine_->Close(false);
            }
        }
    }

    // The closed connecting side answers the peer's late segments (say, a retransmission
    // whose acknowledgement was lost) with a reset for a short while, so that the peer
    // learns of the close even when the first reset was lost.
    void linger() {
        std::vector<uint8_t> buf(65536 + 1);
        const uint32_t start = clock_.now_ms();
        uint32_t last = start;
        // Ends after one second without a segment needing an answer, and after about five seconds
        // in total however often the peer keeps sending.
        while (uint32_t(clock_.now_ms() - last) < 1000 && uint32_t(clock_.now_ms() - start) < 5000) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
            vq_ptcp::segment seg;
            // The test for n < 0 must come before the length is converted to unsigned. Resets are
            // not answered, so two closed ends cannot keep each other busy.
            if (n < 0 || !same_peer(from, o_.remote) ||
                vq_ptcp::parse_segment(buf.data(), std::size_t(n), seg) != vq_ptcp::parse_result::ok ||
                seg.conv != conv_ || (seg.flags & vq_ptcp::FLAG_RST))
                continue;
            last = clock_.now_ms();
            vq_ptcp::segment rst;
            rst.conv = conv_;
            rst.seq = final_seq_;
            rst.ack = engine_->rcv_nxt();
            rst.flags = vq_ptcp::FLAG_RST;
            rst.tsval = clock_.now_ms();
            uint8_t out[vq_ptcp::HEADER_SIZE];
            vq_ptcp::write_header(out, rst);
            ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&o_.remote), sizeof o_.remote);
        }
    }

    // A reference, not a copy: main() keeps the options alive for the whole run.
    const options& o_;
    int fd_;
    vq_ptcp::ptcp_clock& clock_ = vq_ptcp::monotonic_clock();
    std::unique_ptr<PseudoTcp> engine_;
    vq_p2p_test::byte_pattern pattern_;
    vq_p2p_test::sha256_stream sha_;
    std::vector<uint8_t> pending_;
    uint32_t conv_ = 0;
    uint64_t sent_ = 0, received_ = 0;
    // deadline_ means something only while armed_ is set, and final_seq_ only once the connecting
    // side has closed.
    uint32_t opened_ms_ = 0, done_ms_ = 0, deadline_ = 0, final_seq_ = 0;
    bool armed_ = false, dead_ = false, finished_ = false, closing_ = false, peer_reset_after_count_ = false;
};

} // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("ptcp_peer: socket");
        return 1;
    }
    // Asks for 4 MiB each way so that bursts are less likely to be dropped in the socket. The
    // results are not checked, as the kernel may grant less and the run still works.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&o.local), sizeof o.local) != 0) {
        std::perror("ptcp_peer: bind");
        return 1;
    }
    peer p(o, fd);
    const int rc = p.run();
    ::close(fd);
    return rc;
}
