// The thumbnail instance: pictures of private, AVI and MP4 recordings at requested times
// reach the capture callback with the requested time, as PNG files that ffmpeg decodes
// to the source's picture, or as raw I420 whose MD5 is ffmpeg's framemd5 of that picture;
// a repeated request for one stored picture is served once, a time beyond the end gives
// nothing; lists skip files that do not open; start and stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "decode/FFmpegDecoder.h"
#include "thumbnail/LocalFileThumbnail.h"
#include "PlayInstanceFactory.h"
#include "VQPlay.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "stream_test_util.h"
#include "test_wait.h"

namespace {

using vqtest::MediaFrame;
using vqtest::MessageLog;

constexpr uint64_t kS = 1000000;
constexpr int kFps = 25; // one key picture a second in the fixtures

struct Captured {
    std::mutex lock;
    std::vector<uint64_t> times;
    std::vector<std::vector<uint8_t>> pictures;
    static void Callback(void* data, int size, uint64_t time, void* user)
    {
        auto* self = static_cast<Captured*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->times.push_back(time);
        const auto* bytes = static_cast<const uint8_t*>(data);
        self->pictures.emplace_back(bytes, bytes + size);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return times.size();
    }
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> RawRgb(const std::vector<std::string>& input)
{
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), input.begin(), input.end());
    for (const char* a : {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
        argv.push_back(a);
    int status = -1;
    const std::string out = vqtest::RunCapture(argv, &status);
    return status == 0 ? std::vector<uint8_t>(out.begin(), out.end()) : std::vector<uint8_t>();
}

double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return sum / static_cast<double>(a.size());
}

class Thumbnail : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        CFFmpegDecoderBase::LoadDll(nullptr);
        m_source = vqtest::MediaFixture("h264", "none", "mkv", 4, "352x288", kFps);
        ASSERT_FALSE(m_source.empty());
        std::string error;
        ASSERT_TRUE(vqtest::LoadMediaFrames(m_source, m_frames, &error)) << error;
        ASSERT_EQ(m_frames.size(), 4u * kFps);
        m_base = m_frames[0].head().Time;
    }

    // A recording of the fixture's frames in the container its extension names.
    std::string Record(const std::string& name)
    {
        const std::string path = m_dir.file(name);
        std::unique_ptr<CBaseRecordFile> writer(CreateRecordFileByName(path.c_str()));
        EXPECT_TRUE(writer);
        if (!writer)
            return path;
        EXPECT_EQ(writer->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
        for (MediaFrame& f : m_frames) {
            int size = f.length();
            EXPECT_EQ(writer->WriteFrame(f.bytes.data(), size, nullptr), 0);
        }
        EXPECT_EQ(writer->Close(), 0);
        return path;
    }

    // The source's picture n as ffmpeg decodes it, in RGB.
    std::vector<uint8_t> SourcePicture(int n)
    {
        return RawRgb({"-i", m_source, "-vf", "select=eq(n\\," + std::to_string(n) + ")", "-vsync", "0"});
    }

    std::string m_source;
    std::vector<MediaFrame> m_frames;
    uint64_t m_base = 0;
    vqtest::TempDir m_dir;
};

TEST_F(Thumbnail, PicturesAtRequestedTimesOfEveryContainer)
{
    // Requests: two within the first second (one stored picture), the key pictures at 1 s
    // and 2 s, and one beyond the end.
    const std::vector<uint64_t> requests{m_base + kS / 2, m_base + 9 * kS / 10, m_base + 3 * kS / 2, m_base + 2 * kS,
                                         m_base + 100 * kS};
    const std::vector<uint64_t> served{requests[0], requests[2], requests[3]};
    const std::vector<int> pictureNumbers{0, kFps, 2 * kFps};
    const std::vector<std::string> sums = vqtest::FfmpegFrameMd5(m_source, "yuv420p");
    ASSERT_EQ(sums.size(), m_frames.size());
    std::vector<std::vector<uint8_t>> references;
    for (int n : pictureNumbers)
        references.push_back(SourcePicture(n));
    for (const auto& r : references)
        ASSERT_EQ(r.size(), 352u * 288 * 3);

    for (const char* name : {"rec.vq", "rec.avi", "rec.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = Record(name);
        for (int format : {1, 4}) {
            SCOPED_TRACE(format == 1 ? "PNG" : "I420");
            CLocalFileThumbnail thumbnail;
            Captured captured;
            ASSERT_EQ(thumbnail.OpenPlayFile(path.c_str(), nullptr), 0);
            ASSERT_EQ(thumbnail.SetCapturePictureCallback(&Captured::Callback, &captured, format), 0);
            ASSERT_EQ(thumbnail.StartPlay(), 0);
            for (uint64_t t : requests)
                ASSERT_EQ(thumbnail.SetCurPlayedTimeEx(t), 0);
            ASSERT_TRUE(vqtest::WaitUntil([&] { return thumbnail.PendingRequests() == 0; }, 20000));
            ASSERT_EQ(thumbnail.StopPlay(), 0); // the last request is finished when it returns
            ASSERT_EQ(captured.times, served);
            for (size_t i = 0; i < captured.pictures.size(); ++i) {
                if (format == 4) {
                    EXPECT_EQ(vqtest::Md5Hex(captured.pictures[i]), sums[pictureNumbers[i]]) << i;
                    continue;
                }
                const std::string png = m_dir.file("pic" + std::to_string(i) + ".png");
                WriteFile(png, captured.pictures[i]);
                const std::vector<uint8_t> rgb = RawRgb({"-i", png});
                ASSERT_EQ(rgb.size(), 352u * 288 * 3) << "ffmpeg decodes the PNG";
                // Closest to its own source picture, and close in absolute terms (the two
                // colour conversions round differently).
                const double own = MeanDifference(rgb, references[i]);
                EXPECT_LT(own, 4.0) << i;
                for (size_t j = 0; j < references.size(); ++j) {
                    if (j != i) {
                        EXPECT_LT(own, MeanDifference(rgb, references[j])) << i << " vs " << j;
                    }
                }
            }
        }
    }
}

TEST_F(Thumbnail, PicturesOfRecordingsWithSound)
{
    // Recordings as phones and cameras write them: 10 s of H.264 with a key picture every
    // 2 s and the sound interleaved (AAC in MP4 and AVI, G.711 in the QuickTime form of
    // MP4, which carries it). A request half a second after each key picture gets that
    // picture, as ffmpeg decodes the same video copied without its sound.
    VQPlayInitPlayLib(0, 0, nullptr); // the MP4 and AVI files of other programs are read through FFmpeg
    auto withSound = [](const std::string& name, const char* rate, const char* codec, const char* format) {
        return vqtest::FfmpegFixture(
            name, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                   std::string("sine=frequency=440:sample_rate=") + rate + ":duration=10", "-c:v", "libx264", "-preset",
                   "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", codec, "-fflags", "+bitexact", "-f", format});
    };
    const std::string aacMp4 = withSound("thumbnail_h264_aac.mp4", "48000", "aac", "mp4");
    const std::string alawMp4 = withSound("thumbnail_h264_alaw.mp4", "8000", "pcm_alaw", "mov");
    ASSERT_FALSE(aacMp4.empty());
    ASSERT_FALSE(alawMp4.empty());
    const std::string aacAvi = vqtest::FfmpegFixture("thumbnail_h264_aac.avi", {"-i", aacMp4, "-map", "0", "-c", "copy"});
    const std::string videoOnly = vqtest::FfmpegFixture("thumbnail_h264_video.mp4", {"-i", aacMp4, "-an", "-c", "copy"});
    const std::vector<std::string> sums = vqtest::FfmpegFrameMd5(videoOnly, "yuv420p");
    ASSERT_EQ(sums.size(), 250u);

    for (const std::string& path : {aacMp4, alawMp4, aacAvi}) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        unsigned long long begin = 0, end = 0;
        {
            std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
            ASSERT_TRUE(file);
            ASSERT_EQ(file->Open(path.c_str(), true, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
            ASSERT_EQ(file->GetTimeRange(begin, end), 0);
            file->Close();
        }
        std::vector<uint64_t> requests;
        for (int key = 0; key < 5; ++key)
            requests.push_back(begin + key * 2 * kS + kS / 2);
        CLocalFileThumbnail thumbnail;
        Captured captured;
        ASSERT_EQ(thumbnail.OpenPlayFile(path.c_str(), nullptr), 0);
        ASSERT_EQ(thumbnail.SetCapturePictureCallback(&Captured::Callback, &captured, 4), 0);
        ASSERT_EQ(thumbnail.StartPlay(), 0);
        for (uint64_t t : requests)
            ASSERT_EQ(thumbnail.SetCurPlayedTimeEx(t), 0);
        ASSERT_TRUE(vqtest::WaitUntil([&] { return thumbnail.PendingRequests() == 0; }, 20000));
        ASSERT_EQ(thumbnail.StopPlay(), 0);
        EXPECT_EQ(captured.times, requests);
        for (size_t i = 0; i < captured.pictures.size() && i < requests.size(); ++i)
            EXPECT_EQ(vqtest::Md5Hex(captured.pictures[i]), sums[i * 50]) << "picture at key " << i;
    }
}

TEST_F(Thumbnail, RequestsWaitWhileStoppedAndStopReturns)
{
    const std::string path = Record("wait.vq");
    CLocalFileThumbnail thumbnail;
    Captured captured;
    EXPECT_EQ(thumbnail.StopPlay(), 0) << "stopping a stopped instance";
    ASSERT_EQ(thumbnail.OpenPlayFile(path.c_str(), nullptr), 0);
    thumbnail.SetCapturePictureCallback(&Captured::Callback, &captured, 4);
    ASSERT_EQ(thumbnail.SetCurPlayedTime(m_base + kS), 0);
    EXPECT_EQ(thumbnail.PendingRequests(), 1u);
    EXPECT_EQ(captured.Count(), 0u);
    ASSERT_EQ(thumbnail.StartPlay(), 0);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return captured.Count() == 1; }, 10000));
    EXPECT_EQ(thumbnail.StartPlay(), 0);
    EXPECT_EQ(thumbnail.StopPlay(), 0); // the worker waits for work: it ends at once
    EXPECT_EQ(thumbnail.StopPlay(), 0);

    // Without a file, requests are dropped.
    thumbnail.ClosePlayFile();
    ASSERT_EQ(thumbnail.StartPlay(), 0);
    thumbnail.SetCurPlayedTimeEx(m_base);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return thumbnail.PendingRequests() == 0; }, 10000));
    EXPECT_EQ(thumbnail.StopPlay(), 0);
    EXPECT_EQ(captured.Count(), 1u);
}

TEST_F(Thumbnail, ListUsesTheFirstFileThatOpensWithoutMessages)
{
    const std::string path = Record("second.mp4");
    std::vector<VQPlayFileListEntryV1> entries(2);
    std::snprintf(entries[0].path, sizeof entries[0].path, "%s", m_dir.file("missing.mp4").c_str());
    std::snprintf(entries[1].path, sizeof entries[1].path, "%s", path.c_str());
    VQPlayNewOpenPlayFileListExParamV1 list{entries.data(), 2, 0, 0};

    std::unique_ptr<CPlayInstance> instance(vq::CreatePlayInstanceOfKind(VQPLAY_KIND_THUMBNAIL));
    ASSERT_TRUE(instance);
    MessageLog messages;
    instance->SetCallbackMessageEx(&MessageLog::Callback, &messages);
    EXPECT_EQ(instance->OpenPlayFile(path.c_str(), nullptr, 0), -1) << "the interface's open is not offered";
    ASSERT_EQ(instance->OpenPlayFileList(&list), 0);
    Captured captured;
    instance->SetCapturePictureCallback(&Captured::Callback, &captured, 1);
    ASSERT_EQ(instance->StartPlay(), 0);
    instance->SetCurPlayedTimeEx(m_base + 2 * kS);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return captured.Count() == 1; }, 10000));
    EXPECT_EQ(instance->StopPlay(), 0);
    EXPECT_TRUE(messages.got.empty());

    // The earlier list forms; an empty or missing list gives -1.
    VQPlayOpenFileListEntry old[2]{};
    std::snprintf(old[0].path, sizeof old[0].path, "%s", m_dir.file("missing.avi").c_str());
    std::snprintf(old[1].path, sizeof old[1].path, "%s", path.c_str());
    EXPECT_EQ(instance->OpenPlayFileList(old, 2), 0);
    VQPlayFileListEntry older[1]{};
    std::snprintf(older[0].path, sizeof older[0].path, "%s", m_dir.file("missing.vq").c_str());
    VQPlayNewOpenPlayFileListExParam olderList{older, 1};
    EXPECT_EQ(instance->OpenPlayFileList(&olderList), -1);
    VQPlayNewOpenPlayFileListExParamV1 empty{nullptr, 0, 0, 0};
    EXPECT_EQ(instance->OpenPlayFileList(&empty), -1);
    EXPECT_TRUE(messages.got.empty());
}

} // namespace
