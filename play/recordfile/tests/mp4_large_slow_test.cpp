// A recording past 4 GiB: chunk offsets go 64-bit (co64) and mdat takes a 64-bit size.
// Writes about 4.3 GB; skipped when the disk holds less than that with room to spare.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "mp4/mp4_demuxer.h"
#include "mp4_test_util.h"

namespace {

using namespace mp4test;

// Writes one long run of key frames through the muxer, then checks the result three ways: raw box
// headers, our demuxer, and ffprobe when it is installed. Each frame carries its own index in its
// payload, so a seek that lands on the wrong sample shows up. The muxer must be closed before any
// of the reading starts.
constexpr uint64_t kFrameBytes = 1024 * 1024;
constexpr int kFrames = 4200; // 4.1 GiB of samples

TEST(Mp4Large, Co64And64BitMdatPastFourGiB)
{
    vqtest::TempDir dir;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    const uint64_t freeBytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    // The product is 64-bit because kFrameBytes is: 4,404,019,200 bytes of samples, plus 2 GiB to
    // spare.
    if (freeBytes < kFrameBytes * kFrames + (2ull << 30))
        GTEST_SKIP() << "not enough free disk for a 4.3 GB file";

    const std::string path = dir.file("big.mp4");
    {
        mp4_muxer mux;
        ASSERT_EQ(mux.open(path.c_str()), 0);
        std::vector<unsigned char> frame(VQ_FRAME_HEAD_SIZE + kFrameBytes, 0x5A);
        for (int i = 0; i < kFrames; ++i) {
            // Every frame is a key frame, so key frame index and frame number are the same below.
            vqtest::MediaFrame head = vqtest::MakeFrame('I', VQ_CODEC_MJPEG, 1700000000000000ULL + uint64_t(i) * 40000,
                                                        {0xFF, 0xD8, uint8_t(i), uint8_t(i >> 8)});
            head.head().VideoHead.Width = 1920;
            head.head().VideoHead.Height = 1080;
            // The small head frame holds only four payload bytes, so the size of the full payload
            // is set by hand.
            head.head().FrameSize = uint32_t(kFrameBytes);
            // Replaces just the header and the first four payload bytes; the 0x5A filling stays
            // from frame to frame.
            std::memcpy(frame.data(), head.bytes.data(), head.bytes.size());
            int size = int(frame.size());
            ASSERT_EQ(mux.WriteFrame(frame.data(), size), 0) << i;
        }
        ASSERT_EQ(mux.close(), 0);
    }

    // The file's boxes, read from its ends without loading 4 GB.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[48];
    ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    const size_t ftypSize = size_t(BE(head, 4));
    ASSERT_EQ(std::fseek(f, long(ftypSize), SEEK_SET), 0);
    uint8_t mdat[16];
    ASSERT_EQ(std::fread(mdat, 1, 16, f), 16u);
    // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the box
    // header 16 bytes long.
    EXPECT_EQ(BE(mdat, 4), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mdat + 4), 4), "mdat");
    const uint64_t mdatSize = BE(mdat + 8, 8);
    EXPECT_EQ(mdatSize, kFrameBytes * kFrames + 16);
    // Skipping by the 64-bit size must land exactly on the next box, or the searches in the tail
    // fail.
    ASSERT_EQ(fseeko(f, off_t(ftypSize + mdatSize), SEEK_SET), 0);
    Bytes tail;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        tail.insert(tail.end(), buf, buf + n);
    std::fclose(f);
    EXPECT_EQ(BoxesOf(tail, "co64").size(), 1u);
    EXPECT_TRUE(BoxesOf(tail, "stco").empty());
    EXPECT_EQ(BoxesOf(tail, "moov").size(), 1u);

    // Our reader finds the samples past 4 GiB through the 64-bit offsets.
    {
        mp4_demuxer d;
        ASSERT_EQ(d.open(path.c_str()), 0);
        EXPECT_EQ(d.GetKeyFrameCount(), kFrames);
        std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
        // Frame 4100 starts beyond 4096 MiB; its index 0x1004 reads back as 0x04, then 0x10.
        for (int k : {0, 4100, kFrames - 1}) {
            ASSERT_EQ(d.SeekByKeyFrameIndex(k), 0) << k;
            int size = 0;
            ASSERT_EQ(d.ReadFrame(buf.data(), size, int(buf.size())), 0) << k;
            EXPECT_EQ(size, int(VQ_FRAME_HEAD_SIZE + kFrameBytes));
            EXPECT_EQ(buf[42], uint8_t(k));
            EXPECT_EQ(buf[43], uint8_t(k >> 8));
        }
    }

    if (vqtest::HaveProgram("ffprobe")) {
        int st = -1;
        const std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                    "stream=nb_frames,codec_name", "-of", "csv=p=0", path},
                                                   &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(out, "mjpeg," + std::to_string(kFrames) + "\n");
    }
}

} // namespace
