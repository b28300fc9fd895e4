// The matrices and the pipeline against glm. Our matrices are stored row by row, glm's
// column by column: our m[r][c] is glm's M[c][r]. The fisheye builders are left-handed
// (the y rotation turns against the right-hand rule, the camera looks along +z), so the
// references are glm's LH builders and glm::rotate with the y angle negated.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#define GLM_FORCE_RADIANS
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "fisheye/math_3d.h"
#include "fisheye/pipeline.h"

using vqfish::Matrix4f;
using vqfish::Pipeline;
using vqfish::Quaternion;
using vqfish::Vector3f;
using vqfish::Vector4f;

namespace {

// Default tolerance for float results that went through a few sines and products.
constexpr float kTol = 2e-5f;

::testing::AssertionResult SameMatrix(const Matrix4f& ours, const glm::mat4& ref,
                                      float tol = kTol) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // Absolute for entries up to 1 and relative above that: an entry of 100 may differ by 2e-3.
      const float scale = std::max(1.0f, std::fabs(ref[c][r]));
      // The negated form makes a NaN in our matrix fail; a plain greater-than test would let it
      // pass.
      if (!(std::fabs(ours.m[r][c] - ref[c][r]) <= tol * scale))
        return ::testing::AssertionFailure()
               << "m[" << r << "][" << c << "] = " << ours.m[r][c] << ", glm " << ref[c][r];
    }
  return ::testing::AssertionSuccess();
}

// Matrices act on column vectors, so the rightmost turn comes first: normally x, then y, then z,
// and with reversed set z, then y, then x.
glm::mat4 GlmRotate(float x, float y, float z, bool reversed) {
  const glm::mat4 I(1.0f);
  const glm::mat4 rx = glm::rotate(I, glm::radians(x), glm::vec3(1, 0, 0));
  const glm::mat4 ry = glm::rotate(I, glm::radians(-y), glm::vec3(0, 1, 0));
  const glm::mat4 rz = glm::rotate(I, glm::radians(z), glm::vec3(0, 0, 1));
  return reversed ? rx * ry * rz : rz * ry * rx;
}

// Swaps the indices and keeps the meaning, so products of converted matrices can be written in the
// same order as ours.
glm::mat4 ToGlm(const Matrix4f& m) {
  glm::mat4 g;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) g[c][r] = m.m[r][c];
  return g;
}

struct Angles {
  float x, y, z;
};

// Single axes, mixed and negative angles, turns beyond 180 degrees, and y at 90 or -90, where the
// x and z axes fall together.
const Angles kAngles[] = {{0, 0, 0},       {90, 0, 0},     {0, 90, 0},     {0, 0, 90},
                          {30, 45, 60},    {-20, 170, 5},  {180, -90, 270}, {12.5f, -33, 91},
                          {359, 1, -359},  {90, 90, 0},    {0, 55, -90},   {210, 30, 180}};

TEST(Matrix4fTest, RotateTransformsMatchGlmInBothOrders) {
  for (const Angles& a : kAngles) {
    SCOPED_TRACE(testing::Message() << a.x << "," << a.y << "," << a.z);
    Matrix4f m;
    m.InitRotateTransform(a.x, a.y, a.z);
    EXPECT_TRUE(SameMatrix(m, GlmRotate(a.x, a.y, a.z, false)));
    // The same m is filled again, so a builder that left old entries in place would show up here.
    m.InitRotateTransformRE(a.x, a.y, a.z);
    EXPECT_TRUE(SameMatrix(m, GlmRotate(a.x, a.y, a.z, true)));
  }
}

TEST(Matrix4fTest, ScaleTranslationAndProductMatchGlm) {
  const glm::mat4 I(1.0f);
  const float cases[][3] = {{1, 1, 1}, {2, 3, 4}, {-1, 0.5f, 10}, {0.25f, -2, 0}};
  for (const auto& v : cases) {
    Matrix4f s, t;
    s.InitScaleTransform(v[0], v[1], v[2]);
    t.InitTranslationTransform(v[0], v[1], v[2]);
    EXPECT_TRUE(SameMatrix(s, glm::scale(I, glm::vec3(v[0], v[1], v[2]))));
    EXPECT_TRUE(SameMatrix(t, glm::translate(I, glm::vec3(v[0], v[1], v[2]))));
    Matrix4f r;
    r.InitRotateTransform(v[0] * 10, v[1] * 20, v[2] * 30);
    // Scaling acts first, then the rotation, then the translation. The case {2, 3, 4} also
    // supplies turns of 20, 60 and 120 degrees, so a product taken in the wrong order gives other
    // entries.
    EXPECT_TRUE(SameMatrix(t * r * s, ToGlm(t) * ToGlm(r) * ToGlm(s)));
  }
}

TEST(Matrix4fTest, MatrixTimesPointMatchesGlm) {
  Matrix4f m;
  m.InitRotateTransform(30, 45, 60);
  Matrix4f t;
  t.InitTranslationTransform(1, -2, 3);
  // The point is rotated first and then moved. Its w of 1 is what lets the translation take
  // effect.
  const Matrix4f mt = t * m;
  const glm::vec4 ref = ToGlm(mt) * glm::vec4(0.5f, -1.5f, 2, 1);
  const Vector4f got = mt * Vector4f(0.5f, -1.5f, 2, 1);
  EXPECT_NEAR(got.x, ref.x, kTol);
  EXPECT_NEAR(got.y, ref.y, kTol);
  EXPECT_NEAR(got.z, ref.z, kTol);
  EXPECT_NEAR(got.w, ref.w, kTol);
}

TEST(Matrix4fTest, CameraTransformIsLeftHandedLookAt) {
  struct Case {
    Vector3f target, up;
  };
  // The second case has a target and an up vector that are not of unit length, so the builder has
  // to normalise them. The last one looks along a tilted direction with an up vector at right
  // angles to it.
  const Case cases[] = {{{0, 0, 1}, {0, 1, 0}},
                        {{0, 0, 5}, {0, 3, 0}},
                        {{1, 0, 0}, {0, 1, 0}},
                        {{0, 0, -1}, {0, 1, 0}},
                        {{1, 1, 0}, {0, 0, 1}},
                        {{0.3f, -0.4f, 0.8660254f}, {0, 0.9079593f, 0.4190581f}}};
  for (const Case& c : cases) {
    Matrix4f m;
    m.InitCameraTransform(c.target, c.up);
    const glm::vec3 t(c.target.x, c.target.y, c.target.z), up(c.up.x, c.up.y, c.up.z);
    // The camera builder takes no position, so the reference eye sits at the origin and the target
    // serves as a direction.
    EXPECT_TRUE(SameMatrix(m, glm::lookAtLH(glm::vec3(0), t, up)))
        << c.target.x << "," << c.target.y << "," << c.target.z;
  }
}

TEST(Matrix4fTest, ProjectionsMatchGlmLeftHandedMinusOneToOne) {
  const vqfish::vqPersProjInfo pers[] = {
      {60, 640, 480, 1, 100}, {90, 1920, 1080, 0.1f, 1000}, {30, 1, 1, 2, 3}};
  for (const auto& p : pers) {
    Matrix4f m;
    m.InitPersProjTransform(p);
    // Our FOV is in degrees, while glm takes radians and the aspect ratio in place of width and
    // height.
    EXPECT_TRUE(SameMatrix(
        m, glm::perspectiveLH_NO(glm::radians(p.FOV), p.Width / p.Height, p.zNear, p.zFar)));
  }
  // The last case has its bottom at 480 and its top at 0, which turns y over as window coordinates
  // do.
  const vqfish::vqOrthoProjInfo_S ortho[] = {{-1, 1, -1, 1, -10, 100},
                                             {-1.5f, 1.5f, -1.4f, 1.4f, -10, 100},
                                             {0, 640, 480, 0, 0.5f, 2}};
  for (const auto& o : ortho) {
    Matrix4f m;
    m.InitOrthoProjTransform(o);
    EXPECT_TRUE(SameMatrix(m, glm::orthoLH_NO(o.l, o.r, o.b, o.t, o.n, o.f)));
  }
}

TEST(Matrix4fTest, DeterminantAndInverseMatchGlm) {
  // The first is triangular with determinant 2 * 3 * 4 = 24. The third only swaps x with y and z
  // with w: its diagonal is all zero although its determinant is 1, which catches an inverse that
  // divides by diagonal entries.
  const Matrix4f cases[] = {
      Matrix4f(2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1),
      Matrix4f(1, 2, 3, 4, 5, 6, 7, 8, 2, 6, 4, 8, 3, 1, 1, 2),
      Matrix4f(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0),
      Matrix4f(4, 7, 2, 3, 0, 5, 1, 9, 3, 3, 8, 1, 6, 2, 7, 5),
  };
  for (const Matrix4f& c : cases) {
    const glm::mat4 g = ToGlm(c);
    EXPECT_NEAR(c.Determinant(), glm::determinant(g), 1e-3f);
    // Inverse works in place, so a copy is inverted and the table entry stays as it was.
    Matrix4f inv = c;
    inv.Inverse();
    EXPECT_TRUE(SameMatrix(inv, glm::inverse(g), 1e-4f));
  }
  // Composite transforms, as the passes build them.
  Pipeline p;
  p.Scale(2, 2, 2);
  p.Rotate(30, 40, 50);
  p.WorldPos(1, 2, 3);
  Matrix4f w = p.GetWorldTrans();
  const glm::mat4 gw = ToGlm(w);
  // Has to come before the Inverse call below, which overwrites w. The scale of 2 on three axes
  // makes the determinant 8; rotation and translation leave it alone.
  EXPECT_NEAR(w.Determinant(), glm::determinant(gw), 1e-3f);
  EXPECT_TRUE(SameMatrix(w.Inverse(), glm::inverse(gw), 1e-4f));
}

TEST(Matrix4fTest, SingularInverseIsReportedAndLeavesTheMatrix) {
  // The second matrix has a row that is twice another, and the third a zero z row.
  const Matrix4f singular[] = {Matrix4f(),
                               Matrix4f(1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 1, 1, 1),
                               Matrix4f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1)};
  for (const Matrix4f& s : singular) {
    Matrix4f m = s;
    // An exact comparison with zero works because these small whole numbers multiply and add
    // without rounding.
    EXPECT_EQ(m.Determinant(), 0.0f);
    // The report goes to standard output, so it is captured around the single call. The text
    // looked for below must match the library's message letter for letter.
    testing::internal::CaptureStdout();
    m.Inverse();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Matrix4f erro det=0.0!"),
              std::string::npos);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(m.m[r][c], s.m[r][c]);
  }
}

TEST(Matrix4fTest, EdgeCasesOfTheRotations) {
  Matrix4f m;
  m.InitRotateTransform(0, 0, 90);
  Vector4f v = m * Vector4f(1, 0, 0, 1);
  EXPECT_NEAR(v.x, 0, 1e-6);
  EXPECT_NEAR(v.y, 1, 1e-6);
  EXPECT_NEAR(v.z, 0, 1e-6);

  // The y rotation turns x towards +z.
  m.InitRotateTransform(0, 90, 0);
  v = m * Vector4f(1, 0, 0, 1);
  EXPECT_NEAR(v.z, 1, 1e-6);

  // With x and y both at 90 degrees the two orders give clearly different matrices. This guards
  // against both builders using the same order.
  Matrix4f a, b;
  a.InitRotateTransformRE(90, 90, 0);
  b.InitRotateTransform(90, 90, 0);
  float diff = 0;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) diff = std::max(diff, std::fabs(a.m[r][c] - b.m[r][c]));
  EXPECT_GT(diff, 0.5f);
}

TEST(Vector3fTest, CrossNormalizeAndRotateMatchGlm) {
  const Vector3f vs[] = {{1, 0, 0}, {0, 2, 0}, {1, 2, 3}, {-0.5f, 4, 0.25f}};
  // All of unit length, as glm::angleAxis needs; the last is 0.2304 + 0.36 + 0.4096 = 1.
  const Vector3f axes[] = {{0, 0, 1}, {1, 0, 0}, {0.6f, 0.8f, 0}, {0.48f, 0.6f, 0.64f}};
  const float angles[] = {0, 90, -45, 180, 33.3f};
  for (const Vector3f& v : vs) {
    const glm::vec3 gv(v.x, v.y, v.z);
    for (const Vector3f& ax : axes) {
      const glm::vec3 ga(ax.x, ax.y, ax.z);
      const Vector3f c = v.Cross(ax);
      const glm::vec3 gc = glm::cross(gv, ga);
      EXPECT_NEAR(c.x, gc.x, kTol);
      EXPECT_NEAR(c.y, gc.y, kTol);
      EXPECT_NEAR(c.z, gc.z, kTol);
      for (float angle : angles) {
        // Rotate changes the vector itself, so each angle starts from a new copy of v.
        Vector3f r = v;
        r.Rotate(angle, ax);
        // The angle keeps its sign here: turning a vector about an axis follows the right-hand
        // rule, unlike the y angle of the matrix builders.
        const glm::vec3 gr = glm::angleAxis(glm::radians(angle), ga) * gv;
        EXPECT_NEAR(r.x, gr.x, 1e-4f) << angle;
        EXPECT_NEAR(r.y, gr.y, 1e-4f) << angle;
        EXPECT_NEAR(r.z, gr.z, 1e-4f) << angle;
      }
    }
    Vector3f n = v;
    n.Normalize();
    const glm::vec3 gn = glm::normalize(gv);
    EXPECT_NEAR(n.x, gn.x, kTol);
    EXPECT_NEAR(n.y, gn.y, kTol);
    EXPECT_NEAR(n.z, gn.z, kTol);
  }
}

TEST(QuaternionTest, ProductConjugateAndMatrixMatchGlm) {
  // Ours are written x, y, z, w, whereas glm's constructor takes w first. All five have unit
  // length up to rounding, which the comparison of the matrices relies on.
  const Quaternion qs[] = {{0, 0, 0, 1},
                           {0.7071068f, 0, 0, 0.7071068f},
                           {0.1f, 0.2f, 0.3f, 0.9273618f},
                           {-0.5f, 0.5f, -0.5f, 0.5f},
                           {0.3f, -0.6f, 0.2f, 0.7141428f}};
  for (const Quaternion& a : qs) {
    const glm::quat ga(a.w, a.x, a.y, a.z);
    Matrix4f m;
    m.InitRotateTransform(a);
    // The matrix from a quaternion follows glm without a sign change, unlike the one built from
    // three angles.
    EXPECT_TRUE(SameMatrix(m, glm::mat4_cast(ga), 1e-5f));
    const Quaternion c = a.Conjugate();
    EXPECT_EQ(c.x, -a.x);
    EXPECT_EQ(c.w, a.w);
    for (const Quaternion& b : qs) {
      const Quaternion p = a * b;
      const glm::quat gp = ga * glm::quat(b.w, b.x, b.y, b.z);
      EXPECT_NEAR(p.x, gp.x, kTol);
      EXPECT_NEAR(p.y, gp.y, kTol);
      EXPECT_NEAR(p.z, gp.z, kTol);
      EXPECT_NEAR(p.w, gp.w, kTol);
    }
    // Product with a vector is the product with (v, 0).
    const Quaternion pv = a * Vector3f(1, 2, 3);
    const glm::quat gpv = ga * glm::quat(0, 1, 2, 3);
    EXPECT_NEAR(pv.x, gpv.x, kTol);
    EXPECT_NEAR(pv.w, gpv.w, kTol);
  }
  // The length is sqrt(30), about 5.477, so x becomes about 0.183 and w about 0.730.
  Quaternion n(1, 2, 3, 4);
  n.Normalize();
  const glm::quat gn = glm::normalize(glm::quat(4, 1, 2, 3));
  EXPECT_NEAR(n.x, gn.x, kTol);
  EXPECT_NEAR(n.w, gn.w, kTol);
}

TEST(QuaternionTest, ToDegreesGivesTheAnglesOfTheSameRotation) {
  const Quaternion qs[] = {{0, 0, 0, 1},
                           {0.7071068f, 0, 0, 0.7071068f},
                           {0, 0.3826834f, 0, 0.9238795f},
                           {0.1f, 0.2f, 0.3f, 0.9273618f},
                           {0.3f, -0.6f, 0.2f, 0.7141428f}};
  for (const Quaternion& q : qs) {
    // The angles are judged by the matrix they build, since different triples can describe the
    // same rotation. This also ties ToDegrees to the order and the negated y of
    // InitRotateTransform.
    const Vector3f d = q.ToDegrees();
    Matrix4f fromAngles, fromQuat;
    fromAngles.InitRotateTransform(d.x, d.y, d.z);
    fromQuat.InitRotateTransform(q);
    EXPECT_TRUE(SameMatrix(fromAngles, ToGlm(fromQuat), 1e-5f));
  }
  // Straight up or down the x and z turns share one axis.
  const Angles locked[] = {{30, 90, 0}, {30, -90, 20}, {-70, 90, 45}, {0, -90, 0}};
  for (const Angles& a : locked) {
    SCOPED_TRACE(testing::Message() << a.x << "," << a.y << "," << a.z);
    const glm::quat gq = glm::quat_cast(GlmRotate(a.x, a.y, a.z, false));
    const Vector3f d = Quaternion(gq.x, gq.y, gq.z, gq.w).ToDegrees();
    Matrix4f fromAngles;
    fromAngles.InitRotateTransform(d.x, d.y, d.z);
    EXPECT_TRUE(SameMatrix(fromAngles, GlmRotate(a.x, a.y, a.z, false), 1e-3f));
  }
  // A quarter turn about z: sine and cosine of 45 degrees in z and w. Here the angles are
  // unambiguous and can be checked directly.
  const Vector3f d = Quaternion(0, 0, 0.7071068f, 0.7071068f).ToDegrees();
  EXPECT_NEAR(d.z, 90, 1e-3);
  EXPECT_NEAR(d.x, 0, 1e-3);
}

// One full set of pipeline settings. Position and rotation belong to the object, and camTarget is
// a direction seen from camPos, not a point in the world.
struct PipelineCase {
  float scale[3], pos[3], rot[3];
  Vector3f camPos, camTarget, camUp;
  vqfish::vqPersProjInfo pers;
  vqfish::vqOrthoProjInfo_S ortho;
};

TEST(PipelineTest, EveryProductMatchesGlm) {
  const PipelineCase cases[] = {
      // the passes' set-up: scale 1, camera at (0, 0, 1) looking along +z
      {{1, 1, 1}, {0, 0, 0}, {180, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0},
       {60, 640, 480, 1, 100}, {-1, 1, -1, 1, -10, 100}},
      {{2, 2, 2}, {0, 0, 0}, {150, 30, -45}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0},
       {90, 1280, 720, 0.5f, 50}, {-1.5f, 1.5f, -1.4f, 1.4f, -10, 100}},
      {{1, 0.5f, 3}, {1, -2, 5}, {10, 20, 30}, {3, 2, -4}, {1, 0, 0}, {0, 1, 0},
       {45, 800, 600, 1, 1000}, {0, 800, 0, 600, -1, 1}},
  };
  for (const PipelineCase& c : cases) {
    Pipeline p;
    p.Scale(c.scale[0], c.scale[1], c.scale[2]);
    p.WorldPos(c.pos[0], c.pos[1], c.pos[2]);
    p.Rotate(c.rot[0], c.rot[1], c.rot[2]);
    p.SetCamera(c.camPos, c.camTarget, c.camUp);
    p.SetPerspectiveProj(c.pers);
    p.SetOrthographicProj(c.ortho);

    const glm::mat4 I(1.0f);
    // The object is scaled, then turned, then moved, all in its own setting and before the camera
    // comes in.
    const glm::mat4 W = glm::translate(I, glm::vec3(c.pos[0], c.pos[1], c.pos[2])) *
                        GlmRotate(c.rot[0], c.rot[1], c.rot[2], false) *
                        glm::scale(I, glm::vec3(c.scale[0], c.scale[1], c.scale[2]));
    const glm::vec3 eye(c.camPos.x, c.camPos.y, c.camPos.z);
    // Adding the eye turns the direction into the point that lookAtLH expects. The third case,
    // with the camera off the origin, would fail if the target were taken as a point.
    const glm::mat4 V = glm::lookAtLH(
        eye, eye + glm::vec3(c.camTarget.x, c.camTarget.y, c.camTarget.z),
        glm::vec3(c.camUp.x, c.camUp.y, c.camUp.z));
    const glm::mat4 P = glm::perspectiveLH_NO(glm::radians(c.pers.FOV),
                                              c.pers.Width / c.pers.Height, c.pers.zNear,
                                              c.pers.zFar);
    const glm::mat4 O =
        glm::orthoLH_NO(c.ortho.l, c.ortho.r, c.ortho.b, c.ortho.t, c.ortho.n, c.ortho.f);

    EXPECT_TRUE(SameMatrix(p.GetWorldTrans(), W));
    EXPECT_TRUE(SameMatrix(p.GetViewTrans(), V));
    EXPECT_TRUE(SameMatrix(p.GetProjTrans(), P));
    // The combined products use 1e-4, since each further multiplication adds rounding.
    EXPECT_TRUE(SameMatrix(p.GetVPTrans(), P * V, 1e-4f));
    EXPECT_TRUE(SameMatrix(p.GetWVPTrans(), P * V * W, 1e-4f));
    EXPECT_TRUE(SameMatrix(p.GetWVTrans(), V * W, 1e-4f));
    EXPECT_TRUE(SameMatrix(p.GetWPTrans(), P * W, 1e-4f));
    // The orthographic matrix takes the place of the perspective one here, so both projections can
    // be set on one pipeline without disturbing each other.
    EXPECT_TRUE(SameMatrix(p.GetWVOrthoPTrans(), O * V * W, 1e-4f));
  }
}

TEST(PipelineTest, GettersFollowLaterSettings) {
  Pipeline p;
  // Taken by value, so it keeps the first result when the scale changes.
  const Matrix4f before = p.GetWorldTrans();
  p.Scale(3, 3, 3);
  const Matrix4f& after = p.GetWorldTrans();
  EXPECT_FLOAT_EQ(before.m[0][0], 1.0f);
  EXPECT_FLOAT_EQ(after.m[0][0], 3.0f);
  p.WorldPos(0, 0, 7);
  // Translation sits in the last column of our rows. It reads 7 and not 21 although the scale is
  // still 3, because the translation is applied after the scaling.
  EXPECT_FLOAT_EQ(p.GetWorldTrans().m[2][3], 7.0f);
}

}  // namespace
