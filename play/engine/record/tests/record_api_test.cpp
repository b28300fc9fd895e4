// Recording and capture through the play library's C interface on a live instance.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "VQPlay.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "record_test_util.h"

namespace {

using vqtest::MediaFrame;

TEST(RecordApi, StartSwitchAndStopThroughTheCInterface)
{
    ASSERT_EQ(VQPlayInitPlayLib(0, 0, nullptr), 0);
    VQPlayHandle h = VQPlayCreatePlayInstance(VQPLAY_KIND_NET_STREAM);
    ASSERT_NE(h, nullptr);
    vqtest::TempDir dir;
    const std::string a = dir.file("a.vy"), b = dir.file("b.mp4x");
    // A name without any '.' picks no container. (Relative, so that no '.' in the
    // test folder's own path counts: the container is chosen by the last '.' of
    // the whole path.)
    EXPECT_EQ(VQPlayStartlocalrecord(h, "noext", 0, 0), -1);
    EXPECT_EQ(VQPlayStartlocalrecordFile(h, nullptr), -1);
    ASSERT_EQ(VQPlayStartlocalrecord(h, a.c_str(), 0, 0), 0);
    uint32_t number = 0;
    auto feed = [&](int second) {
        for (int i = 0; i < 3; ++i) {
            MediaFrame f = vqtest::SyntheticVideo(i == 0 ? 'I' : 'P', ++number,
                                                  vqtest::kStartUs + second * 1000000ULL + i * 40000ULL, 200);
            ASSERT_EQ(VQPlayInputNetFrame(h, reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()), 0);
        }
    };
    feed(0);
    EXPECT_EQ(VQPlaySwitchRecordFile(h, b.c_str(), 0, 0), 0);
    EXPECT_EQ(VQPlaySwitchRecordFile(h, b.c_str(), 0, 0), -1);
    feed(1);
    uint64_t begin = 0, end = 0;
    EXPECT_EQ(VQPlayStoplocalrecord(h, &begin, &end), 0);
    EXPECT_EQ(begin, vqtest::kStartUs + 1000000ULL);
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(a)), "IPP");
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(b)), "IPP"); // "mp4x" is not "mp4": private
    EXPECT_EQ(VQPlayCapturePicture(h, dir.file("x.png").c_str()), -1); // never started
    EXPECT_EQ(VQPlayDestroyPlayInstance(h), 0);
}

} // namespace
