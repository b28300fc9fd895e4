// The moves a PTZ command leaves in the record: a continuous pan and a move in one of ten
// directions, applied once per drawn frame.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fisheye/FishCorrect.h"
#include "fisheye/fish_rules.h"

namespace vqfish {

namespace {

constexpr double kPanHoldSeconds = 1.0;  // the selected view keeps still this long after a press

bool IsWallMount(vqFISHEYE_MOUNT_MODE_E m) {
  return m == vqFISHEYE_MOUNT_MODE_2 || m == vqFISHEYE_MOUNT_MODE_3;
}

}  // namespace

// Returns whether the pan was moved, so fishControlMove can skip fishSetParam otherwise. A PTZ
// view is judged by its own model, the other kinds by the model of channel 0.
bool CFishCorrect::ContinuousPan(vqFISHEYE_ATTR_S& attr, int chn, float sphereDivisor) {
  vqFISHEYE_CHN_ATTR_S& c = attr.astChn[chn];
  const vqFISHEYE_MODEL_E first = attr.astChn[0].enModel;
  const bool ptz = c.enModel == vqFISHEYE_MODEL_PTZ;
  const bool sphere = first == vqFISHEYE_MODEL_SPHERE;
  if (!sphere && !ptz && first != vqFISHEYE_MODEL_PANORAMA &&
      first != vqFISHEYE_MODEL_CYLINDER && first != vqFISHEYE_MODEL_NONE)
    return false;

  if (IsWallMount(attr.enMountMode) && (ptz || sphere)) {
    // Off-axis pans bounce between the limits of the view's disc.
    float limit = kFishPtzLimit;
    if (!ptz) {
      // With zoom 1 the limit e is 30, so a tilt of 18 leaves sqrt(900 - 324) = 24 for the pan. A
      // tilt beyond e gives 0 in place of the root of a negative number.
      const float e = fishSphereLimit(c.fZoom, sphereDivisor);
      limit = std::sqrt(std::max(0.0f, e * e - c.fTilt * c.fTilt));
    }
    // The sign is set rather than flipped, so a view still outside the limit on the next frame
    // keeps heading inward.
    if (c.fPan <= -limit) attr.fMoveStep = std::fabs(attr.fMoveStep);
    else if (c.fPan >= limit) attr.fMoveStep = -std::fabs(attr.fMoveStep);
  }
  c.fPan += attr.fMoveStep;
  return true;
}

// u8DirChn counts from 1, and the caller must rule out 0, which would index before astChn.
void CFishCorrect::DirectionMove(vqFISHEYE_ATTR_S& attr) {
  const int chn = attr.u8DirChn - 1;
  if (chn >= fishUsableChn(attr)) return;
  vqFISHEYE_CHN_ATTR_S& c = attr.astChn[chn];
  const float step = attr.fMoveStep;
  const float k = attr.fZoomStep;
  switch (attr.s32MoveDir) {
    case 0: c.fPan -= step; break;
    case 1: c.fPan += step; break;
    case 2: c.fTilt -= step; break;
    case 3: c.fTilt += step; break;
    case 4: c.fPan -= step; c.fTilt -= step; break;
    case 5: c.fPan += step; c.fTilt -= step; break;
    case 6: c.fPan -= step; c.fTilt += step; break;
    case 7: c.fPan += step; c.fTilt += step; break;
    // Cases 8 and 9 add half the signed zoom step, so k = 0.2 gives +0.1; a step of the wrong sign
    // leaves the zoom alone.
    case 8:
      if (k <= 0) std::printf("THIS Case The k must larger than 0!\n");
      else c.fZoom += 0.5f * k;
      break;
    case 9:
      if (k >= 0) std::printf("THIS Case The k must smaller than 0!\n");
      else c.fZoom += 0.5f * k;
      break;
    case 10:
      ContinuousPan(attr, chn, 2.5f);
      break;
    default:
      // Clearing the channel ends the move, or the message would come back on the next frame.
      attr.u8DirChn = 0;
      std::printf("This PTZ Type is not exist!\n");
      break;
  }
  fishSetParam(&attr);
}

void CFishCorrect::fishControlMove(vqFISHEYE_ATTR_S& attr, double seconds) {
  const int panChn = attr.u8PanChn - 1;
  if (attr.u8PanChn != 0 && panChn < fishUsableChn(attr)) {
    const bool inertia = m_pCtrl && m_pCtrl->IsInertiaRunning();
    // The selected channel waits out kPanHoldSeconds while another channel pans at once; running
    // inertia holds back the pan in both cases.
    if (!inertia && (seconds > kPanHoldSeconds || panChn != attr.u8SelChn) &&
        ContinuousPan(attr, panChn, 3.0f))
      fishSetParam(&attr);
  }
  if (attr.u8DirChn != 0) DirectionMove(attr);
}

}  // namespace vqfish
