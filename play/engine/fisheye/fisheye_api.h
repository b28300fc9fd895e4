// The C interface of the fisheye engine, exported by VQPlay. A handle is one dewarping
// instance with its mouse controller and inertia thread. Every function but fishEyeCreate
// and fishEyeGetChn returns true exactly when the handle is not null; failures are only
// printed. Functions that touch GL objects (Init, Correct, Realese) need the owning view's
// context current.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fisheye/fish_attr.h"

#define VQFISH_API [[gnu::visibility("default")]]

// Request kinds and sub-commands of _FISH_CONTROL_REQ_S_.
enum {
  FISH_REQ_PTZ = 0,
  FISH_REQ_MOUSE = 1,
  FISH_REQ_OTHER = 2,
};
enum {
  FISH_MOUSE_MOVE = 0,
  FISH_MOUSE_WHEEL = 1,
  FISH_MOUSE_PRESS = 2,
  FISH_MOUSE_RELEASE = 3,
  FISH_MOUSE_DOUBLE_CLICK = 4,
  FISH_MOUSE_TOUCH_TIMER = 5,
};
enum {
  FISH_OTHER_SNAPSHOT = 0,
  FISH_OTHER_PREVIEW = 1,
  FISH_OTHER_PRESSED_CHN = 2,
};

// A request from the play interface (288 bytes).
struct _FISH_CONTROL_REQ_S_ {
  int32_t s32Chn;        // snapshot channel, or the argument copied into the event
  int32_t s32Kind;       // FISH_REQ_*
  int32_t s32WinWidth;   // out: render window width
  int32_t s32WinHeight;  // out: render window height
  int32_t s32SubCmd;     // PTZ direction 0 to 10, FISH_MOUSE_* or FISH_OTHER_*
  float fX;              // pointer x as a fraction from the left; PTZ: the speed
  float fY;              // pointer y as a fraction from the top; PTZ: the zoom step;
                         // snapshot: the kind, read as an integer
  union {
    float fWheel;        // wheel factor; first byte not 0: a PTZ command moves the
                         // pressed channel
    uint8_t u8PressedFlag;
    char szSnapPath[256];
  };
  uint8_t u8PressedChn;  // out: pressed channel
  uint8_t u8Resvd[3];
};
static_assert(sizeof(_FISH_CONTROL_REQ_S_) == 288, "control request is 288 bytes");
static_assert(offsetof(_FISH_CONTROL_REQ_S_, fWheel) == 28, "");
static_assert(offsetof(_FISH_CONTROL_REQ_S_, u8PressedChn) == 284, "");

// The event given to the mouse controller.
struct vqFISHEYE_CTRL_INFO_S {
  float fWinWidth;
  float fWinHeight;
  float fX;  // pixels from the render range origin, from the left
  float fY;  // pixels, from the top
  float fWheel;
  int32_t s32Arg;
  uint8_t bLeftPressed;
  uint8_t bDoubleClick;
  uint8_t u8Resvd[2];
  int32_t s32CombType;
  vqFISHEYE_INITANGLE_S stInitAngle;
};

// A PTZ command.
struct vqFISH_MOVE_S {
  int32_t s32Dir;
  float fK;     // zoom step
  float fStep;
  uint8_t u8PanChn;  // continuous-pan channel
  uint8_t u8DirChn;  // direction channel; 9 stands for the pressed channel
  uint8_t u8Resvd[2];
};

typedef void* FISHEYE_HANDLE;

extern "C" {

VQFISH_API FISHEYE_HANDLE fishEyeCreate(void);
VQFISH_API bool fishEyeRealese(FISHEYE_HANDLE* handle);
VQFISH_API bool fishEyeRealeseV1(FISHEYE_HANDLE* handle, vqFISHEYE_ATTR_S* current);
VQFISH_API bool fishEyeInit(FISHEYE_HANDLE handle, const vqFISH_INTRIC_PARA_S* para,
                            int combType);
VQFISH_API bool fishEyeInitV1(FISHEYE_HANDLE handle, const vqFISH_INTRIC_PARA_S* para,
                              const vqFISHEYE_ATTR_S* attr, int combType);
VQFISH_API bool fishEyeSetMode(FISHEYE_HANDLE handle, int combType);
VQFISH_API bool fishEyeGetParam(FISHEYE_HANDLE handle, vqFISHEYE_ATTR_S* attr);
VQFISH_API bool fishEyeSetParam(FISHEYE_HANDLE handle, const vqFISHEYE_ATTR_S* attr);
VQFISH_API bool fishEyeCorrect(FISHEYE_HANDLE handle, vqIMAGE_S* image, vqFISH_OUT_INFO_S* out,
                               vqFISH_RENDER_RANGE_S range);
VQFISH_API int fishEyeGetChn(int combType);
VQFISH_API bool fishEyeUIControl(FISHEYE_HANDLE handle, _FISH_CONTROL_REQ_S_* request);

// The engine's further entries. VQPlay exports the fishEye functions only; these serve the
// code inside the library.
bool fishGetImage(FISHEYE_HANDLE handle, vqIMAGE_S* image);
bool ChnSelectEvent(FISHEYE_HANDLE handle, uint8_t* chn);
bool SnapShotEvent(FISHEYE_HANDLE handle, int chn, const char* path, vqFISH_SNAPSHOT_E kind);
bool PreivewControlEvent(FISHEYE_HANDLE handle, int unused, bool unused2);
bool fishSetInitAngle(FISHEYE_HANDLE handle, const vqFISHEYE_INITANGLE_S* angle);
bool fishGetInitAngle(FISHEYE_HANDLE handle, vqFISHEYE_INITANGLE_S* angle);

}  // extern "C"
