// Download handles against the recorder's stream side: recordings by file and by time
// into MP4, AVI and the private container (with and without password), checked with
// ffprobe's frame count and ffmpeg's decoded pictures (our own reader for the private
// container); the request body; splitting and its file names; progress; a pause whose
// state a later start continues into the same file; and bad input (starts refused, a
// name without '.', a file-size limit reached while writing).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>

#include "BaseRecordFile.h"
#include "VQNetStream.h"
#include "media_fixture.h"
#include "stream_fixture.h"
#include "net_http_fixture.h"
#include "vq_common/vq_net_log.h"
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
    std::string sound;    // every sound frame's payload, joined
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
        (buf[4] == 'A' ? out.sound : out.payloads).append(reinterpret_cast<const char*>(buf.data()) + 40, payload);
    }
    f->Close();
    return out;
}

// Where `tail` stops matching the end of `whole` (counted in `tail`); its size when it matches.
std::size_t FirstDifference(const std::string& whole, const std::string& tail)
{
    const std::size_t skip = whole.size() > tail.size() ? whole.size() - tail.size() : 0;
    for (std::size_t i = 0; i < tail.size() && skip + i < whole.size(); ++i)
        if (whole[skip + i] != tail[i])
            return i;
    return tail.size();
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
        if (self->closed)
            ++self->late;
        ++self->offered;
        return self->take ? 1 : 0;
    }
    static void OnStatus(const char* text, void* user)
    {
        auto* self = static_cast<Caller*>(user);
        if (self->closed)
            ++self->late;
        StreamSink::OnStatus(text, self->sink);
    }
    StreamSink* sink = nullptr;
    std::atomic<int> offered{0};
    std::atomic<bool> take{true};
    // Set once the handle is stopped: nothing may come after.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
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
        cfg["frames"] = 0; // the recordings are the download's own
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
    // Every line of the downloads is logged: the password and the key must not be among them.
    ASSERT_TRUE(vqnet::log_file_open(m_dir.file("net.log")));
    gEnableDownloadRecordStatus = true;
    gEnableNetErr = true;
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
    const std::string log = m_dir.file("net.log");
    EXPECT_GT(vqnettest::CountIn(log, "<packer_json_body>, download_ch_1"), 0) << "the log was written";
    EXPECT_EQ(vqnettest::CountIn(log, "secret-pw"), 0) << "record-file passwords never reach the log";
    EXPECT_EQ(vqnettest::CountIn(log, vqnettest::kStreamKeyHex), 0) << "stream keys never reach the log";
    gEnableDownloadRecordStatus = false;
    gEnableNetErr = false;
}

// A recording with sound (H.264 and A-law cut apart, merged by time, each sound packet
// behind a recorder's 4-byte pack head): the A-law track arrives in the written file.
// ffprobe names the track and ffmpeg copies out its bytes (our reader for the private
// container); they are the source's from the first video frame on, in order, to its end.
TEST_F(NetStreamDownload, SoundArrivesInTheRecordFile)
{
    const std::string video = vqtest::MediaFixture("h264", "none", "h264", 2);
    const std::string alaw = vqtest::MediaFixture("none", "alaw", "alaw", 2);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(alaw.empty());
    ASSERT_TRUE(StartRecorder("", "h264"));
    Json::Value cmd;
    cmd["set"]["download"]["sources"].append(Source(video, "h264"));
    Json::Value sound_source = Source(alaw, "alaw");
    sound_source["pack_head"] = true; // as recorders send sound: 00 01, words after the head
    cmd["set"]["download"]["sources"].append(sound_source);
    ASSERT_TRUE(m_rec.Control(cmd));
    const std::string source_sound = ReadAll(alaw);
    ASSERT_GT(source_sound.size(), 8000u);
    for (const char* name : {"s.mp4", "s.avi", "s.vq"}) {
        SCOPED_TRACE(name);
        m_sink.Clear();
        const std::string path = m_out + "/" + name;
        Json::Value extra(Json::objectValue);
        extra["file name"] = path;
        vq_net_download_param p = Param(extra);
        vq_net_stream_handle h = vq_net_start_download_by_time(&p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitEnd());
        EXPECT_EQ(vq_net_stop_download(h), 0);
        EXPECT_EQ(m_sink.CountStatus("write frame failed"), 0);
        std::string sound;
        if (std::string(name) != "s.vq") {
            const std::string track = vqtest::RunCapture({"ffprobe", "-v", "error", "-select_streams", "a:0",
                                                          "-show_entries", "stream=codec_name,sample_rate,channels",
                                                          "-of", "default=nw=1", path});
            EXPECT_NE(track.find("codec_name=pcm_alaw"), std::string::npos) << track;
            EXPECT_NE(track.find("sample_rate=8000"), std::string::npos) << track;
            EXPECT_NE(track.find("channels=1"), std::string::npos) << track;
            EXPECT_EQ(FfprobeFrameCount(path), 50) << "the pictures are all there too";
            int status = -1;
            sound = vqtest::RunCapture(
                {"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a:0", "-c", "copy", "-f", "alaw", "-"},
                &status);
            EXPECT_EQ(status, 0);
        } else {
            const ReadBack back = ReadRecordFile(path, nullptr);
            ASSERT_TRUE(back.opened);
            EXPECT_EQ(std::count(back.types.begin(), back.types.end(), 'I') +
                          std::count(back.types.begin(), back.types.end(), 'P'),
                      50);
            EXPECT_TRUE(back.payloads == ReadAll(video));
            // The private container keeps each frame as it came, pack head included.
            ASSERT_EQ(back.sound.size() % 324, 0u);
            for (std::size_t at = 0; at < back.sound.size(); at += 324) {
                ASSERT_EQ(back.sound.compare(at, 4, std::string("\x00\x01\xa0\x00", 4)), 0) << at;
                sound += back.sound.substr(at + 4, 320);
            }
        }
        // Sound before the first key frame is not written; everything from there on is,
        // without the pack heads.
        ASSERT_FALSE(sound.empty());
        EXPECT_LE(source_sound.size() - std::min(sound.size(), source_sound.size()), 320u);
        EXPECT_TRUE(sound.size() <= source_sound.size() &&
                    source_sound.compare(source_sound.size() - sound.size(), sound.size(), sound) == 0)
            << "the source's bytes, in order, to its end: " << sound.size() << " of " << source_sound.size()
            << " bytes, the first differing at " << FirstDifference(source_sound, sound);
    }
}

TEST_F(NetStreamDownload, SplitNames)
{
    // 2024-03-01 10:00:00.6 UTC rounds to the next second.
    const std::uint64_t t = 1709287200ull * 1000000 + 600000;
    EXPECT_EQ(vq::split_file_name("rec/ch1.avi", t), "rec/ch1_2024-03-01-10-00-01.avi");
    EXPECT_EQ(vq::split_file_name("a.b/c.d.mp4", t - 200000), "a.b/c.d_2024-03-01-10-00-00.mp4");
    EXPECT_EQ(vq::split_file_name("noext", t), "");
    // Only the base name is split: a dot in a folder name stays where it is.
    EXPECT_EQ(vq::split_file_name("/data/cam.v2/rec", t), "");
    EXPECT_EQ(vq::split_file_name("/data/cam.v2/rec.AVI", t), "/data/cam.v2/rec_2024-03-01-10-00-01.AVI");
    EXPECT_EQ(vq::split_file_name("/home/u/.cache/rec.", t), "/home/u/.cache/rec_2024-03-01-10-00-01.");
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

// Expected size 1000 and five frames of 300 bytes give 30, 60, 90 and 100 (once, though
// the fifth frame goes past it); a caller that takes no frame gets "write frame failed"
// for each and no file.
TEST_F(NetStreamDownload, ProgressAndRefusedFrames)
{
    Json::Value cfg;
    for (int i = 0; i < 5; ++i) {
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
    EXPECT_EQ(m_sink.CountStatus("write frame failed"), 5);
    EXPECT_EQ(m_caller.offered.load(), 5);
    EXPECT_TRUE(FilesIn(m_out).empty());
    EXPECT_EQ(m_sink.CountStatus("file net end"), 1) << "refused frames are no write failure";
}

// A download paused part-way and started again from the state it handed out: one file,
// every frame once (the recorder starts again a second before the last key frame).
TEST_F(NetStreamDownload, PauseThenContinueFromTheState)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 2);
    ASSERT_FALSE(source.empty());
    Json::Value cfg;
    cfg["download"]["interval_ms"] = 20;
    ASSERT_TRUE(StartRecorder(source, "h264", cfg));
    Json::Value pace;
    pace["set"]["download"] = cfg["download"];
    pace["set"]["download"]["sources"].append(Source(source, "h264"));
    for (const char* file : {"r.vq", "r.mp4"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(m_rec.Control(pace));
        m_sink.Clear();
        m_caller.offered = 0;
        const std::string path = m_out + "/" + file;
        Json::Value extra(Json::objectValue);
        extra["file name"] = path;
        vq_net_download_param p = Param(extra);
        vq_net_stream_handle h = vq_net_start_download_by_time(&p);
        ASSERT_NE(h, nullptr);
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (m_caller.offered < 33 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        std::uint8_t state[VQ_NET_DOWNLOAD_STATE_SIZE];
        std::memset(state, 0xA5, sizeof state);
        ASSERT_EQ(vq_net_stop_download_by_pause(h, state), 0);
        const int before = m_caller.offered;
        ASSERT_GT(before, 10);
        ASSERT_LT(before, 50) << "paused part-way";
        std::uint32_t number;
        std::memcpy(&number, state + 24, 4);
        EXPECT_EQ(static_cast<int>(number), before) << "the last frame taken";
        void* file_ptr = nullptr;
        std::memcpy(&file_ptr, state + 48, sizeof file_ptr);
        EXPECT_NE(file_ptr, nullptr) << "the open file travels with the state";

        vq_net_download_param again = Param(extra, state);
        h = vq_net_start_download_by_time(&again);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitEnd());
        EXPECT_EQ(vq_net_stop_download(h), 0);
        Json::Value body;
        ASSERT_TRUE(ParseJsonText(MessagesOfType(3).back()["body"].asString(), body));
        EXPECT_EQ(body["start_time"].asString(), "22:13:20") << "a second before the last key frame (at 1 s)";

        EXPECT_EQ(m_caller.offered.load(), 50) << "frames already taken are not offered again";
        if (std::string(file) == "r.mp4") {
            EXPECT_EQ(FfprobeFrameCount(path), 50);
            EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(source));
        } else {
            const ReadBack back = ReadRecordFile(path, nullptr);
            EXPECT_EQ(back.types.size(), 50u);
            EXPECT_TRUE(back.payloads == ReadAll(source)) << "every frame once";
        }
    }
}

// The recorder drops the link after 33 frames: the client reconnects by itself, asks
// from a second before the last key frame, and the file still holds every frame once.
TEST_F(NetStreamDownload, ReconnectionContinuesWithoutRepeats)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 2);
    ASSERT_FALSE(source.empty());
    Json::Value cfg;
    cfg["download"]["close_after"] = 33;
    ASSERT_TRUE(StartRecorder(source, "h264", cfg));
    const std::string path = m_out + "/re.vq";
    Json::Value extra(Json::objectValue);
    extra["file name"] = path;
    vq_net_download_param p = Param(extra);
    vq_net_stream_handle h = vq_net_start_download_by_file(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(vq_net_stop_download(h), 0);
    const auto requests = MessagesOfType(3);
    ASSERT_EQ(requests.size(), 2u);
    Json::Value body;
    ASSERT_TRUE(ParseJsonText(requests[1]["body"].asString(), body));
    // Key frames every second from 22:13:20; the 33rd frame follows the one at 22:13:21.
    EXPECT_EQ(body["start_date"].asString(), "11/14/2023");
    EXPECT_EQ(body["start_time"].asString(), "22:13:20");
    EXPECT_EQ(m_caller.offered.load(), 50);
    const ReadBack back = ReadRecordFile(path, nullptr);
    EXPECT_EQ(back.types.size(), 50u);
    EXPECT_TRUE(back.payloads == ReadAll(source)) << "every frame once";
}

TEST_F(NetStreamDownload, StartsRefused)
{
    ASSERT_TRUE(StartRecorder("", "h264"));
    EXPECT_EQ(vq_net_start_download_by_file(nullptr), nullptr);
    EXPECT_EQ(vq_net_stop_download(nullptr), -5);
    EXPECT_EQ(vq_net_stop_download_by_pause(nullptr, nullptr), -5);
    struct Row {
        const char* name;
        bool by_file;
        const char* key;
        Json::Value value;
        const char* json; // replaces the text when given
    };
    const Row rows[] = {
        {"by file, expected size 0", true, "file size", 0, nullptr},
        {"begin without seconds", false, "begin time", "2023-11-14 22:13", nullptr},
        {"end in month 13", false, "end time", "2023-13-14 10:00:00", nullptr},
        {"begin at hour 24", true, "begin time", "2023-11-14 24:00:00", nullptr},
        {"not JSON", false, "x", 0, "not json"},
        {"no text", false, "x", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json::Value extra(Json::objectValue);
        extra["file name"] = m_out + "/x.mp4";
        extra[row.key] = row.value;
        vq_net_download_param p = Param(extra);
        if (row.json)
            p.json = *row.json ? row.json : nullptr;
        vq_net_stream_handle h = row.by_file ? vq_net_start_download_by_file(&p) : vq_net_start_download_by_time(&p);
        EXPECT_EQ(h, nullptr);
        if (h)
            vq_net_stop_download(h);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(MessagesOfType(3).empty()) << "nothing was asked for";
}

// A name without '.' can take no frame: each is "write frame failed", no file is made,
// and the end of the stream is not passed on as a finished download.
TEST_F(NetStreamDownload, NameWithoutDot)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 2);
    ASSERT_TRUE(StartRecorder(source, "h264"));
    // The folder's dot is no extension: the name has none, whatever the folders above hold.
    const std::string folder = m_out + "/cam.v2";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    Json::Value extra(Json::objectValue);
    extra["file name"] = folder + "/noext";
    vq_net_download_param p = Param(extra);
    vq_net_stream_handle h = vq_net_start_download_by_time(&p);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(m_sink.WaitStatus("write frame failed", 51, 15s)) << "50 frames and the end";
    EXPECT_EQ(vq_net_stop_download(h), 0);
    EXPECT_EQ(m_sink.CountStatus("file net end"), 0);
    EXPECT_TRUE(FilesIn(folder).empty());
    EXPECT_EQ(FilesIn(m_out), std::vector<std::string>{"cam.v2"});
}

// A file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) stands in for a full disk: after the
// first failed write nothing more is written, each later frame is reported, and the end
// is not passed on as a finished download. The file holds a clean prefix of the source.
TEST_F(NetStreamDownload, FullDiskStopsWriting)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 2);
    ASSERT_GT(ReadAll(source).size(), 200000u);
    ASSERT_TRUE(StartRecorder(source, "h264"));
    const std::string path = m_out + "/full.vq";
    Json::Value extra(Json::objectValue);
    extra["file name"] = path;
    vq_net_download_param p = Param(extra);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 150000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    vq_net_stream_handle h = vq_net_start_download_by_time(&p);
    // The recorder sends 50 frames and the end; wait until the texts stop coming.
    bool ended = h && m_sink.WaitStatus("write frame failed", 2, 15s);
    for (std::size_t seen = 0, rounds = 0; ended && rounds < 150; ++rounds) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = m_sink.Statuses().size();
        if (now == seen && m_sink.CountStatus("write frame failed") > 0 && rounds > 10)
            break;
        seen = now;
    }
    std::this_thread::sleep_for(200ms);
    const int rc = h ? vq_net_stop_download(h) : -9;
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m_sink.CountStatus("file net end"), 0) << "no finished download";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 150000);
    const int failures = m_sink.CountStatus("write frame failed");
    // Frames up to the failed one were offered to the caller; none after it.
    const int offered = m_caller.offered;
    EXPECT_GT(offered, 1);
    EXPECT_LT(offered, 50);
    EXPECT_EQ(failures, 50 - offered + 2) << "the failed frame, every later one, and the end in its place";
    const ReadBack back = ReadRecordFile(path, nullptr);
    if (back.opened) {
        EXPECT_LT(back.types.size(), static_cast<std::size_t>(offered));
        EXPECT_TRUE(ReadAll(source).compare(0, back.payloads.size(), back.payloads) == 0) << "a clean prefix";
    }
}

// Stops at every point of a download's life (before the link, in the opening exchange,
// while frames flow, paused): each returns, and no callback comes after it.
TEST_F(NetStreamDownload, StopInEveryPhase)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 2);
    Json::Value cfg;
    cfg["download"]["interval_ms"] = 2;
    ASSERT_TRUE(StartRecorder(source, "h264", cfg));
    for (int round = 0, rounds = vqnettest::StopRounds(40); round < rounds; ++round) {
        SCOPED_TRACE(round);
        m_caller.closed = false;
        Json::Value extra(Json::objectValue);
        extra["file name"] = m_out + "/s" + std::to_string(round) + (round % 2 ? ".mp4" : ".vq");
        vq_net_download_param p = Param(extra);
        vq_net_stream_handle h = vq_net_start_download_by_time(&p);
        ASSERT_NE(h, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds((round * 7) % 60));
        if (round % 3 == 2) {
            std::uint8_t state[VQ_NET_DOWNLOAD_STATE_SIZE] = {};
            vq_net_stop_download_by_pause(h, state);
            m_caller.closed = true;
            // The file travels with the state: a start from it and a stop close it.
            m_caller.closed = false;
            vq_net_download_param again = Param(extra, state);
            h = vq_net_start_download_by_time(&again);
            ASSERT_NE(h, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 20));
        }
        vq_net_stop_download(h);
        m_caller.closed = true;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_caller.late.load(), 0);
}

}  // namespace
