/*
 * Exposes the dewarping instance and its mouse controller through C functions that check the
 * handle, cast it and forward the call. Creation turns standard exceptions into a null handle.
 * Snapshot and preview requests are made by reading the parameter record, editing one channel's
 * request and storing the record again. fishEyeUIControl bundles pointer, PTZ and other requests:
 * it turns window fractions into pixels and dispatches by kind and sub-command.
 */
#include "fisheye/fisheye_api.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "fisheye/FishEyeCtrl.h"
#include "fisheye/fish_handle.h"
#include "fisheye/fish_layout.h"
#include "fisheye/fish_passes.h"
#include "fisheye/fish_rules.h"

using vqfish::CFishCorrect;
using vqfish::CFishEyeCtrl;

namespace vqfish {

// The unique_ptr owns the instance until the controller, which is built from a reference to it, is
// attached; a throw before then destroys the half-built object. release() then passes ownership to
// the caller, and fishEyeRealeseV1 ends it with delete.
CFishCorrect* fishCreateHandle(std::unique_ptr<IFishEyePasses> passes, vq::IClock& clock) {
  try {
    std::unique_ptr<CFishCorrect> fish(new CFishCorrect());
    fish->SetPasses(std::move(passes));
    fish->SetController(std::make_unique<CFishEyeCtrl>(*fish, clock));
    return fish.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The cast is unchecked: it holds because fishCreateHandle installs a CFishEyeCtrl, so a
// controller of another type must not be set on such an instance.
CFishEyeCtrl* fishController(CFishCorrect* fish) {
  return fish ? static_cast<CFishEyeCtrl*>(fish->Controller()) : nullptr;
}

}  // namespace vqfish

namespace {

CFishCorrect* Fish(FISHEYE_HANDLE h) { return static_cast<CFishCorrect*>(h); }

// Bounds from above only: 1.2 becomes 1, while -0.1 passes unchanged.
void ClampFraction(float* f) {
  if (*f > 1.0f) *f = 1.0f;
}

}  // namespace

extern "C" {

FISHEYE_HANDLE fishEyeCreate(void) {
  try {
    return vqfish::fishCreateHandle(std::make_unique<vqfish::FishGlPasses>(), vq::DefaultClock());
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool fishEyeRealese(FISHEYE_HANDLE* handle) { return fishEyeRealeseV1(handle, nullptr); }

bool fishEyeRealeseV1(FISHEYE_HANDLE* handle, vqFISHEYE_ATTR_S* current) {
  if (handle == nullptr || *handle == nullptr) return false;
  CFishCorrect* fish = Fish(*handle);
  // Copied out before the delete, since the record is read from the instance.
  if (current != nullptr) fish->fishGetAttrAll(current);
  delete fish;
  return true;
}

bool fishEyeInit(FISHEYE_HANDLE handle, const vqFISH_INTRIC_PARA_S* para, int combType) {
  if (handle == nullptr) return false;
  if (para != nullptr) Fish(handle)->fishCorrectInit(*para, combType);
  return true;
}

// `attr` is applied before `para`, both with the same layout number. Either may be null, which
// skips its step and still returns true.
bool fishEyeInitV1(FISHEYE_HANDLE handle, const vqFISH_INTRIC_PARA_S* para,
                   const vqFISHEYE_ATTR_S* attr, int combType) {
  if (handle == nullptr) return false;
  if (attr != nullptr) Fish(handle)->fishSetAttrAll(attr, combType);
  if (para != nullptr) Fish(handle)->fishCorrectInit(*para, combType);
  return true;
}

bool fishEyeSetMode(FISHEYE_HANDLE handle, int combType) {
  if (handle == nullptr) return false;
  if (CFishEyeCtrl* ctrl = vqfish::fishController(Fish(handle))) ctrl->mouseSpeedClear();
  Fish(handle)->fishSetMode(combType);
  return true;
}

bool fishEyeGetParam(FISHEYE_HANDLE handle, vqFISHEYE_ATTR_S* attr) {
  if (handle == nullptr) return false;
  Fish(handle)->fishGetParam(attr);
  return true;
}

bool fishEyeSetParam(FISHEYE_HANDLE handle, const vqFISHEYE_ATTR_S* attr) {
  if (handle == nullptr) return false;
  Fish(handle)->fishSetParam(attr);
  return true;
}

bool fishEyeCorrect(FISHEYE_HANDLE handle, vqIMAGE_S* image, vqFISH_OUT_INFO_S* out,
                    vqFISH_RENDER_RANGE_S range) {
  if (handle == nullptr) return false;
  Fish(handle)->fishCorrect(image, out, range);
  return true;
}

bool fishGetImage(FISHEYE_HANDLE handle, vqIMAGE_S* image) {
  (void)image;
  return handle != nullptr;
}

int fishEyeGetChn(int combType) { return vqfish::fishGetChn(combType); }

// With a null `chn` or no controller the output is left untouched, yet the result is true.
bool ChnSelectEvent(FISHEYE_HANDLE handle, uint8_t* chn) {
  if (handle == nullptr) return false;
  CFishEyeCtrl* ctrl = vqfish::fishController(Fish(handle));
  if (chn != nullptr && ctrl != nullptr) *chn = ctrl->PressedChannel();
  return true;
}

bool SnapShotEvent(FISHEYE_HANDLE handle, int chn, const char* path, vqFISH_SNAPSHOT_E kind) {
  if (handle == nullptr) return false;
  vqFISHEYE_ATTR_S rec;
  // fishGetParam reports no status, so an impossible layout number is stored first. If it is still
  // there afterwards the record was not filled in, and its other fields are uninitialised and must
  // not be read.
  rec.enCombType = vqFISHEYE_COMB_TYPE_NUM;
  Fish(handle)->fishGetParam(&rec);
  if (rec.enCombType == vqFISHEYE_COMB_TYPE_NUM) return true;
  if (chn < 0 || chn >= vqfish::fishUsableChn(rec)) {
    std::printf("SnapShotEvent: channel %d out of range\n", chn);
    return true;
  }
  // The snapshot channel also becomes the selected channel of the stored record.
  rec.u8SelChn = uint8_t(chn);
  vqFISHEYE_CHN_REQ_S& req = rec.astReq[chn];
  // Clearing first makes a null path an empty string and removes what an earlier request left. The
  // copy stops one byte short, so the last byte stays 0.
  std::memset(req.szSnapPath, 0, sizeof(req.szSnapPath));
  if (path != nullptr) {
    // Kept terminated: the record is also stored and checked when read back.
    std::strncpy(req.szSnapPath, path, sizeof(req.szSnapPath) - 1);
  }
  req.enSnapKind = kind;
  req.bSnapPending = 1;
  Fish(handle)->fishSetParam(&rec);
  return true;
}

bool PreivewControlEvent(FISHEYE_HANDLE handle, int unused, bool unused2) {
  (void)unused, (void)unused2;
  if (handle == nullptr) return false;
  vqFISHEYE_ATTR_S rec;
  rec.enCombType = vqFISHEYE_COMB_TYPE_NUM;
  Fish(handle)->fishGetParam(&rec);
  if (rec.enCombType == vqFISHEYE_COMB_TYPE_NUM) return true;
  const int sel = rec.u8SelChn;
  if (sel >= vqfish::fishUsableChn(rec)) return true;
  // Any non-zero value counts as on and becomes 0; zero becomes 1.
  rec.astReq[sel].bPreview = rec.astReq[sel].bPreview ? 0 : 1;
  Fish(handle)->fishSetParam(&rec);
  return true;
}

bool fishSetInitAngle(FISHEYE_HANDLE handle, const vqFISHEYE_INITANGLE_S* angle) {
  if (handle == nullptr) return false;
  if (angle != nullptr) Fish(handle)->fishSetInitAngle(*angle);
  return true;
}

bool fishGetInitAngle(FISHEYE_HANDLE handle, vqFISHEYE_INITANGLE_S* angle) {
  if (handle == nullptr) return false;
  Fish(handle)->fishGetInitAngle(angle);
  return true;
}

// Returns true for PTZ requests and known mouse commands. FISH_REQ_OTHER returns false even after
// it has been carried out, so its answer has to be read from the request. The request is also
// written to: the fractions are clamped and the window size is filled in.
bool fishEyeUIControl(FISHEYE_HANDLE handle, _FISH_CONTROL_REQ_S_* req) {
  if (handle == nullptr) return false;
  CFishCorrect* fish = Fish(handle);
  CFishEyeCtrl* ctrl = vqfish::fishController(fish);
  if (req == nullptr || ctrl == nullptr) return false;
  // A pointer that is no number would carry NaN into the views' angles.
  if (req->s32Kind != FISH_REQ_OTHER && (!std::isfinite(req->fX) || !std::isfinite(req->fY)))
    return false;
  ClampFraction(&req->fX);
  ClampFraction(&req->fY);
  zkEGL_INFO_S win;
  fish->fishGetEglInfo(&win);
  req->s32WinWidth = win.s32Width;
  req->s32WinHeight = win.s32Height;
  const float w = float(win.s32Width), h = float(win.s32Height);
  if (w < 1 || h < 1) std::printf("Render Windows (width,height)->(%f,%f),Error!\n", w, h);
  vqFISHEYE_CTRL_INFO_S ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.fWinWidth = w;
  ev.fWinHeight = h;
  // The fraction covers the whole window, and the range origin is then subtracted: 0.5 of a 640
  // pixel width with s32X = 100 gives 220.
  ev.fX = w * req->fX - float(win.s32X);
  ev.fY = h * req->fY - float(win.s32Y);
  ev.s32Arg = req->s32Chn;

  switch (req->s32Kind) {
    case FISH_REQ_OTHER:
      if (req->s32SubCmd == FISH_OTHER_PRESSED_CHN) {
        req->u8PressedChn = ctrl->PressedChannel();
      } else if (req->s32SubCmd == FISH_OTHER_PREVIEW) {
        PreivewControlEvent(handle, 0, false);
      } else if (req->s32SubCmd == FISH_OTHER_SNAPSHOT) {
        int32_t kind;
        // fY carries the bits of an integer here, so they are copied rather than converted. This
        // is why the finite check exempts this kind; small positive integers read as tiny floats,
        // which the clamp above leaves alone.
        std::memcpy(&kind, &req->fY, sizeof(kind));
        // The request's path may fill its array with no terminator, hence one extra byte for it.
        char path[sizeof(req->szSnapPath) + 1];
        std::memcpy(path, req->szSnapPath, sizeof(req->szSnapPath));
        path[sizeof(req->szSnapPath)] = '\0';
        SnapShotEvent(handle, req->s32Chn, path, vqFISH_SNAPSHOT_E(kind));
      }
      return false;
    case FISH_REQ_PTZ: {
      vqFISH_MOVE_S move;
      std::memset(&move, 0, sizeof(move));
      move.s32Dir = req->s32SubCmd;
      move.fK = req->fY;
      // After the clamp fX is at most 1, so the step is at most 0.1; a speed of 0.5 gives 0.05.
      move.fStep = 0.1f * req->fX;
      move.u8PanChn = 0;
      // u8PressedFlag shares its byte with fWheel and szSnapPath, so a PTZ caller must set it:
      // non-zero selects the pressed channel, zero selects channel 0.
      move.u8DirChn = req->u8PressedFlag != 0 ? vqFISH_NO_OVERVIEW_CHN : 0;
      ctrl->ptzEvent(move);
      return true;
    }
    case FISH_REQ_MOUSE:
      switch (req->s32SubCmd) {
        case FISH_MOUSE_MOVE:
          ctrl->mouseMoveEvent(ev);
          return true;
        case FISH_MOUSE_WHEEL:
          fish->fishResetRefTime();
          // The union holds a wheel factor only for this command; in the other events fWheel keeps
          // the 0 from the memset.
          ev.fWheel = req->fWheel;
          ctrl->wheelEvent(ev);
          return true;
        case FISH_MOUSE_PRESS:
          fish->fishResetRefTime();
          ev.bLeftPressed = 1;
          ctrl->mousePressEvent(ev);
          return true;
        case FISH_MOUSE_RELEASE:
          ctrl->mouseReleaseEvent(ev);
          return true;
        case FISH_MOUSE_DOUBLE_CLICK:
          ev.bDoubleClick = 1;
          ctrl->mouseDoubleClickEvent(ev);
          return true;
        case FISH_MOUSE_TOUCH_TIMER:
          fish->fishResetRefTime();
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

}  // extern "C"
