// Seeking in one file and across the files of a list, by time and by key-frame index;
// protected files; file information with a BackInfo block; pictures at a position.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "local/LocalFilePlay.h"
#include "VQPlay.h"
#include "local_test_util.h"

namespace {

using namespace vqlocaltest;

// Notes the times of the frames handed to decoding since the last start, and the list
// index the reader stood at when it read the first frame after the start (with automatic
// advance the reader reads ahead into the next file long before play gets there, so the
// index of the moment says where reading is, not where the seek landed).
class TimedPlay : public CLocalFilePlay {
public:
    int StartPlay() override
    {
        Forget();
        ++starts;
        return CLocalFilePlay::StartPlay();
    }
    std::atomic<int> starts{0};
    bool GetFrame(__VQ_FRAME_S__*& frame) override
    {
        const bool result = CLocalFilePlay::GetFrame(frame);
        if (frame) {
            std::lock_guard<std::mutex> guard(lock);
            times.push_back(frame->frame_head.Time);
        }
        return result;
    }
    void SendMsgToPlayWnd(int message) override
    {
        if (message == VQPLAY_MSG_FIRST_FRAME_READ) {
            std::lock_guard<std::mutex> guard(lock);
            if (firstIndex < 0)
                firstIndex = static_cast<int64_t>(CurrentIndex());
        }
        CLocalFilePlay::SendMsgToPlayWnd(message);
    }
    void Forget()
    {
        std::lock_guard<std::mutex> guard(lock);
        times.clear();
        firstIndex = -1;
    }
    // List index of the first frame read since the last start, or -1 after a bounded wait.
    int64_t FirstIndex()
    {
        int64_t index = -1;
        WaitUntil([&] {
            std::lock_guard<std::mutex> guard(lock);
            index = firstIndex;
            return index >= 0;
        });
        return index;
    }
    // Time of the first frame decoded since the last start, or 0 after a bounded wait.
    uint64_t FirstTime()
    {
        uint64_t first = 0;
        WaitUntil([&] {
            std::lock_guard<std::mutex> guard(lock);
            if (times.empty())
                return false;
            first = times.front();
            return true;
        });
        return first;
    }
    std::mutex lock;
    std::vector<uint64_t> times;
    int64_t firstIndex = -1;
};

constexpr uint64_t kStart = 1700000000000000ULL;
constexpr uint64_t kSecond = 1000000;

class LocalSeek : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        // Four seconds, a key frame every second; the second file starts 10 s later.
        const std::string mkv = vqtest::MediaFixture("h264", "none", "mkv", 4);
        ASSERT_FALSE(mkv.empty());
        for (int i = 0; i < 2; ++i) {
            m_begin[i] = kStart + static_cast<uint64_t>(i) * 10 * kSecond;
            m_frames[i] = FixtureFrames(mkv, m_begin[i]);
            ASSERT_FALSE(m_frames[i].empty());
            m_keys[i] = KeyFrameTimes(m_frames[i]);
            ASSERT_EQ(m_keys[i].size(), 4u);
            m_end[i] = m_frames[i].back().head().Time;
            m_paths[i] = m_dir.file("seek" + std::to_string(i) + ".vq");
            ASSERT_TRUE(WriteRecording(m_paths[i], m_frames[i]));
        }
    }

    void StartWithPictures(CLocalFilePlay& play)
    {
        m_param = m_pictures.Param();
        play.RegisterPictureCallback(&m_param);
        play.SetCallbackMessageEx(&MessageLog::Callback, &m_log);
        ASSERT_EQ(play.StartPlay(), 0);
    }

    // Opens both files in `play` as one list, with automatic advance.
    void OpenListOfBoth(CLocalFilePlay& play)
    {
        std::vector<VQPlayFileListEntryV1> entries{Entry(m_paths[0], m_begin[0], m_end[0]),
                                                   Entry(m_paths[1], m_begin[1], m_end[1])};
        VQPlayNewOpenPlayFileListExParamV1 list = ListOf(entries);
        ASSERT_EQ(play.OpenPlayFileList(&list), 0);
    }

    vqtest::TempDir m_dir;
    std::vector<MediaFrame> m_frames[2];
    std::vector<uint64_t> m_keys[2];
    uint64_t m_begin[2] = {};
    uint64_t m_end[2] = {};
    std::string m_paths[2];
    PictureCounter m_pictures;
    PictureCallbackParam m_param{};
    MessageLog m_log;
};

TEST_F(LocalSeek, SeekInAFileLandsOnTheKeyFrameAtOrBeforeTheTime)
{
    TimedPlay play;
    ASSERT_EQ(play.OpenPlayFile(m_paths[0].c_str(), nullptr, 0), 0);
    EXPECT_EQ(play.GetKeyFrameCount(), 4);
    StartWithPictures(play);
    ASSERT_EQ(play.SetPlayMode(16, 0), 0); // a mode to keep across the seeks
    struct Step {
        uint64_t time;
        uint64_t expected;
    } steps[] = {
        {m_keys[0][2] + kSecond / 2, m_keys[0][2]},
        {m_keys[0][1], m_keys[0][1]},
        {m_begin[0] - kSecond, m_keys[0][0]}, // before the recording: its first key frame
        {m_end[0] + kSecond, m_keys[0][3]},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(play.SetCurPlayedTime(s.time), 0);
        EXPECT_EQ(play.FirstTime(), s.expected) << s.time;
        EXPECT_EQ(play.GetPlayMode(), 16);
    }
    // A file opened on its own seeks by time alone, whichever entry point is used.
    EXPECT_EQ(play.SetCurPlayedTimeEx(m_keys[0][3] + 1000), 0);
    EXPECT_EQ(play.FirstTime(), m_keys[0][3]);
    for (int index = 0; index < 4; ++index) {
        EXPECT_EQ(play.SeekByKeyFrameIndex(index), 0);
        EXPECT_EQ(play.FirstTime(), m_keys[0][static_cast<size_t>(index)]) << index;
    }
    EXPECT_EQ(m_log.Count(VQPLAY_MSG_FIRST_FRAME_READ), 1) << "39 once per opened file";
    play.StopPlay();
}

// Files of other programs whose key frames lie off whole seconds (29.97 frames a second,
// a key frame every 60: 0, 2.002, 4.004 s in the MP4), with AAC sound: a click on the player's bar
// and the picture at a position land on the key frame at or before the time, to the
// millisecond.
TEST_F(LocalSeek, BarClickAndPictureInOtherProgramsFilesLandToTheMillisecond)
{
    const std::string mp4 = vqtest::FfmpegFixture(
        "bar_click_2997_gop60_aac.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30000/1001:duration=6", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60",
         "-keyint_min", "60", "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    ASSERT_FALSE(mp4.empty());
    const std::string avi = vqtest::FfmpegFixture("bar_click_2997_gop60_aac.avi", {"-i", mp4, "-c", "copy"});
    ASSERT_FALSE(avi.empty());
    constexpr uint64_t kMs = 1000;
    for (const std::string& path : {mp4, avi}) {
        SCOPED_TRACE(path);
        // ffmpeg's AVI holds the same pictures a frame later than the MP4 does.
        const std::vector<unsigned long long> k = vqtest::FfprobeKeyTimes(path);
        ASSERT_EQ(k.size(), 3u);
        ASSERT_EQ(k[2] - k[1], 2002 * kMs);
        TimedPlay play;
        ASSERT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), 0);
        StartWithPictures(play);
        struct Step {
            uint64_t time;
            uint64_t expected;
        } steps[] = {
            {k[1] + 498 * kMs, k[1]}, {k[2] + 696 * kMs, k[2]}, {k[1] - kMs, k[0]},
            {k[2], k[2]},             {k[2] - kMs, k[1]},       {k[1] + kMs, k[1]},
        };
        for (const Step& s : steps) {
            EXPECT_EQ(play.SetCurPlayedTime(s.time), 0);
            EXPECT_EQ(play.FirstTime(), s.expected) << "bar click at " << s.time;
        }
        play.StopPlay();
        // The picture at a position: the same picture for every time up to the next key
        // frame, another one a millisecond before it.
        auto picture = [&](uint64_t time) {
            ImageRun run;
            IMAGE_INFO info{&ImageRun::Allocate, &ImageRun::Complete, 0, &run, &run};
            EXPECT_EQ(play.GetPosImage(time, nullptr, &info), 0) << time;
            return run.pixels;
        };
        const std::vector<uint8_t> key = picture(k[2]);
        ASSERT_FALSE(key.empty());
        EXPECT_EQ(picture(k[2] + 696 * kMs), key);
        EXPECT_EQ(picture(k[2] + 1500 * kMs), key);
        EXPECT_NE(picture(k[2] - kMs), key);
        EXPECT_EQ(picture(k[2] - kMs), picture(k[1]));
    }
}

TEST_F(LocalSeek, PauseAfterKeyOnlyPlayGoesBackToWherePlayStands)
{
    TimedPlay play;
    ASSERT_EQ(play.OpenPlayFile(m_paths[0].c_str(), nullptr, 0), 0);
    StartWithPictures(play);
    ASSERT_EQ(play.SetPlayMode(17, 0), 0); // fast, key frames only
    ASSERT_TRUE(WaitUntil([&] { return play.GetCurPlayedTime() >= m_keys[0][1]; }, 10000));
    const int starts = play.starts.load();
    const uint64_t position = play.GetCurPlayedTime();
    ASSERT_EQ(play.SetPlayMode(3, 0), 0);
    EXPECT_EQ(play.GetPlayMode(), 3);
    EXPECT_EQ(play.starts.load(), starts + 1) << "play was started again";
    // ... at the key frame of the position, with the P frames after it again.
    const uint64_t first = play.FirstTime();
    EXPECT_NE(std::find(m_keys[0].begin(), m_keys[0].end(), first), m_keys[0].end()) << first;
    EXPECT_LE(first, position);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(play.lock);
        return play.times.size() >= 2 && play.times[1] == first + 40000;
    })) << "the frame after the key frame is decoded too";
    play.StopPlay();
}

TEST_F(LocalSeek, SeekAcrossTheFilesOfAList)
{
    TimedPlay play;
    ASSERT_NO_FATAL_FAILURE(OpenListOfBoth(play));
    StartWithPictures(play);

    struct Step {
        const char* name;
        uint64_t time;
        uint32_t index;
        int64_t expectedIndex;
        uint64_t expectedTime;
    } steps[] = {
        {"inside the second file", m_keys[1][2] + 100000, CLocalFilePlay::kFindFileByTime, 1, m_keys[1][2]},
        {"inside the first file", m_keys[0][1] + 100000, CLocalFilePlay::kFindFileByTime, 0, m_keys[0][1]},
        {"between the files: the later one from its begin", m_end[0] + 3 * kSecond, CLocalFilePlay::kFindFileByTime,
         1, m_keys[1][0]},
        {"index given and containing the time", m_keys[1][3], 1, 1, m_keys[1][3]},
        {"index given but not containing the time", m_keys[0][2], 1, 0, m_keys[0][2]},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const _SetCurPlayedTimeV1Param_ param{s.time, s.index};
        EXPECT_EQ(play.SetCurPlayedTimeV1(&param), 0);
        EXPECT_EQ(play.FirstIndex(), s.expectedIndex);
        EXPECT_EQ(play.FirstTime(), s.expectedTime);
    }
    // After every file: stopped, no file.
    EXPECT_EQ(play.SetCurPlayedTimeEx(m_end[1] + kSecond), -1);
    EXPECT_FALSE(play.HasFile());
    EXPECT_EQ(play.SetCurPlayedTimeV1(nullptr), -1);
    // A file of the list that went missing: -2, still without a file.
    std::remove(m_paths[0].c_str());
    EXPECT_EQ(play.SetCurPlayedTimeEx(m_keys[0][1]), -2);
    EXPECT_FALSE(play.HasFile());
    play.StopPlay();
}

// Seeks that follow each other while the reader of the one before is still reading: play
// starts each time at the position asked for, never with a frame the earlier reader had
// handed in while its stop was under way.
TEST_F(LocalSeek, SeekWhileTheReaderReadsStartsAtTheNewPosition)
{
    TimedPlay play;
    ASSERT_NO_FATAL_FAILURE(OpenListOfBoth(play));
    StartWithPictures(play);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const size_t file = static_cast<size_t>(round % 2);
        const _SetCurPlayedTimeV1Param_ first{m_keys[1 - file][1], static_cast<uint32_t>(1 - file)};
        const _SetCurPlayedTimeV1Param_ second{m_keys[file][2], static_cast<uint32_t>(file)};
        ASSERT_EQ(play.SetCurPlayedTimeV1(&first), 0);
        ASSERT_EQ(play.SetCurPlayedTimeV1(&second), 0); // the first seek's reader is at work
        EXPECT_EQ(play.FirstIndex(), static_cast<int64_t>(file));
        EXPECT_EQ(play.FirstTime(), m_keys[file][2]);
    }
    play.StopPlay();
}

// Holds the reader with the next frame (or the end marker) it hands in, until a stop has
// emptied the stream player's queue; the stop then waits at its look for the reader until
// the reader has handed that in and left. In that order the stop's own last clean-up is
// all that keeps the handed-in frame from play after the next start. Waits are bounded.
class HeldReaderPlay : public TimedPlay {
public:
    enum class Hold { None, Frame, EndMarker };

    void HoldNext(Hold what) { m_hold = what; }
    bool WaitHeld() { return WaitUntil([&] { return m_held.load(); }); }
    int InputNetFrame(__VQ_FRAME_S__* frame, int length) override
    {
        Hold hold = m_hold.load();
        if (hold != Hold::None && (frame != nullptr) == (hold == Hold::Frame) &&
            m_hold.compare_exchange_strong(hold, Hold::None)) {
            m_held = true;
            WaitUntil([&] { return m_released.load(); });
        }
        return TimedPlay::InputNetFrame(frame, length);
    }
    void SendMsgToPlayWnd(int message) override
    {
        if (message == VQPLAY_MSG_END_OF_STREAM) {
            std::lock_guard<std::mutex> guard(lock);
            endsAfter.push_back(times.size());
        }
        TimedPlay::SendMsgToPlayWnd(message);
    }
    // Frames decoded since the last start when each end message came.
    std::vector<size_t> endsAfter;

protected:
    void AfterStreamStopped() override
    {
        if (!m_held.exchange(false))
            return;
        m_released = true;
        WaitUntil([&] { return !ReaderRunning(); });
    }

private:
    std::atomic<Hold> m_hold{Hold::None};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
};

// A seek right when the reader hands in its last frame and leaves, after the stop has
// emptied the queue but before it looks for the reader: play starts at the new position,
// with neither that frame nor an end marker of the position before it.
TEST_F(LocalSeek, SeekAsTheReaderLeavesPlaysNothingOfTheOldPosition)
{
    using Hold = HeldReaderPlay::Hold;
    for (const Hold hold : {Hold::Frame, Hold::EndMarker}) {
        SCOPED_TRACE(hold == Hold::Frame ? "a frame" : "the end marker");
        HeldReaderPlay play;
        ASSERT_EQ(play.OpenPlayFile(m_paths[0].c_str(), nullptr, 0), 0);
        play.HoldNext(hold);
        StartWithPictures(play);
        ASSERT_TRUE(play.WaitHeld());
        ASSERT_EQ(play.StopPlay(), 0);
        EXPECT_FALSE(play.ReaderRunning());
        {
            std::lock_guard<std::mutex> guard(play.lock);
            play.endsAfter.clear();
        }
        ASSERT_EQ(play.SetCurPlayedTime(m_keys[0][2]), 0);
        EXPECT_EQ(play.FirstTime(), m_keys[0][2]);
        // The new position plays to its end: every frame from the key frame on, then the
        // end message once.
        const size_t frames = static_cast<size_t>(
            std::count_if(m_frames[0].begin(), m_frames[0].end(), [&](const MediaFrame& f) {
                return vq_is_video_frame(f.head().FrameType) && f.head().Time >= m_keys[0][2];
            }));
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> guard(play.lock);
            return !play.endsAfter.empty();
        }));
        {
            std::lock_guard<std::mutex> guard(play.lock);
            EXPECT_EQ(play.endsAfter, std::vector<size_t>{frames});
        }
        play.StopPlay();
    }
}

TEST_F(LocalSeek, ProtectedFileNeedsItsPassword)
{
    const std::string path = m_dir.file("locked.vq");
    ASSERT_TRUE(WriteRecording(path, m_frames[0], "s3cret"));
    CLocalFilePlay play;
    EXPECT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), -4);
    EXPECT_FALSE(play.HasFile());
    VQPlayGetFileInfoParam info{};
    std::strncpy(info.path, path.c_str(), sizeof info.path - 1);
    EXPECT_EQ(VQPlayGetFileInfo(&info), -4);

    std::vector<VQPlayFileListEntryV1> entries{Entry(path, 0, 0, "s3cret")};
    VQPlayNewOpenPlayFileListExParamV1 list = ListOf(entries);
    ASSERT_EQ(play.OpenPlayFileList(&list), 0);
    StartWithPictures(play);
    EXPECT_TRUE(m_log.WaitFor(VQPLAY_MSG_END_OF_STREAM));
    EXPECT_EQ(m_log.Count(VQPLAY_MSG_READ_STOPPED_PASSWORD), 0);
    EXPECT_EQ(m_pictures.Settle(), VideoFrameCount(m_frames[0]));
    play.StopPlay();
}

TEST_F(LocalSeek, FileInformationCarriesTheBackInfoFields)
{
    backupspecialinfo_t back{};
    std::strcpy(back.Mac, "00:11:22:33:44:55");
    std::strcpy(back.SerialNo, "SN-0042");
    std::strcpy(back.DeviceType, "NVR-16");
    const std::string mkv = vqtest::MediaFixture("h264", "none", "mkv", 4);
    const std::vector<MediaFrame> frames = FixtureFrames(mkv, kStart, 5);
    const std::string path = m_dir.file("backinfo.vq");
    ASSERT_TRUE(WriteRecording(path, frames, nullptr, &back));

    VQPlayGetFileInfoParam info{};
    std::strncpy(info.path, path.c_str(), sizeof info.path - 1);
    ASSERT_EQ(VQPlayGetFileInfo(&info), 0);
    EXPECT_EQ(info.beginTime, m_keys[0].front());
    EXPECT_EQ(info.endTime, m_keys[0].back());
    EXPECT_EQ(info.channel, 5u) << "the channel of the first key frame";
    EXPECT_STREQ(info.mac, "00:11:22:33:44:55");
    EXPECT_STREQ(info.serialNo, "SN-0042");
    EXPECT_STREQ(info.deviceType, "NVR-16");
}

TEST_F(LocalSeek, PictureAtAPositionIsTheKeyFrameFfmpegDecodes)
{
    if (!vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe is needed";
    CLocalFilePlay play;
    ASSERT_EQ(play.OpenPlayFile(m_paths[0].c_str(), nullptr, 0), 0);

    ImageRun refused;
    refused.refuse = true;
    IMAGE_INFO info{&ImageRun::Allocate, &ImageRun::Complete, 7, &refused, &refused};
    EXPECT_EQ(play.GetPosImage(m_keys[0][0], nullptr, &info), -1);
    EXPECT_EQ(refused.completions, 0);

    ImageRun run;
    info = IMAGE_INFO{&ImageRun::Allocate, &ImageRun::Complete, 7, &run, &run};
    ASSERT_EQ(play.GetPosImage(m_keys[0][0] + 10000, nullptr, &info), 0);
    EXPECT_EQ(run.width, 352);
    EXPECT_EQ(run.height, 288);
    EXPECT_EQ(run.completions, 1);
    EXPECT_EQ(run.second, &run);
    EXPECT_EQ(run.value, 7);
    EXPECT_EQ(run.pointer, &run);

    // The first picture as ffmpeg decodes it, in RGB; ours is B, G, R, A in memory.
    int status = -1;
    const std::string rgb = vqtest::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i",
                                                vqtest::MediaFixture("h264", "none", "mkv", 4), "-frames:v", "1",
                                                "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                               &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(rgb.size(), 352u * 288 * 3);
    const double diff = MeanRgbDifference(rgb, run.pixels);
    EXPECT_GE(diff, 0.0);
    EXPECT_LT(diff, 3.0) << "mean difference per channel";

    // Without a completion callback the picture is converted but the answer is -1.
    ImageRun silent;
    info = IMAGE_INFO{&ImageRun::Allocate, nullptr, 0, nullptr, &silent};
    EXPECT_EQ(play.GetPosImage(m_keys[0][1], nullptr, &info), -1);
}

TEST_F(LocalSeek, PictureFileOfARecordFile)
{
    if (!vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe is needed";
    CLocalFilePlay play;
    const std::string picture = m_dir.file("first.png");
    VQFILE_INFOEx info{m_paths[0].c_str(), picture.c_str()};
    ASSERT_EQ(play.CreatePicbylocalFile(&info), 0);
    EXPECT_FALSE(play.HasFile()) << "the file is closed again";
    int status = -1;
    const std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                                "-of", "csv=p=0", picture},
                                               &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "png,352,288\n");
    // The extension chooses the format.
    for (const auto& [name, codec] : {std::pair<std::string, std::string>{"first.bmp", "bmp"}, {"first.jp2", "jpeg2000"},
                                      {"first.pic", "jpeg2000"}}) {
        const std::string other = m_dir.file(name);
        VQFILE_INFOEx byExtension{m_paths[0].c_str(), other.c_str()};
        ASSERT_EQ(play.CreatePicbylocalFile(&byExtension), 0) << name;
        EXPECT_EQ(vqtest::RunCapture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                      other}),
                  codec + "\n")
            << name;
    }

    const std::string none = m_dir.file("none.vq");
    VQFILE_INFOEx missing{none.c_str(), picture.c_str()};
    EXPECT_EQ(play.CreatePicbylocalFile(&missing), -1);
    VQFILE_INFOEx noPath{nullptr, picture.c_str()};
    EXPECT_EQ(play.CreatePicbylocalFile(&noPath), -1);
    EXPECT_EQ(play.CreatePicbylocalFile(nullptr), -1);
}

} // namespace
