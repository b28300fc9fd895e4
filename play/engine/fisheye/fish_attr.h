// The fisheye parameter record and its neighbours. vqFISHEYE_ATTR_S is also the stored form
// of the per-window fisheye settings (its raw bytes, Base64-encoded), so its layout is fixed:
// little-endian, IEEE single floats, angles in degrees, every byte not named here zero.
#pragma once

#include <cstddef>
#include <cstdint>

// Screen layouts a circular fisheye picture can be turned into.
enum vqFISHEYE_COMB_TYPE_E : int32_t {
  vqFISHEYE_COMB_TYPE_FIRST = 0,
  vqFISHEYE_COMB_TYPE_LAST = 40,
  vqFISHEYE_COMB_TYPE_NUM = 41,  // also "no fisheye" for the views
};

// Mount modes 0 and 1 read a view's pan as an azimuth around the lens axis and its tilt as an
// elevation; 2 and 3 read pan and tilt as horizontal and vertical angles off the lens axis.
enum vqFISHEYE_MOUNT_MODE_E : int32_t {
  vqFISHEYE_MOUNT_MODE_0 = 0,
  vqFISHEYE_MOUNT_MODE_1 = 1,
  vqFISHEYE_MOUNT_MODE_2 = 2,
  vqFISHEYE_MOUNT_MODE_3 = 3,
  vqFISHEYE_MOUNT_MODE_BUTT = 4,  // no valid layout
};

// Projection of one sub-window (a channel).
enum vqFISHEYE_MODEL_E : int32_t {
  vqFISHEYE_MODEL_PTZ = 0,         // perspective view
  vqFISHEYE_MODEL_WIDE = 1,        // wide horizontal projection (mount modes 2 and 3)
  vqFISHEYE_MODEL_PANORAMA = 2,    // cylindrical 360-degree panorama
  vqFISHEYE_MODEL_CYLINDER = 3,    // three-dimensional cylinder
  vqFISHEYE_MODEL_SPHERE = 4,      // stretched sphere
  vqFISHEYE_MODEL_HEMISPHERE = 5,  // the camera's circle as seen
  vqFISHEYE_MODEL_RING = 6,        // outline ring mesh
  vqFISHEYE_MODEL_RECT = 7,        // outline rectangle mesh
  vqFISHEYE_MODEL_NONE = 8,        // no mesh
  vqFISHEYE_MODEL_QUAD = 9,        // picture quad
  vqFISHEYE_MODEL_QUAD2 = 10,      // picture quad
  vqFISHEYE_MODEL_NUM = 11,        // overview model of a layout without an overview
};

enum vqFISH_SNAPSHOT_E : int32_t {
  vqFISH_SNAPSHOT_0 = 0,
};

constexpr int vqFISH_MAX_CHN = 9;
constexpr uint8_t vqFISH_NO_OVERVIEW_CHN = 9;

// One sub-window (76 bytes).
struct vqFISHEYE_CHN_ATTR_S {
  vqFISHEYE_MODEL_E enModel;
  float fPan;
  float fTilt;
  float fZoom;          // 1 to 4
  uint8_t bFullView;    // shown alone (set and cleared by double-click)
  uint8_t u8Resvd0[7];
  float fViewport[4];   // x, y, width, height as fractions of the window, origin bottom-left
  uint32_t u32ViewportTag;  // belongs to the viewport: moves with it when layouts swap
  float fOrtho[4];      // orthographic box left, right, bottom, top
  float fNear;
  float fFar;
  float fBaseAngle;     // base angle of the channel's world rotation
  uint8_t u8Resvd1[4];
};

// A snapshot or preview request recorded for one channel.
struct vqFISHEYE_CHN_REQ_S {
  char szSnapPath[256];
  vqFISH_SNAPSHOT_E enSnapKind;
  uint8_t bSnapPending;
  uint8_t bPreview;
  uint8_t u8Resvd[2];
};

struct vqFISHEYE_TIME_S {
  int64_t s64Sec;
  int64_t s64USec;
};

// Parameters of one layout (3344 bytes).
struct vqFISHEYE_ATTR_S {
  vqFISHEYE_MOUNT_MODE_E enMountMode;
  vqFISHEYE_COMB_TYPE_E enCombType;
  uint8_t u8ChnNum;     // 1 to 9
  uint8_t u8SelChn;     // index, set by the mouse controller
  uint8_t u8Resvd0[2];
  vqFISHEYE_CHN_ATTR_S astChn[vqFISH_MAX_CHN];
  int32_t s32MoveDir;   // 0 to 10
  uint8_t u8Resvd1[8];
  float fZoomStep;      // zoom step of directions 8 and 9
  float fMoveStep;      // its sign flips at the limits of a continuous pan
  uint8_t u8Resvd2[12];
  uint8_t u8PanChn;     // continuous-pan channel, 1-based, 0 = none
  uint8_t u8DirChn;     // direction-move channel, 1-based, 0 = none
  uint8_t bInertia;     // copy of the controller's inertia flag
  uint8_t u8Resvd3[5];
  int32_t s32OutlineProgram;  // 1 to 4
  uint8_t bOutlineShow;       // set by every mouse action, cleared 10 s after the last
  uint8_t u8Resvd4[3];
  vqFISHEYE_MODEL_E enOverviewModel;
  uint8_t u8Resvd5[4];
  vqFISHEYE_TIME_S stActionTime;  // last mouse action
  uint8_t bHasOverview;     // PTZ outlines on an overview channel
  uint8_t u8HighlightChn;   // channel whose outline is highlighted
  uint8_t u8OverviewChn;    // 9 = none
  uint8_t u8Resvd6[5];
  vqFISHEYE_CHN_ATTR_S stTransSrc;
  vqFISHEYE_CHN_ATTR_S stTransDst;
  float fTransProgress;     // 0 to 1
  uint8_t bTransNoCull;     // transition leaves back-face culling off
  uint8_t bTransRunning;
  uint8_t u8Resvd7[2];
  vqFISHEYE_CHN_REQ_S astReq[vqFISH_MAX_CHN];
  uint8_t u8Resvd8[32];
};

static_assert(sizeof(vqFISHEYE_CHN_ATTR_S) == 76, "channel record is 76 bytes");
static_assert(sizeof(vqFISHEYE_CHN_REQ_S) == 264, "request block is 264 bytes");
static_assert(sizeof(vqFISHEYE_ATTR_S) == 3344, "fisheye record is 3344 bytes");
static_assert(offsetof(vqFISHEYE_CHN_ATTR_S, fViewport) == 24, "");
static_assert(offsetof(vqFISHEYE_CHN_ATTR_S, u32ViewportTag) == 40, "");
static_assert(offsetof(vqFISHEYE_CHN_ATTR_S, fOrtho) == 44, "");
static_assert(offsetof(vqFISHEYE_CHN_ATTR_S, fNear) == 60, "");
static_assert(offsetof(vqFISHEYE_CHN_ATTR_S, fBaseAngle) == 68, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, astChn) == 12, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, s32MoveDir) == 696, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, fZoomStep) == 708, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, u8PanChn) == 728, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, s32OutlineProgram) == 736, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, enOverviewModel) == 744, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, stActionTime) == 752, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, bHasOverview) == 768, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, stTransSrc) == 776, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, stTransDst) == 852, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, fTransProgress) == 928, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, bTransRunning) == 933, "");
static_assert(offsetof(vqFISHEYE_ATTR_S, astReq) == 936, "");

// Intrinsic parameters (20 bytes): the engine keeps them; the fourth value becomes the
// angle of the wall-angle record.
struct vqFISH_INTRIC_PARA_S {
  float fPara[3];
  float fInitAngle;
  int32_t s32Resvd;
};
static_assert(sizeof(vqFISH_INTRIC_PARA_S) == 20, "");

// Wall angle and its calibration viewport (28 bytes; pixels, origin top-left).
struct vqFISHEYE_INITANGLE_S {
  uint8_t bEnable;
  uint8_t u8Resvd[3];
  float fX;
  float fY;
  float fWidth;
  float fHeight;
  float fAngle;  // degrees
  vqFISHEYE_MOUNT_MODE_E enMountMode;
};
static_assert(sizeof(vqFISHEYE_INITANGLE_S) == 28, "");

// The render window the passes draw into.
struct zkEGL_INFO_S {
  uint32_t u32Fbo;  // framebuffer that snapshots read from
  int32_t s32Width;
  int32_t s32Height;
  int32_t s32X;
  int32_t s32Y;
};

// Render range handed in with every frame.
struct vqFISH_RENDER_RANGE_S {
  float fX;
  float fY;
  float fWidth;
  float fHeight;
};

struct vqIMAGE_S {
  int32_t ePixFormat;
  int32_t eFrameFormat;
  void* pDataAddr[3];
  uint32_t u32PhyAddr[3];
  int32_t width[3];
  int32_t height[3];
  int32_t stride[3];
  int32_t timeRef;
  void* pPrivate;
  uint8_t resvd[4];
};

struct vqFISH_OUT_INFO_S {
  int32_t imgNum;
  vqIMAGE_S stFishImgOut[vqFISH_MAX_CHN];
  bool bSnap;  // read the frame back after drawing
  uint8_t resvd[3];
};
