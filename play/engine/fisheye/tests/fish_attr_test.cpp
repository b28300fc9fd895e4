// The parameter record is a stored format: each field must sit at its fixed byte offset.
// Every case writes one field through the struct and finds its bytes, little-endian, at the
// documented offset and nowhere else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "fisheye/fish_attr.h"

namespace {

// One row of the offset table: set writes the field, bytes is what must then stand from offset on.
// A row may list fewer bytes than its field holds, as the snapshot path does with two, because the
// rest stay zero.
struct FieldCase {
  const char* name;
  size_t offset;
  std::vector<uint8_t> bytes;  // expected bytes at the offset
  std::function<void(vqFISHEYE_ATTR_S&)> set;
};

// Shifting takes the low byte first whatever the order of the host, so 0x12345678 gives 78 56 34
// 12.
std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Copies the bit pattern instead of converting the value: 1.0f is 0x3F800000 and gives 00 00 80
// 3F. memcpy avoids reading a float through an integer pointer, which the aliasing rules forbid.
std::vector<uint8_t> LeFloat(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return Le32(u);
}

// The sizes fix the strides the offsets below rely on. Channel records 0 to 8 start at 12 and end
// at 12 + 9 x 76 = 696, where the move direction sits; request records 0 to 8 start at 936 and end
// at 3312, inside the 3344 bytes.
TEST(FishAttrTest, RecordSizes) {
  EXPECT_EQ(sizeof(vqFISHEYE_ATTR_S), 3344u);
  EXPECT_EQ(sizeof(vqFISHEYE_CHN_ATTR_S), 76u);
  EXPECT_EQ(sizeof(vqFISHEYE_CHN_REQ_S), 264u);
  EXPECT_EQ(sizeof(vqFISH_INTRIC_PARA_S), 20u);
  EXPECT_EQ(sizeof(vqFISHEYE_INITANGLE_S), 28u);
}

// Array entries are checked at the first and at index 8, which together prove the stride: the base
// angle of channel 8 lies at 12 + 8 x 76 + 68 = 688. The values written are nonzero, so a field
// that lands elsewhere shows up among the zeros.
TEST(FishAttrTest, FieldsSitAtTheirOffsets) {
  const std::vector<FieldCase> cases = {
      {"mount mode", 0, Le32(3), [](auto& a) { a.enMountMode = vqFISHEYE_MOUNT_MODE_3; }},
      {"combination type", 4, Le32(40), [](auto& a) { a.enCombType = vqFISHEYE_COMB_TYPE_E(40); }},
      {"channel count", 8, {9}, [](auto& a) { a.u8ChnNum = 9; }},
      {"selected channel", 9, {7}, [](auto& a) { a.u8SelChn = 7; }},
      {"channel 0 model", 12, Le32(5), [](auto& a) { a.astChn[0].enModel = vqFISHEYE_MODEL_E(5); }},
      {"channel 0 pan", 16, LeFloat(12.5f), [](auto& a) { a.astChn[0].fPan = 12.5f; }},
      {"channel 0 tilt", 20, LeFloat(-3), [](auto& a) { a.astChn[0].fTilt = -3; }},
      {"channel 0 zoom", 24, LeFloat(2), [](auto& a) { a.astChn[0].fZoom = 2; }},
      {"channel 0 full view", 28, {1}, [](auto& a) { a.astChn[0].bFullView = 1; }},
      {"channel 0 viewport y", 12 + 28, LeFloat(0.5f), [](auto& a) { a.astChn[0].fViewport[1] = 0.5f; }},
      {"channel 0 viewport tag", 12 + 40, Le32(0xA1B2C3D4u), [](auto& a) { a.astChn[0].u32ViewportTag = 0xA1B2C3D4u; }},
      {"channel 0 box top", 12 + 56, LeFloat(1.4f), [](auto& a) { a.astChn[0].fOrtho[3] = 1.4f; }},
      {"channel 0 near", 12 + 60, LeFloat(-10), [](auto& a) { a.astChn[0].fNear = -10; }},
      {"channel 0 far", 12 + 64, LeFloat(100), [](auto& a) { a.astChn[0].fFar = 100; }},
      {"channel 0 base angle", 12 + 68, LeFloat(210), [](auto& a) { a.astChn[0].fBaseAngle = 210; }},
      {"channel 8 model", 12 + 8 * 76, Le32(2), [](auto& a) { a.astChn[8].enModel = vqFISHEYE_MODEL_E(2); }},
      {"channel 8 base angle", 12 + 8 * 76 + 68, LeFloat(30), [](auto& a) { a.astChn[8].fBaseAngle = 30; }},
      {"move direction", 696, Le32(10), [](auto& a) { a.s32MoveDir = 10; }},
      {"zoom step", 708, LeFloat(0.75f), [](auto& a) { a.fZoomStep = 0.75f; }},
      {"move step", 712, LeFloat(-0.3f), [](auto& a) { a.fMoveStep = -0.3f; }},
      {"pan channel", 728, {3}, [](auto& a) { a.u8PanChn = 3; }},
      {"direction channel", 729, {4}, [](auto& a) { a.u8DirChn = 4; }},
      {"inertia copy", 730, {1}, [](auto& a) { a.bInertia = 1; }},
      {"outline program", 736, Le32(4), [](auto& a) { a.s32OutlineProgram = 4; }},
      {"outlines visible", 740, {1}, [](auto& a) { a.bOutlineShow = 1; }},
      {"overview model", 744, Le32(11), [](auto& a) { a.enOverviewModel = vqFISHEYE_MODEL_E(11); }},
      {"action seconds", 752, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0},
       [](auto& a) { a.stActionTime.s64Sec = 0x12345678; }},
      {"action microseconds", 760, {0x40, 0x42, 0x0f, 0, 0, 0, 0, 0},
       [](auto& a) { a.stActionTime.s64USec = 1000000; }},
      {"has overview", 768, {1}, [](auto& a) { a.bHasOverview = 1; }},
      {"highlighted channel", 769, {6}, [](auto& a) { a.u8HighlightChn = 6; }},
      {"overview channel", 770, {9}, [](auto& a) { a.u8OverviewChn = 9; }},
      {"transition source model", 776, Le32(4), [](auto& a) { a.stTransSrc.enModel = vqFISHEYE_MODEL_E(4); }},
      {"transition source base angle", 776 + 68, LeFloat(180), [](auto& a) { a.stTransSrc.fBaseAngle = 180; }},
      {"transition target model", 852, Le32(3), [](auto& a) { a.stTransDst.enModel = vqFISHEYE_MODEL_E(3); }},
      {"transition target zoom", 852 + 12, LeFloat(4), [](auto& a) { a.stTransDst.fZoom = 4; }},
      {"transition progress", 928, LeFloat(0.5f), [](auto& a) { a.fTransProgress = 0.5f; }},
      {"transition culling off", 932, {1}, [](auto& a) { a.bTransNoCull = 1; }},
      {"transition running", 933, {1}, [](auto& a) { a.bTransRunning = 1; }},
      {"channel 0 snapshot path", 936, {'/', 't'}, [](auto& a) { std::memcpy(a.astReq[0].szSnapPath, "/t", 2); }},
      {"channel 0 snapshot kind", 936 + 256, Le32(2), [](auto& a) { a.astReq[0].enSnapKind = vqFISH_SNAPSHOT_E(2); }},
      {"channel 0 snapshot pending", 936 + 260, {1}, [](auto& a) { a.astReq[0].bSnapPending = 1; }},
      {"channel 0 preview", 936 + 261, {1}, [](auto& a) { a.astReq[0].bPreview = 1; }},
      {"channel 8 snapshot pending", 936 + 8 * 264 + 260, {1}, [](auto& a) { a.astReq[8].bSnapPending = 1; }},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    vqFISHEYE_ATTR_S a;
    // Clears the padding too, such as bytes 10 and 11 between the selected channel and channel 0.
    // Left undefined, they could fail the comparison with zero below.
    std::memset(&a, 0, sizeof(a));
    c.set(a);
    uint8_t raw[sizeof(a)];
    std::memcpy(raw, &a, sizeof(a));
    // Without this bound, a row reaching past the end would be compared only as far as the record
    // goes and could pass.
    ASSERT_LE(c.offset + c.bytes.size(), sizeof(raw));
    for (size_t i = 0; i < sizeof(raw); ++i) {
      // For the zoom of channel 0, bytes 24 to 27 must read 00 00 00 40, which is 2.0f, and the
      // other 3340 bytes must be zero.
      const bool inside = i >= c.offset && i < c.offset + c.bytes.size();
      const uint8_t want = inside ? c.bytes[i - c.offset] : 0;
      // ASSERT leaves the whole test at the first wrong byte, so one misplaced field does not
      // print thousands of lines, but the rows after it are not tried.
      ASSERT_EQ(raw[i], want) << "byte " << i;
    }
  }
}

// Fills several fields at once with different values, so two fields that changed places are
// noticed.
TEST(FishAttrTest, WallAngleAndIntrinsicLayouts) {
  vqFISHEYE_INITANGLE_S w;
  std::memset(&w, 0, sizeof(w));
  w.bEnable = 1;
  w.fX = 1;
  w.fHeight = 4;
  w.fAngle = 45;
  w.enMountMode = vqFISHEYE_MOUNT_MODE_2;
  uint8_t raw[sizeof(w)];
  std::memcpy(raw, &w, sizeof(w));
  EXPECT_EQ(raw[0], 1);
  // The position starts at byte 4, not 1: the enable flag takes a single byte and the floats stay
  // aligned to four.
  EXPECT_EQ(std::vector<uint8_t>(raw + 4, raw + 8), LeFloat(1));
  EXPECT_EQ(std::vector<uint8_t>(raw + 16, raw + 20), LeFloat(4));
  EXPECT_EQ(std::vector<uint8_t>(raw + 20, raw + 24), LeFloat(45));
  EXPECT_EQ(std::vector<uint8_t>(raw + 24, raw + 28), Le32(2));

  // Aggregate initialisation follows the order of declaration: the array takes bytes 0 to 11, the
  // angle 12 to 15 and the last integer 16 to 19, which fills the 20 bytes.
  const vqFISH_INTRIC_PARA_S p{{1, 2, 3}, 90, 7};
  uint8_t praw[sizeof(p)];
  std::memcpy(praw, &p, sizeof(p));
  EXPECT_EQ(std::vector<uint8_t>(praw + 8, praw + 12), LeFloat(3));
  EXPECT_EQ(std::vector<uint8_t>(praw + 12, praw + 16), LeFloat(90));
  EXPECT_EQ(std::vector<uint8_t>(praw + 16, praw + 20), Le32(7));
}

}  // namespace
