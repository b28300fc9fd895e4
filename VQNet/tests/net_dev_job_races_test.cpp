// Start/stop races of the four device jobs that keep sockets of their own (two-way talk,
// alarm poller, alarm parameters, remote upgrade) against the simulated recorder: each
// job stopped in each phase of its life while a caller thread feeds it where it takes
// input, jobs of every kind started and stopped from several threads at once, and the
// connection's stop racing the callers' stops. A stop returns, and no callback follows
// its return; the thread and address sanitizer builds run these cases to find what a
// plain run does not show.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_peer_process.h"
#include "simrec_process.h"
#include "talk_audio_fixture.h"
#include "vq_alarm/CAlarmParamInfo.h"
#include "vq_alarm/CAlarmRequestInfo.h"
#include "vq_conn/DevConnection.h"
#include "vq_talk/DevDualtalk.h"
#include "vq_upgrade/DevRemoteUpgrade.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

// Every callback of one job lands here.
struct Sink {
    std::atomic<int> calls{0};

    static void Data(const char*, unsigned, void* u) { ++static_cast<Sink*>(u)->calls; }
    static void Code(unsigned, void* u) { ++static_cast<Sink*>(u)->calls; }
    static void Alarm(const char*, unsigned, const unsigned*, void* u) { ++static_cast<Sink*>(u)->calls; }
    static void Upgrade(unsigned, std::uintptr_t, void* u) { ++static_cast<Sink*>(u)->calls; }
};

enum class Kind { talk, alarm, alarm_param, upgrade };
constexpr Kind kKinds[] = {Kind::talk, Kind::alarm, Kind::alarm_param, Kind::upgrade};

const char* Section(Kind k)
{
    switch (k) {
    case Kind::talk: return "talk";
    case Kind::alarm: return "alarm";
    case Kind::alarm_param: return "alarm_param";
    case Kind::upgrade: return "upgrade";
    }
    return "";
}

// The recorder's note of the job's opening request.
const char* OpeningNote(Kind k)
{
    switch (k) {
    case Kind::talk: return "talk open";
    case Kind::alarm: return "alarm open";
    case Kind::alarm_param: return "alarm param open";
    case Kind::upgrade: return "upgrade request";
    }
    return "";
}

Json::Value Parse(const char* text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    const std::string s = text;
    reader->parse(s.data(), s.data() + s.size(), &v, &errors);
    return v;
}

// The recorder's behaviour for each job when a phase changes nothing.
Json::Value BaseSection(Kind k)
{
    switch (k) {
    case Kind::talk: return Json::Value(Json::objectValue);
    case Kind::alarm: {
        Json::Value a;
        for (int i = 0; i < 20; ++i) {
            Json::Value f;
            f["type"] = i % 3 ? "I" : "P";
            f["kind"] = i;
            f["size"] = 200 + i;
            a["frames"].append(f);
        }
        return a;
    }
    case Kind::alarm_param:
        return Parse(R"({"echo":true,"after_open":[{"main":283,"body_hex":"7b7d"},{"main":40,"body_hex":""}]})");
    case Kind::upgrade:
        return Parse(R"({"mask":3,"end":{"body_hex":"01"},"final":0,)"
                     R"("flash":[{"sub":764,"body_hex":"10"},{"sub":764,"body_hex":"20","delay_ms":100},)"
                     R"({"sub":765,"delay_ms":300}]})");
    }
    return Json::Value();
}

// One phase of a job's life: how long the stop comes after the job's start, or for the
// phases past the opening request after the recorder has noted that request (a few ms more
// in each round), whether a caller thread feeds the job all the while, whether the job
// works on a connection that never logs in, and what the recorder does differently (merged
// into the job's section of its configuration). Counting the later phases from the
// recorder's note keeps them reached on a loaded machine, where the job's own connection
// and login can take longer than the whole delay.
struct Phase {
    const char* name;
    int delay_ms;
    bool feed;
    bool login_wait;
    const char* recorder;
    bool raw_upgrade = false;
    bool after_opening = false;
};

std::vector<Phase> PhasesOf(Kind k)
{
    switch (k) {
    case Kind::talk:
        return {{"login wait", 30, true, true, "{}"},
                {"connect", 0, true, false, "{}"},
                {"opening exchange", 0, true, false, R"({"open_delay_ms":300})", false, true},
                {"talking", 40, true, false, "{}", false, true},
                {"ended by the device", 110, true, false, R"({"close_after":1})", false, true}};
    case Kind::alarm:
        return {{"login wait", 30, false, true, "{}"},
                {"first tick", 20, false, false, "{}"},
                {"opening exchange", 0, false, false, R"({"open_delay_ms":300})", false, true},
                {"receiving", 50, false, false, "{}", false, true},
                {"reopening", 100, false, false, R"({"close":true})", false, true}};
    case Kind::alarm_param:
        return {{"login wait", 30, true, true, "{}"},
                {"connect", 0, true, false, "{}"},
                {"opening exchange", 0, true, false, R"({"open_delay_ms":300})", false, true},
                {"open with heartbeats", 80, true, false, "{}", false, true},
                {"refusal pause", 60, true, false, R"({"results":[5]})", false, true}};
    case Kind::upgrade:
        return {{"never logged in", 30, false, true, "{}"},
                {"file read", 0, false, false, "{}"},
                {"opening exchange", 0, false, false, R"({"open_delay_ms":300})", false, true},
                {"transfer", 20, false, false, "{}", true, true},
                {"flash progress", 210, false, false, "{}", false, true}};
    }
    return {};
}

class NetDevJobRaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        // Short beats and ticks, so that heartbeats, reopenings and progress fall inside
        // the rounds.
        vqnet::talk_timing().heartbeat_ms = 50;
        vqnet::talk_timing().session_step_ms = 50;
        vqnet::alarm_poll_times().tick_ms = 50;
        vqnet::alarm_param_times().heartbeat_ms = 50;
        vqnet::alarm_param_times().receive_seconds = 1;
        vqnet::alarm_param_times().reopen_wait_ms = 200;
        vqnet::upgrade_times().end_receive_seconds = 3;
        m_firmware = Firmware("fw.bin", R"({"parts":[{"bit":0,"size":20000},{"bit":1,"size":3000}]})");
        m_raw = Firmware("raw.bin", R"({"raw_size":400000})");
        ASSERT_FALSE(m_firmware.empty());
        ASSERT_FALSE(m_raw.empty());
        m_frame = vqnettest::TalkFrames(std::string(320, '\x55'), 1)[0];

        Json::Value c = vqnettest::BinaryRecorderConfig(4);
        for (Kind k : kKinds)
            c[Section(k)] = BaseSection(k);
        ASSERT_TRUE(m_rec.Start(c));
        m_conn = Connect();
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return LoggedIn(m_conn); }, 20000));
        // A connection that never logs in: nothing listens on its port.
        VQNetConnectionParamV1 lost = vqnettest::BinaryConnectionRequest(m_rec);
        lost.port = static_cast<std::uint16_t>(vqnettest::FreePort());
        m_waiting = VQNetConnectionStartV1(&lost);
        ASSERT_NE(m_waiting, nullptr);
    }
    void TearDown() override
    {
        VQNetConnectionStop(&m_conn);
        VQNetConnectionStop(&m_waiting);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        vqnet::talk_timing() = vqnet::dualtalk_timing();
        vqnet::alarm_poll_times() = vqnet::alarm_poll_timing();
        vqnet::alarm_param_times() = vqnet::alarm_param_timing();
        vqnet::upgrade_times() = vqnet::upgrade_timing();
    }

    void* Connect()
    {
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        return VQNetConnectionStartV1(&r);
    }
    static bool LoggedIn(void* conn) { return static_cast<vqnet::DevConnection*>(conn)->logged_in.load(); }

    std::string Firmware(const std::string& name, const std::string& spec)
    {
        const std::string path = m_dir.file(name);
        int status = -1;
        vqtest::RunCapture({vqnettest::Python(), std::string(VQ_TESTS_DIR) + "/make_firmware.py", path, spec}, &status);
        return status == 0 ? path : std::string();
    }

    // The job's section of the recorder's configuration: its base with the phase's changes.
    bool SetRecorder(Kind k, const char* changes)
    {
        Json::Value section = BaseSection(k);
        const Json::Value more = Parse(changes);
        for (const std::string& key : more.getMemberNames())
            section[key] = more[key];
        Json::Value set;
        set["set"][Section(k)] = section;
        return m_rec.Control(set);
    }

    Sink& NewSink()
    {
        std::lock_guard<std::mutex> lock(m_sinksMutex);
        m_sinks.emplace_back();
        return m_sinks.back();
    }

    void* Start(Kind k, void* conn, Sink& s, int round, bool raw_upgrade)
    {
        switch (k) {
        case Kind::talk: {
            VQNetDualtalkParam p{};
            p.data_callback = &Sink::Data;
            p.message_callback = &Sink::Code;
            p.user_data = &s;
            // Every other round half-duplex channel talk, which sends heartbeats.
            if (round % 2) {
                p.channel_talk = 1;
                p.channel = 2;
            }
            return VQNetStartDualtalk(conn, &p);
        }
        case Kind::alarm: {
            AlarmRequestInfo info{};
            info.alarm_callback = &Sink::Alarm;
            info.message_callback = &Sink::Code;
            info.user_data = &s;
            return VQNetStartAlarmRequestInfo(conn, &info);
        }
        case Kind::alarm_param: {
            VQNetAlarmParamInfoParam p{};
            p.data_callback = &Sink::Data;
            p.message_callback = &Sink::Code;
            p.user_data = &s;
            return VQNetStartAlarmParamInfo(conn, &p);
        }
        case Kind::upgrade: {
            VQNetRemoteUpgradeParamEx p{};
            p.path = raw_upgrade ? m_raw.c_str() : m_firmware.c_str();
            p.kind = raw_upgrade ? 7 : 3;
            p.pause_ms = 1;
            p.callback = &Sink::Upgrade;
            p.user_data = &s;
            return VQNetStartRemoteUpgradeEx(conn, &p);
        }
        }
        return nullptr;
    }

    // What a caller hands a running job.
    void Feed(Kind k, void* h)
    {
        if (k == Kind::talk) {
            VQNetSendDualtalkData(h, m_frame.data(), static_cast<unsigned>(m_frame.size()));
        } else if (k == Kind::alarm_param) {
            static const char text[] = "{\"Set\":{\"zone\":1}}";
            VQNetAlarmParamJson j{};
            j.param = text;
            j.param_size = static_cast<int>(sizeof text - 1);
            VQNetSendAlarmParamJson(h, &j);
        }
    }

    static void Stop(Kind k, void*& h)
    {
        switch (k) {
        case Kind::talk: VQNetStopDualtalk(&h); break;
        case Kind::alarm: VQNetStopAlarmRequestInfo(&h); break;
        case Kind::alarm_param: VQNetStopAlarmParamInfo(&h); break;
        case Kind::upgrade: VQNetStopRemoteUpgrade(&h); break;
        }
    }

    // Stops `h`, then checks that no callback of it follows.
    static void StopAndWatch(Kind k, void*& h, Sink& s)
    {
        Stop(k, h);
        EXPECT_EQ(h, nullptr);
        const int calls = s.calls;
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(s.calls.load(), calls) << Section(k) << ": a callback after the stop returned";
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    void* m_conn = nullptr;
    void* m_waiting = nullptr;
    std::string m_firmware, m_raw;
    std::vector<std::uint8_t> m_frame;
    std::mutex m_sinksMutex;
    std::list<Sink> m_sinks; // kept to the end: a late callback must still find its sink
};

class NetDevJobStops : public NetDevJobRaces, public ::testing::WithParamInterface<Kind> {
protected:
    // The recorder's notes of the job's opening request so far. Fed texts keep the log
    // growing, so it is read on from where the last count ended, not whole at every poll.
    std::size_t Openings(Kind k)
    {
        for (const Json::Value& e : m_rec.WireLogFrom(m_logRead))
            if (e["note"].asString() == OpeningNote(k))
                ++m_openings;
        return m_openings;
    }

    long long m_logRead = 0;
    std::size_t m_openings = 0;
};

// Each job stopped in each phase of its life, a few rounds each with the stop a little
// later every round.
TEST_P(NetDevJobStops, InEveryPhase)
{
    const Kind k = GetParam();
    for (const Phase& ph : PhasesOf(k)) {
        SCOPED_TRACE(ph.name);
        ASSERT_TRUE(SetRecorder(k, ph.recorder));
        const std::size_t openings = Openings(k);
        for (int round = 0, rounds = vqnettest::StopRounds(4); round < rounds; ++round) {
            SCOPED_TRACE(round);
            Sink& s = NewSink();
            const std::size_t before = Openings(k);
            void* h = Start(k, ph.login_wait ? m_waiting : m_conn, s, round, ph.raw_upgrade);
            ASSERT_NE(h, nullptr);
            std::atomic<bool> feeding{ph.feed};
            std::thread feeder([&] {
                while (feeding) {
                    Feed(k, h);
                    std::this_thread::sleep_for(1ms);
                }
            });
            if (ph.after_opening) {
                EXPECT_TRUE(WaitUntil([&] { return Openings(k) > before; }, 10000))
                    << "the job's opening request reached the recorder";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ph.delay_ms + (round % 10) * 7));
            feeding = false;
            feeder.join();
            const auto start = std::chrono::steady_clock::now();
            StopAndWatch(k, h, s);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the stop ends every wait";
        }
        // No request without a login (the later phases were reached by their wait above).
        if (ph.login_wait)
            EXPECT_EQ(Openings(k), openings);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, NetDevJobStops, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(Section(i.param)); });

// Jobs of every kind started, fed and stopped from several threads at once on one
// connection.
TEST_F(NetDevJobRaces, SeveralThreadsStartAndStopEveryKind)
{
    constexpr int kThreads = 6;
    const int rounds = vqnettest::StopRounds(6);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const Kind k = kKinds[(t + r) % 4];
                Sink& s = NewSink();
                void* h = Start(k, m_conn, s, r, (t + r) % 3 == 0);
                if (!h) {
                    ++failures;
                    continue;
                }
                const int steps = (t * 7 + r * 13) % 60;
                for (int i = 0; i < steps; ++i) {
                    Feed(k, h);
                    std::this_thread::sleep_for(1ms);
                }
                Stop(k, h);
                const int calls = s.calls;
                std::this_thread::sleep_for(5ms);
                if (h || s.calls.load() != calls)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// The connection's stop (which ends every job still on it) racing the callers' own stops
// of those jobs on other threads; each handle stays valid for its own stop.
TEST_F(NetDevJobRaces, TheConnectionStopRacesTheCallersStops)
{
    for (int round = 0, rounds = vqnettest::StopRounds(3); round < rounds; ++round) {
        SCOPED_TRACE(round);
        void* conn = Connect();
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return LoggedIn(conn); }, 20000));
        struct Running {
            Kind kind;
            void* handle;
            Sink* sink;
        };
        std::vector<Running> jobs;
        for (int i = 0; i < 8; ++i) {
            const Kind k = kKinds[i % 4];
            Sink& s = NewSink();
            void* h = Start(k, conn, s, i, i >= 4);
            ASSERT_NE(h, nullptr);
            jobs.push_back({k, h, &s});
        }
        for (int i = 0; i < 30; ++i) {
            for (const Running& j : jobs)
                Feed(j.kind, j.handle);
            std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
        std::atomic<bool> go{false};
        std::vector<std::thread> stoppers;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            stoppers.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                // Half the callers come a little after the connection's stop began.
                if (i % 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(i));
                Stop(jobs[i].kind, jobs[i].handle);
            });
        }
        go = true;
        VQNetConnectionStop(&conn);
        for (std::thread& t : stoppers)
            t.join();
        EXPECT_EQ(conn, nullptr);
        std::vector<int> calls;
        for (const Running& j : jobs) {
            EXPECT_EQ(j.handle, nullptr);
            calls.push_back(j.sink->calls);
        }
        std::this_thread::sleep_for(20ms);
        for (std::size_t i = 0; i < jobs.size(); ++i)
            EXPECT_EQ(jobs[i].sink->calls.load(), calls[i]) << Section(jobs[i].kind);
    }
}

} // namespace
