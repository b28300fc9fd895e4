// The state of one fisheye dewarping instance: one parameter record per layout, the checks
// every change goes through, the animated switch between single-window layouts and the
// continuous moves asked for by PTZ commands. Drawing and mouse handling are attached
// through two small interfaces so that this part runs without GL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fisheye/fish_attr.h"
#include "fisheye/fish_layout.h"

namespace vqfish {

class CFishCorrect;

// What the model asks of its mouse controller.
class IFishEyeController {
 public:
  virtual ~IFishEyeController() = default;
  virtual bool IsInertiaRunning() const = 0;
  // The channel that mouse moves change.
  virtual void SetSelectedChannel(uint8_t chn) = 0;
};

// The GL side of the engine: programs, meshes and passes. Every call is made with the
// owning view's GL context current.
class IFishEyePasses {
 public:
  virtual ~IFishEyePasses() = default;
  // Programs, textures and the meshes of models 0 to 10.
  virtual void Build(CFishCorrect& owner) = 0;
  virtual void Release() = 0;
  // Draws every channel of the current record; called under the model's mutex, so it must
  // not call the model's locking functions.
  virtual void Render(CFishCorrect& owner, vqFISHEYE_ATTR_S& attr, vqFISH_OUT_INFO_S* out) = 0;
  // Draws the picture undewarped (plain layouts).
  virtual void Flip(CFishCorrect& owner, const vqFISHEYE_ATTR_S& attr) = 0;
};

class CFishCorrect {
 public:
  CFishCorrect();
  ~CFishCorrect();
  CFishCorrect(const CFishCorrect&) = delete;
  CFishCorrect& operator=(const CFishCorrect&) = delete;

  // The owner attaches its controller and passes right after construction.
  void SetController(std::unique_ptr<IFishEyeController> ctrl);
  IFishEyeController* Controller() const { return m_pCtrl.get(); }
  void SetPasses(std::unique_ptr<IFishEyePasses> passes);

  static void fishParamDefault(vqFISHEYE_ATTR_S (&attrs)[vqFISHEYE_COMB_TYPE_NUM]);

  bool fishCorrectInit(const vqFISH_INTRIC_PARA_S& para, int combType);
  // Switches the layout; returns whether the new layout shows the picture undewarped.
  bool fishSetMode(int combType);
  // The current layout's record.
  void fishGetParam(vqFISHEYE_ATTR_S* attr);
  void fishGetAttrAll(vqFISHEYE_ATTR_S* attr);
  // Stores a record as the given layout's record as it is.
  void fishSetAttrAll(const vqFISHEYE_ATTR_S* attr, int combType);
  // Checks and clamps a record of the current layout and stores it; false when it is not a
  // record of the current layout.
  bool fishSetParam(const vqFISHEYE_ATTR_S* attr);
  // Applies the continuous pan and the direction move the record asks for; `seconds` is the
  // time since the last layout change or press.
  void fishControlMove(vqFISHEYE_ATTR_S& attr, double seconds);
  bool fishSetInitAngle(const vqFISHEYE_INITANGLE_S& angle);
  void fishGetInitAngle(vqFISHEYE_INITANGLE_S* angle);
  void fishGetEglInfo(zkEGL_INFO_S* info);
  // One frame: stores the render range, applies the moves, draws. Nothing is drawn while no
  // valid layout is set.
  void fishCorrect(vqIMAGE_S* image, vqFISH_OUT_INFO_S* out, const vqFISH_RENDER_RANGE_S& range);

  // A press, a wheel turn or a timer touch restarts the count of fishControlMove.
  void fishResetRefTime();

  int CurrentCombType() const { return m_curCombType; }
  int PreviousCombType() const { return m_preCombType; }
  vqFISHEYE_MOUNT_MODE_E CurrentMountMode() const { return m_curMountMode; }
  vqFISHEYE_MOUNT_MODE_E PreviousMountMode() const { return m_preMountMode; }
  bool IsPlain() const { return m_bPlain; }
  const vqFISH_INTRIC_PARA_S& IntrinsicPara() const { return m_intricPara; }
  const FishModelTable& ModelTable() const { return m_modelTable; }
  // For the passes, which run under the model's mutex.
  const zkEGL_INFO_S& EglInfo() const { return m_eglInfo; }
  const vqFISHEYE_INITANGLE_S& InitAngle() const { return m_initAngle; }

 private:
  static bool ValidCombType(int combType);
  bool SetParamLocked(const vqFISHEYE_ATTR_S& attr);
  bool ContinuousPan(vqFISHEYE_ATTR_S& attr, int chn, float sphereDivisor);
  void DirectionMove(vqFISHEYE_ATTR_S& attr);
  double SecondsSinceRef() const;

  std::mutex m_mutex;  // guards the records against concurrent drawing
  vqFISHEYE_ATTR_S m_attr[vqFISHEYE_COMB_TYPE_NUM];
  FishModelTable m_modelTable;
  std::chrono::steady_clock::time_point m_refTime;
  vqFISHEYE_MOUNT_MODE_E m_preMountMode = vqFISHEYE_MOUNT_MODE_BUTT;
  vqFISHEYE_MOUNT_MODE_E m_curMountMode = vqFISHEYE_MOUNT_MODE_BUTT;
  int m_preCombType = vqFISHEYE_COMB_TYPE_NUM;
  int m_curCombType = vqFISHEYE_COMB_TYPE_NUM;
  bool m_bPlain = false;
  vqFISHEYE_INITANGLE_S m_initAngle{};
  vqFISH_INTRIC_PARA_S m_intricPara{};
  zkEGL_INFO_S m_eglInfo{};
  std::unique_ptr<IFishEyeController> m_pCtrl;
  std::unique_ptr<IFishEyePasses> m_pPasses;
  bool m_bBuilt = false;
};

}  // namespace vqfish
