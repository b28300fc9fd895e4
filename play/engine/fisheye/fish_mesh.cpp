/*
 * Builds the vertex and index tables of the drawing models. fishModelMesh picks the pair for a
 * model from the other builders. The grid builders write their vertices row by row and PushCell
 * numbers them the same way, so the vertex loops and the index arithmetic have to change together.
 */
#include "fisheye/fish_mesh.h"

#include <cmath>

namespace vqfish {

namespace {

void Push(std::vector<float>& v, float a, float b, float c, float d, float e, float f) {
  v.insert(v.end(), {a, b, c, d, e, f});
}

// Both triangles turn the same way, so back-face culling treats the cell as one piece; that holds
// as long as r1 > r0 and c1 > c0. The highest index is 100 * 101 + 100 = 10,200, which fits 16
// bits.
void PushCell(std::vector<uint16_t>& out, int r0, int c0, int r1, int c1) {
  auto k = [](int r, int c) { return uint16_t(r * kFishGridSide + c); };
  out.insert(out.end(), {k(r0, c0), k(r1, c0), k(r1, c1), k(r0, c0), k(r1, c1), k(r0, c1)});
}

}  // namespace

std::vector<float> fishModNormal() {
  std::vector<float> v;
  v.reserve(size_t(kFishGridVertices) * kFishVertexFloats);
  for (int i = 0; i < kFishGridSide; ++i) {
    for (int j = 0; j < kFishGridSide; ++j) {
      // The angle a runs from 0 to 75 degrees over the rows; sin 75 is about 0.966, so the
      // division brings the rim of Map to radius 1. Row 0 collapses onto the pole.
      const float a = (float(i) / kFishGridCells) * (kFishMeshPi / 2) * 5.0f / 6.0f;
      const float c = (float(j - 50) * 2.0f / kFishGridCells) * kFishMeshPi;
      Push(v, std::sin(c) * std::sin(a) / 0.966f, std::cos(c) * std::sin(a) / 0.966f,
           std::cos(a), a, c, 0.0f);
    }
  }
  return v;
}

std::vector<float> fishModSphereRE() {
  std::vector<float> v;
  v.reserve(size_t(kFishGridVertices) * kFishVertexFloats);
  for (int i = 0; i < kFishGridSide; ++i) {
    for (int j = 0; j < kFishGridSide; ++j) {
      const float a = float(i - 50) / kFishGridCells;
      const float b = float(j - 50) / kFishGridCells;
      const float s = std::atan(std::sqrt(a * a + b * b));
      const float t = std::atan2(b, a);
      Push(v, b, a, 0.0f, std::cos(t) * std::sin(s), std::sin(t) * std::sin(s), std::cos(s));
    }
  }
  return v;
}

std::vector<float> fishModRectRE() {
  std::vector<float> v;
  const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (const auto& c : corners) Push(v, c[0], c[1], 0, c[0], c[1], 0);
  return v;
}

std::vector<uint16_t> fishModIndexBuffer() {
  std::vector<uint16_t> out;
  out.reserve(kFishGridIndices);
  // Cell rows go out in order, so a draw that stops 600 indices early leaves off the outermost
  // row.
  for (int i = 0; i < kFishGridCells; ++i)
    for (int j = 0; j < kFishGridCells; ++j) PushCell(out, i, j, i + 1, j + 1);
  return out;
}

std::vector<uint16_t> fishModIndexBufferRange() {
  static const int kWidths[kFishBandCount] = {1, 2, 6, 8};
  std::vector<uint16_t> out;
  out.reserve(size_t(kFishBandIndices) * kFishBandCount);
  const int last = kFishGridCells;
  // Each width yields 4 * 100 cells of 6 indices, as a strip is one cell thick whatever w is;
  // fishBandByteOffset relies on that equal size.
  for (int w : kWidths) {
    for (int j = 0; j < kFishGridCells; ++j) PushCell(out, 0, j, w, j + 1);            // top
    for (int j = 0; j < kFishGridCells; ++j) PushCell(out, last - w, j, last, j + 1);  // bottom
    for (int i = 0; i < kFishGridCells; ++i) PushCell(out, i, 0, i + 1, w);            // left
    for (int i = 0; i < kFishGridCells; ++i) PushCell(out, i, last - w, i + 1, last);  // right
  }
  return out;
}

std::vector<uint16_t> fishModIndexBufferRect() { return {0, 1, 2, 3}; }

std::vector<uint16_t> fishModIndexBufferORG() { return {0, 1, 2, 2, 3, 0}; }

FishMesh fishModelMesh(int model) {
  FishMesh m;
  // Models 0 to 4 get indices without vertices, and model 8 gets neither.
  if (model >= 0 && model <= 5) {
    if (model == 5) m.vertices = fishModNormal();
    m.indices = fishModIndexBuffer();
  } else if (model == 6) {
    m.vertices = fishModSphereRE();
    m.indices = fishModIndexBufferRange();
  } else if (model == 7) {
    m.vertices = fishModRectRE();
    m.indices = fishModIndexBufferRect();
  } else if (model == 9 || model == 10) {
    m.vertices = fishModRectRE();
    m.indices = fishModIndexBufferORG();
  }
  return m;
}

}  // namespace vqfish
