// A region's routing with recording IoT-session doubles: the initial list, requests
// queued, handed over or passed at once, readiness and failure reports, a newer expected
// version, removals, reports and the relay's punch wait. The list host is a closed port
// on loopback, so a fetch fails at once and never brings a list.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <json/json.h>

#include "p2p_library_fixture.h"
#include "support/idle_session.h"
#include "support/p2p_test_util.h"
#include "support/recording_iot_link.h"
#include "support/region_rig.h"
#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::RecordingIotFactory;
using p2ptest::RecordingIotLink;
using vq_p2p::session_iot_region;
using strings = std::vector<std::string>;

using RoutingSessionDouble = p2ptest::IdleSession;

// A region reply text, a region's list, and an initial list naming region `code`.
const auto& Reply = p2ptest::CompactJson;
const auto& List = p2ptest::RegionServerList;
// Initial takes the region code as decimal text, so "65" stands for region 'A', and the region's
// list as a text inside the outer JSON. List gives a value that must first go through Reply.
const auto& Initial = p2ptest::InitialServerList;

// Region 'A' is 65.
const std::string kListAB = Initial("65", Reply(List(7, {{"AB", "iot-ab.p2p.test"}, {"CD", "iot-cd.p2p.test"}})));

// The port is read while the acceptor still holds it. The acceptor closes on return, so nothing
// listens there afterwards and a connection is refused at once instead of waiting for a time-out.
unsigned short ClosedPort()
{
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, so the test depends on no fixed number.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Calls into a region go through On or Get, which have finished when they return: the tests read
// captured variables and results straight after. Settings such as tick_period are written
// directly, before the region is put to use.
class RegionRouting : public P2PLibraryFixture, protected p2ptest::RegionRig {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        OpenRig();
        region_ = MakeRegion();
    }
    void TearDown() override
    {
        // Regions are stopped while the base fixture is still up, the reverse of the order in
        // SetUp.
        StopRegions();
        P2PLibraryFixture::TearDown();
    }

    // Unlike SetUp, this leaves region_ alone, so a test that wants a fresh region must assign the
    // result itself.
    std::shared_ptr<session_iot_region> MakeRegion(char code = 'A')
    {
        auto r = std::make_shared<session_iot_region>(*io_, code, factory_);
        r->list_host = "127.0.0.1";
        r->list_port = ClosedPort();
        r->tick_period = 20ms;
        // Kept here as well, because tests point region_ at a new region while the former one
        // still exists and has to be stopped in TearDown.
        regions_.push_back(r);
        return r;
    }

    // A result of 0 does not tell a queued request from one handed to a session; both give 0.
    // Tests tell them apart by Queued() and the link's recorded calls. The option comes back as
    // the last number of the recorded "online" line.
    int Online(const std::shared_ptr<RoutingSessionDouble>& s, const std::string& id, int option = 3000)
    {
        return Get<int>([&] { return region_->get_id_online(s, id, option); });
    }
    // The index identifies the request later: remove_session_turn takes the same index and id to
    // withdraw it.
    int Turn(std::uint32_t index, const std::string& id)
    {
        return Get<int>([&] { return region_->get_turn_server_addr({{}, index, id}); });
    }
    int Stun(std::uint32_t index, const std::string& id, std::uint16_t port)
    {
        return Get<int>([&] { return region_->get_stun_server_addr({{}, index, id, port}); });
    }
    // Counts online, turn and stun requests together, for all OEMs.
    std::size_t Queued() { return Get<std::size_t>([&] { return region_->queued(); }); }
    bool Requesting() { return Get<bool>([&] { return region_->requesting(); }); }
};

// A text that is refused must leave the region as it was built, with sid 0 and no servers. That
// includes a list with a valid id but no usable server: {"id":7} does not raise sid to 7.
TEST_F(RegionRouting, InitialListCases)
{
    const std::string good = Reply(List(7, {{"AB", "iot-ab.p2p.test"}, {"0A", "iot-0a.p2p.test"}}));
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t sid;
        strings servers;
    };
    const Case cases[] = {
        {"empty text", "", 0, {}},
        {"not JSON", "{\"server_list\":", 0, {}},
        {"no server_list", Reply(List(7, {{"AB", "x"}})), 0, {}},
        {"server_list not an object", "{\"server_list\":[1]}", 0, {}},
        {"no entry for the region", Initial("66", good), 0, {}},
        {"the region's entry is not a text", "{\"server_list\":{\"65\":{\"id\":7,\"AB\":\"x\"}}}", 0, {}},
        {"the region's text is not JSON", Initial("65", "id=7"), 0, {}},
        {"id 0", Initial("65", Reply(List(0, {{"AB", "x"}}))), 0, {}},
        {"id only", Initial("65", Reply(List(7, {}))), 0, {}},
        {"members that are not texts", Initial("65", "{\"id\":7,\"AB\":5,\"CD\":[\"x\"],\"EF\":{}}"), 0, {}},
        {"a valid entry", Initial("65", good), 7, {"0A", "AB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh region, as a list taken earlier would remain and hide a refusal.
        // The valid entry must stay the last case, because the checks after the loop work on the
        // region it leaves behind, with version 7.
        region_ = MakeRegion();
        On([&] { region_->set_init_server_list(c.text); });
        EXPECT_EQ(Get<std::uint32_t>([&] { return region_->sid(); }), c.sid);
        EXPECT_EQ(Servers(), c.servers);
    }
    // Every entry carries the list's version, also one whose name sorts before "id".
    On([&] {
        for (const auto& [oem, entry] : region_->servers()) {
            EXPECT_EQ(entry.version, 7u) << oem;
            // Taking a list starts no session. The first request for an OEM does that.
            EXPECT_EQ(entry.session, nullptr);
        }
    });
    // An older list does not replace it; nothing was started or fetched.
    On([&] { region_->set_init_server_list(Initial("65", Reply(List(6, {{"EF", "x"}})))); });
    // Version 6 is below the held 7, so EF does not appear and both old entries stay.
    EXPECT_EQ(Servers(), (strings{"0A", "AB"}));
    EXPECT_TRUE(factory_->started().empty());
    EXPECT_FALSE(Requesting());
}

// The first two characters of an id choose the entry: "EFA0001" looks for EF, which kListAB lacks.
// The first region has not fetched yet, so the request starts a fetch at once; the second has just
// done so and must wait.
TEST_F(RegionRouting, AnUnknownOemQueuesAndFetchesUnlessAFetchStartedWithin11Seconds)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    EXPECT_EQ(Online(s, "EFA0001"), 0);
    EXPECT_EQ(Queued(), 1u);
    EXPECT_EQ(Fetches(), 1u);
    EXPECT_TRUE(factory_->started().empty());

    // Another region whose fetch was abandoned a moment ago: a request for an unknown
    // OEM waits for the tick instead of fetching.
    region_ = MakeRegion();
    // Three ticks of 20 ms let the fetch be given up after about 60 ms. request_interval keeps its
    // default, so the request below still falls well inside it.
    region_->request_ticks = 3;
    On([&] { region_->start(); });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !Requesting(); }, 5s));
    EXPECT_EQ(Turn(41, "EFA0001"), 0);
    EXPECT_FALSE(Requesting());
    // The one fetch counted is that of start(). The request added none, yet it is kept in the
    // queue.
    EXPECT_EQ(Fetches(), 1u);
    EXPECT_EQ(Queued(), 1u);
}

TEST_F(RegionRouting, AnEntryWithoutSessionStartsOneAndQueues)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    EXPECT_EQ(Online(s, "ABA0001"), 0);
    ASSERT_EQ(factory_->started().size(), 1u);
    const auto link = factory_->last("AB");
    // Three characters and 15 spaces make an id 18 characters wide, the same width as the padded
    // region_A in the log check of the last test.
    EXPECT_EQ(link->log_id, "ABA" + std::string(15, ' '));
    EXPECT_EQ(link->host, "iot-ab.p2p.test");
    EXPECT_EQ(link->sid, 7u);
    EXPECT_EQ(Turn(42, "ABA0002"), 0);
    EXPECT_EQ(Stun(43, "ABA0003", 50000), 0);
    EXPECT_EQ(factory_->started().size(), 1u) << "one session per entry";
    // One request of each kind waits, since the link has been started but has not reported ready.
    EXPECT_EQ(Queued(), 3u);
    EXPECT_TRUE(link->calls().empty());
    EXPECT_EQ(Fetches(), 0u);
}

TEST_F(RegionRouting, AReadySessionTakesRequestsAtOnce)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    Online(s, "ABA0001");
    const auto link = factory_->last("AB");
    link->set_ready(true);
    // The link is made ready before the region is told, as the notice is what hands over the
    // queue. An expected version of 0 raises no version question; a notice naming version 7, the
    // held one, is refused with -32 in a later test.
    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(0, true, link); }), 0);
    EXPECT_EQ(Online(s, "ABA0009", 1500), 0);
    EXPECT_EQ(Turn(42, "ABA0002"), 0);
    EXPECT_EQ(Stun(43, "ABA0003", 50000), 0);
    const std::string n = std::to_string(s->session_number());
    // The first line is the request that waited in the queue, with the default option 3000. The
    // other three were passed on directly, so nothing overtakes the waiting one.
    EXPECT_EQ(link->calls(), (strings{"online ABA0001 " + n + " 3000", "online ABA0009 " + n + " 1500",
                                      "turn ABA0002 42", "stun ABA0003 43 50000"}));
    EXPECT_EQ(Queued(), 0u);
    // The requester travels as a weak reference.
    const auto requests = link->online_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].session.lock(), s);
}

TEST_F(RegionRouting, ReadinessHandsOverEveryQueuedRequestOfThatOemOnly)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    Online(s, "ABA0001");
    Online(s, "CDA0001");
    Turn(42, "ABA0002");
    Turn(44, "CDA0002");
    Stun(43, "ABA0003", 50000);
    const auto ab = factory_->last("AB");
    const auto cd = factory_->last("CD");
    ASSERT_TRUE(ab && cd);
    EXPECT_EQ(Queued(), 5u);
    ab->set_ready(true);
    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(0, true, ab); }), 0);
    const std::string n = std::to_string(s->session_number());
    EXPECT_EQ(ab->calls(), (strings{"online ABA0001 " + n + " 3000", "turn ABA0002 42", "stun ABA0003 43 50000"}));
    EXPECT_TRUE(cd->calls().empty());
    // Three of the five requests were for AB, so the two for CD remain until their own link
    // reports.
    EXPECT_EQ(Queued(), 2u);

    // A session the region no longer holds gets nothing.
    const auto stranger = std::make_shared<RecordingIotLink>();
    // The result is 0 here too, so it does not show whether anything was handed over.
    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(0, true, stranger); }), 0);
    EXPECT_TRUE(stranger->calls().empty());
    EXPECT_EQ(Queued(), 2u);
}

TEST_F(RegionRouting, FailureErasesTheEntry)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    Online(s, "ABA0001");
    const auto ab = factory_->last("AB");
    // A failed link gives -1, while a version mismatch gives -32.
    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(0, false, ab); }), -1);
    EXPECT_EQ(Servers(), strings{"CD"});
    // Losing an entry does not fetch by itself; the next request for that OEM triggers it.
    EXPECT_EQ(Fetches(), 0u);
    // The OEM is unknown now: the next request fetches the list.
    Online(s, "ABA0002");
    EXPECT_EQ(Fetches(), 1u);
    // ABA0001 outlived the failure of its link and waits beside ABA0002 for a later list.
    EXPECT_EQ(Queued(), 2u);
}

TEST_F(RegionRouting, ANewerExpectedVersionStopsTheSessionsAndFetchesAtOnce)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    Online(s, "ABA0001");
    Online(s, "CDA0001");
    const auto ab = factory_->last("AB");
    const auto cd = factory_->last("CD");
    // This fetch opens the waiting interval, without which the immediate second fetch further down
    // would prove nothing.
    On([&] { region_->start(); });  // a fetch has just started (and fails)
    EXPECT_EQ(Fetches(), 1u);
    // The same or an older version keeps the list and fetches nothing; only the refused
    // link's entry is forgotten (the link ends itself), so that its requests are not left
    // waiting for it.
    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(7, true, cd); }), -32);
    EXPECT_EQ(Servers(), (strings{"AB"}));
    EXPECT_TRUE(cd->calls().empty());
    EXPECT_EQ(Fetches(), 1u);
    EXPECT_EQ(Get<std::uint32_t>([&] { return region_->sid(); }), 7u);

    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(9, true, ab); }), -32);
    EXPECT_EQ(ab->calls(), strings{"stop 12"});
    // CD's entry was already dropped by the refusal above, so the region no longer has this link
    // to stop.
    EXPECT_TRUE(cd->calls().empty());
    EXPECT_TRUE(Servers().empty());
    // The region adopts the announced version before it has any list of it. From then on a list of
    // version 7 counts as old, since 7 is below 9.
    EXPECT_EQ(Get<std::uint32_t>([&] { return region_->sid(); }), 9u);
    EXPECT_EQ(Fetches(), 2u) << "at once, within the 11 seconds";
    // A list of the old version is no longer taken.
    On([&] { region_->set_init_server_list(kListAB); });
    EXPECT_TRUE(Servers().empty());
}

// Queued requests are matched by number and id together. Two sessions ask for ABA0001 and two stun
// requests share index 43, so matching on one of the two alone would remove too much.
TEST_F(RegionRouting, RemovalsEraseQueuedRequestsAndReachTheSession)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    const auto other = std::make_shared<RoutingSessionDouble>();
    Online(s, "ABA0001");
    Online(other, "ABA0001");
    Turn(42, "ABA0002");
    Stun(43, "ABA0003", 1);
    Stun(43, "ABA0004", 2);
    EXPECT_EQ(Queued(), 5u);
    On([&] {
        region_->remove_session_base(s->session_number(), "ABA0001");
        region_->remove_session_turn(42, "ABA0002");
        region_->remove_session_stun(43, "ABA0004");
        region_->remove_session_stun(99, "EFA0001");  // no entry, nothing queued
    });
    EXPECT_EQ(Queued(), 2u);
    const auto ab = factory_->last("AB");
    // Removals are passed to the link even though it is not ready and was never given the
    // requests. The one for EFA0001 reaches no link, as EF has no entry.
    EXPECT_EQ(ab->calls(), (strings{"remove_base " + std::to_string(s->session_number()), "remove_turn 42",
                                    "remove_stun 43"}));
    // What stayed is handed over once the session is ready.
    ab->set_ready(true);
    On([&] { region_->connect_notify(0, true, ab); });
    const auto calls = ab->calls();
    // Three removals and then the two surviving requests make five calls, so the handed-over ones
    // sit at positions 3 and 4.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3], "online ABA0001 " + std::to_string(other->session_number()) + " 3000");
    EXPECT_EQ(calls[4], "stun ABA0003 43 1");
}

// The punch wait falls back to 2000 in four situations tried here: no list, an entry without a
// session, a session that is not ready, and another OEM whose session was not started.
TEST_F(RegionRouting, PunchWaitAndReportsNeedAReadySession)
{
    EXPECT_EQ(Get<std::uint32_t>([&] { return region_->turn_after_punch_timer("ABA0001"); }), 2000u);
    On([&] { region_->set_init_server_list(kListAB); });
    EXPECT_EQ(Get<std::uint32_t>([&] { return region_->turn_after_punch_timer("ABA0001"); }), 2000u);
    const auto s = std::make_shared<RoutingSessionDouble>();
    Online(s, "ABA0001");
    const auto ab = factory_->last("AB");
    // Set before the link is ready, so that the 2000 read further down shows that readiness
    // decides, not a missing value.
    ab->set_punch_time(1500);
    const auto report = [&] {
        On([&] {
            iot_punch::PunchState state;
            state.set_uuid("u1");
            region_->report_stun_log(std::move(state), "ABA0001");
            iot_turn::ReportLog log;
            log.set_iotid("ABA0001");
            region_->report_turn_log(std::move(log), "ABA0001");
            region_->report_turn_log(iot_turn::ReportLog(), "EFA0001");
        });
    };
    report();
    EXPECT_EQ(Get<std::uint32_t>([&] { return region_->turn_after_punch_timer("ABA0001"); }), 2000u);
    EXPECT_TRUE(ab->calls().empty()) << "dropped while not ready";
    ab->set_ready(true);
    On([&] { region_->connect_notify(0, true, ab); });
    report();
    EXPECT_EQ(Get<std::uint32_t>([&] { return region_->turn_after_punch_timer("ABA0001"); }), 1500u);
    EXPECT_EQ(Get<std::uint32_t>([&] { return region_->turn_after_punch_timer("CDA0001"); }), 2000u);
    const auto calls = ab->calls();
    // At least the handed-over online request and two reports. The report for EFA0001 has no entry
    // to go to, so the last two calls are those for AB.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 2], "report_stun u1");
    EXPECT_EQ(calls[calls.size() - 1], "report_turn ABA0001");
}

TEST_F(RegionRouting, AReplacedListStopsItsSessionsAndStopStopsAll)
{
    On([&] { region_->set_init_server_list(kListAB); });
    const auto s = std::make_shared<RoutingSessionDouble>();
    Online(s, "ABA0001");
    const auto ab = factory_->last("AB");
    On([&] { region_->set_init_server_list(Initial("65", Reply(List(8, {{"AB", "iot-ab2.p2p.test"}})))); });
    // A replaced list passes the same reason, 12, as a newer expected version does. stop() passes
    // on its caller's reason instead, which is 7 for CALL_BY_LOCAL_ERROR below.
    EXPECT_EQ(ab->calls(), strings{"stop 12"});
    EXPECT_EQ(Servers(), strings{"AB"});
    // The queued request starts the new entry's session once asked again... and stop
    // ends every session with its reason.
    Online(s, "ABA0002");
    const auto ab2 = factory_->last("AB");
    // The entry has the same name, but its session must be a new link carrying version 8, not the
    // stopped one.
    ASSERT_NE(ab2, ab);
    EXPECT_EQ(ab2->sid, 8u);
    On([&] { region_->stop(vq_p2p::CALL_BY_LOCAL_ERROR); });
    EXPECT_EQ(ab2->calls(), strings{"stop 7"});
    EXPECT_TRUE(Servers().empty());
    // Flushed first, so that lines still held in the logger's buffer are in the file when it is
    // read.
    if (auto l = vq_p2p::net_log::instance().logger())
        l->flush();
    const std::string log = p2ptest::ReadFile(v0_log_path());
    EXPECT_NE(log.find("type:sess_reg"), std::string::npos);
    EXPECT_NE(log.find("<session_iot_region> stop CALL_BY_LOCAL_ERROR"), std::string::npos);
    EXPECT_NE(log.find("id:region_A          "), std::string::npos);
}

}  // namespace
