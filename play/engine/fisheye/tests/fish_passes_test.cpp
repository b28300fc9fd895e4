// The passes drawn offscreen on a 3.2 core context: every layout draws without a GL error,
// marker dots of a synthetic fisheye picture land where the same model computed on the CPU
// puts them, outlines time out, snapshots and the flip and wall-angle passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fisheye/FishCorrect.h"
#include "fish_gl_fixture.h"
#include "fisheye/fish_layout.h"
#include "fisheye/fish_matrix.h"
#include "fisheye/fish_mesh.h"
#include "fisheye/fish_passes.h"
#include "fisheye/fish_rules.h"
#include "platform/vq_picture_writer.h"

using namespace vqfish;
using namespace fishtest;

namespace {

const vqFISH_INTRIC_PARA_S kPara{{1, 1, 1}, 0, 0};

// Keeps an engine with its GL passes for one test. The passes belong to fish; the raw pointer is
// only a way to reach them while fish lives. With the fake clock the callback holds this, so an
// Engine must stay where it was built and must not be copied or moved.
struct Engine {
  CFishCorrect fish;
  FishGlPasses* passes = nullptr;
  double now = 0;
  explicit Engine(int type, bool fakeClock = false) {
    auto p = std::make_unique<FishGlPasses>();
    passes = p.get();
    // The callback reads now whenever it is called, so a test moves time just by assigning to it.
    if (fakeClock) passes->SetWallClock([this] { return now; });
    fish.SetPasses(std::move(p));
    fish.fishCorrectInit(kPara, type);
  }
  // Without an out argument a zeroed local record is passed, which asks for no snapshot.
  void Draw(int w, int h, vqFISH_OUT_INFO_S* out = nullptr) {
    vqFISH_OUT_INFO_S local{};
    fish.fishCorrect(nullptr, out ? out : &local, {0, 0, float(w), float(h)});
  }
  // Returns a copy. A test that edits it has to hand it back through fishSetParam before the
  // engine sees the change.
  vqFISHEYE_ATTR_S Record() {
    vqFISHEYE_ATTR_S a;
    fish.fishGetParam(&a);
    return a;
  }
};

// A point of the picture and where the dewarp stage puts it in the window.
struct Mark {
  double px, py;  // picture pixel
  double sx, sy;  // window pixel, rows from the top
};

struct GlViewport {
  double x, y, w, h;  // GL order: origin bottom-left
};

// Hemisphere grid vertices well inside the channel and the picture, spread apart.
std::vector<Mark> Predict(const vqFISHEYE_ATTR_S& rec, const FishChnMatrices& m,
                          const GlViewport& vp, int winH, int picW, int picH,
                          const std::vector<Mark>& avoid = {}) {
  // Built on the first call and then shared by the later ones, since the hemisphere grid is the
  // same for every layout.
  static const std::vector<float> grid = fishModNormal();
  FishDewarpParams p;
  p.srcModel = float(rec.stTransSrc.enModel);
  p.dstModel = float(rec.stTransDst.enModel);
  p.progress = m.progress;
  p.zoom = m.zoom;
  // Layouts 4 and 17 draw two stacked halves, see ChannelsOf, and take 2 here where the others
  // take 1. These parameters must match what the render pass hands its shader, or the predicted
  // marks drift from the drawn ones.
  p.cylindPara = (rec.enCombType == 4 || rec.enCombType == 17) ? 2.0f : 1.0f;
  const vqFISHEYE_MODEL_E src = rec.stTransSrc.enModel;
  p.mountMode = (rec.enMountMode == vqFISHEYE_MOUNT_MODE_0 && src != vqFISHEYE_MODEL_SPHERE &&
                 src != vqFISHEYE_MODEL_HEMISPHERE) ? 0.0f : 1.0f;
  std::vector<Mark> out;
  // Eleven rows by sixteen columns, 176 candidates, leaving out the first and last rows and
  // columns of the grid.
  for (int i = 10; i <= 90; i += 8) {
    for (int j = 3; j <= 97; j += 6) {
      const size_t o = (size_t(i) * kFishGridSide + j) * kFishVertexFloats;
      const Vector3f map(grid[o], grid[o + 1], grid[o + 2]);
      const Vector3f pos(grid[o + 3], grid[o + 4], grid[o + 5]);
      const FishDewarpOut d = fishDewarpVertex(m, p, map, pos);
      // Written as a negated comparison so that a NaN is skipped too, as in the two tests below. A
      // w near zero would make the division meaningless.
      if (!(std::fabs(d.clip.w) > 1e-6)) continue;
      const double nx = d.clip.x / d.clip.w, ny = d.clip.y / d.clip.w;
      // The margin keeps a whole dot inside its channel, so that clipping at the viewport edge
      // can't hide it.
      if (!(std::fabs(nx) < 0.85 && std::fabs(ny) < 0.85)) continue;
      if (!(d.s > 0.05 && d.s < 0.95 && d.t > 0.05 && d.t < 0.95)) continue;
      // Clip coordinates -1..1 spread over the viewport, then the row is turned over because GL
      // counts from the bottom. With viewport (0, 0, 480, 180), a window height of 360 and (nx,
      // ny) = (0, 0.5), sx is 240 and sy is 360 - 135 = 225.
      Mark mk{d.s * picW, d.t * picH, vp.x + (nx + 1) / 2 * vp.w,
              winH - (vp.y + (ny + 1) / 2 * vp.h)};
      bool apart = true;
      // A mark must keep more than 14 pixels from earlier marks both in the picture and in the
      // window, including those of the channels before it. Otherwise a neighbour's dot could light
      // the spot and hide a misplaced one. The cast gives both list entries the same pointer type.
      for (const std::vector<Mark>* list : {static_cast<const std::vector<Mark>*>(&out), &avoid})
        for (const Mark& q : *list)
          apart &= std::hypot(q.px - mk.px, q.py - mk.py) > 14 &&
                   std::hypot(q.sx - mk.sx, q.sy - mk.sy) > 14;
      if (apart) out.push_back(mk);
    }
  }
  return out;
}

// Whether a bright pixel lies within 2 pixels of the point.
bool BrightNear(const vqplat::RgbaPicture& pic, double sx, double sy, int* luma = nullptr) {
  // Stays 0 when the point is so far outside the window that no pixel qualifies, which then counts
  // as not bright.
  int best = 0;
  for (int y = int(std::floor(sy)) - 2; y <= int(std::floor(sy)) + 2; ++y)
    for (int x = int(std::floor(sx)) - 2; x <= int(std::floor(sx)) + 2; ++x)
      if (x >= 0 && y >= 0 && x < pic.width && y < pic.height &&
          std::hypot(x + 0.5 - sx, y + 0.5 - sy) <= 2.0)
        best = std::max(best, Luma(pic, x, y));
  if (luma) *luma = best;
  return best > 128;
}

// The record holds fractions of the window. The casts cut to whole pixels, so 0.3 of a width of
// 318 gives 95, not 95.4. The origin stays at the bottom left.
GlViewport ChannelViewport(const vqFISHEYE_CHN_ATTR_S& c, int W, int H) {
  return {double(GLint(c.fViewport[0] * W)), double(GLint(c.fViewport[1] * H)),
          double(GLsizei(c.fViewport[2] * W)), double(GLsizei(c.fViewport[3] * H))};
}

// Matrices of every channel as the render pass computes them, and their viewports.
struct Expected {
  vqFISHEYE_ATTR_S rec;
  FishChnMatrices m;
  GlViewport vp;
};

std::vector<Expected> ChannelsOf(const vqFISHEYE_ATTR_S& base, int W, int H) {
  std::vector<Expected> out;
  for (int c = 0; c < fishUsableChn(base); ++c) {
    vqFISHEYE_ATTR_S a = base;
    // The step changes the record it is given, so each channel starts from its own copy of base. A
    // channel for which it returns false has no expected view.
    if (!fishStepTransition(a, c)) continue;
    // These two layouts show one channel as two halves. The lower half, y = 0 in GL order, uses
    // the record as it is, and the upper half the same record turned by 180 degrees.
    if (base.enCombType == 4 || base.enCombType == 17) {
      out.push_back({a, fishRotMatrix(a, a.enMountMode, 0), {0, 0, double(W), double(H / 2)}});
      vqFISHEYE_ATTR_S turned = a;
      // Source and destination pan turn together, so the difference between the two ends of a
      // transition stays the same.
      turned.stTransSrc.fPan += 180;
      turned.stTransDst.fPan += 180;
      out.push_back({turned, fishRotMatrix(turned, a.enMountMode, 0),
                     {0, double(H / 2), double(W), double(H / 2)}});
    } else {
      out.push_back({a, fishRotMatrix(a, a.enMountMode, 0), ChannelViewport(a.astChn[c], W, H)});
    }
  }
  return out;
}

constexpr int kW = 480, kH = 360, kPic = 512;

}  // namespace

TEST(FishPasses, EveryLayoutDrawsWithoutAGlError) {
  CoreContext ctx(kW, kH);
  ASSERT_TRUE(ctx.ok());
  ASSERT_TRUE(ctx.PlanesAreOneTwoThree());
  // A fisheye-like picture for the review shots: coloured quarters inside a circle.
  I420 pic(kPic, kPic, 16);
  pic.Fill(0, 0, kPic / 2, kPic / 2, 81, 90, 240);
  pic.Fill(kPic / 2, 0, kPic, kPic / 2, 145, 54, 34);
  pic.Fill(0, kPic / 2, kPic / 2, kPic, 41, 240, 110);
  pic.Fill(kPic / 2, kPic / 2, kPic, kPic, 210, 16, 146);
  // Seven rings with radii 32 to 224, each made of 720 dots half a degree apart.
  for (int r = 32; r < kPic / 2; r += 32)
    for (int a = 0; a < 720; ++a)
      pic.Dot(kPic / 2 + r * std::cos(a * M_PI / 360), kPic / 2 + r * std::sin(a * M_PI / 360),
              1.5, 235);
  ctx.Upload(pic);
  const std::string dir = std::string(VQ_BINARY_DIR) + "/fisheye_review";
  std::filesystem::create_directories(dir);
  for (int type = 0; type < vqFISHEYE_COMB_TYPE_NUM; ++type) {
    // A new engine for each layout, so no view or transition carries over from the one before.
    Engine e(type);
    e.Draw(kW, kH);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "layout " << type;
    const vqplat::RgbaPicture shot = ctx.Present();
    ASSERT_EQ(shot.width, kW);
    // Every fourth pixel both ways gives 120 * 90 = 10800 samples, and more than 1080 of them must
    // be lit. That leaves room for layouts with much empty background.
    int lit = 0;
    for (int y = 0; y < kH; y += 4)
      for (int x = 0; x < kW; x += 4) lit += Luma(shot, x, y) > 20;
    EXPECT_GT(lit, (kW / 4) * (kH / 4) / 10) << "layout " << type << " drew almost nothing";
    // Only a few layouts are written out for viewing. The test checks that the file is written and
    // compares no pixels with a stored picture.
    if (type == 1 || type == 3 || type == 4 || type == 9 || type == 11 || type == 27) {
      std::vector<uint8_t> rgb;
      // The writer gets three bytes per pixel, so the fourth byte of each RGBA pixel is dropped.
      for (size_t i = 0; i < shot.pixels.size(); i += 4)
        rgb.insert(rgb.end(), {shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2]});
      EXPECT_TRUE(vqplat::write_picture_file(dir + "/layout_" + std::to_string(type) + ".png",
                                             vqplat::PictureFormat::Png, rgb.data(), kW, kH));
    }
  }
}

class FishMarkers : public ::testing::TestWithParam<int> {};

// Predicts the window position of many picture points on the CPU, then draws one frame without
// dots and one with them. Each predicted spot must be dark in the first and bright in the second,
// which ties the brightness to the dot and not to something else in the layout.
TEST_P(FishMarkers, LandWhereTheModelPutsThem) {
  const int type = GetParam();
  CoreContext ctx(kW, kH);
  ASSERT_TRUE(ctx.ok());
  Engine e(type);
  // The record is read before the first draw, and the prediction steps a copy of it once. The
  // marks therefore hold only while both draws below show that same view.
  const std::vector<Expected> chans = ChannelsOf(e.Record(), kW, kH);
  ASSERT_FALSE(chans.empty());

  std::vector<std::vector<Mark>> marks;
  std::vector<Mark> all;
  for (const Expected& x : chans) {
    // The marks found so far go in as the ones to avoid, because the dots of all channels share
    // one picture.
    marks.push_back(Predict(x.rec, x.m, x.vp, kH, kPic, kPic, all));
    all.insert(all.end(), marks.back().begin(), marks.back().end());
  }
  ASSERT_GE(all.size(), 6u) << "too few sample points";

  I420 blank(kPic, kPic, 30);
  ctx.Upload(blank);
  e.Draw(kW, kH);
  const vqplat::RgbaPicture dark = ctx.Present();
  I420 dots(kPic, kPic, 30);
  // The radius of 3 picture pixels leaves a dot something to show where the view shrinks the
  // picture; the search around the expected point reaches 2 window pixels.
  for (const Mark& m : all) dots.Dot(m.px, m.py, 3.0, 255);
  ctx.Upload(dots);
  e.Draw(kW, kH);
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  const vqplat::RgbaPicture lit = ctx.Present();

  for (size_t c = 0; c < marks.size(); ++c) {
    for (const Mark& m : marks[c]) {
      int before = 0, after = 0;
      BrightNear(dark, m.sx, m.sy, &before);
      EXPECT_TRUE(BrightNear(lit, m.sx, m.sy, &after))
          << "layout " << type << " channel " << c << ": dot at picture (" << m.px << ", "
          << m.py << ") expected at (" << m.sx << ", " << m.sy << "), brightest " << after;
      EXPECT_LT(before, 60);
    }
  }
}

// Panorama, two stacked half panoramas (pans 180 degrees apart), two PTZ views, three PTZ
// views with a hemisphere overview, a wide view and PTZ views of a wall mount.
INSTANTIATE_TEST_SUITE_P(Layouts, FishMarkers, ::testing::Values(3, 4, 5, 11, 16, 17, 27, 28));

TEST(FishPasses, OutlinesShowAfterAMouseActionAndHideTenSecondsLater) {
  CoreContext ctx(kW, kH);
  ASSERT_TRUE(ctx.ok());
  ctx.Upload(I420(kPic, kPic, 40));
  Engine e(11, true);
  vqFISHEYE_ATTR_S a = e.Record();
  ASSERT_TRUE(a.bHasOverview);
  a.bOutlineShow = 1;
  a.u8HighlightChn = 1;
  // The time of the last mouse action, against which the fake clock is set: 1005 is 5 seconds
  // later and 1010.5 is just past the ten-second limit.
  a.stActionTime.s64Sec = 1000;
  ASSERT_TRUE(e.fish.fishSetParam(&a));
  const GlViewport ov = ChannelViewport(a.astChn[a.u8OverviewChn], kW, kH);

  // Counts pixels within 40 of the colour in each component, either only inside the overview or
  // only outside it. The picture's rows run from the top and ov from the bottom, hence kH - 1 - y.
  auto count = [&](const vqplat::RgbaPicture& pic, int r, int g, int b, bool inOverview) {
    int n = 0;
    for (int y = 0; y < pic.height; ++y)
      for (int x = 0; x < pic.width; ++x) {
        const uint8_t* p = pic.at(x, y);
        const bool inside = x >= ov.x && x < ov.x + ov.w && (kH - 1 - y) >= ov.y &&
                            (kH - 1 - y) < ov.y + ov.h;
        if (inside == inOverview && std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 &&
            std::abs(p[2] - b) < 40)
          ++n;
      }
    return n;
  };
  e.now = 1005;
  e.Draw(kW, kH);
  vqplat::RgbaPicture shown = ctx.Present();
  EXPECT_GT(count(shown, 255, 0, 0, true), 20);   // channel 0's field
  EXPECT_GT(count(shown, 0, 255, 0, true), 20);   // channel 1, highlighted (wider band)
  EXPECT_GT(count(shown, 0, 255, 0, false), 20);  // its highlight frame
  EXPECT_EQ(count(shown, 255, 0, 0, false), 0);   // outlines stay on the overview
  EXPECT_GT(count(shown, 0, 255, 0, true), count(shown, 255, 0, 0, true));

  e.now = 1010.5;
  e.Draw(kW, kH);
  shown = ctx.Present();
  EXPECT_EQ(count(shown, 0, 255, 0, true) + count(shown, 0, 255, 0, false), 0);
  EXPECT_EQ(count(shown, 255, 0, 0, true), 0);
  // The draw after the time limit must also clear the flag in the engine's record, not merely
  // leave the outlines out of that frame.
  EXPECT_FALSE(e.Record().bOutlineShow);
}

TEST(FishPasses, NineChannelsDrawSmallMarkersOnTheOverview) {
  CoreContext ctx(kW, kH);
  ASSERT_TRUE(ctx.ok());
  ctx.Upload(I420(kPic, kPic, 40));
  Engine e(12, true);
  vqFISHEYE_ATTR_S a = e.Record();
  ASSERT_EQ(a.u8ChnNum, 9);
  a.bOutlineShow = 1;
  a.stActionTime.s64Sec = 1000;
  a.u8HighlightChn = 3;
  ASSERT_TRUE(e.fish.fishSetParam(&a));
  e.now = 1001;
  e.Draw(kW, kH);
  const vqplat::RgbaPicture pic = ctx.Present();
  const GlViewport ov = ChannelViewport(a.astChn[a.u8OverviewChn], kW, kH);
  // Channel 0's red marker: a small square, not a field outline around the view.
  int minX = kW, maxX = -1, minY = kH, maxY = -1;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = pic.at(x, y);
      if (p[0] > 200 && p[1] < 60 && p[2] < 60) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
  ASSERT_GE(maxX, 0) << "no marker drawn";
  // The marker may take a quarter of the overview's side, with 3 pixels for rounding at the edges.
  // A field outline would spread wider than that.
  EXPECT_LE(maxX - minX, ov.w / 4 + 3);
  EXPECT_LE(maxY - minY, ov.h / 4 + 3);
  EXPECT_GE(minX, ov.x - 1);
  EXPECT_LE(maxX, ov.x + ov.w + 1);
}

TEST(FishPasses, SnapshotCopiesTheWindowAsBgrRows) {
  const int W = 318, H = 200;  // width rounded up to 320
  CoreContext ctx(W, H);
  ASSERT_TRUE(ctx.ok());
  I420 pic(kPic, kPic, 60);
  pic.Fill(0, 0, kPic / 2, kPic, 81, 90, 240);
  ctx.Upload(pic);
  Engine e(3);
  vqFISH_OUT_INFO_S out{};
  out.bSnap = true;
  e.Draw(W, H, &out);
  const vqplat::RgbaPicture shown = ctx.Present();
  const vqIMAGE_S& img = out.stFishImgOut[0];
  ASSERT_NE(img.pDataAddr[0], nullptr);
  EXPECT_EQ(img.width[0], 320);
  EXPECT_EQ(img.height[0], H);
  const uint8_t* bgr = static_cast<const uint8_t*>(img.pDataAddr[0]);
  int bad = 0;
  for (int r = 0; r < H; r += 3)
    for (int x = 0; x < W; x += 3) {
      // Rows are 320 pixels, 960 bytes, apart although the window has 318. Only the 318 real
      // columns are compared, and a stride taken from W would slide each row by 6 bytes against
      // the last.
      const uint8_t* s = bgr + size_t(r) * 320 * 3 + size_t(x) * 3;
      // Snapshot rows start at the bottom of the window: row 0 is compared with shown row 199.
      const uint8_t* p = shown.at(x, H - 1 - r);
      bad += s[0] != p[2] || s[1] != p[1] || s[2] != p[0];
    }
  EXPECT_EQ(bad, 0);
  // Without a request the output is left alone.
  vqFISH_OUT_INFO_S none{};
  e.Draw(W, H, &none);
  EXPECT_EQ(none.stFishImgOut[0].pDataAddr[0], nullptr);
}

TEST(FishPasses, FlipShowsThePictureUpright) {
  CoreContext ctx(160, 120);
  ASSERT_TRUE(ctx.ok());
  I420 pic(64, 48, 0);
  // One quarter of the 64 x 48 picture: its top left pixel and its Y, U and V values.
  struct Q { int x0, y0; uint8_t y, u, v; };
  const Q quads[4] = {{0, 0, 81, 90, 240}, {32, 0, 145, 54, 34}, {0, 24, 41, 240, 110},
                      {32, 24, 235, 128, 128}};
  for (const Q& q : quads) pic.Fill(q.x0, q.y0, q.x0 + 32, q.y0 + 24, q.y, q.u, q.v);
  ctx.Upload(pic);
  Engine e(0);
  ASSERT_TRUE(e.fish.IsPlain());
  e.Draw(160, 120);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  const vqplat::RgbaPicture shown = ctx.Present();
  for (const Q& q : quads) {
    // Full-range YUV with the chroma centred on 0.5. The first quarter, 81, 90, 240, gives about
    // (209, 30, 5). White and similar values can pass 1 or fall below 0, so the result is clamped
    // before the comparison.
    const double y = q.y / 255.0, u = q.u / 255.0 - 0.5, v = q.v / 255.0 - 0.5;
    const double rgb[3] = {y + 1.13983 * v, y - 0.39465 * u - 0.58060 * v, y + 2.03211 * u};
    // The middle of the quarter scaled to the window, away from blended edges. For the quarter at
    // (32, 24) this is (120, 90). Both count rows from the top, so an upside-down draw meets the
    // wrong colour.
    const int sx = (q.x0 + 16) * 160 / 64, sy = (q.y0 + 12) * 120 / 48;
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(shown.at(sx, sy)[k], 255 * std::min(1.0, std::max(0.0, rgb[k])), 3)
          << "quarter at " << q.x0 << "," << q.y0 << " component " << k;
  }
}

TEST(FishPasses, WallAngleViewDrawsOnlyIntoItsRectangle) {
  CoreContext ctx(200, 160);
  ASSERT_TRUE(ctx.ok());
  // An evenly bright picture, so that darkness in the window means nothing was drawn there.
  ctx.Upload(I420(kPic, kPic, 200));
  Engine e(28);
  vqFISHEYE_INITANGLE_S ia{};
  ia.bEnable = 1;
  ia.fX = 10;
  ia.fY = 20;  // from the top
  ia.fWidth = 100;
  ia.fHeight = 80;
  ia.fAngle = 30;
  ia.enMountMode = vqFISHEYE_MOUNT_MODE_2;
  ASSERT_TRUE(e.fish.fishSetInitAngle(ia));
  e.Draw(200, 160);
  const vqplat::RgbaPicture shown = ctx.Present();
  int outside = 0, inside = 0;
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 200; ++x) {
      const bool in = x >= 10 && x < 110 && y >= 20 && y < 100;
      // Outside the rectangle a single lit pixel fails the test. Inside, more than 4000 of the
      // 8000 pixels must be bright, as the tilted view need not fill it.
      if (!in) outside += Luma(shown, x, y) > 0;
      else inside += Luma(shown, x, y) > 100;
    }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 100 * 80 / 2);
}

TEST(FishPasses, ReleaseDeletesTheObjects) {
  CoreContext ctx(64, 64);
  ASSERT_TRUE(ctx.ok());
  FishGlPasses passes;
  CFishCorrect owner;
  passes.Build(owner);
  // A copy, taken before Release, so that the object names can still be asked about afterwards.
  const vqFISH_SAHDER_S gl = passes.Objects();
  ASSERT_TRUE(gl.built);
  for (const auto& p : gl.prog) EXPECT_TRUE(p.linked);
  // Follows the mesh tables: model 5 has vertices, model 0 has indices only, and model 8 has
  // neither, so no buffer is made for the empty ones.
  EXPECT_NE(gl.vbo[5], 0u);
  EXPECT_EQ(gl.vbo[0], 0u);
  EXPECT_EQ(gl.vbo[8], 0u);
  EXPECT_EQ(gl.ibo[8], 0u);
  EXPECT_TRUE(glIsProgram(gl.prog[0].program));
  EXPECT_TRUE(glIsBuffer(gl.ibo[6]));
  passes.Release();
  EXPECT_FALSE(glIsProgram(gl.prog[0].program));
  EXPECT_FALSE(glIsBuffer(gl.ibo[6]));
  EXPECT_FALSE(passes.Objects().built);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(FishPasses, RandomRecordsDrawWithoutLeavingTheRecord) {
  // Records from the settings file are checked first; the passes must still stay inside a
  // record that was stored as it is.
  CoreContext ctx(96, 64);
  ASSERT_TRUE(ctx.ok());
  ctx.Upload(I420(64, 64, 100));
  // The fixed seed repeats the same records on each run, so a failing round can be reproduced.
  std::mt19937 rng(142);
  for (int round = 0; round < 120; ++round) {
    vqFISHEYE_ATTR_S r;
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    // Fills the whole record including enums, counts and floats, which may come out as NaN or
    // infinity.
    for (size_t k = 0; k < sizeof(r); ++k) bytes[k] = uint8_t(rng());
    if (round % 2) {  // half of them keep a valid layout so that every pass runs
      r.enCombType = vqFISHEYE_COMB_TYPE_E(rng() % 41);
      r.enMountMode = fishCombType2MountMode(r.enCombType);
      r.bOutlineShow = 1;
    }
    const int type = round % 2 ? int(r.enCombType) : int(rng() % 43);
    Engine e(type, true);
    // The clock stands at the record's own action time, so the outlines have not yet timed out
    // when the passes run.
    e.now = double(r.stActionTime.s64Sec);
    e.fish.fishSetAttrAll(&r, type);
    vqFISH_OUT_INFO_S out{};
    out.bSnap = round % 3 == 0;
    // Drawn twice with the same output record, so the second frame starts from whatever state the
    // first one left, including a snapshot already in out.
    e.Draw(96, 64, &out);
    e.Draw(96, 64, &out);
    glGetError();  // garbage viewports are GL errors, not faults
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
