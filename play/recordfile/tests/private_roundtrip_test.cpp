// Recordings made from ffmpeg-encoded media go through the private writer and reader
// unchanged; ffmpeg decodes the stored video to the same pictures as the source, and an
// independent Python reader agrees with ours on every record.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "private_test_util.h"

using namespace privtest;
using vqtest::MediaFrame;
using vqtest::TempDir;

namespace {

// One codec under test. The two strings are separate because the fixture and ffmpeg can name a
// codec differently: "h265" for the fixture is "hevc" for the demuxer. video also becomes the test
// name suffix and rawFormat the extension of the dumped stream.
struct Source {
    const char* video;
    const char* rawFormat; // ffmpeg demuxer for the concatenated payloads
};

// The frames a writer keeps: from the first I frame on.
std::vector<MediaFrame> FromFirstIFrame(const std::vector<MediaFrame>& frames)
{
    size_t i = 0;
    while (i < frames.size() && frames[i].head().FrameType != 'I')
        ++i;
    return {frames.begin() + static_cast<long>(i), frames.end()};
}

// The picture checksums ffmpeg prints for the video of a file.
std::vector<std::string> DecodedPictureSums(const std::vector<std::string>& input)
{
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    // The position matters to ffmpeg: a -f before -i picks the demuxer of the input, while the -f
    // framemd5 added after it picks the output format.
    argv.insert(argv.end(), input.begin(), input.end());
    // Mapping video alone leaves the source's audio out of the sums, so a media file and a bare
    // video stream can be compared.
    argv.insert(argv.end(), {"-map", "0:v", "-f", "framemd5", "-"});
    int status = -1;
    const std::string out = vqtest::RunCapture(argv, &status);
    std::vector<std::string> sums;
    // A failed run gives an empty list. Callers must check for that, or two failed runs would
    // compare as equal.
    if (status != 0)
        return sums;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // Keeps the text after the last comma or space, the checksum. The timestamps before it are
        // dropped, as a raw stream doesn't carry the container's timing. Without a separator, npos
        // + 1 wraps to 0 and the whole line is kept.
        sums.push_back(line.substr(line.find_last_of(", ") + 1));
    }
    return sums;
}

class PrivateRoundTrip : public ::testing::TestWithParam<Source> {};

TEST_P(PrivateRoundTrip, FramesComeBackIdenticalAndDecodeLikeTheSource)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const Source src = GetParam();
    const std::string media = vqtest::MediaFixture(src.video, "alaw", "mkv", 2);
    ASSERT_FALSE(media.empty());
    std::vector<MediaFrame> loaded;
    std::string err;
    ASSERT_TRUE(vqtest::LoadMediaFrames(media, loaded, &err)) << err;
    const std::vector<MediaFrame> frames = FromFirstIFrame(loaded);
    // Keeps the comparisons below from passing on a nearly empty fixture.
    ASSERT_GT(frames.size(), 50u);

    TempDir dir;
    const std::string path = dir.file("rt.vq");
    ASSERT_EQ(WriteRecording(path, loaded), 0);

    ProbeFile f;
    ASSERT_EQ(OpenRead(f, path), 0);
    std::vector<ReadFrameResult> got;
    EXPECT_EQ(ReadAll(f, got), -1);
    // Has to stop the test on a mismatch, since the loop indexes got by positions in frames.
    ASSERT_EQ(got.size(), frames.size());
    std::vector<uint64_t> keyTimes;
    std::string video;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i].head, frames[i].bytes.data(), VQ_FRAME_HEAD_SIZE), 0) << i;
        EXPECT_EQ(got[i].size, frames[i].length()) << i;
        ASSERT_EQ(got[i].payload, Bytes(frames[i].bytes.begin() + VQ_FRAME_HEAD_SIZE, frames[i].bytes.end())) << i;
        if (got[i].head.FrameType == 'I')
            keyTimes.push_back(got[i].head.Time);
        // Audio payloads are left out; the video payloads joined in file order form the stream
        // that ffmpeg decodes below.
        if (vq_is_video_frame(got[i].head.FrameType))
            video.append(got[i].payload.begin(), got[i].payload.end());
    }
    ASSERT_FALSE(keyTimes.empty());
    EXPECT_EQ(f.GetKeyFrameCount(), static_cast<int>(keyTimes.size()));
    unsigned long long begin = 0, end = 0;
    // The range runs between key frames, not to the last frame: with key frames at 1000 and 2000
    // and a final P frame at 2900, end is 2000.
    ASSERT_EQ(f.GetTimeRange(begin, end), 0);
    EXPECT_EQ(begin, keyTimes.front());
    EXPECT_EQ(end, keyTimes.back());
    for (size_t i = 0; i < keyTimes.size(); ++i) {
        ASSERT_EQ(f.SeekByKeyFrameIndex(static_cast<int>(i)), 0);
        std::vector<ReadFrameResult> one;
        // Reads a single frame after the seek, which must be the key frame itself and not one of
        // its neighbours.
        ReadAll(f, one, 1);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].head.Time, keyTimes[i]);
        EXPECT_EQ(one[0].head.FrameType, 'I');
    }

    const std::string raw = dir.file(std::string("video.") + src.rawFormat);
    Spit(raw, Bytes(video.begin(), video.end()));
    const auto expected = DecodedPictureSums({"-i", media});
    // The dump has no container, so its demuxer is named explicitly.
    const auto stored = DecodedPictureSums({"-f", src.rawFormat, "-i", raw});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(stored, expected);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PrivateRoundTrip,
                         ::testing::Values(Source{"h264", "h264"}, Source{"h265", "hevc"},
                                           Source{"mjpeg", "mjpeg"}),
                         [](const auto& info) { return std::string(info.param.video); });

TEST(PrivateIndependentReader, PythonReaderAgreesOnEveryRecord)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("python3"))
        GTEST_SKIP() << "ffmpeg or python3 not installed";
    const std::string media = vqtest::MediaFixture("h264", "alaw", "mkv", 2);
    ASSERT_FALSE(media.empty());
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(media, frames));
    // Some V frames, so that the index holds both kinds of key frame.
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].head().FrameType == 'P' && frames[i].head().FrameNo % 10 == 5)
            frames[i].head().FrameType = 'V';
    TempDir dir;
    const std::string path = dir.file("py.vq");
    ASSERT_EQ(WriteRecording(path, frames), 0);

    int status = -1;
    const std::string out = vqtest::RunCapture(
        {"python3", std::string(VQ_SOURCE_DIR) + "/play/recordfile/tests/private_reader.py", path}, &status);
    ASSERT_EQ(status, 0) << out;

    ProbeFile f;
    ASSERT_EQ(OpenRead(f, path), 0);
    std::vector<ReadFrameResult> got;
    EXPECT_EQ(ReadAll(f, got), -1);

    std::istringstream lines(out);
    size_t frameLine = 0, keyLine = 0;
    // Holds pointers into got, which must not grow or be reassigned from here on.
    std::vector<const ReadFrameResult*> keys;
    for (const ReadFrameResult& r : got)
        if (vq_is_key_frame(r.head.FrameType))
            keys.push_back(&r);
    // The first word of a line selects its layout: F is offset, type, time and size; K is time and
    // offset; R is first time, last time and state. F and K lines are matched to our frames by
    // position, each with its own counter.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "F") {
            long long offset;
            std::string type;
            unsigned long long time, size;
            in >> offset >> type >> time >> size;
            // Stops before indexing past the end if Python reports more frames than we read; the
            // count check after the loop catches fewer.
            ASSERT_LT(frameLine, got.size());
            const ReadFrameResult& r = got[frameLine++];
            EXPECT_EQ(offset, r.offset) << line;
            EXPECT_EQ(type[0], static_cast<char>(r.head.FrameType)) << line;
            EXPECT_EQ(time, r.head.Time) << line;
            EXPECT_EQ(size, r.head.FrameSize) << line;
        } else if (kind == "K") {
            unsigned long long time;
            long long offset;
            in >> time >> offset;
            ASSERT_LT(keyLine, keys.size());
            EXPECT_EQ(time, keys[keyLine]->head.Time) << line;
            EXPECT_EQ(offset, keys[keyLine]->offset) << line;
            ++keyLine;
        } else if (kind == "R") {
            unsigned long long first, last;
            std::string state;
            in >> first >> last >> state;
            unsigned long long b = 0, e = 0;
            f.GetTimeRange(b, e);
            EXPECT_EQ(first, b);
            EXPECT_EQ(last, e);
            EXPECT_EQ(state, "Full");
        }
    }
    EXPECT_EQ(frameLine, got.size());
    EXPECT_EQ(keyLine, keys.size());
    EXPECT_GT(keys.size(), 2u);
    EXPECT_EQ(f.GetKeyFrameCount(), static_cast<int>(keys.size()));
}

} // namespace
