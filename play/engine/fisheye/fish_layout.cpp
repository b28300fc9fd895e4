/*
 * Builds the default record of each layout from one table of model counts. Channels are handed out
 * in ascending model order, so perspective views come first and a panorama, wide or hemisphere
 * overview comes last; the viewport swaps and the angle spacing depend on that order. Viewports,
 * view angles, overview and projection are then filled in by helpers that read the models, channel
 * count and mount mode already stored in the record. The table's row numbers, the mount mode
 * ranges and the special cases by layout number must be changed together.
 */
#include "fisheye/fish_layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "fisheye/math_3d.h"

namespace vqfish {

namespace {

// One row per layout: how many channels of models 0 to 10 it shows.
constexpr uint8_t kModelTable[vqFISHEYE_COMB_TYPE_NUM][vqFISHEYE_MODEL_NUM] = {
    // mount mode 0
    {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 0: the picture as seen
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},  // 1
    {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},  // 2
    {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 3
    {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 4: two half panoramas
    {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 5
    {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 6
    {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 7
    {3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 8
    {6, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 9
    {8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 10
    {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 11
    {8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 12
    // mount mode 1
    {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 13: the picture as seen
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},  // 14
    {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},  // 15
    {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 16
    {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 17: two half panoramas
    {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 18
    {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 19
    {3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 20
    {6, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 21
    {8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // 22
    {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 23
    {8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 24
    // mount mode 2
    {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 25: the picture as seen
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},  // 26
    {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 27
    {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 28
    {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 29
    {8, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 30
    {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 31
    {8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 32
    // mount mode 3
    {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 33: the picture as seen
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},  // 34
    {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 35
    {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 36
    {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 37
    {8, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 38
    {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 39
    {8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},  // 40
};

// Cells at the right and top edges therefore reach slightly past the window: 0.5 + 0.502 = 1.002.
constexpr float kOverlap = 0.002f;  // neighbours overlap a little to hide seams
constexpr float kCellThird = 0.33533f;  // a third plus the overlap

bool InRange(int combType) {
  return combType >= vqFISHEYE_COMB_TYPE_FIRST && combType <= vqFISHEYE_COMB_TYPE_LAST;
}

void SetViewport(vqFISHEYE_CHN_ATTR_S& c, float x, float y, float w, float h) {
  c.fViewport[0] = x;
  c.fViewport[1] = y;
  c.fViewport[2] = w;
  c.fViewport[3] = h;
}

// Exchanges the viewports of two channels together with the value that belongs to them.
void SwapViewports(vqFISHEYE_CHN_ATTR_S& a, vqFISHEYE_CHN_ATTR_S& b) {
  for (int i = 0; i < 4; ++i) std::swap(a.fViewport[i], b.fViewport[i]);
  std::swap(a.u32ViewportTag, b.u32ViewportTag);
}

// Handles the channel counts that the table produces: 1, 2, 4, 7 and 9. Any other count would
// leave the viewports zero.
void DefaultViewports(vqFISHEYE_ATTR_S& a) {
  auto* c = a.astChn;
  switch (a.u8ChnNum) {
    case 1:
      SetViewport(c[0], 0, 0, 1 + kOverlap, 1 + kOverlap);
      break;
    case 2:
      // Layout 5 has two perspective views side by side. The other two-channel layouts stack a
      // perspective view in the lower half under a panorama in the upper half.
      if (a.enCombType == 5) {
        SetViewport(c[0], 0, 0, 0.5f + kOverlap, 1 + kOverlap);
        SetViewport(c[1], 0.5f, 0, 0.5f + kOverlap, 1 + kOverlap);
      } else {
        SetViewport(c[0], 0, 0, 1 + kOverlap, 0.5f + kOverlap);
        SetViewport(c[1], 0, 0.5f, 1 + kOverlap, 0.5f + kOverlap);
      }
      break;
    case 4:
      // Fills from the bottom left, row by row, so channel 3, the overview when there are three
      // perspective views, sits at the top right.
      for (int i = 0; i < 4; ++i)
        SetViewport(c[i], 0.5f * (i % 2), 0.5f * (i / 2), 0.5f + kOverlap, 0.5f + kOverlap);
      break;
    case 7:
      // The strip covers heights 0 to 0.34, with two rows of three cells above it, starting at
      // 0.34 and 0.67.
      SetViewport(c[0], 0, 0, 1.0f, 0.34f);
      for (int j = 0; j < 3; ++j) {
        SetViewport(c[1 + j], j / 3.0f, 0.34f, kCellThird, 0.332f);
        SetViewport(c[4 + j], j / 3.0f, 0.67f, kCellThird, 0.332f);
      }
      // Channel 0 receives the top right cell in exchange.
      SwapViewports(c[0], c[6]);  // the panorama (last channel) gets the strip
      break;
    case 9:
      for (int i = 0; i < 9; ++i)
        SetViewport(c[i], (i % 3) / 3.0f, (i / 3) / 3.0f, kCellThird, kCellThird);
      // Channel 4 moves to the top right corner in exchange.
      SwapViewports(c[4], c[8]);  // the overview (last channel) in the centre
      break;
    default:
      break;
  }
}

// Degrees between neighbouring perspective views, so that they share a full turn: six views in a
// seven-channel layout are 60 apart, eight in a nine-channel layout 45.
float PtzSpacing(const vqFISHEYE_ATTR_S& a) {
  switch (a.u8ChnNum) {
    case 2: return 180.0f;
    // Perspective views come first, so channel 3 is one only when all four are; otherwise three
    // views share the turn.
    case 4: return a.astChn[3].enModel == vqFISHEYE_MODEL_PTZ ? 90.0f : 120.0f;
    case 7: return 60.0f;
    case 9: return 45.0f;
    default: return 0.0f;
  }
}

void DefaultViews(vqFISHEYE_ATTR_S& a) {
  const float e = PtzSpacing(a);
  const bool azimuth = a.enMountMode == vqFISHEYE_MOUNT_MODE_0 ||
                       a.enMountMode == vqFISHEYE_MOUNT_MODE_1;
  int k = 0;
  for (int i = 0; i < a.u8ChnNum; ++i) {
    vqFISHEYE_CHN_ATTR_S& c = a.astChn[i];
    // Set before the model check so that the other projections get a valid zoom too; their pan and
    // tilt stay 0.
    c.fZoom = 1.0f;
    if (c.enModel != vqFISHEYE_MODEL_PTZ) continue;
    // Starts half a step below zero: four views get -45, 45, 135 and 225 degrees. Values are not
    // wrapped to 180.
    const float l = k * e - e / 2.0f;
    ++k;
    if (azimuth) {
      c.fPan = l;
      c.fTilt = 30.0f;
    } else {
      // Spreads the views on a circle 30 degrees off the lens axis: an angle of -45 gives pan
      // -21.2 and tilt 21.2.
      c.fPan = 30.0f * std::sin(ToRadian(l));
      c.fTilt = 30.0f * std::cos(ToRadian(l));
    }
  }
}

void DefaultOverview(vqFISHEYE_ATTR_S& a) {
  bool hasPtz = false;
  for (int i = 0; i < a.u8ChnNum; ++i) hasPtz |= a.astChn[i].enModel == vqFISHEYE_MODEL_PTZ;
  // Layouts without a perspective view have nothing to outline, so their overview fields keep the
  // zeros from the initial clear, with bHasOverview 0.
  if (!hasPtz) return;
  a.u8OverviewChn = vqFISH_NO_OVERVIEW_CHN;
  a.enOverviewModel = vqFISHEYE_MODEL_NUM;
  // A table row with perspective views has at most one other channel, so at most one channel
  // matches here.
  for (int i = 0; i < a.u8ChnNum; ++i) {
    const vqFISHEYE_MODEL_E m = a.astChn[i].enModel;
    int program = 0;
    if (m == vqFISHEYE_MODEL_HEMISPHERE) program = 1;
    else if (m == vqFISHEYE_MODEL_PANORAMA) program = 2;
    else if (m == vqFISHEYE_MODEL_WIDE) program = 3;
    if (program == 0) continue;
    a.bHasOverview = 1;
    a.u8OverviewChn = uint8_t(i);
    a.s32OutlineProgram = program;
    a.enOverviewModel = m;
  }
}

void SetBox(vqFISHEYE_CHN_ATTR_S& c, float l, float r, float b, float t) {
  c.fOrtho[0] = l;
  c.fOrtho[1] = r;
  c.fOrtho[2] = b;
  c.fOrtho[3] = t;
}

// Needs enModel and enMountMode. For perspective, panorama and cylinder channels, mount mode 1
// uses a base angle half a turn away from the other modes.
void DefaultProjection(vqFISHEYE_ATTR_S& a) {
  const bool ceiling = a.enMountMode == vqFISHEYE_MOUNT_MODE_1;
  for (int i = 0; i < a.u8ChnNum; ++i) {
    vqFISHEYE_CHN_ATTR_S& c = a.astChn[i];
    switch (c.enModel) {
      case vqFISHEYE_MODEL_WIDE:
      case vqFISHEYE_MODEL_SPHERE:
      case vqFISHEYE_MODEL_HEMISPHERE:
        c.fBaseAngle = 180.0f;
        SetBox(c, -1, 1, -1, 1);
        break;
      case vqFISHEYE_MODEL_PTZ:
      case vqFISHEYE_MODEL_PANORAMA:
        c.fBaseAngle = ceiling ? 0.0f : 180.0f;
        SetBox(c, -1, 1, -1, 1);
        break;
      case vqFISHEYE_MODEL_CYLINDER:
        c.fBaseAngle = ceiling ? 30.0f : 210.0f;
        SetBox(c, -1.5f, 1.5f, -1.4f, 1.4f);
        break;
      default:
        c.fBaseAngle = 0.0f;
        break;
    }
    // fishRotMatrix uses the same two depths while a transition runs, so the depth range does not
    // jump when one starts or ends.
    c.fNear = -10.0f;
    c.fFar = 100.0f;
  }
}

}  // namespace

void fishCreateModelTable(FishModelTable& table) {
  std::memcpy(table, kModelTable, sizeof(kModelTable));
}

// The ranges follow the grouping of kModelTable's rows: 13, 12, 8 and 8 layouts.
vqFISHEYE_MOUNT_MODE_E fishCombType2MountMode(int combType) {
  if (combType >= 0 && combType <= 12) return vqFISHEYE_MOUNT_MODE_0;
  if (combType >= 13 && combType <= 24) return vqFISHEYE_MOUNT_MODE_1;
  if (combType >= 25 && combType <= 32) return vqFISHEYE_MOUNT_MODE_2;
  if (combType >= 33 && combType <= 40) return vqFISHEYE_MOUNT_MODE_3;
  std::printf("Fish Mount Mode is incorrect!\n");
  return vqFISHEYE_MOUNT_MODE_BUTT;
}

int fishGetChn(int combType) {
  // Must come before the table is indexed.
  if (!InRange(combType)) return 0;
  int n = 0;
  for (uint8_t count : kModelTable[combType]) n += count;
  return n;
}

// These are the first rows of the four mount groups, each with a single hemisphere channel.
bool fishIsPlainType(int combType) {
  return combType == 0 || combType == 13 || combType == 25 || combType == 33;
}

void fishParamDefault(vqFISHEYE_ATTR_S (&attrs)[vqFISHEYE_COMB_TYPE_NUM]) {
  for (int t = 0; t < vqFISHEYE_COMB_TYPE_NUM; ++t) {
    vqFISHEYE_ATTR_S& a = attrs[t];
    // Clears reserved bytes as well, which the stored form requires to be zero.
    std::memset(&a, 0, sizeof(a));
    a.enMountMode = fishCombType2MountMode(t);
    a.enCombType = vqFISHEYE_COMB_TYPE_E(t);
    int n = 0;
    // Expands counts into channels: layout 9, with six of model 0 and one of model 2, gives
    // channels 0 to 5 perspective and channel 6 panorama. The bound on n protects astChn.
    for (int model = 0; model < vqFISHEYE_MODEL_NUM; ++model)
      for (int k = 0; k < kModelTable[t][model] && n < vqFISH_MAX_CHN; ++k)
        a.astChn[n++].enModel = vqFISHEYE_MODEL_E(model);
    a.u8ChnNum = uint8_t(n);
    // The helpers run only once models, count and mount mode are in place, since they read them.
    DefaultViewports(a);
    DefaultViews(a);
    DefaultOverview(a);
    DefaultProjection(a);
  }
}

}  // namespace vqfish
