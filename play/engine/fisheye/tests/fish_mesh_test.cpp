// The meshes as tables: sizes, sample vertices against the formulas, index ranges and the
// border bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "fisheye/fish_mesh.h"

using namespace vqfish;

namespace {

// One grid vertex as the buffer stores it: three floats of map, then three of pos. At() fills it
// in that order.
struct Vtx {
  float map[3];
  float pos[3];
};

// Rows lie one after another, so j moves by one vertex and i by a whole row of 101. At(v, 1, 2)
// starts at float (101 + 2) * 6 = 618. There is no range check, so i and j must stay within
// 0..100.
Vtx At(const std::vector<float>& v, int i, int j) {
  const size_t o = (size_t(i) * kFishGridSide + j) * kFishVertexFloats;
  return {{v[o], v[o + 1], v[o + 2]}, {v[o + 3], v[o + 4], v[o + 5]}};
}

}  // namespace

TEST(FishMesh, SizesPerModel) {
  struct Row {
    int model;
    size_t vertexBytes;
    size_t indices;
  };
  // A full grid is 101 * 101 vertices of 6 floats, 10201 * 24 = 244824 bytes, with 100 * 100 cells
  // of 6 indices = 60000. Model 6 uses the four border bands instead, 4 * 2400 indices. The quads
  // are 4 * 24 = 96 bytes. Models 0 to 4 have indices but no vertices.
  const Row rows[] = {{0, 0, 60000},  {1, 0, 60000},      {2, 0, 60000}, {3, 0, 60000},
                      {4, 0, 60000},  {5, 244824, 60000}, {6, 244824, 9600},
                      {7, 96, 4},     {8, 0, 0},          {9, 96, 6},    {10, 96, 6}};
  for (const Row& r : rows) {
    const FishMesh m = fishModelMesh(r.model);
    EXPECT_EQ(m.vertices.size() * 4, r.vertexBytes) << "model " << r.model;
    EXPECT_EQ(m.indices.size(), r.indices) << "model " << r.model;
  }
  // One ring of 100 cells is 600 indices, and 60000 - 600 = 59400.
  EXPECT_EQ(kFishGridIndicesInner, 59400);
  EXPECT_EQ(kFishBandIndices, 2400);
  EXPECT_EQ(fishBandByteOffset(1), 0);
  // Bands count from 1 and the offset is in bytes: three bands of 2400 two-byte indices come
  // before band 4, 3 * 2400 * 2 = 14400.
  EXPECT_EQ(fishBandByteOffset(4), 14400);
}

TEST(FishMesh, HemisphereSamples) {
  const std::vector<float> v = fishModNormal();
  const double pi = 3.1415925;
  const int samples[][2] = {{0, 0}, {0, 50}, {100, 0}, {100, 100}, {37, 81}, {64, 12}};
  for (const auto& s : samples) {
    // The row gives the angle off axis, 0 at row 0 and 90 * 5 / 6 = 75 degrees at row 100. The
    // column gives the turn around the axis, from -pi at column 0 through 0 at column 50 to pi at
    // column 100. Dividing by 0.966, about sin(75 degrees), brings the last row to radius 1.
    const double a = s[0] / 100.0 * (pi / 2) * 5 / 6;
    const double c = (s[1] - 50) * 2 / 100.0 * pi;
    const Vtx x = At(v, s[0], s[1]);
    EXPECT_NEAR(x.map[0], std::sin(c) * std::sin(a) / 0.966, 1e-5);
    EXPECT_NEAR(x.map[1], std::cos(c) * std::sin(a) / 0.966, 1e-5);
    EXPECT_NEAR(x.map[2], std::cos(a), 1e-5);
    EXPECT_NEAR(x.pos[0], a, 1e-5);
    EXPECT_NEAR(x.pos[1], c, 1e-5);
    EXPECT_EQ(x.pos[2], 0.0f);
  }
  // The outer row reaches 75 degrees off axis and the unit circle of the picture.
  const Vtx rim = At(v, 100, 25);
  EXPECT_NEAR(rim.pos[0] * 180 / pi, 75.0, 1e-3);
  EXPECT_NEAR(std::hypot(rim.map[0], rim.map[1]), 1.0, 1e-3);
  // The dewarp stage scales the angle by 1.2: 90 degrees at the rim.
  EXPECT_NEAR(1.2 * rim.pos[0], pi / 2, 1e-4);
}

TEST(FishMesh, TangentPlaneSamples) {
  const std::vector<float> v = fishModSphereRE();
  const int samples[][2] = {{50, 50}, {0, 0}, {100, 30}, {12, 88}};
  for (const auto& s : samples) {
    // Row and column each become -0.5..0.5. The map holds the column value first while pos holds
    // the row value first, so swapping i and j in the mesh would fail on the uneven samples.
    const double a = (s[0] - 50) / 100.0, b = (s[1] - 50) / 100.0;
    const Vtx x = At(v, s[0], s[1]);
    EXPECT_NEAR(x.map[0], b, 1e-6);
    EXPECT_NEAR(x.map[1], a, 1e-6);
    EXPECT_EQ(x.map[2], 0.0f);
    // Dividing (a, b, 1) by its length puts the plane point on the unit sphere. For sample (0, 0),
    // n = sqrt(1.5) = 1.2247 and pos is about (-0.408, -0.408, 0.816).
    const double n = std::sqrt(a * a + b * b + 1);
    EXPECT_NEAR(x.pos[0], a / n, 1e-5);
    EXPECT_NEAR(x.pos[1], b / n, 1e-5);
    EXPECT_NEAR(x.pos[2], 1 / n, 1e-5);
  }
}

TEST(FishMesh, QuadAndSmallIndexTables) {
  const std::vector<float> q = fishModRectRE();
  const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int k = 0; k < 4; ++k) {
    for (int h = 0; h < 2; ++h) {
      EXPECT_EQ(q[k * 6 + 0], corners[k][0]);
      EXPECT_EQ(q[k * 6 + 1], corners[k][1]);
      // With h = 0 this is the third float of map, with h = 1 the third float of pos.
      EXPECT_EQ(q[k * 6 + 3 * h + 2], 0.0f);
    }
    EXPECT_EQ(q[k * 6 + 3], corners[k][0]);
    EXPECT_EQ(q[k * 6 + 4], corners[k][1]);
  }
  EXPECT_EQ(fishModIndexBufferRect(), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(fishModIndexBufferORG(), (std::vector<uint16_t>{0, 1, 2, 2, 3, 0}));
}

TEST(FishMesh, GridTrianglesCoverEveryCellOnce) {
  const std::vector<uint16_t> idx = fishModIndexBuffer();
  ASSERT_EQ(idx.size(), 60000u);
  // Cell (i, j) starts at 6 (100 i + j) with k = 101 i + j.
  const int cells[][2] = {{0, 0}, {0, 99}, {57, 3}, {99, 99}};
  for (const auto& c : cells) {
    // Cell (57, 3) has o = 6 * 5703 = 34218 and k = 5760, so its triangles are 5760, 5861, 5862
    // and 5760, 5862, 5761. Both run along the same diagonal.
    const size_t o = size_t(6) * (100 * c[0] + c[1]);
    const uint16_t k = uint16_t(101 * c[0] + c[1]);
    const std::vector<uint16_t> want{k, uint16_t(k + 101), uint16_t(k + 102), k,
                                     uint16_t(k + 102), uint16_t(k + 1)};
    EXPECT_EQ(std::vector<uint16_t>(idx.begin() + o, idx.begin() + o + 6), want);
  }
  EXPECT_EQ(*std::max_element(idx.begin(), idx.end()), 101 * 101 - 1);
  // Leaving out the last 600 indices drops exactly the outermost ring of cells (row 99).
  for (size_t i = 59400; i < idx.size(); ++i) EXPECT_GE(idx[i], 99 * 101);
  // Index 10100 is the first vertex of row 100, so the shortened draw must not touch that row at
  // all.
  for (size_t i = 0; i < 59400; ++i) ASSERT_LT(idx[i], 100 * 101);
}

TEST(FishMesh, BandsFollowTheBorder) {
  const std::vector<uint16_t> idx = fishModIndexBufferRange();
  ASSERT_EQ(idx.size(), 4u * 2400);
  const int widths[4] = {1, 2, 6, 8};
  for (int band = 0; band < 4; ++band) {
    std::set<int> used;
    // Neighbouring triangles share vertices; the set keeps each one once.
    for (int n = 0; n < 2400; ++n) used.insert(idx[size_t(band) * 2400 + n]);
    int deepest = 0;
    for (int k : used) {
      const int i = k / 101, j = k % 101;
      // Distance in cells to the nearest of the four sides. Vertex 5760 is i = 57, j = 3 and so
      // has depth 3.
      const int depth = std::min(std::min(i, 100 - i), std::min(j, 100 - j));
      deepest = std::max(deepest, depth);
    }
    // Every vertex lies within the band's width of the border, and the band reaches it.
    EXPECT_EQ(deepest, widths[band]) << "band " << band + 1;
    // The four corners of the grid must be in each band, and the centre vertex 5100 in none.
    EXPECT_TRUE(used.count(0) && used.count(100) && used.count(10100) && used.count(10200));
    EXPECT_FALSE(used.count(50 * 101 + 50));
  }
}
