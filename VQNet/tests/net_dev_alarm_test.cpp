// The alarm poller through the C interface. Binary devices (the simulated recorder): the
// alarm stream request's body, message 1, 'I' frames delivered with their payload and the
// kind at header byte 32, 'P' frames and bare headers not; a silent device ends the channel
// (2) and the next tick opens another. HTTP-API devices (Python's http.server, over HTTP and
// HTTPS): polls repeat on one kept connection, the kinds by the alarm's members, empty or
// broken bodies deliver nothing, "Connection: close" gives the alarm, 2 and a new
// connection, no session means no Cookie or X-csrftoken, over HTTPS the pinned key is
// accepted and another refused; stops return without a 2.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "net_http_fixture.h"
#include "net_peer_process.h"
#include "net_tls_fixture.h"
#include "simrec_process.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_alarm/CAlarmRequestInfo.h"
#include "vq_conn/DevConnection.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

struct Alarms {
    struct Alarm {
        std::string data;
        unsigned kind;
    };
    std::mutex mutex;
    std::vector<Alarm> alarms;
    std::vector<unsigned> codes;

    static void OnAlarm(const char* data, unsigned length, const unsigned* kind, void* user)
    {
        auto* a = static_cast<Alarms*>(user);
        std::lock_guard<std::mutex> lock(a->mutex);
        a->alarms.push_back({std::string(data, length), kind ? *kind : 0xFFFFFFFFu});
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* a = static_cast<Alarms*>(user);
        std::lock_guard<std::mutex> lock(a->mutex);
        a->codes.push_back(code);
    }
    std::vector<unsigned> Codes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
    void ClearCodes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.clear();
    }
    std::vector<Alarm> Copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return alarms;
    }
};

bool ParseText(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    return r->parse(text.data(), text.data() + text.size(), &out, &errors);
}

std::vector<Json::Value> JsonLines(const std::string& path)
{
    std::vector<Json::Value> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        Json::Value v;
        if (ParseText(line, v))
            out.push_back(v);
    }
    return out;
}

class NetDevAlarm : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir)); }
    void TearDown() override
    {
        VQNetStopAlarmRequestInfo(&m_poller);
        VQNetConnectionStop(&m_conn);
        m_http.StopJobs();
        m_rec.Stop();
        if (m_server)
            m_server->stop();
        vqnettest::StopNetForHttp();
        vqnet::alarm_poll_times() = vqnet::alarm_poll_timing();
    }

    void StartPoller(void* conn)
    {
        AlarmRequestInfo info{};
        info.alarm_callback = &Alarms::OnAlarm;
        info.message_callback = &Alarms::OnMessage;
        info.user_data = &m_a;
        m_poller = VQNetStartAlarmRequestInfo(conn, &info);
        ASSERT_NE(m_poller, nullptr);
    }

    // Connects to the binary recorder started and waits (bounded) until logged in.
    void LogInBinary()
    {
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 20000));
    }

    void StartBinary(const Json::Value& alarm, int announced)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(announced);
        c["alarm"] = alarm;
        ASSERT_TRUE(m_rec.Start(c));
        ASSERT_NO_FATAL_FAILURE(LogInBinary());
        StartPoller(m_conn);
    }

    // The connection's stop on a thread of its own and, racing it, the poller's.
    struct Stops {
        std::future<void> poller; // not valid without the race
        std::future<void> conn;
    };
    Stops StartStops(bool racing)
    {
        Stops stops;
        if (racing)
            stops.poller = std::async(std::launch::async, [this] { VQNetStopAlarmRequestInfo(&m_poller); });
        stops.conn = std::async(std::launch::async, [this] { VQNetConnectionStop(&m_conn); });
        return stops;
    }
    // The stops return within a second, with room for a loaded machine, and the connection
    // is gone.
    void ExpectStopsReturn(Stops& stops)
    {
        EXPECT_EQ(stops.conn.wait_for(3s), std::future_status::ready);
        stops.conn.wait();
        if (stops.poller.valid()) {
            EXPECT_EQ(stops.poller.wait_for(3s), std::future_status::ready);
            stops.poller.wait();
        }
        EXPECT_EQ(m_conn, nullptr);
    }

    // The alarm server on `port` (0: any) with `responses`, over TLS with `cert` when given.
    void StartServer(const Json::Value& responses, int port = 0, const std::string& cert = std::string(),
                     int hold_ms = 300)
    {
        if (m_server)
            m_server->stop();
        Json::Value cfg;
        cfg["port"] = port;
        cfg["log"] = m_dir.file("alarm_http.log");
        cfg["responses"] = responses;
        cfg["hold_ms"] = hold_ms;
        if (!cert.empty()) {
            cfg["tls"]["cert"] = m_dir.file(cert + ".pem");
            cfg["tls"]["key"] = m_dir.file(cert + ".key");
        }
        const std::string path = m_dir.file("alarm_http_" + std::to_string(++m_servers) + ".json");
        std::ofstream(path) << cfg.toStyledString();
        m_server = std::make_unique<vqnettest::PeerProcess>(
            std::vector<std::string>{vqnettest::Python(), vqnettest::SimnetDir() + "/../simrec/alarm_http.py", path},
            m_dir.file("alarm_http.out"));
        const std::string p = m_server->wait_for("PORT (\\d+)", 15s);
        ASSERT_FALSE(p.empty());
        m_port = std::stoi(p);
    }
    void AttachHttp(bool https, bool session = true)
    {
        vqnettest::AttachHttpSession(m_http, m_port, "[127.0.0.1:alarm]");
        {
            std::lock_guard<std::mutex> lock(m_http.mutex);
            m_http.login_info.protocol = https ? "https" : "http";
            if (!session) {
                m_http.login_info.cookie.clear();
                m_http.login_info.csrf_token.clear();
            }
        }
        vqnettest::SetLoggedIn(m_http);
    }
    std::vector<Json::Value> Polls() { return JsonLines(m_dir.file("alarm_http.log")); }
    std::vector<Json::Value> Notes(const std::string& note) { return vqnettest::WireNotes(m_rec, note); }

    static Json::Value Response(const std::string& body, bool close = false)
    {
        Json::Value r;
        r["body"] = body;
        r["close"] = close;
        return r;
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    std::unique_ptr<vqnettest::PeerProcess> m_server;
    int m_servers = 0;
    int m_port = 0;
    void* m_conn = nullptr;
    vqnet::DevConnection m_http;
    void* m_poller = nullptr;
    Alarms m_a;
};

// ---- binary devices ----

class NetDevAlarmBinary : public NetDevAlarm, public ::testing::WithParamInterface<int> {};

TEST_P(NetDevAlarmBinary, IFramesAreAlarmsWithTheirKind)
{
    Json::Value alarm;
    auto frame = [&](const char* type, unsigned kind, const std::string& hex, int size = -1) {
        Json::Value f;
        f["type"] = type;
        f["kind"] = kind;
        if (size >= 0)
            f["size"] = size;
        else
            f["payload_hex"] = hex;
        alarm["frames"].append(f);
    };
    frame("I", 7, "a1a2a3a4");
    frame("P", 9, "b1b2b3");
    frame("I", 3, "", 0); // a bare header: skipped
    frame("I", 0xABCD1234u, "", 100);
    StartBinary(alarm, GetParam());
    ASSERT_TRUE(WaitUntil([&] { return m_a.Copy().size() >= 2; }, 20000));
    std::this_thread::sleep_for(300ms);
    const auto got = m_a.Copy();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(vqnettest::ToHex(reinterpret_cast<const std::uint8_t*>(got[0].data.data()), got[0].data.size()),
              "a1a2a3a4");
    EXPECT_EQ(got[0].kind, 7u);
    EXPECT_EQ(got[1].data.size(), 100u);
    EXPECT_EQ(got[1].kind, 0xABCD1234u);
    EXPECT_EQ(m_a.Codes(), (std::vector<unsigned>{1}));

    const auto opens = Notes("alarm open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["size"].asInt(), 12);
    EXPECT_EQ(opens[0]["channel"].asUInt(), 0u);
    EXPECT_EQ(opens[0]["stream_type"].asUInt(), 5u);
    EXPECT_EQ(opens[0]["login_value"].asUInt(), 0x37373737u);

    // A stop while the channel waits in its receive: no 2 reaches the caller.
    const auto start = std::chrono::steady_clock::now();
    VQNetStopAlarmRequestInfo(&m_poller);
    EXPECT_EQ(m_poller, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_a.Codes(), (std::vector<unsigned>{1}));
}

INSTANTIATE_TEST_SUITE_P(Framings, NetDevAlarmBinary, ::testing::Values(-1, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 4 ? "v1" : "v0"; });

TEST_F(NetDevAlarm, SilentBinaryDeviceEndsTheChannelAndTheNextTickOpensAnother)
{
    vqnet::alarm_poll_times().receive_seconds = 1;
    StartBinary(Json::Value(Json::objectValue), 4);
    // The recorder notes the second open when the request arrives; its 1 follows the reply.
    ASSERT_TRUE(WaitUntil([&] { return Notes("alarm open").size() >= 2 && m_a.Codes().size() >= 3; }, 20000));
    const auto codes = m_a.Codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], 1u);
    EXPECT_EQ(codes[1], 2u);
    const auto opens = Notes("alarm open");
    const auto ends = Notes("alarm end");
    ASSERT_FALSE(ends.empty());
    // About a second after the end (the tick), not at once.
    const double gap = opens[1]["t"].asDouble() - ends[0]["t"].asDouble();
    EXPECT_GE(gap, 0.3);
    EXPECT_LT(gap, 5.0);
}

TEST_F(NetDevAlarm, RefusedAlarmStreamGives2AndRetries)
{
    Json::Value alarm;
    alarm["results"].append(9);
    alarm["results"].append(0);
    StartBinary(alarm, -1);
    ASSERT_TRUE(WaitUntil([&] { return m_a.Codes().size() >= 2; }, 20000));
    EXPECT_EQ(m_a.Codes()[0], 2u);
    EXPECT_EQ(m_a.Codes()[1], 1u);
}

TEST_F(NetDevAlarm, ConnectionStopEndsThePollerAndTheParameterChannelFirst)
{
    Json::Value alarm(Json::objectValue);
    Json::Value c = vqnettest::BinaryRecorderConfig(4);
    c["alarm"] = alarm;
    c["alarm_param"] = Json::Value(Json::objectValue);
    ASSERT_TRUE(m_rec.Start(c));
    ASSERT_NO_FATAL_FAILURE(LogInBinary());
    StartPoller(m_conn);
    Alarms params;
    VQNetAlarmParamInfoParam p{};
    p.data_callback = [](const char*, unsigned, void*) {};
    p.message_callback = &Alarms::OnMessage;
    p.user_data = &params;
    void* job = VQNetStartAlarmParamInfo(m_conn, &p);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !m_a.Codes().empty() && !params.Codes().empty(); }, 20000));
    VQNetConnectionStop(&m_conn);
    const auto poller_codes = m_a.Codes();
    const auto param_codes = params.Codes();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(m_a.Codes(), poller_codes) << "no channel after the connection's stop";
    EXPECT_EQ(params.Codes(), param_codes);
    VQNetStopAlarmParamInfo(&job);
    VQNetStopAlarmRequestInfo(&m_poller);
    EXPECT_EQ(m_a.Codes(), poller_codes);
}

// Whether the address sanitizer built this program: then it tells freed memory.
#if defined(__SANITIZE_ADDRESS__)
#define VQ_ALARM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_ALARM_TEST_ASAN 1
#endif
#endif
#ifdef VQ_ALARM_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Holds the binary alarm channel's worker between making its socket and connecting it,
// until the test lets it go (at most 10 s). Under the address sanitizer it also notes
// whether the connection's record was already freed when the worker went on: the
// worker's next touch of it is its lock, inside the C library where the sanitizer does
// not look (and whose word the sanitizer's own bookkeeping overwrote on the free), so a
// worker that outlived its stop would only hang there without a report.
struct AlarmWorkerHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool left = false;
    const void* record = nullptr; // the connection the worker belongs to
    bool record_freed_when_let_go = false;

    // 0: the worker's hold; 1: the stop's (between clearing the flag and the shutdown).
    static AlarmWorkerHold& Instance(int which = 0)
    {
        static AlarmWorkerHold holds[2];
        return holds[which];
    }
    static void Hold() { Instance(0).Stay(); }
    static void HoldStop() { Instance(1).Stay(); }
    void Stay()
    {
        AlarmWorkerHold& h = *this;
        std::unique_lock<std::mutex> lock(h.mutex);
        h.entered = true;
        h.changed.notify_all();
        h.changed.wait_for(lock, 10s, [&] { return h.released; });
#ifdef VQ_ALARM_TEST_ASAN
        if (h.record && __asan_address_is_poisoned(h.record))
            h.record_freed_when_let_go = true;
#endif
        h.left = true;
        h.changed.notify_all();
    }
    void Reset(const void* connection)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entered = released = left = record_freed_when_let_go = false;
        record = connection;
    }
    bool Wait(bool AlarmWorkerHold::*flag)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return this->*flag; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool RecordFreedWhenLetGo()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return record_freed_when_let_go;
    }
};

// The connection is stopped while the alarm channel's worker has made its socket and not
// yet connected it (held there), alone or racing the poller's own stop, with a recorder
// that answers the alarm request, one that reads it and stays silent, or a port whose
// full accept queue leaves the connect unanswered. The stops wait for the worker: they
// return only once it is let go, so it never goes on into the freed connection (the
// address sanitizer's build shows a read after free otherwise), and nothing is reported
// afterwards. Let go, the worker sees it was stopped before it connects: the stops
// return within a second, never after a wait for the silent peer.
TEST_F(NetDevAlarm, StopsRacingAWorkerInItsConnectWaitForIt)
{
    Json::Value c = vqnettest::BinaryRecorderConfig(4);
    c["alarm"] = Json::Value(Json::objectValue);
    ASSERT_TRUE(m_rec.Start(c));
    vqnet::alarm_poll_times().tick_ms = 20;
    vqnet::alarm_poll_times().socket_made = &AlarmWorkerHold::Hold;
    AlarmWorkerHold& hold = AlarmWorkerHold::Instance();

    enum class peer { answers, silent, connect_unanswered };
    struct Row {
        bool racing;
        peer alarm_peer;
        const char* what;
    };
    const Row rows[] = {
        {false, peer::answers, "a recorder that answers"},
        {true, peer::answers, "a recorder that answers"},
        // It reads the alarm request and answers nothing for 20 s.
        {false, peer::silent, "a silent recorder"},
        {true, peer::silent, "a silent recorder"},
        // The connect would wait its 5 s.
        {false, peer::connect_unanswered, "a connect left unanswered"},
        {true, peer::connect_unanswered, "a connect left unanswered"},
    };
    vqnettest::SilentListener full_queue(true);
    ASSERT_NE(full_queue.port(), 0);
    for (const Row& row : rows) {
        const bool racing = row.racing;
        SCOPED_TRACE(racing ? "the poller's stop racing the connection's" : "the connection's stop alone");
        SCOPED_TRACE(row.what);
        Json::Value set;
        set["set"]["alarm"] = Json::Value(Json::objectValue);
        if (row.alarm_peer == peer::silent)
            set["set"]["alarm"]["open_delay_ms"] = 20000;
        ASSERT_TRUE(m_rec.Control(set));
        m_a.ClearCodes();
        ASSERT_NO_FATAL_FAILURE(LogInBinary());
        if (row.alarm_peer == peer::connect_unanswered) {
            // The alarm channel connects to the port the connection logged into.
            auto* conn = static_cast<vqnet::DevConnection*>(m_conn);
            std::lock_guard<std::mutex> lock(conn->mutex);
            conn->login_info.real_port = full_queue.port();
        }
        hold.Reset(m_conn);
        StartPoller(m_conn);
        ASSERT_TRUE(hold.Wait(&AlarmWorkerHold::entered)) << "the first tick's worker made its socket";

        Stops stops = StartStops(racing);
        EXPECT_EQ(stops.conn.wait_for(700ms), std::future_status::timeout) << "the connection's stop waits for the worker";
        if (racing)
            EXPECT_EQ(stops.poller.wait_for(0ms), std::future_status::timeout) << "so does the poller's";
        hold.Release();
        // An unanswered connect would hold the worker for 5 s, the silent recorder an
        // exchange for 20 s.
        ExpectStopsReturn(stops);
        ASSERT_TRUE(hold.Wait(&AlarmWorkerHold::left));
        EXPECT_FALSE(hold.RecordFreedWhenLetGo()) << "heap-use-after-free: the worker went on into its freed connection";
        // A poller that outlives its connection stops without a word.
        VQNetStopAlarmRequestInfo(&m_poller);
        const auto codes = m_a.Codes();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(m_a.Codes(), codes) << "nothing after the stops";
        EXPECT_TRUE(std::find(codes.begin(), codes.end(), 1u) == codes.end()) << "the channel never opened";
    }
}

// Set when the alarm channel's worker has connected (a test's marker, holds nothing).
std::atomic<bool> g_alarm_worker_connected{false};
void NoteAlarmWorkerConnected()
{
    g_alarm_worker_connected = true;
}

// The stop is held after clearing the worker's running flag and before shutting its socket,
// so only the worker's own looks at the flag stand between the stop and a recorder that
// reads the alarm request and then stays silent for 20 s. The worker is held where the stop
// lands: after making its socket (its look before the connect keeps it from connecting) or
// after its connect (its look before the request keeps the request from going out). Let go,
// the worker neither connects nor sends as its row says, and the stops return within a
// second once the stop is let go too.
TEST_F(NetDevAlarm, StopHeldBeforeItsShutdownLeavesTheWorkerToItsOwnLooks)
{
    Json::Value c = vqnettest::BinaryRecorderConfig(4);
    c["alarm"] = Json::Value(Json::objectValue);
    c["alarm"]["open_delay_ms"] = 20000;
    ASSERT_TRUE(m_rec.Start(c));
    vqnet::alarm_poll_times().tick_ms = 20;
    vqnet::alarm_poll_times().halting = &AlarmWorkerHold::HoldStop;
    AlarmWorkerHold& worker = AlarmWorkerHold::Instance(0);
    AlarmWorkerHold& stop = AlarmWorkerHold::Instance(1);

    struct Row {
        bool before_connect; // held after making its socket, else after its connect
        bool racing;
    };
    const Row rows[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.before_connect ? "worker held before its connect" : "worker held after its connect");
        SCOPED_TRACE(row.racing ? "the poller's stop racing the connection's" : "the connection's stop alone");
        vqnet::alarm_poll_times().socket_made = row.before_connect ? &AlarmWorkerHold::Hold : nullptr;
        vqnet::alarm_poll_times().connected = row.before_connect ? &NoteAlarmWorkerConnected : &AlarmWorkerHold::Hold;
        g_alarm_worker_connected = false;
        m_a.ClearCodes();
        ASSERT_NO_FATAL_FAILURE(LogInBinary());
        worker.Reset(m_conn);
        stop.Reset(nullptr);
        StartPoller(m_conn);
        ASSERT_TRUE(worker.Wait(&AlarmWorkerHold::entered)) << "the first tick's worker reached its hold";

        Stops stops = StartStops(row.racing);
        ASSERT_TRUE(stop.Wait(&AlarmWorkerHold::entered)) << "the stop cleared the worker's running flag";
        worker.Release();
        ASSERT_TRUE(worker.Wait(&AlarmWorkerHold::left));
        // What is checked is an absence: a connect or a request after the stop would show
        // within milliseconds.
        EXPECT_FALSE(WaitUntil([&] { return g_alarm_worker_connected || !Notes("alarm open").empty(); }, 1500))
            << "the worker connected or sent its request after the stop";
        stop.Release();
        ExpectStopsReturn(stops);
        VQNetStopAlarmRequestInfo(&m_poller);
        EXPECT_FALSE(g_alarm_worker_connected) << "the worker connected after the stop";
        EXPECT_TRUE(Notes("alarm open").empty()) << "no request reached the recorder";
        const auto codes = m_a.Codes();
        EXPECT_TRUE(std::find(codes.begin(), codes.end(), 1u) == codes.end()) << "the channel never opened";
    }
}

// ---- HTTP-API devices ----

TEST_F(NetDevAlarm, HttpPollsRepeatOnOneConnectionWithKinds)
{
    Json::Value r(Json::arrayValue);
    r.append(Response(R"({"data":{"FaceInfo":{"id":1}}})"));
    r.append(Response(R"({"data":{"SnapedObjInfo":{"id":2}}})"));
    r.append(Response(R"({"data":{"PlateInfo":{"plate":"AB12"}}})"));
    r.append(Response(R"({"data":{"Other":{"x":[1,2]}}})"));
    r.append(Response(R"({"data":{}})"));
    r.append(Response("not json"));
    r.append(Response(R"({"nodata":1})"));
    r.append(Response(R"({"data":null})"));
    StartServer(r);
    AttachHttp(false);
    StartPoller(&m_http);
    ASSERT_TRUE(WaitUntil([&] { return Polls().size() >= 10; }, 20000));
    const auto got = m_a.Copy();
    ASSERT_EQ(got.size(), 4u);
    const unsigned kinds[] = {1, 2, 7, 255};
    const char* members[] = {"FaceInfo", "SnapedObjInfo", "PlateInfo", "Other"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].kind, kinds[i]) << i;
        Json::Value v;
        ASSERT_TRUE(ParseText(got[i].data, v)) << got[i].data;
        EXPECT_TRUE(v.isMember(members[i])) << got[i].data;
    }
    EXPECT_EQ(got[2].data, "{\n\t\"PlateInfo\" : \n\t{\n\t\t\"plate\" : \"AB12\"\n\t}\n}");
    EXPECT_EQ(m_a.Codes(), (std::vector<unsigned>{1}));
    for (const Json::Value& p : Polls()) {
        EXPECT_EQ(p["conn"].asInt(), 1) << "one kept connection";
        EXPECT_EQ(p["method"].asString(), "POST");
        EXPECT_EQ(p["path"].asString(), "/API/AI/processAlarm/Get");
        EXPECT_EQ(p["cookie"].asString(), "session=abc");
        EXPECT_EQ(p["csrf"].asString(), "tok1");
        EXPECT_EQ(p["user_agent"].asString(), "Boost.Beast/266");
        EXPECT_EQ(p["host"].asString(), "127.0.0.1");
    }
}

TEST_F(NetDevAlarm, HttpConnectionCloseGivesTheAlarmThen2AndANewConnection)
{
    Json::Value r(Json::arrayValue);
    r.append(Response(R"({"data":{"FaceInfo":{"id":9}}})", true));
    StartServer(r);
    AttachHttp(false, false);
    StartPoller(&m_http);
    ASSERT_TRUE(WaitUntil([&] {
        const auto p = Polls();
        return !p.empty() && p.back()["conn"].asInt() >= 2;
    }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return m_a.Codes().size() >= 3; }, 20000));
    EXPECT_EQ(m_a.Codes(), (std::vector<unsigned>{1, 2, 1}));
    ASSERT_EQ(m_a.Copy().size(), 1u);
    EXPECT_EQ(m_a.Copy()[0].kind, 1u);
    for (const Json::Value& p : Polls()) {
        EXPECT_TRUE(p["cookie"].isNull()) << "no session, no Cookie";
        EXPECT_TRUE(p["csrf"].isNull()) << "no session, no X-csrftoken";
    }
}

TEST_F(NetDevAlarm, HttpsAcceptsThePinnedKeyAndRefusesAnother)
{
    const unsigned port = vqnettest::FreePort();
    ASSERT_NE(port, 0u);
    // The key the device showed at its login, pinned for its address and port.
    const std::string pinned = vqnettest::PinOfCertificate(m_dir.file("self_a.pem"));
    ASSERT_FALSE(pinned.empty());
    ASSERT_TRUE(vqnet::cert_pins::instance().store("127.0.0.1:" + std::to_string(port), pinned));
    // Recorders' self-signed keys are trusted by their pin (the library's default).
    vqnet::tls_trust_settings trust = vqnet::get_tls_trust_settings();
    trust.first_contact_trust = true;
    vqnet::set_tls_trust_settings(trust);

    Json::Value r(Json::arrayValue);
    r.append(Response(R"({"data":{"PlateInfo":{"plate":"TLS1"}}})"));
    StartServer(r, static_cast<int>(port), "self_a");
    AttachHttp(true);
    StartPoller(&m_http);
    ASSERT_TRUE(WaitUntil([&] { return m_a.Copy().size() == 1; }, 20000));
    EXPECT_EQ(m_a.Copy()[0].kind, 7u);
    EXPECT_EQ(m_a.Codes(), (std::vector<unsigned>{1}));

    // The same device with another key: each attempt is refused with 2, none opens.
    StartServer(Json::Value(Json::arrayValue), static_cast<int>(port), "self_b");
    ASSERT_TRUE(WaitUntil([&] { return m_a.Codes().size() >= 4; }, 20000));
    const auto codes = m_a.Codes();
    EXPECT_EQ(std::count(codes.begin() + 1, codes.end(), 1u), 0) << "no channel opens with another key";
    EXPECT_EQ(m_a.Copy().size(), 1u);
}

TEST_F(NetDevAlarm, StopDuringAPollReturnsWithout2)
{
    StartServer(Json::Value(Json::arrayValue), 0, std::string(), 20000);
    AttachHttp(false);
    StartPoller(&m_http);
    ASSERT_TRUE(WaitUntil([&] { return !Polls().empty(); }, 20000));
    const auto start = std::chrono::steady_clock::now();
    VQNetStopAlarmRequestInfo(&m_poller);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_a.Codes(), (std::vector<unsigned>{1}));
}

TEST_F(NetDevAlarm, NoChannelWhileNotLoggedIn)
{
    StartServer(Json::Value(Json::arrayValue));
    vqnettest::AttachHttpSession(m_http, m_port, "[127.0.0.1:alarm]");
    StartPoller(&m_http);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(Polls().empty());
    EXPECT_TRUE(m_a.Codes().empty());
    AlarmRequestInfo info{};
    EXPECT_EQ(VQNetStartAlarmRequestInfo(nullptr, &info), nullptr);
    EXPECT_EQ(VQNetStartAlarmRequestInfo(&m_http, nullptr), nullptr);
    VQNetStopAlarmRequestInfo(nullptr);
}

TEST(NetDevAlarmKinds, ByTheDataMembers)
{
    EXPECT_EQ(vqnet::alarm_kind_of(R"({"FaceInfo":{},"PlateInfo":{}})"), 1u);
    EXPECT_EQ(vqnet::alarm_kind_of(R"({"SnapedObjInfo":{},"PlateInfo":{}})"), 2u);
    EXPECT_EQ(vqnet::alarm_kind_of(R"({"PlateInfo":1})"), 7u);
    EXPECT_EQ(vqnet::alarm_kind_of(R"({"x":1})"), 255u);
    EXPECT_EQ(vqnet::alarm_kind_of(R"([1])"), 255u);
}

} // namespace
