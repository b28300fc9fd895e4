// Stops called on the library's own threads, against the simulated recorder on the binary
// protocol: every stop that waits for a job's thread or for the io thread (the connection,
// a download, a live preview, a talk, a remote playback, an upgrade, a record search, the
// alarm poller and the alarm-parameter channel) is called from every thread a callback
// comes on: each message and data callback of each job (the download's 295, 290 and data,
// the preview's 202, 209 and data, the playback's data, the talk's data, the upgrade's
// progress, the alarm parameters' data) and the io thread. Each sweep stops the calling
// job itself, every other job of the connection, the connection and a second connection:
// each stop returns at once, keeps its handle, logs one line and leaves
// VQNET_E_STOP_REFUSED. Two downloads that stop each other from their messages, both in
// progress, both return. Afterwards the application's thread stops every job and both
// connections, which frees them all. Every wait is bounded: a sweep that does not come back
// within its bound ends the test program with a message instead of hanging the run.
#include <gtest/gtest.h>

#include <json/json.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_peer_process.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "talk_audio_fixture.h"
#include "vq_common/net_pool.h"
#include "vq_conn/DevConnection.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

// A stop that hangs would hang the whole run: past this bound the program ends instead.
constexpr auto kSweepBound = 15s;

enum class Stop { connection, download, preview, talk, record_play, upgrade, search, alarm, alarm_param };
constexpr Stop kStops[] = {Stop::connection, Stop::download, Stop::preview,   Stop::talk,       Stop::record_play,
                           Stop::upgrade,    Stop::search,   Stop::alarm,     Stop::alarm_param};
constexpr std::size_t kStopKinds = sizeof kStops / sizeof kStops[0];

const char* Name(Stop s)
{
    switch (s) {
    case Stop::connection: return "connection";
    case Stop::download: return "download";
    case Stop::preview: return "preview";
    case Stop::talk: return "talk";
    case Stop::record_play: return "record play";
    case Stop::upgrade: return "upgrade";
    case Stop::search: return "search";
    case Stop::alarm: return "alarm poller";
    case Stop::alarm_param: return "alarm parameters";
    }
    return "";
}

// The start of the stop's refusal line.
const char* Refusal(Stop s)
{
    switch (s) {
    case Stop::connection: return "connection stop refused on ";
    case Stop::download: return "VQNetStopDownloadFile refused on ";
    case Stop::preview: return "preview stop refused on ";
    case Stop::talk: return "VQNetStopDualtalk refused on ";
    case Stop::record_play: return "VQNetStopRecordPlay refused on ";
    case Stop::upgrade: return "VQNetStopRemoteUpgrade refused on ";
    case Stop::search: return "VQNetAsyncQueryRecordFileStopV1 refused on ";
    case Stop::alarm: return "VQNetStopAlarmRequestInfo refused on ";
    case Stop::alarm_param: return "VQNetStopAlarmParamInfo refused on ";
    }
    return "";
}

// Runs `fn` on a thread of its own and waits for it within the bound; a stop that never
// returns ends the program with a message (a hung thread cannot be joined or detached
// safely while it holds the test's objects).
void Bounded(const char* what, const std::function<void()>& fn)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, kSweepBound, [&] { return done; })) {
        std::fprintf(stderr, "FAILED: %s did not return within %lld s: a stop waits for its own thread\n", what,
                     static_cast<long long>(kSweepBound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    t.join();
}

// One stop called in a sweep, and what it left.
struct Call {
    Stop stop;
    void* handle;
    bool kept = false;
    unsigned error = 0;
};

// The sources of the sweeps: one callback of one job (or a task on the io thread).
enum class Source {
    download_progress, download_complete, download_data, preview_open, preview_first_frame, preview_data,
    record_play_data, talk_data, upgrade_progress, alarm_param_data, io_thread
};

struct SourceRow {
    const char* name;
    Source source;
};

const SourceRow kSources[] = {
    {"download message 295", Source::download_progress},
    {"download message 290", Source::download_complete},
    {"download data callback", Source::download_data},
    {"preview message 202", Source::preview_open},
    {"preview message 209", Source::preview_first_frame},
    {"preview data callback", Source::preview_data},
    {"playback data callback", Source::record_play_data},
    {"talk data callback", Source::talk_data},
    {"upgrade progress callback", Source::upgrade_progress},
    {"alarm parameter data callback", Source::alarm_param_data},
    {"io thread", Source::io_thread},
};

// The jobs of the connection, stopped in each sweep, and the sweep armed for one source.
class Sweeps {
public:
    std::atomic<void*> conn{nullptr};
    std::atomic<void*> other_conn{nullptr}; // a second connection, without jobs
    std::array<std::atomic<void*>, kStopKinds> targets{}; // by Stop; the connection's entry unused
    std::thread::id app_thread;

    // Arms the sweep for `source`; `own` is the kind and handle of the source's own job when
    // that job is not one of the targets (read when the sweep runs, so that a handle
    // published after the job's start is seen).
    void Arm(Source source, Stop own_kind = Stop::connection, std::atomic<void*>* own = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_done = false;
        m_onIo = false;
        m_ownKind = own_kind;
        m_own = own;
        m_armed = static_cast<int>(source);
    }

    // Called by every callback: runs the sweep once, on the first callback of the armed
    // source that comes on a thread of the library.
    void From(Source source)
    {
        if (std::this_thread::get_id() == app_thread)
            return;
        int expected = static_cast<int>(source);
        if (!m_armed.compare_exchange_strong(expected, -1))
            return;
        std::vector<Call> calls;
        for (Stop s : kStops)
            calls.push_back(Call{s, s == Stop::connection ? conn.load() : targets[static_cast<int>(s)].load()});
        // A connection that none of the jobs works for: its stop waits for no job of these,
        // but one of its own could be waiting for this very thread.
        calls.push_back(Call{Stop::connection, other_conn.load()});
        if (m_own) {
            // The source's own job: its handle may be published just after its start.
            for (int i = 0; i < 200 && !m_own->load(); ++i)
                std::this_thread::sleep_for(10ms);
            calls.push_back(Call{m_ownKind, m_own->load()});
        }
        const bool on_io = vqnet::net_pool().get_io_context().running_in_this_thread();
        for (Call& c : calls)
            Run(c);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls = std::move(calls);
        m_onIo = on_io;
        m_done = true;
        m_cv.notify_all();
    }

    // Waits for the armed sweep; ends the program when it does not come back.
    std::vector<Call> Wait(const char* what, bool& on_io)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, kSweepBound, [&] { return m_done; })) {
            if (m_armed.load() != -1) {
                ADD_FAILURE() << what << ": the source never called back";
                m_armed = -1;
                return {};
            }
            std::fprintf(stderr, "FAILED: the sweep from %s did not return within %lld s\n", what,
                         static_cast<long long>(kSweepBound.count()));
            std::fflush(stderr);
            std::_Exit(1);
        }
        on_io = m_onIo;
        return m_calls;
    }

private:
    void Run(Call& c)
    {
        void* p = c.handle;
        void* c0 = conn.load();
        errno = 0;
        switch (c.stop) {
        case Stop::connection: VQNetConnectionStop(&p); break;
        case Stop::download: VQNetStopDownloadFile(&p); break;
        case Stop::preview: VQNetStopPreview(c0, &p); break;
        case Stop::talk: VQNetStopDualtalk(&p); break;
        case Stop::record_play: VQNetStopRecordPlay(&p); break;
        case Stop::upgrade: VQNetStopRemoteUpgrade(&p); break;
        case Stop::search: VQNetAsyncQueryRecordFileStopV1(c0, p); break;
        case Stop::alarm: VQNetStopAlarmRequestInfo(&p); break;
        case Stop::alarm_param: VQNetStopAlarmParamInfo(&p); break;
        }
        c.error = VQNetGetLastError();
        c.kept = p == c.handle;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<int> m_armed{-1};
    bool m_done = false;
    bool m_onIo = false;
    Stop m_ownKind = Stop::connection;
    std::atomic<void*>* m_own = nullptr;
    std::vector<Call> m_calls;
};

Sweeps* g_sweeps = nullptr;

void OnDownloadMessage(int code, int, int, void*)
{
    if (code == 295)
        g_sweeps->From(Source::download_progress);
    if (code == 290)
        g_sweeps->From(Source::download_complete);
}
int OnDownloadData(const void*, unsigned, void*)
{
    g_sweeps->From(Source::download_data);
    return 1;
}
void OnPreviewMessage(unsigned code, void*)
{
    if (code == 202)
        g_sweeps->From(Source::preview_open);
    if (code == 209)
        g_sweeps->From(Source::preview_first_frame);
}
void OnPreviewData(void*, unsigned, void*)
{
    g_sweeps->From(Source::preview_data);
}
int OnPlayData(const void*, unsigned, void*)
{
    g_sweeps->From(Source::record_play_data);
    return 1;
}
void OnPlayMessage(unsigned, void*) {}
void OnTalkData(const char* frame, unsigned, void*)
{
    if (frame)
        g_sweeps->From(Source::talk_data);
}
void OnTalkMessage(unsigned, void*) {}
void OnSearchRecord(const void*, unsigned, void*) {}
void OnAlarm(const char*, unsigned, const unsigned*, void*) {}
void OnAlarmMessage(unsigned, void*) {}
void OnAlarmParam(const char*, unsigned, void*)
{
    g_sweeps->From(Source::alarm_param_data);
}
void OnUpgrade(unsigned, std::uintptr_t, void*)
{
    g_sweeps->From(Source::upgrade_progress);
}
class NetDevStopThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (vqnettest::DevSources().h264.empty() || vqnettest::DevSources().alaw.empty())
            GTEST_SKIP() << "ffmpeg could not make the media";
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_started = true;
        m_sweeps.app_thread = std::this_thread::get_id();
        g_sweeps = &m_sweeps;
        m_firmware = m_dir.file("fw.bin");
        int status = -1;
        vqtest::RunCapture({vqnettest::Python(), std::string(VQ_TESTS_DIR) + "/make_firmware.py", m_firmware,
                            R"({"parts":[{"bit":0,"size":20000},{"bit":1,"size":3000}]})"},
                           &status);
        ASSERT_EQ(status, 0);
        m_frame = vqnettest::TalkFrames(std::string(320, '\x55'), 1)[0];

        Json::Value c = vqnettest::BinaryRecorderConfig(4);
        Json::Value video = vqnettest::DevSource(vqnettest::DevSources().h264, "h264");
        Json::Value sound = vqnettest::DevSource(vqnettest::DevSources().alaw, "alaw");
        c["live"]["sources"].append(video);
        c["live"]["sources"].append(sound);
        c["live"]["interval_ms"] = 20;
        c["live"]["repeat"] = 1000;
        c["playback"]["sources"].append(video);
        c["playback"]["sources"].append(sound);
        c["playback"]["per_request"] = 4;
        c["talk"] = Json::Value(Json::objectValue);
        Json::Value upgrade;
        upgrade["mask"] = 3;
        upgrade["end"]["body_hex"] = "01";
        upgrade["final"] = 0;
        Json::Value flash;
        flash["sub"] = 764;
        flash["body_hex"] = "10";
        upgrade["flash"].append(flash);
        c["upgrade"] = upgrade;
        // The alarm channel's frames, and the parameter channel echoing every text.
        for (int i = 0; i < 4; ++i) {
            Json::Value f;
            f["type"] = i ? "P" : "I";
            f["kind"] = i;
            f["size"] = 200;
            c["alarm"]["frames"].append(f);
        }
        c["alarm_param"]["echo"] = true;
        Json::Value rec;
        rec["channel"] = "CH1";
        rec["start"] = "2024-01-02 03:04:05";
        rec["record_type"] = 1;
        rec["record_id"] = 31;
        rec["disk_event_id"] = 131;
        rec["sources"].append(video);
        c["catalogue"]["recordings"].append(rec);
        ASSERT_TRUE(m_rec.Start(c));
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        m_sweeps.conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_sweeps.conn.load(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return Conn()->logged_in.load(); }, 20000));
        m_sweeps.other_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_sweeps.other_conn.load(), nullptr);
    }
    void TearDown() override
    {
        if (!m_started)
            return;
        // Whatever a failed case left: stopped from the application's thread, bounded.
        StopAllFromApp();
        g_sweeps = nullptr;
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    vqnet::DevConnection* Conn() { return static_cast<vqnet::DevConnection*>(m_sweeps.conn.load()); }
    std::atomic<void*>& Target(Stop s) { return m_sweeps.targets[static_cast<int>(s)]; }

    void* StartDownload(bool with_data, int channel = 0)
    {
        VQNetDownloadByTimeParam p{};
        p.channel = channel;
        p.record_type = 0xFFFFFFFFu;
        p.begin_time = DateTime{2024, 1, 2, 3, 4, 5, 0};
        p.end_time = DateTime{2024, 1, 2, 3, 4, 7, 0};
        const std::string path = m_dir.file("download_" + std::to_string(m_files++) + ".mp4");
        std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
        p.file_count = 1;
        p.message_callback = &OnDownloadMessage;
        if (with_data)
            p.data_callback = &OnDownloadData;
        return VQNetStartDownloadByTime(m_sweeps.conn.load(), &p);
    }
    void* StartPreview(unsigned channel)
    {
        VQNetPreviewParamV1 r{};
        r.channel = channel;
        r.stream_type = 1;
        r.data_callback = &OnPreviewData;
        r.message_callback = &OnPreviewMessage;
        return VQNetStartPreviewV1(m_sweeps.conn.load(), &r);
    }
    void* StartUpgrade()
    {
        VQNetRemoteUpgradeParamEx p{};
        p.path = m_firmware.c_str();
        p.kind = 3;
        p.pause_ms = 1;
        p.callback = &OnUpgrade;
        return VQNetStartRemoteUpgradeEx(m_sweeps.conn.load(), &p);
    }

    // Every job of the connection, each joined as a target of the sweeps.
    void StartTargets()
    {
        Target(Stop::download) = StartDownload(false);
        Target(Stop::preview) = StartPreview(0);
        VQNetDualtalkParam t{};
        t.data_callback = &OnTalkData;
        t.message_callback = &OnTalkMessage;
        Target(Stop::talk) = VQNetStartDualtalk(m_sweeps.conn.load(), &t);
        VQNetRecordPlayParamV2 r{};
        r.channel = 3;
        r.record_type = 0x11;
        r.begin_time = DateTime{2023, 11, 14, 0, 0, 0, 0};
        r.end_time = DateTime{2023, 11, 14, 23, 59, 59, 0};
        r.data_callback = &OnPlayData;
        r.message_callback = &OnPlayMessage;
        r.stream_type = 1;
        Target(Stop::record_play) = VQNetStartRecordPlayV2(m_sweeps.conn.load(), &r);
        Target(Stop::upgrade) = StartUpgrade();
        VQNetQueryRecordFileByMonthParam s{};
        s.date[0] = 2024 & 0xFF;
        s.date[1] = 2024 >> 8;
        s.date[2] = 1;
        s.date[3] = 1;
        // On this road the search is the asynchronous record query: its records go to the
        // record callback.
        s.record_callback = &OnSearchRecord;
        s.result_type = 2;
        Target(Stop::search) = VQNetAsyncQueryRecordFileByMonthV1(m_sweeps.conn.load(), &s);
        AlarmRequestInfo a{};
        a.alarm_callback = &OnAlarm;
        a.message_callback = &OnAlarmMessage;
        Target(Stop::alarm) = VQNetStartAlarmRequestInfo(m_sweeps.conn.load(), &a);
        VQNetAlarmParamInfoParam ap{};
        ap.data_callback = &OnAlarmParam;
        ap.message_callback = &OnAlarmMessage;
        Target(Stop::alarm_param) = VQNetStartAlarmParamInfo(m_sweeps.conn.load(), &ap);
        for (Stop st : kStops)
            if (st != Stop::connection)
                ASSERT_NE(Target(st).load(), nullptr) << Name(st);
    }

    // Stops every job and then the connection from the application's thread, each within
    // the bound; all handles end cleared and the connection holds no job.
    void StopAllFromApp()
    {
        for (std::atomic<void*>* extra : {&m_extraDownload, &m_extraPreview, &m_extraUpgrade}) {
            void* h = extra->exchange(nullptr);
            if (!h)
                continue;
            Bounded("a stop from the application's thread", [&] {
                if (extra == &m_extraDownload)
                    VQNetStopDownloadFile(&h);
                else if (extra == &m_extraPreview)
                    VQNetStopPreview(m_sweeps.conn.load(), &h);
                else
                    VQNetStopRemoteUpgrade(&h);
            });
            EXPECT_EQ(h, nullptr);
        }
        void* conn = m_sweeps.conn.load();
        for (Stop st : kStops) {
            if (st == Stop::connection)
                continue;
            void* h = Target(st).exchange(nullptr);
            if (!h)
                continue;
            Bounded("a stop from the application's thread", [&] {
                switch (st) {
                case Stop::download: VQNetStopDownloadFile(&h); break;
                case Stop::preview: VQNetStopPreview(conn, &h); break;
                case Stop::talk: VQNetStopDualtalk(&h); break;
                case Stop::record_play: VQNetStopRecordPlay(&h); break;
                case Stop::upgrade: VQNetStopRemoteUpgrade(&h); break;
                case Stop::search:
                    VQNetAsyncQueryRecordFileStopV1(conn, h);
                    h = nullptr;
                    break;
                case Stop::alarm: VQNetStopAlarmRequestInfo(&h); break;
                case Stop::alarm_param: VQNetStopAlarmParamInfo(&h); break;
                case Stop::connection: break;
                }
            });
            EXPECT_EQ(h, nullptr) << Name(st);
        }
        if (void* other = m_sweeps.other_conn.exchange(nullptr)) {
            Bounded("the other connection's stop from the application's thread", [&] { VQNetConnectionStop(&other); });
            EXPECT_EQ(other, nullptr);
        }
        if (conn) {
            EXPECT_EQ(Conn()->jobs.size(), 0u) << "a job outlived its stop";
            Bounded("the connection stop from the application's thread", [&] { VQNetConnectionStop(&conn); });
            EXPECT_EQ(conn, nullptr);
            m_sweeps.conn = nullptr;
        }
    }

    // The refusal lines of `stop` in the log so far.
    int Refusals(Stop stop, const char* thread = "") const
    {
        return vqnettest::CountIn(m_dir.file("net.log"), std::string(Refusal(stop)) + thread);
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    Sweeps m_sweeps;
    std::string m_firmware;
    std::vector<std::uint8_t> m_frame;
    std::atomic<void*> m_extraDownload{nullptr}, m_extraPreview{nullptr}, m_extraUpgrade{nullptr};
    int m_files = 0;
    bool m_started = false;
};

TEST_F(NetDevStopThreads, EveryStopFromEveryCallbackThreadIsRefusedAndALaterStopFreesAll)
{
    StartTargets();
    for (const SourceRow& row : kSources) {
        SCOPED_TRACE(row.name);
        std::array<int, kStopKinds> before{};
        for (Stop st : kStops)
            before[static_cast<int>(st)] = Refusals(st);
        // A source that calls back once, at its start, is a job of its own started after
        // the arming, whose own stop joins the sweep; the others are targets already.
        switch (row.source) {
        case Source::download_progress:
        case Source::download_complete:
        case Source::download_data:
            if (void* old = m_extraDownload.exchange(nullptr))
                Bounded("a download stop", [&] { VQNetStopDownloadFile(&old); });
            m_sweeps.Arm(row.source, Stop::download, &m_extraDownload);
            m_extraDownload = StartDownload(row.source == Source::download_data);
            break;
        case Source::preview_open:
        case Source::preview_first_frame:
            if (void* old = m_extraPreview.exchange(nullptr))
                Bounded("a preview stop", [&] { VQNetStopPreview(m_sweeps.conn.load(), &old); });
            m_sweeps.Arm(row.source, Stop::preview, &m_extraPreview);
            m_extraPreview = StartPreview(row.source == Source::preview_open ? 1 : 2);
            break;
        case Source::upgrade_progress:
            m_sweeps.Arm(row.source, Stop::upgrade, &m_extraUpgrade);
            m_extraUpgrade = StartUpgrade();
            break;
        case Source::preview_data:
        case Source::record_play_data:
            m_sweeps.Arm(row.source);
            VQNetReqRecordData(Target(Stop::record_play).load());
            break;
        case Source::talk_data:
            m_sweeps.Arm(row.source);
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return VQNetSendDualtalkData(Target(Stop::talk).load(), m_frame.data(),
                                                 static_cast<unsigned>(m_frame.size())) == 1;
                },
                10000));
            break;
        case Source::alarm_param_data: {
            m_sweeps.Arm(row.source);
            static const char text[] = "{\"Set\":{\"zone\":1}}";
            VQNetAlarmParamJson j{};
            j.param = text;
            j.param_size = static_cast<int>(sizeof text - 1);
            EXPECT_TRUE(WaitUntil(
                [&] { return VQNetSendAlarmParamJson(Target(Stop::alarm_param).load(), &j) == VQNET_REQUEST_DONE; },
                10000));
            break;
        }
        case Source::io_thread:
            m_sweeps.Arm(row.source);
            vqnet::net_pool().get_io_context().post([] { g_sweeps->From(Source::io_thread); });
            break;
        }
        bool on_io = false;
        const std::vector<Call> calls = m_sweeps.Wait(row.name, on_io);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(on_io, row.source == Source::io_thread);
        std::array<int, kStopKinds> made{};
        for (const Call& c : calls) {
            SCOPED_TRACE(Name(c.stop));
            EXPECT_TRUE(c.kept);
            EXPECT_EQ(c.error, VQNET_E_STOP_REFUSED);
            ++made[static_cast<int>(c.stop)];
        }
        // One refusal line per call, naming the thread.
        for (Stop st : kStops) {
            const int i = static_cast<int>(st);
            EXPECT_EQ(Refusals(st) - before[i], made[i]) << Name(st);
        }
        if (on_io)
            EXPECT_EQ(Refusals(Stop::talk, "the io thread"), 1);
    }
    // Each job still runs: the application's thread stops them all and the connection.
    StopAllFromApp();
}

// Two downloads on one connection stop each other from their progress messages, both
// messages in progress at once: neither waits for the other, both stops are refused and
// both callbacks return; the application then stops both.
TEST_F(NetDevStopThreads, TwoDownloadsStoppingEachOtherFromTheirMessagesBothReturn)
{
    struct Pair {
        std::atomic<void*> handles[2]{{nullptr}, {nullptr}};
        std::atomic<int> inside{0};
        std::atomic<int> returned{0};
        std::atomic<bool> tried[2]{{false}, {false}};
        std::atomic<bool> kept[2]{{false}, {false}};
        std::atomic<bool> both_inside{false};
    };
    static Pair* pair = nullptr;
    Pair p;
    pair = &p;
    struct Side {
        static void On(int code, int, int, void* user)
        {
            const int me = static_cast<int>(reinterpret_cast<std::uintptr_t>(user));
            if (code != 295 || !pair->handles[me].load() || !pair->handles[1 - me].load() ||
                pair->tried[me].exchange(true))
                return;
            // Both in their messages before either stops the other (bounded).
            ++pair->inside;
            for (int i = 0; i < 300 && pair->inside.load() < 2; ++i)
                std::this_thread::sleep_for(10ms);
            pair->both_inside = pair->inside.load() == 2;
            void* other = pair->handles[1 - me].load();
            VQNetStopDownloadFile(&other);
            pair->kept[me] = other == pair->handles[1 - me].load();
            ++pair->returned;
        }
    };
    Json::Value dl;
    for (int i = 0; i < 2; ++i) {
        VQNetDownloadByTimeParam q{};
        q.channel = 0;
        q.record_type = 0xFFFFFFFFu;
        q.begin_time = DateTime{2024, 1, 2, 3, 4, 5, 0};
        q.end_time = DateTime{2024, 1, 2, 3, 4, 7, 0};
        const std::string path = m_dir.file("pair_" + std::to_string(i) + ".mp4");
        std::snprintf(q.path, sizeof q.path, "%s", path.c_str());
        q.file_count = 1;
        q.message_callback = &Side::On;
        q.user_data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(i));
        p.handles[i] = VQNetStartDownloadByTime(m_sweeps.conn.load(), &q);
        ASSERT_NE(p.handles[i].load(), nullptr);
    }
    Bounded("two downloads stopping each other", [&] {
        for (int i = 0; i < 1500 && p.returned.load() < 2; ++i)
            std::this_thread::sleep_for(10ms);
    });
    ASSERT_EQ(p.returned.load(), 2) << "a message of a download never came or never returned";
    EXPECT_TRUE(p.both_inside.load());
    EXPECT_TRUE(p.kept[0].load());
    EXPECT_TRUE(p.kept[1].load());
    EXPECT_EQ(Refusals(Stop::download, "a device job's thread"), 2);
    for (auto& h : p.handles) {
        void* x = h.exchange(nullptr);
        Bounded("a download stop from the application's thread", [&] { VQNetStopDownloadFile(&x); });
        EXPECT_EQ(x, nullptr);
    }
    pair = nullptr;
}

} // namespace
