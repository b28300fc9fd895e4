/*
 * Holds one parameter record per layout and draws the current one frame by frame. fishCorrectInit
 * sets the intrinsic parameters and the first layout and builds the passes, fishSetMode switches
 * layouts, and fishCorrect stores the render size, applies the moves and then draws. Callers fetch
 * the current record, edit their copy and store it through fishSetParam, which turns down a copy
 * that no longer fits the layout. m_mutex guards the records and is not recursive, so code running
 * under it must not call the locking methods.
 */
#include "fisheye/FishCorrect.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fisheye/fish_rules.h"

namespace vqfish {

namespace {

// Render ranges are pixel sizes; anything a float holds is brought into int range first.
int32_t ToPixels(float v) {
  // The negated test also catches NaN, which becomes 0. Converting a float beyond int range is
  // undefined, so 3e9 gives INT32_MAX and -3e9 gives INT32_MIN.
  if (!(v > -2147483520.0f)) return v != v ? 0 : INT32_MIN;
  if (v > 2147483520.0f) return INT32_MAX;
  return int32_t(v);
}

}  // namespace

CFishCorrect::CFishCorrect() {
  fishCreateModelTable(m_modelTable);
  fishParamDefault(m_attr);
  m_refTime = std::chrono::steady_clock::now();
}

CFishCorrect::~CFishCorrect() {
  m_pCtrl.reset();  // stops the controller's thread before the records go away
  // Release pairs with Build: passes that were attached but not built are just destroyed.
  if (m_pPasses && m_bBuilt) m_pPasses->Release();
}

void CFishCorrect::SetController(std::unique_ptr<IFishEyeController> ctrl) {
  m_pCtrl = std::move(ctrl);
}

void CFishCorrect::SetPasses(std::unique_ptr<IFishEyePasses> passes) {
  m_pPasses = std::move(passes);
}

void CFishCorrect::fishParamDefault(vqFISHEYE_ATTR_S (&attrs)[vqFISHEYE_COMB_TYPE_NUM]) {
  vqfish::fishParamDefault(attrs);
}

bool CFishCorrect::ValidCombType(int combType) {
  return combType >= vqFISHEYE_COMB_TYPE_FIRST && combType <= vqFISHEYE_COMB_TYPE_LAST;
}

bool CFishCorrect::fishCorrectInit(const vqFISH_INTRIC_PARA_S& para, int combType) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_intricPara = para;
    m_initAngle.fAngle = para.fInitAngle;
    m_curCombType = combType;
    m_curMountMode = fishCombType2MountMode(combType);
    m_bPlain = fishIsPlainType(combType);
  }
  // Build runs with the mutex free, so it may call the locking methods of this object. A later
  // init changes parameters and layout but does not build again.
  if (m_pPasses && !m_bBuilt) {
    m_pPasses->Build(*this);
    m_bBuilt = true;
  }
  return true;
}

bool CFishCorrect::fishSetMode(int combType) {
  if (!ValidCombType(combType)) return m_bPlain;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_refTime = std::chrono::steady_clock::now();
  m_preMountMode = m_curMountMode;
  m_preCombType = m_curCombType;
  m_curCombType = combType;
  m_curMountMode = fishCombType2MountMode(combType);
  // The controller locks its own mutex first and this one second. SetSelectedChannel runs under
  // this one, so it must not take the controller's mutex, or two threads could deadlock.
  if (m_pCtrl) m_pCtrl->SetSelectedChannel(0);

  vqFISHEYE_ATTR_S& to = m_attr[combType];
  // A change of layout ends the pan and direction moves in both records; choosing the current
  // layout again leaves them as they are.
  if (combType != m_preCombType) {
    to.u8PanChn = 0;
    to.u8DirChn = 0;
    // Before a first layout is set, m_preCombType is vqFISHEYE_COMB_TYPE_NUM, which has no record
    // to start from.
    if (ValidCombType(m_preCombType)) {
      vqFISHEYE_ATTR_S& from = m_attr[m_preCombType];
      from.u8PanChn = 0;
      from.u8DirChn = 0;
      if (fishTransitionWanted(from, to)) fishStartTransition(from, to);
    }
  }
  m_bPlain = fishIsPlainType(combType);
  return m_bPlain;
}

// Without a valid layout *attr stays untouched, so a caller can preset enCombType to
// vqFISHEYE_COMB_TYPE_NUM and see whether a record came.
void CFishCorrect::fishGetParam(vqFISHEYE_ATTR_S* attr) {
  if (attr == nullptr || !ValidCombType(m_curCombType)) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  *attr = m_attr[m_curCombType];
}

void CFishCorrect::fishGetAttrAll(vqFISHEYE_ATTR_S* attr) {
  if (attr == nullptr) {
    std::printf("fishGetAttrAll Error %p\n", static_cast<void*>(attr));
    return;
  }
  fishGetParam(attr);
}

void CFishCorrect::fishSetAttrAll(const vqFISHEYE_ATTR_S* attr, int combType) {
  if (attr == nullptr) {
    std::printf("fishSetAttrAll Error %p\n", static_cast<const void*>(attr));
    return;
  }
  if (!ValidCombType(combType)) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_attr[combType] = *attr;
}

bool CFishCorrect::fishSetParam(const vqFISHEYE_ATTR_S* attr) {
  if (attr == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  return SetParamLocked(*attr);
}

// Needs m_mutex held. A record fetched before a layout switch fails the comparison, so it cannot
// overwrite the new layout's record.
bool CFishCorrect::SetParamLocked(const vqFISHEYE_ATTR_S& attr) {
  if (!ValidCombType(m_curCombType) || attr.enCombType != m_curCombType ||
      attr.enMountMode != m_attr[m_curCombType].enMountMode ||
      attr.u8ChnNum != m_attr[m_curCombType].u8ChnNum) {
    std::printf("fishSetParam Illegal Parameter Set!\n");
    return false;
  }
  vqFISHEYE_ATTR_S checked = attr;
  // The size comes from the last fishCorrect call and is 0 by 0 before the first.
  fishClampChannels(checked, m_eglInfo.s32Width, m_eglInfo.s32Height);
  m_attr[m_curCombType] = checked;
  return true;
}

bool CFishCorrect::fishSetInitAngle(const vqFISHEYE_INITANGLE_S& angle) {
  if (angle.fX < 0 || angle.fY < 0 || angle.fWidth < 0 || angle.fHeight < 0) {
    std::printf("Set InitAngle Illegal Para!(x,y,w,h)->(%f,%f,%f,%f)\n", angle.fX, angle.fY,
                angle.fWidth, angle.fHeight);
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (angle.enMountMode == vqFISHEYE_MOUNT_MODE_2 ||
      angle.enMountMode == vqFISHEYE_MOUNT_MODE_3) {
    m_initAngle = angle;
  } else {
    // Only mount modes 2 and 3 take a new angle; for the others a stored 30 stays 30 whatever the
    // caller passes.
    const float keep = m_initAngle.fAngle;
    m_initAngle = angle;
    m_initAngle.fAngle = keep;
  }
  return true;
}

void CFishCorrect::fishGetInitAngle(vqFISHEYE_INITANGLE_S* angle) {
  if (angle == nullptr) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  *angle = m_initAngle;
}

void CFishCorrect::fishGetEglInfo(zkEGL_INFO_S* info) {
  if (info == nullptr) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  *info = m_eglInfo;
}

void CFishCorrect::fishResetRefTime() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_refTime = std::chrono::steady_clock::now();
}

// Needs m_mutex held, as m_refTime changes under it.
double CFishCorrect::SecondsSinceRef() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_refTime).count();
}

void CFishCorrect::fishCorrect(vqIMAGE_S* image, vqFISH_OUT_INFO_S* out,
                               const vqFISH_RENDER_RANGE_S& range) {
  (void)image;  // the passes sample the view's textures
  vqFISHEYE_ATTR_S work;
  double seconds = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored ahead of the layout check, so the clamping knows the size even if no layout is set
    // yet.
    m_eglInfo.s32Width = ToPixels(range.fWidth);
    m_eglInfo.s32Height = ToPixels(range.fHeight);
    m_eglInfo.s32X = ToPixels(range.fX);
    m_eglInfo.s32Y = ToPixels(range.fY);
    if (!ValidCombType(m_curCombType)) return;
    work = m_attr[m_curCombType];
    seconds = SecondsSinceRef();
  }
  // The move works on a copy with the mutex free; the drawing below reads m_attr again, not this
  // copy.
  fishControlMove(work, seconds);
  if (!m_pPasses) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The layout may have changed while the mutex was free.
  if (!ValidCombType(m_curCombType)) return;
  if (m_bPlain) m_pPasses->Flip(*this, m_attr[m_curCombType]);
  else m_pPasses->Render(*this, m_attr[m_curCombType], out);
}

}  // namespace vqfish
