// The meshes the passes draw with, as plain tables: they are built once on the CPU and kept
// in static GL buffers. A vertex is 24 bytes: "Map" (3 floats) then "Postion" (3 floats).
#pragma once

#include <cstdint>
#include <vector>

namespace vqfish {

constexpr int kFishGridSide = 101;                         // vertices per grid row
constexpr int kFishGridCells = kFishGridSide - 1;          // cells per grid row
constexpr int kFishGridVertices = kFishGridSide * kFishGridSide;
constexpr int kFishGridIndices = kFishGridCells * kFishGridCells * 6;      // 60,000
constexpr int kFishGridIndicesInner = kFishGridIndices - kFishGridCells * 6;  // 59,400
constexpr int kFishBandCount = 4;
constexpr int kFishBandIndices = kFishGridCells * 4 * 6;   // 2,400 per band
constexpr int kFishVertexFloats = 6;
constexpr int kFishVertexBytes = kFishVertexFloats * 4;
// Pi as the meshes take it.
constexpr float kFishMeshPi = 3.1415925f;

struct FishMesh {
  std::vector<float> vertices;    // kFishVertexFloats per vertex
  std::vector<uint16_t> indices;
};

// Hemisphere grid: a = (i / 100) (pi / 2) 5 / 6, c = ((j - 50) 2 / 100) pi;
// Map = (sin c sin a / 0.966, cos c sin a / 0.966, cos a), Postion = (a, c, 0).
std::vector<float> fishModNormal();
// Tangent-plane grid: a = (i - 50) / 100, b = (j - 50) / 100; Map = (b, a, 0),
// Postion = the unit vector of (a, b, 1).
std::vector<float> fishModSphereRE();
// Quad (-1, -1), (1, -1), (1, 1), (-1, 1) with Map = Postion = (x, y, 0).
std::vector<float> fishModRectRE();

// Two triangles per grid cell: k, k + 101, k + 102, k, k + 102, k + 1.
std::vector<uint16_t> fishModIndexBuffer();
// Four bands along the border of the grid, 1, 2, 6 and 8 cells wide, one after the other.
std::vector<uint16_t> fishModIndexBufferRange();
// Byte offset of band n (1 to 4) in the band index buffer.
inline int fishBandByteOffset(int band) { return 2 * kFishBandIndices * (band - 1); }
// Line loop 0, 1, 2, 3.
std::vector<uint16_t> fishModIndexBufferRect();
// Two triangles 0, 1, 2, 2, 3, 0.
std::vector<uint16_t> fishModIndexBufferORG();

// The mesh of a projection model 0 to 10 (empty parts where the model has none).
FishMesh fishModelMesh(int model);

}  // namespace vqfish
