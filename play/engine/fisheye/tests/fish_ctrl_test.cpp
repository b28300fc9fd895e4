// The mouse controller and the fishEye C functions without GL: the request table, presses,
// double-clicks, the wheel, the overview hit tests and the inertia thread on a simulated
// clock.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "fisheye/FishEyeCtrl.h"
#include "testing/SimClock.h"
#include "fisheye/fish_handle.h"
#include "fisheye/fish_hit.h"
#include "fisheye/fish_layout.h"
#include "fisheye/fish_thread.h"
#include "fisheye/fisheye_api.h"

using namespace vqfish;

namespace {

// Drives the fishEye C functions and the mouse controller behind them with no renderer, and reads
// the results back from the attribute record. Each test builds a Handle, sends it request structs,
// and compares fresh copies of the record. Positions in requests are window fractions from the top
// left, while viewports count y from the bottom, so Centre and the hit tests flip y. The inertia
// tests work in lockstep with the controller's thread: wait until it sleeps, read the record,
// advance the simulated clock. Advancing before the thread sleeps would break the step count.
constexpr float kW = 800, kH = 600;
const vqFISH_INTRIC_PARA_S kPara{{1, 1, 1}, 0, 0};

// A handle without passes on a simulated clock, with a layout set and a render window.
struct Handle {
  // The inertia thread sleeps on this clock. The destructor body releases the handle before
  // members are destroyed, so the clock outlives the thread's use of it.
  vq::SimClock clock;
  FISHEYE_HANDLE h = nullptr;
  explicit Handle(int combType) {
    h = fishCreateHandle(nullptr, clock);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(fishEyeInit(h, &kPara, combType));
    // Sets the 800 by 600 window that RequestTableAnswers expects to find written back into its
    // requests.
    EXPECT_TRUE(fishEyeCorrect(h, nullptr, nullptr, {0, 0, kW, kH}));
  }
  ~Handle() { EXPECT_TRUE(fishEyeRealese(&h)); }
  // Returns a copy, so a record taken before an action keeps its old values for comparison.
  vqFISHEYE_ATTR_S Rec() {
    vqFISHEYE_ATTR_S a;
    EXPECT_TRUE(fishEyeGetParam(h, &a));
    return a;
  }
  CFishEyeCtrl* Ctrl() { return fishController(static_cast<CFishCorrect*>(h)); }
  // Zeroes the whole request first, so the fields not set here, such as the pressed flag and the
  // channel, are 0 and not stack contents.
  bool Mouse(int sub, float x, float y, float wheel = 1.0f) {
    _FISH_CONTROL_REQ_S_ r;
    std::memset(&r, 0, sizeof(r));
    r.s32Kind = FISH_REQ_MOUSE;
    r.s32SubCmd = sub;
    r.fX = x;
    r.fY = y;
    r.fWheel = wheel;
    return fishEyeUIControl(h, &r);
  }
};

// Fractions (from the top left) of the centre of a channel's viewport.
void Centre(const vqFISHEYE_ATTR_S& a, int chn, float* x, float* y) {
  const float* vp = a.astChn[chn].fViewport;
  *x = vp[0] + vp[2] / 2;
  *y = 1.0f - (vp[1] + vp[3] / 2);
}

TEST(FishEyeApi, NullHandleIsRefusedEverywhere) {
  vqFISHEYE_ATTR_S a{};
  vqFISHEYE_INITANGLE_S ang{};
  _FISH_CONTROL_REQ_S_ r{};
  uint8_t chn = 0;
  // The release functions take the address of a handle, so the null case for them is a valid
  // pointer to a null handle.
  FISHEYE_HANDLE none = nullptr;
  EXPECT_FALSE(fishEyeRealese(&none));
  EXPECT_FALSE(fishEyeRealeseV1(&none, &a));
  EXPECT_FALSE(fishEyeInit(nullptr, &kPara, 6));
  EXPECT_FALSE(fishEyeInitV1(nullptr, &kPara, &a, 6));
  EXPECT_FALSE(fishEyeSetMode(nullptr, 6));
  EXPECT_FALSE(fishEyeGetParam(nullptr, &a));
  EXPECT_FALSE(fishEyeSetParam(nullptr, &a));
  EXPECT_FALSE(fishEyeCorrect(nullptr, nullptr, nullptr, {0, 0, 1, 1}));
  EXPECT_FALSE(fishGetImage(nullptr, nullptr));
  EXPECT_FALSE(ChnSelectEvent(nullptr, &chn));
  EXPECT_FALSE(SnapShotEvent(nullptr, 0, "x", vqFISH_SNAPSHOT_0));
  EXPECT_FALSE(PreivewControlEvent(nullptr, 0, false));
  EXPECT_FALSE(fishSetInitAngle(nullptr, &ang));
  EXPECT_FALSE(fishGetInitAngle(nullptr, &ang));
  EXPECT_FALSE(fishEyeUIControl(nullptr, &r));
  // The channel count needs no handle. Layouts 6 and 11 have four channels, and numbers outside 0
  // to 40 give 0.
  EXPECT_EQ(fishEyeGetChn(6), 4);
  EXPECT_EQ(fishEyeGetChn(11), 4);
  EXPECT_EQ(fishEyeGetChn(41), 0);
  EXPECT_EQ(fishEyeGetChn(-1), 0);
}

TEST(FishEyeApi, RequestTableAnswers) {
  Handle f(6);
  struct Case {
    int kind, sub;
    bool result;
  };
  // Known mouse and PTZ requests answer true. Requests of kind FISH_REQ_OTHER answer false even
  // when the sub-command is known, so false alone does not mean that nothing was done.
  const Case cases[] = {
      {FISH_REQ_MOUSE, FISH_MOUSE_MOVE, true},    {FISH_REQ_MOUSE, FISH_MOUSE_WHEEL, true},
      {FISH_REQ_MOUSE, FISH_MOUSE_PRESS, true},   {FISH_REQ_MOUSE, FISH_MOUSE_RELEASE, true},
      {FISH_REQ_MOUSE, FISH_MOUSE_DOUBLE_CLICK, true},
      {FISH_REQ_MOUSE, FISH_MOUSE_TOUCH_TIMER, true}, {FISH_REQ_MOUSE, 6, false},
      {FISH_REQ_MOUSE, -1, false},                {FISH_REQ_PTZ, 3, true},
      {FISH_REQ_OTHER, FISH_OTHER_SNAPSHOT, false}, {FISH_REQ_OTHER, FISH_OTHER_PREVIEW, false},
      {FISH_REQ_OTHER, FISH_OTHER_PRESSED_CHN, false}, {FISH_REQ_OTHER, 7, false},
      {3, 0, false},                              {-1, 0, false},
  };
  for (const Case& c : cases) {
    _FISH_CONTROL_REQ_S_ r;
    std::memset(&r, 0, sizeof(r));
    r.s32Kind = c.kind;
    r.s32SubCmd = c.sub;
    r.fX = 0.3f;
    r.fY = 0.3f;
    r.fWheel = 1.0f;
    EXPECT_EQ(fishEyeUIControl(f.h, &r), c.result) << c.kind << "/" << c.sub;
    // The request was zeroed, so the size must come from the call, and it is filled in for refused
    // requests too.
    EXPECT_EQ(r.s32WinWidth, int(kW));
    EXPECT_EQ(r.s32WinHeight, int(kH));
    // Ends a press that the case may have started; otherwise the next case would run in the middle
    // of a drag.
    f.Mouse(FISH_MOUSE_RELEASE, 0, 0);
  }
  _FISH_CONTROL_REQ_S_ r{};
  r.s32Kind = FISH_REQ_MOUSE;
  // A coordinate that is not a number must make the request fail before it is used as a position.
  r.fX = NAN;
  EXPECT_FALSE(fishEyeUIControl(f.h, &r));
}

// The effects are checked through the request and the record, because the return value is false
// for each of these sub-commands.
TEST(FishEyeApi, OtherRequestsAreCarriedOutThoughAnsweredFalse) {
  Handle f(6);
  // Press channel 3 (top right), then read it back with a kind-2 request.
  float x, y;
  Centre(f.Rec(), 3, &x, &y);
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_PRESS, x, y));
  f.Mouse(FISH_MOUSE_RELEASE, x, y);
  _FISH_CONTROL_REQ_S_ r;
  std::memset(&r, 0, sizeof(r));
  r.s32Kind = FISH_REQ_OTHER;
  r.s32SubCmd = FISH_OTHER_PRESSED_CHN;
  EXPECT_FALSE(fishEyeUIControl(f.h, &r));
  EXPECT_EQ(r.u8PressedChn, 3);
  uint8_t chn = 0;
  EXPECT_TRUE(ChnSelectEvent(f.h, &chn));
  EXPECT_EQ(chn, 3);

  // The request is reused and the test has not set s32Chn since zeroing it. The preview flag is
  // still expected on channel 3, the one pressed above.
  r.s32SubCmd = FISH_OTHER_PREVIEW;
  EXPECT_FALSE(fishEyeUIControl(f.h, &r));
  EXPECT_EQ(f.Rec().astReq[3].bPreview, 1);

  // Snapshot: a path of all 256 bytes without a terminator stays terminated in the record.
  std::memset(&r, 0, sizeof(r));
  r.s32Kind = FISH_REQ_OTHER;
  r.s32SubCmd = FISH_OTHER_SNAPSHOT;
  r.s32Chn = 2;
  std::memset(r.szSnapPath, 'p', sizeof(r.szSnapPath));
  EXPECT_FALSE(fishEyeUIControl(f.h, &r));
  vqFISHEYE_ATTR_S a = f.Rec();
  // Asking for a snapshot of channel 2 also selects it, replacing channel 3 from the earlier
  // press.
  EXPECT_EQ(a.u8SelChn, 2);
  EXPECT_EQ(a.astReq[2].bSnapPending, 1);
  EXPECT_EQ(std::strlen(a.astReq[2].szSnapPath), 255u);
  // A channel outside the layout is not indexed.
  EXPECT_TRUE(SnapShotEvent(f.h, 9, "x", vqFISH_SNAPSHOT_0));
  EXPECT_TRUE(SnapShotEvent(f.h, -1, "x", vqFISH_SNAPSHOT_0));
  // Both calls with a bad channel return true, yet the request already pending on channel 2 has to
  // survive them.
  EXPECT_EQ(f.Rec().astReq[2].bSnapPending, 1);
}

TEST(FishEyeApi, PtzCommandWritesTheMoveAndPressedFlagPicksPressedChannel) {
  Handle f(6);
  float x, y;
  Centre(f.Rec(), 1, &x, &y);
  f.Mouse(FISH_MOUSE_PRESS, x, y);
  f.Mouse(FISH_MOUSE_RELEASE, x, y);
  _FISH_CONTROL_REQ_S_ r;
  std::memset(&r, 0, sizeof(r));
  r.s32Kind = FISH_REQ_PTZ;
  r.s32SubCmd = 4;
  // In a PTZ request these are amounts, not a position: fX 0.5 arrives as a move step of 0.05, a
  // tenth, and fY 0.25 arrives unchanged as the zoom step.
  r.fX = 0.5f;
  r.fY = 0.25f;
  EXPECT_TRUE(fishEyeUIControl(f.h, &r));
  vqFISHEYE_ATTR_S a = f.Rec();
  EXPECT_EQ(a.s32MoveDir, 4);
  EXPECT_FLOAT_EQ(a.fMoveStep, 0.05f);
  EXPECT_FLOAT_EQ(a.fZoomStep, 0.25f);
  EXPECT_EQ(a.u8DirChn, 0);
  EXPECT_EQ(a.u8SelChn, 1);
  // Without the flag the direction channel stayed 0. With it, pressed channel 1 is stored as 1 + 1
  // = 2, so a stored 0 cannot be confused with channel 0.
  r.u8PressedFlag = 1;
  EXPECT_TRUE(fishEyeUIControl(f.h, &r));
  EXPECT_EQ(f.Rec().u8DirChn, 2);  // pressed channel 1, one-based
}

TEST(FishEyeCtrl, DoubleClickTogglesFullViewOfAFourWindowLayout) {
  Handle f(6);
  float x, y;
  Centre(f.Rec(), 2, &x, &y);
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_DOUBLE_CLICK, x, y));
  vqFISHEYE_ATTR_S a = f.Rec();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.astChn[i].bFullView, i == 2 ? 1 : 0) << i;
  // A press anywhere now selects the channel in full view.
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_PRESS, 0.9f, 0.1f));
  // The press at 0.9, 0.1 lies in channel 3's cell of the four-window layout, so getting channel 2
  // shows that full view takes precedence over the viewports.
  EXPECT_EQ(f.Ctrl()->SelectedChannel(), 2);
  f.Mouse(FISH_MOUSE_RELEASE, 0.9f, 0.1f);
  // The second double-click also lies outside channel 2's normal cell and must still close its
  // full view.
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_DOUBLE_CLICK, 0.9f, 0.1f));
  a = f.Rec();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.astChn[i].bFullView, 0) << i;
}

TEST(FishEyeCtrl, DoubleClickOnStretchedSphereZoomsIntoThePoint) {
  Handle f(1);  // one stretched-sphere view, mount mode 0
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_DOUBLE_CLICK, 0.75f, 0.5f));  // a = 0.5, b = 0
  vqFISHEYE_ATTR_S a = f.Rec();
  // The double-click starts a transition, so the test checks its target and not the current view.
  // With a = 2 * 0.75 - 1 = 0.5 the target pan is -180 * 0.5 = -90.
  EXPECT_TRUE(a.bTransRunning);
  EXPECT_FLOAT_EQ(a.stTransDst.fZoom, 4.0f);
  EXPECT_FLOAT_EQ(a.stTransDst.fPan, -90.0f);
}

TEST(FishEyeCtrl, WheelZoomIsClamped) {
  Handle f(6);
  float x, y;
  Centre(f.Rec(), 0, &x, &y);
  // The press selects channel 0, the view the wheel is expected to act on.
  f.Mouse(FISH_MOUSE_PRESS, x, y);
  f.Mouse(FISH_MOUSE_RELEASE, x, y);
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_WHEEL, x, y, 1.5f));
  EXPECT_FLOAT_EQ(f.Rec().astChn[0].fZoom, 1.5f);
  // The zoom is held between 1 and 4: the factor 10 ends at 4, and 0.01 then ends at 1.
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_WHEEL, x, y, 10.0f));
  EXPECT_FLOAT_EQ(f.Rec().astChn[0].fZoom, 4.0f);
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_WHEEL, x, y, 0.01f));
  EXPECT_FLOAT_EQ(f.Rec().astChn[0].fZoom, 1.0f);
  f.Mouse(FISH_MOUSE_WHEEL, x, y, NAN);
  // A NaN stored as the zoom would fail this comparison, so the wheel value has to be dropped,
  // whatever the call answers.
  EXPECT_FLOAT_EQ(f.Rec().astChn[0].fZoom, 1.0f);
  EXPECT_FLOAT_EQ(f.Rec().astChn[1].fZoom, 1.0f);
}

// A drag moves the selected view by the rules of the pressed view's model and mount mode.
TEST(FishEyeCtrl, DragMovesTheViewByItsModel) {
  // Distances are in window pixels, with positive dyPix pointing down; the expected changes are in
  // degrees.
  struct Case {
    int type, chn;
    float dxPix, dyPix;
    float dPan, dTilt;
  };
  // 80 of 800 pixels is 0.1 of the window, or 0.1 / 1.002 of the viewport, so the pan changes by
  // about -35.93 degrees.
  const float panoramaPan = -360.0f * (80.0f / kW) / 1.002f;  // viewport 1.002 wide
  const Case cases[] = {
      {6, 0, 50, 20, 10.0f, 4.0f},      // perspective view, mount 0: 0.2 degrees per pixel
      {31, 0, 50, 20, 10.0f, -4.0f},    // perspective view, wall mount: tilt the other way
      {3, 0, 80, 0, panoramaPan, 0.0f},  // panorama: a full width turns it round once
  };
  for (const Case& c : cases) {
    Handle f(c.type);
    const vqFISHEYE_ATTR_S before = f.Rec();
    float x, y;
    Centre(before, c.chn, &x, &y);
    ASSERT_TRUE(f.Mouse(FISH_MOUSE_PRESS, x, y));
    ASSERT_TRUE(f.Mouse(FISH_MOUSE_MOVE, x + c.dxPix / kW, y + c.dyPix / kH));
    const vqFISHEYE_ATTR_S after = f.Rec();
    // Differences are compared because views do not start at zero: channel 0 of layout 6 starts at
    // pan -45, and 50 pixels at 0.2 degrees bring it to -35.
    EXPECT_NEAR(after.astChn[c.chn].fPan - before.astChn[c.chn].fPan, c.dPan, 1e-3) << c.type;
    EXPECT_NEAR(after.astChn[c.chn].fTilt - before.astChn[c.chn].fTilt, c.dTilt, 1e-3) << c.type;
    EXPECT_EQ(after.bOutlineShow, 1);
    EXPECT_EQ(after.u8HighlightChn, c.chn);
    // Moves without a press change nothing.
    ASSERT_TRUE(f.Mouse(FISH_MOUSE_RELEASE, x, y));
    // Releasing after a drag can start the inertia. Clearing the speed keeps that motion out of
    // the exact comparison below.
    f.Ctrl()->mouseSpeedClear();
    // This goes back to the point of the press, so a drag that was still active would turn the
    // view back and show up in the pan.
    ASSERT_TRUE(f.Mouse(FISH_MOUSE_MOVE, x, y));
    EXPECT_EQ(f.Rec().astChn[c.chn].fPan, after.astChn[c.chn].fPan) << c.type;
  }
}

// The channels hit on a grid over the overview channel.
std::vector<int> HitGrid(const vqFISHEYE_ATTR_S& a, int n) {
  const float* vp = a.astChn[a.u8OverviewChn].fViewport;
  std::vector<int> hits;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      hits.push_back(fishHitOverview(a, vp[0] + vp[2] * (i + 0.5f) / n,
                                     vp[1] + vp[3] * (j + 0.5f) / n));
  return hits;
}

// Every PTZ view of the layouts with an overview is found on it, somewhere and not
// everywhere; turning view 0 onto view 1 moves view 0's outline onto view 1's place.
TEST(FishEyeHit, EveryPtzViewIsFoundOnTheOverview) {
  // Two layouts for each of the four mount modes, each with three PTZ views and one overview, and
  // with different overview models within a mode.
  const int layouts[] = {11, 8, 23, 20, 29, 37, 31, 39};
  vqFISHEYE_ATTR_S all[vqFISHEYE_COMB_TYPE_NUM];
  fishParamDefault(all);
  for (int type : layouts) {
    const vqFISHEYE_ATTR_S& a = all[type];
    ASSERT_TRUE(a.bHasOverview) << type;
    const std::vector<int> hits = HitGrid(a, 60);
    std::set<int> seen(hits.begin(), hits.end());
    for (int c = 0; c < a.u8ChnNum; ++c)
      if (c != a.u8OverviewChn) EXPECT_TRUE(seen.count(c)) << "layout " << type << " chn " << c;
    // -1 is the answer where no view covers the point; the overview's own channel must not be
    // reported.
    EXPECT_TRUE(seen.count(-1)) << type;
    EXPECT_FALSE(seen.count(a.u8OverviewChn)) << type;

    vqFISHEYE_ATTR_S turned = a;
    turned.astChn[0].fPan = a.astChn[1].fPan;
    turned.astChn[0].fTilt = a.astChn[1].fTilt;
    const std::vector<int> after = HitGrid(turned, 60);
    int moved = 0;
    for (size_t k = 0; k < hits.size(); ++k)
      if (hits[k] == 1) {
        // View 1 has not moved, so both views now cover these points, and the lower channel is
        // expected to win.
        EXPECT_EQ(after[k], 0) << "layout " << type;
        ++moved;
      }
    // Without a point that hit view 1 the loop above would pass without checking anything.
    EXPECT_GT(moved, 0) << type;
  }
}

TEST(FishEyeHit, PressOnAnOutlineSelectsItsView) {
  Handle f(11);
  vqFISHEYE_ATTR_S a = f.Rec();
  const float* vp = a.astChn[a.u8OverviewChn].fViewport;
  const int n = 40;
  int checked = 0;
  // Takes the first hit in a row and goes on to the next row, until three presses have been
  // checked.
  for (int j = 0; j < n && checked < 3; ++j)
    for (int i = 0; i < n; ++i) {
      const float u = vp[0] + vp[2] * (i + 0.5f) / n, v = vp[1] + vp[3] * (j + 0.5f) / n;
      // The record is copied once before the loop, which relies on a press and release without a
      // move leaving the view directions alone.
      const int want = fishHitOverview(a, u, v);
      if (want < 0) continue;
      ASSERT_TRUE(f.Mouse(FISH_MOUSE_PRESS, u, 1.0f - v));
      f.Mouse(FISH_MOUSE_RELEASE, u, 1.0f - v);
      // Pressed and selected differ here: the press lands in the overview's viewport, but the view
      // whose outline was hit becomes the selected one.
      EXPECT_EQ(f.Ctrl()->PressedChannel(), a.u8OverviewChn);
      EXPECT_EQ(f.Ctrl()->SelectedChannel(), want);
      EXPECT_EQ(f.Rec().u8SelChn, want);
      ++checked;
      break;
    }
  EXPECT_GT(checked, 0);
}

// Drags channel 0 of layout 6 by `dx` pixels in one move and lets go.
void Flick(Handle& f, float dx) {
  float x, y;
  Centre(f.Rec(), 0, &x, &y);
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_PRESS, x, y));
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_MOVE, x + dx / kW, y));
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_RELEASE, x + dx / kW, y));
}

TEST(FishEyeInertia, FlickPansForOneSecondWithFallingSpeed) {
  Handle f(6);
  Flick(f, 30);
  ASSERT_TRUE(f.Ctrl()->IsInertiaRunning());
  const uint64_t start = f.clock.NowMs();
  std::vector<float> steps;
  float pan = f.Rec().astChn[0].fPan;
  for (int k = 0; k < 100; ++k) {
    // Returns once the thread sleeps until 10 ms from now, which means that its last step is
    // already in the record.
    ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 10)) << k;
    const float now = f.Rec().astChn[0].fPan;
    // The first round only sets the starting pan. Rounds 1 to 99 add 99 steps, and the read after
    // the loop adds the hundredth.
    if (k > 0) steps.push_back(now - pan);
    pan = now;
    f.clock.Advance(10);
  }
  // After the hundredth step the thread is idle again.
  ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 100));
  steps.push_back(f.Rec().astChn[0].fPan - pan);
  EXPECT_EQ(f.clock.NowMs() - start, 1000u);
  ASSERT_EQ(steps.size(), 100u);
  EXPECT_NEAR(steps.front(), 2.97f, 1e-3);
  // Step n turns the view by 3 * (1 - n / 100) degrees: 2.97 for the first, 0.03 less each time,
  // and 0 for the hundredth.
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_NEAR(steps[i - 1] - steps[i], 0.03f, 1e-3);
  EXPECT_NEAR(steps.back(), 0.0f, 1e-3);
  EXPECT_FALSE(f.Ctrl()->IsInertiaRunning());
}

// The inertia keeps turning a view the way the drag turned it: a drag to the right raises a
// perspective view's pan and lowers a panorama's.
TEST(FishEyeInertia, KeepsTheDirectionOfTheDrag) {
  for (int type : {6, 3}) {
    Handle f(type);
    float x, y;
    Centre(f.Rec(), 0, &x, &y);
    const float start = f.Rec().astChn[0].fPan;
    ASSERT_TRUE(f.Mouse(FISH_MOUSE_PRESS, x, y));
    ASSERT_TRUE(f.Mouse(FISH_MOUSE_MOVE, x + 30 / kW, y));
    ASSERT_TRUE(f.Mouse(FISH_MOUSE_RELEASE, x + 30 / kW, y));
    const float dragged = f.Rec().astChn[0].fPan;
    // A drag without effect would make the product below 0 and hide the real cause.
    ASSERT_NE(dragged, start) << type;
    ASSERT_TRUE(f.Ctrl()->IsInertiaRunning()) << type;
    for (int k = 0; k < 5; ++k) {
      ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 10));
      f.clock.Advance(10);
    }
    // Waits for the fifth step to be finished before the pan is read.
    ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 10));
    const float coasted = f.Rec().astChn[0].fPan;
    // The product is positive only if both changes have the same sign, so one check serves both
    // directions of turning.
    EXPECT_GT((dragged - start) * (coasted - dragged), 0.0f) << type;
    f.Ctrl()->mouseSpeedClear();
  }
}

TEST(FishEyeInertia, SmallFlickDoesNotStartAndPressStopsARunningOne) {
  Handle f(6);
  // 1.5 pixels must stay below the starting speed, while 30 pixels in either direction exceed it.
  Flick(f, 1.5f);
  EXPECT_FALSE(f.Ctrl()->IsInertiaRunning());
  Flick(f, -30);
  ASSERT_TRUE(f.Ctrl()->IsInertiaRunning());
  for (int k = 0; k < 10; ++k) {
    ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 10));
    f.clock.Advance(10);
  }
  ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 10));
  const float panned = f.Rec().astChn[0].fPan;
  float x, y;
  Centre(f.Rec(), 0, &x, &y);
  ASSERT_TRUE(f.Mouse(FISH_MOUSE_PRESS, x, y));
  // The thread is still sleeping towards its next 10 ms step when the press arrives. This wakes
  // it, and it must then settle into its 100 ms idle sleep.
  f.clock.Advance(10);
  ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 100));
  EXPECT_FALSE(f.Ctrl()->IsInertiaRunning());
  for (int k = 0; k < 5; ++k) {
    f.clock.Advance(100);
    ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 100));
  }
  // The pan was read before the press, so this also rules out one last step after it. Five more
  // idle rounds must not move the view either.
  EXPECT_EQ(f.Rec().astChn[0].fPan, panned);
}

TEST(FishEyeInertia, ModeSwitchEndsInertia) {
  Handle f(6);
  Flick(f, 30);
  ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 10));
  EXPECT_TRUE(fishEyeSetMode(f.h, 11));
  // Checked before the clock moves: the inertia has to be over when the mode switch returns, not
  // at the thread's next wake-up.
  EXPECT_FALSE(f.Ctrl()->IsInertiaRunning());
  f.clock.Advance(10);
  ASSERT_TRUE(f.clock.WaitForSleeper(f.clock.NowMs() + 100));
}

// Drops the right to raise scheduling priorities (CAP_SYS_NICE) from this process.
bool DropNiceCapability() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface uses two 32-bit words per set, so the kernel fills two
  // elements.
  __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  const unsigned bit = 1u << (CAP_SYS_NICE % 32);
  const int idx = CAP_SYS_NICE / 32;
  data[idx].effective &= ~bit;
  // Clearing only the effective bit would not last, since a thread may raise again whatever is in
  // its permitted set.
  data[idx].permitted &= ~bit;
  data[idx].inheritable &= ~bit;
  return syscall(SYS_capset, &hdr, data) == 0;
}

// Returns at once; the tests only need to know whether a thread can be created with the given
// priority.
void* Idle(void*) { return nullptr; }

TEST(FishEyeInertiaDeathTest, WithoutTheRightToRaisePriorityTheThreadRunsNormally) {
  // The threadsafe style runs the test binary again for the child, instead of continuing in a fork
  // of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The capability is dropped in a child process, so other tests keep it. Exit codes 2 to 6 tell
  // which step failed: priority granted, wrong policy, first wait, second wait, pan unchanged.
  EXPECT_EXIT(
      {
        DropNiceCapability();
        pthread_t t;
        // The raised priority is refused ...
        if (FishEye::CreateThread(&Idle, nullptr, &t, kFishInertiaPriority) == 0) _exit(2);
        // ... and the controller's thread runs at normal priority and still works.
        Handle f(6);
        if (f.Ctrl()->InertiaThreadPolicy() != SCHED_OTHER) _exit(3);
        Flick(f, 30);
        if (!f.clock.WaitForSleeper(f.clock.NowMs() + 10)) _exit(4);
        const float before = f.Rec().astChn[0].fPan;
        f.clock.Advance(10);
        if (!f.clock.WaitForSleeper(f.clock.NowMs() + 10)) _exit(5);
        _exit(f.Rec().astChn[0].fPan != before ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FishEyeInertia, ThreadGetsTheRaisedPriorityWhenAllowed) {
  pthread_t t;
  // Tries the priority first, so the test holds with and without the right: SCHED_RR is expected
  // if this succeeds, SCHED_OTHER if not.
  const bool allowed = FishEye::CreateThread(&Idle, nullptr, &t, kFishInertiaPriority) == 0;
  if (allowed) EXPECT_EQ(FishEye::WaitExitThread(t), 0);
  Handle f(6);
  EXPECT_EQ(f.Ctrl()->InertiaThreadPolicy(), allowed ? SCHED_RR : SCHED_OTHER);
}

}  // namespace
