/*
 * Turns pointer, wheel and PTZ input into edits of the current fisheye record. A typical handler
 * locks m_mutex, fetches the record into m_work, edits it and stores it through the model, which
 * refuses it if the layout changed meanwhile. A press picks two channels: the pressed one, whose
 * viewport and model interpret the drag, and the selected one, whose view changes. A release after
 * a fast enough move hands speed and step count to the inertia thread, which pans on until the
 * speed runs out, a new drag starts or the flick is cancelled.
 */
#include "fisheye/FishEyeCtrl.h"

#include <sched.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fisheye/fish_hit.h"
#include "fisheye/fish_rules.h"
#include "fisheye/fish_thread.h"

namespace vqfish {

namespace {

constexpr float kPiLiteral = 3.1415925f;
constexpr float kFullZoom = 4.0f;         // a double-clicked stretched sphere zooms to this
constexpr float kSphereClickTilt = 55.0f;  // tilt per unit of pointer distance
constexpr float kWallClickTilt = 10.0f;
constexpr float kDragFactor = 0.2f;        // degrees per pixel of the generic drag
// In degrees: at kDragFactor, a sideways move of more than 20 pixels leaves a cylinder's tilt
// alone.
constexpr float kCylinderTiltSkip = 4.0f;

bool IsWallMount(vqFISHEYE_MOUNT_MODE_E m) {
  return m == vqFISHEYE_MOUNT_MODE_2 || m == vqFISHEYE_MOUNT_MODE_3;
}

// The integer remainder modulo 360 that keeps the sign.
float IntMod360(float x) {
  // Converting a float outside int range is undefined, so such values and NaN give 0. The fraction
  // is dropped: 725.9 gives 5 and -725.9 gives -5.
  if (!std::isfinite(x) || std::fabs(x) > 2.0e9f) return 0.0f;
  return float(int(x) % 360);
}

vqFISHEYE_TIME_S WallNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return {int64_t(tv.tv_sec), int64_t(tv.tv_usec)};
}

// Position of (u, v) in a viewport as fractions (f across, g up).
void InViewport(const vqFISHEYE_CHN_ATTR_S& c, float u, float v, float* f, float* g) {
  *f = c.fViewport[2] > 0 ? (u - c.fViewport[0]) / c.fViewport[2] : 0.0f;
  *g = c.fViewport[3] > 0 ? (v - c.fViewport[1]) / c.fViewport[3] : 0.0f;
}

float Degrees(float radians) { return radians * 180.0f / kPiLiteral; }

}  // namespace

CFishEyeCtrl::CFishEyeCtrl(CFishCorrect& owner, vq::IClock& clock)
    : m_owner(owner), m_clock(clock) {
  // This value marks m_work as holding no record. The thread starts last, when the members it uses
  // are ready.
  m_work.enCombType = vqFISHEYE_COMB_TYPE_NUM;
  MouseReleaseThreadInit();
}

CFishEyeCtrl::~CFishEyeCtrl() { MouseReleaseThreadDeInit(); }

void CFishEyeCtrl::MouseReleaseThreadInit() {
  if (m_threadStarted) return;
  // Set before the thread exists, because Run ends as soon as it reads false.
  m_run.store(true);
  if (FishEye::CreateThread(&CFishEyeCtrl::ThreadMain, this, &m_thread,
                            kFishInertiaPriority) != 0) {
    std::printf("fisheye inertia thread: no raised priority, running at normal priority\n");
    if (FishEye::CreateThread(&CFishEyeCtrl::ThreadMain, this, &m_thread, 0) != 0) {
      std::printf("fisheye inertia thread could not be started\n");
      m_run.store(false);
      return;
    }
  }
  m_threadStarted = true;
}

void CFishEyeCtrl::MouseReleaseThreadDeInit() {
  if (!m_threadStarted) return;
  // The flag is cleared before the wake-up, so the woken thread finds it false and leaves instead
  // of waiting again.
  m_run.store(false);
  m_wake.SetEvent();
  FishEye::WaitExitThread(m_thread);
  m_threadStarted = false;
}

int CFishEyeCtrl::InertiaThreadPolicy() const {
  if (!m_threadStarted) return -1;
  int policy = -1;
  sched_param param{};
  if (pthread_getschedparam(m_thread, &policy, &param) != 0) return -1;
  return policy;
}

void* CFishEyeCtrl::ThreadMain(void* self) {
  static_cast<CFishEyeCtrl*>(self)->Run();
  return nullptr;
}

void CFishEyeCtrl::Run() {
  while (m_run.load()) {
    if (!m_inertia.load()) {
      // A flick or a stop request ends the wait early; otherwise the flags are looked at again
      // after 100 ms.
      m_clock.WaitEventUntil(m_wake, m_clock.NowMs() + kFishInertiaIdleMs);
      continue;
    }
    RunInertia();
  }
}

void CFishEyeCtrl::RunInertia() {
  // The wake-up that started this flick may still be pending; it must not cut the first step.
  m_wake.ResetEvent();
  float sign, d;
  unsigned flick;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    flick = m_flick;
    sign = m_dx > 0 ? 1.0f : -1.0f;
    // The speed falls in equal parts. A last move of 20 pixels gives speed 2 and d = 0.02, so the
    // steps add 1.98, 1.96 and so on down to 0, about 99 degrees within a second.
    d = m_speed / float(kFishInertiaSteps);
  }
  while (m_run.load()) {
    m_clock.WaitEventUntil(m_wake, m_clock.NowMs() + kFishInertiaStepMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flick number catches a press and release that both fell within one wait, when the other
    // flags look unchanged.
    if (!m_run.load() || !m_inertia.load() || m_dragging.load() || m_steps <= 0 ||
        flick != m_flick)
      break;
    --m_steps;
    m_speed = std::max(0.0f, m_speed - d);
    // Repeated subtraction can leave a small rounding rest, which the last step must not add.
    if (m_steps == 0 && m_speed < d) m_speed = 0.0f;
    vqFISHEYE_ATTR_S rec;
    rec.enCombType = vqFISHEYE_COMB_TYPE_NUM;
    m_owner.fishGetParam(&rec);
    const int sel = m_selChn.load();
    if (rec.enCombType == vqFISHEYE_COMB_TYPE_NUM || sel >= fishUsableChn(rec)) break;
    vqFISHEYE_CHN_ATTR_S& c = rec.astChn[sel];
    // Dragging a panorama to the right lowers fPan, so its flick runs with the opposite sign.
    const float s = c.enModel == vqFISHEYE_MODEL_PANORAMA ? -sign : sign;
    c.fPan += s * m_speed;
    m_owner.fishSetParam(&rec);
    if (m_steps == 0) break;
  }
  // Leaving the loop has released its lock, so m_mutex can be taken again here.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (flick != m_flick) return;  // a new flick began meanwhile and runs next
  m_dx = m_dy = 0.0f;
  m_speed = 0.0f;
  m_steps = 0;
  m_inertia.store(false);
}

// Needs m_mutex held. The marker is set first because fishGetParam leaves m_work untouched without
// a layout, and an old record would pass for a fresh one.
bool CFishEyeCtrl::FetchLocked() {
  m_work.enCombType = vqFISHEYE_COMB_TYPE_NUM;
  m_owner.fishGetParam(&m_work);
  return m_work.enCombType != vqFISHEYE_COMB_TYPE_NUM && fishUsableChn(m_work) > 0;
}

// Needs m_mutex held and a fetched m_work. m_selChn decides the selection and overwrites the
// record's own field.
void CFishEyeCtrl::StoreLocked() {
  m_work.u8SelChn = m_selChn.load();
  m_owner.fishSetParam(&m_work);
}

void CFishEyeCtrl::MarkActionAndStoreLocked() {
  m_work.bOutlineShow = 1;
  m_work.u8HighlightChn = m_selChn.load();
  m_work.stActionTime = WallNow();
  StoreLocked();
}

// Searches m_work, so a fetch must come first. Edges count as inside and the first match wins, so
// a shared edge belongs to the lower channel.
int CFishEyeCtrl::ChannelAt(float u, float v) const {
  const int n = fishUsableChn(m_work);
  for (int i = 0; i < n; ++i) {
    const float* vp = m_work.astChn[i].fViewport;
    if (u >= vp[0] && u <= vp[0] + vp[2] && v >= vp[1] && v <= vp[1] + vp[3]) return i;
  }
  return -1;
}

void CFishEyeCtrl::mousePressEvent(const vqFISHEYE_CTRL_INFO_S& ev) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!ev.bLeftPressed) {
    m_dragging.store(false);
    return;
  }
  if (!FetchLocked()) return;
  m_lastX = ev.fX;
  m_lastY = ev.fY;
  m_dragging.store(true);
  if (!(ev.fWinWidth > 0) || !(ev.fWinHeight > 0)) return;
  // Window y grows downwards and viewport y upwards, hence the flip.
  const float u = ev.fX / ev.fWinWidth, v = 1.0f - ev.fY / ev.fWinHeight;

  const int n = fishUsableChn(m_work);
  for (int i = 0; i < n; ++i) {
    // A channel in full view takes the press wherever it lands, ahead of the init angle and the
    // overview.
    if (m_work.astChn[i].bFullView) {
      m_pressChn.store(uint8_t(i));
      m_selChn.store(uint8_t(i));
      return;
    }
  }
  m_owner.fishGetInitAngle(&m_initAngle);
  if (m_initAngle.bEnable) {
    const bool inside = ev.fX >= m_initAngle.fX && ev.fX <= m_initAngle.fX + m_initAngle.fWidth &&
                        ev.fY >= m_initAngle.fY && ev.fY <= m_initAngle.fY + m_initAngle.fHeight;
    // While the init angle is being set, only a press inside its rectangle starts a drag.
    m_dragging.store(inside);
  } else {
    // A press outside the viewports keeps the earlier channels, and the drag goes on with them.
    const int chn = ChannelAt(u, v);
    if (chn >= 0) {
      m_pressChn.store(uint8_t(chn));
      m_selChn.store(uint8_t(chn));
    }
    if (m_work.enOverviewModel != vqFISHEYE_MODEL_NUM && chn >= 0 &&
        chn == m_work.u8OverviewChn) {
      // On the overview the pressed channel stays the overview, while the selection moves to the
      // window hit there; dragging in the overview then steers that window.
      const int hit = fishHitOverview(m_work, u, v);
      if (hit >= 0) m_selChn.store(uint8_t(hit));
    }
  }
  if (m_dragging.load()) MarkActionAndStoreLocked();
}

void CFishEyeCtrl::mouseMoveEvent(const vqFISHEYE_CTRL_INFO_S& ev) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_dragging.load() || !FetchLocked()) return;
  const float x0 = m_lastX, y0 = m_lastY, x1 = ev.fX, y1 = ev.fY;
  // Only the latest move is kept, so the flick speed depends on the motion just before the
  // release.
  m_dx = x1 - x0;
  m_dy = y1 - y0;
  m_lastX = x1;
  m_lastY = y1;

  if (m_initAngle.bEnable) {
    const float cx = m_initAngle.fX + m_initAngle.fWidth / 2.0f;
    const float cy = m_initAngle.fY + m_initAngle.fHeight / 2.0f;
    // The angle grows by the turn around the rectangle's centre. Going from right of the centre to
    // straight below it adds 90 degrees, as y grows downwards.
    m_initAngle.fAngle += Degrees(std::atan2(y1 - cy, x1 - cx) - std::atan2(y0 - cy, x0 - cx));
    m_owner.fishSetInitAngle(m_initAngle);
    // With no last move left, the release starts no flick.
    m_dx = m_dy = 0.0f;
    MarkActionAndStoreLocked();
    return;
  }
  const int n = fishUsableChn(m_work);
  const int pressed = m_pressChn.load(), sel = m_selChn.load();
  // The channel numbers may date from a layout with more windows.
  if (pressed >= n || sel >= n || !(ev.fWinWidth > 0) || !(ev.fWinHeight > 0)) return;
  const vqFISHEYE_CHN_ATTR_S& p = m_work.astChn[pressed];
  vqFISHEYE_CHN_ATTR_S& c = m_work.astChn[sel];
  const vqFISHEYE_MOUNT_MODE_E mount = m_work.enMountMode;
  float f0, g0, f1, g1;
  InViewport(p, x0 / ev.fWinWidth, 1.0f - y0 / ev.fWinHeight, &f0, &g0);
  InViewport(p, x1 / ev.fWinWidth, 1.0f - y1 / ev.fWinHeight, &f1, &g1);
  // Puts the origin at the viewport's centre, with -1 and 1 at its edges.
  const float X0 = 2 * f0 - 1, Y0 = 2 * g0 - 1, X1 = 2 * f1 - 1, Y1 = 2 * g1 - 1;

  if (p.enModel == vqFISHEYE_MODEL_PANORAMA) {
    // The full viewport width stands for 360 degrees, so a drag over a quarter of it to the right
    // lowers the pan by 90.
    c.fPan -= 360.0f * (f1 - f0);
    c.fTilt += (mount == vqFISHEYE_MOUNT_MODE_1 ? 90.0f : -90.0f) * (g1 - g0);
  } else if (p.enModel == vqFISHEYE_MODEL_HEMISPHERE && !IsWallMount(mount)) {
    // Distance from the centre drives the tilt, and the angle around it the pan: moving from the
    // centre to the middle of an edge changes the tilt by 90 degrees.
    c.fTilt += 90.0f * (std::sqrt(X1 * X1 + Y1 * Y1) - std::sqrt(X0 * X0 + Y0 * Y0));
    const float turn = Degrees(std::atan2(Y1, X1)) - Degrees(std::atan2(Y0, X0));
    c.fPan += mount == vqFISHEYE_MOUNT_MODE_1 ? turn : -turn;
  } else if ((p.enModel == vqFISHEYE_MODEL_WIDE || p.enModel == vqFISHEYE_MODEL_HEMISPHERE) &&
             IsWallMount(mount)) {
    // Half the viewport stands for 90 degrees in both directions.
    c.fPan -= 90.0f * (X1 - X0);
    c.fTilt += 90.0f * (Y1 - Y0);
  } else {
    // The other models go by pixels, whatever the viewport size: 50 pixels are 10 degrees.
    c.fPan += kDragFactor * m_dx;
    if (!IsWallMount(mount)) {
      if (!(c.enModel == vqFISHEYE_MODEL_CYLINDER && kDragFactor * std::fabs(m_dx) > kCylinderTiltSkip))
        c.fTilt += kDragFactor * m_dy;
    } else if (c.enModel == vqFISHEYE_MODEL_SPHERE) {
      c.fTilt += kDragFactor * m_dy;
    } else {
      c.fTilt -= kDragFactor * m_dy;
    }
  }
  MarkActionAndStoreLocked();
}

void CFishEyeCtrl::mouseReleaseEvent(const vqFISHEYE_CTRL_INFO_S& ev) {
  (void)ev;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dragging.store(false);
  m_speed = kFishInertiaSpeedPerPixel * std::fabs(m_dx);
  m_steps = kFishInertiaSteps;
  // A last move under 2 pixels counts as holding still, so no flick starts.
  if (std::fabs(m_dx) < kFishInertiaMinDx || !FetchLocked()) return;
  const int pressed = m_pressChn.load();
  if (pressed >= fishUsableChn(m_work)) return;
  const vqFISHEYE_MODEL_E model = m_work.astChn[pressed].enModel;
  if (model == vqFISHEYE_MODEL_PTZ || model == vqFISHEYE_MODEL_PANORAMA ||
      model == vqFISHEYE_MODEL_CYLINDER || model == vqFISHEYE_MODEL_SPHERE) {
    // A new number makes a run still in progress stop without clearing the state set here for the
    // next one.
    ++m_flick;
    m_inertia.store(true);
    m_wake.SetEvent();
  }
}

void CFishEyeCtrl::mouseDoubleClickEvent(const vqFISHEYE_CTRL_INFO_S& ev) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!ev.bDoubleClick || !FetchLocked() || !(ev.fWinWidth > 0) || !(ev.fWinHeight > 0)) return;
  // The pointer relative to the window's centre, from -1 to 1, with b pointing up.
  const float a = 2.0f * ev.fX / ev.fWinWidth - 1.0f;
  const float b = 1.0f - 2.0f * ev.fY / ev.fWinHeight;
  vqFISHEYE_CHN_ATTR_S& c0 = m_work.astChn[0];
  if (c0.enModel == vqFISHEYE_MODEL_SPHERE) {
    c0.bFullView = 1;
    m_work.stTransSrc = c0;
    // Only the transition's target gets the new view; the channel keeps its present pan, tilt and
    // zoom.
    m_work.stTransDst = c0;
    vqFISHEYE_CHN_ATTR_S& t = m_work.stTransDst;
    const float r = std::sqrt(a * a + b * b);
    switch (m_work.enMountMode) {
      case vqFISHEYE_MOUNT_MODE_0:
      case vqFISHEYE_MOUNT_MODE_1:
        if (t.fZoom != 1.0f || t.fTilt != 0.0f) {
          // Goes back to the nearest whole turn towards zero, keeping the fraction, so the view
          // does not unwind earlier turns: 725.5 becomes 720.5.
          t.fPan -= IntMod360(t.fPan);
          t.fTilt = 0.0f;
          t.fZoom = 1.0f;
        } else if (m_work.enMountMode == vqFISHEYE_MOUNT_MODE_0) {
          t.fZoom = kFullZoom;
          // A click halfway to the right edge has r = 0.5 and tilts by 27.5. Its angle from
          // straight up is 90 degrees, so a pan of 30 becomes -60.
          t.fTilt += kSphereClickTilt * r;
          t.fPan = IntMod360(std::trunc(t.fPan) - 180.0f * std::atan2(a, b) / kPiLiteral);
        } else {
          t.fZoom = kFullZoom;
          t.fTilt -= kSphereClickTilt * r;
          t.fPan = IntMod360(std::trunc(t.fPan) - 180.0f + 180.0f * std::atan2(a, b) / kPiLiteral);
        }
        break;
      case vqFISHEYE_MOUNT_MODE_2:
        if (t.fZoom != 1.0f || t.fTilt != 0.0f || t.fPan != 0.0f) {
          t.fPan = t.fTilt = 0.0f;
          t.fZoom = 1.0f;
        } else {
          t.fZoom = kFullZoom;
          // Pan and tilt follow the click separately: halfway to the right edge, a = 0.5 pans by
          // -27.5.
          t.fPan -= kSphereClickTilt * a;
          t.fTilt += kSphereClickTilt * b;
        }
        break;
      case vqFISHEYE_MOUNT_MODE_3:
        if (t.fZoom != 1.0f) {
          t.fPan = t.fTilt = 0.0f;
          t.fZoom = 1.0f;
        } else {
          t.fZoom = kFullZoom;
          // Distance and angle are taken from the middle of the bottom edge, so a click in the
          // window's centre tilts by 10 and leaves the whole degrees of pan modulo 360.
          t.fTilt += kWallClickTilt * std::sqrt((b + 1) * (b + 1) + a * a);
          t.fPan = IntMod360(std::trunc(t.fPan) - 180.0f * std::atan2(a, b + 1) / kPiLiteral);
        }
        break;
      default:
        // Leaves before the store, so the edits to m_work do not reach the model.
        return;
    }
    StoreLocked();
    return;
  }
  const int n = fishUsableChn(m_work);
  for (int i = 0; i < n; ++i) {
    // With a channel in full view, a double click anywhere ends that view; otherwise the channel
    // under the pointer enters it.
    if (m_work.astChn[i].bFullView) {
      m_work.astChn[i].bFullView = 0;
      StoreLocked();
      return;
    }
  }
  const int chn = ChannelAt(ev.fX / ev.fWinWidth, 1.0f - ev.fY / ev.fWinHeight);
  if (chn < 0) return;
  m_work.astChn[chn].bFullView = 1;
  StoreLocked();
}

void CFishEyeCtrl::wheelEvent(const vqFISHEYE_CTRL_INFO_S& ev) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A factor that is not finite would spoil fZoom for later turns, since each turn multiplies the
  // stored value.
  if (!std::isfinite(ev.fWheel) || !FetchLocked()) return;
  const int n = fishUsableChn(m_work);
  for (int i = 0; i < n; ++i)
    if (m_work.astChn[i].bFullView) m_selChn.store(uint8_t(i));
  const int sel = m_selChn.load();
  if (sel >= n) return;
  // fWheel is a factor, not a step: 1.5 takes a zoom of 2 to 3.
  m_work.astChn[sel].fZoom *= ev.fWheel;
  StoreLocked();
}

void CFishEyeCtrl::ptzEvent(const vqFISH_MOVE_S& move) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!FetchLocked()) return;
  const uint8_t pressed = m_pressChn.load();
  m_selChn.store(pressed);
  m_work.s32MoveDir = move.s32Dir;
  m_work.fZoomStep = move.fK;
  m_work.fMoveStep = move.fStep;
  // Counts channels from one: without a channel in the command, pressed channel 2 gives 3.
  m_work.u8DirChn = move.u8DirChn == vqFISH_NO_OVERVIEW_CHN ? uint8_t(pressed + 1) : move.u8DirChn;
  // Direction channel 0 also ends the continuous pan.
  if (m_work.u8DirChn == 0) m_work.u8PanChn = 0;
  m_work.bInertia = m_inertia.load() ? 1 : 0;
  StoreLocked();
}

void CFishEyeCtrl::mouseSpeedClear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The inertia thread sees this at its next step and ends the run.
  m_inertia.store(false);
  m_steps = 0;
  m_speed = 0.0f;
}

void CFishEyeCtrl::SelectFishEyeType(const vqFISHEYE_CTRL_INFO_S& ev) {
  // Stopped first, so that an old flick does not pan the new layout. m_mutex is free again before
  // the model takes its own.
  mouseSpeedClear();
  m_owner.fishSetMode(ev.s32CombType);
}

void CFishEyeCtrl::SetWallInitAngle(const vqFISHEYE_CTRL_INFO_S& ev) {
  std::printf("InitAngle state=%d\n", ev.stInitAngle.bEnable);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Lets a drag use the new setting at once; the next press outside full view fetches it from the
  // model again.
  m_initAngle = ev.stInitAngle;
  m_owner.fishSetInitAngle(ev.stInitAngle);
}

void CFishEyeCtrl::GetWallInitAngle(vqFISHEYE_CTRL_INFO_S* ev) {
  if (ev == nullptr) return;
  m_owner.fishGetInitAngle(&ev->stInitAngle);
}

}  // namespace vqfish
