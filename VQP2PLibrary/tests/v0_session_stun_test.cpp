// The first generation's punched path against the simulated STUN server and device
// (peers/v0_punch_sim.py) on loopback: the datagrams as the simulators see them byte by
// byte, the SYN and STUN cadence, the handshake and the protocol choice, the results
// handed to the top-level session, the punch report, malformed datagrams, channels
// through the simulator to libnice's pseudo-TCP (tests/tools/nice_ptcp_peer.c), and
// start/stop cycles.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "p2p_library_fixture.h"
#include "support/byte_pattern.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/idle_session.h"
#include "support/p2p_test_util.h"
#include "support/path_stand_ins.h"
#include "support/recording_iot_link.h"
#include "support/recording_requesters.h"
#include "v0/common/io_service.h"
#include "v0/common/net_log.h"
#include "v0/proto/client_device.pb.h"
#include "v0/punch/session_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"
#include "vq_p2p_agent.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;
using p2ptest::WaitFor;
using vq_p2p::session_stun;

// Runs real session_stun objects over loopback UDP against a simulator process and compares what
// both ends saw. The fixture starts an event loop, StartSim launches the simulator and learns its
// ports, Reply builds the punch answer, and Start binds the client and hands that answer over on
// the loop. Results arrive at a shared recorder, where code 0 means a completed handshake and -1
// the end of the path; tests wait for those reports and read session state through tasks posted to
// the loop. PatternLocal and CollectLocal play the local connections whose bytes travel through
// channels.
const std::string kUuid = std::string("\x9a\x01punch\x00\xff", 8);
// Both constants give their length explicitly, because a plain C string would end at the embedded
// NUL. They show that these fields travel as bytes, not text.
const std::string kPunchData = std::string("\x00\x01stun\x80", 7);

// The top-level session as the path reports to it.
using MapRecorder = p2ptest::RecordingMapSession;

// A local connection of the mapping: sends the byte pattern of its seed, hashes what
// comes from the device.
class PatternLocal : public vq_p2p::local_session_link, public std::enable_shared_from_this<PatternLocal> {
public:
    PatternLocal(std::uint32_t seed, std::uint64_t expect) : seed_(seed), expect_(expect) {}
    // Counted so that the channel test can require exactly one trigger per channel.
    void trigger_send_local_session_frame_data() override { ++triggers; }
    int send_from_outside(vq_p2p::buffer&& data) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sha_.update(data.read_begin(), static_cast<std::size_t>(data.readable_bytes()));
        // Counted after hashing and under the same lock, so whoever sees the full count also finds
        // those bytes in sha().
        received += data.readable_bytes();
        return 0;
    }
    void safe_call_stop(std::string reason) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stops.push_back(std::move(reason));
    }
    std::string sha() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sha_.hex();
    }
    // The pattern in buffers of `block` bytes.
    std::deque<vq_p2p::buffer> Buffers(std::uint64_t total, std::size_t block) const
    {
        std::deque<vq_p2p::buffer> out;
        // One generator serves the whole loop, so the buffers joined together equal a single fill
        // of the total length; the expected hash is computed that way.
        vq_p2p_test::byte_pattern p(seed_);
        std::vector<std::uint8_t> chunk;
        for (std::uint64_t done = 0; done < total;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, total - done));
            chunk.resize(n);
            p.fill(chunk.data(), n);
            vq_p2p::buffer b;
            b.append(chunk.data(), n);
            out.push_back(std::move(b));
            done += n;
        }
        return out;
    }

    std::atomic<int> triggers{0};
    // Atomic because the test thread polls it while the session's loop is still delivering.
    std::atomic<std::uint64_t> received{0};
    // One reason per stop request, so an empty list means that the path left this connection
    // alone.
    std::vector<std::string> stops;

private:
    std::uint32_t seed_;
    std::uint64_t expect_;
    mutable std::mutex mutex_;
    vq_p2p_test::sha256_stream sha_;
};

// Session methods run on the loop of io_, while the test body runs on gtest's thread; On and Get
// are the crossing points between them.
class PunchPathV0 : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        // The loop must be running before the first On, which waits for its task to be executed
        // there.
        ASSERT_EQ(io_.start(), 0);
    }
    // Takes things down in dependency order: the session is stopped on its loop and given up to 3
    // s to report its end while the loop still runs, and only then are the session, the simulator
    // and the loop let go. A test that has already reset session_ skips the first part.
    void TearDown() override
    {
        if (session_) {
            On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
            WaitFor([&] { return Closed(); }, 3s);
        }
        session_.reset();
        sim_.reset();
        io_.stop();
        P2PLibraryFixture::TearDown();
    }

    void StartSim(std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {"/usr/bin/python3", PeersScript("v0_punch_sim.py")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<PathSimulator>(argv);
        ASSERT_TRUE(sim_->ok()) << sim_->errors();
        // The uuid is sent as hex because its raw bytes, a NUL among them, do not fit a JSON
        // string as they are.
        ASSERT_TRUE(sim_->set("uuid", "\"" + p2ptest::ToHex(kUuid) + "\""));
        // The simulator's sockets have ports that are known only once it runs, so they are read
        // back before Reply can name them.
        const Json::Value ports = sim_->stats()["ports"];
        stun_port_ = ports["stun"].asInt();
        device_port_ = ports["device"].asInt();
        for (const auto& p : ports["extra"])
            extra_ports_.push_back(p.asInt());
        bridge_port_ = ports["bridge"].asInt();
    }

    // Both flags false give an answer with no address to try. Timing fields and the MTU stay
    // unset, so the session falls back to its defaults unless a test fills them in afterwards.
    iot_punch::PunchRep Reply(bool with_device, bool with_stun)
    {
        iot_punch::PunchRep r;
        r.set_uuid(kUuid);
        r.set_stun_data(kPunchData);
        if (with_device) {
            auto* e = r.mutable_cand()->add_endpoint();
            e->set_ip("127.0.0.1");
            e->set_port(device_port_);
        }
        if (with_stun) {
            auto* h = r.mutable_stun()->add_host();
            h->set_ip("127.0.0.1");
            h->set_port(stun_port_);
        }
        return r;
    }

    // `cand`: a candidate answer that is there before the session starts, so that the
    // punch log has it before the packer starts, however loaded the machine.
    void Start(iot_punch::PunchRep reply, const std::string& protocol = "auto",
               const iot_punch::CandRep* cand = nullptr)
    {
        // The null argument is the IoT manager: the punch report then goes to no server and is
        // read from the session itself.
        session_ = std::make_shared<session_stun>("ABAdev", io_, nullptr, recorder_, protocol);
        // Heartbeats are counted in ticks, so a short tick shrinks waits of many seconds to under
        // one.
        session_->set_tick(50ms);
        session_->set_local_ip_and_port({boost::asio::ip::make_address("127.0.0.1"), 0});
        // Port 0 lets the system choose. Binding before start() makes the chosen port known early,
        // so that SendRaw can address the client.
        client_port_ = session_->sync_bind_first();
        ASSERT_NE(client_port_, 0);
        // Both answers are placed in a single task before start(), so the session begins with them
        // already in hand.
        On([&] {
            session_->set_response(std::move(reply));
            if (cand)
                session_->add_response(iot_punch::CandRep(*cand));
        });
        session_->start();
    }

    // Waits until the task has run, which is why callers may capture locals by reference.
    void On(const std::function<void()>& task) { ASSERT_EQ(io_.sync_post(task), 0); }
    // T has to be default-constructible and assignable. If the post fails, On records the failure
    // and the caller receives a value-initialised T.
    template <class T>
    T Get(const std::function<T()>& read)
    {
        T value{};
        On([&] { value = read(); });
        return value;
    }
    // Looks for the report with code -1, which a failed punch gives as well as a stop. Reports
    // accumulate in the recorder, so a test that runs several sessions and waits on this needs a
    // fresh recorder for each; otherwise an old report would end the wait at once.
    bool Closed()
    {
        for (const auto& n : recorder_->reports())
            if (n.code == -1)
                return true;
        return false;
    }
    bool Succeeded()
    {
        for (const auto& n : recorder_->reports())
            if (n.code == 0)
                return true;
        return false;
    }
    // Asks the simulator anew on each call, so two calls may see different lists; tests that
    // compare entries take one copy first.
    Json::Value Stat(const char* name) { return sim_->stats()[name]; }
    std::string Client() { return "127.0.0.1:" + std::to_string(client_port_); }
    // Sends raw bytes from one of the simulator's sockets to the client.
    void SendRaw(const std::string& from, const std::string& bytes) { SendRaw(from, std::vector<std::string>{bytes}); }
    // The datagrams go out in one command, so a batch needs a single round trip. The name in
    // `from` selects the simulator's socket, and thereby the sender address that the client sees.
    void SendRaw(const std::string& from, const std::vector<std::string>& datagrams)
    {
        Json::Value list(Json::arrayValue);
        for (const auto& bytes : datagrams) {
            Json::Value a;
            a["from"] = from;
            a["to"] = Client();
            a["hex"] = p2ptest::ToHex(bytes);
            list.append(a);
        }
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        ASSERT_TRUE(sim_->set("send", Json::writeString(w, list)));
    }
    // One type byte, the header length as two bytes with the low one first, then header and body.
    // A header of 300 bytes, 0x012C, is written as 2C 01. The body's length is not in this prefix;
    // DeviceFrame puts it in the header.
    static std::string Frame(std::uint8_t type, const std::string& header, const std::string& body)
    {
        std::string out(1, static_cast<char>(type));
        out += static_cast<char>(header.size() & 0xFF);
        out += static_cast<char>(header.size() >> 8);
        return out + header + body;
    }
    // body_size is taken from the serialised body, so the frame is consistent; tests that want a
    // lying size build the header themselves.
    static std::string DeviceFrame(const client_device::Device2Client& m, const std::string& uuid = kUuid)
    {
        std::string body = m.SerializeAsString();
        client_device::Header h;
        h.set_uuid(uuid);
        h.set_body_size(static_cast<std::uint32_t>(body.size()));
        return Frame(15, h.SerializeAsString(), body);
    }
    // The uuid can be replaced to make a well-formed answer that belongs to another punch.
    static std::string SynAck(const std::vector<std::string>& protocols, const std::string& uuid = kUuid)
    {
        client_device::Device2Client m;
        for (const auto& p : protocols)
            m.mutable_syn_ack()->add_support_protocol(p);
        return DeviceFrame(m, uuid);
    }

    vq_p2p::io_service io_;
    // Shared with the session, so a test can still read the reports after the session is gone.
    std::shared_ptr<MapRecorder> recorder_ = std::make_shared<MapRecorder>();
    std::shared_ptr<session_stun> session_;
    std::unique_ptr<PathSimulator> sim_;
    int stun_port_ = 0, device_port_ = 0, bridge_port_ = 0;
    std::vector<int> extra_ports_;
    std::uint16_t client_port_ = 0;
};

// The slow build carries only the long transfer, under a suite name of its own so that its
// case does not stand in for the short one of the default run.
#ifdef VQ_V0_PUNCH_SLOW
class PunchPathV0Slow : public PunchPathV0 {};
#define PUNCH_CHANNEL_SUITE PunchPathV0Slow
#else
#define PUNCH_CHANNEL_SUITE PunchPathV0
#endif

// ---- channels through the simulator to libnice ----

TEST_F(PUNCH_CHANNEL_SUITE, ChannelsCarryBothDirectionsToLibnice)
{
    // The port is picked before either process starts, because the simulator must be told where to
    // bridge and the peer must then be told the simulator's bridge port.
    const int nice_port = vq_p2p_test::free_udp_port();
    StartSim({"--bridge-to", "127.0.0.1:" + std::to_string(nice_port)});
    // Channel i uses conversation 501 + i. The peer is told the first number and the count.
    const std::uint32_t first_conv = 501;
#ifdef VQ_V0_PUNCH_SLOW
    const int channels = 8;
    const std::uint64_t bytes = 16ull << 20;
#else
    const int channels = 4;
    const std::uint64_t bytes = 1 << 20;
#endif
    // Each channel starts with the protocol message, written here from the message table:
    // 00, length (u16 LE), Client2Device { 4: Protocol { 1: "http" } }.
    const std::string proto_msg = std::string("\x00\x08\x00\x22\x06\x0a\x04http", 11);
    // The peer expects more than it sends: the client's side adds the 11-byte protocol message, so
    // 1048576 bytes out meet 1048587 bytes in. Its seeds start at 7 and the local ones at 100, so
    // a mix-up of channels or directions changes a hash.
    vq_p2p_test::child_process nice({std::string(VQ_NICE_PTCP_PEER), "--accept", "--local",
                                     "127.0.0.1:" + std::to_string(nice_port), "--remote",
                                     "127.0.0.1:" + std::to_string(bridge_port_), "--conv",
                                     std::to_string(first_conv), "--channels", std::to_string(channels), "--send",
                                     std::to_string(bytes), "--recv", std::to_string(bytes + proto_msg.size()),
                                     "--seed", "7", "--timeout-ms", "300000"});
    ASSERT_TRUE(nice.started());
    // Offering http alone makes "auto" settle on http, the name that the expected protocol message
    // carries.
    ASSERT_TRUE(sim_->set("protocols", "[\"http\"]"));
    // As a device does, it heartbeats: a long transfer leaves the path quiet in the other
    // direction for longer than the read time-out.
    ASSERT_TRUE(sim_->set("heartbeat_ms", "1000"));
    Start(Reply(true, false), "auto");
    ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
    std::vector<std::shared_ptr<PatternLocal>> locals;
    for (int i = 0; i < channels; ++i) {
        auto local = std::make_shared<PatternLocal>(100 + i, bytes);
        locals.push_back(local);
        const std::uint32_t conv = first_conv + i;
        On([&] {
            // Connecting and queueing happen in one loop task, so no answer from the peer can be
            // handled between them.
            EXPECT_EQ(session_->channel_connect_in_loop(std::shared_ptr<vq_p2p::local_session_link>(local), conv), 0);
            // Bytes given before OPENED wait behind the protocol message.
            EXPECT_EQ(session_->channel_send_in_loop(local->Buffers(bytes, 64 * 1024), conv), 0);
        });
    }
    // Covers the direction from device to client only; the other direction is proved by the lines
    // the peer prints. The limit equals the peer's own time-out of 300000 ms.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& l : locals)
                if (l->received < bytes)
                    return false;
            return true;
        },
        300s));
    std::map<std::uint32_t, std::string> nice_sha;
    std::string line;
    while (nice_sha.size() < static_cast<std::size_t>(channels) && nice.read_line(line, 300000)) {
        unsigned conv = 0;
        // 64 hex digits of a SHA-256 plus the terminating NUL.
        char sha[65] = {0};
        // The starred fields are read but not counted, so a result line yields 2; other output
        // fails the match and is skipped.
        if (std::sscanf(line.c_str(), "conv=%u sent=%*u received=%*u sha256=%64s", &conv, sha) == 2)
            nice_sha[conv] = sha;
    }
    ASSERT_EQ(nice_sha.size(), static_cast<std::size_t>(channels)) << nice.all_output() << nice.error_output();
    for (int i = 0; i < channels; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(locals[i]->triggers.load(), 1);
        EXPECT_EQ(locals[i]->sha(), vq_p2p_test::pattern_sha256(7 + i, bytes));
        // The peer hashes its whole input, so the protocol message goes into the expected hash
        // first and the pattern after it; swapping the two would give another value.
        vq_p2p_test::sha256_stream expected;
        expected.update(reinterpret_cast<const std::uint8_t*>(proto_msg.data()), proto_msg.size());
        vq_p2p_test::byte_pattern p(100 + i);
        std::vector<std::uint8_t> data(bytes);
        p.fill(data.data(), data.size());
        expected.update(data.data(), data.size());
        EXPECT_EQ(nice_sha[first_conv + i], expected.hex());
    }
    // Closing: a known channel once, then unknown.
    On([&] {
        // A close removes the record, so a repeated close and a number that was never connected
        // are both refused.
        EXPECT_EQ(session_->channel_close_in_loop(first_conv), 0);
        EXPECT_EQ(session_->channel_close_in_loop(first_conv), -1);
        EXPECT_EQ(session_->channel_close_in_loop(9999), -1);
    });
    // Stopping the path stops the local sessions of the open channels.
    On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
    ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
    // Starts at 1 because channel 0 was closed above and no longer belongs to the path.
    for (int i = 1; i < channels; ++i)
        EXPECT_FALSE(locals[i]->stops.empty());
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(locals[0]->stops.empty()) << locals[0]->stops.front();
}

#ifndef VQ_V0_PUNCH_SLOW

// ---- datagrams at the simulators ----

TEST_F(PunchPathV0, SynIsPaddedToTheMtuAndTheFirstAckIsNot)
{
    struct Case {
        std::uint32_t mtu;
        int expected;
    };
    // An MTU of 0 stands for 1400. The other rows show the limits: 1200 is taken as it is, 100 is
    // raised to 576 and 9000 is cut to 1472.
    for (const Case k : {Case{0, 1400}, Case{1200, 1200}, Case{100, 576}, Case{9000, 1472}}) {
        SCOPED_TRACE(k.mtu);
        // A new recorder for each round, since Succeeded and Closed would otherwise answer from
        // the previous session's reports.
        recorder_ = std::make_shared<MapRecorder>();
        StartSim();
        ASSERT_TRUE(sim_->set("mtu", std::to_string(k.expected)));
        auto reply = Reply(true, false);
        reply.set_mtu(k.mtu);
        Start(reply);
        ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
        ASSERT_TRUE(WaitFor([&] { return Stat("ack").size() >= 1; }, 3s));
        const Json::Value syn = Stat("syn")[0];
        EXPECT_EQ(syn["len"].asInt(), k.expected);
        EXPECT_TRUE(syn["uuid_ok"].asBool());
        EXPECT_TRUE(syn["pad_zero"].asBool());
        EXPECT_EQ(syn["ip"].asString(), "127.0.0.1");
        EXPECT_GT(syn["header_len"].asInt(), 0);
        const Json::Value ack = Stat("ack")[0];
        EXPECT_FALSE(ack["padded"].asBool());
        EXPECT_TRUE(ack["uuid_ok"].asBool());
        // Well under the smallest padded size of 576, so a padded acknowledgement cannot pass
        // here.
        EXPECT_LT(ack["len"].asInt(), 40);
        // A repeated SYN-ACK from the peer gets a padded ACK; from elsewhere nothing.
        SendRaw("other", SynAck({"http"}));
        SendRaw("device", SynAck({"http"}));
        ASSERT_TRUE(WaitFor([&] { return Stat("ack").size() >= 2; }, 3s));
        // Gives a wrong answer to the stranger's SYN-ACK time to arrive; the count below must stay
        // at 2, not become 3.
        std::this_thread::sleep_for(200ms);
        const Json::Value acks = Stat("ack");
        ASSERT_EQ(acks.size(), 2u);
        EXPECT_TRUE(acks[1]["padded"].asBool());
        EXPECT_EQ(acks[1]["len"].asInt(), k.expected);
        EXPECT_TRUE(acks[1]["pad_zero"].asBool());
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
        // The old session and simulator are dropped before the next round builds its own pair.
        session_.reset();
        sim_.reset();
    }
}

// The reply names a STUN server but no device, so the device's addresses can only come from the
// server's answer. The extra socket gives the device a second address to be learned.
TEST_F(PunchPathV0, StunRequestAndAcknowledgementThenHandshake)
{
    StartSim({"--extra", "1"});
    Start(Reply(false, true), "https");
    ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
    const Json::Value req = Stat("stun_req");
    ASSERT_GE(req.size(), 1u);
    EXPECT_TRUE(req[0]["uuid_ok"].asBool());
    EXPECT_EQ(req[0]["punch_data"].asString(), p2ptest::ToHex(kPunchData));
    EXPECT_EQ(req[0]["index"].asInt(), 0);  // the client never writes an index
    ASSERT_TRUE(WaitFor([&] { return Stat("stun_ack").size() >= 1; }, 3s));
    const Json::Value ack = Stat("stun_ack")[0];
    EXPECT_TRUE(ack["uuid_ok"].asBool());
    EXPECT_TRUE(ack["success"].asBool());
    EXPECT_EQ(ack["from"].asString(), Client());
    // SYNs went to both learned device addresses, at once.
    std::set<int> to;
    for (const auto& s : Stat("syn"))
        to.insert(s["to_port"].asInt());
    EXPECT_TRUE(to.count(device_port_));
    EXPECT_TRUE(to.count(extra_ports_[0]));
    const auto notices = recorder_->reports();
    // Two device addresses can both answer, yet the path reports success once.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].origin, vq_p2p::CALL_BY_STUN);
    // The device offers http (2) and https (8), a mask of 10; the application asked for https, so
    // the matched bit and the application's bit are both 8.
    EXPECT_EQ(notices[0].info.device_protocols, 2u | 8u);
    EXPECT_EQ(notices[0].info.matched_protocol, 8u);
    EXPECT_EQ(notices[0].info.app_protocol, 8u);
    EXPECT_EQ(Get<std::size_t>([&] { return session_->remote_map().size(); }), 2u);
    // The STUN batches ended at the answer.
    const auto count = Stat("stun_req").size();
    // Longer than the 500 ms that the session waits between batches when the reply lists no
    // intervals, so a batch still scheduled would show up.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(Stat("stun_req").size(), count);
}

TEST_F(PunchPathV0, HeartbeatFollowsTheSynAckAtTheRepliesInterval)
{
    StartSim();
    auto reply = Reply(true, false);
    reply.set_heartbeat(1);  // one tick of 50 ms
    Start(reply);
    ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
    ASSERT_TRUE(WaitFor([&] { return Stat("heartbeat").size() >= 3; }, 3s));
    for (const auto& h : Stat("heartbeat"))
        EXPECT_TRUE(h["uuid_ok"].asBool());
    // The reply's number is kept unchanged; how long it lasts depends on the tick.
    EXPECT_EQ(Get<std::uint32_t>([&] { return session_->heart_beat_seconds(); }), 1u);
}

// ---- cadence ----

std::vector<int> Gaps(const Json::Value& list)
{
    std::vector<int> out;
    // A list of n entries gives n - 1 gaps and an empty or single one gives none. Callers first
    // wait for enough entries, since a loop over no gaps would check nothing.
    for (Json::ArrayIndex i = 1; i < list.size(); ++i)
        out.push_back(list[i]["ms"].asInt() - list[i - 1]["ms"].asInt());
    return out;
}

// A reply without a heartbeat leaves the punched path beating every 15 s (ticks of 50 ms
// here), the base sending once the count of ticks passes the interval.
TEST_F(PunchPathV0, HeartbeatDefaultsToFifteenSecondsWithoutOneInTheReply)
{
    StartSim();
    Start(Reply(true, false));
    ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
    // 15 is the interval in ticks: the beat goes out on the 16th, after 16 * 50 = 800 ms.
    EXPECT_EQ(Get<std::uint32_t>([&] { return session_->heart_beat_seconds(); }), 15u);
    // A device that sends nothing ends the path after its third unanswered beat.
    ASSERT_TRUE(WaitFor([&] { return Stat("heartbeat").size() >= 3; }, 8s)) << Stat("heartbeat");
    // 16 ticks of 50 ms; a busy machine stretches the ticks, never shortens them.
    for (int gap : Gaps(Stat("heartbeat"))) {
        // With 800 ms expected, the accepted range is 740 to 1200 ms: little room below, more
        // above for a loaded machine.
        EXPECT_GE(gap, 16 * 50 - 60);
        EXPECT_LE(gap, 16 * 50 + 400);
    }
}

TEST_F(PunchPathV0, SynBatchesRepeatAtTheirInterval)
{
    struct Case {
        std::uint32_t field;
        int expected;
    };
    // 300 is used as given, 0 stands for the default of 500, and 10 is raised to 50.
    for (const Case k : {Case{300, 300}, Case{0, 500}, Case{10, 50}}) {
        SCOPED_TRACE(k.field);
        StartSim();
        // Without a SYN-ACK the handshake stays open, so the SYNs keep repeating for as long as
        // the test needs.
        ASSERT_TRUE(sim_->set("synack", "\"none\""));
        auto reply = Reply(true, false);
        reply.set_syn_interval(k.field);
        Start(reply);
        ASSERT_TRUE(WaitFor([&] { return Stat("syn").size() >= 4; }, 5s));
        EXPECT_EQ(Get<std::uint32_t>([&] { return session_->syn_interval_ms(); }), static_cast<std::uint32_t>(k.expected));
        for (int gap : Gaps(Stat("syn"))) {
            // For an interval of 300 ms the gap may lie between 280 and 700 ms, for 50 ms between
            // 30 and 200.
            EXPECT_GE(gap, k.expected - 20);
            EXPECT_LE(gap, k.expected * 2 + 100);
        }
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        session_.reset();
        sim_.reset();
    }
}

TEST_F(PunchPathV0, StunBatchesFollowTheListedWaits)
{
    struct Case {
        std::vector<std::uint32_t> intervals;
        std::vector<int> expected;  // the first gaps
    };
    // The last listed wait repeats once the list is used up, so {100, 200} gives 100, 200, 200. An
    // empty list gives 500 each time.
    const Case cases[] = {{{100, 200}, {100, 200, 200}}, {{}, {500, 500}}};
    for (const Case& k : cases) {
        StartSim();
        // An answer from the server would end the batches, so it is switched off.
        ASSERT_TRUE(sim_->set("stun_answer", "\"none\""));
        auto reply = Reply(false, true);
        for (auto i : k.intervals)
            reply.mutable_stun()->add_interval(i);
        Start(reply);
        // One request more than the expected gaps, since a gap needs two requests.
        ASSERT_TRUE(WaitFor([&] { return Stat("stun_req").size() >= k.expected.size() + 1; }, 5s));
        const auto gaps = Gaps(Stat("stun_req"));
        // The session arms exactly the listed waits, and no batch comes before its wait is
        // up; how much later it comes is the machine's load, not the session's choice.
        const auto waits = Get<std::vector<std::uint32_t>>([&] { return session_->stun_waits(); });
        // More waits than expected are fine: further batches may have been armed while the test
        // was reading the statistics.
        ASSERT_GE(waits.size(), k.expected.size());
        for (std::size_t i = 0; i < k.expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(waits[i], static_cast<std::uint32_t>(k.expected[i]));
            EXPECT_GE(gaps[i], k.expected[i] - 20);
        }
        // The SYN timer runs while the device tables are empty.
        On([&] { EXPECT_TRUE(session_->lan_map().empty()); });
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        session_.reset();
        sim_.reset();
    }
}

// ---- handshake ----

TEST_F(PunchPathV0, ProtocolChoice)
{
    struct Case {
        std::string app;
        std::vector<std::string> support;
        bool ok;
        std::string matched;
    };
    // "auto" takes https although http stands first in the list, so the order of the device's list
    // does not decide. A named protocol must itself be offered: http against a device with https
    // alone fails. Empty names, and telnet under "auto", give no match either.
    const Case cases[] = {
        {"auto", {"http", "https"}, true, "https"}, {"auto", {"media"}, true, "media"},
        {"auto", {"http"}, true, "http"},           {"http", {"http", "https"}, true, "http"},
        {"https", {"https"}, true, "https"},        {"media", {"media", "http"}, true, "media"},
        {"http", {"https"}, false, ""},             {"auto", {"", ""}, false, ""},
        {"auto", {"telnet"}, false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.app + " " + std::to_string(k.support.size()));
        recorder_ = std::make_shared<MapRecorder>();
        StartSim();
        Json::Value list(Json::arrayValue);
        for (const auto& p : k.support)
            list.append(p);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        ASSERT_TRUE(sim_->set("protocols", Json::writeString(w, list)));
        Start(Reply(true, false), k.app);
        // Waits for whichever result comes first, because a failed match reports -1 by itself,
        // before the stop.
        ASSERT_TRUE(WaitFor([&] { return !recorder_->reports().empty(); }, 5s));
        const auto notices = recorder_->reports();
        EXPECT_EQ(notices[0].code, k.ok ? 0 : -1);
        if (k.ok)
            EXPECT_EQ(Get<std::string>([&] { return session_->match_protocol(); }), k.matched);
        else
            EXPECT_TRUE(Stat("ack").empty());
        // In the failing rows the path has already ended, so this stop must not add a second -1;
        // the count below requires exactly one in either case.
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
        const auto after = recorder_->reports();
        EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& n) { return n.code == -1; }), 1);
        session_.reset();
        sim_.reset();
    }
}

// Sends damaged or misplaced datagrams from the device's own address, so that they are judged by
// their content and not by their sender, and then completes the handshake to show that the
// session's state survived them.
TEST_F(PunchPathV0, MalformedAndForeignDatagramsAreDropped)
{
    StartSim();
    // Keeps the session waiting for a SYN-ACK, the state in which an early segment is out of
    // place.
    ASSERT_TRUE(sim_->set("synack", "\"none\""));
    Start(Reply(true, false));
    ASSERT_TRUE(WaitFor([&] { return Stat("syn").size() >= 1; }, 5s));
    // Announces a body of 500 bytes; the frame built from it below carries far fewer.
    client_device::Header big;
    big.set_uuid(kUuid);
    big.set_body_size(500);
    const std::vector<std::string> bad = {
        std::string("\x0f\x01", 2),                       // shorter than the prefix
        std::string("\x0f\x09\x00\x01", 4),               // header length past the end
        Frame(15, std::string("\xff\xff\xff", 3), ""),    // header does not parse
        Frame(15, big.SerializeAsString(), "\x12\x00"),   // body size past the end
        Frame(16, "", "segment before the handshake"),    // segment before the SYN-ACK
        Frame(10, "", "\x0a\x02\x0a\x00"),                // STUN answer from no STUN server
        SynAck({"http"}, "foreign-uuid"),                 // foreign uuid
        Frame(15, "", std::string("\xff\xff", 2)),        // body does not parse
        Frame(99, "", "unknown type"),
    };
    SendRaw("device", bad);
    ASSERT_TRUE(WaitFor([&] { return Get<std::uint64_t>([&] { return session_->dropped_datagrams(); }) >= 7; }, 3s));
    // Seven is the final count, not just a passing one: the pause lets an eighth wrongly counted
    // datagram show itself.
    std::this_thread::sleep_for(100ms);
    // Seven are malformed or out of place; the foreign uuid and the unknown type are
    // ignored without counting.
    EXPECT_EQ(Get<std::uint64_t>([&] { return session_->dropped_datagrams(); }), 7u);
    EXPECT_TRUE(recorder_->reports().empty());
    // The one entry is the device's address from the reply, so the damaged datagrams added none.
    EXPECT_EQ(Get<std::size_t>([&] { return session_->lan_map().size(); }), 1u);
    // The path still completes.
    SendRaw("device", SynAck({"http"}));
    ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 3s));
    // After it, a segment from another sender is dropped and the path stays.
    SendRaw("other", Frame(16, "", "stray"));
    // A stray segment that ended the path would do so within this pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Closed());
    // The uuid never reaches the log.
    vq_p2p::net_log::instance().logger()->flush();
    // Read after the flush, since the logger may still hold lines in memory.
    const std::string log = p2ptest::ReadFile(v0_log_path());
    // Shows that the session did write to this log; without it the check for absence below would
    // also pass on an empty file.
    EXPECT_NE(log.find("stun_cli"), std::string::npos);
    // "punch" is the readable part of kUuid, so it would appear if the uuid were written out as
    // text.
    EXPECT_EQ(log.find("punch"), std::string::npos);
}

TEST_F(PunchPathV0, ProbesTeachEndpointsOnce)
{
    StartSim({"--extra", "1"});
    // With no SYN-ACK the learned address stays in its waiting state, which the test reads at the
    // end.
    ASSERT_TRUE(sim_->set("synack", "\"none\""));
    ASSERT_TRUE(sim_->set("probe", "true"));
    Start(Reply(true, true));
    // The STUN server reports the client; the device probes from both sockets. The main
    // one is a LAN candidate (nothing learned), the extra one is learned with one SYN.
    ASSERT_TRUE(WaitFor([&] { return Get<std::size_t>([&] { return session_->remote_map().size(); }) >= 1; }, 5s));
    // Leaves time for repeated probes; the map must still hold a single address afterwards.
    std::this_thread::sleep_for(200ms);
    // The reads share one task, so they see the same state of the map.
    On([&] {
        // The STUN candidate answer names both device sockets; the extra one is learned
        // once, whichever came first.
        EXPECT_EQ(session_->remote_map().size(), 1u);
        EXPECT_EQ(session_->remote_map().begin()->second.endpoint.port(), extra_ports_[0]);
        EXPECT_EQ(session_->remote_map().begin()->second.state, session_stun::wait_syn_ack);
    });
}

// ---- results and the punch log ----

TEST_F(PunchPathV0, EmptyReplyFailsOnce)
{
    StartSim();
    Start(Reply(false, false));
    ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
    // With neither a device address nor a STUN server the session fails without a stop; the pause
    // would reveal a second report.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder_->reports().size(), 1u);
}

// Success and the later end are separate reports, while the punch report is fixed by the
// successful handshake and does not turn into a failure when the path is stopped.
TEST_F(PunchPathV0, StopAfterSuccessStillReportsFailureAndOneReport)
{
    StartSim();
    auto reply = Reply(true, true);
    reply.set_report_log(true);
    // An empty answer adds no address but still leaves its own entry in the log, the second one
    // checked below.
    const iot_punch::CandRep cand;
    Start(reply, "auto", &cand);
    ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
    On([&] { session_->stop(vq_p2p::CALL_BY_TIMEOUT); });
    ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
    const auto notices = recorder_->reports();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].code, 0);
    EXPECT_EQ(notices[1].code, -1);
    iot_punch::PunchState report = Get<iot_punch::PunchState>([&] { return session_->report(); });
    // True although Start gave the session no manager: it tells that the report was asked for and
    // made, not that a server received it.
    EXPECT_TRUE(Get<bool>([&] { return session_->report_sent(); }));
    EXPECT_TRUE(report.success());
    EXPECT_EQ(report.uuid(), kUuid);
    EXPECT_EQ(report.product_type(), "sdk_type");
    EXPECT_EQ(report.iotid(), "ABAdev");
    Json::Value log;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(report.log());
    ASSERT_TRUE(Json::parseFromStream(reader, in, &log, &errors)) << errors;
    // The text is jsoncpp's default writing.
    EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), log), report.log());
    std::vector<std::string> states;
    // The suffix tells address entries apart from milestones: an entry with lan_ip is a device
    // address, one with stun_ip a STUN server.
    for (const auto& e : log)
        states.push_back(e["state"].asString() + (e.isMember("lan_ip") ? " lan" : "") +
                         (e.isMember("stun_ip") ? " stun" : ""));
    // The STUN server may answer before or after the device: its state is either.
    ASSERT_EQ(states.size(), 6u);
    EXPECT_EQ(states[0], "recv <PunchRep>");
    EXPECT_EQ(states[1], "recv <CandRep>");
    EXPECT_EQ(states[2], "start packer all");
    EXPECT_EQ(states[3], "recv <DEV-kSynAck>, result:" + std::string(vq_p2p_agent_error_code_message(0)));
    EXPECT_EQ(states[4], "recv_syn_ack lan");
    EXPECT_TRUE(states[5] == "recv_candidate stun" || states[5] == "wait_candidate_or_ack stun") << states[5];
    // A candidate's end is the milliseconds since the punch began, left out when 0 (on
    // loopback the answers often come within the first millisecond). The device's address
    // ended with the SYN-ACK, at the milestone's time; the STUN server's answer, when it
    // came first, no later.
    const Json::UInt syn_ack_ms = log[3]["start_time"].asUInt();
    if (syn_ack_ms == 0) {
        EXPECT_FALSE(log[4].isMember("end_time")) << log[4];
    } else {
        ASSERT_TRUE(log[4]["end_time"].isUInt()) << log[4];
        EXPECT_EQ(log[4]["end_time"].asUInt(), syn_ack_ms);
    }
    if (states[5] == "recv_candidate stun" && log[5].isMember("end_time")) {
        ASSERT_TRUE(log[5]["end_time"].isUInt()) << log[5];
        EXPECT_GT(log[5]["end_time"].asUInt(), 0u);
        EXPECT_LE(log[5]["end_time"].asUInt(), syn_ack_ms);
    }
    if (states[5] == "wait_candidate_or_ack stun") {
        EXPECT_FALSE(log[5].isMember("end_time")) << log[5];
    }
    for (const auto& e : log) {
        if (e.isMember("this")) {
            // rfind with position 0 can match only at the start, so the result 0 means that the
            // text begins with 0x.
            EXPECT_EQ(e["this"].asString().rfind("0x", 0), 0u);
        }
    }
}

TEST_F(PunchPathV0, StopBeforeTheSynAckReportsTheStopAndTheCandidates)
{
    StartSim();
    // Both partners stay silent, so the two addresses are still unanswered when the stop comes.
    ASSERT_TRUE(sim_->set("synack", "\"none\""));
    ASSERT_TRUE(sim_->set("stun_answer", "\"none\""));
    Start(Reply(true, true));  // report_log absent
    // Waits until both kinds of datagram have gone out, so that both addresses are in use before
    // the stop.
    ASSERT_TRUE(WaitFor([&] { return Stat("syn").size() >= 1 && Stat("stun_req").size() >= 1; }, 5s));
    On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
    ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
    // Without report_log nothing is sent, yet the log is still put together, which the next line
    // shows.
    EXPECT_FALSE(Get<bool>([&] { return session_->report_sent(); }));
    EXPECT_TRUE(Get<bool>([&] { return session_->log_reported(); }));
    const auto report = Get<iot_punch::PunchState>([&] { return session_->report(); });
    EXPECT_FALSE(report.success());
    Json::Value log;
    std::istringstream in(report.log());
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &log, &errors));
    // The stop, the device and the STUN server, in that order. Earlier milestones such as "recv
    // <PunchRep>" are not among them.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["state"].asString(), "call <stop>:CALL_BY_STOP");
    EXPECT_EQ(log[0]["start_time"].asInt(), 0);
    EXPECT_TRUE(log[0]["end_time"].isUInt());
    EXPECT_EQ(log[1]["lan_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(log[1]["state"].asString(), "wait_syn_ack");
    // An address that was never answered has no end.
    EXPECT_FALSE(log[1].isMember("end_time"));
    EXPECT_EQ(log[2]["stun_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(log[2]["state"].asString(), "wait_candidate_or_ack");
}

// The IoT server session of the device's region, keeping every punch report.
class ReportLink : public p2ptest::RecordingIotLink {
public:
    void report_stun_log(iot_punch::PunchState&& state) override
    {
        {
            // The lock covers the copy alone and is released before the base class is called.
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied, because the original is moved on to the base class afterwards.
            states_.push_back(state);
        }
        RecordingIotLink::report_stun_log(std::move(state));
    }
    // Returns a copy made under the lock, since the test thread reads while reports may arrive on
    // another thread.
    std::vector<iot_punch::PunchState> states() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<iot_punch::PunchState> states_;
};

// Hands out one prepared link for every request and marks it ready, so the manager finds a usable
// server without a network connection.
class ReportLinkFactory : public vq_p2p::iot_link_factory {
public:
    std::shared_ptr<vq_p2p::iot_link> start_iot(vq_p2p::io_service&, const std::shared_ptr<vq_p2p::session_iot_region>&,
                                                std::string, const std::string&, const std::string&,
                                                std::uint32_t) override
    {
        link->set_ready(true);
        return link;
    }
    std::shared_ptr<ReportLink> link = std::make_shared<ReportLink>();
};

// Runs the same successful punch twice with a real manager, once with the report asked for and
// once without, and counts what reaches the server link.
TEST_F(PunchPathV0, PunchReportGoesThroughTheIotManagerOnlyWhenAsked)
{
    auto factory = std::make_shared<ReportLinkFactory>();
    auto manager = std::make_shared<vq_p2p::client_manager_iot>(factory);
    // Set before start(), so that the regions the manager creates later are configured by it.
    manager->configure_region = [](vq_p2p::session_iot_region& r) {
        r.list_host = "127.0.0.1";
        r.list_port = 9;  // a fetch fails at once; the servers come from the initial list
    };
    // The inner object is itself a string of JSON, hence the escaped quotes.
    manager->set_iot_server_list(R"({"server_list":{"65":"{\"id\":7,\"AB\":\"iot-ab.p2p.test\"}"}})");
    manager->start();
    ASSERT_EQ(manager->get_id_online(std::make_shared<p2ptest::RecordingSession>(), "ABAdev", 3000), 0);
    // An empty task that is waited for acts as a barrier: work queued earlier on the manager's
    // loop has had its turn when this returns.
    ASSERT_EQ(manager->service().sync_post([] {}), 0);
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked);
        recorder_ = std::make_shared<MapRecorder>();
        StartSim();
        auto reply = Reply(true, false);
        reply.set_report_log(asked);
        // Built by hand instead of through Start, which passes no manager.
        session_ = std::make_shared<session_stun>("ABAdev", io_, manager, recorder_, "auto");
        session_->set_local_ip_and_port({boost::asio::ip::make_address("127.0.0.1"), 0});
        On([&] { session_->set_response(std::move(reply)); });
        session_->start();
        ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
        // Lets the report pass through the manager before the path is stopped.
        ASSERT_EQ(manager->service().sync_post([] {}), 0);
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
        // A report wrongly sent by the stop would have reached the link by now.
        ASSERT_EQ(manager->service().sync_post([] {}), 0);
        session_.reset();
        sim_.reset();
    }
    const auto states = factory->link->states();
    // One report over both rounds: the first round gives one and the second none.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].success());
    EXPECT_EQ(states[0].uuid(), kUuid);
    EXPECT_EQ(states[0].iotid(), "ABAdev");
    EXPECT_NE(states[0].log().find("recv <DEV-kSynAck>"), std::string::npos);
    manager->stop(vq_p2p::CALL_BY_STOP);
    // Waits for the manager's loop to deal with the stop before the test's objects go away.
    manager->service().sync_post([] {});
}

// ---- channels bridged by the stock pseudo-TCP peer to the backend of their protocol ----

// A local session that keeps every byte it is given.
class CollectLocal : public vq_p2p::local_session_link {
public:
    void trigger_send_local_session_frame_data() override {}
    int send_from_outside(vq_p2p::buffer&& data) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(reinterpret_cast<const char*>(data.read_begin()), static_cast<std::size_t>(data.readable_bytes()));
        return 0;
    }
    void safe_call_stop(std::string) override {}
    // Copies under the lock, because the test thread polls while the session's loop appends.
    std::string bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    // The body of a complete HTTP response with a Content-Length, else nullopt.
    std::optional<std::string> body() const
    {
        // Works on one snapshot, so the header and the length are judged on the same bytes.
        const std::string all = bytes();
        const auto end = all.find("\r\n\r\n");
        if (end == std::string::npos)
            return std::nullopt;
        const auto at = all.find("Content-Length: ");
        // A match behind the blank line belongs to the body and does not count as a header.
        if (at == std::string::npos || at > end)
            return std::nullopt;
        // 16 is the length of "Content-Length: "; stoul stops at the line end after the digits.
        const std::size_t length = std::stoul(all.substr(at + 16));
        // The 4 is the blank line's "\r\n\r\n". With the header ending at offset 150 and a length
        // of 100, 254 bytes must be there.
        if (all.size() < end + 4 + length)
            return std::nullopt;
        return all.substr(end + 4, length);
    }

private:
    mutable std::mutex mutex_;
    std::string bytes_;
};

// Python's http.server on a folder, on a port of the system's choosing.
class HttpFolder {
public:
    // Python's -u turns off output buffering, so the line with the port comes through the pipe at
    // once instead of waiting for a full buffer.
    explicit HttpFolder(const std::string& folder)
        : process_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder})
    {
        std::string line;
        if (process_.read_line(line, 10000)) {
            const auto at = line.find(" port ");
            // Skips the 6 characters of " port "; atoi stops at the blank after the number. If no
            // such line comes, the port stays 0, which the test checks.
            if (at != std::string::npos)
                port_ = std::atoi(line.c_str() + at + 6);
        }
    }
    int port() const { return port_; }

private:
    vq_p2p_test::child_process process_;
    int port_ = 0;
};

TEST_F(PunchPathV0, ChannelsReachTheBackendTheirProtocolNames)
{
    // Two backends, each with a file only it serves; the table of the stock peer sends
    // "http" to the first and "https" to the second.
    std::map<std::string, std::string> files;
    std::vector<std::unique_ptr<HttpFolder>> servers;
    for (const char* name : {"http", "https"}) {
        const std::string folder = dir_->file(name);
        std::filesystem::create_directories(folder);
        // Size and seed both follow the name's length: "http" gives 5 << 17 = 655360 bytes and
        // "https" 6 << 17 = 786432, so neither file can pass for the other.
        std::string content((std::strlen(name) + 1) << 17, '\0');
        vq_p2p_test::byte_pattern(static_cast<std::uint32_t>(std::strlen(name)))
            .fill(reinterpret_cast<std::uint8_t*>(content.data()), content.size());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its server starts.
        std::ofstream(folder + "/" + name + ".bin", std::ios::binary) << content;
        files[name] = content;
        servers.push_back(std::make_unique<HttpFolder>(folder));
        ASSERT_NE(servers.back()->port(), 0);
    }
    struct Ask {
        const char* path;
        int status;
    };
    struct Row {
        const char* protocol;  // the mapping's protocol, written in each channel's first message
        std::vector<Ask> asks;  // one channel each
    };
    const std::vector<Row> rows = {
        {"http", {{"/http.bin", 200}}},
        {"https", {{"/https.bin", 200}, {"/http.bin", 404}}},  // the other backend's file is not there
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.protocol);
        const int nice_port = vq_p2p_test::free_udp_port();
        StartSim({"--bridge-to", "127.0.0.1:" + std::to_string(nice_port)});
        // The device offers both, so the mapping's own protocol decides which one is matched in
        // each row.
        ASSERT_TRUE(sim_->set("protocols", "[\"http\", \"https\"]"));
        ASSERT_TRUE(sim_->set("heartbeat_ms", "1000"));
        // The peer gets the table from protocol to backend address; it learns which entry to use
        // from the first message of each channel.
        vq_p2p_test::child_process nice(
            {std::string(VQ_NICE_PTCP_PEER), "--accept", "--local", "127.0.0.1:" + std::to_string(nice_port), "--remote",
             "127.0.0.1:" + std::to_string(bridge_port_), "--channels", "4", "--timeout-ms", "60000", "--backend",
             "http=127.0.0.1:" + std::to_string(servers[0]->port()), "--backend",
             "https=127.0.0.1:" + std::to_string(servers[1]->port())});
        ASSERT_TRUE(nice.started());
        recorder_ = std::make_shared<MapRecorder>();
        Start(Reply(true, false), row.protocol);
        ASSERT_TRUE(WaitFor([&] { return Succeeded(); }, 5s));
        std::vector<std::shared_ptr<CollectLocal>> locals;
        for (std::size_t i = 0; i < row.asks.size(); ++i) {
            auto local = std::make_shared<CollectLocal>();
            locals.push_back(local);
            On([&] {
                std::deque<vq_p2p::buffer> request(1);
                // HTTP/1.0 without keep-alive makes the server close after its answer, which the
                // "backend closed" lines below depend on.
                const std::string get = std::string("GET ") + row.asks[i].path + " HTTP/1.0\r\nHost: device\r\n\r\n";
                request.front().append(get.data(), get.size());
                // The client picks the numbers, 71 and 72 for two channels; the peer reports them
                // back in its output.
                const auto conv = static_cast<std::uint32_t>(71 + i);
                EXPECT_EQ(session_->channel_connect_in_loop(std::shared_ptr<vq_p2p::local_session_link>(local), conv), 0);
                EXPECT_EQ(session_->channel_send_in_loop(std::move(request), conv), 0);
            });
        }
        for (std::size_t i = 0; i < row.asks.size(); ++i) {
            SCOPED_TRACE(row.asks[i].path);
            // A 404 completes as well, because Python's server sends its error page with a
            // Content-Length.
            ASSERT_TRUE(WaitFor([&] { return locals[i]->body().has_value(); }, 30s)) << locals[i]->bytes().substr(0, 200);
            const std::string response = locals[i]->bytes();
            EXPECT_EQ(response.rfind("HTTP/1.0 " + std::to_string(row.asks[i].status) + " ", 0), 0u)
                << response.substr(0, 80);
            // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
            if (row.asks[i].status == 200)
                EXPECT_TRUE(*locals[i]->body() == files[row.protocol]);
        }
        // The stock peer names each conversation's protocol and backend, and says when the
        // backend closed after its answer and all of it moved.
        const int backend = row.protocol == std::string("http") ? servers[0]->port() : servers[1]->port();
        // Sets, because lines of different conversations may come in any order. Two channels make
        // four expected lines.
        std::set<std::string> expected, seen;
        for (std::size_t i = 0; i < row.asks.size(); ++i) {
            const std::string conv = "conv=" + std::to_string(71 + i);
            expected.insert(conv + " protocol=" + row.protocol + " backend=127.0.0.1:" + std::to_string(backend));
            expected.insert(conv + " backend closed");
        }
        std::string line;
        while (seen.size() < expected.size() && nice.read_line(line, 10000)) {
            const auto closed = line.find(" backend closed");
            // Keeps the 15 characters of " backend closed" and cuts what follows, so the details
            // after it do not matter for the comparison.
            seen.insert(closed == std::string::npos ? line : line.substr(0, closed + 15));
        }
        EXPECT_EQ(seen, expected);
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        ASSERT_TRUE(WaitFor([&] { return Closed(); }, 3s));
        session_.reset();
        sim_.reset();
    }
}

// The channel calls may come before the session has been started; they must then return -1 instead
// of touching an engine that does not exist.
TEST_F(PunchPathV0, ChannelCallsWithoutEngineOrRecord)
{
    StartSim();
    ASSERT_TRUE(sim_->set("synack", "\"none\""));
    auto local = std::make_shared<PatternLocal>(1, 0);
    session_ = std::make_shared<session_stun>("ABAdev", io_, nullptr, recorder_, "auto");
    // Before punching starts there is no engine.
    On([&] {
        EXPECT_EQ(session_->channel_connect_in_loop(std::shared_ptr<vq_p2p::local_session_link>(local), 5), -1);
        EXPECT_EQ(session_->channel_send_in_loop({}, 5), -1);
        EXPECT_EQ(session_->channel_close_in_loop(5), -1);
    });
    // Dropped here because it was never started; TearDown then finds no session to stop and wait
    // for.
    session_.reset();
}

TEST_F(PunchPathV0, ProtocolMessageBytes)
{
    vq_p2p::buffer b;
    ASSERT_EQ(session_stun::packer_msg_protocol("https", b), 0);
    const std::string got(reinterpret_cast<const char*>(b.read_begin()), b.readable_bytes());
    // The length 9 counts what follows it: two bytes for the outer field, two for the inner one
    // and the five letters of "https". With the type byte and the two length bytes that makes 12.
    EXPECT_EQ(got, std::string("\x00\x09\x00\x22\x07\x0a\x05https", 12));
}

TEST_F(PunchPathV0, CandidateAddressesAndTargets)
{
    // The address is in network order but the port has its low byte first: 90 1F is 0x1F90, which
    // is 8080.
    const auto ep = session_stun::candidate_endpoint(std::string("\xC0\xA8\x01\x02\x90\x1F", 6));
    EXPECT_EQ(ep.address().to_string(), "192.168.1.2");
    EXPECT_EQ(ep.port(), 8080);
    // Four bytes are too few to hold a port; the result has port 0, which sendable refuses in the
    // cases below.
    EXPECT_EQ(session_stun::candidate_endpoint(std::string("\x0a\x00\x00\x01", 4)).port(), 0);
    using boost::asio::ip::make_address;
    struct Case {
        const char* ip;
        int port;
        bool ok;
    };
    // Loopback is allowed. Refused are the unspecified address, broadcast, multicast, port 0 and
    // "::".
    for (const Case k : {Case{"127.0.0.1", 5, true}, Case{"0.0.0.0", 5, false}, Case{"255.255.255.255", 5, false},
                         Case{"239.1.1.1", 5, false}, Case{"10.0.0.1", 0, false}, Case{"::", 5, false}}) {
        SCOPED_TRACE(k.ip);
        EXPECT_EQ(session_stun::sendable({make_address(k.ip), static_cast<unsigned short>(k.port)}), k.ok);
    }
}

// Repeats creation, start and stop 200 times on one loop, with stops landing at different stages
// of the punch.
TEST_F(PunchPathV0, StartStopCycles)
{
    StartSim();
    ASSERT_TRUE(sim_->set("synack", "\"every\""));
    for (int i = 0; i < 200; ++i) {
        auto rec = std::make_shared<MapRecorder>();
        auto s = std::make_shared<session_stun>("ABAdev", io_, nullptr, rec, "auto");
        s->set_local_ip_and_port({boost::asio::ip::make_address("127.0.0.1"), 0});
        // Even rounds also name the STUN server, so both kinds of timer are caught running.
        auto reply = Reply(true, i % 2 == 0);
        reply.set_syn_interval(50);
        On([&] { s->set_response(std::move(reply)); });
        s->start();
        // Rounds divisible by 3 stop right after the start; the others sleep for 0 to 6 ms first.
        if (i % 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        On([&] { s->stop(vq_p2p::CALL_BY_STOP); });
        // Each session must report its end before the next one starts. It lives in a local
        // variable, so TearDown has nothing of it left to stop.
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const auto& n : rec->reports())
                    if (n.code == -1)
                        return true;
                return false;
            },
            3s))
            << i;
    }
}

#endif // VQ_V0_PUNCH_SLOW

} // namespace
