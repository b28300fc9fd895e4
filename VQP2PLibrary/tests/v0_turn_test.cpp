// The first generation's relay path: the relay link's framing, its handshake reader and
// protocol choice; then the relay manager and its relay sessions against the simulated
// relay (peers/v0_relay.py) with the relay servers handed out by the simulated IoT server
// (peers/iot_server.py) through the IoT manager; and local connections carried over the
// relay through a test listener that makes a local session per accepted connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <tuple>
#include <regex>
#include <thread>

#include <json/json.h>

#include "core/common/peer_reading.h"
#include "https_fixture.h"
#include "process_memory.h"
#include "support/app_connection.h"
#include "support/byte_pattern.h"
#include "support/child_process.h"
#include "support/half_close_exchange.h"
#include "support/iot_server_sim.h"
#include "support/netns_pair.h"
#include "support/p2p_test_util.h"
#include "support/path_stand_ins.h"
#include "support/recording_requesters.h"
#include "support/refused_peer_lookup.h"
#include "support/send_buffer_session.h"
#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/net/tcp_server.h"
#include "v0/proto/client_turn.pb.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/take_unread_bytes.h"
#include "v0/top/local_tcp_server.h"
#include "v0/turn/client_manager_turn.h"
#include "v0/turn/local_tcp_session_turn.h"
#include "v0/turn/relay_call_queue.h"
#include "v0/turn/session_turn.h"
#include "v0/turn/turn_frame.h"

namespace {

using namespace std::chrono_literals;
using vq_p2p::buffer;
using vq_p2p::client_manager_iot;
using vq_p2p::client_manager_turn;
using vq_p2p::local_tcp_session_turn;
using vq_p2p::session_turn;
using vq_p2p::turn_frame_scan;
using p2ptest::App;
using p2ptest::Pattern;
using p2ptest::Peak;
using p2ptest::RecordingMapSession;
// The device behind the relay: the relay dials it for the chosen protocol.
using Device = p2ptest::AcceptingSocket;

constexpr const char* kDevice = "ABAdev";
// "TICKET-secret": the relay ticket, which must never reach the log.
constexpr const char* kTicketHex = "5449434b45542d736563726574";

std::string Hex(const unsigned char* data, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

buffer Bytes(const std::string& hex)
{
    buffer b;
    const std::string raw = Unhex(hex);
    b.append(raw.data(), raw.size());
    return b;
}

// A relay frame (tag 6) holding Turn2Client with one body.
std::string PairFrame()
{
    return "0602001200";
}
std::string SynAckFrame(const std::vector<std::string>& protocols)
{
    client_turn::Turn2Client m;
    for (const auto& p : protocols)
        m.mutable_syn_ack()->add_support_protocol(p);
    if (protocols.empty())
        m.mutable_syn_ack();
    buffer out;
    EXPECT_EQ(vq_p2p::pack_turn_frame(6, m, out), 0);
    return Hex(out.read_begin(), out.readable_bytes());
}

// ---- framing and the handshake reader ----

TEST(TurnFrames, ScanFindsWholeFramesAndRefusesBadHeads)
{
    struct Case {
        const char* hex;
        turn_frame_scan::kind result;
        std::size_t size;
    } cases[] = {
        {"", turn_frame_scan::need_more, 0},
        {"0602", turn_frame_scan::need_more, 0},
        {"06020012", turn_frame_scan::need_more, 0},         // split inside the body
        {"0602001200", turn_frame_scan::frame, 5},
        {"06020012000602001200", turn_frame_scan::frame, 5}, // two frames: the first
        {"060000", turn_frame_scan::bad_head, 0},            // L = 0
        {"0502001200", turn_frame_scan::bad_head, 0},        // a client's tag from the relay
        {"0702001200", turn_frame_scan::bad_head, 0},
    };
    for (const Case& c : cases) {
        const std::string raw = Unhex(c.hex);
        const auto scan = vq_p2p::scan_turn_frame(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
        EXPECT_EQ(scan.result, c.result) << c.hex;
        EXPECT_EQ(scan.size, c.size) << c.hex;
    }
}

TEST(TurnFrames, WriterFramesSynExactlyAndRefusesOversizedMessages)
{
    client_turn::Client2Turn syn;
    syn.mutable_syn();
    buffer out;
    ASSERT_EQ(vq_p2p::pack_turn_frame(5, syn, out), 0);
    EXPECT_EQ(Hex(out.read_begin(), out.readable_bytes()), "0502001a00");

    client_turn::Client2Turn ack;
    ack.mutable_ack()->set_protocol(std::string(65528, 'p'));  // 65,536 bytes serialized
    buffer big;
    EXPECT_EQ(vq_p2p::pack_turn_frame(5, ack, big), vq_p2p_proto_serialize_fail);
    EXPECT_EQ(big.readable_bytes(), 0u);
    ack.mutable_ack()->set_protocol(std::string(65527, 'p'));  // exactly 65,535
    ASSERT_EQ(vq_p2p::pack_turn_frame(5, ack, big), 0);
    EXPECT_EQ(big.readable_bytes(), 65538u);
    EXPECT_EQ(big.read_begin()[1], 0xFF);
    EXPECT_EQ(big.read_begin()[2], 0xFF);
}

TEST(TurnFrames, ProtocolChoiceTable)
{
    struct Case {
        std::vector<std::string> offered;
        const char* app;
        const char* choice;
    } cases[] = {
        {{"http", "https"}, "auto", "https"},
        {{"media"}, "auto", "media"},
        {{"telnet"}, "auto", "empty"},
        {{"HTTP"}, "http", "empty"},
        {{"ssh", "http"}, "ssh", "ssh"},
        {{"http", "media"}, "auto", "http"},
        {{}, "auto", "empty"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vq_p2p::choose_turn_protocol(c.offered, c.app), c.choice) << c.app;
}

class TurnUnpack : public P2PLibraryFixture {};

TEST_F(TurnUnpack, SmallAmountsAreCopiedLargeOnesMoved)
{
    buffer in;
    ASSERT_EQ(in.ensure_writeable_bytes(4096), 0);
    const std::uint64_t capacity = in.capacity();
    const std::string small(capacity / 4 - 1, 's');
    in.append(small.data(), small.size());
    buffer out;
    ASSERT_EQ(vq_p2p::take_unread_bytes(in, out), 0);
    EXPECT_TRUE(in.has_block());  // copied: the receive buffer keeps its block
    EXPECT_EQ(in.readable_bytes(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.read_begin()), out.readable_bytes()), small);

    buffer in2;
    ASSERT_EQ(in2.ensure_writeable_bytes(4096), 0);
    const std::string quarter(in2.capacity() / 4, 'q');
    in2.append(quarter.data(), quarter.size());
    const unsigned char* block = in2.read_begin();
    buffer out2;
    ASSERT_EQ(vq_p2p::take_unread_bytes(in2, out2), 0);
    EXPECT_FALSE(in2.has_block());  // moved: block and indexes go along
    EXPECT_EQ(out2.read_begin(), block);
    EXPECT_EQ(out2.readable_bytes(), quarter.size());
}

// The reader driven directly: a session that was never started, without manager or owner.
class BareTurn : public session_turn {
public:
    explicit BareTurn(const std::string& app)
        : session_turn("ABAdev", vq_p2p::io_service_pool::instance().get_io_service(), nullptr,
                       std::weak_ptr<local_tcp_session_turn>(), Unhex(kTicketHex), app)
    {
    }
    using session_turn::unpacker;
};

TEST_F(TurnUnpack, HandshakeReaderTable)
{
    struct Case {
        std::string app;
        std::vector<std::string> bytes;  // hex, one element per arrival
        int code;                        // of the last arrival
        const char* find;
    } cases[] = {
        {"auto", {PairFrame() + SynAckFrame({"http", "https"})}, 0, "https"},
        {"auto", {SynAckFrame({"media"})}, 0, "media"},
        {"auto", {SynAckFrame({"telnet"})}, vq_p2p_protocol_not_find, ""},
        {"http", {SynAckFrame({"HTTP"})}, vq_p2p_protocol_not_find, ""},
        {"http", {SynAckFrame({"", ""})}, vq_p2p_protocol_empty, ""},
        {"http", {SynAckFrame({"", "http"})}, 0, "http"},
        // A frame split over arrivals.
        {"auto", {"06", "0f00", SynAckFrame({"http", "https"}).substr(6)}, 0, "https"},
        {"auto", {"060000"}, vq_p2p_frame_head_size_incorrect, ""},
        {"auto", {"0502001200"}, vq_p2p_frame_head_size_incorrect, ""},
        {"auto", {"060300120500"}, vq_p2p_proto_parse_fail, ""},
        // An unknown body (header only) is ignored.
        {"auto", {"060500 0a030a0178", SynAckFrame({"https"})}, 0, "https"},
    };
    for (const Case& c : cases) {
        auto s = std::make_shared<BareTurn>(c.app);
        buffer in;
        int code = 0;
        for (std::string hex : c.bytes) {
            hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
            const std::string raw = Unhex(hex);
            in.append(raw.data(), raw.size());
            code = s->unpacker(in);
        }
        EXPECT_EQ(code, c.code) << c.bytes[0];
        EXPECT_EQ(s->find_protocol(), c.find) << c.bytes[0];
        EXPECT_EQ(s->paired(), code == 0) << c.bytes[0];
    }
    const std::string log = [&] {
        vq_p2p::net_log::instance().logger()->flush();
        return p2ptest::ReadFile(v0_log_path());
    }();
    EXPECT_NE(log.find("recv syn_ack, support:empty, find:empty, app:http"), std::string::npos);
    EXPECT_NE(log.find("recv syn_ack, support:telnet, find:empty, app:auto"), std::string::npos);
    EXPECT_NE(log.find("recv unknown_msg"), std::string::npos);
}

// ---- the relay manager against the simulated IoT server and relay ----

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, v);
}

// The log text with times and addresses masked; endpoint entries lose their times, which
// are left out when 0.
std::string Masked(const std::string& text)
{
    std::string out;
    std::vector<std::string> object;
    auto flush = [&] {
        bool endpoint = false;
        for (const auto& l : object)
            endpoint |= l.find("\"turn_ip\"") != std::string::npos;
        for (const auto& l : object)
            if (!endpoint || (l.find("_time\"") == std::string::npos))
                out += l + "\n";
        object.clear();
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        line = std::regex_replace(line, std::regex(R"(("(start|end)_time" : )\d+)"), "$1T");
        line = std::regex_replace(line, std::regex(R"(0x[0-9a-f]+)"), "ADDR");
        if (line == "\t{") {
            flush();
            object.push_back(line);
        } else if (line == "\t}" || line == "\t},") {
            object.push_back(line);
            flush();
        } else {
            object.push_back(line);
        }
        start = end + 1;
    }
    flush();
    return out;
}

class TurnRelay : public HttpsFixture {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        started_ = true;
        relay_ = p2ptest::StartV0Relay(kDevice, kTicketHex);
        ASSERT_TRUE(relay_->ok()) << relay_->errors();
        sim_ = std::make_unique<p2ptest::IotServerSim>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(sim_->ok());
        iot_ = p2ptest::MakeIotManager(*sim_);
        iot_->start();
        Control({{"127.0.0.1", relay_->port(), 0}});
    }

    void TearDown() override
    {
        for (auto& m : managers_)
            m->stop(vq_p2p::CALL_BY_STOP);
        if (iot_) {
            iot_->stop(vq_p2p::CALL_BY_STOP);
            iot_->service().sync_post([] {});
        }
        managers_.clear();
        iot_.reset();
        sim_.reset();
        relay_.reset();
        if (started_)
            HttpsFixture::TearDown();
    }

    struct Server {
        std::string ip;
        int port;
        int time;
    };
    void Control(const std::vector<Server>& servers, bool report_log = true, int punch_time = 100)
    {
        Json::Value c(Json::objectValue);
        c["mode"] = "normal";
        c["punch_time"] = punch_time;
        c["devices"]["ABAprobe"] = true;
        c["turn"]["servers"] = Json::Value(Json::arrayValue);
        for (const Server& s : servers) {
            Json::Value e(Json::arrayValue);
            e.append(s.ip);
            e.append(s.port);
            e.append(s.time);
            c["turn"]["servers"].append(e);
        }
        c["turn"]["uuid_hex"] = kTicketHex;
        c["turn"]["report_log"] = report_log;
        sim_->SetControl(c);
    }

    // Brings the IoT link of region A up, so that the punch time is the server's.
    void LinkReady()
    {
        auto probe = std::make_shared<p2ptest::RecordingSession>();
        ASSERT_EQ(iot_->get_id_online(probe, "ABAprobe", 3000), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return iot_->turn_after_punch_timer(kDevice) == 100; }, 5s));
    }

    std::shared_ptr<client_manager_turn> TopLevel(const std::string& protocol = "auto")
    {
        auto m = std::make_shared<client_manager_turn>(kDevice, iot_, protocol,
                                                       std::shared_ptr<vq_p2p::p2p_session_base>(session_));
        m->second = 100ms;
        managers_.push_back(m);
        return m;
    }

    template <class T>
    T OnIo(const std::function<T()>& f)
    {
        T out{};
        iot_->service().sync_post([&] { out = f(); });
        return out;
    }

    // The one ReportLog the IoT simulator holds, decoded (a second one would have arrived
    // within the wait; none or more fail the test).
    Json::Value OneReport()
    {
        std::this_thread::sleep_for(200ms);
        const auto logs = sim_->FramesOf("turn", 1);
        EXPECT_EQ(logs.size(), 1u);
        return logs.empty() ? Json::Value() : logs[0]["decoded"];
    }
    // The masked log text of an attempt with one relay server at 127.0.0.1: the two
    // opening entries, then `events` (state, whether the entry has an end time), then the
    // endpoint in `endpoint_state`.
    static std::string AttemptLog(const std::vector<std::pair<std::string, bool>>& events,
                                  const std::string& endpoint_state)
    {
        std::vector<std::pair<std::string, bool>> all = {{"recv <ServerList>", false}, {"start_one_by_one", false}};
        all.insert(all.end(), events.begin(), events.end());
        std::string out = "[\n";
        for (const auto& [state, ends] : all)
            out += std::string("\t{\n") + (ends ? "\t\t\"end_time\" : T,\n" : "") + "\t\t\"start_time\" : T,\n" +
                   "\t\t\"state\" : \"" + state + "\",\n\t\t\"this\" : \"ADDR\"\n\t},\n";
        return out + "\t{\n\t\t\"state\" : \"" + endpoint_state + "\",\n\t\t\"turn_ip\" : \"127.0.0.1\"\n\t}\n]\n";
    }

    Json::Value Links() const { return relay_->stats()["links"]; }
    // The bound only has to catch a link that never comes: with eight test programs at once
    // a link that pairs after a delay was once seen later than 5 s.
    bool WaitLinks(std::size_t n, const std::function<bool(const Json::Value&)>& each, std::chrono::milliseconds limit = 20s)
    {
        return p2ptest::WaitFor([&] {
            const Json::Value links = Links();
            if (links.size() < n)
                return false;
            for (const auto& l : links)
                if (!each(l))
                    return false;
            return true;
        }, limit);
    }
    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }
    static std::size_t Count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    bool started_ = false;
    std::unique_ptr<p2ptest::PathSimulator> relay_;
    std::unique_ptr<p2ptest::IotServerSim> sim_;
    std::shared_ptr<client_manager_iot> iot_;
    std::shared_ptr<RecordingMapSession> session_ = std::make_shared<RecordingMapSession>();
    std::vector<std::shared_ptr<client_manager_turn>> managers_;
};

TEST_F(TurnRelay, TopLevelHandshakeOnTheWireReportsOnceAndEndsAtTheFirstDataByte)
{
    LinkReady();
    relay_->set("protocols", R"(["http", "https"])");
    relay_->set("data_with_synack", "\"41\"");
    const auto t0 = std::chrono::steady_clock::now();
    auto m = TopLevel();
    m->start();
    ASSERT_TRUE(sim_->WaitFrames("turn", 0, 1, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);  // the server's punch time
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session_->reports().empty(); }, 5s));
    ASSERT_TRUE(WaitLinks(1, [](const Json::Value& l) { return l["ended"].asBool(); }));

    const auto reports = session_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 0);
    EXPECT_EQ(reports[0].origin, vq_p2p::CALL_BY_TURN);
    EXPECT_EQ(reports[0].info.device_protocols, 2u | 8u);
    EXPECT_EQ(reports[0].info.matched_protocol, 8u);
    EXPECT_EQ(reports[0].info.app_protocol, 1u);

    const Json::Value link = Links()[0];
    EXPECT_TRUE(link["p2pid_ok"].asBool());
    EXPECT_TRUE(link["ticket_ok"].asBool());
    ASSERT_EQ(link["frames"].size(), 3u);
    // Pair: tag 5, L, Client2Turn{2: {1: "ABAdev", 2: ticket}}.
    const std::string pair_body = "0a06" + Hex(reinterpret_cast<const unsigned char*>(kDevice), 6) + "120d" + kTicketHex;
    const std::string pair = "12" + Hex(std::vector<unsigned char>{static_cast<unsigned char>(pair_body.size() / 2)}.data(), 1) + pair_body;
    EXPECT_EQ(link["frames"][0].asString(),
              "05" + Hex(std::vector<unsigned char>{static_cast<unsigned char>(pair.size() / 2), 0}.data(), 2) + pair);
    EXPECT_EQ(link["frames"][1].asString(), "0502001a00");
    EXPECT_EQ(link["frames"][2].asString(), "05090022070a056874747073");  // Ack "https"
    EXPECT_EQ(link["protocol"].asString(), "https");

    // One report, true, at the SynAck; its log ends with the SynAck and the endpoint.
    ASSERT_TRUE(sim_->WaitFrames("turn", 1, 1, 5s));
    m->stop(vq_p2p::CALL_BY_STOP);
    m->stop(vq_p2p::CALL_BY_STOP);
    iot_->service().sync_post([] {});
    const Json::Value report = OneReport();
    EXPECT_TRUE(report["result"].asBool());
    EXPECT_EQ(report["uuid_hex"].asString(), kTicketHex);
    EXPECT_EQ(report["iotid"].asString(), kDevice);
    const std::string text = report["log"].asString();
    EXPECT_EQ(text, OnIo<std::string>([&] { return m->log_text(); }));
    EXPECT_EQ(Masked(text), AttemptLog({{"recv <SynAck>", false}}, "recv_syn_ack"));
    const std::string log = Log();
    EXPECT_NE(log.find("start_punch_time_from_iot:100"), std::string::npos);
    EXPECT_NE(log.find("notify map_var to p2p_session"), std::string::npos);
    EXPECT_NE(log.find("recv data"), std::string::npos);
    EXPECT_EQ(Count(log, "<client_manager_turn> stop CALL_BY_STOP"), 2u);
    EXPECT_EQ(log.find("TICKET-secret"), std::string::npos);
    EXPECT_EQ(log.find(kTicketHex), std::string::npos);
}

TEST_F(TurnRelay, TopLevelKindWaitsTwoSecondsWithoutAReadyLinkAndAStopThereAsksNothing)
{
    // "CD" names no IoT server: the wait is 2000 ms, and the region is made only by the
    // relay-server request.
    auto waiting = std::make_shared<client_manager_turn>("CDAdev", iot_, "auto",
                                                         std::shared_ptr<vq_p2p::p2p_session_base>(session_));
    managers_.push_back(waiting);
    waiting->start();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(iot_->region('A'), nullptr);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return iot_->region('A') != nullptr; }, 2s));

    auto stopped = std::make_shared<client_manager_turn>("CDBdev", iot_, "auto",
                                                         std::shared_ptr<vq_p2p::p2p_session_base>(session_));
    managers_.push_back(stopped);
    stopped->start();
    std::this_thread::sleep_for(100ms);
    stopped->stop(vq_p2p::CALL_BY_STUN);
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(iot_->region('B'), nullptr);
    EXPECT_EQ(Masked(OnIo<std::string>([&] { return stopped->log_text(); })),
              "[\n"
              "\t{\n"
              "\t\t\"end_time\" : T,\n"
              "\t\t\"start_time\" : T,\n"
              "\t\t\"state\" : \"call <stop>:CALL_BY_STUN\",\n"
              "\t\t\"this\" : \"ADDR\"\n"
              "\t}\n"
              "]\n");
    EXPECT_NE(Log().find("start_punch_time_from_iot:2000"), std::string::npos);
    EXPECT_TRUE(session_->reports().empty());
}

TEST_F(TurnRelay, SecondSynAckChangesNothingAndTheLaterSessionGetsAlreadySuccess)
{
    LinkReady();
    relay_->set("protocols", R"(["media"])");
    // Two endpoints started in a row (time 0): both pair, the first SynAck wins.
    Control({{"127.0.0.1", relay_->port(), 0}, {"127.0.0.1", relay_->port(), 0}});
    auto m = TopLevel("media");
    m->start();
    ASSERT_TRUE(WaitLinks(2, [](const Json::Value& l) { return l["frames"].size() >= 2; }));
    ASSERT_TRUE(p2ptest::WaitFor([&] {
        const Json::Value links = Links();
        int acked = 0, ended = 0;
        for (const auto& l : links) {
            acked += !l["protocol"].isNull();
            ended += l["ended"].asBool();
        }
        return acked == 1 && ended == 1;
    }, 5s));
    ASSERT_TRUE(sim_->WaitFrames("turn", 1, 1, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(session_->reports().size(), 1u);
    EXPECT_EQ(sim_->FramesOf("turn", 1).size(), 1u);
    const auto states = OnIo<std::vector<int>>([&] {
        std::vector<int> s;
        for (const auto& e : m->endpoints())
            s.push_back(e.state);
        return s;
    });
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(std::count(states.begin(), states.end(), client_manager_turn::recv_syn_ack), 1);
    EXPECT_EQ(std::count(states.begin(), states.end(), client_manager_turn::wait_syn_ack), 1);
    // The loser closed without an Ack.
    for (const auto& l : Links())
        if (l["ended"].asBool())
            EXPECT_EQ(l["frames"].size(), 2u);
    EXPECT_EQ(Count(Log(), "is success"), 1u);
    // Any later connection report, success or failure, hears that another session won.
    for (const bool success : {true, false}) {
        int answer = 0;
        m->service().sync_post([&] {
            auto late = std::make_shared<session_turn>(kDevice, m->service(), m, std::weak_ptr<local_tcp_session_turn>(),
                                                       Unhex(kTicketHex), "media");
            answer = m->connect_notify(success, std::move(late));
        });
        EXPECT_EQ(answer, vq_p2p_already_success) << success;
    }
}

TEST_F(TurnRelay, HandshakeFramesSplitOverReadsOrSharingOneReadAreRead)
{
    LinkReady();
    struct Case {
        const char* split;
        const char* coalesce;
    } cases[] = {
        {"true", "false"},   // every frame one byte per write
        {"false", "true"},   // Pair and SynAck in one write
        {"true", "true"},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        relay_->set("split", c.split);
        relay_->set("coalesce", c.coalesce);
        auto m = TopLevel();
        m->start();
        ++n;
        ASSERT_TRUE(p2ptest::WaitFor([&] { return session_->reports().size() == n; }, 5s)) << c.split << c.coalesce;
        EXPECT_EQ(session_->reports().back().code, 0) << c.split << c.coalesce;
        ASSERT_TRUE(WaitLinks(n, [](const Json::Value& l) { return !l["protocol"].isNull(); }));
        EXPECT_EQ(Links()[static_cast<Json::ArrayIndex>(n - 1)]["protocol"].asString(), "https");
        m->stop(vq_p2p::CALL_BY_STOP);
    }
}

TEST_F(TurnRelay, StopReportsTheAttemptOnceWithItsStopEntry)
{
    LinkReady();
    relay_->set("mode", "\"never_pair\"");
    auto m = TopLevel();
    m->start();
    ASSERT_TRUE(WaitLinks(1, [](const Json::Value& l) { return l["frames"].size() == 1; }));
    m->stop(vq_p2p::CALL_BY_STOP);
    m->stop(vq_p2p::CALL_BY_LAN);
    ASSERT_TRUE(sim_->WaitFrames("turn", 1, 1, 5s));
    ASSERT_TRUE(WaitLinks(1, [](const Json::Value& l) { return l["ended"].asBool(); }));
    const Json::Value report = OneReport();
    EXPECT_FALSE(report["result"].asBool());
    EXPECT_EQ(Masked(report["log"].asString()), AttemptLog({{"call <stop>:CALL_BY_STOP", true}}, "wait_pair"));
    EXPECT_TRUE(session_->reports().empty());
}

TEST_F(TurnRelay, ReportLogFalseOrLocalKindReportsNothing)
{
    LinkReady();
    Control({{"127.0.0.1", relay_->port(), 0}}, false);
    auto m = TopLevel();
    m->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session_->reports().empty(); }, 5s));
    m->stop(vq_p2p::CALL_BY_STOP);
    iot_->service().sync_post([] {});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sim_->FramesOf("turn", 1).empty());
    EXPECT_FALSE(OnIo<std::string>([&] { return m->log_text(); }).empty());
}

TEST_F(TurnRelay, HostileRelaysEndOnlyTheirLink)
{
    LinkReady();
    struct Case {
        const char* mode;
        const char* log;
    } cases[] = {
        {"wrong_tag", "<unpacker> err"},
        {"zero_length", "<unpacker> err"},
        {"bad_body", "<unpacker> err"},
        {"close_after_pair", "recv pair"},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        relay_->set("mode", std::string("\"") + c.mode + "\"");
        auto m = TopLevel();
        m->start();
        ++n;
        ASSERT_TRUE(WaitLinks(n, [](const Json::Value& l) { return l["ended"].asBool(); })) << c.mode;
        // The relay sees its link end before our side has logged why and reported it; a
        // stop before the report would leave the session without it.
        EXPECT_TRUE(p2ptest::WaitFor([&] { return Log().find(c.log) != std::string::npos; }, 5s)) << c.mode;
        ASSERT_TRUE(p2ptest::WaitFor([&] { return session_->reports().size() == n; }, 5s)) << c.mode;
        m->stop(vq_p2p::CALL_BY_STOP);
    }
    // Every session failed: the top-level session hears one failure per manager.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return session_->reports().size() == n; }, 5s));
    for (const auto& r : session_->reports()) {
        EXPECT_EQ(r.code, vq_p2p_fail);
        EXPECT_EQ(r.origin, vq_p2p::CALL_BY_TURN);
    }
    // An unknown body is logged and ignored.
    relay_->set("mode", "\"unknown_body\"");
    auto m = TopLevel();
    m->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return session_->reports().size() == n + 1; }, 5s));
    EXPECT_EQ(session_->reports().back().code, 0);
    EXPECT_NE(Log().find("recv unknown_msg"), std::string::npos);
}

TEST_F(TurnRelay, EmptyServerListGivesUpOnce)
{
    LinkReady();
    Control({});
    auto m = TopLevel();
    m->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session_->reports().empty(); }, 5s));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(session_->reports().size(), 1u);
    EXPECT_EQ(session_->reports()[0].code, vq_p2p_fail);
    const std::string log = Log();
    EXPECT_NE(log.find("turn_server_info empty"), std::string::npos);
    EXPECT_NE(log.find("<client_manager_turn> stop CALL_BY_TURN_SERVER_LIST_EMPTY"), std::string::npos);
    EXPECT_FALSE(m->running());
}

TEST_F(TurnRelay, ManagersStoppedFromOtherThreadsInEveryPhase)
{
    LinkReady();
    relay_->set("pair_delay_ms", "30");
    // Stops land in the punch wait, the request, the resolution, the handshake and after
    // it; each manager reports at most once and every relay link ends.
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 24; ++i) {
        auto m = TopLevel();
        m->start();
        stoppers.emplace_back([m, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 15));
            m->stop(vq_p2p::CALL_BY_STOP);
            m->stop(vq_p2p::CALL_BY_LAN);
        });
    }
    for (auto& t : stoppers)
        t.join();
    iot_->service().sync_post([] {});
    ASSERT_TRUE(p2ptest::WaitFor([&] {
        for (const auto& l : Links())
            if (!l["ended"].asBool())
                return false;
        return true;
    }, 10s));
    for (auto& m : managers_)
        EXPECT_FALSE(OnIo<bool>([&] { return m->current_session() != nullptr; }));
    EXPECT_LE(sim_->FramesOf("turn", 1).size(), managers_.size());
}

// ---- local connections over the relay ----

// A local session whose relay session's queue the test can read.
class ProbedLocal : public p2ptest::WithSendBuffer<local_tcp_session_turn> {
public:
    using WithSendBuffer::WithSendBuffer;
    // Bytes waiting in the winning relay session's queue (0 before it won).
    std::uint64_t relay_queued()
    {
        std::shared_ptr<client_manager_turn> m;
        io_service_.sync_post([&] { m = manager(); });
        if (!m)
            return 0;
        std::shared_ptr<session_turn> s;
        m->service().sync_post([&] { s = m->current_session(); });
        return s ? s->queued_bytes() : 0;
    }
    bool stopped() const { return stopped_.load(); }
    // The supervision tick, at which the session also looks at the application's progress.
    void set_tick(std::chrono::milliseconds tick) { tick_ = tick; }
};

// Stands in for the mapping's local server: one local session per accepted connection.
class TurnListener : public vq_p2p::tcp_server {
public:
    TurnListener(std::shared_ptr<client_manager_iot> iot) : iot_(std::move(iot)) {}
    std::shared_ptr<vq_p2p::tcp_client> create_client() override
    {
        auto s = std::make_shared<ProbedLocal>(kDevice, iot_, "auto");
        s->manager_second = 100ms;
        s->relay_ready_deadline = ready_deadline;
        s->delay_stop_limit = delay_stop;
        if (quiet)
            s->app_end_quiet_limit = *quiet;
        s->set_tick(tick);
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.push_back(s);
        return s;
    }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}
    // Set on each session made after them (the listener makes a session ahead of its accept).
    std::chrono::milliseconds ready_deadline{30000};
    std::chrono::milliseconds delay_stop{3000};
    // Shorter than the library's (none: the library's own): a closed application's
    // connection ends soon after the device's last answer.
    std::optional<std::chrono::milliseconds> quiet{2000ms};
    std::chrono::milliseconds tick{1000};
    std::vector<std::shared_ptr<ProbedLocal>> sessions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_;
    }

private:
    std::shared_ptr<client_manager_iot> iot_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ProbedLocal>> sessions_;
};

class TurnLocal : public TurnRelay {
protected:
    void SetUp() override
    {
        TurnRelay::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        LinkReady();
        listener_ = std::make_shared<TurnListener>(iot_);
        listener_->set_ip_and_port(host_, 0);
    }
    void Listen()
    {
        listener_->start();
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_->listen_endpoint().port() != 0; }, 5s));
        port_ = listener_->listen_endpoint().port();
    }
    // The application, connected to the listener, writes `bytes`, which the relay echoes and
    // then ends, with small socket buffers on the way back (its own receive buffer and its
    // connection's send buffer): the echo stays queued in `local`, the connection's session,
    // which has seen its relay end. `connection` counts the listener's earlier connections.
    void EchoIntoSmallBuffersUntilTheRelayEnds(App& app, const std::string& bytes, std::shared_ptr<ProbedLocal>& local,
                                               std::size_t connection = 0)
    {
        ASSERT_TRUE(app.ok());
        const int small = 64 << 10;
        ASSERT_EQ(::setsockopt(app.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_->sessions().size() > connection; }, 20s));
        local = listener_->sessions()[connection];
        ASSERT_TRUE(p2ptest::WaitFor([&] { return local->set_send_buffer(small); }, 20s));
        ASSERT_TRUE(app.Write(bytes));
        ASSERT_TRUE(WaitLinks(connection + 1, [](const Json::Value& l) { return l["ended"].asBool(); }));
        ASSERT_TRUE(p2ptest::WaitFor(
            [&] { return Count(Log(), "<local_tcp_session_turn> stop CALL_BY_TURN_ERROR") > connection; }, 20s));
    }
    // The relay ends (after `total` bytes) while the application still has most of its echo
    // to read, and it reads on slowly (see RelayClosingDrainsAtTheApplicationsPaceAndLetsAStalledOneGo);
    // it gets every byte, then the end.
    void SlowReaderGetsTheWholeDrain(std::size_t total, std::chrono::milliseconds delay_stop)
    {
        constexpr std::size_t kStep = 32u << 10;
        constexpr auto kPause = 300ms;
        App app(port_, host_);
        const std::string bytes = Pattern(total, 15);
        std::shared_ptr<ProbedLocal> local;
        ASSERT_NO_FATAL_FAILURE(EchoIntoSmallBuffersUntilTheRelayEnds(app, bytes, local));
        // Its reads stop short of the last bytes until it has written again: the socket holds
        // them whatever the pace of either side.
        constexpr std::size_t kLeftInSocket = 32u << 10;
        std::string back;
        while (local->queued_bytes() > 0 && back.size() < total - kLeftInSocket && !local->stopped())
            ASSERT_TRUE(app.ReadPaced(std::min(total - kLeftInSocket, back.size() + kStep), back, kStep, kPause, 20s));
        ASSERT_TRUE(p2ptest::WaitFor([&] { return local->queued_bytes() == 0; }, 20s))
            << "the session wrote its whole queue";
        const auto queue_empty = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - queue_empty < delay_stop + delay_stop / 2 &&
               back.size() < total - kLeftInSocket)
            ASSERT_TRUE(app.ReadPaced(std::min(total - kLeftInSocket, back.size() + kStep / 4), back, kStep / 4,
                                      kPause, 20s));
        const std::size_t read_at_write = back.size();
        ASSERT_TRUE(app.Write("more"));
        EXPECT_TRUE(app.Read(total, back, 20s));
        EXPECT_LT(read_at_write, total) << "the application wrote while it still read";
        EXPECT_EQ(back.size(), total) << "every echoed byte";
        EXPECT_TRUE(back == bytes);
        EXPECT_TRUE(app.WaitEof(20s));
    }
    void TearDown() override
    {
        if (listener_)
            listener_->stop_sync();
        listener_.reset();
        TurnRelay::TearDown();
    }
    // Each application read its whole answer, then the end of stream.
    void ExpectEachAnswered(const std::vector<p2ptest::HalfCloseResult>& results,
                            const std::function<std::string(int)>& answer)
    {
        for (std::size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i].failure, "") << Compact(Links());
            EXPECT_TRUE(results[i].got == answer(static_cast<int>(i))) << results[i].got.size() << " bytes";
            EXPECT_TRUE(results[i].ended);
        }
    }
    std::shared_ptr<TurnListener> listener_;
    // The test listener and the device listen here, where no other test's connection can
    // reach them.
    const std::string host_ = p2ptest::OwnLoopbackAddress();
    int port_ = 0;
};

TEST_F(TurnLocal, BytesWrittenBeforeTheRelayIsReadyArriveFirstAndInOrder)
{
    Listen();
    relay_->set("pair_delay_ms", "300");
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    const std::string early = "early bytes, written while the relay is still pairing|";
    ASSERT_TRUE(app.Write(early.substr(0, 5)));
    ASSERT_TRUE(app.Write(early.substr(5)));
    ASSERT_TRUE(WaitLinks(1, [](const Json::Value& l) { return !l["protocol"].isNull(); }));
    const std::string late = Pattern(1 << 20, 1);
    ASSERT_TRUE(app.Write(late));
    std::string back;
    ASSERT_TRUE(app.Read(early.size() + late.size(), back));
    EXPECT_TRUE(back == early + late) << back.size();
    EXPECT_EQ(Links()[0]["protocol"].asString(), "https");
    app.Close();
    ASSERT_TRUE(WaitLinks(1, [](const Json::Value& l) { return l["ended"].asBool(); }));
    EXPECT_EQ(Count(Log(), "<client_manager_turn> stop CALL_BY_LOCAL_ERROR"), 1u);
}

TEST_F(TurnLocal, MoreThanTheMarkWrittenBeforeTheRelayIsReadyArrivesWhole)
{
    // Reading pauses at the mark while the relay pairs and goes on once it is ready.
    Listen();
    relay_->set("pair_delay_ms", "400");
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    const std::string data = Pattern(6u << 20, 3);
    std::thread write([&] { app.Write(data); });
    std::string back;
    const bool read = app.Read(data.size(), back, 20s);
    write.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

TEST_F(TurnLocal, ParallelConnectionsEachGetTheirOwnManagerAndRelayLink)
{
    Listen();
    constexpr int kConnections = 8;
    std::vector<std::thread> apps;
    std::atomic<int> good{0};
    for (int i = 0; i < kConnections; ++i)
        apps.emplace_back([&, i] {
            App app(port_, host_);
            const std::string data = Pattern(512 << 10, 10 + i);
            std::string back;
            if (app.ok() && app.Write(data) && app.Read(data.size(), back) && back == data)
                ++good;
        });
    for (auto& t : apps)
        t.join();
    EXPECT_EQ(good.load(), kConnections);
    ASSERT_TRUE(WaitLinks(kConnections, [](const Json::Value& l) { return l["ended"].asBool(); }));
    EXPECT_EQ(Links().size(), static_cast<unsigned>(kConnections));
    const std::string log = Log();
    EXPECT_EQ(Count(log, "<client_manager_turn> create"), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(Count(log, "<client_manager_turn> stop CALL_BY_LOCAL_ERROR"), static_cast<std::size_t>(kConnections));
}

TEST_F(TurnLocal, RelayClosingAfterTheHandshakeClosesTheApplication)
{
    Listen();
    relay_->set("close_after_bytes", "10");
    App app(port_, host_);
    ASSERT_TRUE(app.Write(std::string(100, 'x')));
    std::string back;
    ASSERT_TRUE(app.Read(10, back));
    EXPECT_EQ(back, std::string(10, 'x'));
    EXPECT_TRUE(app.WaitEof());
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return Log().find("<local_tcp_session_turn> stop CALL_BY_TURN_ERROR") != std::string::npos; }, 5s));
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return Count(Log(), "<client_manager_turn> stop CALL_BY_LOCAL_ERROR") == 1; }, 5s));
}

TEST_F(TurnLocal, RelayClosingRightAfterItsLastBytesLosesNothingForASlowApplication)
{
    // A device that answers and closes (an HTTP/1.0 server): what the relay delivered
    // before its close is all written to the application, even when the application is
    // still behind, and only then is the connection closed.
    Listen();
    const std::size_t total = 4u << 20;
    relay_->set("close_after_bytes", std::to_string(total));
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    const std::string bytes = Pattern(total, 9);
    ASSERT_TRUE(app.Write(bytes));
    std::this_thread::sleep_for(500ms);
    std::string back;
    ASSERT_TRUE(app.Read(total, back, 20s)) << back.size();
    EXPECT_TRUE(back == bytes);
    EXPECT_TRUE(app.WaitEof());
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return Count(Log(), "<client_manager_turn> stop CALL_BY_LOCAL_ERROR") == 1; }, 5s));
}

// The relay ends while the application has not yet taken the last bytes written to it,
// and then writes again: the connection is closed only once the application acknowledged
// every byte, since the application's next bytes would reset a connection closed before
// that, and the bytes still in its socket would be lost.
// An application that ends its sending after its bytes, at once or a second later, still
// gets the device's whole answer (the relay's echo) and then the device's close.
TEST_F(TurnLocal, AHalfCloseEndsOnlyTheApplicationsSending)
{
    Listen();
    const std::size_t total = 256u << 10;
    relay_->set("close_after_bytes", std::to_string(total));
    for (const auto shut_after : {0ms, 1000ms}) {
        SCOPED_TRACE(shut_after.count());
        App app(port_, host_);
        ASSERT_TRUE(app.ok());
        const std::string bytes = Pattern(total, 13);
        ASSERT_TRUE(app.Write(bytes));
        // The half-close is the case's stimulus; the answer waits unread meanwhile.
        std::this_thread::sleep_for(shut_after);
        ASSERT_TRUE(app.ShutWrite());
        std::string back;
        ASSERT_TRUE(app.Read(SIZE_MAX, back, 20s)) << back.size();
        EXPECT_TRUE(app.ended()) << "the device's close did not reach the application";
        EXPECT_EQ(back.size(), total);
        EXPECT_TRUE(back == bytes);
    }
}

// Applications that send their request and end their sending while their relays still pair,
// for four times as long as the device's silence may last, get their whole answers: the
// device's silence counts only once a connection has its path.
TEST_F(TurnLocal, AHalfCloseWaitsForItsRelay)
{
    constexpr auto kQuiet = 1000ms;
    constexpr int kApps = 3;
    listener_->quiet = kQuiet;
    Device device(host_);
    ASSERT_NE(device.port(), 0);
    relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
    relay_->set("pair_delay_ms", std::to_string(4 * kQuiet.count()));
    Listen();
    const auto answer = [](int i) { return Pattern(256u << 10, 50 + i); };
    ExpectEachAnswered(p2ptest::AnswerEachAfterHalfClose(port_, host_, device, kApps, answer, 20s), answer);
}

// The device answers four seconds after the application's half-close: within the library's
// own limit of the device's silence, so the answer arrives whole and then the device's close.
TEST_F(TurnLocal, ASlowDeviceAnswersLongAfterTheHalfClose)
{
    listener_->quiet.reset();
    Device device(host_);
    ASSERT_NE(device.port(), 0);
    relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
    Listen();
    const std::string answer = Pattern(64u << 10, 51);
    const auto r = p2ptest::AnswerAfterHalfClose(port_, host_, device, "GET /slow HTTP/1.0\r\n\r\n", answer, 4s, 20s);
    ASSERT_EQ(r.failure, "") << Compact(Links());
    EXPECT_TRUE(r.got == answer) << r.got.size() << " bytes";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(Count(Log(), "<app_end_quiet>"), 0u);
}

// After its request and half-close the application takes a large answer with a pause three
// times as long as the device's silence may last (and a drain's wait for a reader that takes
// nothing): meanwhile the relay holds the device back at the connection's mark, which is
// the library's doing, not the device's silence. The answer arrives whole; once the device
// has been silent for the limit after its last byte, the connection ends with one log line.
TEST_F(TurnLocal, ADeviceHeldBackAfterTheHalfCloseIsNotSilent)
{
    constexpr auto kQuiet = 1000ms;
    listener_->quiet = kQuiet;
    listener_->delay_stop = kQuiet;
    Device device(host_);
    ASSERT_NE(device.port(), 0);
    relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
    Listen();
    const std::string answer = Pattern(4u << 20, 52);
    // A small send buffer of the mapped connection: what the application leaves waits in the
    // session, which holds the relay back.
    const auto r = p2ptest::PauseInTheAnswerAfterHalfClose(
        port_, host_, device, "GET /large HTTP/1.0\r\n\r\n", answer, 256u << 10, 3 * kQuiet, 20s,
        [&] { EXPECT_TRUE(listener_->sessions()[0]->set_send_buffer(64 << 10)); });
    ASSERT_EQ(r.failure, "") << Compact(Links());
    EXPECT_TRUE(r.got == answer) << r.got.size() << " bytes";
    EXPECT_TRUE(r.ended) << "the device's silence after its last byte ends the connection";
    EXPECT_EQ(Count(Log(), "<app_end_quiet>"), 1u);
}

TEST_F(TurnLocal, RelayClosingKeepsTheConnectionUntilTheApplicationHasEveryByte)
{
    Listen();
    const std::size_t total = 512u << 10;
    relay_->set("close_after_bytes", std::to_string(total));
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !listener_->sessions().empty(); }, 20s));
    auto local = listener_->sessions()[0];
    // Room in the kernel for every echoed byte: the session's own queue empties while the
    // application reads nothing.
    local->set_send_buffer(static_cast<int>(total));
    const std::string bytes = Pattern(total, 12);
    ASSERT_TRUE(app.Write(bytes));
    ASSERT_TRUE(WaitLinks(1, [](const Json::Value& l) { return l["ended"].asBool(); }));
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return Log().find("<local_tcp_session_turn> stop CALL_BY_TURN_ERROR") != std::string::npos; }, 20s));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return local->queued_bytes() == 0; }, 20s));
    // A session that closes now does so at once; one that waits stays open.
    p2ptest::WaitFor([&] { return local->stopped(); }, 1s);
    ASSERT_TRUE(app.Write("more"));
    std::string back;
    EXPECT_TRUE(app.Read(total, back, 20s));
    EXPECT_EQ(back.size(), total) << "every echoed byte";
    EXPECT_TRUE(back == bytes);
}

// The relay ends while the application still has most of its answer to read, and the
// application reads on slowly, each pause shorter than the delay stop, all of them together
// several times longer. Once the session's own queue is empty, what is left waits in the
// connection's socket, unacknowledged; the application reads on slowly for longer than the
// delay stop, then writes again and reads the rest. The drain follows the reader: the
// session closes only once the application acknowledged every byte, since the
// application's next bytes would reset a connection closed before that, and the bytes still
// in its socket would be lost. A second application, which takes nothing after the relay's
// end, is let go after the delay stop with one log line.
TEST_F(TurnLocal, RelayClosingDrainsAtTheApplicationsPaceAndLetsAStalledOneGo)
{
    constexpr auto kDelayStop = 2000ms;
    listener_->delay_stop = kDelayStop;
    Listen();
    const std::size_t total = 512u << 10;
    relay_->set("close_after_bytes", std::to_string(total));
    {
        SCOPED_TRACE("slow reader");
        ASSERT_NO_FATAL_FAILURE(SlowReaderGetsTheWholeDrain(total, kDelayStop));
    }
    {
        SCOPED_TRACE("stalled reader");
        const std::size_t lines = Count(Log(), "<drain> the application took no byte");
        App app(port_, host_);
        const std::string bytes = Pattern(total, 16);
        std::shared_ptr<ProbedLocal> local;
        ASSERT_NO_FATAL_FAILURE(EchoIntoSmallBuffersUntilTheRelayEnds(app, bytes, local, 1));
        ASSERT_TRUE(p2ptest::WaitFor([&] { return Count(Log(), "<drain> the application took no byte") > lines; },
                                     10 * kDelayStop))
            << "let go";
        EXPECT_TRUE(app.WaitEof(20s)) << "closed";
        EXPECT_EQ(Count(Log(), "<drain> the application took no byte") - lines, 1u);
    }
}

// The same slow reader when the kernel refuses to show it (a sandbox denying netlink
// sockets): one line says so, and with only its window to show that it reads, the drain
// keeps every byte while they wait for it.
TEST_F(TurnLocal, RelayClosingDrainsASlowReaderTheKernelWillNotShowWhole)
{
    constexpr auto kDelayStop = 2000ms;
    const p2ptest::RefusedPeerLookup refused;
    listener_->delay_stop = kDelayStop;
    Listen();
    const std::size_t total = 512u << 10;
    relay_->set("close_after_bytes", std::to_string(total));
    ASSERT_NO_FATAL_FAILURE(SlowReaderGetsTheWholeDrain(total, kDelayStop));
    EXPECT_EQ(Count(Log(), vq_p2p::kPeerLookupRefusedLine), 1u);
    EXPECT_EQ(Count(Log(), "<drain> the application took no byte"), 0u);
}

// The relay ended while bytes for the application were still queued, and the application
// writes on without reading: the connection keeps none of it (no relay would carry it), so
// memory stays bounded however much the application writes; it still writes the device's
// last bytes whole and in order, and ends once the application has them.
TEST_F(TurnLocal, AConnectionWhoseRelayEndedKeepsNoMoreOfWhatItReadsAndEndsOnceTheApplicationHasEveryByte)
{
    Listen();
    // Under the mark at which the relay is held back: the relay's end reaches the connection.
    const std::size_t total = 512u << 10;
    relay_->set("close_after_bytes", std::to_string(total));
    App app(port_, host_);
    const std::string bytes = Pattern(total, 14);
    std::shared_ptr<ProbedLocal> local;
    ASSERT_NO_FATAL_FAILURE(EchoIntoSmallBuffersUntilTheRelayEnds(app, bytes, local));
    ASSERT_GT(local->queued_bytes(), 0u) << "bytes for the application still queued";
    // The application writes on, as fast as the connection takes it.
    const std::uint64_t resident = vqtest::StatusBytes("VmRSS");
    const std::string block(256u << 10, 'w');
    std::uint64_t written = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::send(app.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            written += static_cast<std::uint64_t>(n);
        std::this_thread::sleep_for(1ms);
    }
    RecordProperty("written_after_the_relay_ended", std::to_string(written));
    EXPECT_FALSE(local->stopped()) << "still draining";
    EXPECT_LE(vqtest::StatusBytes("VmHWM"), resident + (48u << 20))
        << "resident memory of the process; written " << written;
    // Another connection meanwhile is served.
    {
        App other(port_, host_);
        std::string echoed;
        EXPECT_TRUE(other.Write("other") && other.Read(5, echoed, 20s) && echoed == "other") << echoed;
    }
    std::string back;
    EXPECT_TRUE(app.Read(total, back, 20s));
    EXPECT_EQ(back.size(), total) << "every echoed byte";
    EXPECT_TRUE(back == bytes);
    EXPECT_TRUE(app.WaitEof(20s)) << "ended once the application had every byte";
}

TEST_F(TurnLocal, DeviceBytesAfterTheSynAckReachTheApplicationFirst)
{
    Listen();
    relay_->set("data_with_synack", "\"" + std::string("5353482d322e302d62616e6e65720d0a") + "\"");  // SSH-2.0-banner
    App app(port_, host_);
    std::string back;
    ASSERT_TRUE(app.Read(16, back));
    EXPECT_EQ(back, "SSH-2.0-banner\r\n");
    ASSERT_TRUE(app.Write("ping"));
    back.clear();
    ASSERT_TRUE(app.Read(4, back));
    EXPECT_EQ(back, "ping");
}

TEST_F(TurnLocal, GivenUpOrNeverReadyRelaysCloseTheApplication)
{
    listener_->ready_deadline = 500ms;
    Listen();
    // An empty server list: the manager gives up and the connection closes at once.
    Control({});
    {
        App app(port_, host_);
        ASSERT_TRUE(app.Write("lost?"));
        EXPECT_TRUE(app.WaitEof(5s));
    }
    // A relay that never pairs: closed at the deadline.
    Control({{"127.0.0.1", relay_->port(), 0}});
    relay_->set("mode", "\"never_pair\"");
    {
        const auto t0 = std::chrono::steady_clock::now();
        App app(port_, host_);
        ASSERT_TRUE(app.Write("waiting"));
        EXPECT_TRUE(app.WaitEof(5s));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
    }
    ASSERT_TRUE(WaitLinks(1, [](const Json::Value& l) { return l["ended"].asBool(); }));
    EXPECT_NE(Log().find("the relay is not ready in time"), std::string::npos);
}

// One direction stalled by a reader that does not read: the queue before it stays near
// the mark (one read more at most), and every byte arrives once the reader reads.
TEST_F(TurnLocal, SlowReaderOnEitherSideHoldsTheOtherBackWithoutLoss)
{
    constexpr std::size_t kBytes = 24u << 20;
    constexpr std::uint64_t kSlack = 512u << 10;
    Device device(host_);
    ASSERT_NE(device.port(), 0);
    relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
    Listen();
    std::size_t connection = 0;
    for (const bool slow_application : {true, false}) {
        SCOPED_TRACE(slow_application ? "slow application" : "slow device");
        App app(port_, host_);
        ASSERT_TRUE(app.ok());
        auto dev = device.Accept();
        ASSERT_TRUE(dev->ok()) << Compact(Links());
        App& writer = slow_application ? *dev : app;
        App& reader = slow_application ? app : *dev;
        const std::string data = Pattern(kBytes, slow_application ? 21 : 22);
        std::thread write([&] { writer.Write(data); });
        // The listener makes the next connection's session ahead of its accept.
        auto local = listener_->sessions().at(connection++);
        const std::uint64_t peak = Peak(
            [&] { return slow_application ? local->queued_bytes() : local->relay_queued(); }, 1500ms);
        EXPECT_LE(peak, vq_p2p::kRelayFlowMark + kSlack);
        EXPECT_GE(peak, vq_p2p::kRelayFlowMark / 2);  // the queue did fill up to its mark
        std::string back;
        const bool read = reader.Read(kBytes, back, 20s);
        write.join();
        ASSERT_TRUE(read);
        EXPECT_EQ(back.size(), kBytes);
        EXPECT_TRUE(back == data);
        app.Close();
        dev->Close();
    }
    ASSERT_TRUE(WaitLinks(2, [](const Json::Value& l) { return l["ended"].asBool(); }));
}

// At the bound, a connection whose application reads its answer slowly keeps its place
// however long each queued buffer takes to write, as does one whose application writes a
// byte now and then; each new connection is closed at once instead. Each way a slow
// reader's bytes are seen moving, alone: the reader takes them from the kernel, 512 bytes
// every 50 ms behind the system's receive buffer, whose window opens only in large steps
// (looked at each supervision tick), or a small kernel buffer takes each write in parts
// for a reader of 2 KiB every 50 ms behind a 16 KiB receive buffer (no supervision tick).
// The first way again with a reader whose socket is bound to an address of the host that is
// not a loopback one, and with a kernel that refuses to show the reader (one line says so,
// and the reader, which shows only its window, is kept while its bytes wait).
TEST_F(TurnLocal, ASlowReaderIsNeverIdleAtTheBound)
{
    constexpr auto kIdle = 2000ms;
    constexpr std::size_t kAnswer = 1u << 20;
    constexpr int kAttempts = 12;
    Device device(host_);
    ASSERT_NE(device.port(), 0);
    relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
    enum Reader { loopback, bound_to_the_host_address, unseen };
    struct Row {
        const char* name;
        int receive_buffer;  // 0: the system's
        std::size_t step;
        int send_buffer;
        std::chrono::milliseconds tick;
        Reader reader;
    };
    const Row rows[] = {
        {"the reader takes the bytes from the kernel", 0, 512, 1 << 20, 100ms, loopback},
        {"the kernel takes each write in parts", 16 << 10, 2048, 16 << 10, std::chrono::hours(1), loopback},
        {"a reader bound to the host's own address", 0, 512, 1 << 20, 100ms, bound_to_the_host_address},
        {"a kernel that will not show the reader", 0, 512, 1 << 20, 100ms, unseen}};
    const std::string host_address = p2ptest::HostNonLoopbackAddress();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.reader == bound_to_the_host_address && host_address.empty()) {
            RecordProperty("not_run", row.name);
            continue;
        }
        const p2ptest::RefusedPeerLookup refused(row.reader == unseen);
        if (listener_)
            listener_->stop_sync();
        listener_ = std::make_shared<TurnListener>(iot_);
        listener_->set_ip_and_port(host_, 0);
        listener_->max_clients = 2;
        listener_->idle_displace_after = kIdle;
        listener_->tick = row.tick;
        Listen();
        const std::size_t idle_lines = Count(Log(), "idle for");
        const std::size_t bound_lines = Count(Log(), "the bound of this listener");
        App reader(port_, host_, row.reader == bound_to_the_host_address ? host_address : "");
        ASSERT_TRUE(reader.ok());
        if (row.receive_buffer != 0)
            ASSERT_EQ(::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &row.receive_buffer, sizeof row.receive_buffer),
                      0);
        ASSERT_TRUE(reader.Write("GET /large HTTP/1.0\r\n\r\n"));
        auto reader_dev = device.Accept(20s);
        ASSERT_TRUE(reader_dev->ok()) << Compact(Links());
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_->sessions()[0]->set_send_buffer(row.send_buffer); }, 20s));
        const std::string answer = Pattern(kAnswer, 53);
        std::thread write([&] { reader_dev->Write(answer); });
        App trickler(port_, host_);
        ASSERT_TRUE(trickler.Write("GET /trickle HTTP/1.0\r\n"));
        auto trickler_dev = device.Accept(20s);
        ASSERT_TRUE(trickler_dev->ok());
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            while (!done && trickler.Write("a"))
                std::this_thread::sleep_for(kIdle / 4);
        });
        std::string got;
        std::atomic<bool> paced{true};
        std::thread read([&] {
            while (paced && got.size() < kAnswer && !reader.ended())
                reader.ReadPaced(got.size() + row.step, got, row.step, 50ms, 5s);
            reader.Read(kAnswer, got, 20s);
        });
        // New connections keep coming while the reader takes its answer.
        std::this_thread::sleep_for(kIdle);
        for (int i = 0; i < kAttempts; ++i) {
            App over(port_, host_);
            EXPECT_TRUE(over.ok() && over.WaitEof(5s)) << "closed at once";
            std::this_thread::sleep_for(kIdle / 4);
        }
        paced = false;
        read.join();
        done = true;
        trickle.join();
        if (got.size() < kAnswer)
            ::shutdown(reader_dev->fd(), SHUT_RDWR);  // frees a writer still blocked
        write.join();
        EXPECT_TRUE(got == answer) << got.size() << " bytes";
        EXPECT_EQ(Count(Log(), "idle for") - idle_lines, 0u);
        EXPECT_EQ(Count(Log(), "the bound of this listener") - bound_lines, static_cast<std::size_t>(kAttempts));
        EXPECT_EQ(Count(Log(), vq_p2p::kPeerLookupRefusedLine), row.reader == unseen ? 1u : 0u);
    }
}

// curl through the test listener and the relay to the device's web server (Python's
// standard library), a file down and the same file up, each checked by its SHA-256.
TEST_F(TurnLocal, CurlMovesAFileDownAndUpThroughTheRelay)
{
    if (!vqtest::HaveProgram("curl") || !vqtest::HaveProgram("sha256sum"))
        GTEST_SKIP() << "curl or sha256sum is not installed";
    constexpr std::uint64_t kBytes = 64ull << 20;
    constexpr std::uint32_t kSeed = 31;
    vqtest::TempDir dir;
    {
        std::ofstream out(dir.file("blob"), std::ios::binary);
        vq_p2p_test::byte_pattern pattern(kSeed);
        std::vector<std::uint8_t> chunk(1 << 20);
        for (std::uint64_t done = 0; done < kBytes; done += chunk.size()) {
            pattern.fill(chunk.data(), chunk.size());
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        }
        ASSERT_TRUE(out.good());
    }
    const std::string expected = vq_p2p_test::pattern_sha256(kSeed, kBytes);
    vq_p2p_test::child_process web({"/usr/bin/python3", p2ptest::PeersScript("http_device.py"), dir.path()});
    std::string line;
    ASSERT_TRUE(web.read_line(line, vq_p2p_test::kFirstLineMs)) << web.error_output();
    relay_->set("backends", "{\"https\": \"127.0.0.1:" + line + "\"}");
    Listen();
    const std::string base = "http://" + host_ + ":" + std::to_string(port_);

    int status = -1;
    vqtest::RunCapture({"curl", "-sS", "--max-time", "120", "-o", dir.file("down"), base + "/blob"}, &status);
    EXPECT_EQ(status, 0);
    const std::string down = vqtest::RunCapture({"sha256sum", dir.file("down")});
    EXPECT_EQ(down.substr(0, 64), expected);

    const std::string up =
        vqtest::RunCapture({"curl", "-sS", "--max-time", "120", "-T", dir.file("blob"), base + "/up"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(up, expected);
    ASSERT_TRUE(WaitLinks(2, [](const Json::Value& l) { return l["ended"].asBool(); }));
    const Json::Value links = Links();
    EXPECT_GE(links[0]["bytes_down"].asUInt64(), kBytes);
    EXPECT_GE(links[1]["bytes_up"].asUInt64(), kBytes);
}

// The mapping's own listener over the relay: a program that opens connection after
// connection and never reads what it asked for.
class TurnMapping : public TurnLocal {
protected:
    void Start(std::size_t bound, std::uint64_t cap, std::uint64_t min_share)
    {
        server_ = std::make_shared<vq_p2p::local_tcp_server>(kDevice, iot_, nullptr, vq_p2p::CALL_BY_TURN, nullptr,
                                                             std::vector<vq_p2p::_ip_addr_info_>{});
        server_->set_remote_port("auto");
        server_->on_client_made = [this](const std::shared_ptr<vq_p2p::tcp_client>& c) {
            auto local = std::static_pointer_cast<local_tcp_session_turn>(c);
            local->manager_second = 100ms;
            if (quiet_)
                local->app_end_quiet_limit = *quiet_;
            std::lock_guard<std::mutex> lock(made_mutex_);
            made_.push_back(c);
        };
        server_->max_clients = bound;
        server_->set_mapping_byte_cap(cap);
        server_->set_mapping_min_share(min_share);
        server_->set_ip_and_port(host_, 0);
        server_->start();
        ASSERT_TRUE(p2ptest::WaitFor([&] { return server_->listen_endpoint().port() != 0; }, 5s));
        port_ = server_->listen_endpoint().port();
    }
    void TearDown() override
    {
        if (server_)
            server_->stop_sync();
        server_.reset();
        {
            std::lock_guard<std::mutex> lock(made_mutex_);
            made_.clear();
        }
        TurnLocal::TearDown();
    }
    // Bytes queued for the applications across every connection object made.
    std::uint64_t Queued()
    {
        std::lock_guard<std::mutex> lock(made_mutex_);
        std::uint64_t sum = 0;
        for (const auto& c : made_)
            sum += c->queued_bytes();
        return sum;
    }
    // See AConnectionAnsweredAfterItsEndIsNotDisplacedFirst.
    void AnsweredConnectionStays(bool end_before_answer)
    {
        Device device(host_);
        ASSERT_NE(device.port(), 0);
        relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
        quiet_.reset();
        Start(2, vq_p2p::kMappingByteCap, vq_p2p::kMappingMinShare);
        server_->idle_displace_after = std::chrono::hours(1);
        const std::size_t ends = Count(Log(), "<keeps_after_peer_end>");
        const std::size_t bound_lines = Count(Log(), "the bound of this listener");
        const std::string request = "GET /answer HTTP/1.0\r\n\r\n";
        const std::string answer = Pattern(64u << 10, 61);
        App answered(port_, host_);
        ASSERT_TRUE(answered.Write(request));
        if (end_before_answer)
            ASSERT_TRUE(answered.ShutWrite());
        auto answered_dev = device.Accept(20s);
        ASSERT_TRUE(answered_dev->ok()) << Compact(Links());
        std::string got;
        ASSERT_TRUE(answered_dev->Read(request.size(), got, 20s));
        ASSERT_TRUE(answered_dev->Write(answer));
        std::string back;
        if (end_before_answer) {
            // Left in the kernel.
            ASSERT_TRUE(p2ptest::WaitFor([&] { return Queued() == 0; }, 20s)) << "the answer left the session's queue";
        } else {
            ASSERT_TRUE(answered.Read(answer.size(), back, 20s));
            ASSERT_TRUE(answered.ShutWrite());
        }
        // The closed one, unanswered.
        App closed(port_, host_);
        ASSERT_TRUE(closed.Write("x"));
        sockaddr_in own{};
        socklen_t len = sizeof own;
        ASSERT_EQ(::getsockname(closed.fd(), reinterpret_cast<sockaddr*>(&own), &len), 0);
        closed.Close();
        ASSERT_TRUE(p2ptest::WaitFor([&] { return Count(Log(), "<keeps_after_peer_end>") - ends == 2; }, 20s));
        App next(port_, host_);
        ASSERT_TRUE(next.Write("GET /next HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(p2ptest::WaitFor(
            [&] {
                return Log().find("close port " + std::to_string(ntohs(own.sin_port)) +
                                  " whose application ended its sending") != std::string::npos;
            },
            20s));
        App over(port_, host_);
        EXPECT_TRUE(over.ok() && over.WaitEof(5s)) << "closed at once";
        EXPECT_EQ(Count(Log(), "the bound of this listener") - bound_lines, 1u);
        EXPECT_EQ(Count(Log(), "whose application ended its sending"), 1u) << "the answered one never";
        EXPECT_TRUE(answered.Read(answer.size(), back, 20s));
        EXPECT_TRUE(back == answer);
        ASSERT_TRUE(answered_dev->Write("more"));
        EXPECT_TRUE(answered.Read(answer.size() + 4, back, 20s)) << "the answered connection goes on";
        EXPECT_FALSE(answered.ended());
    }
    std::shared_ptr<vq_p2p::local_tcp_server> server_;
    // Shorter than the library's (none: the library's own), as the test listener's.
    std::optional<std::chrono::milliseconds> quiet_{2000ms};
    std::mutex made_mutex_;
    std::vector<std::shared_ptr<vq_p2p::tcp_client>> made_;
};

// Never-reading applications beside one that reads: the mapping's budget holds back only
// those above their share of it (the first fills its own mark before the mapping is full,
// the others their shares), the reader gets its whole answer beside them, and past the
// bound a connection is closed at once and asks no relay.
TEST_F(TurnMapping, NeverReadingConnectionsHoldTheirSharesAReaderIsServedAndPastTheBoundOneIsClosed)
{
    constexpr std::size_t kNeverReading = 4;
    constexpr std::size_t kBound = kNeverReading + 1;
    constexpr std::uint64_t kCap = 1u << 20;
    constexpr std::uint64_t kShare = 256u << 10;
    // What each relay session may read beyond the mark before it sees it.
    constexpr std::uint64_t kSlack = kBound * (256u << 10);
    Device device(host_);
    ASSERT_NE(device.port(), 0);
    relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
    Start(kBound, kCap, kShare);
    const std::uint64_t resident = vqtest::StatusBytes("VmRSS");
    ASSERT_TRUE(vqtest::ResetPeakResident());
    // Each asks for a large answer and never reads it; the device writes until held back.
    std::vector<std::unique_ptr<App>> apps, devs;
    std::vector<std::thread> writers;
    // Frees writers held back by the mapping (also when a check fails).
    struct Join {
        std::vector<std::unique_ptr<App>>& devs;
        std::vector<std::thread>& writers;
        ~Join()
        {
            for (auto& d : devs)
                ::shutdown(d->fd(), SHUT_RDWR);
            for (auto& t : writers)
                t.join();
        }
    } join{devs, writers};
    const std::size_t creates = Count(Log(), "<client_manager_turn> create");
    const std::string chunk = Pattern(256u << 10, 41);
    for (std::size_t i = 0; i < kNeverReading; ++i) {
        apps.push_back(std::make_unique<App>(port_, host_));
        ASSERT_TRUE(apps.back()->ok());
        ASSERT_TRUE(apps.back()->Write("GET /large HTTP/1.1\r\n\r\n"));
        devs.push_back(device.Accept(20s));
        ASSERT_TRUE(devs.back()->ok()) << Compact(Links());
        writers.emplace_back([dev = devs.back().get(), &chunk] {
            while (dev->Write(chunk)) {
            }
        });
    }
    const std::uint64_t peak = Peak([&] { return Queued(); }, 2000ms);
    EXPECT_GE(peak, kCap) << "the queues filled the mapping";
    EXPECT_LE(peak, vq_p2p::kRelayFlowMark + (kNeverReading - 1) * kShare + kSlack) << "held to their shares";
    EXPECT_LE(server_->mapping_bytes(), vq_p2p::kRelayFlowMark + (kNeverReading - 1) * kShare + kSlack);
    // A reader beside them gets its whole answer.
    {
        App reader(port_, host_);
        ASSERT_TRUE(reader.ok());
        ASSERT_TRUE(reader.Write("GET /answer HTTP/1.1\r\n\r\n"));
        auto dev = device.Accept(20s);
        ASSERT_TRUE(dev->ok());
        const std::string answer = Pattern(3u << 20, 42);
        std::thread write([&] { dev->Write(answer); });
        std::string got;
        const bool read = reader.Read(answer.size(), got, 20s);
        ::shutdown(dev->fd(), SHUT_RDWR);
        write.join();
        EXPECT_TRUE(read && got == answer) << "the reader got " << got.size() << " bytes";
        reader.Close();
    }
    ASSERT_TRUE(p2ptest::WaitFor([&] { return server_->live_clients() == kNeverReading; }, 20s));
    // The bound is reached again.
    apps.push_back(std::make_unique<App>(port_, host_));
    ASSERT_TRUE(apps.back()->ok());
    ASSERT_TRUE(apps.back()->Write("GET /small HTTP/1.1\r\n\r\n"));
    devs.push_back(device.Accept(20s));
    ASSERT_TRUE(devs.back()->ok());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return server_->live_clients() == kBound; }, 20s));
    const std::size_t links = Links().size();
    const std::size_t log_lines = Count(Log(), "the bound of this listener");
    for (int i = 0; i < 20; ++i) {
        App over(port_, host_);
        ASSERT_TRUE(over.ok());
        over.Write("GET /large HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(over.WaitEof(5s)) << "closed at once";
    }
    EXPECT_EQ(Count(Log(), "the bound of this listener") - log_lines, 20u);
    EXPECT_EQ(Count(Log(), "<client_manager_turn> create") - creates, kBound + 1) << "no relay asked for a refused one";
    EXPECT_EQ(Links().size(), links);
    EXPECT_LE(vqtest::StatusBytes("VmHWM"), resident + (48u << 20)) << "resident memory of the process";
    // The program lets go: the next application is served.
    for (auto& a : apps)
        a->Close();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return server_->live_clients() == 0; }, 20s));
    EXPECT_EQ(server_->mapping_bytes(), 0u);
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    auto dev = device.Accept(20s);
    ASSERT_TRUE(dev->ok());
    ASSERT_TRUE(app.Write("ping"));
    std::string got;
    ASSERT_TRUE(dev->Read(4, got));
    EXPECT_EQ(got, "ping");
    ASSERT_TRUE(dev->Write("pong"));
    std::string back;
    ASSERT_TRUE(app.Read(4, back));
    EXPECT_EQ(back, "pong");
}

// A program that opens and resets connection after connection on the mapped port: each
// connection's relay manager asks the router for relay servers, at most the mapping's rate
// a second on average and its burst at once, however fast the program goes; a connection
// held back logs one line, once.
TEST_F(TurnMapping, AProgramChurningConnectionsAsksTheRouterAtABoundedRate)
{
    constexpr double kPerSecond = 4;
    constexpr double kBurst = 8;
    Start(128, vq_p2p::kMappingByteCap, vq_p2p::kMappingMinShare);
    const std::size_t creates = Count(Log(), "<client_manager_turn> create");
    const std::size_t waits = Count(Log(), "relay request waits for the mapping's rate");
    const auto start = std::chrono::steady_clock::now();
    int opened = 0;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        App app(port_, host_);
        ASSERT_TRUE(app.ok());
        app.Write("x");
        ASSERT_TRUE(p2ptest::WaitFor([&] { return server_->live_clients() > 0; }, 5s));
        app.Reset();
        ++opened;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return server_->live_clients() == 0; }, 20s));
    const std::size_t asked = Count(Log(), "<client_manager_turn> create") - creates;
    RecordProperty("connections", std::to_string(opened));
    RecordProperty("relay_requests", std::to_string(asked));
    EXPECT_GT(opened, 40) << "the program churned";
    // The last second's allowance too: the check runs after the last close.
    EXPECT_LE(static_cast<double>(asked), kBurst + kPerSecond * (seconds + 1)) << opened << " connections";
    EXPECT_GE(asked, 4u) << "requests went on";
    EXPECT_LE(Count(Log(), "relay request waits for the mapping's rate") - waits, static_cast<std::size_t>(opened));
}

// Four applications at once, each sending its request and ending its sending, on a mapping
// whose rate allows one router relay request a second: the later ones wait for the rate
// longer than the device's silence may last, each logging one line when its wait begins,
// and every one gets its whole answer.
TEST_F(TurnMapping, HalfClosedConnectionsWaitingForTheRelayRateAreServed)
{
    constexpr int kApps = 4;
    quiet_ = 1000ms;
    Device device(host_);
    ASSERT_NE(device.port(), 0);
    relay_->set("backends", "{\"https\": \"" + host_ + ":" + std::to_string(device.port()) + "\"}");
    Start(128, vq_p2p::kMappingByteCap, vq_p2p::kMappingMinShare);
    server_->set_relay_call_rate(1, 1);
    const std::size_t waits = Count(Log(), "relay request waits for the mapping's rate");
    const auto answer = [](int i) { return Pattern(64u << 10, 60 + i); };
    ExpectEachAnswered(p2ptest::AnswerEachAfterHalfClose(port_, host_, device, kApps, answer, 20s), answer);
    // The first asks at once; the others wait, unless a second passed between their starts.
    const std::size_t lines = Count(Log(), "relay request waits for the mapping's rate") - waits;
    EXPECT_LE(lines, static_cast<std::size_t>(kApps - 1));
    EXPECT_GE(lines, static_cast<std::size_t>(kApps - 2));
}

// A program that connects, sends a byte and closes, a hundred times a second, beside a
// client that asks the device's web server (Python's standard library) for a file every
// 200 ms: at the bound each new connection takes the place of one whose application ended
// its sending and got no answer since, the longest waiting first, with one log line; the
// client is served every time.
TEST_F(TurnMapping, ConnectionsClosedWithoutAnAnswerMakeRoomFirst)
{
    constexpr std::size_t kBound = 8;
    constexpr int kFetches = 10;
    vqtest::TempDir dir;
    const std::string body = "the file a well-behaved client asks for\n";
    {
        std::ofstream out(dir.file("ok"), std::ios::binary);
        out << body;
    }
    vq_p2p_test::child_process web({"/usr/bin/python3", p2ptest::PeersScript("http_device.py"), dir.path()});
    std::string line;
    ASSERT_TRUE(web.read_line(line, vq_p2p_test::kFirstLineMs)) << web.error_output();
    relay_->set("backends", "{\"https\": \"127.0.0.1:" + line + "\"}");
    quiet_.reset();
    Start(kBound, vq_p2p::kMappingByteCap, vq_p2p::kMappingMinShare);
    server_->idle_displace_after = std::chrono::hours(1);
    const std::size_t lines = Count(Log(), "whose application ended its sending");
    std::atomic<bool> churning{true};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        while (churning) {
            App app(port_, host_);
            if (app.ok() && app.Write("x"))
                ++churned;
            app.Close();
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return churned > static_cast<int>(2 * kBound); }, 20s));
    int served = 0;
    for (int i = 0; i < kFetches; ++i) {
        App client(port_, host_);
        std::string answer;
        if (client.Write("GET /ok HTTP/1.0\r\n\r\n") && client.Read(SIZE_MAX, answer, 20s) && client.ended() &&
            answer.find(" 200 ") != std::string::npos && answer.size() > body.size() &&
            answer.compare(answer.size() - body.size(), body.size(), body) == 0)
            ++served;
        std::this_thread::sleep_for(200ms);
    }
    churning = false;
    churn.join();
    RecordProperty("churned", std::to_string(churned.load()));
    EXPECT_EQ(served, kFetches);
    EXPECT_GE(Count(Log(), "whose application ended its sending") - lines, 1u);
}

// At a bound of two, a connection whose device answered after its application's last bytes
// is not one of those closed without an answer: a closed one without an answer makes room,
// then a new connection is closed at once, and the answered connection goes on. The
// application ends its sending either right after its request (its end of stream read after
// the answer or before it, as the reading pauses while the relay is on its way) or only once
// it has read the answer (the answer surely comes before the end of stream is read).
TEST_F(TurnMapping, AConnectionAnsweredAfterItsEndIsNotDisplacedFirst)
{
    AnsweredConnectionStays(true);
}

TEST_F(TurnMapping, AConnectionAnsweredBeforeItsEndIsReadIsNotDisplacedFirst)
{
    AnsweredConnectionStays(false);
}

// The mapping's queue of relay requests on a rate of twenty a second, one at once: the
// first starts at once, the others wait and each token starts one of them, in the order
// they came, about a twentieth of a second apart; one withdrawn never starts.
TEST(RelayCallQueue, EachTokenStartsOneWaiterInTheOrderTheyCame)
{
    constexpr double kPerSecond = 20;
    vq_p2p::io_service loop;
    ASSERT_EQ(loop.start(), 0);
    auto queue = std::make_shared<vq_p2p::relay_call_queue>(loop);
    queue->set_rate(kPerSecond, 1);
    std::mutex mutex;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> started;
    const auto start = [&](int id) {
        return [&, id] {
            std::lock_guard<std::mutex> lock(mutex);
            started.emplace_back(id, std::chrono::steady_clock::now());
        };
    };
    std::vector<bool> at_once;
    ASSERT_EQ(loop.sync_post([&] {
        for (int id = 1; id <= 6; ++id)
            at_once.push_back(queue->take_or_wait(id, start(id)));
        queue->withdraw(4);
    }), 0);
    EXPECT_EQ(at_once, (std::vector<bool>{true, false, false, false, false, false}));
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return started.size() == 4;
        },
        5s));
    // Nothing more comes: the withdrawn one never starts, and no waiter starts twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(3000 / kPerSecond)));
    std::size_t waiting = 1;
    loop.sync_post([&] { waiting = queue->waiting(); });
    loop.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(started.size(), 4u);
    std::vector<int> order;
    for (const auto& s : started)
        order.push_back(s.first);
    EXPECT_EQ(order, (std::vector<int>{2, 3, 5, 6}));
    EXPECT_EQ(waiting, 0u);
    for (std::size_t i = 1; i < started.size(); ++i)
        EXPECT_GE(started[i].second - started[i - 1].second, std::chrono::milliseconds(40)) << i;
}

TEST_F(TurnLocal, StopReasonAboveElevenIsUnknown)
{
    auto s = std::make_shared<local_tcp_session_turn>(kDevice, iot_, "auto");
    s->stop(12u);
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(Log().find("<local_tcp_session_turn> stop CALL_BY_UNKNOWN"), std::string::npos);
}

} // namespace

// ---- names: resolution order, waits between starts, a stop during resolution ----

// In a namespace pair with its own hosts file, where "relay.p2p.test" has two addresses,
// and its own resolver configuration, where a name outside the hosts file waits for a
// silent name server (one second).
class TurnNames : public HttpsFixture {
protected:
    void SetUp() override
    {
        static int s_cases = 0;
        SkipUnlessFirstCaseIn(ns_, s_cases);
        if (IsSkipped())
            return;
        // Before any thread of the library exists: the io threads are born inside.
        ASSERT_TRUE(ns_.EnterWithHosts({{"127.0.0.2", "relay.p2p.test"}, {"127.0.0.3", "relay.p2p.test"}}))
            << ns_.why();
        resolv_ = std::make_unique<vqtest::TempDir>();
        {
            std::ofstream out(resolv_->file("resolv.conf"));
            out << "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n";
        }
        ASSERT_EQ(::mount(resolv_->file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        started_ = true;
        relay_ = std::make_unique<p2ptest::PathSimulator>(std::vector<std::string>{
            "/usr/bin/python3", p2ptest::PeersScript("v0_relay.py"), "--bind", "0.0.0.0"});
        ASSERT_TRUE(relay_->ok()) << relay_->errors();
        relay_->set("mode", "\"never_pair\"");
        idle_iot_ = std::make_shared<client_manager_iot>();
        owner_ = std::make_shared<local_tcp_session_turn>(kDevice, idle_iot_, "auto");
    }
    void TearDown() override
    {
        for (auto& m : managers_)
            m->stop(vq_p2p::CALL_BY_STOP);
        if (!managers_.empty())
            managers_[0]->service().sync_post([] {});
        managers_.clear();
        owner_.reset();
        idle_iot_.reset();
        relay_.reset();
        if (started_)
            HttpsFixture::TearDown();
    }

    // A manager of the local kind whose IoT manager never runs (so its request goes
    // nowhere): the reply is handed over by the test.
    std::shared_ptr<client_manager_turn> Manager(const std::vector<std::tuple<std::string, int, int>>& servers)
    {
        auto m = std::make_shared<client_manager_turn>(kDevice, idle_iot_, "auto", owner_);
        m->second = 150ms;
        managers_.push_back(m);
        m->start();
        iot_turn::TurnInfo info;
        for (const auto& [ip, port, time] : servers) {
            auto* s = info.add_server_list();
            s->set_ip(ip);
            s->set_port(static_cast<std::uint32_t>(port));
            s->set_time(static_cast<std::uint32_t>(time));
        }
        info.set_uuid(Unhex(kTicketHex));
        m->handle_iot_response(std::move(info));
        return m;
    }
    std::vector<client_manager_turn::endpoint_record> Endpoints(const std::shared_ptr<client_manager_turn>& m)
    {
        std::vector<client_manager_turn::endpoint_record> out;
        m->service().sync_post([&] { out = m->endpoints(); });
        return out;
    }
    std::size_t Started(const std::shared_ptr<client_manager_turn>& m)
    {
        std::size_t n = 0;
        m->service().sync_post([&] { n = m->started_sessions(); });
        return n;
    }

    p2ptest::NetnsPair ns_;
    bool started_ = false;
    std::unique_ptr<vqtest::TempDir> resolv_;
    std::unique_ptr<p2ptest::PathSimulator> relay_;
    std::shared_ptr<client_manager_iot> idle_iot_;
    std::shared_ptr<local_tcp_session_turn> owner_;
    std::vector<std::shared_ptr<client_manager_turn>> managers_;
};

TEST_F(TurnNames, TwoAddressNameGivesThreeEndpointsStartedByTheServersWaits)
{
    const int port = relay_->port();
    auto m = Manager({{"relay.p2p.test", port, 1}, {"127.0.0.1", port, 0}});
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Started(m) == 3; }, 5s));
    const auto e = Endpoints(m);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].endpoint.address().to_string(), "127.0.0.2");
    EXPECT_EQ(e[1].endpoint.address().to_string(), "127.0.0.3");
    EXPECT_EQ(e[2].endpoint.address().to_string(), "127.0.0.1");
    EXPECT_EQ(e[0].time, 1u);
    EXPECT_EQ(e[1].time, 1u);
    EXPECT_EQ(e[2].time, 0u);
    // One "second" (150 ms) after each of the first two starts.
    EXPECT_GE(e[1].start_time - e[0].start_time, 140u);
    EXPECT_GE(e[2].start_time - e[1].start_time, 140u);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return relay_->stats()["connections"].asInt() == 3; }, 5s));

    // Time 0 everywhere: every endpoint starts in a row.
    auto quick = Manager({{"relay.p2p.test", port, 0}, {"127.0.0.1", port, 0}});
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Started(quick) == 3; }, 5s));
    const auto q = Endpoints(quick);
    EXPECT_LT(q[2].start_time - q[0].start_time, 100u);

    // A stop while a name is being resolved (the name server never answers) starts no
    // session, and the late completion finds the manager stopped.
    auto slow = Manager({{"slow.p2p.test", port, 0}});
    std::this_thread::sleep_for(300ms);
    slow->stop(vq_p2p::CALL_BY_STOP);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Started(slow), 0u);
    EXPECT_TRUE(Endpoints(slow).empty());
    EXPECT_EQ(relay_->stats()["connections"].asInt(), 6);
}

// The router repeats its list while the sessions of the first start: the repeat is
// ignored, so nothing is resolved or started beyond the first list's endpoints.
TEST_F(TurnNames, ARepeatedServerListIsIgnored)
{
    const int port = relay_->port();
    auto m = Manager({{"127.0.0.1", port, 5}, {"127.0.0.1", port, 0}});
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Started(m) == 1; }, 5s));
    iot_turn::TurnInfo again;
    for (int i = 0; i < 3; ++i) {
        auto* s = again.add_server_list();
        s->set_ip("127.0.0.1");
        s->set_port(static_cast<std::uint32_t>(port));
    }
    m->handle_iot_response(std::move(again));
    // The second of the first list starts after its wait of five "seconds" (750 ms).
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Started(m) == 2; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Endpoints(m).size(), 2u);
    EXPECT_EQ(Started(m), 2u);
}
