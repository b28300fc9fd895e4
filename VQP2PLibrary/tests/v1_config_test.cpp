// The relay and punch configurations read from rendezvous replies: server lists and their
// bounds, refused replies with their log lines, every value's bound, the socket cap of the
// configuration, and the punch scheduling counts handed to the rendezvous manager.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "p2p_library_fixture.h"
#include "support/iot_stand_ins.h"
#include "support/p2p_test_util.h"
#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "v1/iot/rendezvous_port.h"
#include "v1/session/p2p_config.h"

namespace {

using namespace vq_p2p_v1;


// A reply that does not parse is reported with its text by an EXPECT, so the calling test goes on
// with whatever was left in the value.
Json::Value Reply(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(parse_json(text, v)) << text;
    return v;
}

// Flattens a list to ip and port pairs so that it can be compared whole, order included. The
// entries' time is dropped here, which is why tests that care about it read server_list directly.
std::vector<std::pair<std::string, int>> Servers(const std::vector<p2p_server_entry>& list)
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto& s : list)
        out.emplace_back(s.ip, s.port);
    return out;
}

// Two pieces of process-wide state are changed around each test: the rendezvous port, which gets a
// recording manager, and the descriptor limit, which is saved and put back. Without that, a limit
// set by one test would cap the socket numbers of the next.
class V1Config : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes up first and comes down last, so the port and the limit are
        // touched only while it is in place.
        P2PLibraryFixture::SetUp();
        manager_ = std::make_shared<p2ptest::RecordingManager>();
        set_rendezvous_port(manager_);
        saved_max_fd_ = global_config::instance().get_max_fd_number();
    }
    void TearDown() override
    {
        set_rendezvous_port(nullptr);
        // The getter gives -1 for no limit while the setter takes 0 for it, so a saved -1 goes
        // back as 0 and a saved 100 goes back as 100.
        global_config::instance().set_max_fd_number(saved_max_fd_ == -1 ? 0 : saved_max_fd_);
        P2PLibraryFixture::TearDown();
    }
    std::string Log() const
    {
        // Lines may still be buffered in the logger, so they are flushed before the file is read.
        // With no logger the file is read as it stands.
        if (auto l = log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v1_log_path());
    }
    // The log is written by its own thread: waits (bounded) for a line to arrive.
    bool LogHas(const std::string& text) const
    {
        // Each poll flushes and rereads the whole file, so the search covers everything logged so
        // far and not just what came since the last call.
        return p2ptest::WaitFor([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(3));
    }

    std::shared_ptr<p2ptest::RecordingManager> manager_;
    int saved_max_fd_ = -1;
};

// Every reply goes through both the relay and the punch configuration, which must agree on the
// result and on the kept servers. Entries are judged one by one: an empty or non-text ip, or a
// port that is not a number in 1..65535, drops that entry, and the reply is refused when none is
// left.
TEST_F(V1Config, ServerListsAcceptedAndRefused)
{
    using List = std::vector<std::pair<std::string, int>>;
    struct Row {
        const char* name;
        std::string reply;
        bool ok;
        List servers;
        const char* line; // the error line's tail, for refused replies
    } rows[] = {
        {"no member", R"({"uuid":"u"})", false, {}, "but_had_no_server_list_object"},
        {"not an object", R"([1,2])", false, {}, "but_had_no_server_list_object"},
        {"empty array", R"({"server_list":[]})", false, {}, "but_server_list_is_empty"},
        {"not an array", R"({"server_list":"10.0.0.1"})", false, {}, "but_server_list_is_empty"},
        {"all unusable",
         R"({"server_list":[{"ip":"","port":1},{"ip":"a","port":0},{"ip":"b","port":65536},{"ip":"c","port":70000},
             {"ip":"d","port":-1},{"ip":"e","port":"80"},{"ip":5,"port":80},{"port":80},{"ip":"f"},"x",7]})",
         false, {}, "but_server_list_is_empty"},
        {"two of three", R"({"server_list":[{"ip":"10.0.0.1","port":3478,"time":5},{"ip":"","port":1},
             {"ip":"10.0.0.2","port":65535,"time":6}]})",
         true, List{{"10.0.0.1", 3478}, {"10.0.0.2", 65535}}, nullptr},
        {"port 1", R"({"server_list":[{"ip":"h","port":1}]})", true, List{{"h", 1}}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both records are made anew for each row because init_iot_config appends to server_list;
        // a shared record would carry the servers of earlier rows.
        p2p_turn_config turn;
        p2p_stun_config stun;
        EXPECT_EQ(turn.init_iot_config("turn_tag", Reply(r.reply)), r.ok);
        EXPECT_EQ(stun.init_iot_config("stun_tag", Reply(r.reply)), r.ok);
        EXPECT_EQ(Servers(turn.server_list), r.servers);
        EXPECT_EQ(Servers(stun.server_list), r.servers);
        // Accepted rows have a null line and skip the log. For a refused one the text is put
        // together from the tag passed to init_iot_config and the tail, as in "[turn_tag]
        // <init_turn_info>, but_server_list_is_empty".
        if (r.line) {
            EXPECT_TRUE(LogHas(std::string("[turn_tag] <init_turn_info>, ") + r.line));
            EXPECT_TRUE(LogHas(std::string("[stun_tag] <init_stun_info>, ") + r.line));
        }
    }
    // Relay entries keep their time; punch entries have none.
    p2p_turn_config turn;
    ASSERT_TRUE(turn.init_iot_config("t", Reply(rows[5].reply)));
    EXPECT_EQ(turn.server_list[0].time, 5u);
    EXPECT_EQ(turn.server_list[1].time, 6u);
    p2p_stun_config stun;
    ASSERT_TRUE(stun.init_iot_config("s", Reply(rows[5].reply)));
    // The reply gave this entry time 5, yet the punch record leaves the field at 0.
    EXPECT_EQ(stun.server_list[0].time, 0u);
    // A refused punch reply reaches the manager with nothing.
    EXPECT_EQ(manager_->counts().size(), 3u); // the two usable rows and the check above
}

// The bound of 32 counts kept entries, not examined ones. Of 40 entries number 0 is unusable, 1 to
// 32 are kept and 33 to 39 are left out; counting examined entries would end the list at
// 10.1.0.31.
TEST_F(V1Config, AtMost32ServersInReplyOrder)
{
    Json::Value reply;
    for (int i = 0; i < 40; ++i) {
        Json::Value s;
        s["ip"] = "10.1.0." + std::to_string(i);
        s["port"] = i == 0 ? 0 : 1000 + i; // the first is skipped, so 1..32 are kept
        reply["server_list"].append(s);
    }
    p2p_turn_config turn;
    ASSERT_TRUE(turn.init_iot_config("t", reply));
    // This has to be an ASSERT, since front() and back() below are undefined on an empty vector.
    ASSERT_EQ(turn.server_list.size(), 32u);
    EXPECT_EQ(turn.server_list.front().ip, "10.1.0.1");
    EXPECT_EQ(turn.server_list.back().ip, "10.1.0.32");
}

// The four heartbeat values share an upper bound of 120000 and fall to 0 when they are not
// numbers, while create_time, uuid, random and id pass through as given.
TEST_F(V1Config, RelayValuesAndBounds)
{
    p2p_turn_config turn;
    ASSERT_TRUE(turn.init_iot_config("t", Reply(R"({"server_list":[{"ip":"r","port":443,"time":9}],
        "create_time":5000,"free_heartbeat_time":4294967296,"free_heartbeat_timeout":120001,
        "work_heartbeat_time":120000,"work_heartbeat_timeout":"30","report_log":true,
        "uuid":"uu","random":18446744073709551615,"id":"relay-7"})")));
    EXPECT_EQ(turn.create_time, 5000u);
    // The reply gave 4294967296, which is 2^32. Narrowed to 32 bits before the bound was applied
    // it would have become 0, so 120000 shows that the wide value is the one compared.
    EXPECT_EQ(turn.free_heartbeat_time, 120000u);
    EXPECT_EQ(turn.free_heartbeat_timeout, 120000u);
    EXPECT_EQ(turn.work_heartbeat_time, 120000u);
    EXPECT_EQ(turn.work_heartbeat_timeout, 0u); // text, not a number
    EXPECT_TRUE(turn.report_log);
    EXPECT_EQ(turn.uuid, "uu");
    // This is the largest unsigned 64-bit value; a detour through a signed integer or a double
    // would change it.
    EXPECT_EQ(turn.random, 18446744073709551615ull);
    EXPECT_EQ(turn.id, "relay-7");

    // Absent members give zero values, and so do members of the wrong type: report_log as the
    // number 1 is not true, and uuid as the number 3 is an empty text.
    p2p_turn_config bare;
    ASSERT_TRUE(bare.init_iot_config("t", Reply(R"({"server_list":[{"ip":"r","port":443}],"report_log":1,"uuid":3})")));
    EXPECT_EQ(bare.create_time, 0u);
    EXPECT_FALSE(bare.report_log);
    EXPECT_EQ(bare.uuid, "");
    EXPECT_EQ(bare.server_list[0].time, 0u);
}

TEST_F(V1Config, PunchValuesAndBounds)
{
    // Each row pins one rule. Retransmit drops zero, negative and text entries, brings 500000 down
    // to 120000 and becomes {50} when nothing is left. An mtu of 0 or none gives 1400, and others
    // are held in 576..1472, so 100 gives 576 and 9000 gives 1472. A send_packet_us of 0 gives
    // 200.
    struct Row {
        const char* name;
        // Spliced into the reply right after a comma, so it must not be empty; the rows for absent
        // members pass an unrelated "x":0 instead.
        std::string members;
        std::function<void(const p2p_stun_config&)> check;
    } rows[] = {
        {"retransmit zeros dropped", R"("retransmit":[0,30,0,60])",
         [](const auto& c) { EXPECT_EQ(c.retransmit, (std::vector<std::uint32_t>{30, 60})); }},
        {"retransmit only zero", R"("retransmit":[0])",
         [](const auto& c) { EXPECT_EQ(c.retransmit, (std::vector<std::uint32_t>{50})); }},
        {"retransmit absent", R"("x":0)",
         [](const auto& c) { EXPECT_EQ(c.retransmit, (std::vector<std::uint32_t>{50})); }},
        {"retransmit bounded and typed", R"("retransmit":[500000,"7",-3,40])",
         [](const auto& c) { EXPECT_EQ(c.retransmit, (std::vector<std::uint32_t>{120000, 40})); }},
        {"retransmit not an array", R"("retransmit":30)",
         [](const auto& c) { EXPECT_EQ(c.retransmit, (std::vector<std::uint32_t>{50})); }},
        {"mtu absent", R"("x":0)", [](const auto& c) { EXPECT_EQ(c.mtu_size, 1400u); }},
        {"mtu 0", R"("mtu_size":0)", [](const auto& c) { EXPECT_EQ(c.mtu_size, 1400u); }},
        {"mtu small", R"("mtu_size":100)", [](const auto& c) { EXPECT_EQ(c.mtu_size, 576u); }},
        {"mtu large", R"("mtu_size":9000)", [](const auto& c) { EXPECT_EQ(c.mtu_size, 1472u); }},
        {"mtu inside", R"("mtu_size":1200)", [](const auto& c) { EXPECT_EQ(c.mtu_size, 1200u); }},
        {"mtu edges", R"("mtu_size":576)", [](const auto& c) { EXPECT_EQ(c.mtu_size, 576u); }},
        {"send_packet_us 0", R"("send_packet_us":0)", [](const auto& c) { EXPECT_EQ(c.send_packet_us, 200u); }},
        {"send_packet_us set", R"("send_packet_us":10)", [](const auto& c) { EXPECT_EQ(c.send_packet_us, 10u); }},
        {"times_per_ip", R"("times_per_ip":100000)", [](const auto& c) { EXPECT_EQ(c.times_per_ip, 64512u); }},
        {"times_per_ip inside", R"("times_per_ip":64512)", [](const auto& c) { EXPECT_EQ(c.times_per_ip, 64512u); }},
        {"recv_buf", R"("recv_buf_per_stream":4194305)",
         [](const auto& c) { EXPECT_EQ(c.recv_buf_per_stream, 4194304u); }},
        {"recv_buf inside", R"("recv_buf_per_stream":65536)",
         [](const auto& c) { EXPECT_EQ(c.recv_buf_per_stream, 65536u); }},
        {"times", R"("create_time":1e3,"heartbeat_time":3000.5,"pair_timeout":999999999999,
             "dev_heartbeat_timeout":120001,"client_heartbeat_timeout":15000,"work_heartbeat_timeout":-5)",
         [](const auto& c) {
             // The reply wrote 1e3: a number in exponent form counts when its value is whole.
             EXPECT_EQ(c.create_time, 1000u);
             // 999999999999 does not fit in 32 bits and still ends at the bound rather than at its
             // low bits.
             EXPECT_EQ(c.pair_timeout, 120000u);
             EXPECT_EQ(c.heartbeat_time, 0u); // a fraction is no count
             EXPECT_EQ(c.dev_heartbeat_timeout, 120000u);
             EXPECT_EQ(c.client_heartbeat_timeout, 15000u);
             // A negative value becomes 0; wrapped to unsigned, -5 would be 4294967291 and would
             // then end at 120000.
             EXPECT_EQ(c.work_heartbeat_timeout, 0u);
         }},
        {"others", R"("report_log":true,"max_punch_same":3,"uuid":"pu","random":42,"max_stream_per_stun":8,
             "easy_punch_count_same_time":5,"batch_punch_interval_time":30)",
         [](const auto& c) {
             // These values all lie inside their bounds and come through unchanged; the batch
             // interval of 30, for one, is under the 120 that the next row runs into.
             EXPECT_TRUE(c.report_log);
             EXPECT_EQ(c.max_punch_same, 3u);
             EXPECT_EQ(c.uuid, "pu");
             EXPECT_EQ(c.random, 42u);
             EXPECT_EQ(c.max_stream_per_stun, 8u);
             EXPECT_EQ(c.easy_punch_count_same_time, 5u);
             EXPECT_EQ(c.batch_punch_interval_time, 30u);
         }},
        {"batch interval bounded", R"("batch_punch_interval_time":86400)",
         [](const auto& c) { EXPECT_EQ(c.batch_punch_interval_time, 120u); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        p2p_stun_config stun;
        // For the "mtu 0" row the text built here is
        // {"server_list":[{"ip":"s","port":3478}],"mtu_size":0}. The one usable server is needed,
        // as a reply without any is refused.
        ASSERT_TRUE(
            stun.init_iot_config("s", Reply(R"({"server_list":[{"ip":"s","port":3478}],)" + r.members + "}")));
        r.check(stun);
    }
}

// The limit is looked up when a reply is read, so the same reply asking for 300 sockets gives 300
// with no limit and 100 under a limit of 100. A request below the limit, 50, is left alone.
TEST_F(V1Config, SocketNumberCappedByTheConfiguredDescriptorLimit)
{
    const std::string reply = R"({"server_list":[{"ip":"s","port":3478}],"socket_number":300})";
    global_config::instance().set_max_fd_number(0); // no limit
    p2p_stun_config free;
    ASSERT_TRUE(free.init_iot_config("free", Reply(reply)));
    EXPECT_EQ(free.socket_number, 300u);

    global_config::instance().set_max_fd_number(100);
    p2p_stun_config capped;
    ASSERT_TRUE(capped.init_iot_config("capped", Reply(reply)));
    EXPECT_EQ(capped.socket_number, 100u);
    EXPECT_TRUE(LogHas("[capped] <init_stun_info>, set_max_fd_from_300_to_100"));
    // The free reply was read before the capped one, whose line has just been waited for, so one
    // look at the log is enough to show that no such line was written for it.
    EXPECT_EQ(Log().find("[free] <init_stun_info>, set_max_fd_from"), std::string::npos);

    p2p_stun_config below;
    ASSERT_TRUE(below.init_iot_config("below", Reply(R"({"server_list":[{"ip":"s","port":3478}],"socket_number":50})")));
    EXPECT_EQ(below.socket_number, 50u);
}

// Each accepted punch reply hands the manager one pair, the easy punch count and then the batch
// interval. The relay reply carries a count of 99 and still adds no pair.
TEST_F(V1Config, PunchCountsReachTheManagerEachTime)
{
    p2p_stun_config first;
    ASSERT_TRUE(first.init_iot_config(
        "s", Reply(R"({"server_list":[{"ip":"s","port":1}],"easy_punch_count_same_time":12,"batch_punch_interval_time":45})")));
    p2p_stun_config second;
    ASSERT_TRUE(second.init_iot_config("s", Reply(R"({"server_list":[{"ip":"s","port":1}]})")));
    p2p_turn_config relay;
    ASSERT_TRUE(relay.init_iot_config(
        "t", Reply(R"({"server_list":[{"ip":"s","port":1}],"easy_punch_count_same_time":99})")));
    // The second reply names neither value and is passed on as {0, 0}; the 12 and 45 of the first
    // reply are not carried over.
    EXPECT_EQ(manager_->counts(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{12, 45}, {0, 0}}));
}

// Reading a second reply into the same record adds to its list instead of replacing it, and a
// refused reply leaves the list as it was: {a}, still {a}, then {a, b}. Callers who want just the
// latest servers need a fresh record.
TEST_F(V1Config, ServerListIsAppendedToAFreshRecord)
{
    p2p_turn_config turn;
    ASSERT_TRUE(turn.init_iot_config("t", Reply(R"({"server_list":[{"ip":"a","port":1}]})")));
    EXPECT_FALSE(turn.init_iot_config("t", Reply(R"({"server_list":[]})")));
    ASSERT_TRUE(turn.init_iot_config("t", Reply(R"({"server_list":[{"ip":"b","port":2}]})")));
    EXPECT_EQ(Servers(turn.server_list), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
}

} // namespace
