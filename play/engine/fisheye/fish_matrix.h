// What the dewarp program needs for one channel: the position and texture matrices, the
// morph factor and zoom, and whether back faces are culled. The same vertex stage is also
// computed on the CPU (fishDewarpVertex) so that where a picture point lands can be known
// without GL.
#pragma once

#include "fisheye/fish_attr.h"
#include "fisheye/math_3d.h"

namespace vqfish {

struct FishChnMatrices {
  Matrix4f rotPos;   // "mRotPos", row by row (transpose for GL)
  Matrix4f rotText;  // "mRotText", row by row
  float progress = 0.0f;  // morph factor fK
  float zoom = 1.0f;
  bool cullBack = false;
};

// Matrices of the record's transition source (which the render pass set up from the channel),
// under the given mount mode and wall angle (degrees).
FishChnMatrices fishRotMatrix(const vqFISHEYE_ATTR_S& a, vqFISHEYE_MOUNT_MODE_E mount,
                              float wallAngle);

// World rotation that puts a PTZ channel's field onto an overview drawn by outline
// program 1 to 4.
Matrix4f fishRotMatrixRange(int program, vqFISHEYE_MOUNT_MODE_E mount, float pan, float tilt);

// Uniforms of the dewarp program beyond the matrices.
struct FishDewarpParams {
  float srcModel = 5;
  float dstModel = 5;
  float progress = 0;
  float zoom = 1;
  float cylindPara = 1;
  float mountMode = 1;  // "fMountMode": 0 flips the texture rows
};

struct FishDewarpOut {
  Vector4f clip;   // gl_Position
  float s = 0, t = 0;  // "TexCoord"
};

// The dewarp vertex stage for one vertex of the hemisphere grid.
FishDewarpOut fishDewarpVertex(const FishChnMatrices& m, const FishDewarpParams& p,
                               const Vector3f& map, const Vector3f& postion);

// The outline colour of channel 0 to 8 (RGBA).
const float* fishChnColor(int chn);

}  // namespace vqfish
