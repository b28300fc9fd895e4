// Composes world, view and projection matrices from scale, position, rotation, camera and
// projection settings. Every getter recomputes from the current settings, keeps the result
// and returns it.
#pragma once

#include "fisheye/math_3d.h"

namespace vqfish {

class Pipeline {
 public:
  Pipeline();

  void Scale(float x, float y, float z) { m_scale = Vector3f(x, y, z); }
  void WorldPos(float x, float y, float z) { m_worldPos = Vector3f(x, y, z); }
  // Degrees, applied as Matrix4f::InitRotateTransform.
  void Rotate(float x, float y, float z) { m_rotateInfo = Vector3f(x, y, z); }
  void SetCamera(const Vector3f& pos, const Vector3f& target, const Vector3f& up);
  void SetPerspectiveProj(const vqPersProjInfo& p) { m_persProjInfo = p; }
  void SetOrthographicProj(const vqOrthoProjInfo_S& p) { m_orthoProjInfo = p; }

  // translation x rotation x scale
  const Matrix4f& GetWorldTrans();
  // camera (target, up) x translation by minus the camera position
  const Matrix4f& GetViewTrans();
  // perspective projection
  const Matrix4f& GetProjTrans();
  // perspective x view
  const Matrix4f& GetVPTrans();
  // perspective x view x world
  const Matrix4f& GetWVPTrans();
  // view x world
  const Matrix4f& GetWVTrans();
  // perspective x world
  const Matrix4f& GetWPTrans();
  // orthographic x view x world
  const Matrix4f& GetWVOrthoPTrans();

 private:
  Vector3f m_scale;
  Vector3f m_worldPos;
  Vector3f m_rotateInfo;
  struct {
    Vector3f Pos;
    Vector3f Target;
    Vector3f Up;
  } m_camera;
  vqPersProjInfo m_persProjInfo;
  vqOrthoProjInfo_S m_orthoProjInfo;

  Matrix4f m_WTransformation;
  Matrix4f m_VTransformation;
  Matrix4f m_ProjTransformation;
  Matrix4f m_VPTransformation;
  Matrix4f m_WVPTransformation;
  Matrix4f m_WVTransformation;
  Matrix4f m_WPTransformation;
  Matrix4f m_WVOrthoPTransformation;
};

}  // namespace vqfish
