/*
 * Computes where the dewarp mesh lands on screen and which picture point it samples. fishRotMatrix
 * turns the transition's source and destination channels into a position matrix, a texture
 * rotation, a progress and a zoom; fishDewarpVertex applies such values to one vertex, blending
 * the positions of two projection models. At rest the source channel alone drives the result,
 * except for the cylinder, which also reads the destination. The remaining functions supply the
 * rotation for outlines and the colour of each channel.
 */
#include "fisheye/fish_matrix.h"

#include <cmath>

#include "fisheye/pipeline.h"

namespace vqfish {

namespace {

float Mix(float from, float to, float k) { return k * to + (1.0f - k) * from; }

Vector4f Mul(const Matrix4f& m, float x, float y, float z, float w) {
  return m * Vector4f(x, y, z, w);
}

// Position of one projection model (0 to 5) of the dewarp stage.
Vector4f ModelPosition(int model, const FishChnMatrices& m, const FishDewarpParams& p,
                       const Vector3f& map, float alpha, float beta) {
  const float x = std::sin(alpha) * std::sin(beta);
  const float y = std::sin(alpha) * std::cos(beta);
  const float z = std::cos(alpha);
  // Maps zoom 1 to 4 onto 0 to 1; the cylinder and sphere use it as a shape blend rather than as
  // plain magnification.
  const float magK = (p.zoom - 1.0f) / 3.0f;
  switch (model) {
    case 0:
      // A ray at angle alpha meets a plane at unit depth at tan(alpha). Doubling it puts a tangent
      // of 0.5 on the edge of the -1 to 1 box, the same half side fish_hit.cpp tests at zoom 1.
      return Mul(m.rotPos, 2 * std::tan(alpha) * std::cos(beta),
                 2 * std::tan(alpha) * std::sin(beta), 0, 1);
    case 1:
      return Mul(m.rotPos, x / std::sqrt(1 - y * y), y, z, 1);
    case 2:
      // Height is linear in sin(alpha): 0 degrees gives 1, 30 gives 0 and 90 gives -1 before
      // rotation.
      return Mul(m.rotPos, p.cylindPara * beta / 3.14f, -(2 * std::sin(alpha) - 1), 0, 1);
    case 3:
      // At magK 0 the points lie on a round cylinder; at 1 the depth is 0 and x is beta / 3.14, a
      // flat panorama.
      return Mul(m.rotPos, (1 - magK) * std::sin(-beta - 3.14f) + magK * beta / 3.14f,
                 -(2 * std::sin(alpha) - 1), (1 - magK) * std::cos(-beta - 3.14f), 1);
    case 4: {
      // Unlike the other models, the rotation comes before the projection, because the stretch
      // depends on the rotated point's distance from the view centre.
      const Vector4f v = Mul(m.rotPos, map.x, map.y, map.z - 0.259f, 1);
      const float s = std::asin(std::sqrt(v.x * v.x / 1.1f + v.y * v.y) / 1.1f);
      const float t = std::atan(std::sqrt(v.x * v.x + v.y * v.y));
      const float ph = std::atan2(v.y, v.x);
      // Zoom 1 uses the arctangent angle alone and zoom 4 the arcsine angle alone, while the scale
      // below grows from 1 to 2.
      const float q = s * magK + t * (1 - magK);
      return Vector4f((magK + 1) * std::tan(q) * std::cos(ph),
                      (magK + 1) * std::tan(q) * std::sin(ph), std::cos(q), 1);
    }
    case 5:
      return Mul(m.rotPos, x, y, z, 1);
    default:
      return Vector4f(0, 0, 0, 1);
  }
}

}  // namespace

FishChnMatrices fishRotMatrix(const vqFISHEYE_ATTR_S& a, vqFISHEYE_MOUNT_MODE_E mount,
                              float wallAngle) {
  const vqFISHEYE_CHN_ATTR_S& src = a.stTransSrc;
  const vqFISHEYE_CHN_ATTR_S& dst = a.stTransDst;
  const bool running = a.bTransRunning != 0;
  FishChnMatrices out;
  float k = running ? a.fTransProgress : 0.0f;
  float pan = src.fPan, tilt = src.fTilt, zoom = src.fZoom, base = src.fBaseAngle;
  float box[4] = {src.fOrtho[0], src.fOrtho[1], src.fOrtho[2], src.fOrtho[3]};
  float zNear = src.fNear, zFar = src.fFar;
  float extra = 0.0f;
  auto interpolateFrame = [&](float f) {
    base = Mix(src.fBaseAngle, dst.fBaseAngle, f);
    for (int i = 0; i < 4; ++i) box[i] = Mix(src.fOrtho[i], dst.fOrtho[i], f);
  };
  if (running) {
    pan = Mix(src.fPan, dst.fPan, k);
    tilt = Mix(src.fTilt, dst.fTilt, k);
    zoom = Mix(src.fZoom, dst.fZoom, k);
    interpolateFrame(k);
    zNear = -10.0f;
    zFar = 100.0f;
    // Phases in a half turn over this transition, for example 90 degrees at progress 0.5; the
    // sphere case below adds it to the texture rotation.
    if (mount == vqFISHEYE_MOUNT_MODE_0 && src.enModel == vqFISHEYE_MODEL_SPHERE &&
        dst.enModel == vqFISHEYE_MODEL_PANORAMA)
      extra = 180.0f * k;
  }

  Pipeline pipe;
  pipe.Scale(1, 1, 1);
  pipe.WorldPos(0, 0, 0);
  pipe.SetCamera(Vector3f(0, 0, 1), Vector3f(0, 0, 1), Vector3f(0, 1, 0));
  Vector3f tex;
  const bool azimuth = mount == vqFISHEYE_MOUNT_MODE_0 || mount == vqFISHEYE_MOUNT_MODE_1;
  switch (src.enModel) {
    case vqFISHEYE_MODEL_PANORAMA:
      pipe.Rotate(base, 0, 0);
      tex = Vector3f(0, tilt, -pan);
      break;
    case vqFISHEYE_MODEL_CYLINDER:
      if (!running) {
        // The tilt (0 to -40) unrolls the cylinder into a flat panorama.
        k = tilt / -40.0f;
        // Tilt -20 gives k = 0.5 and zoom 2.5, hence magK 0.5 in ModelPosition, so the shape and
        // the frame flatten together. The destination channel must therefore be filled even when
        // no transition runs.
        zoom = 1.0f - 3.0f * tilt / 40.0f;
        interpolateFrame(k);
        zNear = Mix(src.fNear, dst.fNear, k);
        zFar = Mix(src.fFar, dst.fFar, k);
      }
      pipe.Rotate(base, 0, 0);
      tex = Vector3f(0, 0, pan);
      break;
    case vqFISHEYE_MODEL_SPHERE:
      if (azimuth) {
        out.cullBack = !a.bTransNoCull;
        pipe.Rotate(base - tilt, 0, 0);
        tex = Vector3f(0, 0, mount == vqFISHEYE_MOUNT_MODE_1 ? pan : extra - pan);
      } else {
        pipe.Rotate(base - tilt, pan, 0);
        tex = Vector3f(0, 0, mount == vqFISHEYE_MOUNT_MODE_2 ? wallAngle : wallAngle - pan / 2);
      }
      break;
    case vqFISHEYE_MODEL_PTZ:
    case vqFISHEYE_MODEL_WIDE:
    case vqFISHEYE_MODEL_HEMISPHERE:
      pipe.Rotate(base, 0, 0);
      pipe.Scale(zoom, zoom, zoom);
      if (azimuth) {
        tex = Vector3f(0, tilt, pan);
      } else if (src.enModel != vqFISHEYE_MODEL_PTZ) {
        pipe.Rotate(180, 0, 0);
        tex = Vector3f(0, tilt, wallAngle);
      } else {
        pipe.Rotate(0, 0, 0);
        // Mount mode 3 also takes half the pan off the roll: with wall angle 0, a pan of 40 gives
        // -110 instead of -90.
        tex = Vector3f(pan, tilt, wallAngle - 90 - (mount == vqFISHEYE_MOUNT_MODE_3 ? pan / 2 : 0));
      }
      break;
    default:
      break;
  }
  vqOrthoProjInfo_S ortho;
  ortho.l = box[0];
  ortho.r = box[1];
  ortho.b = box[2];
  ortho.t = box[3];
  ortho.n = zNear;
  ortho.f = zFar;
  pipe.SetOrthographicProj(ortho);
  out.rotText.InitRotateTransform(tex.x, tex.y, tex.z);
  out.rotPos = pipe.GetWVOrthoPTrans();
  // For a resting cylinder this is the unroll fraction, not the record's fTransProgress.
  out.progress = k;
  out.zoom = zoom;
  return out;
}

Matrix4f fishRotMatrixRange(int program, vqFISHEYE_MOUNT_MODE_E mount, float pan, float tilt) {
  const bool azimuth = mount == vqFISHEYE_MOUNT_MODE_0 || mount == vqFISHEYE_MOUNT_MODE_1;
  Matrix4f r;
  // Programs 1 and 4 in mount modes 2 and 3 fall through to the last branch, while program 2 has
  // its own angles in every mount mode.
  if ((program == 1 || program == 4) && azimuth)
    r.InitRotateTransform(0, tilt, mount == vqFISHEYE_MOUNT_MODE_0 ? pan : -pan);
  else if (program == 2)
    r.InitRotateTransform(mount == vqFISHEYE_MOUNT_MODE_0 ? 0 : 180, tilt,
                          mount == vqFISHEYE_MOUNT_MODE_0 ? pan : pan + 180);
  else
    r.InitRotateTransform(pan, -tilt, -90);
  return r;
}

FishDewarpOut fishDewarpVertex(const FishChnMatrices& m, const FishDewarpParams& p,
                               const Vector3f& map, const Vector3f& postion) {
  const float alpha = 1.2f * postion.x;
  const float beta = postion.y;
  // Both models are evaluated for the same vertex and mixed, so equal source and destination
  // models make progress irrelevant. A model above 5 collapses to the centre point.
  const Vector4f a = ModelPosition(int(p.srcModel), m, p, map, alpha, beta);
  const Vector4f b = ModelPosition(int(p.dstModel), m, p, map, alpha, beta);
  FishDewarpOut out;
  const float k = p.progress;
  out.clip = Vector4f(Mix(a.x, b.x, k), Mix(a.y, b.y, k), Mix(a.z, b.z, k), Mix(a.w, b.w, k));
  const Vector4f t = m.rotText * Vector4f(map.x, map.y, map.z, 1);
  out.s = (t.x + 1) / 2;
  // Maps -1 to 1 onto 0 to 1, mirrored vertically for mount mode 0: t.y = 0.5 gives 0.25 there and
  // 0.75 otherwise.
  out.t = p.mountMode == 0 ? 1 - (t.y + 1) / 2 : (t.y + 1) / 2;
  return out;
}

// Returns four floats in static storage, which the caller must not free; an index out of range
// gets channel 0's red.
const float* fishChnColor(int chn) {
  static const float kColors[vqFISH_MAX_CHN][4] = {
      {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1},   {1, 0, 1, 1},
      {0, 1, 1, 1}, {1, 1, 1, 1}, {0.5f, 1, 0, 1}, {0.5f, 0, 1, 1}};
  if (chn < 0 || chn >= vqFISH_MAX_CHN) chn = 0;
  return kColors[chn];
}

}  // namespace vqfish
