/*
 * Supplies the vector, quaternion and matrix arithmetic for rotations and projections. Matrices
 * are stored by row and multiply column vectors, so in A * B the right factor acts first and
 * translations sit in the last column; OpenGL reads columns first unless told to transpose. The
 * Init functions replace the whole matrix instead of adding to it, and take angles in degrees.
 * Normalize and Inverse change their object, while Transpose and the products return new values.
 * Quaternion::ToDegrees goes through a matrix, so it depends on the sign and order conventions of
 * the rotation builders.
 */
#include "fisheye/math_3d.h"

#include <cmath>
#include <cstdio>

namespace vqfish {

Vector3f& Vector3f::operator+=(const Vector3f& r) {
  x += r.x;
  y += r.y;
  z += r.z;
  return *this;
}

Vector3f& Vector3f::operator-=(const Vector3f& r) {
  x -= r.x;
  y -= r.y;
  z -= r.z;
  return *this;
}

Vector3f& Vector3f::operator*=(float f) {
  x *= f;
  y *= f;
  z *= f;
  return *this;
}

// The temporary copy takes the compound assignment, so neither operand changes.
Vector3f operator+(const Vector3f& l, const Vector3f& r) { return Vector3f(l) += r; }
Vector3f operator-(const Vector3f& l, const Vector3f& r) { return Vector3f(l) -= r; }
Vector3f operator*(const Vector3f& l, float f) { return Vector3f(l) *= f; }

float Vector3f::Length() const { return std::sqrt(x * x + y * y + z * z); }

Vector3f Vector3f::Cross(const Vector3f& v) const {
  return Vector3f(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
}

// The vector must not be zero: dividing by length 0 would turn its components into NaN.
Vector3f& Vector3f::Normalize() {
  const float len = Length();
  x /= len;
  y /= len;
  z /= len;
  return *this;
}

// Computes q v q*, in which q acts twice, hence the half angle. The axis must have length 1, or
// the vector is scaled too. Turning (1, 0, 0) by 90 degrees about z gives (0, 1, 0).
void Vector3f::Rotate(float angle, const Vector3f& axis) {
  const float half = ToRadian(angle / 2.0f);
  const float s = std::sin(half);
  const Quaternion q(axis.x * s, axis.y * s, axis.z * s, std::cos(half));
  const Quaternion r = q * (*this) * q.Conjugate();
  x = r.x;
  y = r.y;
  z = r.z;
}

void Quaternion::Normalize() {
  const float len = std::sqrt(x * x + y * y + z * z + w * w);
  x /= len;
  y /= len;
  z /= len;
  w /= len;
}

Quaternion Quaternion::Conjugate() const { return Quaternion(-x, -y, -z, w); }

// Order matters: as a rotation, l * r applies r first and then l.
Quaternion operator*(const Quaternion& l, const Quaternion& r) {
  return Quaternion(l.w * r.x + l.x * r.w + l.y * r.z - l.z * r.y,
                    l.w * r.y - l.x * r.z + l.y * r.w + l.z * r.x,
                    l.w * r.z + l.x * r.y - l.y * r.x + l.z * r.w,
                    l.w * r.w - l.x * r.x - l.y * r.y - l.z * r.z);
}

// Treats the vector as a quaternion with w = 0, which lets Rotate chain both products.
Quaternion operator*(const Quaternion& q, const Vector3f& v) {
  return q * Quaternion(v.x, v.y, v.z, 0.0f);
}

// Needs a unit quaternion, since the matrix builder does not normalise. The angles rebuild the
// same rotation through InitRotateTransform(x, y, z). A right-handed turn of 30 degrees about y
// has m20 = -0.5 and so comes back as y = -30.
Vector3f Quaternion::ToDegrees() const {
  // InitRotateTransform(x, y, z) = Rz(z) Ry(y) Rx(x) with Ry turning the other way from the
  // right-hand rule, so m20 = sin y, m21 = cos y sin x, m22 = cos y cos x,
  // m10 = sin z cos y and m00 = cos z cos y.
  Matrix4f r;
  r.InitRotateTransform(*this);
  float sy = r.m[2][0];
  // Rounding can push the sine slightly past 1, where asin would return NaN.
  if (sy > 1.0f) sy = 1.0f;
  if (sy < -1.0f) sy = -1.0f;
  const float ay = std::asin(sy);
  float ax, az;
  // Within about 0.03 degrees of +-90, cos y is so small that the atan2 arguments below would be
  // mostly rounding error.
  if (std::fabs(sy) < 0.9999999f) {
    ax = std::atan2(r.m[2][1], r.m[2][2]);
    az = std::atan2(r.m[1][0], r.m[0][0]);
  } else {
    // Gimbal lock: only x - z (or x + z) is fixed; put it all in x. With z = 0 and
    // y = +-90 degrees, m01 = -+sin x and m11 = cos x.
    az = 0.0f;
    ax = std::atan2(-r.m[0][1] * sy, r.m[1][1]);
  }
  return Vector3f(ToDegree(ax), ToDegree(ay), ToDegree(az));
}

Matrix4f::Matrix4f(float a00, float a01, float a02, float a03, float a10, float a11, float a12,
                   float a13, float a20, float a21, float a22, float a23, float a30, float a31,
                   float a32, float a33) {
  const float v[16] = {a00, a01, a02, a03, a10, a11, a12, a13,
                       a20, a21, a22, a23, a30, a31, a32, a33};
  // Arguments come row by row: a12 is v[6], and 6 / 4 = 1, 6 % 4 = 2.
  for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = v[i];
}

void Matrix4f::InitIdentity() {
  *this = Matrix4f();
  // Only the diagonal is written; the other entries rely on a default-constructed matrix being
  // zero, as in the builders below.
  m[0][0] = m[1][1] = m[2][2] = m[3][3] = 1.0f;
}

void Matrix4f::InitScaleTransform(float scaleX, float scaleY, float scaleZ) {
  *this = Matrix4f();
  m[0][0] = scaleX;
  m[1][1] = scaleY;
  m[2][2] = scaleZ;
  m[3][3] = 1.0f;
}

namespace {

Matrix4f RotX(float degrees) {
  const float c = std::cos(ToRadian(degrees)), s = std::sin(ToRadian(degrees));
  return Matrix4f(1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1);
}

// Signs are opposite to the right-hand rule: 90 degrees takes (1, 0, 0) to (0, 0, 1). ToDegrees
// assumes this, so the two must change together.
Matrix4f RotY(float degrees) {
  const float c = std::cos(ToRadian(degrees)), s = std::sin(ToRadian(degrees));
  return Matrix4f(c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1);
}

Matrix4f RotZ(float degrees) {
  const float c = std::cos(ToRadian(degrees)), s = std::sin(ToRadian(degrees));
  return Matrix4f(c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
}

}  // namespace

// Turns about x first, then y, then z.
void Matrix4f::InitRotateTransform(float rotateX, float rotateY, float rotateZ) {
  *this = RotZ(rotateZ) * RotY(rotateY) * RotX(rotateX);
}

// Same factors in reverse order, so z acts first. This is not the inverse, because the angles keep
// their signs.
void Matrix4f::InitRotateTransformRE(float rotateX, float rotateY, float rotateZ) {
  *this = RotX(rotateX) * RotY(rotateY) * RotZ(rotateZ);
}

// Assumes a unit quaternion. For 90 degrees about z, zz and wz are both 0.5, so m00 = 0, m01 = -1
// and m10 = 1.
void Matrix4f::InitRotateTransform(const Quaternion& q) {
  const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  *this = Matrix4f(1 - 2 * (yy + zz), 2 * (xy - wz), 2 * (xz + wy), 0,  //
                   2 * (xy + wz), 1 - 2 * (xx + zz), 2 * (yz - wx), 0,  //
                   2 * (xz - wy), 2 * (yz + wx), 1 - 2 * (xx + yy), 0,  //
                   0, 0, 0, 1);
}

// Moves points with w = 1; directions with w = 0 are unaffected.
void Matrix4f::InitTranslationTransform(float x, float y, float z) {
  InitIdentity();
  m[0][3] = x;
  m[1][3] = y;
  m[2][3] = z;
}

// `target` is a viewing direction, not a point, and the rows become the camera's right, up and
// forward axes. The two inputs should be perpendicular: u and v get the sine of their angle as
// length, which is 0 when they are parallel. Target (0, 0, 1) with up (0, 1, 0) gives the
// identity.
void Matrix4f::InitCameraTransform(const Vector3f& target, const Vector3f& up) {
  Vector3f n = target;
  n.Normalize();
  Vector3f u = up;
  u.Normalize();
  u = u.Cross(n);
  const Vector3f v = n.Cross(u);
  *this = Matrix4f(u.x, u.y, u.z, 0,  //
                   v.x, v.y, v.z, 0,  //
                   n.x, n.y, n.z, 0,  //
                   0, 0, 0, 1);
}

// Looks along +z: the last row copies z into w for the perspective divide. FOV is the vertical
// angle, and near must differ from far. With near 1 and far 3, m22 = 2 and m23 = -3, so z = 1 maps
// to depth -1 and z = 3 to 1.
void Matrix4f::InitPersProjTransform(const vqPersProjInfo& p) {
  const float ar = p.Width / p.Height;
  const float t = std::tan(ToRadian(p.FOV / 2.0f));
  const float range = p.zNear - p.zFar;
  *this = Matrix4f();
  m[0][0] = 1.0f / (ar * t);
  m[1][1] = 1.0f / t;
  m[2][2] = (-p.zNear - p.zFar) / range;
  m[2][3] = 2.0f * p.zFar * p.zNear / range;
  m[3][2] = 1.0f;
}

// Maps each range onto -1 to 1, so no range may be empty. With l = 0 and r = 640, x = 0 gives -1
// and x = 640 gives 1. Depth grows with +z, as in the perspective matrix.
void Matrix4f::InitOrthoProjTransform(const vqOrthoProjInfo_S& p) {
  *this = Matrix4f();
  m[0][0] = 2.0f / (p.r - p.l);
  m[0][3] = -(p.l + p.r) / (p.r - p.l);
  m[1][1] = 2.0f / (p.t - p.b);
  m[1][3] = -(p.b + p.t) / (p.t - p.b);
  m[2][2] = 2.0f / (p.f - p.n);
  m[2][3] = -(p.n + p.f) / (p.f - p.n);
  m[3][3] = 1.0f;
}

namespace {

// Cofactor expansion in double: the 2 x 2 minors of the lower two rows are shared by the
// determinant and the adjugate.
struct Minors {
  // Both arrays list column pairs in the order 01, 02, 03, 12, 13, 23, so s[i] and c[5 - i] cover
  // complementary columns.
  double s[6];  // from rows 0 and 1
  double c[6];  // from rows 2 and 3
};

// Casting the first factor makes each product double, which limits cancellation error in the
// differences.
Minors ComputeMinors(const float (&a)[4][4]) {
  Minors r;
  r.s[0] = double(a[0][0]) * a[1][1] - double(a[1][0]) * a[0][1];
  r.s[1] = double(a[0][0]) * a[1][2] - double(a[1][0]) * a[0][2];
  r.s[2] = double(a[0][0]) * a[1][3] - double(a[1][0]) * a[0][3];
  r.s[3] = double(a[0][1]) * a[1][2] - double(a[1][1]) * a[0][2];
  r.s[4] = double(a[0][1]) * a[1][3] - double(a[1][1]) * a[0][3];
  r.s[5] = double(a[0][2]) * a[1][3] - double(a[1][2]) * a[0][3];
  r.c[5] = double(a[2][2]) * a[3][3] - double(a[3][2]) * a[2][3];
  r.c[4] = double(a[2][1]) * a[3][3] - double(a[3][1]) * a[2][3];
  r.c[3] = double(a[2][1]) * a[3][2] - double(a[3][1]) * a[2][2];
  r.c[2] = double(a[2][0]) * a[3][3] - double(a[3][0]) * a[2][3];
  r.c[1] = double(a[2][0]) * a[3][2] - double(a[3][0]) * a[2][2];
  r.c[0] = double(a[2][0]) * a[3][1] - double(a[3][0]) * a[2][1];
  return r;
}

// Sums complementary minors with alternating Laplace signs. For a diagonal of 2, 3, 4, 5 only s[0]
// * c[5] = 6 * 20 = 120 remains.
double DeterminantOf(const Minors& k) {
  return k.s[0] * k.c[5] - k.s[1] * k.c[4] + k.s[2] * k.c[3] + k.s[3] * k.c[2] -
         k.s[4] * k.c[1] + k.s[5] * k.c[0];
}

}  // namespace

float Matrix4f::Determinant() const { return float(DeterminantOf(ComputeMinors(m))); }

// Divides the adjugate by the determinant, in place. A determinant of exactly 0 leaves the matrix
// as it was and only prints, so the caller cannot tell from the result.
Matrix4f& Matrix4f::Inverse() {
  const Minors k = ComputeMinors(m);
  const double det = DeterminantOf(k);
  if (det == 0.0) {
    std::printf("Matrix4f erro det=0.0!\n");
    return *this;
  }
  const double d = 1.0 / det;
  // A reference, not a copy: all sixteen results must be in r before m is overwritten.
  const auto& a = m;
  const double r[4][4] = {
      {(a[1][1] * k.c[5] - a[1][2] * k.c[4] + a[1][3] * k.c[3]) * d,
       (-a[0][1] * k.c[5] + a[0][2] * k.c[4] - a[0][3] * k.c[3]) * d,
       (a[3][1] * k.s[5] - a[3][2] * k.s[4] + a[3][3] * k.s[3]) * d,
       (-a[2][1] * k.s[5] + a[2][2] * k.s[4] - a[2][3] * k.s[3]) * d},
      {(-a[1][0] * k.c[5] + a[1][2] * k.c[2] - a[1][3] * k.c[1]) * d,
       (a[0][0] * k.c[5] - a[0][2] * k.c[2] + a[0][3] * k.c[1]) * d,
       (-a[3][0] * k.s[5] + a[3][2] * k.s[2] - a[3][3] * k.s[1]) * d,
       (a[2][0] * k.s[5] - a[2][2] * k.s[2] + a[2][3] * k.s[1]) * d},
      {(a[1][0] * k.c[4] - a[1][1] * k.c[2] + a[1][3] * k.c[0]) * d,
       (-a[0][0] * k.c[4] + a[0][1] * k.c[2] - a[0][3] * k.c[0]) * d,
       (a[3][0] * k.s[4] - a[3][1] * k.s[2] + a[3][3] * k.s[0]) * d,
       (-a[2][0] * k.s[4] + a[2][1] * k.s[2] - a[2][3] * k.s[0]) * d},
      {(-a[1][0] * k.c[3] + a[1][1] * k.c[1] - a[1][2] * k.c[0]) * d,
       (a[0][0] * k.c[3] - a[0][1] * k.c[1] + a[0][2] * k.c[0]) * d,
       (-a[3][0] * k.s[3] + a[3][1] * k.s[1] - a[3][2] * k.s[0]) * d,
       (a[2][0] * k.s[3] - a[2][1] * k.s[1] + a[2][2] * k.s[0]) * d}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = float(r[i][j]);
  return *this;
}

// For a pure rotation this equals the inverse and needs no determinant.
Matrix4f Matrix4f::Transpose() const {
  Matrix4f t;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) t.m[i][j] = m[j][i];
  return t;
}

Matrix4f Matrix4f::operator*(const Matrix4f& r) const {
  // A separate result keeps both operands intact while they are read, so a matrix may be
  // multiplied by itself.
  Matrix4f p;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      p.m[i][j] = m[i][0] * r.m[0][j] + m[i][1] * r.m[1][j] + m[i][2] * r.m[2][j] +
                  m[i][3] * r.m[3][j];
  return p;
}

Vector4f Matrix4f::operator*(const Vector4f& v) const {
  const float in[4] = {v.x, v.y, v.z, v.w};
  float out[4];
  for (int i = 0; i < 4; ++i)
    out[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2] + m[i][3] * in[3];
  return Vector4f(out[0], out[1], out[2], out[3]);
}

}  // namespace vqfish
