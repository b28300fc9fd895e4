// The record download job on the binary protocol against the simulated recorder, which
// serves its catalogue of ffmpeg-made recordings: files by entry (MP4, AVI and the private
// container) checked with ffprobe and ffmpeg's decoded picture sums, downloads by time with
// splitting and progress, refusals and retries, pause and resume, and the requests that
// give no handle.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "BaseRecordFile.h"
#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "search_calls.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/net_pool.h"
#include "vq_common/vq_bytes.h"
#include "vq_download/DevDownloadRecord.h"
#include "vq_conn/session_conn.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

struct Message {
    int code, value, index;
};

class Messages {
public:
    static void On(int code, int value, int index, void* user)
    {
        auto* m = static_cast<Messages*>(user);
        std::lock_guard<std::mutex> lock(m->mutex);
        m->list.push_back({code, value, index});
        m->cv.notify_all();
    }
    bool Wait(int code, int ms = 60000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return std::any_of(list.begin(), list.end(), [&](const Message& x) { return x.code == code; });
        });
    }
    std::vector<Message> All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    // The codes other than progress, as "code/index" texts.
    std::string Ends()
    {
        std::string s;
        for (const Message& m : All())
            if (m.code != 295)
                s += std::to_string(m.code) + "/" + std::to_string(m.index) + " ";
        return s;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Message> list;
};

// Progress never goes back: within each file index every 295 is above the one before,
// the first being the 1 of the file's opening.
void ExpectProgressRises(const std::vector<Message>& all)
{
    std::map<int, int> last;
    for (const Message& m : all) {
        if (m.code != 295)
            continue;
        const auto it = last.find(m.index);
        if (it == last.end())
            EXPECT_EQ(m.value, 1) << "file " << m.index;
        else
            EXPECT_GT(m.value, it->second) << "file " << m.index;
        EXPECT_LE(m.value, 100);
        last[m.index] = m.value;
    }
}

// Made once per process: 2 s of 320x240 H.264 with an I frame every 10 frames; 3 s of
// 1280x720 lossless H.264 (several MiB, for splitting); 1 s of A-law.
struct Sources {
    std::string small, large, alaw;
};
const Sources& Media()
{
    static const Sources s = [] {
        Sources x;
        x.small = vqtest::FfmpegFixture("download_small_g10.h264",
                                        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2", "-c:v",
                                         "libx264", "-g", "10", "-bf", "0", "-f", "h264"});
        x.large = vqtest::FfmpegFixture("download_large_qp0_720.h264",
                                        {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", "3", "-c:v",
                                         "libx264", "-qp", "0", "-g", "25", "-bf", "0", "-f", "h264"});
        x.alaw = vqnettest::DevSources().alaw;
        return x;
    }();
    return s;
}

Json::Value Source(const std::string& path, const char* codec, int w, int h)
{
    Json::Value s = vqnettest::DevSource(path, codec);
    s["width"] = w;
    s["height"] = h;
    return s;
}

Json::Value CatalogueRecording(int id, const char* start, const Json::Value& sources)
{
    Json::Value r;
    r["channel"] = "CH1";
    r["start"] = start;
    r["record_type"] = 1;
    r["record_id"] = id;
    r["disk_event_id"] = id + 100;
    r["sources"] = sources;
    return r;
}

// Video frames of a source as ffprobe counts them.
int CountFrames(const std::string& path, const char* format = nullptr)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (format) {
        argv.push_back("-f");
        argv.push_back(format);
    }
    argv.insert(argv.end(), {"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
                             "-of", "csv=p=0", path});
    int status = -1;
    const std::string out = vqtest::RunCapture(argv, &status);
    return status == 0 ? std::atoi(out.c_str()) : -1;
}

// The video payloads of a record file read back with the library's reader, as MD5s.
std::vector<std::string> RecordFileVideoSums(const std::string& path)
{
    std::vector<std::string> sums;
    std::unique_ptr<CBaseRecordFile> f(CreateRecordFileByName(path.c_str()));
    if (!f || f->Open(path.c_str(), true, nullptr, false, nullptr, false, 0, nullptr, 0) != VQ_RF_OK)
        return sums;
    std::vector<std::uint8_t> buf(8 << 20);
    for (;;) {
        int size = static_cast<int>(buf.size());
        if (f->ReadFrame(buf.data(), size) != VQ_RF_OK || size < 40)
            break;
        if (buf[4] == 'I' || buf[4] == 'P')
            sums.push_back(vqnettest::Md5Hex(buf.data() + 40, static_cast<std::size_t>(size) - 40));
    }
    f->Close();
    return sums;
}

std::vector<std::uint8_t> Entry(int size, const DateTime& begin, const DateTime& end, std::uint32_t file_size,
                                int id)
{
    std::vector<std::uint8_t> e(static_cast<std::size_t>(size), 0);
    vqnet::store_u32(e.data(), static_cast<std::uint32_t>(size));
    std::memcpy(e.data() + 4, &begin, 8);
    std::memcpy(e.data() + 12, &end, 8);
    vqnet::store_u32(e.data() + 20, 1);
    vqnet::store_u32(e.data() + 24, file_size);
    vqnet::store_u32(e.data() + 28, static_cast<std::uint32_t>(id));
    vqnet::store_u32(e.data() + 32, static_cast<std::uint32_t>(id + 100));
    return e;
}

// A by-file request of one entry (its bytes as given) into `path`. The request points
// into this object, which therefore is neither copied nor moved.
struct OneEntryRequest {
    OneEntryRequest(std::vector<std::uint8_t> bytes, int kind, const std::string& path)
        : entry(std::move(bytes)), info(VQNET_RECORD_INFO_SIZE, 0)
    {
        std::snprintf(info.data(), info.size(), "%s", path.c_str());
        p.entry_kind = kind;
        p.entries = entry.data();
        p.record_infos = info.data();
        p.count = 1;
    }
    OneEntryRequest(const OneEntryRequest&) = delete;
    OneEntryRequest& operator=(const OneEntryRequest&) = delete;
    std::vector<std::uint8_t> entry;
    std::vector<char> info;
    VQNetDownloadByFileParam p{};
};

// A caller that pauses, resumes and stops its download, and stops its connection, from inside its message callback,
// at the first message of `code`, and what it saw there.
struct StopFromMessage {
    explicit StopFromMessage(int stop_on) : code(stop_on) {}
    static void OnMessage(int code, int, int, void* user)
    {
        auto* s = static_cast<StopFromMessage*>(user);
        void* h = s->handle.load();
        if (code != s->code || !h || s->tried.exchange(true))
            return;
        s->on_io = vqnet::net_pool().get_io_context().running_in_this_thread();
        s->paused = VQNetPauseDownloadFile(h);
        s->resumed = VQNetResumeDownloadFile(h);
        VQNetStopDownloadFile(&h);
        s->kept = h != nullptr;
        // The connection's stop would wait for this very thread too.
        void* conn = s->conn.load();
        VQNetConnectionStop(&conn);
        s->conn_kept = conn != nullptr;
        s->conn_error = VQNetGetLastError();
        s->returned = true;
    }
    // The calls returned at once: the pause and resume gave 0, the stop left the handle,
    // and the log names each refusal with the thread (`thread`) it came on.
    void ExpectRefused(const std::string& log_path, const char* thread, bool resume_refused, int conn_refusals = 1)
    {
        ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, 30000)) << "a call waited for its own thread";
        EXPECT_EQ(paused, 0);
        EXPECT_EQ(resumed, 0);
        EXPECT_TRUE(kept);
        EXPECT_TRUE(conn_kept);
        EXPECT_EQ(conn_error, VQNET_E_STOP_REFUSED);
        const std::string log = vqnettest::ReadFile(log_path);
        EXPECT_EQ(vqnettest::Occurrences(log, "connection stop refused on "), conn_refusals) << log;
        EXPECT_EQ(vqnettest::Occurrences(log, std::string("VQNetPauseDownloadFile refused on ") + thread), 1) << log;
        EXPECT_EQ(vqnettest::Occurrences(log, std::string("VQNetStopDownloadFile refused on ") + thread), 1) << log;
        EXPECT_EQ(vqnettest::Occurrences(log, std::string("VQNetResumeDownloadFile refused on ") + thread),
                  resume_refused ? 1 : 0)
            << log;
    }
    const int code;
    std::atomic<void*> handle{nullptr};
    std::atomic<void*> conn{nullptr}; // the download's connection
    std::atomic<bool> tried{false}, on_io{false}, kept{false}, returned{false}, conn_kept{false};
    std::atomic<unsigned> conn_error{0};
    std::atomic<int> paused{-1}, resumed{-1};
};

class NetDevDownload : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_FALSE(Media().small.empty());
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_started = true;
    }
    void TearDown() override
    {
        if (!m_started)
            return;
        VQNetStopDownloadFile(&m_download);
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    void Start(const Json::Value& recordings, const Json::Value& download = Json::Value(), int announced = -3)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(announced == -3 ? GetParam() : announced);
        c["catalogue"]["recordings"] = recordings;
        if (!download.isNull())
            c["record_download"] = download;
        ASSERT_TRUE(m_rec.Start(c));
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 20000));
    }

    std::vector<Json::Value> Notes(const std::string& note) { return vqnettest::WireNotes(m_rec, note); }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    Messages m_messages;
    void* m_conn = nullptr;
    void* m_download = nullptr;
    bool m_started = false;
};

TEST_P(NetDevDownload, ThreeEntriesBecomeMp4AviAndPrivateFiles)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value withSound = small;
    withSound.append(vqnettest::DevSource(Media().alaw, "alaw"));
    Json::Value recs;
    recs.append(CatalogueRecording(21, "2024-01-02 03:04:05", small));
    recs.append(CatalogueRecording(22, "2024-01-02 04:00:00", withSound));
    recs.append(CatalogueRecording(23, "2024-01-02 05:00:00", small));
    Start(recs);

    const char* names[] = {"a.mp4", "b.avi", "c.vqf"};
    for (int kind = 1; kind <= 3; ++kind) {
        SCOPED_TRACE(kind);
        const int size = kind == 1 ? 56 : kind == 2 ? 76 : 84;
        std::vector<std::uint8_t> entries;
        std::vector<char> infos(3 * VQNET_RECORD_INFO_SIZE, 0);
        const DateTime begins[] = {{2024, 1, 2, 3, 4, 5, 0}, {2024, 1, 2, 4, 0, 0, 0}, {2024, 1, 2, 5, 0, 0, 0}};
        for (int i = 0; i < 3; ++i) {
            DateTime end = begins[i];
            end.second = static_cast<std::uint8_t>(end.second + 2);
            // A file size the percentage can reach: the recording's frames are bigger.
            const std::vector<std::uint8_t> e = Entry(size, begins[i], end, 20000, 21 + i);
            entries.insert(entries.end(), e.begin(), e.end());
            const std::string path = m_dir.file(std::to_string(kind) + names[i]);
            std::snprintf(&infos[static_cast<std::size_t>(i) * VQNET_RECORD_INFO_SIZE], VQNET_RECORD_INFO_SIZE, "%s",
                          path.c_str());
        }
        Messages messages;
        VQNetDownloadByFileParam p{};
        p.channel = 0;
        p.entry_kind = kind;
        p.entries = entries.data();
        p.record_infos = infos.data();
        p.count = 3;
        p.message_callback = &Messages::On;
        p.user_data = &messages;
        void* h = VQNetStartDownloadByFile(m_conn, &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(messages.Wait(290)) << messages.Ends();
        VQNetStopDownloadFile(&h);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(messages.Ends(), "291/0 291/1 291/2 290/0 ");
        const std::vector<Message> all = messages.All();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all[0].code, 295);
        EXPECT_EQ(all[0].value, 1);
        int progress = 0;
        for (const Message& m : all)
            if (m.code == 295) {
                EXPECT_GE(m.value, 0);
                EXPECT_LE(m.value, 100);
                progress += m.value > 1 ? 1 : 0;
            }
        EXPECT_GE(progress, 1);
        ExpectProgressRises(all);

        const std::vector<std::string> source = vqtest::PictureSums(Media().small);
        const int frames = CountFrames(Media().small, "h264");
        ASSERT_GT(frames, 0);
        for (int i = 0; i < 2; ++i) {
            const std::string path = m_dir.file(std::to_string(kind) + names[i]);
            EXPECT_EQ(CountFrames(path), frames) << path;
            EXPECT_EQ(vqtest::PictureSums(path), source) << path;
        }
        // The private container, read back with the library's reader.
        const std::vector<std::string> packets = vqnettest::FfmpegFrameMd5({"-f", "h264", "-i", Media().small});
        EXPECT_EQ(RecordFileVideoSums(m_dir.file(std::to_string(kind) + names[2])), packets);
    }
    // What the recorder read: three entries of the kind's size, by file.
    const std::vector<Json::Value> asked = Notes("download request");
    ASSERT_EQ(asked.size(), 3u);
    for (unsigned k = 0; k < 3; ++k) {
        EXPECT_EQ(asked[k]["entries"].size(), 3u);
        EXPECT_EQ(asked[k]["long_entries"].asInt(), k == 1 ? 1 : 0);
        EXPECT_EQ(asked[k]["by_time"].asInt(), 0);
        EXPECT_EQ(asked[k]["login_value"].asUInt(), 0x37373737u);
        EXPECT_EQ(asked[k]["entries"][1]["record_id"].asInt(), 22);
        EXPECT_EQ(asked[k]["entries"][0]["begin"].asString(), "2024-01-02 03:04:05");
    }
}

TEST_P(NetDevDownload, ByTimeSplitsAtTheFirstKeyFramePastTheLimit)
{
    if (Media().large.empty())
        GTEST_SKIP() << "no lossless source";
    Json::Value large;
    large.append(Source(Media().large, "h264", 1280, 720));
    Json::Value recs;
    recs.append(CatalogueRecording(31, "2024-01-02 03:04:05", large));
    // Paced, so that progress reports (one per 301 ms at most) come on the way.
    Json::Value dl;
    dl["interval_ms"] = 15;
    Start(recs, dl);

    VQNetDownloadByTimeParam p{};
    p.channel = 0;
    p.record_type = 0xFFFFFFFFu;
    p.begin_time = DateTime{2024, 1, 2, 3, 4, 5, 0};
    p.end_time = DateTime{2024, 1, 2, 3, 4, 8, 0};
    const std::string path = m_dir.file("range.mp4");
    std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
    p.file_count = 1;
    p.max_file_mib = 1;
    p.message_callback = &Messages::On;
    p.user_data = &m_messages;
    m_download = VQNetStartDownloadByTime(m_conn, &p);
    ASSERT_NE(m_download, nullptr);
    ASSERT_TRUE(m_messages.Wait(290)) << m_messages.Ends();
    VQNetStopDownloadFile(&m_download);
    EXPECT_EQ(m_messages.Ends(), "290/0 ");

    // Split files start with a key frame one second (25 frames) apart: 03:04:06, 03:04:07.
    const std::string second = m_dir.file("range_2024-01-02_03-04-06.mp4");
    const std::string third = m_dir.file("range_2024-01-02_03-04-07.mp4");
    std::vector<std::string> sums;
    int frames = 0;
    for (const std::string& f : {path, second, third}) {
        const std::vector<std::string> part = vqtest::PictureSums(f);
        EXPECT_FALSE(part.empty()) << f;
        sums.insert(sums.end(), part.begin(), part.end());
        frames += CountFrames(f);
    }
    EXPECT_EQ(sums, vqtest::PictureSums(Media().large));
    EXPECT_EQ(frames, CountFrames(Media().large, "h264"));
    const std::vector<Json::Value> asked = Notes("download request");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["by_time"].asInt(), 1);
    EXPECT_EQ(asked[0]["entries"][0]["record_id"].asInt(), -1);
    EXPECT_EQ(asked[0]["entries"][0]["end"].asString(), "2024-01-02 03:04:08");
    // Progress by time: up to 100 over the three-second range, never going back.
    ExpectProgressRises(m_messages.All());
    int last = -1;
    for (const Message& m : m_messages.All())
        if (m.code == 295)
            last = m.value;
    EXPECT_GE(last, 33);
}

TEST_P(NetDevDownload, ByTimeCountsDeviceFilesIn2040)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value recs;
    // Two device files in the range, a third one after it.
    recs.append(CatalogueRecording(71, "2040-03-04 05:06:07", small));
    recs.append(CatalogueRecording(72, "2040-03-04 05:06:10", small));
    recs.append(CatalogueRecording(73, "2040-03-04 05:06:20", small));
    Json::Value dl;
    // 20 ms apart: the second of media time that moves the percentage to 14 takes more
    // than the 301 ms between reports, on a slow (sanitizer) build too.
    dl["interval_ms"] = 20;
    Start(recs, dl);

    struct Case {
        int files;         // device-file count of the request
        const char* end;   // end of the range
        int pictures;      // pictures the file holds: recordings of 50 frames
    };
    // Two files counted down by their end marks into one output file; a count of 1 ends
    // at the first mark.
    const Case cases[] = {{2, "05:06:14", 100}, {1, "05:06:14", 50}};
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.files);
        VQNetDownloadByTimeParam p{};
        p.channel = 0;
        p.begin_time = DateTime{2040, 3, 4, 5, 6, 7, 0};
        p.end_time = DateTime{2040, 3, 4, 5, 6, 14, 0};
        const std::string path = m_dir.file("y2040_" + std::to_string(round++) + ".avi");
        std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
        p.file_count = k.files;
        p.message_callback = &Messages::On;
        Messages messages;
        p.user_data = &messages;
        void* h = VQNetStartDownloadByTime(m_conn, &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(messages.Wait(290)) << messages.Ends();
        VQNetStopDownloadFile(&h);
        EXPECT_EQ(messages.Ends(), "290/0 ");
        EXPECT_EQ(CountFrames(path), k.pictures);
        // Progress by time over the 7-second range: from the 1 of the file's opening it
        // rises, over both device files, and never passes 100.
        ExpectProgressRises(messages.All());
        int last = -1, top = 0;
        for (const Message& m : messages.All())
            if (m.code == 295) {
                top = std::max(top, m.value);
                last = m.value;
            }
        EXPECT_GE(top, k.files == 2 ? 42 : 14) << last;
    }
    EXPECT_EQ(Notes("download request")[0]["entries"][0]["begin"].asString(), "2040-03-04 05:06:07");
}

TEST_P(NetDevDownload, PauseInMidEntryThenResumeGoesOnInTheSameFile)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value recs;
    recs.append(CatalogueRecording(41, "2024-01-02 03:04:05", small));
    Json::Value dl;
    dl["interval_ms"] = 20;
    Start(recs, dl);
    const std::string path = m_dir.file("paused.avi");
    OneEntryRequest r(Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 0, 41), 2, path);
    VQNetDownloadByFileParam& p = r.p;
    p.message_callback = &Messages::On;
    p.user_data = &m_messages;
    m_download = VQNetStartDownloadByFile(m_conn, &p);
    ASSERT_NE(m_download, nullptr);
    // Pause once more than a second's frames are out, in mid-entry.
    ASSERT_TRUE(WaitUntil([&] { return Notes("download frame").size() >= 30; }, 20000));
    EXPECT_EQ(VQNetPauseDownloadFile(m_download), 1);
    const std::size_t sent = Notes("download frame").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_messages.Ends(), "");
    EXPECT_EQ(VQNetResumeDownloadFile(m_download), 1);
    ASSERT_TRUE(m_messages.Wait(290)) << m_messages.Ends();
    VQNetStopDownloadFile(&m_download);
    EXPECT_EQ(m_messages.Ends(), "291/0 290/0 ");
    // The resumed request began at the last key frame taken (whole seconds), not before
    // the entry's own begin.
    const std::vector<Json::Value> asked = Notes("download request");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_GE(asked[1]["entries"][0]["begin"].asString(), "2024-01-02 03:04:05");
    EXPECT_GT(Notes("download frame").size(), sent);
    // One file, every picture once, in order.
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(Media().small));
    EXPECT_EQ(CountFrames(path), CountFrames(Media().small, "h264"));
}

TEST_P(NetDevDownload, RefusalsEndAndOtherResultsRetry)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value recs;
    recs.append(CatalogueRecording(51, "2024-01-02 03:04:05", small));
    Json::Value dl;
    dl["results"].append(323);
    dl["results"].append(0);
    Start(recs, dl);
    const std::string path = m_dir.file("retried.mp4");
    OneEntryRequest r(Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 1, 51), 2, path);
    VQNetDownloadByFileParam& p = r.p;
    p.message_callback = &Messages::On;
    p.user_data = &m_messages;
    // 323 is retried after the pause; the second request downloads.
    m_download = VQNetStartDownloadByFile(m_conn, &p);
    ASSERT_NE(m_download, nullptr);
    ASSERT_TRUE(m_messages.Wait(290)) << m_messages.Ends();
    VQNetStopDownloadFile(&m_download);
    EXPECT_EQ(Notes("download request").size(), 2u);
    EXPECT_EQ(m_messages.Ends(), "291/0 290/0 ");
    // A size of 1 byte caps the percentage at 100.
    int top = 0;
    for (const Message& m : m_messages.All())
        if (m.code == 295)
            top = std::max(top, m.value);
    EXPECT_EQ(top, 100);

    // 407 gives 310 and ends without another request.
    Json::Value set;
    for (const auto& c : std::vector<std::pair<int, int>>{{407, 310}, {50, 310}, {322, 306}, {325, 307}, {68, 308},
                                                          {360, 311}}) {
        m_rec.Stop();
        VQNetConnectionStop(&m_conn);
        Json::Value refused;
        refused["results"].append(c.first);
        Start(recs, refused);
        Messages messages;
        p.user_data = &messages;
        void* h = VQNetStartDownloadByFile(m_conn, &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(messages.Wait(c.second, 20000)) << c.first;
        std::this_thread::sleep_for(1200ms);
        VQNetStopDownloadFile(&h);
        EXPECT_EQ(messages.Ends(), std::to_string(c.second) + "/0 ") << c.first;
        EXPECT_EQ(Notes("download request").size(), 1u) << c.first;
    }
}

// The completion message comes on the job's own thread: a stop there (the natural use of
// the handle) would wait for that very thread. It is refused, as are a pause and a resume,
// each with a log line; the call returns, and a stop from the caller's thread ends it.
TEST_P(NetDevDownload, AStopFromTheCompletionMessageIsRefusedAndReturns)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value recs;
    recs.append(CatalogueRecording(57, "2024-01-02 03:04:05", small));
    Start(recs);
    const std::string path = m_dir.file("completed.mp4");
    OneEntryRequest r(Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 0, 57), 2, path);
    StopFromMessage watch(290);
    r.p.message_callback = &StopFromMessage::OnMessage;
    r.p.user_data = &watch;
    m_download = VQNetStartDownloadByFile(m_conn, &r.p);
    ASSERT_NE(m_download, nullptr);
    watch.handle = m_download;
    watch.conn = m_conn;
    watch.ExpectRefused(m_dir.file("net.log"), "the download's own thread", true);
    EXPECT_FALSE(watch.on_io);
    VQNetStopDownloadFile(&m_download);
    EXPECT_EQ(m_download, nullptr);
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(Media().small));
}

TEST_P(NetDevDownload, AClosedStreamIsAskedAgainFromTheLastKeyFrame)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value recs;
    recs.append(CatalogueRecording(61, "2024-01-02 03:04:05", small));
    Json::Value dl;
    dl["close_after"] = 23;
    Start(recs, dl);
    const std::string path = m_dir.file("again.mp4");
    OneEntryRequest r(Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 0, 61), 2, path);
    VQNetDownloadByFileParam& p = r.p;
    p.message_callback = &Messages::On;
    p.user_data = &m_messages;
    m_download = VQNetStartDownloadByFile(m_conn, &p);
    ASSERT_NE(m_download, nullptr);
    ASSERT_TRUE(m_messages.Wait(290)) << m_messages.Ends();
    VQNetStopDownloadFile(&m_download);
    EXPECT_EQ(Notes("download request").size(), 2u);
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(Media().small));
}

TEST_P(NetDevDownload, AStopOrPauseInEveryPhase)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value recs;
    recs.append(CatalogueRecording(91, "2024-01-02 03:04:05", small));
    Json::Value dl;
    dl["interval_ms"] = 5;
    Start(recs, dl);
    std::vector<char> info(VQNET_RECORD_INFO_SIZE, 0);
    const std::vector<std::uint8_t> e =
        Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 0, 91);
    for (int round = 0; round < 12; ++round) {
        const std::string path = m_dir.file("phase" + std::to_string(round) + (round % 2 ? ".avi" : ".mp4"));
        std::snprintf(info.data(), info.size(), "%s", path.c_str());
        Messages messages;
        VQNetDownloadByFileParam p{};
        p.entry_kind = 2;
        p.entries = e.data();
        p.record_infos = info.data();
        p.count = 1;
        p.message_callback = &Messages::On;
        p.user_data = &messages;
        void* h = VQNetStartDownloadByFile(m_conn, &p);
        ASSERT_NE(h, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 25));
        if (round % 3 == 1) {
            // A pause, then the stop closes the file the pause left with the handle.
            VQNetPauseDownloadFile(h);
        } else if (round % 3 == 2) {
            VQNetPauseDownloadFile(h);
            VQNetResumeDownloadFile(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
        }
        VQNetStopDownloadFile(&h);
        EXPECT_EQ(h, nullptr);
        // Nothing reports after the stop returned.
        const std::size_t after = messages.All().size();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(messages.All().size(), after);
    }
}

// The records a day search handed over, each as its own bytes, and how many ends came: a
// binary search gives each record to its record callback, then (null, 0); an HTTP-API
// search gives items one by one (types 1 and 2, null at the end) or as one list (3 to 5),
// each item sized by its own first field.
struct FoundRecords {
    static void Add(FoundRecords* f, const std::uint8_t* record, std::size_t size, bool end)
    {
        std::lock_guard<std::mutex> lock(f->mutex);
        if (record)
            f->list.emplace_back(record, record + size);
        if (end)
            ++f->ends;
        f->cv.notify_all();
    }
    static void On(const void* record, unsigned size, void* user)
    {
        Add(static_cast<FoundRecords*>(user), static_cast<const std::uint8_t*>(record), size, record == nullptr);
    }
    static void OnItem(const void* item, void* user)
    {
        const auto* p = static_cast<const std::uint8_t*>(item);
        Add(static_cast<FoundRecords*>(user), p, p ? vqnet::load_u32(p) : 0, p == nullptr);
    }
    static void OnList(const void* items, std::uint32_t count, void* user)
    {
        auto* f = static_cast<FoundRecords*>(user);
        const auto* p = static_cast<const std::uint8_t*>(items);
        for (std::uint32_t i = 0; p && i < count; ++i) {
            const std::uint8_t* item = p + i * vqnet::load_u32(p);
            Add(f, item, vqnet::load_u32(item), false);
        }
        Add(f, nullptr, 0, true);
    }
    bool WaitEnd()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return ends > 0; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<std::uint8_t>> list;
    int ends = 0;
};

// A raw source of the recorder and the format ffmpeg reads it with.
struct RawSource {
    std::string path;
    const char* format;
};

// The source's frames as ffprobe counts them and as ffmpeg decodes them equal the
// file's; the private container is read back with the library's reader and compared
// packet by packet.
void ExpectSameFrames(const std::string& file, const RawSource& source)
{
    SCOPED_TRACE(file);
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".vqf") == 0) {
        const std::vector<std::string> packets = vqnettest::FfmpegFrameMd5({"-f", source.format, "-i", source.path});
        EXPECT_FALSE(packets.empty());
        EXPECT_EQ(RecordFileVideoSums(file), packets);
        return;
    }
    const int frames = CountFrames(source.path, source.format);
    EXPECT_GT(frames, 0);
    EXPECT_EQ(CountFrames(file), frames);
    EXPECT_EQ(vqtest::PictureSums(file), vqtest::PictureSums(source.path));
}

// 291 for each of `entries` entries, then 290 with index 0; 295 with 1 first, then
// progress between 0 and 100 that rises above 1.
void ExpectEntryMessages(Messages& messages, int entries)
{
    std::string ends;
    for (int i = 0; i < entries; ++i)
        ends += "291/" + std::to_string(i) + " ";
    EXPECT_EQ(messages.Ends(), ends + "290/0 ");
    const std::vector<Message> all = messages.All();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].code, 295);
    EXPECT_EQ(all[0].value, 1);
    int rising = 0;
    for (const Message& m : all)
        if (m.code == 295)
            rising += m.value > 1 ? 1 : 0;
    EXPECT_GE(rising, 1);
    ExpectProgressRises(all);
}

TEST_P(NetDevDownload, DaySearchThenDownloadOfEveryEntryKind)
{
    if (vqnettest::DevH265().empty())
        GTEST_SKIP() << "no H.265 source";
    const RawSource sources[] = {{Media().small, "h264"}, {Media().small, "h264"}, {vqnettest::DevH265(), "hevc"}};
    Json::Value h264;
    h264.append(Source(Media().small, "h264", 320, 240));
    Json::Value withSound = h264;
    withSound.append(vqnettest::DevSource(Media().alaw, "alaw"));
    Json::Value h265;
    h265.append(vqnettest::DevSource(vqnettest::DevH265(), "h265"));
    Json::Value recs;
    recs.append(CatalogueRecording(21, "2024-01-02 03:04:05", h264));
    recs.append(CatalogueRecording(22, "2024-01-02 04:00:00", withSound));
    recs.append(CatalogueRecording(23, "2024-01-02 05:00:00", h265));
    // Not listed: another day, another channel.
    recs.append(CatalogueRecording(24, "2024-01-03 05:00:00", h264));
    Json::Value other = CatalogueRecording(25, "2024-01-02 06:00:00", h264);
    other["channel"] = "CH2";
    recs.append(other);
    // Paced, so that progress comes on the way.
    Json::Value dl;
    dl["interval_ms"] = 8;
    Start(recs, dl);

    // The day search of each type lists the day's three recordings of channel 0: types 1
    // and 3 as 56-byte records, 2, 4 and 5 as 76-byte ones.
    std::vector<std::vector<std::uint8_t>> short56, long76;
    for (int type = 1; type <= 5; ++type) {
        SCOPED_TRACE(type);
        const bool short_records = type == 1 || type == 3;
        FoundRecords found;
        VQNetQueryRecordFileByDayParam d{};
        d.channel = 0;
        d.record_type = 0xFFFFFFFFu;
        d.search_type = type;
        const DateTime from{2024, 1, 2, 0, 0, 0, 0}, to{2024, 1, 2, 23, 59, 59, 0};
        std::memcpy(d.start_time, &from, 8);
        std::memcpy(d.end_time, &to, 8);
        d.record_callback = &FoundRecords::On;
        d.user_data = &found;
        d.result_type = short_records ? 1 : 4;
        void* h = VQNetAsyncQueryRecordFileByDayV1(m_conn, &d);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(found.WaitEnd());
        VQNetAsyncQueryRecordFileStopV1(m_conn, h);
        ASSERT_EQ(found.list.size(), 3u);
        const char* begins[] = {"2024-01-02 03:04:05", "2024-01-02 04:00:00", "2024-01-02 05:00:00"};
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::uint8_t>& r = found.list[static_cast<std::size_t>(i)];
            ASSERT_EQ(r.size(), short_records ? 56u : 76u);
            EXPECT_EQ(vqnet::load_u32(r.data()), r.size());
            DateTime begin;
            std::memcpy(&begin, r.data() + 4, 8);
            EXPECT_EQ(vqnettest::SearchCalls::Date(begin), begins[i]);
            EXPECT_EQ(static_cast<int>(vqnet::load_u32(r.data() + 28)), 21 + i);
            EXPECT_GT(vqnet::load_u32(r.data() + 24), 0u);
        }
        (short_records ? short56 : long76) = found.list;
    }
    const std::vector<Json::Value> queries = Notes("record query");
    ASSERT_EQ(queries.size(), 5u);
    const int mains[] = {111, 112, 111, 112, 112};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(queries[static_cast<std::size_t>(i)]["main"].asInt(), mains[i]);

    // The records found, handed to the download as entries of the three kinds: kind 3 are
    // the 76-byte records grown to 84 bytes. The containers rotate, so that each source
    // lands once in each of them.
    const char* exts[] = {".mp4", ".avi", ".vqf"};
    for (int kind = 1; kind <= 3; ++kind) {
        SCOPED_TRACE(kind);
        std::vector<std::uint8_t> entries;
        for (int i = 0; i < 3; ++i) {
            std::vector<std::uint8_t> e = kind == 1 ? short56[static_cast<std::size_t>(i)]
                                                    : long76[static_cast<std::size_t>(i)];
            if (kind == 3) {
                e.resize(84, 0);
                vqnet::store_u32(e.data(), 84);
            }
            entries.insert(entries.end(), e.begin(), e.end());
        }
        std::vector<std::string> paths;
        std::vector<char> infos(3 * VQNET_RECORD_INFO_SIZE, 0);
        for (int i = 0; i < 3; ++i) {
            paths.push_back(m_dir.file("found" + std::to_string(kind) + "_" + std::to_string(i) +
                                       exts[(i + kind - 1) % 3]));
            std::snprintf(&infos[static_cast<std::size_t>(i) * VQNET_RECORD_INFO_SIZE], VQNET_RECORD_INFO_SIZE, "%s",
                          paths.back().c_str());
        }
        Messages messages;
        VQNetDownloadByFileParam p{};
        p.channel = 0;
        p.entry_kind = kind;
        p.entries = entries.data();
        p.record_infos = infos.data();
        p.count = 3;
        p.message_callback = &Messages::On;
        p.user_data = &messages;
        void* h = VQNetStartDownloadByFile(m_conn, &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(messages.Wait(290)) << messages.Ends();
        VQNetStopDownloadFile(&h);
        ExpectEntryMessages(messages, 3);
        for (int i = 0; i < 3; ++i)
            ExpectSameFrames(paths[static_cast<std::size_t>(i)], sources[i]);
    }
    // The recorder was asked for the three records found, by id.
    const std::vector<Json::Value> asked = Notes("download request");
    ASSERT_EQ(asked.size(), 3u);
    for (unsigned k = 0; k < 3; ++k) {
        ASSERT_EQ(asked[k]["entries"].size(), 3u);
        EXPECT_EQ(asked[k]["long_entries"].asInt(), k == 1 ? 1 : 0);
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(asked[k]["entries"][i]["record_id"].asInt(), static_cast<int>(21 + i));
    }
}

// Messages of a download together with the bytes its data callback was handed before each
// (the callbacks run on the job's worker, in order). A key frame past the end limit
// counts a device file down, after which the byte count starts again.
struct BytesAtMessages {
    static void OnMessage(int code, int value, int index, void* user)
    {
        auto* b = static_cast<BytesAtMessages*>(user);
        if (code == 295)
            b->bytes_at_progress.push_back({value, b->bytes - b->base});
        Messages::On(code, value, index, &b->messages);
    }
    static int OnFrame(const void* frame, unsigned length, void* user)
    {
        auto* b = static_cast<BytesAtMessages*>(user);
        if (b->restart) {
            b->base = b->bytes;
            b->restart = false;
        }
        b->bytes += length;
        const auto* f = static_cast<const std::uint8_t*>(frame);
        if ((f[4] == 'I' || f[4] == 'V') && (vqnet::load_u32(f + 16) | std::uint64_t{vqnet::load_u32(f + 20)} << 32) > b->limit_us)
            b->restart = true;
        return 1;
    }
    Messages messages;
    std::uint64_t limit_us = 0;
    // Worker only while the download runs; read after its end.
    std::uint64_t bytes = 0, base = 0;
    bool restart = false;
    std::vector<std::pair<int, std::uint64_t>> bytes_at_progress;
};

// 8 s of 160x120 H.264, a key frame each second (200 frames).
const std::string& EightSeconds()
{
    static const std::string path =
        vqtest::FfmpegFixture("download_8s_g25_160.h264", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                                                           "-t", "8", "-c:v", "libx264", "-g", "25", "-bf", "0",
                                                           "-f", "h264"});
    return path;
}

TEST_P(NetDevDownload, ByTimeEndsPastTheEndLimitAndCountsBytes)
{
    if (EightSeconds().empty())
        GTEST_SKIP() << "no source";
    Json::Value src;
    src.append(Source(EightSeconds(), "h264", 160, 120));
    Json::Value recs;
    recs.append(CatalogueRecording(75, "2024-05-06 07:08:00", src));
    Json::Value dl;
    dl["interval_ms"] = 6;
    Start(recs, dl);
    // A range of one second ends 5 s after its end: the limit is 07:08:06, so the key
    // frame of 07:08:07 is past it. Device-file count 1: that frame ends the download (it
    // is the last one written); count 2: it only counts down, the end mark ends it.
    // Progress is by bytes of the expected size (64 KiB: it caps at 100) or, without one,
    // by time over the one-second range.
    struct Case {
        int files;
        std::uint64_t expected;
        int pictures;
    };
    const Case cases[] = {{1, 0, 176}, {2, 0, 200}, {1, 1u << 20, 176}, {2, 1u << 16, 200}};
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(round);
        VQNetDownloadByTimeParam p{};
        p.channel = 0;
        p.begin_time = DateTime{2024, 5, 6, 7, 8, 0, 0};
        p.end_time = DateTime{2024, 5, 6, 7, 8, 1, 0};
        const std::string path = m_dir.file("limit" + std::to_string(round++) + ".mp4");
        std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
        p.file_count = k.files;
        p.expected_size = k.expected;
        BytesAtMessages watch;
        watch.limit_us = static_cast<std::uint64_t>(vqnet::convert_utc_to_seconds(DateTime{2024, 5, 6, 7, 8, 6, 0})) *
                         1000000u;
        p.message_callback = &BytesAtMessages::OnMessage;
        p.data_callback = &BytesAtMessages::OnFrame;
        p.user_data = &watch;
        void* h = VQNetStartDownloadByTime(m_conn, &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(watch.messages.Wait(290)) << watch.messages.Ends();
        VQNetStopDownloadFile(&h);
        EXPECT_EQ(watch.messages.Ends(), "290/0 ");
        EXPECT_EQ(CountFrames(path), k.pictures);
        const std::vector<std::string> all = vqtest::PictureSums(EightSeconds());
        ASSERT_EQ(all.size(), 200u);
        EXPECT_EQ(vqtest::PictureSums(path),
                  std::vector<std::string>(all.begin(), all.begin() + k.pictures));
        // After the 1 of the file's opening, each report is the bytes taken so far over
        // the expected size, or the whole seconds past the first frame over the range.
        ASSERT_GE(watch.bytes_at_progress.size(), 2u);
        EXPECT_EQ(watch.bytes_at_progress[0].first, 1);
        int top = 0;
        for (std::size_t i = 1; i < watch.bytes_at_progress.size(); ++i) {
            const auto& r = watch.bytes_at_progress[i];
            if (k.expected)
                EXPECT_EQ(static_cast<std::uint64_t>(r.first), std::min<std::uint64_t>(100, r.second * 100 / k.expected));
            else
                EXPECT_TRUE(r.first == 0 || r.first == 100) << r.first;
            top = std::max(top, r.first);
        }
        if (k.expected == (1u << 20)) {
            EXPECT_GT(top, 0);
            EXPECT_LT(top, 100);
        } else {
            EXPECT_EQ(top, 100);
        }
    }
    const std::vector<Json::Value> asked = Notes("download request");
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0]["by_time"].asInt(), 1);
    EXPECT_EQ(asked[0]["entries"][0]["end"].asString(), "2024-05-06 07:08:01");
}

INSTANTIATE_TEST_SUITE_P(Modes, NetDevDownload, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 4 ? "V1" : "V0"; });

// ---- the HTTP API ----

struct Texts {
    std::mutex mutex;
    std::vector<std::string> list;
    static void On(const char* json, void* user)
    {
        auto* t = static_cast<Texts*>(user);
        Json::Value v;
        std::string status = "?";
        if (Json::Reader().parse(json, v) && v.isObject())
            status = v["status"].asString();
        std::lock_guard<std::mutex> lock(t->mutex);
        t->list.push_back(status);
    }
    bool Has(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(list.begin(), list.end(), s) != list.end();
    }
};

class NetDevDownloadHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_FALSE(Media().small.empty());
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_started = true;
    }

    // A recorder whose stream side serves the 2-second source (its first frame at
    // 2023-11-14 22:13:20 UTC, `interval_ms` apart) and whose catalogue lists it as
    // record 81 of channel "CH1"; the connection holds its session as if logged in.
    void StartRecorder(int interval_ms = 0)
    {
        Json::Value sources;
        sources.append(Source(Media().small, "h264", 320, 240));
        Json::Value streams;
        streams["download"]["sources"] = sources;
        if (interval_ms)
            streams["download"]["interval_ms"] = interval_ms;
        Json::Value c = vqnettest::HttpStreamRecorderConfig(streams);
        Json::Value r = CatalogueRecording(81, "2023-11-14 22:13:20", sources);
        c["catalogue"]["recordings"].append(r);
        ASSERT_TRUE(m_rec.StartHttp(c));
        vqnettest::AttachHttpSession(*m_conn, m_rec.port(), "[127.0.0.1:download]");
        {
            std::lock_guard<std::mutex> lock(m_conn->mutex);
            m_conn->channel_names[0] = "CH1";
        }
        vqnettest::SetLoggedIn(*m_conn);
    }
    void TearDown() override
    {
        if (!m_started)
            return;
        m_conn.reset();
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    std::unique_ptr<vqnet::DevConnection> m_conn{new vqnet::DevConnection};
    bool m_started = false;
};

TEST_F(NetDevDownloadHttp, OneEntryThroughTheStreamClientAndSeveralRefused)
{
    StartRecorder();
    const std::string path = m_dir.file("http.mp4");
    OneEntryRequest r(Entry(76, DateTime{2023, 11, 14, 22, 13, 20, 0}, DateTime{2023, 11, 14, 22, 13, 23, 0}, 20000, 81), 2, path);
    Messages messages;
    Texts texts;
    VQNetDownloadByFileParam& p = r.p;
    p.stream_type = 4;
    // One user data serves both callbacks: here the status texts alone are followed.
    p.status_callback = &Texts::On;
    p.user_data = &texts;
    void* h = VQNetStartDownloadByFile(m_conn.get(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return texts.Has("download close"); }, 20000)) << [&] {
        std::string all;
        for (const std::string& t : texts.list)
            all += t + ",";
        for (const Json::Value& n : m_rec.WireLog())
            all += n.toStyledString().substr(0, 200) + "\n";
        return all;
    }();
    VQNetStopDownloadFile(&h);
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(Media().small));
    // What the stream side was asked: the entry's record id, "sub stream" for type 4.
    bool seen = false;
    for (const Json::Value& n : vqnettest::WireNotes(m_rec, "download request")) {
        seen = true;
        EXPECT_EQ(n["body"]["record_id"].asInt(), 81) << n;
    }
    EXPECT_TRUE(seen);

    // Several entries cannot go over the HTTP API: 294, no file.
    std::vector<std::uint8_t> two = r.entry;
    two.insert(two.end(), r.entry.begin(), r.entry.end());
    std::vector<char> infos(2 * VQNET_RECORD_INFO_SIZE, 0);
    const std::string other = m_dir.file("two.mp4");
    std::snprintf(infos.data(), VQNET_RECORD_INFO_SIZE, "%s", other.c_str());
    std::snprintf(infos.data() + VQNET_RECORD_INFO_SIZE, VQNET_RECORD_INFO_SIZE, "%s", other.c_str());
    p.entries = two.data();
    p.record_infos = infos.data();
    p.count = 2;
    p.message_callback = &Messages::On;
    p.status_callback = nullptr;
    p.user_data = &messages;
    h = VQNetStartDownloadByFile(m_conn.get(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(messages.Wait(294, 20000));
    VQNetStopDownloadFile(&h);
    EXPECT_EQ(messages.Ends(), "294/0 ");
    EXPECT_EQ(vqnettest::ReadFile(other), "");
}

// Status texts and frames of a download on the HTTP API road.
struct HttpFollow {
    static void OnStatus(const char* json, void* user) { Texts::On(json, &static_cast<HttpFollow*>(user)->texts); }
    static int OnFrame(const void*, unsigned, void* user)
    {
        ++static_cast<HttpFollow*>(user)->frames;
        return 1;
    }
    Texts texts;
    std::atomic<int> frames{0};
};

TEST_F(NetDevDownloadHttp, DaySearchThenDownloadOfTheRecordFound)
{
    StartRecorder();
    const char* exts[] = {".mp4", ".avi", ".vqf"};
    for (int type = 1; type <= 5; ++type) {
        SCOPED_TRACE(type);
        FoundRecords found;
        VQNetQueryRecordFileByDayParam d{};
        d.channel = 0;
        d.record_type = 0xFFFFFFFFu;
        d.search_type = type;
        const DateTime from{2023, 11, 14, 0, 0, 0, 0}, to{2023, 11, 14, 23, 59, 59, 0};
        std::memcpy(d.start_time, &from, 8);
        std::memcpy(d.end_time, &to, 8);
        d.result_callback = type <= 2 ? reinterpret_cast<void*>(&FoundRecords::OnItem)
                                      : reinterpret_cast<void*>(&FoundRecords::OnList);
        d.user_data = &found;
        void* s = VQNetAsyncQueryRecordFileByDayV1(m_conn.get(), &d);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(found.WaitEnd());
        VQNetAsyncQueryRecordFileStopV1(m_conn.get(), s);
        ASSERT_EQ(found.list.size(), 1u);
        std::vector<std::uint8_t> entry = found.list[0];
        const int kind = entry.size() == 56 ? 1 : entry.size() == 76 ? 2 : 3;
        EXPECT_EQ(entry.size(), type == 1 || type == 3 ? 56u : type == 5 ? 84u : 76u);
        if (kind == 3)
            std::memset(entry.data() + 76, 0, 8); // the text pointer is the search's, not ours
        DateTime begin;
        std::memcpy(&begin, entry.data() + 4, 8);
        EXPECT_EQ(vqnettest::SearchCalls::Date(begin), "2023-11-14 22:13:20");

        // The record found, handed to the download (one entry: the HTTP API road).
        const std::string path = m_dir.file("searched" + std::to_string(type) + exts[type % 3]);
        OneEntryRequest r(entry, kind, path);
        HttpFollow follow;
        VQNetDownloadByFileParam& p = r.p;
        p.status_callback = &HttpFollow::OnStatus;
        p.data_callback = &HttpFollow::OnFrame;
        p.user_data = &follow;
        void* h = VQNetStartDownloadByFile(m_conn.get(), &p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return follow.texts.Has("download close"); }, 20000));
        VQNetStopDownloadFile(&h);
        EXPECT_GT(follow.frames.load(), 0);
        ExpectSameFrames(path, RawSource{Media().small, "h264"});
        // The stream side was asked for the record's interval, by id where the record has one.
        const Json::Value asked = vqnettest::WireNotes(m_rec, "download request").back()["body"];
        EXPECT_EQ(asked["start_date"].asString(), "11/14/2023");
        EXPECT_EQ(asked["start_time"].asString(), "22:13:20");
        if (kind != 1)
            EXPECT_EQ(asked["record_id"].asInt(), 81);
    }
}

TEST_F(NetDevDownloadHttp, PauseThenResumeGoesOnInTheSameFile)
{
    StartRecorder(40);
    const std::string path = m_dir.file("paused.mp4");
    OneEntryRequest r(Entry(76, DateTime{2023, 11, 14, 22, 13, 20, 0}, DateTime{2023, 11, 14, 22, 13, 22, 0}, 20000, 81), 2, path);
    HttpFollow follow;
    VQNetDownloadByFileParam& p = r.p;
    p.status_callback = &HttpFollow::OnStatus;
    p.data_callback = &HttpFollow::OnFrame;
    p.user_data = &follow;
    void* h = VQNetStartDownloadByFile(m_conn.get(), &p);
    ASSERT_NE(h, nullptr);
    // Pause past the first second, in mid-recording (50 frames 40 ms apart, a key frame
    // every 10).
    ASSERT_TRUE(WaitUntil([&] { return follow.frames.load() >= 30; }, 20000)) << follow.frames.load();
    EXPECT_EQ(VQNetPauseDownloadFile(h), 1);
    const int before = follow.frames.load();
    ASSERT_LT(before, 50);
    EXPECT_FALSE(follow.texts.Has("download close"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(follow.frames.load(), before);
    EXPECT_EQ(VQNetResumeDownloadFile(h), 1);
    ASSERT_TRUE(WaitUntil([&] { return follow.texts.Has("download close"); }, 20000));
    VQNetStopDownloadFile(&h);
    // Two requests, the second from a second before the last key frame taken (whole
    // seconds), so the recorder sends frames the first pass had taken again; the file
    // still holds every picture once, in order, and no other file was made.
    const std::vector<Json::Value> asked = vqnettest::WireNotes(m_rec, "download request");
    ASSERT_EQ(asked.size(), 2u);
    const std::string again = asked[1]["body"]["start_time"].asString();
    EXPECT_GE(again, "22:13:19");
    EXPECT_LE(again, "22:13:21");
    EXPECT_GT(follow.frames.load(), before);
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(m_dir.path()))
        if (f.path().extension() == ".mp4")
            files.push_back(f.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"paused.mp4"});
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(Media().small));
    EXPECT_EQ(CountFrames(path), CountFrames(Media().small, "h264"));
}

// Message codes and status texts of one HTTP API download, through one user data.
struct HttpEnd {
    static void OnMessage(int code, int value, int index, void* user)
    {
        Messages::On(code, value, index, &static_cast<HttpEnd*>(user)->messages);
    }
    static void OnStatus(const char* json, void* user) { Texts::On(json, &static_cast<HttpEnd*>(user)->texts); }
    std::vector<std::string> TextList()
    {
        std::lock_guard<std::mutex> lock(texts.mutex);
        return texts.list;
    }
    Messages messages;
    Texts texts;
};

// The stream's end of the file ends the download: the file is closed and whole before the
// caller hears "download ok" and "download close", the message callback has had progress
// and the entry's and the download's end, and the job asks for nothing more.
TEST_F(NetDevDownloadHttp, TheStreamsEndOfFileEndsTheDownload)
{
    StartRecorder();
    const std::string path = m_dir.file("ends.mp4");
    OneEntryRequest r(Entry(76, DateTime{2023, 11, 14, 22, 13, 20, 0}, DateTime{2023, 11, 14, 22, 13, 23, 0}, 20000, 81), 2, path);
    HttpEnd end;
    r.p.message_callback = &HttpEnd::OnMessage;
    r.p.status_callback = &HttpEnd::OnStatus;
    r.p.user_data = &end;
    void* h = VQNetStartDownloadByFile(m_conn.get(), &r.p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return end.texts.Has("download close"); }, 20000));
    ASSERT_TRUE(end.messages.Wait(290, 5000));
    // Before any stop: the file is closed (an MP4 is readable only then) and holds it all.
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(Media().small));
    EXPECT_EQ(CountFrames(path), CountFrames(Media().small, "h264"));
    const std::vector<std::string> texts = end.TextList();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "download ok");
    EXPECT_EQ(texts.back(), "download close");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "download ok"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "file net end"), 0) << "it became the two above";
    EXPECT_EQ(end.messages.Ends(), "291/0 290/0 ");
    int progress = 0, last = -1;
    for (const Message& m : end.messages.All()) {
        if (m.code != 295)
            continue;
        ++progress;
        EXPECT_GT(m.value, last);
        EXPECT_LE(m.value, 100);
        last = m.value;
    }
    EXPECT_GT(progress, 0);
    EXPECT_EQ(last, 100);
    // The job ended by itself: past its retry pause the recorder is asked nothing more.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(vqnettest::WireNotes(m_rec, "download request").size(), 1u);
    EXPECT_EQ(end.messages.Ends(), "291/0 290/0 ");
    VQNetStopDownloadFile(&h);
    EXPECT_EQ(end.TextList().size(), texts.size()) << "the stop adds nothing";
}

// Progress messages of a download with the time of the last frame passed on when each
// came (the HTTP road calls both on the stream client's thread).
struct TimesAtProgress {
    static void OnMessage(int code, int value, int index, void* user)
    {
        auto* t = static_cast<TimesAtProgress*>(user);
        if (code == 295) {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->at_progress.push_back({value, t->last_time});
        }
        Messages::On(code, value, index, &t->messages);
    }
    static int OnFrame(const void* frame, unsigned, void* user)
    {
        auto* t = static_cast<TimesAtProgress*>(user);
        const auto* f = static_cast<const std::uint8_t*>(frame);
        const std::uint64_t time = vqnet::load_u32(f + 16) | std::uint64_t{vqnet::load_u32(f + 20)} << 32;
        std::lock_guard<std::mutex> lock(t->mutex);
        if (t->first_time == 0)
            t->first_time = time;
        t->last_time = time;
        return 1;
    }
    Messages messages;
    std::mutex mutex;
    std::uint64_t first_time = 0, last_time = 0;
    std::vector<std::pair<int, std::uint64_t>> at_progress;
};

// A time download without an expected size on the HTTP road, where the stream client
// gives no percentage: the job reports progress as the binary road does, 1 when the file
// opens with the first frame, then the whole seconds past the first frame over the range
// (here one second, while the recorder sends the two seconds of frames before its end
// limit), reaching 100, and the download's end.
TEST_F(NetDevDownloadHttp, ByTimeWithoutAnExpectedSizeReportsProgressByTime)
{
    StartRecorder(40);
    const std::string path = m_dir.file("bytime.mp4");
    VQNetDownloadByTimeParam p{};
    p.channel = 0;
    p.begin_time = DateTime{2023, 11, 14, 22, 13, 20, 0};
    p.end_time = DateTime{2023, 11, 14, 22, 13, 21, 0};
    std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
    p.file_count = 1;
    TimesAtProgress watch;
    p.message_callback = &TimesAtProgress::OnMessage;
    p.data_callback = &TimesAtProgress::OnFrame;
    p.user_data = &watch;
    void* h = VQNetStartDownloadByTime(m_conn.get(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(watch.messages.Wait(290, 30000)) << watch.messages.Ends();
    VQNetStopDownloadFile(&h);
    EXPECT_EQ(watch.messages.Ends(), "290/0 ");
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(Media().small));
    std::lock_guard<std::mutex> lock(watch.mutex);
    ASSERT_GE(watch.at_progress.size(), 2u);
    EXPECT_EQ(watch.at_progress[0].first, 1);
    EXPECT_EQ(watch.at_progress[0].second, watch.first_time) << "at the first frame";
    int top = watch.at_progress[0].first; // never below the 1 of the opening
    for (std::size_t i = 1; i < watch.at_progress.size(); ++i) {
        const auto& r = watch.at_progress[i];
        EXPECT_EQ(r.first, static_cast<int>(std::min<std::uint64_t>(100, (r.second - watch.first_time) / 1000000 * 100)))
            << i;
        EXPECT_GT(r.first, top) << i;
        top = r.first;
    }
    EXPECT_EQ(top, 100);
}

// A caller that pauses, resumes or stops its download, or stops its connection, from a
// message of its own: a progress message, which on this road comes on the io thread, or
// the completion message, which comes on the job's own thread. A stop or pause there
// would wait for that very thread: each is refused there with a log line, as is a resume
// on the job's thread; the handles stay, and a stop from the caller's own thread ends it.
TEST_F(NetDevDownloadHttp, PauseOrStopFromTheDownloadsOwnMessagesIsRefused)
{
    StartRecorder(20);
    struct Row {
        int code;
        bool on_io;
        const char* thread;
    };
    const Row rows[] = {{295, true, "the io thread"}, {290, false, "the download's own thread"}};
    int conn_refusals = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const std::string path = m_dir.file("stopped_on_" + std::to_string(row.code) + ".mp4");
        OneEntryRequest r(Entry(76, DateTime{2023, 11, 14, 22, 13, 20, 0}, DateTime{2023, 11, 14, 22, 13, 23, 0}, 20000, 81), 2, path);
        StopFromMessage watch(row.code);
        r.p.message_callback = &StopFromMessage::OnMessage;
        r.p.user_data = &watch;
        void* h = VQNetStartDownloadByFile(m_conn.get(), &r.p);
        ASSERT_NE(h, nullptr);
        watch.handle = h;
        watch.conn = m_conn.get();
        // A resume on the io thread is not refused: with the job running it gives 0.
        watch.ExpectRefused(m_dir.file("net.log"), row.thread, !row.on_io, ++conn_refusals);
        EXPECT_EQ(watch.on_io, row.on_io);
        VQNetStopDownloadFile(&h);
        EXPECT_EQ(h, nullptr);
    }
}

// A file that cannot be written: one 294 and one failure text, no "download ok", no
// file, and the job ends instead of asking the recorder again.
TEST_F(NetDevDownloadHttp, AFileThatCannotBeWrittenEndsTheDownloadOnce)
{
    StartRecorder(20);
    const std::string path = m_dir.file("missing/ends.mp4");
    OneEntryRequest r(Entry(76, DateTime{2023, 11, 14, 22, 13, 20, 0}, DateTime{2023, 11, 14, 22, 13, 23, 0}, 20000, 81), 2, path);
    HttpEnd end;
    r.p.message_callback = &HttpEnd::OnMessage;
    r.p.status_callback = &HttpEnd::OnStatus;
    r.p.user_data = &end;
    void* h = VQNetStartDownloadByFile(m_conn.get(), &r.p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(end.messages.Wait(294, 20000));
    // The stream's own end (about 1 s of frames) and a retry pause pass.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(end.messages.Ends(), "294/0 ");
    const std::vector<std::string> texts = end.TextList();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "write frame failed"), 1) << "one failure, not one a frame";
    EXPECT_FALSE(end.texts.Has("download ok"));
    EXPECT_FALSE(end.texts.Has("download close"));
    EXPECT_EQ(vqnettest::WireNotes(m_rec, "download request").size(), 1u);
    VQNetStopDownloadFile(&h);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(end.messages.Ends(), "294/0 ");
}

// The local ports of the established loopback connections to `remote_port`, as the
// kernel lists them (the test cannot ask the stream client for its port).
std::vector<std::uint16_t> DownloadTestLocalPortsTo(int remote_port)
{
    std::vector<std::uint16_t> ports;
    std::istringstream table(vqnettest::ReadFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != "01")
            continue;
        const auto port_of = [](const std::string& address) {
            const std::size_t colon = address.find(':');
            return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        if (port_of(remote) == static_cast<unsigned long>(remote_port))
            ports.push_back(static_cast<std::uint16_t>(port_of(local)));
    }
    return ports;
}

// A download through a port mapping learns its path: the stream client's connection is
// registered under its local port, so the path modes the agent reports for that port
// reach the download's status callback, one text for each change.
TEST_F(NetDevDownloadHttp, PathModesOfTheStreamsPortReachTheStatusCallback)
{
    // A recorder of the HTTP API only, whose stream is slow enough to stay open.
    Json::Value sources;
    sources.append(Source(Media().small, "h264", 320, 240));
    Json::Value streams;
    streams["download"]["sources"] = sources;
    streams["download"]["interval_ms"] = 200;
    Json::Value c = vqnettest::HttpStreamRecorderConfig(streams);
    c["catalogue"]["recordings"].append(CatalogueRecording(81, "2023-11-14 22:13:20", sources));
    c["status"]["/cgi-bin/mediaport.cgi"].append(404);
    c["status"]["/new-cgi-bin/mediaport.cgi"].append(404);
    c["device_info"]["result"] = "success";
    c["device_info"]["data"]["channel_num"] = 4;
    c["device_info"]["data"]["enable_encryption"] = true;
    ASSERT_TRUE(m_rec.StartHttp(c));
    VQNetConnectionParamV1 login{};
    login.address = "127.0.0.1";
    login.port = m_rec.port();
    login.user = "admin";
    login.password = "secret";
    login.protocol_choice = 2;
    login.has_real_protocol = 1;
    void* handle = VQNetConnectionStartV1(&login);
    ASSERT_NE(handle, nullptr);
    auto* conn = static_cast<vqnet::DevConnection*>(handle);
    ASSERT_TRUE(WaitUntil([&] { return conn->logged_in.load(); }, 20000)) << vqnettest::ReadFile(m_dir.file("net.log"));

    const std::string path = m_dir.file("mapped.mp4");
    OneEntryRequest r(Entry(76, DateTime{2023, 11, 14, 22, 13, 20, 0}, DateTime{2023, 11, 14, 22, 13, 23, 0}, 20000, 81), 2, path);
    HttpEnd end;
    r.p.status_callback = &HttpEnd::OnStatus;
    r.p.user_data = &end;
    void* h = VQNetStartDownloadByFile(handle, &r.p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !vqnettest::WireNotes(m_rec, "download request").empty(); }, 20000)) << [&] {
        std::string all;
        for (const std::string& t : end.TextList())
            all += t + ",";
        for (const Json::Value& n : m_rec.WireLog())
            all += n.toStyledString().substr(0, 300) + "\n";
        std::istringstream log(vqnettest::ReadFile(m_dir.file("net.log")));
        for (std::string line; std::getline(log, line);)
            if (line.find("[http cli]") == std::string::npos)
                all += line + "\n";
        return all;
    }();

    // The agent's reports, for every local port towards the recorder (only the stream's
    // has a download listening), as the agent would send them for the mapping's port.
    const auto report = [&](int mode) {
        const std::vector<std::uint16_t> ports = DownloadTestLocalPortsTo(m_rec.port());
        return vqnettest::NetIo().sync_call([&] {
            if (conn->session)
                for (std::uint16_t port : ports)
                    conn->session->on_vq_p2p_msg(port, mode, "eu", "eu");
        });
    };
    const std::pair<int, const char*> modes[] = {{0, "p2p mode"}, {1, "relay mode"}, {2, "lan mode"}};
    for (const auto& [mode, text] : modes) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(WaitUntil([&] { return report(mode) && end.texts.Has(text); }, 5000));
    }
    const std::vector<std::string> texts = end.TextList();
    for (const auto& [mode, text] : modes)
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 1) << text << ": once, however often reported";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "?"), 0) << "the port's own text is the job's, not the caller's";
    VQNetStopDownloadFile(&h);
    VQNetConnectionStop(&handle);
}

// ---- requests that give no handle, names and times ----

TEST(NetDownloadRequests, RequestsThatGiveNoHandle)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::StartNetForHttp(dir));
    {
        vqnet::DevConnection conn;
        {
            std::lock_guard<std::mutex> lock(conn.mutex);
            conn.login_info.protocol = "media";
        }
        std::vector<std::uint8_t> entry(76, 0);
        std::vector<char> info(VQNET_RECORD_INFO_SIZE, 'x');
        VQNetDownloadByFileParam p{};
        p.entry_kind = 2;
        p.entries = entry.data();
        p.record_infos = info.data();
        p.count = 1;
        // A record info with no terminator in its 512 bytes.
        EXPECT_EQ(VQNetStartDownloadByFile(&conn, &p), nullptr);
        info[10] = 0;
        for (int count : {0, -1}) {
            p.count = count;
            EXPECT_EQ(VQNetStartDownloadByFile(&conn, &p), nullptr) << count;
        }
        p.count = 1;
        for (int kind : {0, 4}) {
            p.entry_kind = kind;
            EXPECT_EQ(VQNetStartDownloadByFile(&conn, &p), nullptr) << kind;
        }
        p.entry_kind = 2;
        p.entries = nullptr;
        EXPECT_EQ(VQNetStartDownloadByFile(&conn, &p), nullptr);
        EXPECT_EQ(VQNetStartDownloadByFile(nullptr, &p), nullptr);
        EXPECT_EQ(VQNetStartDownloadByFile(&conn, nullptr), nullptr);
        VQNetDownloadByTimeParam t{};
        std::memset(t.path, 'y', sizeof t.path); // 256 bytes, no terminator
        EXPECT_EQ(VQNetStartDownloadByTime(&conn, &t), nullptr);
        EXPECT_EQ(VQNetStartDownloadByTime(nullptr, &t), nullptr);
        // The stop, pause and resume of no handle do nothing.
        void* none = nullptr;
        VQNetStopDownloadFile(&none);
        VQNetStopDownloadFile(nullptr);
        EXPECT_EQ(VQNetPauseDownloadFile(nullptr), 0);
        EXPECT_EQ(VQNetResumeDownloadFile(nullptr), 0);

        // A job on a connection that never logs in: the stop returns once its worker ended.
        p.entries = entry.data();
        void* h = VQNetStartDownloadByFile(&conn, &p);
        ASSERT_NE(h, nullptr);
        std::this_thread::sleep_for(50ms);
        VQNetStopDownloadFile(&h);
        EXPECT_EQ(h, nullptr);
    }
    vqnettest::StopNetForHttp();
}

TEST(NetDownloadRequests, SplitNamesAndSeconds)
{
    // 2024-01-02 03:04:05 UTC, and half a second past it rounds up.
    const std::uint64_t t = 1704164645ull * 1000000ull;
    EXPECT_EQ(vqnet::download_split_name("/d/x.avi", t), "/d/x_2024-01-02_03-04-05.avi");
    EXPECT_EQ(vqnet::download_split_name("/d/x.y.mp4", t + 500000), "/d/x.y_2024-01-02_03-04-06.mp4");
    EXPECT_EQ(vqnet::download_split_name("/d/noext", t), "");
    // Only the base name is split: a dot in a folder name stays where it is.
    EXPECT_EQ(vqnet::download_split_name("/data/cam.v2/rec", t), "");
    EXPECT_EQ(vqnet::download_split_name("/data/cam.v2/rec.AVI", t), "/data/cam.v2/rec_2024-01-02_03-04-05.AVI");
    EXPECT_EQ(vqnet::download_split_name("/home/u/.cache/rec.", t), "/home/u/.cache/rec_2024-01-02_03-04-05.");
    // A recording of 2040 (past 2038) keeps its seconds and names.
    const DateTime y2040{2040, 3, 4, 5, 6, 7, 0};
    const std::int64_t s2040 = vqnet::convert_utc_to_seconds(y2040);
    EXPECT_EQ(s2040, 2214450367LL);
    EXPECT_EQ(vqnet::download_split_name("a.mp4", static_cast<std::uint64_t>(s2040) * 1000000u),
              "a_2040-03-04_05-06-07.mp4");
    EXPECT_EQ(vqnet::convert_utc_to_seconds(DateTime{2024, 1, 2, 3, 4, 5, 0}), 1704164645LL);
    EXPECT_EQ(vqnet::convert_utc_to_seconds(DateTime{2024, 3, 1, 0, 0, 0, 0}), 1709251200LL);
}

TEST(NetDownloadRequests, RequestBody)
{
    vqnet::download_request r;
    r.channel = 3;
    r.stream_type = 1;
    r.header_value = 0xA1B2C3D4;
    r.kind = 2;
    for (int i = 0; i < 3; ++i) {
        vqnet::download_entry e;
        for (std::size_t j = 0; j < e.bytes.size(); ++j)
            e.bytes[j] = static_cast<std::uint8_t>(i * 100 + j);
        r.entries.push_back(e);
    }
    std::vector<std::uint8_t> b = vqnet::download_request_body(r, 1, 0x11223344);
    ASSERT_EQ(b.size(), 24u + 2 * 76);
    EXPECT_EQ(vqnettest::ToHex(b.data(), 24), "1800000044332211030000000101000000000000d4c3b2a1");
    EXPECT_EQ(b[24], 100);
    EXPECT_EQ(b[24 + 76], 200);
    r.kind = 3;
    b = vqnet::download_request_body(r, 0, 0);
    EXPECT_EQ(b.size(), 24u + 3 * 56);
    EXPECT_EQ(b[13], 0);
    r.kind = 2;
    r.by_time = true;
    b = vqnet::download_request_body(r, 0, 0);
    EXPECT_EQ(b.size(), 24u + 3 * 76);
    EXPECT_EQ(b[13], 0);
}

} // namespace
