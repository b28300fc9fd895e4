/*
 * Keeps the record within the limits of its views and runs the morph between single-channel views.
 * fishAttrIsSound judges a record as a whole, while fishClampChannels brings pan, tilt and zoom
 * into the range of each channel's model. fishStartTransition fills the source and target views,
 * and fishStepTransition, called per drawn channel, advances them until the target becomes channel
 * 0. The state of a morph lives in the record, so nothing is kept here between calls.
 */
#include "fisheye/fish_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fisheye/fish_layout.h"

namespace vqfish {

namespace {

bool IsAzimuthMount(vqFISHEYE_MOUNT_MODE_E m) {
  return m == vqFISHEYE_MOUNT_MODE_0 || m == vqFISHEYE_MOUNT_MODE_1;
}

bool IsWallMount(vqFISHEYE_MOUNT_MODE_E m) {
  return m == vqFISHEYE_MOUNT_MODE_2 || m == vqFISHEYE_MOUNT_MODE_3;
}

bool IsHalfPanoramaType(int combType) { return combType == 4 || combType == 17; }

// Brings (pan, tilt) back onto the circle of the given radius when it lies outside.
void ClampToDisc(vqFISHEYE_CHN_ATTR_S& c, float radius) {
  const float r = std::sqrt(c.fPan * c.fPan + c.fTilt * c.fTilt);
  if (r > radius) {
    // Scaling both by the same factor keeps the direction: with radius 50, (60, 80) becomes (30,
    // 40). As r exceeds radius here, it is not 0.
    c.fPan *= radius / r;
    c.fTilt *= radius / r;
  }
}

void ClampZoom(vqFISHEYE_CHN_ATTR_S& c) {
  c.fZoom = std::clamp(c.fZoom, kFishZoomMin, kFishZoomMax);
}

void ResetView(vqFISHEYE_CHN_ATTR_S& c) {
  c.fPan = 0.0f;
  c.fTilt = 0.0f;
  c.fZoom = 1.0f;
}

// A double-click prepared the target of a zoom into a stretched-sphere view; animate from
// what channel 0 shows now.
void StartSphereZoom(vqFISHEYE_ATTR_S& a, vqFISHEYE_CHN_ATTR_S& c) {
  a.stTransSrc = a.astChn[0];
  a.fTransProgress = 0.0f;
  a.bTransRunning = 1;
  a.bTransNoCull = 0;
  // A sphere channel's flag is a request to start the zoom. Clearing it makes that happen once, or
  // the next clamp would restart the morph; the source copy is cleared as well because channel 0
  // may be the one that carried it.
  c.bFullView = 0;
  a.stTransSrc.bFullView = 0;
  a.stTransDst.bFullView = 0;
}

void ClampChannel(vqFISHEYE_ATTR_S& a, vqFISHEYE_CHN_ATTR_S& c, int width, int height) {
  const vqFISHEYE_MOUNT_MODE_E mount = a.enMountMode;
  switch (c.enModel) {
    case vqFISHEYE_MODEL_PTZ:
      if (IsAzimuthMount(mount)) c.fTilt = std::clamp(c.fTilt, 1.0f, kFishPtzLimit);
      else if (IsWallMount(mount)) ClampToDisc(c, kFishPtzLimit);
      ClampZoom(c);
      break;
    case vqFISHEYE_MODEL_WIDE:
      ResetView(c);
      break;
    case vqFISHEYE_MODEL_PANORAMA:
      c.fTilt = 0.0f;
      c.fZoom = 1.0f;
      // Pan survives for types 3, 4, 16 and 17; the others go back to 0.
      if (!(a.enCombType == 3 || IsHalfPanoramaType(a.enCombType) || a.enCombType == 16)) {
        c.fPan = 0.0f;
        ClampZoom(c);
      }
      break;
    case vqFISHEYE_MODEL_CYLINDER:
      c.fTilt = std::clamp(c.fTilt, kFishCylinderTiltMin, 0.0f);
      ClampZoom(c);
      break;
    case vqFISHEYE_MODEL_SPHERE: {
      if (c.bFullView) StartSphereZoom(a, c);
      // The limit follows the zoom the view will have, so the zoom is settled first.
      ClampZoom(c);
      // At zoom 1 the limit is 30; at zoom 4 it is 30 + 25 * 3 / 3 = 55. Mount mode 0 allows tilts
      // from 0 up to it, mode 1 the mirrored range.
      const float e = fishSphereLimit(c.fZoom, 3.0f);
      if (mount == vqFISHEYE_MOUNT_MODE_0) c.fTilt = std::clamp(c.fTilt, 0.0f, e);
      else if (mount == vqFISHEYE_MOUNT_MODE_1) c.fTilt = std::clamp(c.fTilt, -e, 0.0f);
      else if (IsWallMount(mount)) ClampToDisc(c, e);
      break;
    }
    case vqFISHEYE_MODEL_HEMISPHERE: {
      ClampZoom(c);
      // Here the limits scale with the window: 800 wide at zoom 1.5 allows -400 to 400, and zoom 1
      // pins the view. std::clamp needs its bounds in order, hence the floor at 0 and the zoom
      // settled first.
      const float px = float(std::max(width, 0)) * (c.fZoom - 1.0f);
      const float py = float(std::max(height, 0)) * (c.fZoom - 1.0f);
      c.fPan = std::clamp(c.fPan, -px, px);
      c.fTilt = std::clamp(c.fTilt, -py, py);
      break;
    }
    default:
      if (c.enModel > vqFISHEYE_MODEL_HEMISPHERE) c.fZoom = 1.0f;
      break;
  }
}

}  // namespace

// Caps the count a record claims at vqFISH_MAX_CHN; loops over astChn take their bound from here.
int fishUsableChn(const vqFISHEYE_ATTR_S& a) {
  return std::min<int>(a.u8ChnNum, vqFISH_MAX_CHN);
}

namespace {

// NaN has to be turned away here because std::clamp would hand it through unchanged.
bool FiniteChannel(const vqFISHEYE_CHN_ATTR_S& c) {
  const float values[] = {c.fPan,      c.fTilt,     c.fZoom,     c.fViewport[0],
                          c.fViewport[1], c.fViewport[2], c.fViewport[3], c.fOrtho[0],
                          c.fOrtho[1], c.fOrtho[2], c.fOrtho[3], c.fNear,
                          c.fFar,      c.fBaseAngle};
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

bool KnownModel(vqFISHEYE_MODEL_E m) { return m >= 0 && m < vqFISHEYE_MODEL_NUM; }

}  // namespace

bool fishAttrIsSound(const vqFISHEYE_ATTR_S& a) {
  const int type = a.enCombType;
  // Tested first because type indexes the model table below.
  if (type < vqFISHEYE_COMB_TYPE_FIRST || type > vqFISHEYE_COMB_TYPE_LAST) return false;
  const int n = fishGetChn(type);
  if (a.enMountMode != fishCombType2MountMode(type) || a.u8ChnNum != n) return false;

  FishModelTable table;
  fishCreateModelTable(table);
  int chn = 0;
  // Channels must come in ascending model order: if a type has three of model 0 and one of model
  // 5, channels 0 to 2 hold model 0 and channel 3 holds model 5.
  for (int model = 0; model < vqFISHEYE_MODEL_NUM; ++model)
    for (int k = 0; k < table[type][model]; ++k, ++chn)
      if (a.astChn[chn].enModel != model || !FiniteChannel(a.astChn[chn])) return false;

  // Pan and direction channels count from 1 with 0 for off, so n itself is allowed; selection and
  // highlight count from 0.
  if (a.u8SelChn >= n || a.u8HighlightChn >= n || a.u8PanChn > n || a.u8DirChn > n) return false;
  if (a.u8OverviewChn >= n && a.u8OverviewChn != vqFISH_NO_OVERVIEW_CHN) return false;
  if (a.s32OutlineProgram < 0 || a.s32OutlineProgram > 4) return false;
  if (a.enOverviewModel < 0 || a.enOverviewModel > vqFISHEYE_MODEL_NUM) return false;
  if (!KnownModel(a.stTransSrc.enModel) || !KnownModel(a.stTransDst.enModel)) return false;
  if (!FiniteChannel(a.stTransSrc) || !FiniteChannel(a.stTransDst)) return false;
  if (!std::isfinite(a.fTransProgress) || !std::isfinite(a.fMoveStep) ||
      !std::isfinite(a.fZoomStep))
    return false;
  // A path needs its terminating zero inside the array, or string reads would run past it.
  for (const vqFISHEYE_CHN_REQ_S& r : a.astReq)
    if (std::memchr(r.szSnapPath, 0, sizeof(r.szSnapPath)) == nullptr) return false;
  return true;
}

float fishSphereLimit(float zoom, float divisor) {
  return 30.0f + 25.0f * (zoom - 1.0f) / divisor;
}

void fishClampChannels(vqFISHEYE_ATTR_S& a, int windowWidth, int windowHeight) {
  const int n = fishUsableChn(a);
  for (int i = 0; i < n; ++i) ClampChannel(a, a.astChn[i], windowWidth, windowHeight);
}

// Needs one channel on both sides, the same mount and a change of model; half panoramas, which are
// drawn in two halves, do not morph.
bool fishTransitionWanted(const vqFISHEYE_ATTR_S& from, const vqFISHEYE_ATTR_S& to) {
  return from.enMountMode == to.enMountMode && from.u8ChnNum == 1 && to.u8ChnNum == 1 &&
         from.astChn[0].enModel != to.astChn[0].enModel &&
         !IsHalfPanoramaType(from.enCombType) && !IsHalfPanoramaType(to.enCombType);
}

void fishStartTransition(const vqFISHEYE_ATTR_S& from, vqFISHEYE_ATTR_S& to) {
  to.stTransSrc = from.astChn[0];
  to.stTransDst = to.astChn[0];
  // The target is reset to pan 0, tilt 0 and zoom 1, and it is this view that fishStepTransition
  // later copies over channel 0.
  ResetView(to.stTransDst);
  to.fTransProgress = 0.0f;
  to.bTransNoCull = 1;
  to.bTransRunning = 1;
}

bool fishStepTransition(vqFISHEYE_ATTR_S& a, int chn) {
  if (chn < 0 || chn >= fishUsableChn(a)) return false;
  if (!a.bTransRunning) {
    a.stTransSrc = a.astChn[chn];
    a.stTransDst = a.astChn[chn];
    if (a.stTransDst.enModel == vqFISHEYE_MODEL_CYLINDER) {
      a.stTransDst.fBaseAngle -= 30.0f;
      a.stTransDst.fOrtho[0] = -1.0f;
      a.stTransDst.fOrtho[1] = 1.0f;
      a.stTransDst.fOrtho[2] = -1.0f;
      a.stTransDst.fOrtho[3] = 1.0f;
    }
    return true;
  }

  a.fTransProgress += kFishTransitionStep;
  const bool done = a.fTransProgress > 1.0f;
  if (a.enMountMode == vqFISHEYE_MOUNT_MODE_0) {
    vqFISHEYE_CHN_ATTR_S& src = a.stTransSrc;
    vqFISHEYE_CHN_ATTR_S& dst = a.stTransDst;
    // Base angles that keep the horizon steady while a sphere and a cylinder or a
    // panorama morph into each other.
    if (src.enModel == vqFISHEYE_MODEL_SPHERE && dst.enModel == vqFISHEYE_MODEL_CYLINDER) {
      dst.fBaseAngle = done ? 210.0f : 150.0f;
    } else if (src.enModel == vqFISHEYE_MODEL_PANORAMA &&
               dst.enModel == vqFISHEYE_MODEL_SPHERE) {
      dst.fBaseAngle = done ? 180.0f : 0.0f;
    } else if (src.enModel == vqFISHEYE_MODEL_CYLINDER &&
               dst.enModel == vqFISHEYE_MODEL_SPHERE) {
      // Falls from 210 at the start to 180 halfway and about 150 at the end.
      src.fBaseAngle = 210.0f - 60.0f * a.fTransProgress;
      dst.fBaseAngle = done ? 180.0f : 0.0f;
    }
  }
  if (done) {
    a.bInertia = 0;
    a.fTransProgress = 0.0f;
    a.bTransNoCull = 0;
    a.bTransRunning = 0;
    // The target becomes both channel 0 and the source, so the matrices built right after this
    // call already show the settled view.
    a.astChn[0] = a.stTransDst;
    a.stTransSrc = a.stTransDst;
  }
  return true;
}

}  // namespace vqfish
