// ptcp_peer: pseudo-TCP channels of either generation over a real UDP socket, one
// segment per datagram, opened and accepted through the generation's channel multiplexer
// (the first generation opens with new_ptcp then connect). Outside checks (the
// impairment proxy tests, the namespace lab, the benchmarks against iperf3 and libnice)
// drive it through this interface:
//
//   ptcp_peer --gen v0|v1 (--connect|--accept) --local IP:PORT --remote IP:PORT [--conv N]
//             [--channels K] [--mtu M] [--send BYTES] [--recv BYTES] [--seed S]
//             [--timeout-ms T]
//
// Segments leave in batches: those one turn of the loop makes go in one sendmmsg call,
// runs of equal size as one UDP GSO send (the kernel cuts them into the same datagrams),
// and datagrams come in through recvmmsg, coalesced ones (UDP GRO) cut at their segment
// size again. The datagrams on the wire are those of one send per segment.
//
// Connecting, it opens conversations N .. N+K-1 (N 0: fresh ids) sending the patterns of
// seeds S .. S+K-1; accepting, the first K conversations the peer opens are its own (seed
// S + conv - N for those in N .. N+K-1, else S + the order of opening), later ones stay
// open and unread. Each conversation sends BYTES and reads what the peer sends; when all
// are done it prints, in id order, one line each
//   conv=<id> sent=<n> received=<n> sha256=<hex of bytes received> ms=<opening to done>
// then "channels=<K> rss_growth=<bytes from before the first open to all opened>" and
// exits 0, the connecting side after closing its conversations and the accepting side
// after the peer has been quiet for 2 s (at most 10 s) or closed them all; on time-out or
// early close it exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ptcp/ptcp_segment.h"
#include "support/byte_pattern.h"
#include "v0/ptcp/ptcp_io.h"
#include "v1/ptcp/ptcp_io.h"

using vq_ptcp::ptcp_state;

namespace {

// The accepting side's wait for the peer's late segments once it is done: it ends after a
// quiet spell this long (a few of the peer's retransmission times, with room for a busy
// machine), and at the latest after the second bound.
constexpr uint32_t kAcceptLingerQuietMs = 2000;
constexpr uint32_t kAcceptLingerMaxMs = 10000;

struct options {
    bool v0 = false;
    bool connect = false, accept = false;
    sockaddr_in local{}, remote{};
    uint32_t conv = 1;
    uint32_t channels = 1;
    uint32_t mtu = 1400;
    uint64_t send = 0, recv = 0;
    uint32_t seed = 1;
    uint64_t timeout_ms = 120000;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "ptcp_peer: %s\nusage: ptcp_peer --gen v0|v1 (--connect|--accept) --local IP:PORT --remote IP:PORT "
                 "[--conv N] [--channels K] [--mtu M] [--send BYTES] [--recv BYTES] [--seed S] [--timeout-ms T]\n",
                 why);
    std::exit(2);
}

bool parse_u64(const char* text, uint64_t max, uint64_t& out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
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
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        uint64_t v = 0;
        if (a == "--gen") {
            const std::string g = value();
            if (g != "v1" && g != "v0")
                usage("--gen is v0 or v1");
            o.v0 = g == "v0";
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
        } else if (a == "--channels") {
            if (!parse_u64(value(), 1024, v) || v == 0)
                usage("bad --channels (1-1024)");
            o.channels = uint32_t(v);
        } else if (a == "--mtu") {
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
    if (!gen || !local || !remote || o.connect == o.accept)
        usage("--gen, one of --connect/--accept, --local and --remote are needed");
    return o;
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The datagrams of one socket, to and from one peer, in batches: sends wait in `out_`
// until flush(), which hands them to the kernel in one sendmmsg call, each run of equal
// size (a shorter last one included) as one UDP GSO message; receives take up to the
// buffers' count of messages in one recvmmsg call and cut coalesced ones (UDP GRO) at
// their segment size. A kernel that refuses GSO gets one message per datagram from then on.
class datagram_pipe {
public:
    // Segments of one GSO message at most (the kernel's bound), and bytes.
    static constexpr std::size_t kMaxGsoSegments = 64;
    static constexpr std::size_t kMaxGsoBytes = 65000;
    // Messages of one sendmmsg or recvmmsg call at most.
    static constexpr std::size_t kMaxMessages = 256;

    datagram_pipe(int fd, const sockaddr_in& remote) : fd_(fd), remote_(remote) {
        // Without it the kernel cuts coalesced datagrams itself.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    }

    void queue(const pj::shared_buffer& packet) {
        out_.push_back(packet);
        if (out_.size() >= kMaxMessages)
            flush();
    }

    void flush() {
        std::size_t next = 0;
        while (next < out_.size()) {
            msgs_.clear();
            iovs_.clear();
            ctrls_.clear();
            // The iovecs of all messages first (their addresses stay put once reserved).
            iovs_.reserve(out_.size() - next);
            std::vector<std::pair<std::size_t, std::size_t>> runs; // first, count
            while (next < out_.size() && runs.size() < kMaxMessages) {
                const std::size_t first = next;
                const std::size_t size = out_[first].size();
                std::size_t bytes = 0;
                do {
                    bytes += out_[next].size();
                    iovs_.push_back(iovec{out_[next].data(), out_[next].size()});
                    ++next;
                } while (gso_ && next < out_.size() && next - first < kMaxGsoSegments &&
                         out_[next - 1].size() == size && out_[next].size() <= size &&
                         bytes + out_[next].size() <= kMaxGsoBytes);
                runs.emplace_back(first, next - first);
            }
            ctrls_.resize(runs.size());
            std::size_t iov_at = 0;
            for (std::size_t r = 0; r < runs.size(); ++r) {
                mmsghdr m{};
                m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&remote_);
                m.msg_hdr.msg_namelen = sizeof remote_;
                m.msg_hdr.msg_iov = &iovs_[iov_at];
                m.msg_hdr.msg_iovlen = runs[r].second;
                if (runs[r].second > 1) {
                    m.msg_hdr.msg_control = ctrls_[r].bytes;
                    m.msg_hdr.msg_controllen = sizeof ctrls_[r].bytes;
                    cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                    c->cmsg_level = IPPROTO_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const uint16_t gso_size = uint16_t(out_[runs[r].first].size());
                    std::memcpy(CMSG_DATA(c), &gso_size, sizeof gso_size);
                }
                iov_at += runs[r].second;
                msgs_.push_back(m);
            }
            send_messages(runs);
        }
        out_.clear();
    }

    // Up to `bufs.size()` messages that wait, cut into the peer's segments (into `batch`);
    // the bytes stay in `bufs` until the next call.
    void receive(std::vector<std::vector<uint8_t>>& bufs, vq_ptcp::segment_list& batch) {
        const std::size_t n = std::min(bufs.size(), kMaxMessages);
        if (in_msgs_.size() != n) {
            in_msgs_.assign(n, mmsghdr{});
            in_iovs_.resize(n);
            in_from_.resize(n);
            in_ctrls_.resize(n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            in_iovs_[i] = iovec{bufs[i].data(), bufs[i].size()};
            msghdr& h = in_msgs_[i].msg_hdr;
            h.msg_name = &in_from_[i];
            h.msg_namelen = sizeof in_from_[i];
            h.msg_iov = &in_iovs_[i];
            h.msg_iovlen = 1;
            h.msg_control = in_ctrls_[i].bytes;
            h.msg_controllen = sizeof in_ctrls_[i].bytes;
            h.msg_flags = 0;
        }
        const int got = ::recvmmsg(fd_, in_msgs_.data(), unsigned(n), MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got; ++i) {
            const msghdr& h = in_msgs_[i].msg_hdr;
            const std::size_t len = in_msgs_[i].msg_len;
            if ((h.msg_flags & MSG_TRUNC) || !same_peer(in_from_[i], remote_))
                continue; // other senders are ignored
            std::size_t segment = len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
                if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), std::min<std::size_t>(sizeof size, c->cmsg_len - CMSG_LEN(0)));
                    if (size > 0)
                        segment = std::size_t(size);
                }
            }
            const uint8_t* p = bufs[i].data();
            for (std::size_t at = 0; at < len; at += segment)
                batch.emplace_back(p + at, std::min(segment, len - at));
        }
    }

private:
    // Room for one UDP_SEGMENT or UDP_GRO control message.
    struct control {
        alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };

    // Sends msgs_ (the runs of out_ they carry in `runs`); a datagram that cannot go is
    // lost as on a full link, and retransmission mends it.
    void send_messages(const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
        std::size_t at = 0;
        while (at < msgs_.size()) {
            const int sent = ::sendmmsg(fd_, &msgs_[at], unsigned(msgs_.size() - at), 0);
            if (sent > 0) {
                at += std::size_t(sent);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (runs[at].second > 1 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT ||
                                        errno == EOPNOTSUPP)) {
                // No GSO here: this run and all later ones go one datagram per message.
                gso_ = false;
                for (std::size_t k = 0; k < runs[at].second; ++k) {
                    const pj::shared_buffer& b = out_[runs[at].first + k];
                    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
                }
            }
            ++at; // the message is dropped
        }
    }

    int fd_;
    sockaddr_in remote_;
    bool gso_ = true;
    std::vector<pj::shared_buffer> out_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<control> ctrls_;
    std::vector<mmsghdr> in_msgs_;
    std::vector<iovec> in_iovs_;
    std::vector<sockaddr_in> in_from_;
    std::vector<control> in_ctrls_;
};

// The channels' loop on this process's poll loop: posted tasks and one-shot timers.
class poll_loop final : public vq_ptcp::ptcp_loop {
public:
    void post(std::function<void()> task) override { posted_.push_back(std::move(task)); }
    std::unique_ptr<vq_ptcp::ptcp_timer> make_timer() override;
    vq_ptcp::ptcp_clock& clock() override { return vq_ptcp::monotonic_clock(); }

    void at(uint32_t when, std::function<void()> fn) { timers_.emplace(when, std::move(fn)); }
    // Milliseconds until the next timer or task (at most `cap`).
    int wait_ms(int cap) {
        if (!posted_.empty())
            return 0;
        if (timers_.empty())
            return cap;
        const int32_t left = vq_ptcp::seq_diff(timers_.begin()->first, clock().now_ms());
        return left < 0 ? 0 : std::min(left, cap);
    }
    void run_due() {
        for (int round = 0; round < 64; ++round) {
            bool ran = false;
            const uint32_t now = clock().now_ms();
            while (!timers_.empty() && vq_ptcp::seq_diff(timers_.begin()->first, now) <= 0) {
                std::function<void()> fn = std::move(timers_.begin()->second);
                timers_.erase(timers_.begin());
                fn();
                ran = true;
            }
            std::deque<std::function<void()>> tasks;
            tasks.swap(posted_);
            for (auto& t : tasks) {
                t();
                ran = true;
            }
            if (!ran)
                break;
        }
    }
    void clear() {
        timers_.clear();
        posted_.clear();
    }

private:
    // Keyed by deadline; a wait near the 2^32 wrap sorts wrongly only for that instant.
    std::multimap<uint32_t, std::function<void()>> timers_;
    std::deque<std::function<void()>> posted_;
};

class poll_timer final : public vq_ptcp::ptcp_timer {
public:
    explicit poll_timer(poll_loop& loop) : loop_(loop) {}
    ~poll_timer() override { cancel(); }
    void arm(uint32_t ms, std::function<void()> handler) override {
        cancel();
        token_ = std::make_shared<bool>(true);
        std::shared_ptr<bool> token = token_;
        loop_.at(loop_.clock().now_ms() + ms, [token, h = std::move(handler)]() {
            if (*token) {
                *token = false;
                h();
            }
        });
    }
    void cancel() override {
        if (token_)
            *token_ = false;
        token_.reset();
    }

private:
    poll_loop& loop_;
    std::shared_ptr<bool> token_;
};

std::unique_ptr<vq_ptcp::ptcp_timer> poll_loop::make_timer() { return std::make_unique<poll_timer>(*this); }

long rss_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The multiplexer of generation `Io`: how it is made and how a conversation is opened.
template <class Io>
struct generation;

template <>
struct generation<vq_ptcp::ptcp_io> {
    template <class Send, class Notify>
    static std::shared_ptr<vq_ptcp::ptcp_io> make(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint16_t mtu, Send send,
                                                  Notify notify) {
        auto io = std::make_shared<vq_ptcp::ptcp_io>(loop, mtu, notify, nullptr, false, 0, false);
        io->set_send_cb([send](pj::shared_buffer& packet, vq_ptcp::send_done_fn) { send(packet); });
        return io;
    }
    static int64_t open(vq_ptcp::ptcp_io& io, uint32_t conv) { return io.new_ptcp(conv); }
};

template <>
struct generation<vq_ptcp_v0::ptcp_io> {
    template <class Send, class Notify>
    static std::shared_ptr<vq_ptcp_v0::ptcp_io> make(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint16_t mtu,
                                                     Send send, Notify notify) {
        return std::make_shared<vq_ptcp_v0::ptcp_io>(
            loop, mtu, [send](pj::shared_buffer& packet, vq_ptcp_v0::send_done_fn, bool) { send(packet); }, notify,
            false, 0);
    }
    static int64_t open(vq_ptcp_v0::ptcp_io& io, uint32_t conv) {
        const int64_t id = io.new_ptcp(conv);
        if (id < 0 || io.connect(uint32_t(id)) != 0)
            return -1;
        return id;
    }
};

template <class Io>
class peer {
public:
    peer(const options& o, int fd) : o_(o), fd_(fd), pipe_(fd, o.remote), loop_(std::make_shared<poll_loop>()) {}

    int run() {
        io_ = generation<Io>::make(
            loop_, uint16_t(o_.mtu),
            [this](pj::shared_buffer& packet) { pipe_.queue(packet); },
            [this](uint32_t conv, ptcp_state e) { on_event(conv, e); });
        // PTCP_PEER_LOG=1 puts the channels' and engines' lines on standard error.
        const char* verbose = std::getenv("PTCP_PEER_LOG");
        if (verbose && std::string(verbose) == "1")
            io_->set_logger([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        else
            io_->set_logger([](const std::string&) {});
        // The receive buffers first (zero-filled, so resident): the growth counts the
        // conversations only.
        std::vector<std::vector<uint8_t>> bufs(256, std::vector<uint8_t>(65536 + 1));
        const uint32_t start = clock().now_ms();
        const long rss_before = rss_bytes();
        long rss_after = rss_before;
        if (o_.connect) {
            for (uint32_t i = 0; i < o_.channels; ++i) {
                const int64_t id = generation<Io>::open(*io_, o_.conv ? o_.conv + i : 0);
                if (id < 0) {
                    std::fprintf(stderr, "ptcp_peer: conversation %u not opened\n", o_.conv + i);
                    return 1;
                }
                add(uint32_t(id), o_.seed + i);
            }
            rss_after = rss_bytes();
        }
        while (!all_done()) {
            const uint32_t now = clock().now_ms();
            if (uint32_t(now - start) >= o_.timeout_ms) {
                uint64_t got = 0;
                for (auto& c : convs_)
                    got += c.second.received;
                std::fprintf(stderr, "ptcp_peer: time-out after %llu ms (%zu conversations, received %llu of %llu)\n",
                             (unsigned long long)o_.timeout_ms, convs_.size(), (unsigned long long)got,
                             (unsigned long long)(o_.recv * o_.channels));
                report_unfinished();
                return 1;
            }
            receive_and_run(bufs, 200);
            if (o_.accept && convs_.size() == o_.channels && rss_after == rss_before)
                rss_after = rss_bytes();
            for (auto& c : convs_)
                check_done(c.first, c.second);
            pipe_.flush();
            if (failed_)
                return 1;
        }
        for (auto& c : convs_)
            std::printf("conv=%u sent=%llu received=%llu sha256=%s ms=%u\n", c.first,
                        (unsigned long long)c.second.sent, (unsigned long long)c.second.received,
                        c.second.sha.hex().c_str(), c.second.done_ms - c.second.opened_ms);
        std::printf("channels=%u rss_growth=%ld\n", o_.channels, rss_after - rss_before);
        std::fflush(stdout);
        // The connecting side closes; the accepting one sends no reset (the peer may still
        // wait for an acknowledgement that is on its way) but stays to acknowledge again
        // what the peer sends again.
        if (o_.connect)
            linger();
        else
            stay_for_late_segments(bufs);
        io_.reset();
        loop_->clear();
        return 0;
    }

private:
    struct channel {
        vq_p2p_test::byte_pattern pattern{0};
        vq_p2p_test::sha256_stream sha;
        std::vector<uint8_t> block;
        bool filled = false, pending = false, done = false, closed = false;
        uint64_t sent = 0, received = 0;
        uint32_t opened_ms = 0, done_ms = 0;
    };

    vq_ptcp::ptcp_clock& clock() { return loop_->clock(); }

    void add(uint32_t conv, uint32_t seed) {
        channel& c = convs_[conv];
        c.pattern = vq_p2p_test::byte_pattern(seed);
        c.opened_ms = clock().now_ms();
    }

    void on_event(uint32_t conv, ptcp_state e) {
        auto it = convs_.find(conv);
        if (it == convs_.end()) {
            // A conversation the peer opened: the first K are ours, later ones stay unread.
            if (o_.connect || e != ptcp_state::OPENED || convs_.size() >= o_.channels)
                return;
            const uint32_t rel = conv - o_.conv;
            add(conv, o_.seed + (rel < o_.channels ? rel : uint32_t(convs_.size())));
            it = convs_.find(conv);
        }
        channel& c = it->second;
        switch (e) {
        case ptcp_state::READABLE: {
            uint8_t buf[16384];
            for (;;) {
                const int n = io_->get_data(conv, buf, sizeof buf);
                if (n <= 0)
                    break;
                c.sha.update(buf, std::size_t(n));
                c.received += uint64_t(n);
            }
            break;
        }
        case ptcp_state::WRITEABLE:
            if (c.pending) {
                c.pending = false;
                c.filled = false;
                c.sent += c.block.size();
            }
            break;
        case ptcp_state::CLOSED:
            c.closed = true;
            // A peer closes once it has everything it expected: this side is done when it
            // has read all it expected and handed over all it had to send.
            if (!c.done && c.received >= o_.recv && c.sent >= o_.send && !c.pending) {
                c.done = true;
                c.done_ms = clock().now_ms();
            }
            if (!c.done) {
                std::fprintf(stderr, "ptcp_peer: conv %u closed early after %llu of %llu bytes\n", conv,
                             (unsigned long long)c.received, (unsigned long long)o_.recv);
                failed_ = true;
            }
            return;
        default:
            break;
        }
        pump(conv, c);
    }

    void pump(uint32_t conv, channel& c) {
        while (!c.closed && !c.pending && c.sent < o_.send) {
            if (!c.filled) {
                const std::size_t k = std::size_t(std::min<uint64_t>(65536, o_.send - c.sent));
                c.block.resize(k);
                c.pattern.fill(c.block.data(), k);
                c.filled = true;
            }
            const int r = io_->send(conv, c.block.data(), uint32_t(c.block.size()));
            if (r == 1) {
                c.sent += c.block.size();
                c.filled = false;
            } else if (r == 0) {
                c.pending = true;
            } else {
                break;
            }
        }
    }

    void check_done(uint32_t conv, channel& c) {
        if (c.done || c.closed)
            return;
        pump(conv, c);
        const auto s = io_->find(conv);
        if (!s)
            return;
        const bool acked = s->engine().snd_una() == s->engine().snd_nxt() && s->engine().snd_queued() == 0;
        if (c.received >= o_.recv && c.sent >= o_.send && !c.pending && acked) {
            c.done = true;
            c.done_ms = clock().now_ms();
        }
    }

    // What each unfinished conversation waits for, after a time-out.
    void report_unfinished() {
        for (auto& c : convs_) {
            if (c.second.done)
                continue;
            const auto s = io_->find(c.first);
            if (!s) {
                std::fprintf(stderr, "  conv=%u gone sent=%llu received=%llu\n", c.first,
                             (unsigned long long)c.second.sent, (unsigned long long)c.second.received);
                continue;
            }
            const auto& e = s->engine();
            std::fprintf(stderr,
                         "  conv=%u sent=%llu received=%llu unacked=%u queued=%zu snd_wnd=%u rto=%u srtt=%u "
                         "pending=%d\n",
                         c.first, (unsigned long long)c.second.sent, (unsigned long long)c.second.received,
                         e.snd_nxt() - e.snd_una(), std::size_t(e.snd_queued()), e.snd_wnd(), e.rx_rto(), e.srtt(),
                         int(c.second.pending));
        }
    }

    bool all_done() const {
        if (convs_.size() < o_.channels)
            return false;
        for (const auto& c : convs_)
            if (!c.second.done)
                return false;
        return true;
    }

    // Waits up to `wait_cap_ms` for the peer's datagrams, hands those that came to the
    // multiplexer as one batch and runs the loop's due timers and tasks; the count handed.
    std::size_t receive_and_run(std::vector<std::vector<uint8_t>>& bufs, int wait_cap_ms) {
        // Nothing may wait in the send queue while this side sleeps.
        pipe_.flush();
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, loop_->wait_ms(wait_cap_ms));
        vq_ptcp::segment_list batch;
        pipe_.receive(bufs, batch);
        if (!batch.empty())
            io_->notify_packet(batch);
        loop_->run_due();
        pipe_.flush();
        return batch.size();
    }

    // The accepting side is done once its own bytes are acknowledged and the peer's all
    // read, but the acknowledgement of the peer's last segment may be lost: the peer then
    // sends it again and waits for an answer. The conversations stay open and answer such
    // segments until the peer was quiet for a while, as the connecting side's linger does.
    // The peer's reset (its own close) ends the wait early.
    void stay_for_late_segments(std::vector<std::vector<uint8_t>>& bufs) {
        const uint32_t start = clock().now_ms();
        uint32_t last = start;
        while (uint32_t(clock().now_ms() - last) < kAcceptLingerQuietMs &&
               uint32_t(clock().now_ms() - start) < kAcceptLingerMaxMs && !all_closed()) {
            if (receive_and_run(bufs, 100) != 0)
                last = clock().now_ms();
        }
    }

    bool all_closed() const {
        for (const auto& c : convs_)
            if (!c.second.closed)
                return false;
        return true;
    }

    // The connecting side closes its conversations and, for a short while, answers the
    // peer's late segments (say, a retransmission whose acknowledgement was lost) with a
    // reset, so that the peer learns of the close even when the first reset was lost.
    void linger() {
        std::map<uint32_t, uint32_t> final_seq, rcv_nxt;
        for (auto& c : convs_) {
            if (auto s = io_->find(c.first)) {
                final_seq[c.first] = s->engine().snd_nxt();
                rcv_nxt[c.first] = s->engine().rcv_nxt();
            }
            io_->close_ptcp(c.first, false);
        }
        loop_->run_due();
        pipe_.flush();
        std::vector<uint8_t> buf(65536 + 1);
        const uint32_t start = clock().now_ms();
        uint32_t last = start;
        while (uint32_t(clock().now_ms() - last) < 1000 && uint32_t(clock().now_ms() - start) < 5000) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
            vq_ptcp::segment seg;
            if (n < 0 || !same_peer(from, o_.remote) ||
                vq_ptcp::parse_segment(buf.data(), std::size_t(n), seg) != vq_ptcp::parse_result::ok ||
                !final_seq.count(seg.conv) || (seg.flags & vq_ptcp::FLAG_RST))
                continue;
            last = clock().now_ms();
            vq_ptcp::segment rst;
            rst.conv = seg.conv;
            rst.seq = final_seq[seg.conv];
            rst.ack = rcv_nxt[seg.conv];
            rst.flags = vq_ptcp::FLAG_RST;
            rst.tsval = clock().now_ms();
            uint8_t out[vq_ptcp::HEADER_SIZE];
            vq_ptcp::write_header(out, rst);
            ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&o_.remote), sizeof o_.remote);
        }
    }

    const options& o_;
    int fd_;
    datagram_pipe pipe_;
    std::shared_ptr<poll_loop> loop_;
    std::shared_ptr<Io> io_;
    std::map<uint32_t, channel> convs_;
    bool failed_ = false;
};

} // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("ptcp_peer: socket");
        return 1;
    }
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&o.local), sizeof o.local) != 0) {
        std::perror("ptcp_peer: bind");
        return 1;
    }
    int rc;
    if (o.v0) {
        peer<vq_ptcp_v0::ptcp_io> p(o, fd);
        rc = p.run();
    } else {
        peer<vq_ptcp::ptcp_io> p(o, fd);
        rc = p.run();
    }
    ::close(fd);
    return rc;
}
