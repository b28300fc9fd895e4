// The tunnel adapter over a stand-in agent (tunnel_fake_agent.h): port allocation, the
// texts the agent receives, the mapping worker and its reports, stops in every phase,
// callbacks that stop their own connection, events, the online check, the hints and the
// media-port query against a small Python service. One case per process (the connection
// ids are process-wide).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_test_util.h"
#include "py_peer.h"
#include "tunnel_fake_agent.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"
#include "vq_tunnel/Singleton.h"
#include "vq_tunnel/VQP2PTunnel.h"
#include "vq_tunnel/tunnel_texts.h"

namespace {

using namespace std::chrono_literals;
using tunneltest::FakeAgent;
using vqnet::CVQP2PTunnel;
using vqnet::VQP2PTunnelEvent;
using vqnet::VQP2PTunnelParam;
using vqnet::VQP2PTunnelParamV1;
using vqnet::VQP2PTunnelResult;

// An upper bound, not an expected duration. The waits below return as soon as their condition
// holds, so the 20 s are spent only when something fails to happen.
constexpr auto kWait = 20s;

// Gives a null value when the text is not valid JSON, so a malformed text shows up as a failed
// isObject() or a failed comparison in the caller rather than as an exception.
Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The end pointer comes from size(), so the parser sees the whole string and does not depend
    // on a terminator.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        return Json::Value(Json::nullValue);
    return value;
}

// Looks at the raw bytes of a record, so a field the test does not name is checked too. A size of
// 0 gives true.
bool AllZero(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// Counts this process's threads through procfs, where each thread has one directory named after
// its id. Gives 0 if the directory cannot be opened.
int ThreadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        // The entries "." and ".." are no threads; a name starting with a dot is therefore not
        // counted.
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// What one caller sees: result reports and events, with an optional action run inside
// each callback. Its address travels as the request's user data and, through a shared
// reference, as the request's weak reference.
class Caller {
public:
    // A copy of what one result callback received, so the test can look at it after the callback
    // has returned. The thread id shows where the callback ran.
    struct Report {
        unsigned port;
        VQP2PTunnelResult result;
        std::thread::id thread;
    };
    // The texts are copied out of the event record, because the record's pointers need not outlive
    // the callback. A null text becomes an empty string, so regions_null keeps the difference for
    // regions.
    struct Event {
        std::uint8_t is_relay;
        std::uint16_t app_port;
        std::string regions, current_region;
        bool regions_null;
        bool owner_matches;
        std::thread::id thread;
    };

    // A plain function pointer carries no object, so the Caller is found again from the address
    // that Request() stored in user_data. The Caller must therefore outlive each connection that
    // can still report to it.
    static void OnResult(unsigned port, const void* record)
    {
        const auto* result = static_cast<const VQP2PTunnelResult*>(record);
        auto* self = reinterpret_cast<Caller*>(static_cast<std::uintptr_t>(result->user_data));
        self->Took(port, *result);
    }

    // Finds the Caller through the weak reference instead of user_data. Once the Caller and its
    // self_ are gone, lock() gives null and the event is dropped.
    static void OnEvent(unsigned, const void* record)
    {
        const auto* event = static_cast<const VQP2PTunnelEvent*>(record);
        std::shared_ptr<void> owner = event->owner.lock();
        if (!owner)
            return;
        static_cast<Caller*>(owner.get())->Saw(*event, owner);
    }

    // A V1 request for `id` with both callbacks, this caller as user data and owner.
    VQP2PTunnelParamV1 Request(const std::string& id, std::uint32_t protocols = vqnet::kTunnelProtoMedia,
                               std::uint16_t device_port = 0)
    {
        // The empty braces zero the whole record. Fields not set below stay 0, and a short id is
        // followed by NUL bytes.
        VQP2PTunnelParamV1 request{};
        // Copies at most the size of the field. An id of 63 characters leaves one NUL, while one
        // of 64 fills the field with no terminator, which the test of bad ids makes use of.
        std::memcpy(request.id, id.data(), std::min(id.size(), sizeof(request.id)));
        request.device_port = device_port;
        request.user_data = reinterpret_cast<std::uintptr_t>(this);
        request.result_callback = &Caller::OnResult;
        request.event_callback = &Caller::OnEvent;
        request.protocols = protocols;
        // Stored as a weak reference: the request alone does not keep the pointer alive.
        request.owner = self_;
        return request;
    }

    // Here n is the total since this Caller was made, not the number of new reports, because
    // reports_ is never cleared. To wait for one more, read the count before the start and pass
    // count + 1. False after 20 s.
    bool WaitReports(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kWait, [&] { return reports_.size() >= n; });
    }
    // Counts from the making of the Caller too, and shares the condition variable with
    // WaitReports; the predicate sorts out wakeups meant for the other.
    bool WaitEvents(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kWait, [&] { return events_.size() >= n; });
    }
    // Hands out a copy taken under the lock, so a test can walk through it while a worker adds
    // further reports.
    std::vector<Report> reports()
    {
        std::lock_guard<std::mutex> lock(m_);
        return reports_;
    }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }

    // Run inside the result / event callback (on the callback's thread).
    std::function<void(unsigned port, const VQP2PTunnelResult&)> on_result;
    // Both actions are read without m_, so set or clear them only while no callback of this Caller
    // can be running.
    std::function<void()> on_event;

    // The deleter does nothing, because the Caller is owned by the test, on its stack or in a
    // unique_ptr. The pointer exists so that a weak reference can be formed; it expires when the
    // Caller is destroyed.
    std::shared_ptr<Caller> self_{this, [](Caller*) {}};

private:
    // The action runs first and without the lock. It may thus block or call into the adapter while
    // other threads still read the lists, and a report that WaitReports() has seen means that its
    // action has finished.
    void Took(unsigned port, const VQP2PTunnelResult& result)
    {
        if (on_result)
            on_result(port, result);
        std::lock_guard<std::mutex> lock(m_);
        reports_.push_back({port, result, std::this_thread::get_id()});
        cv_.notify_all();
    }
    // Keeps the same order as Took(): action first, then the record, so a counted event has its
    // action behind it.
    void Saw(const VQP2PTunnelEvent& event, const std::shared_ptr<void>& owner)
    {
        if (on_event)
            on_event();
        std::lock_guard<std::mutex> lock(m_);
        // Building a std::string from a null pointer is undefined, hence the two fallbacks to an
        // empty text.
        events_.push_back({event.is_relay, event.app_port, event.regions ? event.regions : "",
                           event.current_region ? event.current_region : "", event.regions == nullptr,
                           owner.get() == this, std::this_thread::get_id()});
        cv_.notify_all();
    }

    // Guards reports_ and events_. One condition variable serves waiters for either list, which is
    // why the callbacks notify all of them.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
    std::vector<Event> events_;
};

// Takes the request by value so that the result of Request() can be passed directly, although the
// adapter wants a pointer. That pointer is valid only during the call.
long StartV1(CVQP2PTunnel& tunnel, VQP2PTunnelParamV1 request)
{
    return tunnel.StartGetIPAndPortV1(&request);
}

// Waits until `done` holds; false after 20 s.
bool Eventually(const std::function<bool()>& done)
{
    // The steady clock is not moved by changes of the system time. The condition is tested before
    // the deadline, so it is asked at least once, and then about every 5 ms.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The agent is one object shared by the process, so its records and switches are reset before each
// test, while the adapter belongs to the fixture and is made by the test once the agent is
// prepared.
class NetTunnel : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        FakeAgent::get().Reset();
    }
    void TearDown() override
    {
        // Released before the adapter is destroyed, so that no worker is still parked in a held
        // agent call when the destructor has to finish with it.
        FakeAgent::get().Release();
        tunnel_.reset();
        vqnettest::ResetNetLibrary();
    }

    // The adapter starts the agent in its constructor, so settings and agent results that should
    // affect the start must be in place before this call. A second call builds the new adapter
    // before the old one is destroyed; a test that wants them apart resets tunnel_ first.
    CVQP2PTunnel& Make()
    {
        tunnel_ = std::make_unique<CVQP2PTunnel>(nullptr, FakeAgent::Calls());
        return *tunnel_;
    }

    // Starts `request` and waits for its one report.
    Caller::Report StartAndWait(Caller& caller, VQP2PTunnelParamV1 request)
    {
        // Read before the start, because the worker may report before the start has even returned.
        // The result is the Caller's newest report, so no other connection of the same Caller may
        // be about to report. After a timeout it is an older report or a zeroed one, with the
        // expectation already failed.
        const std::size_t before = caller.reports().size();
        const long conn = tunnel_->StartGetIPAndPortV1(&request);
        EXPECT_NE(conn, 0);
        EXPECT_TRUE(caller.WaitReports(before + 1));
        const auto reports = caller.reports();
        return reports.empty() ? Caller::Report{} : reports.back();
    }

    FakeAgent& agent() { return FakeAgent::get(); }

    // References returned by Make() point here and dangle after a reset(). Tests reset it
    // themselves when they check what the destructor does or when a Caller on their stack must
    // outlive it.
    std::unique_ptr<CVQP2PTunnel> tunnel_;
};

// A view into the port list, to put a port into it twice or crowd it.
class PortListTunnel : public CVQP2PTunnel {
public:
    PortListTunnel() : CVQP2PTunnel(nullptr, FakeAgent::Calls()) {}
    // Appends without looking for the port first, so the same port can stand in the list twice.
    void Hold(std::uint16_t port)
    {
        std::lock_guard<std::mutex> lock(m_portMutex);
        m_usedPorts.push_back(port);
    }
};

TEST_F(NetTunnel, ConnectionIdsAreOneTwoThreeAndAStartWithoutWorkerGivesZero)
{
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    for (long expected : {1L, 2L, 3L}) {
        auto request = caller.Request("DEV" + std::to_string(expected));
        EXPECT_EQ(tunnel.StartGetIPAndPortV1(&request), expected);
    }
    // The three workers must be done before the agent is switched to failing, and the count of
    // exactly three session texts below depends on it as well.
    ASSERT_TRUE(caller.WaitReports(3));
    // No worker can be started: 0, and no entry stays behind that nobody could stop.
    agent().post_result = -1;
    auto request = caller.Request("DEV4");
    EXPECT_EQ(tunnel.StartGetIPAndPortV1(&request), 0);
    // The three earlier connections still have their entries; the failed start added none.
    EXPECT_EQ(tunnel.entry_count(), 3u);
    EXPECT_EQ(agent().SessionTexts().size(), 3u);
    agent().post_result = 0;
    for (long conn : {1L, 2L, 3L})
        EXPECT_EQ(tunnel.StopGetIPAndPort(conn), 1);
    EXPECT_EQ(tunnel.entry_count(), 0u);
    EXPECT_EQ(tunnel.connected_agent_count(), 0);
    EXPECT_TRUE(tunnel.used_ports().empty());
    // The failed start used up id 4 although it returned 0, so the next id is 5.
    EXPECT_EQ(CVQP2PTunnel::GenerateConnID(), 5);
}

TEST_F(NetTunnel, PortListCases)
{
    // The lists are compared as vectors, so order counts. In the third case, releasing 12000 from
    // {12000, 13000, 12000} removes the first occurrence and leaves {13000, 12000}.
    struct Case {
        const char* name;
        std::vector<std::uint16_t> held;
        std::uint16_t release;
        std::vector<std::uint16_t> left;
    } cases[] = {
        {"release 0 changes nothing", {12000, 13000}, 0, {12000, 13000}},
        {"release of an unknown port changes nothing", {12000}, 14000, {12000}},
        {"one of two occurrences goes", {12000, 13000, 12000}, 12000, {13000, 12000}},
        {"the only occurrence goes", {12000, 13000}, 13000, {12000}},
    };
    for (const Case& c : cases) {
        PortListTunnel tunnel;
        for (std::uint16_t port : c.held)
            tunnel.Hold(port);
        tunnel.ClearPortFromVec(c.release);
        EXPECT_EQ(tunnel.used_ports(), c.left) << c.name;
    }
}

TEST_F(NetTunnel, TenThousandPortsInRangeNeverFiftyThousandNeverHeldTwice)
{
    CVQP2PTunnel& tunnel = Make();
    // The test's own picture of the ports in use, kept in step with the adapter's list and
    // compared with it at the end.
    std::set<std::uint16_t> held;
    for (int i = 0; i < 10000; ++i) {
        const std::uint16_t port = tunnel.GetAvailablePort();
        ASSERT_GE(port, CVQP2PTunnel::kPortLow);
        ASSERT_LE(port, CVQP2PTunnel::kPortHigh);
        ASSERT_NE(port, 50000);
        // insert() gives false in its second member when the port is already in the set, which
        // would mean it was handed out while still held.
        ASSERT_TRUE(held.insert(port).second) << port << " was still held";
        // Every third port goes back; it may be handed out again.
        if (i % 3 == 0) {
            tunnel.ClearPortFromVec(port);
            held.erase(port);
        }
    }
    const auto list = tunnel.used_ports();
    // With i running from 0 to 9999, 3334 ports go back and 6666 stay held. Comparing sets alone
    // would hide a port listed twice; the equal sizes rule that out.
    EXPECT_EQ(std::set<std::uint16_t>(list.begin(), list.end()), held);
    EXPECT_EQ(list.size(), held.size());
    // The draws spread over the range (a clock-seeded generator repeats within a millisecond).
    EXPECT_GT(*held.rbegin() - *held.begin(), 40000);
}

TEST_F(NetTunnel, ACrowdedPortListGivesTheFreePortsThenZero)
{
    PortListTunnel tunnel;
    const std::set<std::uint16_t> free_ports = {10000, 33333, 60000};
    // Port 50000 is held like the others here, so exactly three ports are left to find.
    for (int port = CVQP2PTunnel::kPortLow; port <= CVQP2PTunnel::kPortHigh; ++port) {
        if (free_ports.count(static_cast<std::uint16_t>(port)) == 0)
            tunnel.Hold(static_cast<std::uint16_t>(port));
    }
    // Three draws collected in a set equal the free ports only if each was found once. With nearly
    // the whole range taken, a handful of random tries would hardly hit them.
    std::set<std::uint16_t> got;
    for (int i = 0; i < 3; ++i)
        got.insert(tunnel.GetAvailablePort());
    EXPECT_EQ(got, free_ports);
    // 0 is the answer for a full list, so a caller has to treat it as "no port" and not as a
    // number to bind to.
    EXPECT_EQ(tunnel.GetAvailablePort(), 0);
    tunnel.ClearPortFromVec(33333);
    // With a single free port the random choice has only one possible outcome, so the exact value
    // can be checked.
    EXPECT_EQ(tunnel.GetAvailablePort(), 33333);
}

// Seeding with 7 twice puts the C generator at the same position both times. The draw at the end
// equals the first one only if nothing in between called rand() or srand().
TEST_F(NetTunnel, PortsNeverTouchTheProcessGenerator)
{
    std::srand(7);
    const int first = std::rand();
    std::srand(7);
    CVQP2PTunnel& tunnel = Make();
    CVQP2PTunnel other(nullptr, FakeAgent::Calls());
    std::vector<std::uint16_t> a, b;
    for (int i = 0; i < 50; ++i) {
        a.push_back(tunnel.GetRandPort(10000, 60000));
        b.push_back(other.GetRandPort(10000, 60000));
        // Included because the allocation draws random ports too and must leave the C generator
        // alone in the same way.
        tunnel.GetAvailablePort();
    }
    EXPECT_EQ(std::rand(), first) << "the process-wide generator was reseeded or drawn from";
    // Fifty draws from about 50000 values practically never agree in both lists unless the two
    // generators began with the same seed.
    EXPECT_NE(a, b) << "two adapters made at once draw the same ports";
    // Edge cases of the bounds: an empty span gives its one value, and a reversed one gives the
    // first argument.
    EXPECT_EQ(tunnel.GetRandPort(7, 7), 7);
    EXPECT_EQ(tunnel.GetRandPort(9, 3), 9);
}

TEST_F(NetTunnel, TheAgentReceivesTheProtocolOfTheRequest)
{
    // A single named bit gives its protocol: 2, 8, 64 and 256. Two of them together give "auto",
    // as in 10 = 8 | 2 or 320 = 256 | 64. Bits 1 and 4 give "auto" alone but do not disturb
    // another bit: 2 | 1 | 4 is still "http". Only 256 by itself carries the remote port.
    struct Case {
        std::uint32_t bits;
        const char* protocol;
        bool remote_port;
    } cases[] = {
        {2, "http", false},   {10, "auto", false},  {0, "auto", false},   {256, "65000", true},
        {64, "media", false}, {8, "https", false},  {66, "auto", false},  {320, "auto", false},
        {4, "auto", false},   {1, "auto", false},   {264, "auto", false}, {2 | 1 | 4, "http", false},
    };
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    for (const Case& c : cases) {
        // The device port 8554 is given in each case, so a text without remote_port shows that the
        // port was left out on purpose and not that it was missing from the request.
        const Caller::Report report = StartAndWait(caller, caller.Request("ABC123", c.bits, 8554));
        const Json::Value text = ParseJson(agent().MappingTexts().back());
        ASSERT_TRUE(text.isObject()) << agent().MappingTexts().back();
        EXPECT_EQ(text["protocol"].asString(), c.protocol) << "bits " << c.bits;
        EXPECT_EQ(text["local_port"].asUInt(), report.port) << "bits " << c.bits;
        EXPECT_EQ(text.isMember("remote_port"), c.remote_port) << "bits " << c.bits;
        if (c.remote_port)
            EXPECT_EQ(text["remote_port"].asInt(), 8554);
        // The size catches any further key: protocol and local_port make two, remote_port makes
        // three.
        EXPECT_EQ(text.size(), c.remote_port ? 3u : 2u);
        // Stopped in each round so that the counters checked after the loop show whether one kind
        // of protocol leaves something held.
        tunnel.StopGetIPAndPort(report.result.conn_id);
    }
    EXPECT_EQ(tunnel.connected_agent_count(), 0);
    EXPECT_TRUE(tunnel.used_ports().empty());
}

TEST_F(NetTunnel, AMappedConnectionReportsTheStatusOfItsPath)
{
    _VQ_P2P_STATUS_& status = agent().status_fill;
    status.proxy = 1;
    status.support = 2 | 64 | 256;
    status.find = 64;
    status.app = 64;
    std::memset(status.regions, 'r', sizeof(status.regions)); // exactly 256 characters
    // Copies the seven letters without a NUL. The string comparison below therefore needs the next
    // byte of the field to be zero already.
    std::memcpy(status.current_region, "eu-west", 7);
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    VQP2PTunnelParamV1 request = caller.Request("ABC123");
    request.alone_p2p = 1;
    const long conn = tunnel.StartGetIPAndPortV1(&request);
    ASSERT_TRUE(caller.WaitReports(1));
    const Caller::Report report = caller.reports()[0];
    const VQP2PTunnelResult& r = report.result;
    EXPECT_GE(report.port, 10000u);
    EXPECT_LE(report.port, 60000u);
    EXPECT_NE(report.port, 50000u);
    EXPECT_EQ(r.user_data, reinterpret_cast<std::uintptr_t>(&caller));
    EXPECT_EQ(r.conn_id, conn);
    EXPECT_EQ(r.proxy, 1);
    EXPECT_EQ(r.support, 2u | 64u | 256u);
    EXPECT_EQ(r.find, 64u);
    EXPECT_EQ(r.app, 64u);
    // The length is given explicitly because the field has no terminator; reading it as a C string
    // would run past its end.
    EXPECT_EQ(std::string(r.regions, sizeof(r.regions)), std::string(256, 'r')) << "the full field, no NUL";
    EXPECT_STREQ(r.current_region, "eu-west");
    EXPECT_TRUE(AllZero(r.reserved3, sizeof(r.reserved3)));
    EXPECT_NE(report.thread, std::this_thread::get_id()) << "reported from the pool worker";
    // The session and connect texts name the device; the port stays held until the stop.
    const Json::Value session = ParseJson(agent().SessionTexts().at(0));
    EXPECT_EQ(session["id"].asString(), "ABC123");
    EXPECT_EQ(session.size(), 1u);
    // The connect call gets exactly the text with which the session was created.
    EXPECT_EQ(agent().ConnectTexts().at(0), agent().SessionTexts().at(0));
    EXPECT_EQ(tunnel.used_ports(), std::vector<std::uint16_t>{static_cast<std::uint16_t>(report.port)});
    EXPECT_EQ(tunnel.connected_agent_count(), 1);
    EXPECT_EQ(agent().LiveSessions(), 1u);
    EXPECT_EQ(tunnel.StopGetIPAndPort(conn), 1);
    EXPECT_EQ(agent().LiveSessions(), 0u);
    EXPECT_TRUE(tunnel.used_ports().empty());
    EXPECT_EQ(tunnel.connected_agent_count(), 0);
    // A second stop finds nothing.
    EXPECT_EQ(tunnel.StopGetIPAndPort(conn), 1);
    // Both stops returned 1, so the return value does not tell them apart. The unchanged count
    // shows that the second one did not destroy the session again.
    EXPECT_EQ(agent().DestroyCount(), 1);
}

TEST_F(NetTunnel, EveryFailingStepReportsPortZeroAndLeavesNothingBehind)
{
    // The expected numbers follow the order of the steps: session, connect, mapping, status.
    // Without a session there is nothing to destroy; a failed connect never gets to the mapping; a
    // failed mapping or status has already sent its mapping text. From the connect on, the session
    // exists and must be destroyed once.
    struct Case {
        const char* name;
        std::function<void(FakeAgent&)> set;
        std::size_t mappings;
        int destroys;
    } cases[] = {
        {"no session", [](FakeAgent& a) { a.create_fails = true; }, 0, 0},
        {"connect fails", [](FakeAgent& a) { a.connect_result = vq_p2p_timeout; }, 0, 1},
        {"mapping fails", [](FakeAgent& a) { a.mapping_result = vq_p2p_param_err; }, 1, 1},
        {"status fails", [](FakeAgent& a) { a.status_result = vq_p2p_session_not_found; }, 1, 1},
    };
    for (const Case& c : cases) {
        agent().Reset();
        // Filled with values other than zero, so that the zero check of the report below proves
        // that a failing connection passes no status on.
        agent().status_fill.proxy = 2;
        agent().status_fill.support = 64;
        c.set(agent());
        CVQP2PTunnel& tunnel = Make();
        Caller caller;
        const long conn = StartV1(tunnel, caller.Request("ABC123"));
        ASSERT_NE(conn, 0) << c.name;
        ASSERT_TRUE(caller.WaitReports(1)) << c.name;
        const Caller::Report report = caller.reports()[0];
        EXPECT_EQ(report.port, 0u) << c.name;
        EXPECT_EQ(report.result.user_data, reinterpret_cast<std::uintptr_t>(&caller)) << c.name;
        EXPECT_EQ(report.result.conn_id, conn) << c.name;
        // Works on a copy with the two expected fields cleared, so that one check covers the whole
        // remainder of the record.
        VQP2PTunnelResult rest = report.result;
        rest.user_data = 0;
        rest.conn_id = 0;
        EXPECT_TRUE(AllZero(&rest, sizeof(rest))) << c.name << ": only user data and connection id";
        EXPECT_EQ(agent().MappingTexts().size(), c.mappings) << c.name;
        // Polled, not checked at once, because the worker destroys the session only after the
        // report this test has just waited for.
        EXPECT_TRUE(Eventually([&] { return agent().DestroyCount() == c.destroys; })) << c.name;
        EXPECT_TRUE(Eventually([&] { return tunnel.connected_agent_count() == 0; })) << c.name;
        EXPECT_EQ(agent().LiveSessions(), 0u) << c.name;
        EXPECT_TRUE(tunnel.used_ports().empty()) << c.name;
        EXPECT_EQ(tunnel.entry_count(), 0u) << c.name;
        EXPECT_EQ(tunnel.StopGetIPAndPort(conn), 1) << c.name;
        EXPECT_EQ(agent().DestroyCount(), c.destroys) << c.name << ": the stop of a failed connection finds nothing";
        // Ends this adapter while its Caller still exists, and before the next round resets the
        // agent. Otherwise Make() would have the old and the new adapter alive together.
        tunnel_.reset();
    }
}

TEST_F(NetTunnel, WithTheAgentsStartFailingNothingReachesTheAgent)
{
    // Set before Make(), because the constructor already tries to start the agent. A failed start
    // does not make the adapter useless to callers: starts still give ids and still report, with
    // port 0.
    agent().init_result = vq_p2p_parse_json_err;
    CVQP2PTunnel& tunnel = Make();
    EXPECT_FALSE(tunnel.initialised());
    // A further attempt fails in the same way and says so with 0.
    EXPECT_EQ(tunnel.InitP2PTunnel(nullptr), 0);
    Caller caller;
    // The older request record takes the other entry point, so both kinds of start are seen to
    // report.
    VQP2PTunnelParam v0{};
    std::strcpy(v0.id, "ABC123");
    v0.user_data = reinterpret_cast<std::uintptr_t>(&caller);
    v0.result_callback = &Caller::OnResult;
    v0.protocols = 64;
    const long first = tunnel.StartGetIPAndPort(&v0);
    const long second = StartV1(tunnel, caller.Request("ABC124"));
    ASSERT_TRUE(caller.WaitReports(2));
    // A set, because the two workers may report in either order.
    std::set<long> conns;
    for (const Caller::Report& report : caller.reports()) {
        EXPECT_EQ(report.port, 0u);
        EXPECT_EQ(report.result.user_data, reinterpret_cast<std::uintptr_t>(&caller));
        conns.insert(report.result.conn_id);
        VQP2PTunnelResult rest = report.result;
        rest.user_data = 0;
        rest.conn_id = 0;
        EXPECT_TRUE(AllZero(&rest, sizeof(rest)));
    }
    EXPECT_EQ(conns, (std::set<long>{first, second}));
    EXPECT_TRUE(agent().SessionTexts().empty());
    vqnet::VQP2POnlineParam online{};
    std::strcpy(online.id, "ABC123");
    vqnet::VQP2POnlineInfo info{};
    info.status = 99;
    EXPECT_EQ(tunnel.CheckP2POnline(&online, &info), -1);
    EXPECT_TRUE(agent().OnlineTexts().empty());
    vqnet::global_config::instance().console_log = true;
    // With the switch on, this would pass a call to a started agent; here nothing may be recorded.
    tunnel.EnableConsoleLog();
    EXPECT_TRUE(agent().ConsoleCalls().empty());
    EXPECT_TRUE(Eventually([&] { return tunnel.connected_agent_count() == 0; }));
}

TEST_F(NetTunnel, TheAgentsConfigurationComesFromTheSettings)
{
    vqnet::global_config& config = vqnet::global_config::instance();
    // The directory has backslashes and a trailing separator. In the agent's text it becomes
    // "C:/vq/logs/" with the library's log name appended.
    config.set_log_dir_once("C:\\vq\\logs\\");
    config.iot_router = "[\"p2pA.example\"]";
    config.iot_router_v1 = "routers.p2p.test";
    config.cache_directory = "/tmp/vq cache";
    config.console_log = true;
    CVQP2PTunnel& tunnel = Make();
    EXPECT_TRUE(tunnel.initialised());
    ASSERT_EQ(agent().InitTexts().size(), 1u);
    const Json::Value text = ParseJson(agent().InitTexts()[0]);
    EXPECT_EQ(text["log_name"].asString(), "C:/vq/logs/VQP2PLibrary.txt");
    // The router setting is itself JSON text, but it is passed on as a string. Its inner quotes
    // must therefore be escaped, and parsing gives back the same characters.
    EXPECT_EQ(text["vq iot router"].asString(), "[\"p2pA.example\"]");
    EXPECT_EQ(text["vq iot router v1"].asString(), "routers.p2p.test");
    EXPECT_EQ(text["cache_directory"].asString(), "/tmp/vq cache");
    EXPECT_EQ(text.size(), 4u);
    // The library's console copy follows the network library's switch from the start.
    EXPECT_EQ(agent().ConsoleCalls(), std::vector<int>{1});
    // A second start of a started adapter asks the agent nothing.
    EXPECT_EQ(tunnel.InitP2PTunnel(nullptr), 1);
    EXPECT_EQ(agent().InitTexts().size(), 1u);
    // Unset texts are left out; the log name stays, empty.
    vqnet::global_config::instance().reset_for_tests();
    config.iot_router.clear();
    config.iot_router_v1.clear();
    config.cache_directory.clear();
    EXPECT_EQ(vqnet::TunnelAgentConfigText("", "", "", ""), "{\n\t\"log_name\" : \"\"\n}");
    config.console_log = false;
    // Made after the switch was turned off, so its constructor adds a 0 to the 1 that the first
    // adapter recorded.
    CVQP2PTunnel quiet(nullptr, FakeAgent::Calls());
    EXPECT_EQ(agent().ConsoleCalls(), (std::vector<int>{1, 0}));
    EXPECT_EQ(tunnel.UnInitP2PTunnel(), 1);
    EXPECT_FALSE(tunnel.initialised());
}

TEST_F(NetTunnel, EnableConsoleLogPassesTheNetworkSwitchOn)
{
    CVQP2PTunnel& tunnel = Make();
    // The constructor has passed the switch on once already, which explains the leading 0 in the
    // list further down.
    ASSERT_EQ(agent().ConsoleCalls(), std::vector<int>{0});
    vqnet::global_config::instance().console_log = true;
    tunnel.EnableConsoleLog();
    vqnet::global_config::instance().console_log = false;
    tunnel.EnableConsoleLog();
    EXPECT_EQ(agent().ConsoleCalls(), (std::vector<int>{0, 1, 0}));
    tunnel.UnInitP2PTunnel();
    tunnel.EnableConsoleLog();
    EXPECT_EQ(agent().ConsoleCalls().size(), 3u) << "nothing once uninitialised";
}

TEST_F(NetTunnel, VQNetEnableConsoleLogNeverCreatesTheAdapter)
{
    vqtest::TempDir dir;
    VQNetLogParam param{};
    std::snprintf(param.log_path, sizeof(param.log_path), "%s", dir.file("net.log").c_str());
    param.log_dir = dir.path().c_str();
    VQNetInitLog(&param);
    // Counted after the log was opened, so a thread belonging to the log would not be mistaken for
    // one the console switch started.
    const int threads = ThreadCount();
    VQNetEnableConsoleLog(1);
    VQNetEnableConsoleLog(0);
    // with_existing gives false when there is no instance. The function passed in is empty because
    // only that answer matters.
    EXPECT_FALSE(vqnet::Singleton<CVQP2PTunnel>::with_existing([](CVQP2PTunnel&) {}));
    EXPECT_EQ(ThreadCount(), threads);
    // The tunnel library's log name in the same directory would be a trace of an adapter that had
    // been started.
    EXPECT_NE(access(dir.file("VQP2PLibrary.txt").c_str(), F_OK), 0);
    EXPECT_FALSE(vqnet::global_config::instance().console_log.load());
}

TEST_F(NetTunnel, BadIdsAndRecordsNeverReachTheAgentMalformed)
{
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    EXPECT_EQ(tunnel.StartGetIPAndPort(nullptr), 0);
    EXPECT_EQ(tunnel.StartGetIPAndPortV1(nullptr), 0);
    // Sixty-four characters fill the id field completely, so a reader that looked for the NUL
    // would leave the field.
    VQP2PTunnelParamV1 full = caller.Request(std::string(64, 'A'));
    EXPECT_EQ(tunnel.StartGetIPAndPortV1(&full), 0) << "no NUL in the 64 bytes";
    VQP2PTunnelParamV1 empty = caller.Request("");
    EXPECT_EQ(tunnel.StartGetIPAndPortV1(&empty), 0);
    VQP2PTunnelParam v0{};
    std::memset(v0.id, 'B', sizeof(v0.id));
    v0.result_callback = &Caller::OnResult;
    EXPECT_EQ(tunnel.StartGetIPAndPort(&v0), 0);
    EXPECT_TRUE(agent().SessionTexts().empty());
    EXPECT_EQ(tunnel.entry_count(), 0u);

    // Ids that would break or extend a text pasted together without escaping: quotes, backslashes,
    // a piece that closes the object and names a second id, control characters and UTF-8 bytes.
    // The 63 quotes are the longest id that still has its NUL; escaped they take 126 characters,
    // about twice the size of the field.
    const std::string ids[] = {"AB\"C", "AB\\C", "\"}, \"id\" : \"X", "A\\\"B\\", std::string(63, '"'),
                               "ctl\x01\x1f", "caf\xc3\xa9"};
    for (const std::string& id : ids) {
        const Caller::Report report = StartAndWait(caller, caller.Request(id));
        EXPECT_NE(report.port, 0u);
        const Json::Value session = ParseJson(agent().SessionTexts().back());
        ASSERT_TRUE(session.isObject()) << agent().SessionTexts().back();
        // Parsing must give back the exact id, and the single key shows that no part of the id was
        // read as structure.
        EXPECT_EQ(session["id"].asString(), id);
        EXPECT_EQ(session.size(), 1u);
        tunnel.StopGetIPAndPort(report.result.conn_id);
    }
    // The online check reads its id within the 64 bytes too.
    vqnet::VQP2POnlineParam online{};
    std::memset(online.id, 'C', sizeof(online.id));
    vqnet::VQP2POnlineInfo info{};
    // An id that cannot be read is refused in both places: the return value is -1 and the status
    // is set to -1 too.
    EXPECT_EQ(tunnel.CheckP2POnline(&online, &info), -1);
    EXPECT_EQ(info.status, -1);
    // Writes four characters and a NUL over the start of the field, while the bytes behind them
    // are still 'C'. The id must end at the first NUL for the comparison below to hold.
    std::strcpy(online.id, "A\"B\\");
    online.timeout = 3000;
    EXPECT_EQ(tunnel.CheckP2POnline(&online, &info), 0);
    const Json::Value text = ParseJson(agent().OnlineTexts().back());
    EXPECT_EQ(text["id"].asString(), "A\"B\\");
    EXPECT_EQ(text["timeout"].asInt(), 3000);
}

TEST_F(NetTunnel, OnlineCheckResults)
{
    CVQP2PTunnel& tunnel = Make();
    vqnet::VQP2POnlineParam online{};
    std::strcpy(online.id, "ABC123");
    // The return value tells whether the check was made, the status what it found. Only the
    // offline answer has its own status, -15; the other errors shown here become -1, while the
    // call still returns 0.
    struct Case {
        int agent;
        int status;
    } cases[] = {{0, 0}, {vq_p2p_id_offline, -15}, {vq_p2p_udp_recv_error, -1}, {vq_p2p_iot_error, -1},
                 {vq_p2p_timeout, -1}};
    for (const Case& c : cases) {
        agent().online_result = c.agent;
        vqnet::VQP2POnlineInfo info{};
        // Preset to a value that no case expects, so a status left unwritten would be noticed.
        info.status = 77;
        EXPECT_EQ(tunnel.CheckP2POnline(&online, &info), 0);
        EXPECT_EQ(info.status, c.status) << "agent result " << c.agent;
    }
    vqnet::VQP2POnlineInfo info{};
    EXPECT_EQ(tunnel.CheckP2POnline(nullptr, &info), -1);
    EXPECT_EQ(tunnel.CheckP2POnline(&online, nullptr), -1);
    // Five texts for the five cases in the table: the two calls with a null pointer were turned
    // away before the agent.
    EXPECT_EQ(agent().OnlineTexts().size(), 5u);
}

TEST_F(NetTunnel, HintsReachTheAgent)
{
    CVQP2PTunnel& tunnel = Make();
    tunnel.SetEnterBackgroundDestroyFlag(3);
    EXPECT_EQ(tunnel.background_destroy_flag(), 3);
    // Setting the flag already calls the agent once. The explicit BackgroundDestroy() below makes
    // it two, since the count runs on.
    EXPECT_EQ(agent().BackgroundCalls(), 1);
    EXPECT_EQ(tunnel.BackgroundDestroy(), 1);
    EXPECT_EQ(agent().BackgroundCalls(), 2);
    tunnel.SetNetworkStatusChanged();
    EXPECT_EQ(agent().NetworkCalls(), 1);
    tunnel.SetOperatorPlmn("46001");
    tunnel.SetOperatorPlmn(nullptr);
    EXPECT_EQ(agent().PlmnCalls(), (std::vector<std::string>{"46001", "(null)"}));
}

TEST_F(NetTunnel, AStopBeforeTheWorkerFinishedLeavesNoReportNoSessionNoPort)
{
    // Held in the connect: the entry holds the session, which the stop destroys.
    agent().HoldConnect(true);
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    const long conn = StartV1(tunnel, caller.Request("ABC123"));
    ASSERT_TRUE(agent().WaitHeld(1));
    // The stop does not wait for the worker, which is still parked in the connect. It takes the
    // session and destroys it itself, so the count is right immediately.
    EXPECT_EQ(tunnel.StopGetIPAndPort(conn), 1);
    EXPECT_EQ(agent().DestroyCount(), 1);
    agent().Release();
    // The first worker has to be out of its held call before the next hold is set; otherwise the
    // next WaitHeld(1) could be satisfied by the wrong worker.
    ASSERT_TRUE(agent().WaitHeld(0));
    // Held in the session's creation: the worker finds its entry gone and destroys the
    // session nobody else knows.
    agent().HoldCreate(true);
    const long second = StartV1(tunnel, caller.Request("ABC124"));
    ASSERT_TRUE(agent().WaitHeld(1));
    // There is no session to destroy yet, so this stop can only remove the entry. The destroy
    // comes from the worker after the release, which is why it is waited for.
    EXPECT_EQ(tunnel.StopGetIPAndPort(second), 1);
    agent().Release();
    EXPECT_TRUE(agent().WaitDestroyed(2));
    EXPECT_TRUE(Eventually([&] { return tunnel.connected_agent_count() == 0; }));
    // The absence of a report cannot be waited for, so a stray one is given some time to arrive
    // before the list is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(caller.reports().empty()) << "a stopped connection reports nothing";
    EXPECT_EQ(agent().LiveSessions(), 0u);
    EXPECT_TRUE(tunnel.used_ports().empty());
    EXPECT_TRUE(agent().MappingTexts().empty());
    EXPECT_EQ(tunnel.StopGetIPAndPort(987654), 1) << "an unknown id";
    tunnel_.reset();
    // The destructor finds nothing left, so neither of the two sessions is destroyed a second
    // time.
    EXPECT_EQ(agent().DestroyCount(), 2);
}

TEST_F(NetTunnel, AStopWithoutSessionIsLoggedAndStillCounted)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnet::log_file_open(dir.file("net.log")));
    gEnableP2PStatus = true;
    agent().HoldCreate(true);
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    const long conn = StartV1(tunnel, caller.Request("ABC123"));
    ASSERT_TRUE(agent().WaitHeld(1));
    // The connection is counted although its session does not exist yet. Waiting for the 1 makes
    // sure the 0 after the stop is a decrease and not the starting value.
    ASSERT_TRUE(Eventually([&] { return tunnel.connected_agent_count() == 1; }));
    tunnel.StopGetIPAndPort(conn);
    EXPECT_EQ(tunnel.connected_agent_count(), 0);
    agent().Release();
    EXPECT_TRUE(agent().WaitDestroyed(1));
    // Destroying the adapter before reading ends its work, so the file is not read while a worker
    // may still be writing lines.
    tunnel_.reset();
    const std::string log = vqnettest::ReadFile(dir.file("net.log"));
    EXPECT_NE(log.find("vq :: call [vq_p2p_agent_destroy_session], failed, not find sess, id:ABC123, conn:" +
                       std::to_string(conn)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("vq :: app call [StartGetIPAndPort], id:ABC123, conn:" + std::to_string(conn)),
              std::string::npos);
    // The line that goes with a report must be missing, because the connection was stopped before
    // it had anything to report.
    EXPECT_EQ(log.find("callback to sdk"), std::string::npos);
}

TEST_F(NetTunnel, AResultCallbackMayStopItsOwnConnection)
{
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    // Runs on the thread that delivers the report. A stop that simply waited for the running
    // callback to end would wait for itself here.
    caller.on_result = [&](unsigned, const VQP2PTunnelResult& r) { tunnel.StopGetIPAndPort(r.conn_id); };
    const Caller::Report report = StartAndWait(caller, caller.Request("ABC123"));
    EXPECT_NE(report.port, 0u);
    // No polling is needed: the report is recorded only after the action has returned, so the stop
    // inside it is complete by now.
    EXPECT_EQ(agent().DestroyCount(), 1);
    EXPECT_EQ(tunnel.connected_agent_count(), 0);
    EXPECT_TRUE(tunnel.used_ports().empty());
    // A failed one too: the worker destroys its session after the callback.
    agent().connect_result = -1;
    const Caller::Report failed = StartAndWait(caller, caller.Request("ABC124"));
    EXPECT_EQ(failed.port, 0u);
    EXPECT_TRUE(agent().WaitDestroyed(2));
    EXPECT_TRUE(Eventually([&] { return tunnel.connected_agent_count() == 0; }));
}

TEST_F(NetTunnel, AStopWaitsForARunningCallbackOfItsConnection)
{
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, leave = false;
    // Parks a callback until the test lets it go. The wait is limited, so a failing test still
    // ends, and inside is cleared before the callback returns, which the check after the join
    // relies on.
    const auto hold = [&] {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait_for(lock, kWait, [&] { return leave; });
        inside = false;
    };
    // Gets a callback to enter, stops its connection from another thread, and checks that this
    // stop stays blocked until the callback is let go. The function passed in begins the callback
    // and gives the connection id.
    const auto run_case = [&](const char* which, const std::function<long()>& start_and_enter) {
        leave = false;
        const long conn = start_and_enter();
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return inside; })) << which;
        }
        std::atomic<bool> stopped{false};
        // The stop needs its own thread, as it is expected to block until this one sets leave.
        std::thread stopper([&] {
            tunnel.StopGetIPAndPort(conn);
            stopped = true;
        });
        // Gives a stop that does not wait enough time to return and be caught.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(stopped.load()) << which << ": the stop returned while the callback ran";
        {
            std::lock_guard<std::mutex> lock(m);
            leave = true;
            cv.notify_all();
        }
        stopper.join();
        // If the stop waited properly, the callback has left hold() by the time the stopper can be
        // joined.
        EXPECT_FALSE(inside) << which;
    };
    // The result callback, on the pool worker.
    caller.on_result = [&](unsigned, const VQP2PTunnelResult&) { hold(); };
    run_case("result", [&] { return StartV1(tunnel, caller.Request("ABC123")); });
    // Cleared so that the next connection can report without being parked; only its event is to be
    // held.
    caller.on_result = nullptr;
    // The event callback, on the agent's thread.
    const Caller::Report report = StartAndWait(caller, caller.Request("ABC124"));
    caller.on_event = hold;
    // Declared outside the function below, because that function must return the connection id
    // while this thread is still inside the callback.
    std::thread io;
    run_case("event", [&] {
        const auto handles = agent().LiveHandles();
        // The handle is captured by value: the list it comes from ends with the enclosing
        // function, while the thread goes on running. The first case's session is already
        // destroyed, so entry 0 belongs to this connection.
        io = std::thread([&, handle = handles.at(0)] { agent().Emit(handle, 1, 4321); });
        return report.result.conn_id;
    });
    io.join();
    EXPECT_EQ(agent().LiveSessions(), 0u);
    EXPECT_EQ(agent().RefusedDestroys(), 0);
    EXPECT_EQ(tunnel.connected_agent_count(), 0);
}

TEST_F(NetTunnel, EventsReachTheCallerWithTheirPathAndPort)
{
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    const Caller::Report report = StartAndWait(caller, caller.Request("ABC123"));
    ASSERT_NE(report.port, 0u);
    void* handle = agent().LiveHandles().at(0);
    ASSERT_TRUE(agent().Emit(handle, 1, 40001, "[\"eu\",\"us\"]", "eu"));
    // Without region texts the event carries null pointers, which must get to the caller as null
    // and not as empty texts.
    ASSERT_TRUE(agent().Emit(handle, 0, 40002));
    ASSERT_TRUE(caller.WaitEvents(2));
    const auto events = caller.events();
    EXPECT_EQ(events[0].is_relay, 1);
    EXPECT_EQ(events[0].app_port, 40001);
    EXPECT_EQ(events[0].regions, "[\"eu\",\"us\"]");
    EXPECT_EQ(events[0].current_region, "eu");
    EXPECT_TRUE(events[0].owner_matches);
    EXPECT_EQ(events[1].is_relay, 0);
    EXPECT_EQ(events[1].app_port, 40002);
    EXPECT_TRUE(events[1].regions_null);
    // Events without the adapter as user data, without an event callback, or for a
    // stopped connection go nowhere.
    ASSERT_TRUE(agent().EmitWithUser(handle, nullptr));
    VQP2PTunnelParamV1 quiet = caller.Request("ABC124");
    quiet.event_callback = nullptr;
    StartAndWait(caller, quiet);
    for (void* h : agent().LiveHandles())
        agent().Emit(h, 1, 1);
    // Two sessions are live and both emit, but the second has no event callback, so the two events
    // from before become three.
    EXPECT_EQ(caller.events().size(), 3u) << "only the first connection's callback";
    tunnel.StopGetIPAndPort(report.result.conn_id);
    // The stop destroyed the session, so the agent no longer has a live handle to emit for.
    EXPECT_FALSE(agent().Emit(handle, 1, 1));
    EXPECT_EQ(caller.events().size(), 3u);
}

TEST_F(NetTunnel, AStopInsideAnEventCallbackLeavesTheDestroyToAPoolWorker)
{
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    const Caller::Report report = StartAndWait(caller, caller.Request("ABC123"));
    std::thread::id io_thread;
    caller.on_event = [&] {
        io_thread = std::this_thread::get_id();
        // Called on the thread that is delivering the event. The entry goes at once, but
        // destroying the session from inside its own callback is refused by the agent, so that
        // part has to move elsewhere.
        EXPECT_EQ(tunnel.StopGetIPAndPort(report.result.conn_id), 1);
        EXPECT_EQ(tunnel.entry_count(), 0u);
    };
    void* handle = agent().LiveHandles().at(0);
    // This thread plays the agent's own. Joining it also makes io_thread readable here, since it
    // was written inside the callback.
    std::thread io([&] { agent().Emit(handle, 0, 5555); });
    io.join();
    ASSERT_TRUE(agent().WaitDestroyed(1));
    EXPECT_EQ(agent().RefusedDestroys(), 0) << "the destroy ran on the agent's own thread";
    EXPECT_NE(agent().DestroyThreads().at(0), io_thread);
    // The count falls only when the deferred destroy is done, which may be after the stop has
    // returned.
    EXPECT_TRUE(Eventually([&] { return tunnel.connected_agent_count() == 0; }));
    EXPECT_TRUE(tunnel.used_ports().empty());
}

TEST_F(NetTunnel, TheDestructorDestroysTheSessionsStillHeld)
{
    CVQP2PTunnel& tunnel = Make();
    Caller caller;
    for (const char* id : {"ABC1", "ABC2", "ABC3"})
        StartAndWait(caller, caller.Request(id));
    // One more still in its connect.
    agent().HoldConnect(true);
    StartV1(tunnel, caller.Request("ABC4"));
    ASSERT_TRUE(agent().WaitHeld(1));
    EXPECT_EQ(agent().LiveSessions(), 4u);
    // The destructor below occupies this thread, so the held connect has to be released from
    // another one, with a delay so that the destruction begins while the worker is still held.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        agent().Release();
    });
    tunnel_.reset();
    release.join();
    EXPECT_EQ(agent().LiveSessions(), 0u);
    // Three mapped sessions and the one in its connect make four destroys but only three reports:
    // the interrupted connection stays silent.
    EXPECT_EQ(agent().DestroyCount(), 4);
    EXPECT_EQ(caller.reports().size(), 3u);
}

TEST_F(NetTunnel, TwentyStartsAndStopsInParallelWhileEventsFlow)
{
    CVQP2PTunnel& tunnel = Make();
    std::atomic<bool> running{true};
    // Lists the handles and then emits, so a session may be destroyed in between by a stop. That
    // race is what this thread adds to the starts and stops.
    std::thread io([&] {
        while (running.load()) {
            for (void* handle : agent().LiveHandles())
                agent().Emit(handle, 1, 2000);
            std::this_thread::sleep_for(1ms);
        }
    });
    // Held by pointer because a Caller contains a mutex and cannot be moved, and because its
    // address is handed to the adapter.
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 20; ++i)
        callers.push_back(std::make_unique<Caller>());
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        // The index is captured by value, since the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, i] {
            Caller& caller = *callers[i];
            for (int round = 0; round < 10; ++round) {
                auto request = caller.Request("DEV" + std::to_string(i));
                const std::size_t before = caller.reports().size();
                const long conn = tunnel.StartGetIPAndPortV1(&request);
                ASSERT_NE(conn, 0);
                // In about a third of the rounds the stop follows the start directly and meets the
                // worker in whatever phase it is. Thread 0, for example, skips the wait in rounds
                // 0, 3, 6 and 9.
                if ((round + i) % 3 != 0)
                    caller.WaitReports(before + 1);
                // Rounds 1, 5 and 9 add a delay of 0 to 4 ms depending on the thread, which shifts
                // the stops against the events.
                if (round % 4 == 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
                EXPECT_EQ(tunnel.StopGetIPAndPort(conn), 1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Ended only after the callers are done, so events flow during the last stops as well.
    running = false;
    io.join();
    EXPECT_TRUE(Eventually([&] { return tunnel.connected_agent_count() == 0; }));
    EXPECT_TRUE(Eventually([&] { return agent().LiveSessions() == 0; }));
    EXPECT_EQ(tunnel.entry_count(), 0u);
    EXPECT_TRUE(tunnel.used_ports().empty());
    EXPECT_EQ(agent().RefusedDestroys(), 0);
    // The adapter goes before the Callers at the end of the scope, as it may hold their addresses
    // until then.
    tunnel_.reset();
}

TEST_F(NetTunnel, MediaPortQuery)
{
    CVQP2PTunnel& tunnel = Make();
    // Shortened so that the silent service costs under half a second. The 4 s checked below leave
    // ample room for a slow machine and still show that this limit is used.
    tunnel.media_port_timeout_ms = 400;
    // The arguments choose how the Python service behaves. Only an answer with first byte 1 and
    // its full length gives a port; the other outcomes give 0, so a caller cannot tell a refusal
    // from silence.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::uint16_t expected;
    } cases[] = {
        {"answer", {"answer", "1", "9101"}, 9101},
        {"first byte not 1", {"answer", "2", "9101"}, 0},
        {"short answer", {"short", "1"}, 0},
        {"silent service", {"silent"}, 0},
    };
    for (const Case& c : cases) {
        vqnettest::PyPeer peer;
        ASSERT_TRUE(peer.Start("tunnel_media_port.py", c.args)) << c.name;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(tunnel.GetMediaPortFromDevice(static_cast<std::uint16_t>(peer.port())), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s) << c.name << ": the shortened limit holds";
    }
    // Nobody listening.
    vqnettest::PyPeer gone;
    // Started and stopped again only to learn a port number on which nobody listens afterwards.
    ASSERT_TRUE(gone.Start("tunnel_media_port.py", {"answer", "1", "1"}));
    const int port = gone.port();
    gone.Stop();
    EXPECT_EQ(tunnel.GetMediaPortFromDevice(static_cast<std::uint16_t>(port)), 0);
}

TEST_F(NetTunnel, TextsAndNamesTables)
{
    EXPECT_EQ(vqnet::TunnelProtocolNames(0), "");
    EXPECT_EQ(vqnet::TunnelProtocolNames(64), "media");
    // 511 sets the nine lowest bits and gives nine names. Their order is fixed and does not follow
    // the bit values: media has bit 64 but comes fifth.
    EXPECT_EQ(vqnet::TunnelProtocolNames(511), "auto, http, https, telnet, media, http_only, https_only, ssh, 65000");
    // Bit 1024 has no name and is left out without a trace, with no stray separator.
    EXPECT_EQ(vqnet::TunnelProtocolNames(2 | 256 | 1024), "http, 65000");
    // 65535 is the highest port number and must come out unsigned, not as a negative 16-bit value.
    const Json::Value mapping = ParseJson(vqnet::TunnelMappingText("65000", 12345, 65535));
    EXPECT_EQ(mapping["remote_port"].asUInt(), 65535u);
}

} // namespace
