// The punch session against the simulated STUN servers and device (peers/v1_stun.py,
// peers/v1_device.py) on loopback addresses, with a recording stand-in manager: probes
// and their cadence (captured with tshark), candidates of every origin, selection by a
// SYN-ACK echoing the socket's tag, the heartbeat after it, time-outs, and the hostile
// senders the session must survive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "support/loopback_capture.h"
#include "support/path_stand_ins.h"
#include "v1/common/log.h"
#include "v1/common/v1_frame.h"
#include "v1/session/session_stun.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::OnLoop;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;
using p2ptest::RecordingPathManager;
using vq_p2p_v1::session_stun;

// The device gets this number as --random and Config() puts the same one in the session's
// configuration, so both ends agree. It is above 2^53 and would lose digits as a double, so the
// STUN test compares it as decimal text.
constexpr std::uint64_t kRandom = 0x0102030405060708ull;
const char* const kUuid = "punch-uuid-1";

// A UDP socket of the test on 127.0.0.1 that sends crafted datagrams.
class RawSender {
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The
    // source address is thus fixed before the first send, and a test can look for it among the
    // session's candidates.
    RawSender(const char* ip = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        // getsockname reads this as the room in the buffer and writes back the size used, so it
        // must be set before the call.
        socklen_t len = sizeof(a);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawSender() { ::close(fd_); }
    // One call sends one datagram. The length comes from the string's size, so zero bytes inside
    // the data go out too.
    void send(const std::string& bytes, int port, const char* ip = "127.0.0.1")
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Builds one message: the type byte, the payload length as four bytes with the lowest first, then
// the payload. Frame(0x97, "") gives 97 00 00 00 00, and a 12-byte payload gives the length bytes
// 0c 00 00 00 and 17 bytes in all.
std::string Frame(std::uint8_t type, const std::string& payload)
{
    std::string out(1, static_cast<char>(type));
    const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(n >> (8 * i)));
    return out + payload;
}

// A SYN-ACK payload: tag, echoed IPv4 and port, protocols.
std::string SynAck(std::uint32_t tag, const char* ip, std::uint16_t port, std::uint16_t protocols)
{
    std::string p(12, '\0');
    // The tag is copied in the host's byte order, which on a little-endian machine puts its lowest
    // byte first.
    std::memcpy(&p[0], &tag, 4);
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    std::memcpy(&p[4], &a.s_addr, 4);
    // The port goes low byte first, while the address before it stays in network order: port 9
    // becomes 09 00.
    p[8] = static_cast<char>(port & 0xff);
    p[9] = static_cast<char>(port >> 8);
    p[10] = static_cast<char>(protocols & 0xff);
    p[11] = static_cast<char>(protocols >> 8);
    return Frame(0x99, p);
}

// A punch session that the test hands datagrams to directly, on the session's loop.
class FedPunchSession : public session_stun {
public:
    using session_stun::session_stun;
    int Feed(const std::string& datagram)
    {
        vq_p2p_v1::buffer buf;
        buf.append(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size());
        bool alive = false;
        const vq_p2p_v1::udp::endpoint from(boost::asio::ip::make_address_v4("127.0.0.4"), 40000);
        return unpacker(buf, alive, from);
    }
};

// Keeps the peers and sessions of one test. Servers must be started before StartDevice() and
// Config(), which both read the ports out of stuns_. Session state belongs to the loop, so the
// helpers read it through OnLoop and hand back copies.
class P2PV1SessionStun : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        manager_ = std::make_shared<RecordingPathManager>();
        // The echo peer has to run before StartDevice(), which passes its port to the device as
        // service 1.
        echo_ = std::make_unique<p2ptest::Peer>("tcp-echo");
        ASSERT_TRUE(echo_->ok());
    }
    void TearDown() override
    {
        // Sessions are stopped and released while their peers still exist; the device, the servers
        // and the echo peer follow, and the base fixture goes last.
        for (auto& s : sessions_)
            s->stop("test end", {}, 0, true);
        sessions_.clear();
        device_.reset();
        stuns_.clear();
        echo_.reset();
        P2PLibraryFixture::TearDown();
    }

    void StartStun(const char* host)
    {
        stuns_.push_back(std::make_unique<PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_stun.py"), "--host", host}));
        ASSERT_TRUE(stuns_.back()->ok());
    }

    // protocols is a bit mask, so 1 | 4 is passed as 5. With register_at_stuns false the device is
    // told of no server, and the session has to learn its address from the router's answer or from
    // the device's own datagrams.
    void StartDevice(int protocols = 1, bool register_at_stuns = true)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", PeersScript("v1_device.py"), "--protocols",
                                         std::to_string(protocols), "--punch-host", "127.0.0.4", "--random",
                                         std::to_string(kRandom), "--service",
                                         "1=127.0.0.1:" + std::to_string(echo_->port())};
        if (register_at_stuns)
            for (std::size_t i = 0; i < stuns_.size(); ++i)
                argv.push_back("--stun"), argv.push_back(stun_host(i) + ":" + std::to_string(stuns_[i]->port()));
        // A second call in one test replaces the device. The new simulator is constructed before
        // the assignment destroys the old one, so the two overlap for a moment.
        device_ = std::make_unique<PathSimulator>(argv);
        ASSERT_TRUE(device_->ok());
    }

    std::string stun_host(std::size_t i) const { return i == 0 ? "127.0.0.2" : "127.0.0.3"; }

    // Returns a new object on each call, so a test can change its copy before starting a session.
    // The server list reflects the servers started so far and is empty when there are none.
    std::shared_ptr<vq_p2p_v1::p2p_stun_config> Config()
    {
        auto c = std::make_shared<vq_p2p_v1::p2p_stun_config>();
        for (std::size_t i = 0; i < stuns_.size(); ++i)
            c->server_list.push_back({stun_host(i), static_cast<std::uint16_t>(stuns_[i]->port()), 0});
        // Delays in milliseconds between probes, the last one repeating: probes leave at about 0,
        // 100, 300, 700, 1100 ms and so on.
        c->retransmit = {100, 200, 400};
        c->mtu_size = 1400;
        c->create_time = 5000;
        c->pair_timeout = 3000;
        c->heartbeat_time = 1000;
        c->client_heartbeat_timeout = 5000;
        c->work_heartbeat_timeout = 8000;
        c->uuid = kUuid;
        c->random = kRandom;
        return c;
    }

    // The configuration is set before start() so that the session begins with these servers and
    // times. The session is also kept in sessions_, which is how TearDown() finds it to stop it.
    // fd0 changes the types given to learned candidates: 6 and 7 when true, 8 and 9 when false.
    std::shared_ptr<session_stun> Start(std::shared_ptr<vq_p2p_v1::p2p_stun_config> config, bool fd0 = true,
                                        const std::string& protocol = "http")
    {
        auto s = std::make_shared<session_stun>(p2ptest::V1Loop(), "dev-1234", manager_, protocol,
                                                std::chrono::steady_clock::now(), fd0, 0);
        s->set_p2p_util(config);
        s->start("start_pair", 0);
        sessions_.push_back(s);
        return s;
    }

    // Gives 0 until the session has a local port, so tests wait for a nonzero value before they
    // address a datagram to it.
    std::uint16_t LocalPort(const std::shared_ptr<session_stun>& s)
    {
        return OnLoop<std::uint16_t>([&] {
            std::uint16_t l = 0, r = 0;
            s->get_port(l, r);
            return l;
        });
    }

    // Copies the candidates on the loop into a map from "ip:port" to type, so that the test thread
    // can compare them while the session goes on changing its own.
    std::map<std::string, std::uint32_t> CandidateTypes(const std::shared_ptr<session_stun>& s)
    {
        return OnLoop<std::map<std::string, std::uint32_t>>([&] {
            std::map<std::string, std::uint32_t> out;
            for (const auto& kv : s->candidates())
                out[kv.second.addr.ip + ":" + std::to_string(kv.second.addr.port)] = kv.second.type;
            return out;
        });
    }

    // The tests take a report of kind 1 as a selected path and one of kind 2 as an ended path.
    bool WaitSelected(std::chrono::milliseconds limit = 10s)
    {
        return p2ptest::WaitFor([&] { return manager_->count(1) > 0; }, limit);
    }

    // Has the same "ip:port" form as the keys of report_map(), so it can be used for the lookup
    // there.
    std::string DeviceAddress() { return "127.0.0.4:" + std::to_string(device_->port()); }

    // The router's answer naming the device (127.0.0.4 at its port) as the one candidate.
    void GiveDeviceCandidate(const std::shared_ptr<session_stun>& s)
    {
        Json::Value local;
        Json::Value c;
        c["ip"] = "127.0.0.4";
        c["port"] = device_->port();
        local["candidate"].append(c);
        // The lambda refers to the local variable, so the post has to finish before this function
        // returns. A candidate given this way has type 4.
        p2ptest::V1Loop().sync_post([&] { s->set_local_candidate(local); });
    }

    // Reports pile up in the manager, so a test that runs several cases needs a new one for each;
    // otherwise an earlier selection would satisfy WaitSelected().
    std::shared_ptr<RecordingPathManager> manager_;
    std::unique_ptr<p2ptest::Peer> echo_;
    std::vector<std::unique_ptr<PathSimulator>> stuns_;
    std::unique_ptr<PathSimulator> device_;
    std::vector<std::shared_ptr<session_stun>> sessions_;
};

TEST(P2PV1SessionStunKeys, AddressKeysAndMaskedLabels)
{
    std::uint64_t key = 0;
    ASSERT_TRUE(session_stun::address_key("192.168.1.7", 40000, key));
    EXPECT_EQ(key, (std::uint64_t(40000) << 32) | 0x0701A8C0u);
    // Refused are the empty text, a host name, the unspecified, a multicast and the broadcast
    // address, an incomplete address and an IPv6 one. Port 0 is refused below even with a good
    // address.
    for (const char* bad : {"", "host.example", "0.0.0.0", "224.1.2.3", "255.255.255.255", "1.2.3", "::1"})
        EXPECT_FALSE(session_stun::address_key(bad, 1000, key)) << bad;
    EXPECT_FALSE(session_stun::address_key("10.0.0.1", 0, key));
    // The label keeps the first and last octet and the port. Text that is no IPv4 address turns
    // into null rather than being shown.
    EXPECT_EQ(session_stun::masked_label("192.168.1.7", 40000), "192***7_40000");
    EXPECT_EQ(session_stun::masked_label("localhost", 5), "null_5");
}

TEST_F(P2PV1SessionStun, PunchesThroughTwoStunServersAndSelectsTheDevice)
{
    StartStun("127.0.0.2");
    StartStun("127.0.0.3");
    // An unacknowledged candidate is resent only after 3 s: each candidate that reaches
    // the session before the selection is acknowledged once.
    for (auto& stun : stuns_)
        ASSERT_TRUE(stun->set("candidate_ms", "3000"));
    StartDevice(1 | 4);
    // The device must be registered at both servers before the session starts, so that both can
    // report its address.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["stun_ok"].asInt() >= 2; }, 10s));
    auto s = Start(Config());
    ASSERT_TRUE(WaitSelected());
    const auto reports = manager_->reports();
    EXPECT_EQ(reports[0].win_type, 5u) << "the address both servers reported";
    // The device offers 1 | 4 = 5, while the http session matches protocol 1 alone.
    EXPECT_EQ(reports[0].dev_protocol, 1 | 4);
    EXPECT_EQ(reports[0].match_protocol, 1);
    // One heartbeat at once.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["heartbeats"].asInt() >= 1; }, 3s));

    const Json::Value dev = device_->stats();
    ASSERT_GE(dev["syns"].size(), 1u);
    const Json::Value& syn = dev["syns"][0];
    EXPECT_EQ(syn["to"].asString(), DeviceAddress());
    EXPECT_EQ(syn["uuid"].asString(), kUuid);
    // Ten bytes come before the uuid, and "punch-uuid-1" has 12 characters, so the length is 22.
    EXPECT_EQ(syn["length"].asUInt(), 10u + std::strlen(kUuid));
    const std::uint32_t tag = OnLoop<std::uint32_t>([&] { return s->syn_tag(); });
    char hex[9];
    // Prints the tag's bytes lowest first, the order in which they lie in the datagram: 0x11223344
    // reads 44332211. The buffer holds eight digits and the closing zero.
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", tag & 0xff, (tag >> 8) & 0xff, (tag >> 16) & 0xff, tag >> 24);
    EXPECT_EQ(syn["tag"].asString(), hex);

    // Both servers: probed with the configuration's values, answered, their candidate acknowledged.
    for (auto& stun : stuns_) {
        const Json::Value st = stun->stats();
        ASSERT_GE(st["probes"].size(), 1u);
        EXPECT_EQ(st["probes"][0]["first"].asUInt(), 100u);
        EXPECT_EQ(st["probes"][0]["pair_timeout"].asUInt(), 3000u);
        EXPECT_EQ(st["probes"][0]["random"].asString(), std::to_string(kRandom));
        EXPECT_GE(st["candidates_sent"].asInt(), 1);
        EXPECT_EQ(st["acks"].asInt(), st["candidates_sent"].asInt());
    }
    const Json::Value result = OnLoop<Json::Value>([&] { return s->result(); });
    EXPECT_EQ(result["choose_candidate"].asString(), DeviceAddress());
    EXPECT_EQ(result["type"].asString(), "stun_candidate");
    EXPECT_GE(result["random_times"].asUInt(), 1u);
    EXPECT_LE(result["send_syn"].asUInt(), result["recv_synack"].asUInt());
    const auto entries = OnLoop<std::map<std::string, session_stun::report_entry>>([&] { return s->report_map(); });
    ASSERT_TRUE(entries.count(DeviceAddress()));
    EXPECT_EQ(entries.at(DeviceAddress()).json["state"].asString(), "pair ok");
    EXPECT_EQ(entries.at(DeviceAddress()).json["type"].asString(), "stun_candidate");
    const std::string server = "127.0.0.2:" + std::to_string(stuns_[0]->port());
    ASSERT_TRUE(entries.count(server));
    // A server's entry names the candidate it reported and has no type, since the server is not a
    // candidate itself.
    EXPECT_EQ(entries.at(server).json["candidate"].asString(), DeviceAddress());
    EXPECT_TRUE(entries.at(server).json.isMember("recv_ok"));
    EXPECT_FALSE(entries.at(server).json.isMember("type"));
}

TEST_F(P2PV1SessionStun, ProbesFollowTheRetransmitListTheLastDelayRepeating)
{
    if (!p2ptest::LoopbackCapture::available())
        GTEST_SKIP() << "capturing on lo needs tshark and root";
    StartStun("127.0.0.2");
    // A server that does not answer keeps the session sending probes, which is what this test
    // measures.
    ASSERT_TRUE(stuns_[0]->set("silent", "true"));
    const std::string port = std::to_string(stuns_[0]->port());
    p2ptest::LoopbackCapture capture("udp and dst host 127.0.0.2 and dst port " + port, 60);
    // Probes go out only once tshark captures.
    ASSERT_TRUE(capture.WaitLive(60s)) << capture.errors();
    auto s = Start(Config());
    // Six probes are needed for five gaps, and the sixth is due at 100 + 200 + 400 + 400 + 400 =
    // 1500 ms, so three seconds leave ample room.
    std::this_thread::sleep_for(3000ms);
    s->stop("enough", {}, 0, true);
    std::vector<double> times;
    for (const p2ptest::CapturedFrame& f : capture.Stop()) {
        // The UDP length counts the 8-byte header as well as the probe.
        EXPECT_EQ(f.udp_length, 8 + 22) << "22-byte probes";
        times.push_back(f.time);
    }
    ASSERT_GE(times.size(), 6u) << capture.errors();
    const double expected[] = {0.100, 0.200, 0.400, 0.400, 0.400};
    // The tolerance of 60 ms is smaller than the 100 ms between the first two delays, so a swapped
    // or skipped delay still shows.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(times[i + 1] - times[i], expected[i], 0.06) << "gap " << i;
}

TEST_F(P2PV1SessionStun, CandidatesOfEveryOrigin)
{
    StartDevice(1, false);
    RawSender stranger;
    auto fd0 = Start(Config());
    // This session differs from the first in the fd0 flag alone, so the same datagrams show how
    // the flag changes the types.
    auto fdx = Start(Config(), false);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return LocalPort(fd0) != 0 && LocalPort(fdx) != 0; }, 5s));
    // Local candidates: only usable IPv4 entries.
    Json::Value local;
    // Just the first entry is usable: the others have a host name, no address, or port 0.
    const char* texts[][2] = {{"127.0.0.9", "7000"}, {"host.example", "7001"}, {"", "7002"}, {"127.0.0.9", "0"}};
    for (auto& t : texts) {
        Json::Value c;
        c["ip"] = t[0];
        c["port"] = std::atoi(t[1]);
        local["candidate"].append(c);
    }
    p2ptest::V1Loop().sync_post([&] { fd0->set_local_candidate(local); });
    // Null datagrams and SYN-ACKs that echo an unknown address, from the test's socket.
    stranger.send(Frame(0x97, ""), LocalPort(fd0));
    stranger.send(Frame(0x97, ""), LocalPort(fdx));
    // The first socket's address is already a candidate from its null datagram, so a SYN-ACK needs
    // a fresh port to show the type of its own origin.
    RawSender stranger2;
    stranger2.send(SynAck(1, "127.0.0.99", 9, 1), LocalPort(fd0));
    stranger2.send(SynAck(1, "127.0.0.99", 9, 1), LocalPort(fdx));
    const std::string s1 = "127.0.0.1:" + std::to_string(stranger.port());
    const std::string s2 = "127.0.0.1:" + std::to_string(stranger2.port());
    // The first session has the usable local entry and the two senders, which makes three; the
    // second was given no local entries and has two.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return CandidateTypes(fd0).size() == 3 && CandidateTypes(fdx).size() == 2; },
                                 5s));
    const auto a = CandidateTypes(fd0);
    EXPECT_EQ(a.at("127.0.0.9:7000"), 4u);
    EXPECT_EQ(a.at(s1), 6u);
    EXPECT_EQ(a.at(s2), 7u);
    const auto b = CandidateTypes(fdx);
    EXPECT_EQ(b.at(s1), 8u);
    EXPECT_EQ(b.at(s2), 9u);
    EXPECT_EQ(manager_->count(1), 0u);
    // The device's null datagram makes it a candidate, and its SYN-ACK selects it.
    ASSERT_TRUE(device_->set("null_to", "\"127.0.0.1:" + std::to_string(LocalPort(fd0)) + "\""));
    ASSERT_TRUE(WaitSelected());
    // The device keeps the type of the null datagram that introduced it; the SYN-ACK that selects
    // it does not change the origin to 7.
    EXPECT_EQ(manager_->reports()[0].win_type, 6u);
}

TEST_F(P2PV1SessionStun, ASynAckWithAnotherTagOrAddressDoesNotSelect)
{
    struct Case {
        const char* mode;
        const char* hostile;
        const char* usable;
    };
    const Case cases[] = {
        {"synack_tag_xor", "1", "0"},                          // the tag echoed wrong
        {"synack_addr", "\"127.0.0.9:9\"", "\"\""},             // an address never sent to
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        // A new manager makes the counts of this case start at zero.
        manager_ = std::make_shared<RecordingPathManager>();
        StartDevice(1, false);
        ASSERT_TRUE(device_->set(k.mode, k.hostile));
        auto s = Start(Config());
        GiveDeviceCandidate(s);
        // Five SYNs give the device several chances to answer wrongly before the test checks that
        // nothing was selected.
        ASSERT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["syns"].size() >= 5; }, 5s));
        EXPECT_EQ(manager_->count(1), 0u);
        EXPECT_EQ(CandidateTypes(s).size(), 1u) << "the answering device was a candidate already";
        // The same session goes on to select the device once its answers are right, so the refused
        // SYN-ACKs had not ended the session or removed the candidate.
        ASSERT_TRUE(device_->set(k.mode, k.usable));
        ASSERT_TRUE(WaitSelected());
        EXPECT_EQ(manager_->reports()[0].win_type, 4u);
    }
}

// The device's own 0x9A garbage: before the selection it is dropped and counted; after
// it the segment goes to the engine, which drops it, and the path goes on.
TEST_F(P2PV1SessionStun, TheDevicesGarbageSegmentsEndNothing)
{
    StartDevice(1, false);
    auto s = Start(Config());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return LocalPort(s) != 0; }, 5s));
    // The value is JSON text, so a string carries its own quotes, while a number such as
    // heartbeat_ms is passed bare.
    const std::string to = "\"127.0.0.1:" + std::to_string(LocalPort(s)) + "\"";
    ASSERT_TRUE(device_->set("garbage_9a", to));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::uint64_t>([&] { return s->dropped(); }) >= 1; }, 3s));
    EXPECT_EQ(manager_->count(1), 0u);

    GiveDeviceCandidate(s);
    ASSERT_TRUE(WaitSelected());
    // Both counts are taken after the selection, because the garbage sent before it has already
    // raised dropped().
    const std::uint64_t before = OnLoop<std::uint64_t>([&] { return s->dropped(); });
    const int beats = device_->stats()["heartbeats"].asInt();
    ASSERT_TRUE(device_->set("garbage_9a", to));
    // Heartbeats go on after the garbage: the path still runs.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["heartbeats"].asInt() >= beats + 2; }, 5s));
    EXPECT_EQ(OnLoop<std::uint64_t>([&] { return s->dropped(); }), before) << "the selected peer's datagram is read";
    EXPECT_EQ(manager_->count(2), 0u);
    EXPECT_TRUE(OnLoop<bool>([&] { return s->running() && s->is_p2p_success(); }));
}

// Segments of the selected peer that wait together are one receive: they reach the
// multiplexer as one batch (its engines then try to send once), not one by one.
TEST_F(P2PV1SessionStun, SegmentsOfOneReceiveReachTheMultiplexerAsOneBatch)
{
    StartDevice(1, false);
    auto s = Start(Config());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return LocalPort(s) != 0; }, 5s));
    GiveDeviceCandidate(s);
    ASSERT_TRUE(WaitSelected());
    ASSERT_TRUE(device_->set("heartbeat_ms", "0")); // nothing else between the segments
    // Reads the multiplexer's batch count on the loop, giving 0 while the channels or the
    // multiplexer do not exist.
    const auto batches = [&] {
        return OnLoop<std::uint64_t>([&] {
            auto* channels = s->channels();
            return channels && channels->ptcp() ? channels->ptcp()->batches() : 0;
        });
    };
    const std::string burst =
        "{\"to\": \"127.0.0.1:" + std::to_string(LocalPort(s)) + "\", \"count\": 5}";
    std::this_thread::sleep_for(300ms); // a heartbeat still on its way arrives before
    const std::uint64_t before = batches();
    // The session's loop is held while the device sends five segments back to back.
    std::promise<void> release;
    // A shared_future can be copied into the posted lambda, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    p2ptest::V1Loop().post([released, &holding] {
        holding = true;
        // The wait has a limit, so the loop comes free after five seconds even if the test never
        // releases it.
        released.wait_for(5s);
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return holding.load(); }, 3s));
    // The result is kept and asserted after the release, because a failed assertion returns at
    // once and would skip set_value().
    const bool sent = device_->set("garbage_9a", burst);
    std::this_thread::sleep_for(300ms); // the device's loop runs the action within 5 ms
    release.set_value();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return batches() > before; }, 3s));
    // Leaves time for a second batch to show up. Five segments handled one by one would raise the
    // count by 5 instead of 1.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(batches(), before + 1);
    EXPECT_TRUE(OnLoop<bool>([&] { return s->running() && s->is_p2p_success(); }));
}

TEST_F(P2PV1SessionStun, ASilentPathEndsOnTheReceiveTimeOut)
{
    StartDevice(1, false);
    // Switched off before the session starts, so no heartbeat from the device can extend the path
    // after the selection.
    ASSERT_TRUE(device_->set("heartbeat_ms", "0"));
    auto config = Config();
    config->client_heartbeat_timeout = 2000;
    auto s = Start(config);
    GiveDeviceCandidate(s);
    ASSERT_TRUE(WaitSelected());
    const auto selected_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return manager_->count(2) > 0; }, 8s));
    // The clock is read a little after the real selection, so the measured time may fall short of
    // the configured 2000 ms; 1500 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - selected_at, 1500ms);
}

// The session is never started. set_p2p_util() alone derives the times: 500 ms is raised to 1000,
// a heartbeat of 0 leaves 10000, and the receive time-out is the 5000 of client_heartbeat_timeout.
TEST_F(P2PV1SessionStun, CreateTimeFiveHundredGivesOneSecond)
{
    auto config = Config();
    config->create_time = 500;
    config->heartbeat_time = 0;
    auto s = std::make_shared<session_stun>(p2ptest::V1Loop(), "dev-1234", manager_, "http",
                                            std::chrono::steady_clock::now(), true, 0);
    s->set_p2p_util(config);
    EXPECT_EQ(s->conn_timeout_ms(), 1000u);
    EXPECT_EQ(s->heartbeat_ms(), 10000u) << "0 keeps the base's value";
    EXPECT_EQ(s->recv_timeout_ms(), 5000u);
}

// However many heartbeats arrive, their line is written at most once per 15 s, the first
// period counted from the session's construction (a simulated clock, moved by the test).
TEST_F(P2PV1SessionStun, TheHeartbeatLineComesAtMostOncePerFifteenSeconds)
{
    // Shared with the clock function, which the session holds until TearDown(), after this test's
    // own variables are gone.
    auto clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    // Used both as the session's construction time and as the zero of the simulated clock, so
    // 15000 means exactly 15 s after construction.
    const auto origin = std::chrono::steady_clock::now();
    auto s = std::make_shared<FedPunchSession>(p2ptest::V1Loop(), "dev-1234", manager_, "http", origin, true, 0);
    s->set_heartbeat_log_clock([origin, clock_ms] { return origin + std::chrono::milliseconds(clock_ms->load()); });
    auto config = Config();
    config->client_heartbeat_timeout = 60000;
    s->set_p2p_util(config);
    s->start("start_pair", 0);
    sessions_.push_back(s);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return LocalPort(s) != 0; }, 5s));
    int marks = 0;
    // Heartbeats at the given simulated times, then the count of heartbeat lines in the
    // log: a mark line written after them reaches the file after every earlier line.
    const auto lines_after = [&](const std::vector<std::int64_t>& times_ms) {
        p2ptest::V1Loop().sync_post([&] {
            for (std::int64_t t : times_ms) {
                clock_ms->store(t);
                EXPECT_EQ(s->Feed(Frame(0x96, "")), 0);
            }
        });
        // The number makes each mark unique, so a mark left by an earlier call cannot end the wait
        // too soon.
        const std::string mark = "heartbeat-test-mark-" + std::to_string(++marks);
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::info, "{}", mark);
        std::string text;
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] {
                if (auto l = vq_p2p_v1::log::instance().logger())
                    l->flush();
                text = p2ptest::ReadFile(v1_log_path());
                return text.find(mark) != std::string::npos;
            },
            5s));
        // Counts over the whole log text, so the expected numbers below are running totals, not
        // lines added by one call.
        int count = 0;
        for (std::size_t at = text.find("<dispatch_msg> recv_heartbeat"); at != std::string::npos;
             at = text.find("<dispatch_msg> recv_heartbeat", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(lines_after({0, 1000, 5000, 14999}), 0) << "the first period starts at the construction";
    // 15000 ends the first period and writes a line; the next is due at 30000, so 29999 adds none.
    EXPECT_EQ(lines_after({15000, 15001, 16000, 29999}), 1);
    std::vector<std::int64_t> burst = {30000};
    // Fifty heartbeats at 30500 fall in the period opened by the line at 30000, so the whole burst
    // adds one line.
    burst.insert(burst.end(), 50, 30500);
    EXPECT_EQ(lines_after(burst), 2);
    // 44999 is 14999 ms after the last line, one millisecond short; 45000 completes the period.
    EXPECT_EQ(lines_after({44999}), 2);
    EXPECT_EQ(lines_after({45000}), 3);
}

TEST_F(P2PV1SessionStun, AnAddressOnlyOneServerReportsIsNoCandidate)
{
    StartStun("127.0.0.2");
    // The server repeats its report whatever the session answers: every repeat is
    // acknowledged, also once the session knows the report.
    ASSERT_TRUE(stuns_[0]->set("candidate_repeat", "4"));
    StartDevice(1);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["stun_ok"].asInt() >= 1; }, 10s));
    auto s = Start(Config());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return stuns_[0]->stats()["candidates_sent"].asInt() == 4; }, 10s));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return stuns_[0]->stats()["acks"].asInt() >= 4; }, 5s));
    // Leaves time for a surplus acknowledgement to arrive before the exact count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stuns_[0]->stats()["acks"].asInt(), 4);
    EXPECT_TRUE(CandidateTypes(s).empty());
    // With no candidate there is no address to send a SYN to, so the device sees none.
    EXPECT_EQ(device_->stats()["syns"].size(), 0u);
    EXPECT_EQ(manager_->count(1), 0u);
}

// Hostile senders: every datagram is dropped and counted, the session goes on and still
// selects the device.
TEST_F(P2PV1SessionStun, HostileDatagramsAreDroppedAndCounted)
{
    StartStun("127.0.0.2");
    StartStun("127.0.0.3");
    // One server spoofs and the other sends truncated candidates, so neither provides a usable
    // report and the selection below has to come from the local candidate.
    ASSERT_TRUE(stuns_[0]->set("spoof", "true"));
    ASSERT_TRUE(stuns_[1]->set("truncated_candidate", "true"));
    StartDevice(1, false);
    ASSERT_TRUE(device_->set("synack_truncated", "true"));
    auto s = Start(Config());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return LocalPort(s) != 0; }, 5s));
    const int port = LocalPort(s);
    RawSender stranger;
    stranger.send(std::string("\x9a\x00\x00\x00\x00garbage", 12), port);   // 0x9A before selection
    stranger.send(std::string("\x99\x01", 2), port);                      // short
    // The frame itself is well formed with its 12-byte payload; what makes it unacceptable is the
    // sender.
    stranger.send(Frame(0xCB, std::string(12, '\1')), port);              // candidate from no server
    // The length bytes read 0x7fffffff, or 2147483647, with no payload behind them.
    stranger.send(std::string("\x96\xff\xff\xff\x7f", 5), port);          // length far beyond
    ASSERT_TRUE(device_->set("null_flood", "\"127.0.0.1:" + std::to_string(port) + "\""));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return CandidateTypes(s).size() >= 16; }, 10s));
    // Gives the flood time to push the count past 16 if the limit did not hold.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CandidateTypes(s).size(), 16u) << "at most 16 learned from the device's datagrams";
    EXPECT_GE(OnLoop<std::uint64_t>([&] { return s->dropped(); }), 5u);
    EXPECT_EQ(manager_->count(2), 0u) << "still running";
    // Then a usable device answer selects it.
    ASSERT_TRUE(device_->set("synack_truncated", "false"));
    // The limit on learned candidates does not keep out one named by the router: the device is
    // still added, and it wins with type 4.
    GiveDeviceCandidate(s);
    ASSERT_TRUE(WaitSelected());
    EXPECT_EQ(manager_->reports()[0].win_type, 4u);
    // After the selection only the device's datagrams count.
    const std::uint64_t before = OnLoop<std::uint64_t>([&] { return s->dropped(); });
    // An empty heartbeat is a valid message, so its being dropped here is due to its source
    // address.
    stranger.send(Frame(0x96, ""), port);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::uint64_t>([&] { return s->dropped(); }) > before; }, 3s));
}

} // namespace
