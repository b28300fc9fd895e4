// Small value types for the fisheye passes and the mouse hit tests: 3- and 4-vectors, a
// quaternion and a 4 x 4 matrix with the usual transform builders. Angles given to the
// builders are in degrees. Matrices are stored row by row (a point is a column vector
// multiplied on the right); whoever hands one to GL transposes it.
#pragma once

namespace vqfish {

constexpr float kPi = 3.14159265358979323846f;

inline float ToRadian(float degrees) { return degrees * kPi / 180.0f; }
inline float ToDegree(float radians) { return radians * 180.0f / kPi; }

struct Vector3f {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  Vector3f() = default;
  Vector3f(float vx, float vy, float vz) : x(vx), y(vy), z(vz) {}

  Vector3f& operator+=(const Vector3f& r);
  Vector3f& operator-=(const Vector3f& r);
  Vector3f& operator*=(float f);

  float Length() const;
  // this x v
  Vector3f Cross(const Vector3f& v) const;
  // Divides by the length (a zero vector has no direction and gives NaNs).
  Vector3f& Normalize();
  // Turns the vector by angle degrees about axis: q v q* with
  // q = (axis sin(angle / 2), cos(angle / 2)). The axis is used as given.
  void Rotate(float angle, const Vector3f& axis);
};

Vector3f operator+(const Vector3f& l, const Vector3f& r);
Vector3f operator-(const Vector3f& l, const Vector3f& r);
Vector3f operator*(const Vector3f& l, float f);

struct Vector4f {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 0.0f;

  Vector4f() = default;
  Vector4f(float vx, float vy, float vz, float vw) : x(vx), y(vy), z(vz), w(vw) {}
  Vector3f to3f() const { return Vector3f(x, y, z); }
};

struct Quaternion {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;

  Quaternion() = default;
  Quaternion(float qx, float qy, float qz, float qw) : x(qx), y(qy), z(qz), w(qw) {}

  void Normalize();
  Quaternion Conjugate() const;  // (-x, -y, -z, w)
  // The angles (x, y, z), in degrees, that Matrix4f::InitRotateTransform(x, y, z) turns into
  // this rotation (the quaternion is taken as a unit quaternion).
  Vector3f ToDegrees() const;
};

Quaternion operator*(const Quaternion& l, const Quaternion& r);
// Product with the pure quaternion (v, 0).
Quaternion operator*(const Quaternion& q, const Vector3f& v);

struct vqPersProjInfo {
  float FOV = 0.0f;  // vertical field of view, degrees
  float Width = 0.0f;
  float Height = 0.0f;
  float zNear = 0.0f;
  float zFar = 0.0f;
};

struct vqOrthoProjInfo_S {
  float l = 0.0f;  // left
  float r = 0.0f;  // right
  float b = 0.0f;  // bottom
  float t = 0.0f;  // top
  float n = 0.0f;  // near
  float f = 0.0f;  // far
};

class Matrix4f {
 public:
  float m[4][4] = {};  // m[row][column]

  Matrix4f() = default;
  Matrix4f(float a00, float a01, float a02, float a03, float a10, float a11, float a12,
           float a13, float a20, float a21, float a22, float a23, float a30, float a31,
           float a32, float a33);

  void InitIdentity();
  void InitScaleTransform(float scaleX, float scaleY, float scaleZ);
  // Rz x Ry x Rx, each angle in degrees.
  void InitRotateTransform(float rotateX, float rotateY, float rotateZ);
  // Rx x Ry x Rz, each angle in degrees.
  void InitRotateTransformRE(float rotateX, float rotateY, float rotateZ);
  // The rotation matrix of a unit quaternion.
  void InitRotateTransform(const Quaternion& quat);
  void InitTranslationTransform(float x, float y, float z);
  // Rows U, V, N: N = target normalised, U = (up normalised) x N, V = N x U.
  void InitCameraTransform(const Vector3f& target, const Vector3f& up);
  void InitPersProjTransform(const vqPersProjInfo& p);
  void InitOrthoProjTransform(const vqOrthoProjInfo_S& p);

  float Determinant() const;
  // Inverts in place; a singular matrix is reported and left unchanged.
  Matrix4f& Inverse();
  Matrix4f Transpose() const;

  Matrix4f operator*(const Matrix4f& r) const;
  Vector4f operator*(const Vector4f& v) const;
};

}  // namespace vqfish
