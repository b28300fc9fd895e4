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
#include <mutex>
#include <thread>

#include "BaseRecordFile.h"
#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/DevDownloadRecord.h"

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
    // Progress by time: up to 100 over the three-second range.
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
    dl["interval_ms"] = 8;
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
        // Progress by time over the 7-second range: it rises and never passes 100.
        int last = -1, top = 0;
        for (const Message& m : messages.All())
            if (m.code == 295) {
                EXPECT_LE(m.value, 100);
                top = std::max(top, m.value);
                last = m.value;
            }
        EXPECT_GE(top, 14) << last;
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
    std::vector<char> info(VQNET_RECORD_INFO_SIZE, 0);
    const std::string path = m_dir.file("paused.avi");
    std::snprintf(info.data(), info.size(), "%s", path.c_str());
    const std::vector<std::uint8_t> e =
        Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 0, 41);
    VQNetDownloadByFileParam p{};
    p.entry_kind = 2;
    p.entries = e.data();
    p.record_infos = info.data();
    p.count = 1;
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
    std::vector<char> info(VQNET_RECORD_INFO_SIZE, 0);
    const std::string path = m_dir.file("retried.mp4");
    std::snprintf(info.data(), info.size(), "%s", path.c_str());
    const std::vector<std::uint8_t> e =
        Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 1, 51);
    VQNetDownloadByFileParam p{};
    p.entry_kind = 2;
    p.entries = e.data();
    p.record_infos = info.data();
    p.count = 1;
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

TEST_P(NetDevDownload, AClosedStreamIsAskedAgainFromTheLastKeyFrame)
{
    Json::Value small;
    small.append(Source(Media().small, "h264", 320, 240));
    Json::Value recs;
    recs.append(CatalogueRecording(61, "2024-01-02 03:04:05", small));
    Json::Value dl;
    dl["close_after"] = 23;
    Start(recs, dl);
    std::vector<char> info(VQNET_RECORD_INFO_SIZE, 0);
    const std::string path = m_dir.file("again.mp4");
    std::snprintf(info.data(), info.size(), "%s", path.c_str());
    const std::vector<std::uint8_t> e =
        Entry(76, DateTime{2024, 1, 2, 3, 4, 5, 0}, DateTime{2024, 1, 2, 3, 4, 7, 0}, 0, 61);
    VQNetDownloadByFileParam p{};
    p.entry_kind = 2;
    p.entries = e.data();
    p.record_infos = info.data();
    p.count = 1;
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
        Json::Value streams;
        streams["download"]["sources"].append(Source(Media().small, "h264", 320, 240));
        Json::Value c = vqnettest::HttpStreamRecorderConfig(streams);
        ASSERT_TRUE(m_rec.StartHttp(c));
        vqnettest::AttachHttpSession(*m_conn, m_rec.port(), "[127.0.0.1:download]");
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
    std::vector<char> info(VQNET_RECORD_INFO_SIZE, 0);
    const std::string path = m_dir.file("http.mp4");
    std::snprintf(info.data(), info.size(), "%s", path.c_str());
    const std::vector<std::uint8_t> e =
        Entry(76, DateTime{2023, 11, 14, 22, 13, 20, 0}, DateTime{2023, 11, 14, 22, 13, 23, 0}, 20000, 81);
    Messages messages;
    Texts texts;
    VQNetDownloadByFileParam p{};
    p.stream_type = 4;
    p.entry_kind = 2;
    p.entries = e.data();
    p.record_infos = info.data();
    p.count = 1;
    // One user data serves both callbacks: here the status texts alone are followed.
    p.status_callback = &Texts::On;
    p.user_data = &texts;
    void* h = VQNetStartDownloadByFile(m_conn.get(), &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return texts.Has("file net end"); }, 20000)) << [&] {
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
    std::vector<std::uint8_t> two = e;
    two.insert(two.end(), e.begin(), e.end());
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
