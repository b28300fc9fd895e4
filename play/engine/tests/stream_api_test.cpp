// The network-stream instance as the C interface's users see it, through the shared
// library: created by kind 2, frames in with their results, destroyed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VQPlay.h"
#include "media_frames.h"

namespace {

TEST(StreamApi, Kind2TakesFramesAndRefusesMalformedOnes)
{
    ASSERT_EQ(VQPlayInitPlayLib(0, 0, nullptr), 0);
    VQPlayHandle h = VQPlayCreatePlayInstance(VQPLAY_KIND_NET_STREAM);
    ASSERT_NE(h, nullptr);
    vqtest::MediaFrame f = vqtest::MakeFrame('I', 2, 1700000000000000ULL, {0, 0, 0, 1, 0x65, 0x88});
    auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data());
    EXPECT_EQ(VQPlaySetNetPlayBufNum(h, 300), 0);
    EXPECT_EQ(VQPlaySetCushionRange(h, 1, 0), 0);
    EXPECT_EQ(VQPlayStartPlay(h), 0);
    EXPECT_EQ(VQPlayInputNetFrame(h, frame, f.length()), 0);
    EXPECT_EQ(VQPlayInputNetFrame(h, frame, f.length() - 1), -1) << "length does not match FrameSize";
    EXPECT_EQ(VQPlayInputNetFrame(h, frame, 12), -1) << "shorter than a header";
    EXPECT_EQ(VQPlayInputNetFrame(h, nullptr, 0), 0) << "end of stream";
    EXPECT_EQ(VQPlayOpenPlayFile(h, "/nonexistent.mp4"), -1) << "not an operation of live streams";
    EXPECT_EQ(VQPlayClearFrameBuffer(h), 0);
    EXPECT_EQ(VQPlayStopPlay(h), 0);
    EXPECT_EQ(VQPlayDestroyPlayInstance(h), 0);
}

} // namespace
