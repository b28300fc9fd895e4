// The core-profile view on offscreen targets: plain pictures (strides, zoom), the draw
// primitives and their limits, slot pictures, and fisheye mode with its settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "view/MacRenderImplView.h"
#include "fisheye/fish_layout.h"
#include "fisheye/fisheye_api.h"
#include "view/fish_param_codec.h"
#include "media_fixture.h"
#include "platform/vq_offscreen.h"

using namespace vqview;

namespace {

// Channels are 0 to 255 but kept as int, so differences against a read-back byte can go negative.
struct Rgb {
  int r, g, b;
};

// The view's own YUV to RGB.
Rgb ViewColour(int Y, int U, int V) {
  // Chroma is centred on 0.5, so byte 128 is half a step above neutral: Y 235 with U and V at 128
  // gives (236, 234, 236), not a pure grey. Keep these factors equal to those in the YUV fragment
  // shader.
  const double y = Y / 255.0, u = U / 255.0 - 0.5, v = V / 255.0 - 0.5;
  // Clamps before rounding, as a normalised colour buffer does with out-of-range shader output.
  auto c = [](double x) { return int(std::lround(255 * std::min(1.0, std::max(0.0, x)))); };
  return {c(y + 1.403 * v), c(y - 0.344 * u - 0.714 * v), c(y + 1.770 * u)};
}

// An I420 picture with padded rows (stride > width) and garbage in the padding.
struct Picture {
  // The padding is counted in samples and added whole to the rows of each plane, so chroma rows
  // are w / 2 + pad long, not half the luma stride.
  int w, h, pad;
  std::vector<uint8_t> planes[3];
  Picture(int width, int height, int padding) : w(width), h(height), pad(padding) {
    // The padding bytes differ from the picture's colours, so a reader that takes the width for
    // the stride shows up as wrong pixels.
    planes[0].assign(size_t(w + pad) * h, 0xEE);
    for (int i = 1; i < 3; ++i) planes[i].assign(size_t(w / 2 + pad) * (h / 2), 0x11);
  }
  // Fills a half-open rectangle given in luma pixels. Each chroma sample serves a 2 x 2 block and
  // the last write wins, so an odd edge also recolours the neighbouring pixels that share the
  // sample.
  void Fill(int x0, int y0, int x1, int y1, uint8_t Y, uint8_t U, uint8_t V) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        planes[0][size_t(y) * (w + pad) + x] = Y;
        planes[1][size_t(y / 2) * (w / 2 + pad) + x / 2] = U;
        planes[2][size_t(y / 2) * (w / 2 + pad) + x / 2] = V;
      }
  }
  // Hands out pointers into this object's planes without copying; the Picture must outlive every
  // use of the result.
  MacPicture View() const {
    MacPicture p;
    for (int i = 0; i < 3; ++i) p.data[i] = planes[i].data();
    p.stride[0] = w + pad;
    p.stride[1] = p.stride[2] = w / 2 + pad;
    p.width = w;
    p.height = h;
    return p;
  }
};

// x0 and y0 are 0 or 1 and choose the column and row of the quarter; they are not pixel positions.
struct Quarter {
  int x0, y0;
  uint8_t y, u, v;
};
// Clockwise from the top left the colours come out red, green, near white and blue. All four
// differ, so a flipped, mirrored or plane-swapped picture fails at some corner.
const Quarter kQuarters[4] = {{0, 0, 81, 90, 240}, {1, 0, 145, 54, 34}, {0, 1, 41, 240, 110},
                              {1, 1, 235, 128, 128}};

// Scales the 0 or 1 positions to pixels: at 64 x 48 the second quarter covers columns 32 to 63 and
// rows 0 to 23. Sizes divisible by 4 keep the borders on whole chroma samples.
Picture QuarterPicture(int w, int h, int pad) {
  Picture p(w, h, pad);
  for (const Quarter& q : kQuarters)
    p.Fill(q.x0 * w / 2, q.y0 * h / 2, (q.x0 + 1) * w / 2, (q.y0 + 1) * h / 2, q.y, q.u, q.v);
  return p;
}

// A scripted host: a test sets the public fields between frames, and the view reads them back
// through the overrides. It also records the picture size the view reports.
struct Host : IMacRenderHost {
  // Run from WrapperDraw inside Update, which is where the tests issue their draw primitives. Left
  // empty, the frame holds only the picture.
  std::function<void()> draw;
  MacSlotPicture slots[kPictureSlots] = {};
  bool areaOn = false;
  MacRect area;
  // The tests raise this together with each change of the view area, so a view that watches only
  // the count still notices the change.
  int zoomCount = 0;
  std::string keyText;
  int keyNumber = 0;
  int picW = 0, picH = 0;
  int proportion = 0;
  bool bltOn = false;
  MacRect blt;
  int ProportionMode() const override { return proportion; }
  bool PictureSizeKnown() const override { return picW > 0; }
  // Ignores the sizes it is asked about and writes the output only when it answers true.
  bool GetPicRectAndBltRect(int, int, MacRect* out) override {
    if (bltOn) *out = blt;
    return bltOn;
  }
  void SetPictureSize(int w, int h) override { picW = w, picH = h; }
  void WrapperDraw() override {
    if (draw) draw();
  }
  int ZoomChangeCount() const override { return zoomCount; }
  bool ViewArea(MacRect* a) const override {
    if (areaOn) *a = area;
    return areaOn;
  }
  std::string FisheyeKeyText() const override { return keyText; }
  int FisheyeKeyNumber() const override { return keyNumber; }
  bool SlotPicture(int slot, MacSlotPicture* out) const override {
    // The range test has to come first, because it guards the array read in the last condition.
    if (slot < 0 || slot >= kPictureSlots || slots[slot].rgba == nullptr) return false;
    *out = slots[slot];
    return true;
  }
};

// Owns the offscreen window. Declare it before the view that draws on it: locals die in reverse
// order, so the view goes while its handle is still valid.
struct Target {
  Target(int w, int h) : handle(vqplat::create_offscreen_target(w, h)), width(w), height(h) {}
  ~Target() { vqplat::destroy_offscreen_target(handle); }
  vqplat::RgbaPicture Last() const {
    vqplat::RgbaPicture p;
    // A failed read is recorded as a test failure but does not stop the test; the caller then gets
    // the picture as it stands.
    EXPECT_TRUE(vqplat::read_offscreen_picture(handle, &p));
    return p;
  }
  vqplat::WindowHandle handle;
  int width, height;
};

// The expectation reports the error text but still returns the null pointer, so callers follow up
// with ASSERT_TRUE before using the view.
std::unique_ptr<MacRenderImplView> MakeView(const Target& t, Host* host, MacViewOptions o = {}) {
  std::string error;
  auto v = MacRenderImplView::initParent(t.handle, host, std::move(o), &error);
  EXPECT_TRUE(v) << error;
  return v;
}

::testing::AssertionResult Near(const vqplat::RgbaPicture& p, int x, int y, Rgb want,
                                int tol = 3) {
  // Compares red, green and blue separately and leaves alpha out. The default tolerance of 3
  // absorbs rounding in the shader and the eight-bit target.
  const uint8_t* px = p.at(x, y);
  if (std::abs(px[0] - want.r) <= tol && std::abs(px[1] - want.g) <= tol &&
      std::abs(px[2] - want.b) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "at (" << x << ", " << y << ") got (" << int(px[0]) << ", " << int(px[1]) << ", "
         << int(px[2]) << ") want (" << want.r << ", " << want.g << ", " << want.b << ")";
}

// Samples the centre of each quarter, far from the borders where linear filtering mixes colours.
// On a 128 x 96 target these are columns 32 and 96 and rows 24 and 72.
void ExpectQuarters(const vqplat::RgbaPicture& shot) {
  for (const Quarter& q : kQuarters)
    EXPECT_TRUE(Near(shot, (2 * q.x0 + 1) * shot.width / 4, (2 * q.y0 + 1) * shot.height / 4,
                     ViewColour(q.y, q.u, q.v)));
}

// A file that cannot be opened gives an empty string, so the caller's search for a key fails
// instead of this helper.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(MacRenderView, NothingIsDrawnBeforeTheFirstReshape) {
  Target t(64, 48);
  Host host;
  auto view = MakeView(t, &host);
  ASSERT_TRUE(view);
  const Picture pic = QuarterPicture(32, 24, 0);
  // Update answers 0 even when it draws nothing, so only the present count can tell the two cases
  // apart.
  EXPECT_EQ(view->Update(pic.View()), 0);
  EXPECT_EQ(vqplat::offscreen_present_count(t.handle), 0u);
  view->reshape();
  EXPECT_EQ(view->Update(pic.View()), 0);
  EXPECT_EQ(vqplat::offscreen_present_count(t.handle), 1u);
}

TEST(MacRenderView, DrawsThePictureUprightWhatEverItsStrides) {
  // With padding 3 the strides are 67 and 35, which are not multiples of 4 and so would expose a
  // wrong unpack alignment. With 16 they are 80 and 48.
  for (int pad : {0, 16, 3}) {
    Target t(128, 96);
    Host host;
    auto view = MakeView(t, &host);
    ASSERT_TRUE(view);
    view->reshape();
    const Picture pic = QuarterPicture(64, 48, pad);
    view->Update(pic.View());
    SCOPED_TRACE("padding " + std::to_string(pad));
    ExpectQuarters(t.Last());
    // The host must hear the visible size, not the stride, whichever padding is in use.
    EXPECT_EQ(host.picW, 64);
    EXPECT_EQ(host.picH, 48);
  }
}

TEST(MacRenderView, ViewAreaZoomsIntoThePicture) {
  Target t(128, 96);
  Host host;
  auto view = MakeView(t, &host);
  ASSERT_TRUE(view);
  view->reshape();
  const Picture pic = QuarterPicture(64, 48, 0);
  // The whole picture as the view area: the identity.
  host.areaOn = true;
  // The area is in picture pixels, not in pixels of the 128 x 96 target.
  host.area = {0, 0, 64, 48};
  host.zoomCount = 1;
  view->Update(pic.View());
  ExpectQuarters(t.Last());
  // The top-left quarter fills the view.
  host.area = {0, 0, 32, 24};
  host.zoomCount = 2;
  view->Update(pic.View());
  const vqplat::RgbaPicture zoomed = t.Last();
  const Rgb tl = ViewColour(kQuarters[0].y, kQuarters[0].u, kQuarters[0].v);
  // Without zoom these points would fall in all four quarters. The outermost ones stop short of
  // the edge: column 122 samples picture column 30.6, clear of the blend with the next quarter at
  // 32.
  for (int y : {5, 48, 90})
    for (int x : {5, 64, 122}) EXPECT_TRUE(Near(zoomed, x, y, tl));
  // Zoom off again.
  host.areaOn = false;
  host.zoomCount = 3;
  view->Update(pic.View());
  ExpectQuarters(t.Last());
}

TEST(MacRenderView, ProportionPlacesThePictureInItsRectangle) {
  Target t(128, 96);
  Host host;
  auto view = MakeView(t, &host);
  ASSERT_TRUE(view);
  view->reshape();
  const Picture pic = QuarterPicture(64, 48, 0);
  host.proportion = 1;
  host.bltOn = true;
  // The order is left, top, right, bottom in target pixels. Columns 32 to 95 are covered, so 30
  // and 97 must be black while 40 and 90 show the picture.
  host.blt = {32, 0, 96, 96};  // a 4:3 picture kept at its shape in the middle
  view->Update(pic.View());
  vqplat::RgbaPicture p = t.Last();
  for (int x : {2, 30, 97, 125}) EXPECT_TRUE(Near(p, x, 48, {0, 0, 0}));
  const Quarter& tl = kQuarters[0];
  const Quarter& br = kQuarters[3];
  EXPECT_TRUE(Near(p, 40, 10, ViewColour(tl.y, tl.u, tl.v)));
  EXPECT_TRUE(Near(p, 90, 90, ViewColour(br.y, br.u, br.v)));
  // The same proportion again keeps the rectangle.
  view->Update(pic.View());
  EXPECT_TRUE(Near(t.Last(), 30, 48, {0, 0, 0}));
}

TEST(MacRenderView, PrimitivesDrawWhereTheRectanglesSay) {
  Target t(200, 100);
  Host host;
  auto view = MakeView(t, &host);
  ASSERT_TRUE(view);
  view->reshape();
  Picture black(16, 16, 0);
  // Video black is not exactly zero here: the half step of chroma gives about (1, 0, 1), well
  // inside the tolerance of Near.
  black.Fill(0, 0, 16, 16, 0, 128, 128);
  int results[6] = {};
  // The primitives are called during Update because they draw on top of the current frame; their
  // answers are stored and checked after it returns.
  host.draw = [&] {
    const vq_color red{1, 0, 0};
    results[0] = view->SetColor(&red);
    // Coordinates are fractions of the view with the origin at the top left. On 200 x 100 this
    // covers columns 20 to 80 and rows 10 to 50, which places the first three probes inside, left
    // and below.
    const vq_rect solid{0.1f, 0.1f, 0.4f, 0.5f};
    results[1] = view->DrawSolidRect(&solid, 1, 1.0f);
    const vq_color green{0, 1, 0};
    view->SetColor(&green);
    const vq_rect line{0.05f, 0.805f, 0.95f, 0.805f};  // horizontal, at row 80.5
    results[2] = view->DrawLine(&line, 1);
    const vq_color blue{0, 0, 1};
    view->SetColor(&blue);
    // The first box has its top at 10.5, the middle of pixel row 10, so the one-row edge lands
    // where it is probed.
    const vq_rect boxes[2] = {{0.6f, 0.105f, 0.9f, 0.505f}, {0.62f, 0.6f, 0.7f, 0.7f}};
    results[3] = view->DrawRect(boxes, 2);
    const vq_color white{1, 1, 1};
    view->SetColor(&white);
    // Columns 90 to 110 lie between the solid rectangle and the first box, so only the black
    // picture is underneath and half white gives about 128.
    const vq_rect faded{0.45f, 0.1f, 0.55f, 0.5f};
    results[4] = view->DrawSolidRect(&faded, 1, 0.5f);
  };
  view->Update(black.View());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], 0) << i;
  const vqplat::RgbaPicture p = t.Last();
  EXPECT_TRUE(Near(p, 50, 30, {255, 0, 0}));   // inside the filled rectangle
  EXPECT_TRUE(Near(p, 10, 30, {0, 0, 0}));     // left of it
  EXPECT_TRUE(Near(p, 50, 60, {0, 0, 0}));     // below it
  EXPECT_TRUE(Near(p, 100, 80, {0, 255, 0}));  // on the line
  EXPECT_TRUE(Near(p, 100, 85, {0, 0, 0}));
  EXPECT_TRUE(Near(p, 150, 10, {0, 0, 255}));  // top edge of the outline
  EXPECT_TRUE(Near(p, 150, 30, {0, 0, 0}));    // its inside stays empty
  EXPECT_TRUE(Near(p, 135, 60, {0, 0, 255}));  // second rectangle, top edge
  EXPECT_TRUE(Near(p, 100, 30, {128, 128, 128}, 4));  // half white over black
}

TEST(MacRenderView, PrimitiveCallsBeyondTheVertexStoreAreRefused) {
  Target t(64, 64);
  Host host;
  auto view = MakeView(t, &host);
  ASSERT_TRUE(view);
  view->reshape();
  // Has as many entries as the largest count tried, so even a call that wrongly went ahead would
  // not read past the vector.
  std::vector<vq_rect> many(100, vq_rect{0.1f, 0.1f, 0.2f, 0.2f});
  struct Case {
    const char* what;
    std::function<int(int)> call;
    int limit;
  };
  // 64 lines with two ends and 32 rectangles with four corners both come to 128 points, so a
  // change to one limit should be weighed against the other.
  std::vector<Case> cases = {
      {"lines", [&](int n) { return view->DrawLine(many.data(), n); }, 64},
      {"rectangles", [&](int n) { return view->DrawRect(many.data(), n); }, 32},
      {"filled", [&](int n) { return view->DrawSolidRect(many.data(), n, 1.0f); }, 32},
  };
  std::vector<int> got;
  // The counts straddle each limit: none, one and exactly the limit are accepted, while one more,
  // far more and a negative count are refused.
  host.draw = [&] {
    for (const Case& c : cases)
      for (int n : {0, 1, c.limit, c.limit + 1, 100, -1}) got.push_back(c.call(n));
    got.push_back(view->DrawLine(nullptr, 2));
    got.push_back(view->DrawHollowCircle(many.data(), 1));
    got.push_back(view->DrawText(nullptr, 0));
    got.push_back(view->SetColor(nullptr));
  };
  Picture pic(16, 16, 0);
  view->Update(pic.View());
  // Three groups of six answers in the order of the cases, then the four single calls. Drawing
  // nothing counts as success, but null input is refused.
  const std::vector<int> want = {0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1,
                                 0, 0, 0, -1, -1, -1, -1, -1, -1, -1};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(view->WindowInZoomStatus());
}

TEST(MacRenderView, SlotPicturesUploadOnlyWhenNewOrTheAlphaChanges) {
  Target t(100, 50);
  Host host;
  auto view = MakeView(t, &host);
  ASSERT_TRUE(view);
  view->reshape();
  // 4 x 2 pixels, opaque blue, rows padded to 5 pixels.
  std::vector<uint8_t> rgba(5 * 4 * 2, 0);
  auto paint = [&](uint8_t r, uint8_t g, uint8_t b) {
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        // Steps by the padded row of 5 x 4 = 20 bytes, not by the 16 bytes of visible pixels.
        uint8_t* px = &rgba[size_t(y) * 20 + size_t(x) * 4];
        px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
      }
  };
  paint(0, 0, 255);
  // The slot keeps a pointer to the vector's storage, so a later paint() changes what the host
  // offers without touching the slot. The vector must not be resized.
  host.slots[1] = {rgba.data(), 4, 2, 20, true};
  float alpha = 1.0f;
  std::vector<int> results;
  host.draw = [&] {
    // The right half, columns 50 to 99, so column 25 must still show the black picture.
    const vq_rect right{0.5f, 0.0f, 1.0f, 1.0f};
    results.push_back(view->DrawPicture(1, &right, alpha));
    results.push_back(view->DrawPicture(0, &right, alpha));
    results.push_back(view->DrawPicture(24, &right, alpha));
    results.push_back(view->DrawPicture(5, &right, alpha));  // empty slot
    results.push_back(view->DrawPicture(1, nullptr, alpha));
  };
  Picture black(16, 16, 0);
  black.Fill(0, 0, 16, 16, 0, 128, 128);
  view->Update(black.View());
  // Just the first call names a filled slot and a rectangle; the refused calls must not add to the
  // upload count.
  EXPECT_EQ(results, (std::vector<int>{0, -1, -1, -1, -1}));
  EXPECT_EQ(view->RgbaUploadCount(), 1);
  vqplat::RgbaPicture p = t.Last();
  EXPECT_TRUE(Near(p, 75, 25, {0, 0, 255}));
  EXPECT_TRUE(Near(p, 25, 25, {0, 0, 0}));

  // Same alpha: the texture stays as it was, even though the renderer's pixels changed.
  paint(0, 255, 0);
  view->Update(black.View());
  EXPECT_EQ(view->RgbaUploadCount(), 1);
  EXPECT_TRUE(Near(t.Last(), 75, 25, {0, 0, 255}));

  // A new alpha uploads a faded copy.
  alpha = 0.5f;
  view->Update(black.View());
  EXPECT_EQ(view->RgbaUploadCount(), 2);
  p = t.Last();
  EXPECT_NEAR(p.at(75, 25)[1], 127, 3);  // green with alpha 255 x 0.5 over black
  // No blue left means that the second upload took the repainted pixels, not a faded form of the
  // old ones.
  EXPECT_EQ(p.at(75, 25)[2], 0);
}

TEST(MacRenderView, CropToTheCentredSquare) {
  Picture wide(8, 4, 2);
  // Paints one column at a time so that each value tells its column: luma is 10 times the column
  // and U is the chroma column.
  for (int x = 0; x < 8; ++x) wide.Fill(x, 0, x + 1, 4, uint8_t(10 * x), uint8_t(x / 2), 0);
  // Exactly what a 4 x 4 square needs: 16 luma bytes plus two chroma planes of 4, 24 in all. The
  // last check offers 23 and must be refused.
  std::vector<uint8_t> buf(4 * 4 + 2 * 2 * 2);
  MacPicture out;
  ASSERT_TRUE(CropToCentredSquare(wide.View(), buf.data(), buf.size(), &out));
  EXPECT_EQ(out.width, 4);
  EXPECT_EQ(out.height, 4);
  EXPECT_EQ(out.data[0][0], 20);  // column 2 is the square's first
  EXPECT_EQ(out.data[0][3], 50);
  // Luma column 2 shares chroma column 1, so the chroma crop starts at half the luma offset.
  EXPECT_EQ(out.data[1][0], 1);
  EXPECT_FALSE(CropToCentredSquare(wide.View(), buf.data(), buf.size() - 1, &out));
}

namespace {

// A fisheye picture: a bright disc on black, wider than high.
Picture FisheyePicture() {
  Picture p(320, 240, 0);
  // Disc and background share the chroma value 128, so filling single pixels later cannot tint
  // their neighbours.
  p.Fill(0, 0, 320, 240, 0, 128, 128);
  for (int y = 0; y < 240; ++y)
    for (int x = 40; x < 280; ++x)
      if (std::hypot(x - 160 + 0.5, y - 120 + 0.5) < 115) p.Fill(x, y, x + 1, y + 1, 200, 128, 128);
  return p;
}

// Counts pixels by their red byte. The disc's Y of 200 comes out near 201 and the background near
// 1, so 100 separates them clearly.
int LitPixels(const vqplat::RgbaPicture& p) {
  int n = 0;
  for (size_t i = 0; i < p.pixels.size(); i += 4) n += p.pixels[i] > 100;
  return n;
}

}  // namespace

TEST(MacRenderView, FisheyeModeSavesAndRestoresTheWindowsSettings) {
  vqtest::TempDir dir;
  // The first view gets this store and the second gets another, so the saved layout can reach the
  // second only through the file. Each store must outlive the view that holds its pointer.
  FishParamStore store;
  MacViewOptions opts;
  opts.settingsFolder = dir.path();
  opts.store = &store;
  Target t(160, 120);
  Host host;
  host.keyText = "rec";
  host.keyNumber = 2;
  const Picture pic = FisheyePicture();
  {
    auto view = MakeView(t, &host, opts);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->FishControl(nullptr), -1);  // no handle yet
    view->reshape();
    ASSERT_EQ(view->FishSetMode(3), 0);
    EXPECT_EQ(view->Update(pic.View()), 0);
    EXPECT_GT(LitPixels(t.Last()), 160 * 120 / 2);  // the panorama fills the view
    // Changes the layout while a session is running; 5, not the starting 3, is what has to be
    // saved.
    ASSERT_EQ(view->FishSetMode(5), 0);
    view->Update(pic.View());
    EXPECT_EQ(view->CurrentFisheyeMode(), 5);
    EXPECT_EQ(view->FishControl(nullptr), -1);  // no request: refused
    _FISH_CONTROL_REQ_S_ press;
    std::memset(&press, 0, sizeof(press));
    press.s32Kind = FISH_REQ_MOUSE;
    press.s32SubCmd = FISH_MOUSE_PRESS;
    press.fX = press.fY = 0.5f;
    EXPECT_EQ(view->FishControl(&press), 0);  // taken by the engine's controller
    press.s32Kind = FISH_REQ_OTHER;
    press.s32SubCmd = FISH_OTHER_PRESSED_CHN;
    EXPECT_EQ(view->FishControl(&press), -1);  // carried out, answered as refused
  }
  // Read after the block has destroyed the view, since settings are collected when the session is
  // released. The key joins text and number: "rec" and 2 give "rec_2".
  const std::string text = ReadText(dir.file("fisheye_param.txt"));
  EXPECT_NE(text.find("\"rec_2\""), std::string::npos) << text;

  // A new view of the same window starts in the saved layout.
  FishParamStore later;
  opts.store = &later;
  auto view = MakeView(t, &host, opts);
  ASSERT_TRUE(view);
  view->reshape();
  // Asks for 1 on purpose: the saved layout must win over the requested one, so the mode reads 5
  // after the first frame.
  view->FishSetMode(1);
  view->Update(pic.View());
  EXPECT_EQ(view->CurrentFisheyeMode(), 5);

  // Back to plain drawing after fisheye frames: the programs are bound again.
  view->FishSetMode(kNoFisheye);
  // The picture size changes along with the mode, from 320 x 240 to 64 x 48, so leftover plane
  // sizes would show as well.
  const Picture quarters = QuarterPicture(64, 48, 0);
  view->Update(quarters.View());
  ExpectQuarters(t.Last());
}

namespace {

// Stands in for the fisheye engine and records the calls. The log lives in the test, not in the
// session, because the view owns the session and destroys it before the counts are read.
struct FakeSession : IFishEyeSession {
  struct Log {
    int inits = 0;
    bool gotSaved = false;
    int initType = -1;
    std::vector<int> modes;
    int corrects = 0;
    int releases = 0;
  };
  Log* log;
  explicit FakeSession(Log* l) : log(l) {}
  bool Init(const vqFISH_INTRIC_PARA_S& para, const vqFISHEYE_ATTR_S* saved,
            int type) override {
    EXPECT_EQ(para.fPara[0], 1.0f);
    ++log->inits;
    // A null pointer means that no usable saved settings were found; this is how the test sees
    // whether a record was accepted.
    log->gotSaved = saved != nullptr;
    log->initType = type;
    return true;
  }
  void SetMode(int type) override { log->modes.push_back(type); }
  void Correct(vqIMAGE_S* img, vqFISH_OUT_INFO_S*, const vqFISH_RENDER_RANGE_S& r) override {
    ++log->corrects;
    // The source is 320 x 240, so equal sides prove that the crop ran before the engine got the
    // frame. The range is that of the 128-pixel-wide target.
    EXPECT_EQ(img->width[0], img->height[0]);  // cropped to a square
    EXPECT_EQ(r.fWidth, 128.0f);
  }
  void Release(vqFISHEYE_ATTR_S* current) override {
    ++log->releases;
    static vqFISHEYE_ATTR_S all[vqFISHEYE_COMB_TYPE_NUM];
    // Answers with the defaults of the layout the session was started in, so the saved record can
    // be traced back to Init. A type outside 0 to 40 falls back to entry 0.
    vqfish::fishParamDefault(all);
    *current = all[log->initType >= 0 && log->initType < 41 ? log->initType : 0];
  }
  bool UIControl(const void* req) override { return req != nullptr; }
};

}  // namespace

TEST(MacRenderView, ASavedRecordOfNoLayoutLeavesTheModeAndGivesDefaults) {
  vqtest::TempDir dir;
  vqFISHEYE_ATTR_S none;
  std::memset(&none, 0, sizeof(none));
  // The number of layouts is one past the last valid one, so the record decodes but names no
  // layout.
  none.enCombType = vqFISHEYE_COMB_TYPE_NUM;
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // view reads it. The key ends in 0 because the host's number is left at its default.
  std::ofstream(dir.file("fisheye_param.txt")) << "{\"rec_0\":\"" << FishParamEncode(none) << "\"}";
  FishParamStore store;
  FakeSession::Log log;
  MacViewOptions opts;
  opts.settingsFolder = dir.path();
  opts.store = &store;
  // The factory captures the log by reference, so the log has to outlive the view.
  opts.fishFactory = [&] { return std::make_unique<FakeSession>(&log); };
  Target t(128, 96);
  Host host;
  host.keyText = "rec";
  const Picture pic = FisheyePicture();
  {
    auto view = MakeView(t, &host, opts);
    ASSERT_TRUE(view);
    view->reshape();
    view->FishSetMode(7);
    view->Update(pic.View());
    view->Update(pic.View());
    EXPECT_EQ(view->CurrentFisheyeMode(), 7);
    // Two frames share one session: a single Init and SetMode, but a Correct for each frame.
    EXPECT_EQ(log.inits, 1);
    EXPECT_FALSE(log.gotSaved);
    EXPECT_EQ(log.initType, 7);
    EXPECT_EQ(log.modes, std::vector<int>{7});  // the last mode was 41
    EXPECT_EQ(log.corrects, 2);
    // The fake accepts any non-null request, so this checks only how its true or false is turned
    // into 0 or -1.
    int dummy = 0;
    EXPECT_EQ(view->FishControl(&dummy), 0);
    EXPECT_EQ(view->FishControl(nullptr), -1);
  }
  EXPECT_EQ(log.releases, 1);
  // What the handle gave at release replaced the unusable record.
  FishParamStore later;
  vqFISHEYE_ATTR_S got;
  // A fresh store has nothing in memory, so the record must come from the file.
  EXPECT_TRUE(later.Load(dir.path(), "rec_0", &got));
  // 7 is the type given to Init, carried through Release into the file in place of the invalid
  // layout.
  EXPECT_EQ(int(got.enCombType), 7);
}
