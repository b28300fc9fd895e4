// The 41 layouts and their default records, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fisheye/fish_layout.h"

using namespace vqfish;

namespace {

// Compares the default records that fishParamDefault fills in with tables of expected values, one
// table per aspect: models, viewports, view directions, overview and projection. A test builds its
// own Defaults, indexes it by layout type and then by channel, and names the current row in a
// trace so that a failure can be located. Layouts holds the full list of types, while the other
// tables pick representative ones.
struct LayoutRow {
  int type;
  int mount;
  std::vector<int> models;  // channel models in channel order
};

// Expands pairs of count and model into one entry per channel: {3, 0}, {1, 5} becomes 0, 0, 0, 5.
// The order of the pairs matters, because the result is compared channel by channel.
std::vector<int> Models(std::initializer_list<std::pair<int, int>> counts) {
  std::vector<int> v;
  for (const auto& c : counts)
    for (int i = 0; i < c.first; ++i) v.push_back(c.second);
  return v;
}

// count x model, as the layouts are described.
const std::vector<LayoutRow>& Layouts() {
  // Types 0 to 12 use mount mode 0, 13 to 24 mode 1, 25 to 32 mode 2 and 33 to 40 mode 3. Where
  // PTZ views (model 0) are mixed with another model, the other one is the last channel.
  static const std::vector<LayoutRow> rows = {
      {0, 0, Models({{1, 5}})},           {1, 0, Models({{1, 4}})},
      {2, 0, Models({{1, 3}})},           {3, 0, Models({{1, 2}})},
      {4, 0, Models({{1, 2}})},           {5, 0, Models({{2, 0}})},
      {6, 0, Models({{4, 0}})},           {7, 0, Models({{1, 0}, {1, 2}})},
      {8, 0, Models({{3, 0}, {1, 2}})},   {9, 0, Models({{6, 0}, {1, 2}})},
      {10, 0, Models({{8, 0}, {1, 2}})},  {11, 0, Models({{3, 0}, {1, 5}})},
      {12, 0, Models({{8, 0}, {1, 5}})},  {13, 1, Models({{1, 5}})},
      {14, 1, Models({{1, 4}})},          {15, 1, Models({{1, 3}})},
      {16, 1, Models({{1, 2}})},          {17, 1, Models({{1, 2}})},
      {18, 1, Models({{4, 0}})},          {19, 1, Models({{1, 0}, {1, 2}})},
      {20, 1, Models({{3, 0}, {1, 2}})},  {21, 1, Models({{6, 0}, {1, 2}})},
      {22, 1, Models({{8, 0}, {1, 2}})},  {23, 1, Models({{3, 0}, {1, 5}})},
      {24, 1, Models({{8, 0}, {1, 5}})},  {25, 2, Models({{1, 5}})},
      {26, 2, Models({{1, 4}})},          {27, 2, Models({{1, 1}})},
      {28, 2, Models({{4, 0}})},          {29, 2, Models({{3, 0}, {1, 1}})},
      {30, 2, Models({{8, 0}, {1, 1}})},  {31, 2, Models({{3, 0}, {1, 5}})},
      {32, 2, Models({{8, 0}, {1, 5}})},  {33, 3, Models({{1, 5}})},
      {34, 3, Models({{1, 4}})},          {35, 3, Models({{1, 1}})},
      {36, 3, Models({{4, 0}})},          {37, 3, Models({{3, 0}, {1, 1}})},
      {38, 3, Models({{8, 0}, {1, 1}})},  {39, 3, Models({{3, 0}, {1, 5}})},
      {40, 3, Models({{8, 0}, {1, 5}})},
  };
  return rows;
}

// Holds one record per type. The array has no initialiser, so the zeros the tests look for have to
// be written by fishParamDefault.
struct Defaults {
  vqFISHEYE_ATTR_S attr[vqFISHEYE_COMB_TYPE_NUM];
  Defaults() { fishParamDefault(attr); }
};

TEST(FishLayoutTest, EveryLayoutHasItsMountModeChannelsAndModels) {
  // Stops if a row is missing, since the loop below only covers the types listed.
  ASSERT_EQ(Layouts().size(), 41u);
  Defaults d;
  FishModelTable table;
  fishCreateModelTable(table);
  for (const LayoutRow& row : Layouts()) {
    SCOPED_TRACE(testing::Message() << "type " << row.type);
    EXPECT_EQ(fishCombType2MountMode(row.type), row.mount);
    EXPECT_EQ(fishGetChn(row.type), int(row.models.size()));
    const vqFISHEYE_ATTR_S& a = d.attr[row.type];
    EXPECT_EQ(a.enMountMode, row.mount);
    EXPECT_EQ(a.enCombType, row.type);
    ASSERT_EQ(a.u8ChnNum, row.models.size());
    int rowSum = 0;
    // A table row holds the number of channels per model, so its sum is the channel count: type 9
    // has 6 + 1 = 7.
    for (int m = 0; m < vqFISHEYE_MODEL_NUM; ++m) rowSum += table[row.type][m];
    EXPECT_EQ(rowSum, int(row.models.size()));
    for (size_t c = 0; c < row.models.size(); ++c) EXPECT_EQ(a.astChn[c].enModel, row.models[c]);
    // Channels past the count stay zero.
    for (int c = a.u8ChnNum; c < vqFISH_MAX_CHN; ++c) {
      vqFISHEYE_CHN_ATTR_S zero;
      // memset also clears padding bytes, which memcmp compares along with the fields.
      std::memset(&zero, 0, sizeof(zero));
      EXPECT_EQ(std::memcmp(&a.astChn[c], &zero, sizeof(zero)), 0) << "channel " << c;
    }
    // The plain types are the single views of model 5, one for each mount mode.
    EXPECT_EQ(fishIsPlainType(row.type), row.type == 0 || row.type == 13 || row.type == 25 ||
                                             row.type == 33);
  }
}

TEST(FishLayoutTest, ChannelCountEdgeCases) {
  // Nine channels are eight PTZ views and an overview; seven are six and a panorama.
  for (int t : {10, 12, 22, 24, 30, 32, 38, 40}) EXPECT_EQ(fishGetChn(t), 9) << t;
  for (int t : {9, 21}) EXPECT_EQ(fishGetChn(t), 7) << t;
  for (int t : {-1, 41, 1000}) EXPECT_EQ(fishGetChn(t), 0) << t;
}

TEST(FishLayoutTest, MountModeOfAnInvalidTypeIsReported) {
  for (int t : {-1, 41, 255}) {
    // Capturing starts anew for each value, so every invalid type has to print the message itself.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fishCombType2MountMode(t), vqFISHEYE_MOUNT_MODE_BUTT);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Fish Mount Mode is incorrect!"),
              std::string::npos);
  }
}

struct ViewportCase {
  int type;
  int chn;
  float x, y, w, h;
};

TEST(FishLayoutTest, DefaultViewports) {
  // Most cells are 0.002 larger than their share, so a half becomes 0.502 and neighbours overlap.
  // With seven channels the strip ends at 0.34, and the rows start at 0.34 and 0.67, the upper one
  // reaching 0.67 + 0.332 = 1.002.
  const ViewportCase cases[] = {
      {1, 0, 0, 0, 1.002f, 1.002f},
      {5, 0, 0, 0, 0.502f, 1.002f},       {5, 1, 0.5f, 0, 0.502f, 1.002f},
      {7, 0, 0, 0, 1.002f, 0.502f},       {7, 1, 0, 0.5f, 1.002f, 0.502f},
      {19, 1, 0, 0.5f, 1.002f, 0.502f},
      {6, 0, 0, 0, 0.502f, 0.502f},       {6, 1, 0.5f, 0, 0.502f, 0.502f},
      {6, 2, 0, 0.5f, 0.502f, 0.502f},    {6, 3, 0.5f, 0.5f, 0.502f, 0.502f},
      // seven channels: the panorama (channel 6) takes the strip, channel 0 its cell
      {9, 6, 0, 0, 1.0f, 0.34f},          {9, 0, 2 / 3.0f, 0.67f, 0.33533f, 0.332f},
      {9, 1, 0, 0.34f, 0.33533f, 0.332f}, {9, 3, 2 / 3.0f, 0.34f, 0.33533f, 0.332f},
      {9, 4, 0, 0.67f, 0.33533f, 0.332f}, {21, 5, 1 / 3.0f, 0.67f, 0.33533f, 0.332f},
      // nine channels: the overview (channel 8) in the centre, channel 4 in the corner
      {10, 8, 1 / 3.0f, 1 / 3.0f, 0.33533f, 0.33533f},
      {10, 4, 2 / 3.0f, 2 / 3.0f, 0.33533f, 0.33533f},
      {10, 0, 0, 0, 0.33533f, 0.33533f},
      {40, 5, 2 / 3.0f, 1 / 3.0f, 0.33533f, 0.33533f},
      {12, 7, 1 / 3.0f, 2 / 3.0f, 0.33533f, 0.33533f},
  };
  Defaults d;
  for (const ViewportCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " channel " << c.chn);
    const float* v = d.attr[c.type].astChn[c.chn].fViewport;
    // The tolerance is tight enough to tell the expected 0.33533 from 1/3 + 0.002, which is about
    // 0.335333.
    EXPECT_NEAR(v[0], c.x, 1e-6);
    EXPECT_NEAR(v[1], c.y, 1e-6);
    EXPECT_NEAR(v[2], c.w, 1e-6);
    EXPECT_NEAR(v[3], c.h, 1e-6);
  }
}

struct ViewCase {
  int type;
  int chn;
  float pan, tilt, zoom;
};

TEST(FishLayoutTest, DefaultViewsSpreadThePtzChannels) {
  // Half of the 45 degree spacing, on a circle of radius 30: about 11.48 and 27.72.
  const float s45 = 30 * std::sin(22.5f * 3.14159265f / 180), c45 = 30 * std::cos(22.5f * 3.14159265f / 180);
  // The first pan is minus half the spacing and each channel adds a whole one: with four views -45
  // + 3 * 90 = 225, which is not wrapped to -135. Wall views are spread on a circle instead, with
  // pan 30 * sin and tilt 30 * cos of the angle, so channel 2 at 135 degrees gets 21.2 and -21.2.
  const ViewCase cases[] = {
      {5, 0, -90, 30, 1},  {5, 1, 90, 30, 1},                       // 180 apart
      {6, 0, -45, 30, 1},  {6, 3, 225, 30, 1},                      // four PTZ: 90
      {8, 0, -60, 30, 1},  {8, 2, 180, 30, 1},  {8, 3, 0, 0, 1},    // three and a panorama: 120
      {9, 0, -30, 30, 1},  {9, 5, 270, 30, 1},                      // 60
      {22, 0, -22.5f, 30, 1}, {22, 7, 292.5f, 30, 1},               // 45
      {28, 0, -21.213203f, 21.213203f, 1}, {28, 1, 21.213203f, 21.213203f, 1},  // wall: circle of 30
      {28, 2, 21.213203f, -21.213203f, 1},
      {30, 0, -s45, c45, 1}, {30, 8, 0, 0, 1},
      {1, 0, 0, 0, 1},     {27, 0, 0, 0, 1},
  };
  Defaults d;
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " channel " << c.chn);
    const vqFISHEYE_CHN_ATTR_S& ch = d.attr[c.type].astChn[c.chn];
    EXPECT_NEAR(ch.fPan, c.pan, 1e-4);
    EXPECT_NEAR(ch.fTilt, c.tilt, 1e-4);
    EXPECT_EQ(ch.fZoom, c.zoom);
  }
}

struct OverviewCase {
  int type;
  int hasOverview, overviewChn, overviewModel, program;
};

TEST(FishLayoutTest, DefaultOverview) {
  // Channel 9 and model 11 mark PTZ layouts without an overview, as channels only run from 0 to 8.
  // The outline program follows the overview's model: 5 gives 1, 2 gives 2 and 1 gives 3.
  const OverviewCase cases[] = {
      {5, 0, 9, 11, 0},  {6, 0, 9, 11, 0},  {18, 0, 9, 11, 0}, {28, 0, 9, 11, 0},
      {7, 1, 1, 2, 2},   {10, 1, 8, 2, 2},  {11, 1, 3, 5, 1},  {24, 1, 8, 5, 1},
      {29, 1, 3, 1, 3},  {38, 1, 8, 1, 3},  {39, 1, 3, 5, 1},
      // without PTZ views nothing is recorded
      {0, 0, 0, 0, 0},   {1, 0, 0, 0, 0},   {27, 0, 0, 0, 0},
  };
  Defaults d;
  for (const OverviewCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    const vqFISHEYE_ATTR_S& a = d.attr[c.type];
    // The flag has to be read before the channel, since layouts without PTZ views have channel 0
    // recorded and no overview.
    EXPECT_EQ(a.bHasOverview, c.hasOverview);
    EXPECT_EQ(a.u8OverviewChn, c.overviewChn);
    EXPECT_EQ(a.enOverviewModel, c.overviewModel);
    EXPECT_EQ(a.s32OutlineProgram, c.program);
  }
}

struct ProjectionCase {
  int type;
  int chn;
  float base, l, r, b, t;
};

TEST(FishLayoutTest, DefaultProjectionBoxes) {
  // Panorama and PTZ views have base angle 180 in mount mode 0 and 0 in mode 1. The cylinder adds
  // 30 to each, giving 210 and 30, and has a larger box.
  const ProjectionCase cases[] = {
      {0, 0, 180, -1, 1, -1, 1},  {13, 0, 180, -1, 1, -1, 1},   // hemisphere
      {1, 0, 180, -1, 1, -1, 1},  {14, 0, 180, -1, 1, -1, 1},   // sphere
      {27, 0, 180, -1, 1, -1, 1},                                // wide
      {3, 0, 180, -1, 1, -1, 1},  {16, 0, 0, -1, 1, -1, 1},     // panorama
      {6, 2, 180, -1, 1, -1, 1},  {18, 2, 0, -1, 1, -1, 1},     // PTZ
      {28, 1, 180, -1, 1, -1, 1},
      {2, 0, 210, -1.5f, 1.5f, -1.4f, 1.4f},                     // cylinder
      {15, 0, 30, -1.5f, 1.5f, -1.4f, 1.4f},
  };
  Defaults d;
  for (const ProjectionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " channel " << c.chn);
    const vqFISHEYE_CHN_ATTR_S& ch = d.attr[c.type].astChn[c.chn];
    EXPECT_EQ(ch.fBaseAngle, c.base);
    EXPECT_FLOAT_EQ(ch.fOrtho[0], c.l);
    EXPECT_FLOAT_EQ(ch.fOrtho[1], c.r);
    EXPECT_FLOAT_EQ(ch.fOrtho[2], c.b);
    EXPECT_FLOAT_EQ(ch.fOrtho[3], c.t);
    // The depth range is the same for each case; a negative near plane is valid in an orthographic
    // projection.
    EXPECT_EQ(ch.fNear, -10.0f);
    EXPECT_EQ(ch.fFar, 100.0f);
  }
}

TEST(FishLayoutTest, DefaultsLeaveTheRestZero) {
  Defaults d;
  // Covers all types, because selection, direction and transition state must start at zero
  // whatever the layout.
  for (int t = 0; t < vqFISHEYE_COMB_TYPE_NUM; ++t) {
    const vqFISHEYE_ATTR_S& a = d.attr[t];
    EXPECT_EQ(a.u8SelChn, 0);
    EXPECT_EQ(a.u8PanChn, 0);
    EXPECT_EQ(a.u8DirChn, 0);
    EXPECT_EQ(a.bTransRunning, 0);
    EXPECT_EQ(a.fTransProgress, 0.0f);
    // A zero first byte makes the snapshot path an empty string.
    EXPECT_EQ(a.astReq[0].szSnapPath[0], 0);
  }
}

}  // namespace
