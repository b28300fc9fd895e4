// The fisheye model: layout switches, the checks and clamps of stored records, the animated
// switch and the PTZ moves. Drawing and the mouse controller are stand-ins that record what
// the model asks of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fisheye/FishCorrect.h"
#include "fisheye/fish_rules.h"

using namespace vqfish;

namespace {

// selected starts at -1, which no uint8_t argument can produce, so a test can tell a call with
// channel 0 from no call.
struct FakeController : IFishEyeController {
  bool inertia = false;
  int selected = -1;
  bool IsInertiaRunning() const override { return inertia; }
  void SetSelectedChannel(uint8_t chn) override { selected = chn; }
};

// Steps the transition of every channel the way the render pass does, and keeps what it saw.
struct FakePasses : IFishEyePasses {
  int built = 0, released = 0, renders = 0, flips = 0;
  std::vector<float> progress;
  // One entry a frame, taken after the step: the progress while a transition runs, -1 once it does
  // not. The first animated frame therefore shows a progress already one step on.
  std::vector<float> targetBase;
  // Target base angle in the same frames as progress, since the angle held during a switch differs
  // from the final one and cannot be read afterwards.
  void Build(CFishCorrect&) override { ++built; }
  void Release() override { ++released; }
  void Render(CFishCorrect&, vqFISHEYE_ATTR_S& a, vqFISH_OUT_INFO_S*) override {
    ++renders;
    for (int c = 0; c < fishUsableChn(a); ++c) fishStepTransition(a, c);
    progress.push_back(a.bTransRunning ? a.fTransProgress : -1.0f);
    targetBase.push_back(a.stTransDst.fBaseAngle);
  }
  void Flip(CFishCorrect&, const vqFISHEYE_ATTR_S&) override { ++flips; }
};

const vqFISH_INTRIC_PARA_S kPara{{1, 1, 1}, 0, 0};
// The hemisphere clamp cases depend on this 640 x 480 window, because their largest shift is
// measured in window sizes.
const vqFISH_RENDER_RANGE_S kRange{0, 0, 640, 480};

// Owns the model and keeps plain pointers to the two fakes handed over to it. The pointers are
// good for as long as fish holds those fakes, so a test must not replace them and go on using ctrl
// or passes.
struct Harness {
  CFishCorrect fish;
  FakeController* ctrl;
  FakePasses* passes;
  Harness() {
    auto c = std::make_unique<FakeController>();
    auto p = std::make_unique<FakePasses>();
    // Taken before the moves below, which leave c and p empty.
    ctrl = c.get();
    passes = p.get();
    fish.SetController(std::move(c));
    fish.SetPasses(std::move(p));
  }
  // Brings the model into a layout with one frame already drawn. That frame counts in renders or
  // flips, and tests that count frames must allow for it.
  void Start(int type) {
    fish.fishCorrectInit(kPara, type);
    fish.fishSetMode(type);
    fish.fishCorrect(nullptr, nullptr, kRange);  // sets the render window size
  }
  // Returns a copy, so a test can edit it freely; the stored record changes only when the copy is
  // passed back.
  vqFISHEYE_ATTR_S Current() {
    vqFISHEYE_ATTR_S a;
    std::memset(&a, 0, sizeof(a));
    fish.fishGetParam(&a);
    return a;
  }
};

// The model reports refusals on standard output. gtest allows one capture at a time, so fn must
// not start another.
std::string CaptureOut(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// Type 41 is one past the last layout, 40, and stands for no layout chosen. Init still builds the
// passes, and a frame still records the window size although neither Render nor Flip is called.
TEST(FishCorrectTest, StartsWithoutALayoutAndDrawsNothing) {
  Harness h;
  EXPECT_EQ(h.fish.CurrentCombType(), 41);
  EXPECT_EQ(h.fish.CurrentMountMode(), vqFISHEYE_MOUNT_MODE_BUTT);
  const std::string out = CaptureOut([&] { h.fish.fishCorrectInit(kPara, 41); });
  EXPECT_NE(out.find("Fish Mount Mode is incorrect!"), std::string::npos);
  EXPECT_EQ(h.passes->built, 1);
  h.fish.fishCorrect(nullptr, nullptr, kRange);
  EXPECT_EQ(h.passes->renders + h.passes->flips, 0);
  zkEGL_INFO_S egl{};
  h.fish.fishGetEglInfo(&egl);
  EXPECT_EQ(egl.s32Width, 640);
  EXPECT_EQ(egl.s32Height, 480);
}

// The plain layouts 0, 13, 25 and 33 are drawn through Flip and make fishSetMode return true; the
// others go through Render and return false. Cases next to these numbers, such as 1 and 12, catch
// a shifted boundary.
TEST(FishCorrectTest, SetModeChoosesThePassAndIgnoresInvalidTypes) {
  struct Case {
    int type;
    bool plain;
  };
  const Case cases[] = {{0, true}, {13, true}, {25, true}, {33, true},
                        {1, false}, {12, false}, {27, false}, {40, false}};
  for (const Case& c : cases) {
    Harness h;
    // Starting without a layout makes the switch below the first real one, so nothing from an
    // earlier layout affects the result.
    h.fish.fishCorrectInit(kPara, 41);
    // A value other than 0, so that the reset of the selection by fishSetMode is visible.
    h.ctrl->selected = 5;
    EXPECT_EQ(h.fish.fishSetMode(c.type), c.plain) << c.type;
    EXPECT_EQ(h.ctrl->selected, 0);
    EXPECT_EQ(h.fish.CurrentCombType(), c.type);
    h.fish.fishCorrect(nullptr, nullptr, kRange);
    EXPECT_EQ(h.passes->flips, c.plain ? 1 : 0) << c.type;
    EXPECT_EQ(h.passes->renders, c.plain ? 0 : 1) << c.type;
    // Values outside the layouts change nothing.
    h.fish.fishSetMode(41);
    h.fish.fishSetMode(-3);
    EXPECT_EQ(h.fish.CurrentCombType(), c.type);
  }
}

TEST(FishCorrectTest, SwitchingSingleWindowModelsAnimatesForFiftyFrames) {
  Harness h;
  h.Start(1);  // stretched sphere, mount mode 0
  // Start has already drawn a frame and left a -1 here; without clearing, index 0 would not be the
  // first animated frame.
  h.passes->progress.clear();
  h.passes->targetBase.clear();
  h.fish.fishSetMode(2);  // cylinder
  vqFISHEYE_ATTR_S a = h.Current();
  ASSERT_EQ(a.bTransRunning, 1);
  EXPECT_EQ(a.bTransNoCull, 1);
  EXPECT_EQ(a.stTransSrc.enModel, vqFISHEYE_MODEL_SPHERE);
  EXPECT_EQ(a.stTransDst.enModel, vqFISHEYE_MODEL_CYLINDER);
  EXPECT_EQ(a.stTransDst.fPan, 0.0f);
  EXPECT_EQ(a.stTransDst.fZoom, 1.0f);

  // Ten frames more than the animation needs, so its end is recorded as well.
  for (int frame = 0; frame < 60; ++frame) h.fish.fishCorrect(nullptr, nullptr, kRange);
  const auto& p = h.passes->progress;
  // Counts the leading positive entries; the first -1 ends the run. Entry i holds (i + 1) / 50, so
  // p[0] is 0.02 and p[49] is 1. Full progress still counts as running, and the frame after it
  // ends the transition.
  int animated = 0;
  while (animated < int(p.size()) && p[animated] > 0) ++animated;
  EXPECT_EQ(animated, 50);
  EXPECT_NEAR(p[0], 0.02f, 1e-6);
  EXPECT_NEAR(p[49], 1.0f, 1e-5);
  // Sphere to cylinder under mount mode 0 holds the target at 150 degrees, 210 once done.
  EXPECT_EQ(h.passes->targetBase[10], 150.0f);
  // When the transition ends, channel 0 must have taken over the target, with the final base angle
  // instead of the held one.
  a = h.Current();
  EXPECT_EQ(a.bTransRunning, 0);
  EXPECT_EQ(a.astChn[0].enModel, vqFISHEYE_MODEL_CYLINDER);
  EXPECT_EQ(a.astChn[0].fBaseAngle, 210.0f);
}

// A switch animates between different single-window layouts of one mount mode, with the exceptions
// listed. Any other switch takes effect at once.
TEST(FishCorrectTest, OnlyCompatibleLayoutSwitchesAnimate) {
  struct Case {
    int from, to;
    bool animated;
  };
  const Case cases[] = {
      {1, 2, true},   {14, 13, true}, {26, 27, true}, {2, 3, true},
      {3, 4, false},  // two-half panorama
      {16, 17, false}, {17, 14, false},
      {1, 5, false},   // two channels
      {1, 14, false},  // other mount mode
      {3, 3, false},   // same layout
      {1, 1, false},
  };
  for (const Case& c : cases) {
    // A fresh model for each pair, since a transition still running from the previous one would
    // spoil the answer.
    Harness h;
    h.Start(c.from);
    h.fish.fishSetMode(c.to);
    EXPECT_EQ(h.Current().bTransRunning != 0, c.animated) << c.from << " -> " << c.to;
  }
}

// Channel count, mount mode and layout must match the stored record. A mismatch in one of them
// refuses the whole record, not just that field.
TEST(FishCorrectTest, RecordsOfAnotherShapeAreRefusedAndLeaveTheStoredOne) {
  Harness h;
  h.Start(6);
  const vqFISHEYE_ATTR_S good = h.Current();
  struct Case {
    const char* what;
    void (*spoil)(vqFISHEYE_ATTR_S&);
  };
  const Case cases[] = {
      {"channel count", [](vqFISHEYE_ATTR_S& a) { a.u8ChnNum = 9; }},
      {"mount mode", [](vqFISHEYE_ATTR_S& a) { a.enMountMode = vqFISHEYE_MOUNT_MODE_1; }},
      {"layout", [](vqFISHEYE_ATTR_S& a) { a.enCombType = vqFISHEYE_COMB_TYPE_E(18); }},
  };
  for (const Case& c : cases) {
    vqFISHEYE_ATTR_S bad = good;
    // A valid change that serves as a marker: if it turns up in the stored record, part of a
    // refused record got through.
    bad.astChn[0].fPan = 12;
    c.spoil(bad);
    bool stored = true;
    const std::string out = CaptureOut([&] { stored = h.fish.fishSetParam(&bad); });
    EXPECT_FALSE(stored) << c.what;
    EXPECT_NE(out.find("fishSetParam Illegal Parameter Set!"), std::string::npos) << c.what;
    EXPECT_EQ(h.Current().astChn[0].fPan, good.astChn[0].fPan) << c.what;
  }
  EXPECT_FALSE(h.fish.fishSetParam(nullptr));
  // The same pan in a record of the right shape is stored, which shows that the spoilt field
  // caused the refusals above.
  vqFISHEYE_ATTR_S next = good;
  next.astChn[0].fPan = 12;
  EXPECT_TRUE(h.fish.fishSetParam(&next));
  EXPECT_EQ(h.Current().astChn[0].fPan, 12.0f);
}

// The values given to one channel of a layout, then what fishSetParam must have stored for them.
struct ClampCase {
  int type, chn;
  float pan, tilt, zoom;
  float wantPan, wantTilt, wantZoom;
};

TEST(FishCorrectTest, StoredValuesAreClampedPerModel) {
  // The wall limit is a circle, not a box: (50, 50) has length 70.7 and is scaled by 55 / 70.7 to
  // about (38.9, 38.9). (10, -20) has length 22.4 and stays as it is.
  const float r55 = 55 / std::sqrt(2.0f);
  // Zoom is clamped first, as the tilt and shift limits depend on it. A sphere given zoom 9 gets 4
  // and so a tilt limit of 55. At zoom 2.5 the limit is 30 + 25 x 1.5 / 3 = 42.5, which cuts -50
  // but keeps -40. A hemisphere at zoom 1.5 may shift by 320 and 240, so (-100, 100) passes.
  const ClampCase cases[] = {
      // PTZ, mount modes 0 and 1: tilt 1..55, zoom 1..4
      {6, 0, 10, 70, 2, 10, 55, 2},     {6, 1, 10, -5, 9, 10, 1, 4},
      {18, 2, 400, 70, 0.5f, 400, 55, 1},
      // PTZ on a wall: back onto the circle of 55 in the same direction
      {28, 0, 50, 50, 1, r55, r55, 1},  {28, 1, -60, 0, 1, -55, 0, 1},
      {28, 2, 10, -20, 1, 10, -20, 1},
      // wide view: always centred
      {27, 0, 10, 20, 3, 0, 0, 1},
      // panorama: centred and unzoomed, except the layouts that pan it
      {7, 1, 40, 10, 3, 0, 0, 1},       {3, 0, 40, 10, 3, 40, 0, 1},
      {16, 0, -40, 10, 3, -40, 0, 1},   {4, 0, 90, 1, 2, 90, 0, 1},
      // cylinder: tilt -40..0
      {2, 0, 5, 10, 1, 5, 0, 1},        {15, 0, 5, -50, 6, 5, -40, 4},
      // stretched sphere: tilt up to 30 + 25 (zoom - 1) / 3
      {1, 0, 0, 40, 1, 0, 30, 1},       {1, 0, 0, 60, 4, 0, 55, 4},
      {1, 0, 0, 60, 9, 0, 55, 4},       {1, 0, 0, -5, 1, 0, 0, 1},
      {14, 0, 0, 40, 1, 0, 0, 1},       {14, 0, 0, -50, 2.5f, 0, -42.5f, 2.5f}, {14, 0, 0, -40, 2.5f, 0, -40, 2.5f},
      {26, 0, 40, 0, 1, 30, 0, 1},      {34, 0, 3, 4, 1, 3, 4, 1},
      // hemisphere: shifted at most window size x (zoom - 1)
      {0, 0, 10, 10, 1, 0, 0, 1},       {0, 0, 700, -500, 2, 640, -480, 2},
      {11, 3, -100, 100, 1.5f, -100, 100, 1.5f},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " channel " << c.chn << " (" << c.pan
                                    << ", " << c.tilt << ", " << c.zoom << ")");
    Harness h;
    h.Start(c.type);
    vqFISHEYE_ATTR_S a = h.Current();
    // Only three values of one channel change, so the record keeps its shape and is clamped, not
    // refused.
    a.astChn[c.chn].fPan = c.pan;
    a.astChn[c.chn].fTilt = c.tilt;
    a.astChn[c.chn].fZoom = c.zoom;
    ASSERT_TRUE(h.fish.fishSetParam(&a));
    const vqFISHEYE_CHN_ATTR_S got = h.Current().astChn[c.chn];
    EXPECT_NEAR(got.fPan, c.wantPan, 1e-4);
    EXPECT_NEAR(got.fTilt, c.wantTilt, 1e-4);
    EXPECT_NEAR(got.fZoom, c.wantZoom, 1e-6);
  }
}

// Here the transition zooms within one model. It is requested through the full view flag in a
// stored record, while the source and target views come from the caller.
TEST(FishCorrectTest, FullViewOfASphereStartsTheAnimatedZoom) {
  Harness h;
  h.Start(1);
  vqFISHEYE_ATTR_S a = h.Current();
  a.astChn[0].fPan = 20;
  a.astChn[0].fTilt = 10;
  // This flag is a one-time request. The two copies made below carry it too, so it must be cleared
  // in three places, or the zoom could be requested again.
  a.astChn[0].bFullView = 1;
  a.stTransSrc = a.astChn[0];
  a.stTransDst = a.astChn[0];
  a.stTransDst.fZoom = 4;
  a.stTransDst.fTilt = 40;
  ASSERT_TRUE(h.fish.fishSetParam(&a));
  a = h.Current();
  EXPECT_EQ(a.bTransRunning, 1);
  // Culling stays on, unlike in a switch between models.
  EXPECT_EQ(a.bTransNoCull, 0);
  EXPECT_EQ(a.fTransProgress, 0.0f);
  EXPECT_EQ(a.astChn[0].bFullView, 0);
  EXPECT_EQ(a.stTransSrc.bFullView, 0);
  EXPECT_EQ(a.stTransDst.bFullView, 0);
  EXPECT_EQ(a.stTransSrc.fPan, 20.0f);
  EXPECT_EQ(a.stTransDst.fZoom, 4.0f);
  // Fifty frames bring the progress to 1 and one more ends the transition and moves the target
  // into channel 0. The target tilt of 40 is within the limit of 55 at zoom 4.
  for (int frame = 0; frame < 51; ++frame) h.fish.fishCorrect(nullptr, nullptr, kRange);
  a = h.Current();
  EXPECT_EQ(a.bTransRunning, 0);
  EXPECT_EQ(a.astChn[0].fZoom, 4.0f);
  EXPECT_EQ(a.astChn[0].fTilt, 40.0f);
}

// k is stored as the zoom step. The pan and tilt step is 2 in each case, so dPan and dTilt are -2,
// 0 or 2.
struct MoveCase {
  int dir;
  float k;
  float dPan, dTilt, dZoom;
  const char* message;  // printed instead of moving, or null
};

// Directions 0 to 7 pan and tilt, 8 zooms in and 9 zooms out. The zoom directions insist on the
// sign of k and print a message instead of moving when it is wrong or zero.
TEST(FishCorrectTest, DirectionMoves) {
  const MoveCase cases[] = {
      {0, 0, -2, 0, 0, nullptr},  {1, 0, 2, 0, 0, nullptr},   {2, 0, 0, -2, 0, nullptr},
      {3, 0, 0, 2, 0, nullptr},   {4, 0, -2, -2, 0, nullptr}, {5, 0, 2, -2, 0, nullptr},
      {6, 0, -2, 2, 0, nullptr},  {7, 0, 2, 2, 0, nullptr},
      {8, 1, 0, 0, 0.5f, nullptr},
      {8, 0, 0, 0, 0, "THIS Case The k must larger than 0!"},
      {9, -1, 0, 0, -0.5f, nullptr},
      {9, 1, 0, 0, 0, "THIS Case The k must smaller than 0!"},
      {10, 0, 2, 0, 0, nullptr},
      {11, 0, 0, 0, 0, "This PTZ Type is not exist!"},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.dir << " k " << c.k);
    Harness h;
    h.Start(6);
    vqFISHEYE_ATTR_S a = h.Current();
    // Tilt 20 and zoom 2 leave room on both sides of the PTZ limits 1 to 55 and 1 to 4, so no
    // expected change is cut short by a clamp.
    a.astChn[1].fTilt = 20;
    a.astChn[1].fZoom = 2;
    a.s32MoveDir = c.dir;
    a.fMoveStep = 2;
    a.fZoomStep = c.k;
    a.u8DirChn = 2;  // channel 1
    ASSERT_TRUE(h.fish.fishSetParam(&a));
    // Changes are measured from the record as stored, since fishSetParam may have adjusted the
    // values passed in.
    const vqFISHEYE_ATTR_S stored = h.Current();
    const vqFISHEYE_CHN_ATTR_S before = stored.astChn[1];
    vqFISHEYE_ATTR_S work = stored;
    // The time of 0 shows that direction moves do not wait, unlike the continuous pan of the
    // selected view. The result is read from the model, not from work, so the move has to be
    // written back.
    const std::string out = CaptureOut([&] { h.fish.fishControlMove(work, 0.0); });
    const vqFISHEYE_ATTR_S after = h.Current();
    EXPECT_NEAR(after.astChn[1].fPan - before.fPan, c.dPan, 1e-4);
    EXPECT_NEAR(after.astChn[1].fTilt - before.fTilt, c.dTilt, 1e-4);
    EXPECT_NEAR(after.astChn[1].fZoom - before.fZoom, c.dZoom, 1e-6);
    if (c.message) EXPECT_NE(out.find(c.message), std::string::npos);
    else EXPECT_EQ(out, "");
    // An unknown direction also switches the move off. The others leave the channel set, even when
    // the zoom step has the wrong sign, so the next call acts again.
    EXPECT_EQ(after.u8DirChn, c.dir == 11 ? 0 : 2);
    // The other channels keep still.
    for (int other : {0, 2, 3}) {
      EXPECT_EQ(after.astChn[other].fPan, stored.astChn[other].fPan);
      EXPECT_EQ(after.astChn[other].fTilt, stored.astChn[other].fTilt);
    }
  }
}

// panChn counts from 1 and selChn from 0, so panChn 1 with selChn 0 means the same view. wantStep
// matters because a bounce reverses the stored step.
struct PanCase {
  const char* what;
  int type;
  uint8_t panChn, selChn;
  double seconds;
  bool inertia;
  float startPan, startTilt, step;
  float wantPan, wantStep;
};

// At a wall limit the step changes sign and is applied in the same call: from 55 with step 1, 56
// would leave the circle, so the pan becomes 54 and the step -1. For the wall sphere at zoom 1 the
// disc has radius 30, so step 2 leads from 30 to 28.
TEST(FishCorrectTest, ContinuousPan) {
  const PanCase cases[] = {
      {"ptz after the hold", 6, 1, 0, 2.0, false, 10, 30, 1.5f, 11.5f, 1.5f},
      {"selected view holds for a second", 6, 1, 0, 0.5, false, 10, 30, 1.5f, 10, 1.5f},
      {"other views do not hold", 6, 2, 0, 0.5, false, 10, 30, 1.5f, 11.5f, 1.5f},
      {"inertia runs", 6, 1, 3, 2.0, true, 10, 30, 1.5f, 10, 1.5f},
      {"panorama beside a ptz view", 7, 2, 0, 2.0, false, 0, 0, 1, 0, 1},
      {"panned panorama", 3, 1, 0, 2.0, false, 10, 0, 1, 11, 1},
      {"cylinder", 2, 1, 0, 2.0, false, 10, -10, -1, 9, -1},
      {"sphere", 1, 1, 0, 2.0, false, 10, 10, 1, 11, 1},
      {"hemisphere does not pan", 0, 1, 0, 2.0, false, 0, 0, 1, 0, 1},
      {"wall ptz bounces at 55", 28, 1, 0, 2.0, false, 55, 0, 1, 54, -1},
      {"wall ptz bounces at -55", 28, 1, 0, 2.0, false, -55, 0, -1, -54, 1},
      {"wall sphere bounces at its disc", 26, 1, 0, 2.0, false, 30, 0, 2, 28, -2},
      {"wall sphere inside its disc", 26, 1, 0, 2.0, false, 10, 0, 2, 12, 2},
      {"channel past the count", 6, 9, 0, 2.0, false, 10, 30, 1, 10, 1},
      {"channel far past the array", 6, 200, 0, 2.0, false, 10, 30, 1, 10, 1},
  };
  for (const PanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.Start(c.type);
    h.ctrl->inertia = c.inertia;
    vqFISHEYE_ATTR_S a = h.Current();
    // Turns the channel number into an index, 2 into 1. A number past the channel count falls back
    // to channel 0, whose pan must then stay at 10.
    const int chn = c.panChn >= 1 && c.panChn <= a.u8ChnNum ? c.panChn - 1 : 0;
    a.astChn[chn].fPan = c.startPan;
    a.astChn[chn].fTilt = c.startTilt;
    a.u8PanChn = c.panChn;
    a.u8SelChn = c.selChn;
    a.fMoveStep = c.step;
    ASSERT_TRUE(h.fish.fishSetParam(&a));
    vqFISHEYE_ATTR_S work = h.Current();
    h.fish.fishControlMove(work, c.seconds);
    const vqFISHEYE_ATTR_S after = h.Current();
    EXPECT_NEAR(after.astChn[chn].fPan, c.wantPan, 1e-4);
    EXPECT_EQ(after.fMoveStep, c.wantStep);
  }
}

// Leaving a layout has to clear its moves. Switching to 8 and back to 6 reads the record that held
// them, instead of finding zeros in the record of another layout.
TEST(FishCorrectTest, SwitchingLayoutsStopsTheMoves) {
  Harness h;
  h.Start(6);
  vqFISHEYE_ATTR_S a = h.Current();
  a.u8PanChn = 1;
  a.u8DirChn = 2;
  ASSERT_TRUE(h.fish.fishSetParam(&a));
  h.fish.fishSetMode(8);
  h.fish.fishSetMode(6);
  a = h.Current();
  EXPECT_EQ(a.u8PanChn, 0);
  EXPECT_EQ(a.u8DirChn, 0);
}

// The model starts with the angle 7 from its parameters, so a 7 at the end means that the angle
// was not taken over. Mount mode 0 stores the rectangle but keeps that angle; a negative position
// or size refuses the whole record.
TEST(FishCorrectTest, WallAngle) {
  struct Case {
    vqFISHEYE_INITANGLE_S in;
    bool stored;
    float wantAngle;
  };
  const Case cases[] = {
      {{1, {}, 10, 20, 300, 200, 45, vqFISHEYE_MOUNT_MODE_2}, true, 45},
      {{1, {}, 10, 20, 300, 200, 45, vqFISHEYE_MOUNT_MODE_3}, true, 45},
      {{1, {}, 10, 20, 300, 200, 45, vqFISHEYE_MOUNT_MODE_0}, true, 7},  // angle kept
      {{1, {}, -1, 20, 300, 200, 45, vqFISHEYE_MOUNT_MODE_2}, false, 7},
      {{1, {}, 10, 20, 300, -2, 45, vqFISHEYE_MOUNT_MODE_2}, false, 7},
  };
  for (const Case& c : cases) {
    Harness h;
    const vqFISH_INTRIC_PARA_S para{{1, 1, 1}, 7, 0};
    h.fish.fishCorrectInit(para, 28);
    bool stored = false;
    const std::string out = CaptureOut([&] { stored = h.fish.fishSetInitAngle(c.in); });
    EXPECT_EQ(stored, c.stored);
    // The message must appear exactly when the record is refused.
    EXPECT_EQ(out.find("Set InitAngle Illegal Para!") != std::string::npos, !c.stored);
    vqFISHEYE_INITANGLE_S got{};
    h.fish.fishGetInitAngle(&got);
    EXPECT_EQ(got.fAngle, c.wantAngle);
    if (c.stored) {
      EXPECT_EQ(got.bEnable, 1);
      EXPECT_EQ(got.fWidth, 300.0f);
    }
  }
}

// A null record leads to a message, and a layout number out of range is ignored without one being
// expected here.
TEST(FishCorrectTest, AttributeCopiesReportNullRecords) {
  Harness h;
  h.Start(5);
  EXPECT_NE(CaptureOut([&] { h.fish.fishGetAttrAll(nullptr); }).find("fishGetAttrAll Error"),
            std::string::npos);
  EXPECT_NE(CaptureOut([&] { h.fish.fishSetAttrAll(nullptr, 5); }).find("fishSetAttrAll Error"),
            std::string::npos);
  vqFISHEYE_ATTR_S a = h.Current();
  a.astChn[0].fPan = 33;
  h.fish.fishSetAttrAll(&a, 41);  // no such layout: ignored
  h.fish.fishSetAttrAll(&a, 5);
  vqFISHEYE_ATTR_S got;
  h.fish.fishGetAttrAll(&got);
  EXPECT_EQ(got.astChn[0].fPan, 33.0f);
}

// A damaged record for layout 6 must not lead the model outside its arrays while drawing, storing
// or switching. Most of the test has no expectation of its own: it passes by running through.
TEST(FishCorrectTest, HostileStoredRecordStaysInsideItsArrays) {
  Harness h;
  vqFISHEYE_ATTR_S a;
  // With all bits set the floats are NaN and the byte indices 255. The lines below make layout and
  // mount mode valid again, so the record is not turned away for those alone.
  std::memset(&a, 0xff, sizeof(a));
  a.enCombType = vqFISHEYE_COMB_TYPE_E(6);
  a.enMountMode = vqFISHEYE_MOUNT_MODE_0;
  a.u8ChnNum = 255;
  a.u8PanChn = 200;
  a.u8DirChn = 255;
  a.s32MoveDir = 3;
  a.bTransRunning = 1;
  for (auto& c : a.astChn) c.enModel = vqFISHEYE_MODEL_E(77);
  h.fish.fishSetAttrAll(&a, 6);
  h.fish.fishCorrectInit(kPara, 6);
  h.fish.fishSetMode(6);
  for (int frame = 0; frame < 3; ++frame) h.fish.fishCorrect(nullptr, nullptr, kRange);
  vqFISHEYE_ATTR_S got = h.Current();
  // What the model hands out after three frames must be a record that it accepts itself.
  EXPECT_TRUE(h.fish.fishSetParam(&got));
  EXPECT_EQ(h.passes->renders, 3);
  // Switching away and back makes the model handle the record of layout 6 once more.
  h.fish.fishSetMode(7);
  h.fish.fishSetMode(6);
}

// Stores records on one thread while the other draws. The pan values are not checked, as their
// timing varies; the test asks that both loops finish and that no frame is lost.
TEST(FishCorrectTest, DrawingAndStoringFromTwoThreads) {
  Harness h;
  h.Start(1);
  std::atomic<bool> stop{false};
  // Reading, editing and storing are separate calls, so frames can fall between them. stop ends
  // the loop early once drawing is done.
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      vqFISHEYE_ATTR_S a = h.Current();
      a.astChn[0].fPan = float(i);
      h.fish.fishSetParam(&a);
    }
  });
  for (int frame = 0; frame < 2000; ++frame) h.fish.fishCorrect(nullptr, nullptr, kRange);
  stop = true;
  // Must come before the end of the test: the writer uses h, and destroying a joinable std::thread
  // terminates the program.
  writer.join();
  // 2000 frames from the loop and one from Start. The counter can be a plain int because the
  // drawing thread alone changes it.
  EXPECT_EQ(h.passes->renders, 2001);
}

TEST(FishCorrectTest, DestructionReleasesTheBuiltPasses) {
  int released = 0;
  // Counts in a variable outside the object, because the passes are destroyed together with the
  // model and could not be asked afterwards.
  struct CountingPasses : FakePasses {
    int* out;
    explicit CountingPasses(int* o) : out(o) {}
    void Release() override { ++*out; }
  };
  {
    // The inner scope destroys the model before the count is read.
    CFishCorrect fish;
    fish.SetPasses(std::make_unique<CountingPasses>(&released));
    fish.fishCorrectInit(kPara, 3);
  }
  EXPECT_EQ(released, 1);
  {
    CFishCorrect fish;  // never built: nothing to release
    fish.SetPasses(std::make_unique<CountingPasses>(&released));
  }
  EXPECT_EQ(released, 1);
}

}  // namespace

namespace {

// One kind of damage, applied to a sound record; what names it when the check misses it.
struct SoundCase {
  const char* what;
  void (*spoil)(vqFISHEYE_ATTR_S&);
};

// fishAttrIsSound has to accept the defaults of each layout and find a single damaged field in a
// record that is otherwise in order.
TEST(FishAttrCheckTest, DefaultsAreSoundAndDamageIsFound) {
  vqFISHEYE_ATTR_S defaults[vqFISHEYE_COMB_TYPE_NUM];
  fishParamDefault(defaults);
  for (const vqFISHEYE_ATTR_S& a : defaults) EXPECT_TRUE(fishAttrIsSound(a)) << a.enCombType;

  // The limits follow how a field counts. With nine channels the selected channel is an index and
  // fails at 9, while the pan and overview channels count from 1 and fail at 10. Float fields are
  // tried with NaN and infinity, which slip through plain range comparisons or spoil later sums.
  const SoundCase cases[] = {
      {"layout 41", [](vqFISHEYE_ATTR_S& a) { a.enCombType = vqFISHEYE_COMB_TYPE_E(41); }},
      {"negative layout", [](vqFISHEYE_ATTR_S& a) { a.enCombType = vqFISHEYE_COMB_TYPE_E(-1); }},
      {"mount mode of another layout", [](vqFISHEYE_ATTR_S& a) { a.enMountMode = vqFISHEYE_MOUNT_MODE_2; }},
      {"channel count", [](vqFISHEYE_ATTR_S& a) { a.u8ChnNum = 255; }},
      {"channel model", [](vqFISHEYE_ATTR_S& a) { a.astChn[3].enModel = vqFISHEYE_MODEL_E(77); }},
      {"selected channel", [](vqFISHEYE_ATTR_S& a) { a.u8SelChn = 9; }},
      {"highlighted channel", [](vqFISHEYE_ATTR_S& a) { a.u8HighlightChn = 200; }},
      {"overview channel", [](vqFISHEYE_ATTR_S& a) { a.u8OverviewChn = 10; }},
      {"pan channel", [](vqFISHEYE_ATTR_S& a) { a.u8PanChn = 10; }},
      {"direction channel", [](vqFISHEYE_ATTR_S& a) { a.u8DirChn = 10; }},
      {"outline program", [](vqFISHEYE_ATTR_S& a) { a.s32OutlineProgram = 5; }},
      {"overview model", [](vqFISHEYE_ATTR_S& a) { a.enOverviewModel = vqFISHEYE_MODEL_E(-2); }},
      {"transition model", [](vqFISHEYE_ATTR_S& a) { a.stTransDst.enModel = vqFISHEYE_MODEL_E(12); }},
      {"NaN pan", [](vqFISHEYE_ATTR_S& a) { a.astChn[8].fPan = std::nanf(""); }},
      {"infinite viewport", [](vqFISHEYE_ATTR_S& a) { a.astChn[0].fViewport[2] = INFINITY; }},
      {"NaN progress", [](vqFISHEYE_ATTR_S& a) { a.fTransProgress = std::nanf(""); }},
      {"unterminated path",
       [](vqFISHEYE_ATTR_S& a) { std::memset(a.astReq[4].szSnapPath, 'a', 256); }},
  };
  for (const SoundCase& c : cases) {
    vqFISHEYE_ATTR_S a = defaults[12];  // nine channels: indices up to 8 are fine
    // Confirms that the copy is sound before it is spoilt, so the failure below can only come from
    // the damage.
    ASSERT_TRUE(fishAttrIsSound(a));
    c.spoil(a);
    EXPECT_FALSE(fishAttrIsSound(a)) << c.what;
  }
  // Values the engine itself sets stay sound.
  vqFISHEYE_ATTR_S moved = defaults[12];
  // These are the largest channel numbers that nine channels allow. The pan of -400 passes because
  // a finite angle is enough here; it need not lie within one turn.
  moved.u8SelChn = 8;
  moved.u8PanChn = 9;
  moved.u8OverviewChn = 9;
  moved.astChn[2].fPan = -400;
  EXPECT_TRUE(fishAttrIsSound(moved));
}

}  // namespace
