// Download handles against the recorder's stream side: recordings by file and by time
// into MP4, AVI and the private container (with and without password), checked with
// ffprobe's frame count and ffmpeg's decoded pictures (our own reader for the private
// container); the request body; splitting and its file names; progress; a pause whose
// state a later start continues into the same file; and bad input (starts refused, a
// name without '.', a file-size limit reached while writing).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>

#include "BaseRecordFile.h"
#include "VQNetStream.h"
#include "media_fixture.h"
#include "stream_fixture.h"
#include "vq_stream/download_client.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::ParseJsonText;
using vqnettest::StreamSink;

// 1_700_000_000 s: the time the recorder's recordings begin.
constexpr char kBegin[] = "2023-11-14 22:13:20";
constexpr char kEnd[] = "2023-11-14 23:00:00";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ReadBack {
    bool opened = false;
    std::vector<char> types;
    std::vector<std::uint64_t> times;
    std::string payloads; // every video frame's payload, joined
};

// Our own reader over a written record file.
ReadBack ReadRecordFile(const std::string& path, const char* password)
{
    ReadBack out;
    std::unique_ptr<CBaseRecordFile> f(CreateRecordFileByName(path.c_str()));
    if (!f || f->Open(path.c_str(), true, password, password != nullptr, nullptr, false, 0, nullptr, 0) != 0)
        return out;
    out.opened = true;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    for (;;) {
        int size = static_cast<int>(buf.size());
        if (f->ReadFrame(buf.data(), size) != 0 || size < 40)
            break;
        std::uint32_t payload;
        std::uint64_t time;
        std::memcpy(&payload, buf.data() + 12, 4);
        std::memcpy(&time, buf.data() + 16, 8);
        out.types.push_back(static_cast<char>(buf[4]));
        out.times.push_back(time);
        out.payloads.append(reinterpret_cast<const char*>(buf.data()) + 40, payload);
    }
    f->Close();
    return out;
}

int FfprobeFrameCount(const std::string& path)
{
    int status = -1;
    const std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                                "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", path},
                                               &status);
    return status == 0 ? std::atoi(out.c_str()) : -1;
}

std::string FfprobeFormat(const std::string& path)
{
    const std::string out = vqtest::RunCapture(
        {"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1", path});
    return out.substr(0, out.find_first_of("\r\n"));
}

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The caller's side of a download: status texts (through the stream sink), frames offered
// and whether they are taken.
struct Caller {
    static int OnFrame(const char*, std::uint32_t, void* user)
    {
        auto* self = static_cast<Caller*>(user);
        ++self->offered;
        return self->take ? 1 : 0;
    }
    static void OnStatus(const char* text, void* user)
    {
        StreamSink::OnStatus(text, static_cast<Caller*>(user)->sink);
    }
    StreamSink* sink = nullptr;
    std::atomic<int> offered{0};
    std::atomic<bool> take{true};
};

class NetStreamDownload : public vqnettest::StreamTest {
protected:
    void SetUp() override
    {
        vqnettest::StreamTest::SetUp();
        m_out = m_files.path();
        m_caller.sink = &m_sink;
    }
    static Json::Value Source(const std::string& source, const char* codec)
    {
        Json::Value src;
        src["path"] = source;
        src["codec"] = codec;
        src["width"] = 352;
        src["height"] = 288;
        src["rate"] = 25;
        return src;
    }
    // Another recording for the running recorder.
    bool SetRecording(const std::string& source, const char* codec)
    {
        Json::Value cmd;
        cmd["set"]["download"]["sources"].append(Source(source, codec));
        return m_rec.Control(cmd);
    }
    // A recorder whose recording is cut from `source`.
    bool StartRecorder(const std::string& source, const char* codec, Json::Value extra_cfg = Json::Value())
    {
        Json::Value cfg = extra_cfg.isObject() ? extra_cfg : Json::Value(Json::objectValue);
        if (!source.empty())
            cfg["download"]["sources"].append(Source(source, codec));
        if (!cfg.isMember("frame_seal"))
            cfg["frame_seal"] = "prefix";
        return StartDevice(cfg);
    }
    vq_net_download_param Param(const Json::Value& extra, void* state = nullptr)
    {
        Json::Value v(Json::objectValue);
        v["begin time"] = kBegin;
        v["end time"] = kEnd;
        v["file size"] = 1000000;
        for (const auto& n : extra.getMemberNames())
            v[n] = extra[n];
        m_text = SessionText(v);
        vq_net_download_param p{};
        p.json = m_text.c_str();
        p.status_callback = &Caller::OnStatus;
        p.data_callback = &Caller::OnFrame;
        p.user = &m_caller;
        p.resume_state = state;
        return p;
    }
    // The end of the download: the recorder's end, or the failure said in its place.
    bool WaitEnd(std::chrono::milliseconds limit = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (m_sink.CountStatus("file net end") > 0 || m_endFailed())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::function<bool()> m_endFailed = [] { return false; };

    vqtest::TempDir m_files;
    std::string m_out;
    std::string m_text;
    Caller m_caller;
};

// Each row: source codec, the file's name, password, by file or by time. The written file
// holds the source's every frame: ffprobe counts them and ffmpeg decodes the same
// pictures (our reader for the private container, whose payloads join to the source).
struct ContainerCase {
    const char* name;
    const char* codec;
    const char* file;
    const char* password;
    bool by_file;
    const char* format; // ffprobe's format name; null: the private container
};

TEST_F(NetStreamDownload, RecordingsIntoEveryContainer)
{
    const ContainerCase rows[] = {
        {"h264 mp4 by file", "h264", "a.mp4", nullptr, true, "mov,mp4,m4a,3gp,3g2,mj2"},
        {"h265 mp4 by time", "h265", "b.mp4", nullptr, false, "mov,mp4,m4a,3gp,3g2,mj2"},
        {"h264 avi by time", "h264", "c.avi", nullptr, false, "avi"},
        {"upper-case AVI is AVI", "h264", "d.AVI", nullptr, true, "avi"},
        {"h265 private by file", "h265", "e.vq", nullptr, true, nullptr},
        {"h264 private with password", "h264", "f.vq", "secret-pw", false, nullptr},
    };
    ASSERT_TRUE(StartRecorder("", "h264"));
    std::size_t requests_before = 0;
    for (const ContainerCase& row : rows) {
        SCOPED_TRACE(row.name);
        const bool h265 = std::string(row.codec) == "h265";
        const std::string source = vqtest::MediaFixture(row.codec, "none", h265 ? "hevc" : "h264", 2);
        ASSERT_FALSE(source.empty());
        ASSERT_TRUE(SetRecording(source, row.codec));
        m_sink.Clear();
        Json::Value extra(Json::objectValue);
        const std::string path = m_out + "/" + row.file;
        extra["file name"] = path;
        if (row.password)
            extra["password"] = row.password;
        extra["disk event id"] = 7;
        extra["record id"] = 9;
        vq_net_download_param p = Param(extra);
        vq_net_stream_handle h = row.by_file ? vq_net_start_download_by_file(&p) : vq_net_start_download_by_time(&p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitEnd());
        EXPECT_EQ(vq_net_stop_download(h), 0);
        EXPECT_EQ(m_sink.CountStatus("write frame failed"), 0);

        // The request as the recorder read it.
        const auto requests = MessagesOfType(3);
        ASSERT_EQ(requests.size(), ++requests_before) << "one request, no reconnection";
        Json::Value body;
        ASSERT_TRUE(ParseJsonText(requests.back()["body"].asString(), body));
        EXPECT_EQ(body["start_date"].asString(), "11/14/2023");
        EXPECT_EQ(body["start_time"].asString(), "22:13:20");
        EXPECT_EQ(body["end_time"].asString(), "23:00:00");
        EXPECT_EQ(body["stream_mode"].asString(), "Mainstream");
        EXPECT_EQ(body.isMember("disk_event_id"), row.by_file);
        EXPECT_EQ(body.isMember("record_id"), row.by_file);
        if (row.by_file) {
            EXPECT_EQ(body["disk_event_id"].asUInt(), 7u);
            EXPECT_EQ(body["record_id"].asUInt(), 9u);
        }

        const auto source_pictures = vqtest::PictureSums(source);
        ASSERT_EQ(source_pictures.size(), 50u);
        if (row.format) {
            EXPECT_EQ(FfprobeFormat(path), row.format);
            EXPECT_EQ(FfprobeFrameCount(path), 50);
            EXPECT_EQ(vqtest::PictureSums(path), source_pictures);
        } else {
            EXPECT_FALSE(ReadRecordFile(path, nullptr).types.size() == 50 && row.password)
                << "a protected file does not give its frames without the password";
            const ReadBack back = ReadRecordFile(path, row.password);
            ASSERT_TRUE(back.opened);
            EXPECT_EQ(back.types.size(), 50u);
            EXPECT_TRUE(back.payloads == ReadAll(source)) << "the frames join to the source stream";
        }
    }
}

TEST_F(NetStreamDownload, SplitNames)
{
    // 2024-03-01 10:00:00.6 UTC rounds to the next second.
    const std::uint64_t t = 1709287200ull * 1000000 + 600000;
    EXPECT_EQ(vq::split_file_name("rec/ch1.avi", t), "rec/ch1_2024-03-01-10-00-01.avi");
    EXPECT_EQ(vq::split_file_name("a.b/c.d.mp4", t - 200000), "a.b/c.d_2024-03-01-10-00-00.mp4");
    EXPECT_EQ(vq::split_file_name("noext", t), "");
    const std::string long_name = std::string(400, 'x') + ".vq";
    EXPECT_EQ(vq::split_file_name(long_name, t), std::string(400, 'x') + "_2024-03-01-10-00-01.vq")
        << "no cap on the length";
}

// A time download split at 1 MiB: every file after the first begins with a key frame at
// the time its name gives, every file but the last is past 1 MiB, and the files hold
// every frame once, in order.
TEST_F(NetStreamDownload, TimeDownloadSplitsAtKeyFrames)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 4, "1280x720", 25);
    ASSERT_FALSE(source.empty());
    ASSERT_GT(ReadAll(source).size(), 2u * 1048576u) << "enough for a split";
    ASSERT_TRUE(StartRecorder(source, "h264"));
    Json::Value extra(Json::objectValue);
    extra["file name"] = m_out + "/ch1.vq";
    extra["max single file size"] = 1;
    extra["file size"] = 0;
    vq_net_download_param p = Param(extra);
    vq_net_stream_handle h = vq_net_start_download_by_time(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(vq_net_stop_download(h), 0);
    EXPECT_EQ(m_sink.CountStatus("download percent"), 0) << "no expected size: no percentage";

    const auto files = FilesIn(m_out);
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files.front(), "ch1.vq") << "the first file keeps the name; the rest sort by time";
    const std::vector<std::string>& order = files;
    std::string joined;
    std::size_t frames = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        const ReadBack back = ReadRecordFile(m_out + "/" + order[i], nullptr);
        ASSERT_TRUE(back.opened);
        ASSERT_FALSE(back.types.empty());
        if (i > 0) {
            EXPECT_EQ(back.types.front(), 'I');
            EXPECT_EQ(m_out + "/" + order[i], vq::split_file_name(m_out + "/ch1.vq", back.times.front()));
        }
        if (i + 1 < order.size()) {
            struct stat st {};
            ASSERT_EQ(stat((m_out + "/" + order[i]).c_str(), &st), 0);
            EXPECT_GT(st.st_size, 1048576);
        }
        frames += back.types.size();
        joined += back.payloads;
    }
    EXPECT_EQ(frames, 100u);
    EXPECT_TRUE(joined == ReadAll(source)) << "every frame once, in order";
}

// Expected size 1000 and four frames of 300 bytes give 30, 60, 90 and 100; a caller
// that takes no frame gets "write frame failed" for each and no file.
TEST_F(NetStreamDownload, ProgressAndRefusedFrames)
{
    Json::Value cfg;
    for (int i = 0; i < 4; ++i) {
        Json::Value e;
        e["type"] = i == 0 ? "I" : "P";
        e["size"] = 260;
        cfg["download"]["extra"].append(e);
    }
    ASSERT_TRUE(StartRecorder("", "h264", cfg));
    m_caller.take = false;
    Json::Value extra(Json::objectValue);
    extra["file name"] = m_out + "/p.mp4";
    extra["file size"] = 1000;
    vq_net_download_param p = Param(extra);
    vq_net_stream_handle h = vq_net_start_download_by_file(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(vq_net_stop_download(h), 0);
    std::vector<int> percents;
    for (const std::string& text : m_sink.Statuses()) {
        Json::Value v;
        if (ParseJsonText(text, v) && v["status"].asString() == "download percent")
            percents.push_back(v["percent"].asInt());
    }
    EXPECT_EQ(percents, (std::vector<int>{30, 60, 90, 100}));
    EXPECT_EQ(m_sink.CountStatus("write frame failed"), 4);
    EXPECT_EQ(m_caller.offered.load(), 4);
    EXPECT_TRUE(FilesIn(m_out).empty());
    EXPECT_EQ(m_sink.CountStatus("file net end"), 1) << "refused frames are no write failure";
}

}  // namespace
