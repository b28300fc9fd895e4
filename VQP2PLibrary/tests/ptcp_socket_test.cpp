// Pseudo-TCP over real UDP sockets on loopback, through the impairment proxy: our
// ptcp_peer with itself and with the independent Python peer, and the proxy's own
// seeded fates.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/byte_pattern.h"
#include "support/child_process.h"
#include "support/ptcp_socket_rig.h"
#include "support/sim_link.h"

using namespace vq_p2p_test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// 20 ms round trip, 2 % loss, 5 % reordering, 1 % duplication.
const std::vector<std::string> kImpaired{"--seed", "5",       "--delay-ms", "10",   "--loss", "0.02",
                                         "--reorder", "0.05", "--dup",      "0.01"};

void expect_run(peer_kind accepting, peer_kind connecting, uint64_t bytes) {
    ASSERT_FALSE(ptcp_peer_path().empty()) << "ptcp_peer is built with the tests";
    const socket_run r = run_through_proxy(accepting, connecting, bytes, kImpaired, 120000);
    ASSERT_TRUE(r.proxy_started);
    EXPECT_EQ(r.connecting.exit_code, 0) << r.connecting.output;
    EXPECT_EQ(r.accepting.exit_code, 0) << r.accepting.output;
    // The connecting side sends the pattern of seed 1, the accepting side that of seed 2.
    EXPECT_EQ(r.accepting.sha256, pattern_sha256(1, bytes));
    EXPECT_EQ(r.connecting.sha256, pattern_sha256(2, bytes));
    EXPECT_EQ(r.accepting.received, bytes);
    EXPECT_EQ(r.connecting.received, bytes);
    EXPECT_EQ(r.connecting.sent, bytes);
    EXPECT_NE(r.proxy_counters.find("ab offered="), std::string::npos) << r.proxy_counters;
    std::printf("%s", r.proxy_counters.c_str());
}

int udp_socket(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return fd;
}

} // namespace

TEST(PtcpSockets, OurPeerWithItselfThroughTheProxy) { expect_run(peer_kind::ours, peer_kind::ours, 4 * MiB); }

TEST(PtcpSockets, PythonPeerAcceptsOurConnection) { expect_run(peer_kind::python, peer_kind::ours, 4 * MiB); }

// Many channels on one socket pair, through the proxy at a 20 ms round trip and 2 % loss:
// conversation c carries the pattern of seed c one way and 1000 + c the other.
void expect_channels(peer_kind accepting, peer_kind connecting, int channels, uint64_t bytes) {
    ASSERT_FALSE(ptcp_peer_path().empty()) << "ptcp_peer is built with the tests";
    const std::vector<std::string> impaired{"--seed", "9", "--delay-ms", "10", "--loss", "0.02"};
    const socket_run r = run_through_proxy(accepting, connecting, bytes, impaired, 120000, channels);
    ASSERT_TRUE(r.proxy_started);
    // Both sides' lines on a failure: one side's time-out is often the other side's doing.
    ASSERT_EQ(r.connecting.exit_code, 0) << r.connecting.output << "accepting side:\n" << r.accepting.output;
    ASSERT_EQ(r.accepting.exit_code, 0) << r.accepting.output << "connecting side:\n" << r.connecting.output;
    ASSERT_EQ(r.connecting.convs.size(), std::size_t(channels)) << r.connecting.output;
    ASSERT_EQ(r.accepting.convs.size(), std::size_t(channels)) << r.accepting.output;
    for (int i = 0; i < channels; ++i) {
        const conv_result& con = r.connecting.convs[std::size_t(i)];
        const conv_result& acc = r.accepting.convs[std::size_t(i)];
        EXPECT_EQ(con.conv, uint32_t(i + 1));
        EXPECT_EQ(acc.conv, uint32_t(i + 1));
        EXPECT_EQ(acc.received, bytes) << acc.conv;
        EXPECT_EQ(con.received, bytes) << con.conv;
        EXPECT_EQ(acc.sha256, pattern_sha256(uint32_t(i + 1), bytes)) << acc.conv;
        EXPECT_EQ(con.sha256, pattern_sha256(uint32_t(1001 + i), bytes)) << con.conv;
    }
    std::printf("%s", r.proxy_counters.c_str());
}

TEST(PtcpSockets, SixtyFourChannelsOursConnectingToPython) {
    expect_channels(peer_kind::python, peer_kind::ours, 64, 64 * 1024);
}

TEST(PtcpSockets, SixtyFourChannelsPythonConnectingToOurs) {
    expect_channels(peer_kind::ours, peer_kind::python, 64, 64 * 1024);
}

// Done, the accepting peer stays to acknowledge a segment sent again because its first
// acknowledgement was lost: had it left at once, the sender would wait for that
// acknowledgement until its time-out.
TEST(PtcpSockets, AcceptingPeerAcknowledgesARetransmissionAfterItIsDone) {
    ASSERT_FALSE(ptcp_peer_path().empty()) << "ptcp_peer is built with the tests";
    int us_port = 0;
    const int us = udp_socket(us_port);
    const int peer_port = free_udp_port();
    child_process peer({ptcp_peer_path(), "--gen", "v1", "--accept", "--local", "127.0.0.1:" + std::to_string(peer_port),
                        "--remote", "127.0.0.1:" + std::to_string(us_port), "--recv", "100", "--timeout-ms", "20000"});
    // Conversation 1 opening with 100 bytes: sequence 0, acknowledgement 0, control 0, flags
    // 0, window 61,440, timestamp 1, echo 0.
    std::vector<uint8_t> seg(24 + 100, 0x5a);
    const uint8_t head[24] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
    memcpy(seg.data(), head, 24);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(peer_port));
    // Whether the peer acknowledged all 100 bytes of conversation 1 within `wait_ms`.
    auto acknowledged = [&](int wait_ms) {
        uint8_t in[2048];
        for (int waited = 0; waited < wait_ms; waited += 10) {
            pollfd pf{us, POLLIN, 0};
            if (poll(&pf, 1, 10) <= 0)
                continue;
            const ssize_t n = recv(us, in, sizeof in, 0);
            const uint8_t conv1[4] = {0, 0, 0, 1}, ack100[4] = {0, 0, 0, 100};
            if (n >= 24 && memcmp(in, conv1, 4) == 0 && memcmp(in + 8, ack100, 4) == 0)
                return true;
        }
        return false;
    };
    // Until the peer is bound the segment may find no socket: it is repeated (a copy is
    // acknowledged again). The acknowledgement read here counts as lost.
    bool acked = false;
    for (int i = 0; i < 100 && !acked; ++i) {
        sendto(us, seg.data(), seg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        acked = acknowledged(100);
    }
    ASSERT_TRUE(acked) << peer.all_output(1000);
    std::string line;
    ASSERT_TRUE(peer.read_line(line, 20000)) << peer.all_output(1000);
    EXPECT_EQ(line.rfind("conv=1 sent=0 received=100 ", 0), 0u) << line;
    // The peer is done and said so; the segment comes again, as after a lost acknowledgement.
    for (int i = 0; i < 200 && acknowledged(50); ++i) {
    }
    sendto(us, seg.data(), seg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(acknowledged(3000)) << "the segment sent again went unanswered";
    EXPECT_EQ(peer.wait(20000), 0) << peer.all_output(1000);
    close(us);
}

TEST(PtcpSockets, ProxyDropsAndCopiesExactlyTheSeededDatagrams) {
    int pa_port = 0, pb_port = 0;
    const int a = udp_socket(pa_port), b = udp_socket(pb_port);
    link_profile p;
    p.loss = 0.1;
    p.duplicate = 0.05;
    p.reorder = 0.1;
    p.reorder_ms = 3;
    p.delay_ms = 2;
    p.jitter_ms = 2;
    child_process proxy({"/usr/bin/python3", impair_proxy_path(), "--a-peer", "127.0.0.1:" + std::to_string(pa_port),
                         "--b-peer", "127.0.0.1:" + std::to_string(pb_port), "--seed", "99", "--loss", "0.1", "--dup",
                         "0.05", "--reorder", "0.1", "--reorder-ms", "3", "--delay-ms", "2", "--jitter-ms", "2",
                         "--lifetime-s", "60"});
    std::string line;
    int port_a = 0, port_b = 0;
    ASSERT_TRUE(proxy.read_line(line, 20000));
    ASSERT_EQ(2, std::sscanf(line.c_str(), "ports a=%d b=%d", &port_a, &port_b));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port_a));
    const int n = 1000;
    std::vector<int> seen(n);
    auto drain = [&](int wait_ms) {
        pollfd pf{b, POLLIN, 0};
        while (poll(&pf, 1, wait_ms) > 0) {
            uint32_t idx = 0;
            if (recv(b, &idx, sizeof idx, 0) == sizeof idx && idx < uint32_t(n))
                ++seen[idx];
            wait_ms = 0;
        }
    };
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
        sendto(a, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        drain(1);
    }
    for (int i = 0; i < 30; ++i)
        drain(100);
    int lost = 0;
    for (int i = 0; i < n; ++i) {
        const datagram_fate f = fate_of(99, 0, uint64_t(i), p);
        EXPECT_EQ(seen[i], f.lost ? 0 : (f.duplicated ? 2 : 1)) << i;
        lost += f.lost;
    }
    EXPECT_GT(lost, 50);
    proxy.terminate();
    const std::string counters = proxy.all_output(1000);
    EXPECT_NE(counters.find("ab offered=1000 lost=" + std::to_string(lost) + " "), std::string::npos) << counters;
    close(a);
    close(b);
}

// The independent peer is a checker: it must refuse every segment that breaks the format.
TEST(PtcpSockets, PythonPeerRefusesMalformedSegments) {
    struct row {
        const char* name;
        std::size_t data;
        int byte12, flags, wnd;
        bool refused;
    } rows[] = {
        {"well formed", 10, 0, 0x00, 61440, false},
        {"control byte set", 10, 1, 0x00, 61440, true},
        {"control flag", 10, 0, 0x02, 61440, true},
        {"window over 61,440", 10, 0, 0x00, 61441, true},
        {"data over MTU - 24", 1377, 0, 0x00, 1000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int us_port = 0;
        const int us = udp_socket(us_port);
        const int peer_port = free_udp_port();
        child_process peer({"/usr/bin/python3", python_peer_path(), "--gen", "v1", "--accept", "--local",
                            "127.0.0.1:" + std::to_string(peer_port), "--remote",
                            "127.0.0.1:" + std::to_string(us_port), "--recv", "1000000", "--timeout-ms", "3000"});
        std::vector<uint8_t> seg(24 + r.data, 0x33);
        const uint8_t head[24] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(r.byte12), uint8_t(r.flags),
                                  uint8_t(r.wnd >> 8), uint8_t(r.wnd), 0, 0, 0, 1, 0, 0, 0, 0};
        memcpy(seg.data(), head, 24);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(peer_port));
        // Until the peer is up, the datagram may find no socket: repeat it (the accept
        // side ignores copies of the opening segment it already holds).
        int rc = -1;
        for (int i = 0; i < 50 && rc == -1; ++i) {
            sendto(us, seg.data(), seg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            rc = peer.wait(100);
        }
        if (rc == -1)
            rc = peer.wait(5000);
        const std::string out = peer.all_output(1000);
        if (r.refused) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_NE(out.find("format violation"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("format violation"), std::string::npos) << out;
            EXPECT_NE(out.find("time-out"), std::string::npos) << out; // it waited for more data
        }
        close(us);
    }
}
