// Streams with B-frames (pictures decoded in another order than shown) in every container
// a kind-0 instance reads: plain MP4 (the fallback reader), fragmented MP4, AVI and the
// private container, H.264 and H.265, each also without B-frames. Every picture ffprobe
// counts is drawn once, in the order and with the pixels of ffmpeg's own decode, labelled
// with its own time, 40 ms after the one before on the simulated clock of the render
// pacing, and all of them before the end message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQPlay.h"
#include "core/SysMMTimerMngr.h"
#include "decode/Picture.h"
#include "local/LocalFilePlay.h"
#include "local_test_util.h"
#include "sim_clock_play.h"
#include "stream_test_util.h"
#include "testing/SimClock.h"

namespace {

using namespace vqlocaltest;

constexpr int kSeconds = 2;
constexpr int kFps = 25;
constexpr uint64_t kFrameUs = 1000000 / kFps;

struct Drawn {
    uint64_t atMs;  // simulated clock when first drawn
    uint64_t time;  // the picture's second header time
    std::string md5; // of its I420 planes, as ffmpeg's framemd5 hashes them
};

struct Observed {
    std::mutex mutex;
    vq::SimClock* clock = nullptr;
    std::vector<Drawn> drawn;
    std::vector<unsigned> messages;
    size_t drawnAtEnd = 0; // pictures drawn when message 11 came

    static int OnRender(void* picture, void* user, int real)
    {
        auto* self = static_cast<Observed*>(user);
        const auto* p = static_cast<const __VQ_PICTURE_S__*>(picture);
        if (!real)
            return 0;
        std::lock_guard<std::mutex> lock(self->mutex);
        // A redraw of the picture on screen is not a new picture.
        if (!self->drawn.empty() && self->drawn.back().time == p->head.Time2)
            return 0;
        const int w = p->dec.width, h = p->dec.height;
        const size_t luma = size_t(w) * h, chroma = size_t(vq::ChromaWidth(w)) * vq::ChromaHeight(h);
        std::vector<uint8_t> planes(p->dec.plane0, p->dec.plane0 + luma);
        planes.insert(planes.end(), p->dec.plane1, p->dec.plane1 + chroma);
        planes.insert(planes.end(), p->dec.plane2, p->dec.plane2 + chroma);
        self->drawn.push_back({self->clock->NowMs(), p->head.Time2, vqtest::Md5Hex(planes)});
        return 0;
    }
    static void OnPicture(const VQPlayPictureRecord*, void*) {}
    static void OnMessage(unsigned message, void* user)
    {
        auto* self = static_cast<Observed*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (message == VQPLAY_MSG_END_OF_STREAM && self->drawnAtEnd == 0)
            self->drawnAtEnd = self->drawn.size();
        self->messages.push_back(message);
    }
    int Count(unsigned m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (unsigned g : messages)
            n += g == m;
        return n;
    }
};

enum class Container { PlainMp4, FragmentedMp4, Avi, Private };

struct BFrameCase {
    const char* name;
    Container container;
    const char* codec; // "h264", "h265"
    bool bframes;
};

// What an encode holds besides its video: its length, the pictures from one key frame to
// the next, the sound interleaved with the video (null: none; "aac" or "alaw"), and
// whether the sound is the file's first track.
struct Encode {
    int seconds = kSeconds;
    int keyEvery = kFps;
    const char* sound = nullptr;
    bool soundFirst = false;
};

// The name shared by a case's files in every container.
std::string Stem(const BFrameCase& c, const Encode& e)
{
    std::string stem = std::string("bframes_") + c.codec + (c.bframes ? "_bf" : "_nobf");
    if (e.seconds != kSeconds || e.keyEvery != kFps)
        stem += "_" + std::to_string(e.seconds) + "s_key" + std::to_string(e.keyEvery);
    if (e.sound)
        stem += std::string("_") + e.sound + (e.soundFirst ? "_first" : "");
    return stem;
}

// The encode every container of a case holds: by default 2 s of 25 pictures, a key frame
// a second, no sound. ffmpeg's MP4 form does not carry G.711: that sound goes into the
// QuickTime form of the file, as cameras write it.
std::string Encoded(const BFrameCase& c, const Encode& e = {})
{
    const std::string seconds = std::to_string(e.seconds), keyEvery = std::to_string(e.keyEvery);
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=" + seconds};
    const bool aac = e.sound && std::string(e.sound) == "aac";
    if (e.sound) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 std::string("sine=frequency=440:sample_rate=") + (aac ? "48000" : "8000") +
                                     ":duration=" + seconds});
        if (e.soundFirst)
            args.insert(args.end(), {"-map", "1:a", "-map", "0:v"});
    }
    if (std::string(c.codec) == "h264") {
        // libx264's own B-frame defaults (three, pyramid), as a user's encode has them.
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", keyEvery});
        if (!c.bframes)
            args.insert(args.end(), {"-bf", "0"});
    } else {
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                 "keyint=" + keyEvery + ":min-keyint=" + keyEvery +
                                     ":log-level=error:bframes=" + (c.bframes ? "4" : "0")});
    }
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-fflags", "+bitexact"});
    if (e.sound)
        args.insert(args.end(), {"-c:a", aac ? "aac" : "pcm_alaw", "-f", aac ? "mp4" : "mov"});
    return vqtest::FfmpegFixture(Stem(c, e) + ".mp4", args);
}

// The case's file in its container, made in `dir` (or the fixture folder).
std::string InContainer(const BFrameCase& c, const std::string& encoded, const vqtest::TempDir& dir,
                        const Encode& e = {})
{
    const std::string stem = Stem(c, e);
    switch (c.container) {
    case Container::PlainMp4:
        return encoded;
    // Every track, in the encode's order.
    case Container::FragmentedMp4:
        return vqtest::FfmpegFixture(stem + "_frag.mp4", {"-i", encoded, "-map", "0", "-c", "copy", "-movflags",
                                                          "frag_keyframe+empty_moov"});
    case Container::Avi:
        return vqtest::FfmpegFixture(stem + ".avi", {"-i", encoded, "-map", "0", "-c", "copy"});
    case Container::Private: {
        // The frames as another container hands them on (presentation times, in decoding
        // order), written through the private writer.
        const std::string path = dir.file(stem + ".vq");
        return WriteRecording(path, FixtureFrames(encoded)) ? path : std::string();
    }
    }
    return {};
}

class LocalBFrames : public ::testing::TestWithParam<BFrameCase>, public vqtest::SimClockPlay {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        observed.clock = &clock;
    }

    void Bind(CLocalFilePlay& play) { BindObserver(play, observed); }

    // Runs the instance until the end message: due timers are reached by moving the
    // clock exactly to their time. Bounded in steps.
    void RunToEnd(CLocalFilePlay& play)
    {
        RunOnClock(play, 20000, [&] { return observed.Count(VQPLAY_MSG_END_OF_STREAM) > 0; });
    }

    // Plays the file or list opened in `play` to its end message, stops and closes it.
    void PlayToEndAndClose(CLocalFilePlay& play)
    {
        Bind(play);
        ASSERT_EQ(play.StartPlay(), 0);
        RunToEnd(play);
        WhileDraining([&] { play.StopPlay(); });
        play.ClosePlayFile();
    }

    Observed observed;
};

TEST_P(LocalBFrames, EveryPictureOnceInOrderAtItsPace)
{
    const BFrameCase c = GetParam();
    const std::string encoded = Encoded(c);
    ASSERT_FALSE(encoded.empty());
    vqtest::TempDir dir;
    const std::string path = InContainer(c, encoded, dir);
    ASSERT_FALSE(path.empty());
    // ffmpeg reads the private container's stream from the file it was taken from.
    const std::string reference = c.container == Container::Private ? encoded : path;
    const std::vector<std::string> expected = vqtest::FfmpegFrameMd5(reference, "yuv420p");
    ASSERT_EQ(static_cast<int>(expected.size()), FfprobeFrameCount(reference));
    ASSERT_EQ(expected.size(), size_t(kSeconds * kFps));

    CLocalFilePlay play;
    ASSERT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), 0);
    ASSERT_NO_FATAL_FAILURE(PlayToEndAndClose(play));

    std::lock_guard<std::mutex> lock(observed.mutex);
    EXPECT_EQ(observed.drawnAtEnd, expected.size()) << "pictures drawn before message 11";
    ASSERT_EQ(observed.drawn.size(), expected.size());
    std::vector<std::string> sums;
    for (const Drawn& d : observed.drawn)
        sums.push_back(d.md5);
    EXPECT_EQ(sums, expected);
    const Drawn& first = observed.drawn.front();
    for (size_t i = 1; i < observed.drawn.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(observed.drawn[i].time, first.time + i * kFrameUs);
        EXPECT_EQ(observed.drawn[i].atMs, first.atMs + i * kFrameUs / 1000);
    }
}

TEST_P(LocalBFrames, ListOfFilesHandsEveryPictureOfEachFile)
{
    // The case's file between two others with B-frames, the middle one of another codec:
    // each file's last pictures come out before the next file's first, none lost when
    // the decoder is replaced, all before the end message.
    const BFrameCase c = GetParam();
    if (!c.bframes || c.container == Container::Private)
        GTEST_SKIP() << "one list per container with B-frames";
    vqtest::TempDir dir;
    const BFrameCase others[] = {{"h265", Container::PlainMp4, "h265", true}, {"avi", Container::Avi, "h264", true}};
    std::vector<std::string> paths{InContainer(c, Encoded(c), dir)};
    for (const BFrameCase& o : others)
        paths.push_back(InContainer(o, Encoded(o), dir));
    std::vector<std::string> expected;
    std::vector<VQPlayFileListEntryV1> entries;
    for (const std::string& path : paths) {
        ASSERT_FALSE(path.empty());
        const std::vector<std::string> sums = vqtest::FfmpegFrameMd5(path, "yuv420p");
        ASSERT_EQ(static_cast<int>(sums.size()), FfprobeFrameCount(path));
        expected.insert(expected.end(), sums.begin(), sums.end());
        entries.push_back(Entry(path));
    }

    CLocalFilePlay play;
    VQPlayNewOpenPlayFileListExParamV1 list = ListOf(entries);
    ASSERT_EQ(play.OpenPlayFileList(&list), 0);
    ASSERT_NO_FATAL_FAILURE(PlayToEndAndClose(play));

    std::lock_guard<std::mutex> lock(observed.mutex);
    EXPECT_EQ(observed.drawnAtEnd, expected.size()) << "pictures drawn before message 11";
    std::vector<std::string> sums;
    for (const Drawn& d : observed.drawn)
        sums.push_back(d.md5);
    EXPECT_EQ(sums, expected);
}

TEST_P(LocalBFrames, SeekStartsWithThePicturesOfTheNewPosition)
{
    // What the decoder kept back before the seek is dropped: the first picture after it
    // is the key frame at one second, then every picture after it in order.
    const BFrameCase c = GetParam();
    if (!c.bframes)
        GTEST_SKIP() << "one seek per container with B-frames";
    vqtest::TempDir dir;
    const std::string encoded = Encoded(c);
    const std::string path = InContainer(c, encoded, dir);
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> expected =
        vqtest::FfmpegFrameMd5(c.container == Container::Private ? encoded : path, "yuv420p");
    ASSERT_EQ(expected.size(), size_t(kSeconds * kFps));

    CLocalFilePlay play;
    ASSERT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), 0);
    uint64_t begin = 0, end = 0;
    ASSERT_EQ(play.GetPlayFileTimeRange(begin, end), 0);
    Bind(play);
    ASSERT_EQ(play.StartPlay(), 0);
    ASSERT_NO_FATAL_FAILURE(RunOnClock(play, 2000, [&] {
        std::lock_guard<std::mutex> lock(observed.mutex);
        return observed.drawn.size() >= 8;
    }));
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        ASSERT_GE(observed.drawn.size(), 8u);
    }
    WhileDraining([&] { play.SetCurPlayedTime(begin + 1000000); });
    RunToEnd(play);
    WhileDraining([&] { play.StopPlay(); });
    play.ClosePlayFile();

    // Pictures of the old position may still be drawn while the seek stops play; then
    // come the pictures from one second on, none of before.
    std::lock_guard<std::mutex> lock(observed.mutex);
    std::vector<std::string> drawn;
    for (const Drawn& d : observed.drawn)
        drawn.push_back(d.md5);
    size_t old = 0;
    while (old < drawn.size() && old < size_t(kFps) && drawn[old] == expected[old])
        ++old;
    EXPECT_GE(old, 8u);
    EXPECT_EQ(std::vector<std::string>(drawn.begin() + old, drawn.end()),
              std::vector<std::string>(expected.begin() + kFps, expected.end()));
}


struct BadCase {
    const char* name;
    BFrameCase source;
    const char* hostile; // offsets rewritten by mp4_hostile_offsets.py, or null
    int keepPercent;     // the file cut to this share of its length (100: whole)
};

class LocalBFramesBadInput : public LocalBFrames {};

// Damaged and hostile files with B-frames end with message 11 (or are refused when
// opened); what plays of them plays in rising time, never more pictures than frames.
TEST_F(LocalBFramesBadInput, DamagedOrHostileFilesEndWithTheEndMessage)
{
    if (!vqtest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is needed";
    const BFrameCase plain{"mp4", Container::PlainMp4, "h264", true};
    const BFrameCase fragmented{"fmp4", Container::FragmentedMp4, "h265", true};
    const BFrameCase avi{"avi", Container::Avi, "h264", true};
    const BFrameCase own{"private", Container::Private, "h265", true};
    const BadCase cases[] = {
        {"plain huge offsets", plain, "huge", 100},       {"plain negative offsets", plain, "negative", 100},
        {"plain offsets out of range", plain, "range", 100}, {"fragment huge offsets", fragmented, "huge", 100},
        {"fragment negative offsets", fragmented, "negative", 100},
        {"fragment offsets out of range", fragmented, "range", 100},
        {"fragmented cut", fragmented, nullptr, 60},      {"avi cut", avi, nullptr, 60},
        {"private cut", own, nullptr, 60},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::TempDir dir;
        std::string path = InContainer(c.source, Encoded(c.source), dir);
        ASSERT_FALSE(path.empty());
        if (c.hostile) {
            int status = -1;
            vqtest::RunCapture({"python3", std::string(VQ_SOURCE_DIR) + "/play/recordfile/fuzz/mp4_hostile_offsets.py",
                                path, dir.file("hostile")},
                               &status);
            ASSERT_EQ(status, 0);
            path = dir.file(std::string("hostile_") + c.hostile + ".mp4");
        }
        if (c.keepPercent < 100) {
            std::vector<uint8_t> bytes = ReadBytes(path);
            bytes.resize(bytes.size() * size_t(c.keepPercent) / 100);
            path = dir.file(std::string("cut") + path.substr(path.rfind('.')));
            WriteBytes(path, bytes);
        }
        {
            std::lock_guard<std::mutex> lock(observed.mutex);
            observed.drawn.clear();
            observed.messages.clear();
            observed.drawnAtEnd = 0;
        }
        CLocalFilePlay play;
        if (play.OpenPlayFile(path.c_str(), nullptr, 0) != 0)
            continue; // refused: nothing to play
        Bind(play);
        ASSERT_EQ(play.StartPlay(), 0);
        RunToEnd(play);
        EXPECT_EQ(observed.Count(VQPLAY_MSG_END_OF_STREAM), 1);
        WhileDraining([&] { play.StopPlay(); });
        play.ClosePlayFile();
        std::lock_guard<std::mutex> lock(observed.mutex);
        EXPECT_LE(observed.drawn.size(), size_t(kSeconds * kFps));
        if (c.keepPercent < 100) {
            EXPECT_GT(observed.drawn.size(), 0u);
        }
        for (size_t i = 1; i < observed.drawn.size(); ++i)
            EXPECT_GE(observed.drawn[i].time, observed.drawn[i - 1].time) << "picture " << i;
    }
}

// ffmpeg's decode of the pictures numbered `numbers` (in presentation order, rising) of
// `path`, in rgb24 or bgra, from one run; empty when ffmpeg fails or gives another count.
std::vector<std::string> FfmpegPictures(const std::string& path, const std::vector<int>& numbers,
                                        const char* pixFmt = "rgb24")
{
    std::string select = "select=";
    for (size_t i = 0; i < numbers.size(); ++i)
        select += (i ? "+eq(n\\," : "eq(n\\,") + std::to_string(numbers[i]) + ")";
    int status = -1;
    const std::string out = vqtest::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-vf", select,
                                                "-vsync", "0", "-frames:v", std::to_string(numbers.size()), "-f",
                                                "rawvideo", "-pix_fmt", pixFmt, "-"},
                                               &status);
    if (status != 0 || numbers.empty() || out.size() % numbers.size() != 0)
        return {};
    const size_t each = out.size() / numbers.size();
    std::vector<std::string> pictures;
    for (size_t i = 0; i < numbers.size(); ++i)
        pictures.push_back(out.substr(i * each, each));
    return pictures;
}

struct PictureCase {
    const char* name;
    BFrameCase video;
    Encode encode;
};

class LocalBFramesPictures : public ::testing::TestWithParam<PictureCase> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
    }
};

// The picture at a position and the picture file of a record file: the key frame's picture
// at or before the position comes out, with ffmpeg's pixels, whether or not the decoder
// keeps pictures back for B-frames and whatever sound the file interleaves with the video.
TEST_P(LocalBFramesPictures, PictureAtAPositionIsTheKeyFrameFfmpegDecodes)
{
    const PictureCase c = GetParam();
    vqtest::TempDir dir;
    const std::string encoded = Encoded(c.video, c.encode);
    const std::string path = InContainer(c.video, encoded, dir, c.encode);
    ASSERT_FALSE(path.empty());
    std::vector<int> keyPictures;
    for (int key = 0; key < c.encode.seconds * kFps; key += c.encode.keyEvery)
        keyPictures.push_back(key);
    // ffmpeg reads the private container's stream from the file it was taken from.
    const std::vector<std::string> expected =
        FfmpegPictures(c.video.container == Container::Private ? encoded : path, keyPictures);
    ASSERT_EQ(expected.size(), keyPictures.size());
    CLocalFilePlay play;
    ASSERT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), 0);
    uint64_t begin = 0, end = 0;
    ASSERT_EQ(play.GetPlayFileTimeRange(begin, end), 0);
    // Every key frame, asked just after it and half-way to the next.
    for (size_t ask = 0; ask < 2 * keyPictures.size(); ++ask) {
        const size_t k = ask / 2;
        const uint64_t at = begin + keyPictures[k] * kFrameUs + (ask % 2 ? c.encode.keyEvery * kFrameUs / 2 : 10000);
        SCOPED_TRACE(at);
        ImageRun run;
        IMAGE_INFO info{&ImageRun::Allocate, &ImageRun::Complete, 7, &run, &run};
        const int rc = play.GetPosImage(at, nullptr, &info);
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            continue;
        EXPECT_EQ(run.width, 320);
        EXPECT_EQ(run.height, 240);
        EXPECT_EQ(run.completions, 1);
        // Neighbouring pictures of the test source differ by about 5 per channel; ours
        // and ffmpeg's conversions to RGB by under 1.
        const double diff = MeanRgbDifference(expected[k], run.pixels);
        EXPECT_GE(diff, 0.0);
        EXPECT_LT(diff, 2.0) << "mean difference per channel";
    }
    play.ClosePlayFile();

    const std::string picture = dir.file("first.bmp");
    VQFILE_INFOEx file{path.c_str(), picture.c_str()};
    ASSERT_EQ(play.CreatePicbylocalFile(&file), 0) << "picture file";
    const std::vector<std::string> written = FfmpegPictures(picture, {0}, "bgra");
    ASSERT_EQ(written.size(), 1u);
    const double diff =
        MeanRgbDifference(expected[0], std::vector<uint8_t>(written[0].begin(), written[0].end()));
    EXPECT_GE(diff, 0.0);
    EXPECT_LT(diff, 2.0) << "mean difference per channel";
}

class LocalBFramesPicturesBadInput : public LocalBFrames {};

// Files with no picture to show at a position: video of a codec the play side does not
// decode beside sound (in MP4, and in the private container, which carries any codec
// number), and sound alone. Each is refused when opened or gives -1 for the picture, with
// no picture handed to the caller and no picture file written.
TEST_F(LocalBFramesPicturesBadInput, FilesWithoutAPictureToShowGiveNone)
{
    const std::vector<std::string> sine{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4"};
    std::vector<std::string> mpeg4{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4"};
    mpeg4.insert(mpeg4.end(), sine.begin(), sine.end());
    mpeg4.insert(mpeg4.end(), {"-c:v", "mpeg4", "-g", "50", "-c:a", "aac", "-fflags", "+bitexact"});
    std::vector<std::string> soundOnly = sine;
    soundOnly.insert(soundOnly.end(), {"-c:a", "aac", "-fflags", "+bitexact"});

    // The H.264 recording with AAC sound, its video frames labelled with a codec number
    // no decoder stands behind.
    vqtest::TempDir dir;
    std::vector<MediaFrame> frames = FixtureFrames(Encoded({"", Container::PlainMp4, "h264", true},
                                                           Encode{4, 2 * kFps, "aac"}));
    ASSERT_FALSE(frames.empty());
    for (MediaFrame& f : frames) {
        if (vq_is_video_frame(f.head().FrameType))
            f.head().Codec = 99;
    }
    const std::string unknown = dir.file("unknown_codec.vq");
    ASSERT_TRUE(WriteRecording(unknown, frames));

    for (const std::string& path : {vqtest::FfmpegFixture("picture_mpeg4_aac.mp4", mpeg4), unknown,
                                    vqtest::FfmpegFixture("picture_sound_only.mp4", soundOnly)}) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        CLocalFilePlay play;
        if (play.OpenPlayFile(path.c_str(), nullptr, 0) == 0) {
            uint64_t begin = 0, end = 0;
            ASSERT_EQ(play.GetPlayFileTimeRange(begin, end), 0);
            for (const uint64_t at : {begin, begin + 2500000}) {
                ImageRun run;
                IMAGE_INFO info{&ImageRun::Allocate, &ImageRun::Complete, 7, &run, &run};
                EXPECT_EQ(play.GetPosImage(at, nullptr, &info), -1) << at;
                EXPECT_EQ(run.width, 0) << "no picture asked for";
                EXPECT_EQ(run.completions, 0);
            }
            play.ClosePlayFile();
        }
        const std::string picture = dir.file("first.bmp");
        VQFILE_INFOEx file{path.c_str(), picture.c_str()};
        EXPECT_EQ(play.CreatePicbylocalFile(&file), -1);
        EXPECT_TRUE(ReadBytes(picture).empty()) << "no picture file";
    }
}

// With sound: recordings as phones and cameras write them, 10 s with a key frame every 2 s.
const Encode kAac{10, 2 * kFps, "aac"}, kAlaw{10, 2 * kFps, "alaw"}, kAacFirst{10, 2 * kFps, "aac", true};

INSTANTIATE_TEST_SUITE_P(
    Files, LocalBFramesPictures,
    ::testing::Values(PictureCase{"mp4_h264_bframes", {"", Container::PlainMp4, "h264", true}, {}},
                      PictureCase{"mp4_h264", {"", Container::PlainMp4, "h264", false}, {}},
                      PictureCase{"mp4_h265_bframes", {"", Container::PlainMp4, "h265", true}, {}},
                      PictureCase{"mp4_h265", {"", Container::PlainMp4, "h265", false}, {}},
                      PictureCase{"mp4_h264_aac", {"", Container::PlainMp4, "h264", true}, kAac},
                      PictureCase{"mp4_h264_alaw", {"", Container::PlainMp4, "h264", true}, kAlaw},
                      PictureCase{"avi_h264_aac", {"", Container::Avi, "h264", true}, kAac},
                      PictureCase{"avi_h264_alaw", {"", Container::Avi, "h264", true}, kAlaw},
                      PictureCase{"private_h264_aac", {"", Container::Private, "h264", true}, kAac},
                      PictureCase{"private_h264_alaw", {"", Container::Private, "h264", true}, kAlaw},
                      PictureCase{"mp4_h264_aac_first", {"", Container::PlainMp4, "h264", true}, kAacFirst},
                      PictureCase{"avi_h264_aac_first", {"", Container::Avi, "h264", true}, kAacFirst}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Containers, LocalBFrames,
    ::testing::Values(BFrameCase{"mp4_h264_bframes", Container::PlainMp4, "h264", true},
                      BFrameCase{"mp4_h264", Container::PlainMp4, "h264", false},
                      BFrameCase{"mp4_h265_bframes", Container::PlainMp4, "h265", true},
                      BFrameCase{"mp4_h265", Container::PlainMp4, "h265", false},
                      BFrameCase{"fmp4_h264_bframes", Container::FragmentedMp4, "h264", true},
                      BFrameCase{"fmp4_h264", Container::FragmentedMp4, "h264", false},
                      BFrameCase{"fmp4_h265_bframes", Container::FragmentedMp4, "h265", true},
                      BFrameCase{"fmp4_h265", Container::FragmentedMp4, "h265", false},
                      BFrameCase{"avi_h264_bframes", Container::Avi, "h264", true},
                      BFrameCase{"avi_h264", Container::Avi, "h264", false},
                      BFrameCase{"avi_h265_bframes", Container::Avi, "h265", true},
                      BFrameCase{"avi_h265", Container::Avi, "h265", false},
                      BFrameCase{"private_h264_bframes", Container::Private, "h264", true},
                      BFrameCase{"private_h264", Container::Private, "h264", false},
                      BFrameCase{"private_h265_bframes", Container::Private, "h265", true},
                      BFrameCase{"private_h265", Container::Private, "h265", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
