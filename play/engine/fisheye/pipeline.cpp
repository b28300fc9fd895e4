/*
 * Turns the stored scale, rotation, position, camera and projection settings into 4 x 4 matrices
 * for column vectors, so in a product the rightmost factor acts first. The combined getters call
 * the basic ones, which also refresh the members those keep. A returned reference points at a
 * member that a later call of the same getter overwrites, so copy the matrix to keep it.
 */
#include "fisheye/pipeline.h"

namespace vqfish {

// The unit scale has to be set here, because a default Vector3f is zero and would collapse the
// world onto one point.
Pipeline::Pipeline() : m_scale(1.0f, 1.0f, 1.0f) {
  m_camera.Target = Vector3f(0.0f, 0.0f, 1.0f);
  m_camera.Up = Vector3f(0.0f, 1.0f, 0.0f);
}

void Pipeline::SetCamera(const Vector3f& pos, const Vector3f& target, const Vector3f& up) {
  m_camera.Pos = pos;
  m_camera.Target = target;
  m_camera.Up = up;
}

// Scaling acts before the move: without rotation, scale 2 and position (5, 0, 0) take (1, 0, 0) to
// (7, 0, 0).
const Matrix4f& Pipeline::GetWorldTrans() {
  Matrix4f scale, rotate, translate;
  scale.InitScaleTransform(m_scale.x, m_scale.y, m_scale.z);
  rotate.InitRotateTransform(m_rotateInfo.x, m_rotateInfo.y, m_rotateInfo.z);
  translate.InitTranslationTransform(m_worldPos.x, m_worldPos.y, m_worldPos.z);
  m_WTransformation = translate * rotate * scale;
  return m_WTransformation;
}

const Matrix4f& Pipeline::GetViewTrans() {
  Matrix4f translate, camera;
  translate.InitTranslationTransform(-m_camera.Pos.x, -m_camera.Pos.y, -m_camera.Pos.z);
  camera.InitCameraTransform(m_camera.Target, m_camera.Up);
  m_VTransformation = camera * translate;
  return m_VTransformation;
}

const Matrix4f& Pipeline::GetProjTrans() {
  m_ProjTransformation.InitPersProjTransform(m_persProjInfo);
  return m_ProjTransformation;
}

const Matrix4f& Pipeline::GetVPTrans() {
  const Matrix4f view = GetViewTrans();
  m_VPTransformation = GetProjTrans() * view;
  return m_VPTransformation;
}

const Matrix4f& Pipeline::GetWVPTrans() {
  const Matrix4f world = GetWorldTrans();
  m_WVPTransformation = GetVPTrans() * world;
  return m_WVPTransformation;
}

const Matrix4f& Pipeline::GetWVTrans() {
  const Matrix4f world = GetWorldTrans();
  m_WVTransformation = GetViewTrans() * world;
  return m_WVTransformation;
}

const Matrix4f& Pipeline::GetWPTrans() {
  const Matrix4f world = GetWorldTrans();
  m_WPTransformation = GetProjTrans() * world;
  return m_WPTransformation;
}

const Matrix4f& Pipeline::GetWVOrthoPTrans() {
  const Matrix4f world = GetWorldTrans();
  const Matrix4f view = GetViewTrans();
  Matrix4f ortho;
  ortho.InitOrthoProjTransform(m_orthoProjInfo);
  m_WVOrthoPTransformation = ortho * view * world;
  return m_WVOrthoPTransformation;
}

}  // namespace vqfish
