/*
 * Decides which view's outline holds the pointer by inverting the overview's projection. The
 * pointer is first scaled to the overview's viewport, then the overview model picks a routine that
 * turns that position into a direction. A view is hit when the pointer is near the view's centre
 * marker, or when the direction, rotated into the view's frame, falls inside its zoom-dependent
 * square. The formulas must agree with the vertex positions computed in fish_matrix.cpp.
 */
#include "fisheye/fish_hit.h"

#include <cmath>

#include "fisheye/fish_rules.h"
#include "fisheye/math_3d.h"

namespace vqfish {

namespace {

constexpr float kPiLiteral = 3.1415925f;      // the outline shaders' value of pi
constexpr float kThreeHalvesPi = 4.712389f;
// The overview spans -1 to 1, so the marker's full side of 0.25 is one eighth of its width.
constexpr float kCentreHalfSide = 0.125f;     // a view's centre marker, in overview units
constexpr float kPanoramaTiltSlack = 0.098174766f;  // pi / 32
constexpr float kPanoramaPanSlack = 0.39269906f;    // pi / 8
constexpr double kSinOne = 0.8414709848078965;      // sin(1): the wide model's height

Vector3f Rotate(const Matrix4f& r, const Vector3f& d) {
  const Vector4f v = r * Vector4f(d.x, d.y, d.z, 1.0f);
  return v.to3f();
}

Vector3f AxisOf(float x, float y, float z) {
  Matrix4f m;
  m.InitRotateTransform(x, y, z);
  return Rotate(m, Vector3f(0, 0, 1));
}

// The direction d, turned into the view's frame, falls inside the view's square.
bool TangentTest(float x, float y, float z, const Vector3f& d, float zoom) {
  // The sine of the angle off the view axis is the length of (m.x, m.y); its tangent is the
  // distance on a plane at unit depth. At zoom 1 the half side is 0.5, about 26.6 degrees each
  // way; at zoom 2 it is 0.25.
  Matrix4f r;
  r.InitRotateTransformRE(x, y, z);
  const Vector3f m = Rotate(r, d);
  const float half = 0.5f / zoom;
  const float t = std::tan(std::asin(std::sqrt(m.x * m.x + m.y * m.y)));
  const float phi = std::atan2(m.y, m.x);
  const float tx = t * std::cos(phi), ty = t * std::sin(phi);
  return tx >= -half && tx <= half && ty >= -half && ty <= half;
}

// Treats the radius as the sine of the angle off the lens axis. A radius above 1 makes z NaN,
// which fails the comparisons in TangentTest and so counts as a miss.
Vector3f DiscDirection(float a, float r) {
  return Vector3f(r * std::cos(a), r * std::sin(a), std::cos(std::asin(r)));
}

bool HitWide(const vqFISHEYE_CHN_ATTR_S& c, float p, float q) {
  const Vector3f axis = AxisOf(c.fPan, c.fTilt, -90.0f);
  // Dividing by sqrt(1 - y²) applies the same horizontal stretch as the wide model, so the marker
  // is compared in stretched coordinates. The vertical test adds q because the overview's y runs
  // opposite to the axis.
  if (std::fabs(axis.x / std::sqrt(1.0f - axis.y * axis.y) - p) <= kCentreHalfSide &&
      std::fabs(axis.y + q) <= kCentreHalfSide)
    return true;
  const float e = float(std::asin(-q * kSinOne));
  const float k = p * std::cos(e);
  const float a = std::atan2(e, k);
  const float r = std::sqrt(e * e + k * k);
  return TangentTest(-c.fPan, -c.fTilt, 90.0f, DiscDirection(a, r), c.fZoom);
}

bool HitPanorama(const vqFISHEYE_CHN_ATTR_S& c, float s, float t, vqFISHEYE_MOUNT_MODE_E mount) {
  // One overview width is a full turn running backwards from 270 degrees: s = 0.5 gives 90
  // degrees, and s = 0.1 gives 234, wrapped to -126 to match the range of atan2.
  float z = kThreeHalvesPi - 2.0f * kPiLiteral * s;
  // Height is linear in the sine of the angle off the axis, so the middle row, t = 0.5, is 30
  // degrees. Mount mode 1 counts from the top edge instead.
  const float e = std::asin(mount == vqFISHEYE_MOUNT_MODE_1 ? 1.0f - t : t);
  if (z > kPiLiteral) z -= 2.0f * kPiLiteral;
  const Vector3f axis = AxisOf(0.0f, c.fTilt, c.fPan);
  if (std::fabs(e - std::acos(axis.z)) <= kPanoramaTiltSlack &&
      std::fabs(z - std::atan2(axis.y, axis.x)) <= kPanoramaPanSlack)
    return true;
  const Vector3f d(std::cos(z) * std::sin(e), std::sin(z) * std::sin(e), std::cos(e));
  return TangentTest(0.0f, -c.fTilt, -c.fPan, d, c.fZoom);
}

bool HitHemisphere(const vqFISHEYE_CHN_ATTR_S& c, float p, float q,
                   vqFISHEYE_MOUNT_MODE_E mount) {
  const float a = std::atan2(-q, p);
  const float r = std::sqrt(p * p + q * q);
  Vector3f axis;
  float rx, ry, rz;
  if (mount == vqFISHEYE_MOUNT_MODE_2 || mount == vqFISHEYE_MOUNT_MODE_3) {
    axis = AxisOf(c.fPan, c.fTilt, -90.0f);
    rx = -c.fPan, ry = -c.fTilt, rz = 90.0f;
  } else if (mount == vqFISHEYE_MOUNT_MODE_1) {
    axis = AxisOf(0.0f, c.fTilt, c.fPan);
    rx = 0.0f, ry = -c.fTilt, rz = -c.fPan;
  } else {
    axis = AxisOf(0.0f, -c.fTilt, 180.0f - c.fPan);
    rx = 0.0f, ry = 180.0f - c.fTilt, rz = c.fPan;
  }
  if (std::fabs(r * std::cos(a) - axis.x) <= kCentreHalfSide &&
      std::fabs(r * std::sin(a) - axis.y) <= kCentreHalfSide)
    return true;
  return TangentTest(rx, ry, rz, DiscDirection(a, r), c.fZoom);
}

}  // namespace

int fishHitOverview(const vqFISHEYE_ATTR_S& a, float u, float v) {
  const int n = fishUsableChn(a);
  const int ov = a.u8OverviewChn;
  // Also covers the "none" index: with 4 usable channels, 9 stops here before astChn is indexed.
  if (ov >= n) return -1;
  const vqFISHEYE_CHN_ATTR_S& o = a.astChn[ov];
  // Written as a negated comparison so that NaN is rejected along with zero and negative sizes
  // before the divisions.
  if (!(o.fViewport[2] > 0.0f) || !(o.fViewport[3] > 0.0f)) return -1;
  const float s = (u - o.fViewport[0]) / o.fViewport[2];
  const float t = (v - o.fViewport[1]) / o.fViewport[3];
  // For a viewport starting at 0.5 with width 0.5, u = 0.75 gives s = 0.5 and p = 0, the
  // overview's centre.
  const float p = 2.0f * s - 1.0f, q = 2.0f * t - 1.0f;
  for (int i = 0; i < n; ++i) {
    if (i == ov) continue;
    const vqFISHEYE_CHN_ATTR_S& c = a.astChn[i];
    bool hit = false;
    switch (a.enOverviewModel) {
      case vqFISHEYE_MODEL_WIDE: hit = HitWide(c, p, q); break;
      case vqFISHEYE_MODEL_PANORAMA: hit = HitPanorama(c, s, t, a.enMountMode); break;
      case vqFISHEYE_MODEL_HEMISPHERE: hit = HitHemisphere(c, p, q, a.enMountMode); break;
      default: return -1;
    }
    if (hit) return i;
  }
  return -1;
}

}  // namespace vqfish
