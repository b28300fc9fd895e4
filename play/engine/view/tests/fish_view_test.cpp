// The fisheye view on offscreen targets: plain pictures before a layout is chosen and
// dewarped ones after, texture storage per size, the answers of FishControl, drawing from
// the render thread and the main queue at once, and snapshots that are copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "view/FishEyeAppleRenderImplView.h"
#include "fisheye/fisheye_api.h"
#include "platform/vq_offscreen.h"

using namespace vqview;

namespace {

constexpr int kW = 160, kH = 120;

// An I420 picture with padded rows (stride > width, garbage in the padding) and four
// quarters of different colours.
struct Picture {
  int w, h, pad;
  std::vector<uint8_t> planes[3];
  Picture(int width, int height, int padding) : w(width), h(height), pad(padding) {
    planes[0].assign(size_t(w + pad) * h, 0xEE);
    for (int i = 1; i < 3; ++i) planes[i].assign(size_t(w / 2 + pad) * (h / 2), 0x11);
    Fill(0, 0, w / 2, h / 2, 81, 90, 240);
    Fill(w / 2, 0, w, h / 2, 145, 54, 34);
    Fill(0, h / 2, w / 2, h, 41, 240, 110);
    Fill(w / 2, h / 2, w, h, 235, 128, 128);
  }
  void Fill(int x0, int y0, int x1, int y1, uint8_t Y, uint8_t U, uint8_t V) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        planes[0][size_t(y) * (w + pad) + x] = Y;
        planes[1][size_t(y / 2) * (w / 2 + pad) + x / 2] = U;
        planes[2][size_t(y / 2) * (w / 2 + pad) + x / 2] = V;
      }
  }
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

struct Target {
  Target(int w, int h) : handle(vqplat::create_offscreen_target(w, h)) {}
  ~Target() { vqplat::destroy_offscreen_target(handle); }
  vqplat::RgbaPicture Last() const {
    vqplat::RgbaPicture p;
    EXPECT_TRUE(vqplat::read_offscreen_picture(handle, &p));
    return p;
  }
  vqplat::WindowHandle handle;
};

std::unique_ptr<FishEyeAppleRenderImplView> MakeView(const Target& t, FishViewOptions o = {}) {
  std::string error;
  auto v = FishEyeAppleRenderImplView::initParent(t.handle, nullptr, std::move(o), &error);
  EXPECT_TRUE(v) << error;
  return v;
}

int Diff(const uint8_t* a, const uint8_t* b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// Pixels that differ clearly between two pictures of the same size.
int Differing(const vqplat::RgbaPicture& a, const vqplat::RgbaPicture& b) {
  int n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) n += Diff(a.at(x, y), b.at(x, y)) > 30;
  return n;
}

TEST(FishEyeView, PlainBeforeSetModeDewarpedAfter) {
  Target t(kW, kH);
  auto view = MakeView(t);
  ASSERT_TRUE(view);
  Picture pic(kW, kH, 24);
  const MacPicture mp = pic.View();
  ASSERT_EQ(view->Update(&mp), 0);
  const vqplat::RgbaPicture plain = t.Last();
  // The picture fills the view unskewed: every quarter has its own colour at its edges.
  const uint8_t* tl = plain.at(2, 2);
  const uint8_t* tr = plain.at(kW - 3, 2);
  const uint8_t* bl = plain.at(2, kH - 3);
  const uint8_t* br = plain.at(kW - 3, kH - 3);
  EXPECT_LT(Diff(tl, plain.at(kW / 2 - 3, kH / 2 - 3)), 6);
  EXPECT_LT(Diff(br, plain.at(kW / 2 + 3, kH / 2 + 3)), 6);
  EXPECT_GT(Diff(tl, tr), 60);
  EXPECT_GT(Diff(tl, bl), 60);
  EXPECT_GT(Diff(tr, br), 60);
  EXPECT_NEAR(br[0], 235, 3);  // grey quarter: Y 235, no chroma

  EXPECT_EQ(view->FishSetMode(6), 0);
  EXPECT_TRUE(view->HasFishEyeHandle());
  EXPECT_EQ(view->AppliedFishEyeType(), vqFISHEYE_COMB_TYPE_NUM);
  // A redraw does not apply the layout; the next picture does.
  view->drawRect();
  EXPECT_EQ(view->AppliedFishEyeType(), vqFISHEYE_COMB_TYPE_NUM);
  ASSERT_EQ(view->Update(&mp), 0);
  EXPECT_EQ(view->AppliedFishEyeType(), 6);
  const vqplat::RgbaPicture dewarped = t.Last();
  EXPECT_GT(Differing(plain, dewarped), kW * kH / 4);
  int lit = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) lit += dewarped.at(x, y)[0] + dewarped.at(x, y)[1] > 40;
  EXPECT_GT(lit, kW * kH / 4);
  // Back to the picture as seen.
  EXPECT_EQ(view->FishSetMode(0), 0);
  ASSERT_EQ(view->Update(&mp), 0);
  EXPECT_GT(Differing(dewarped, t.Last()), kW * kH / 4);
}

TEST(FishEyeView, TextureStoragePerSizeChange) {
  Target t(kW, kH);
  auto view = MakeView(t);
  ASSERT_TRUE(view);
  Picture a(64, 48, 0), b(80, 60, 8);
  const MacPicture pa = a.View(), pb = b.View();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(view->Update(&pa), 0);
  EXPECT_EQ(view->TextureAllocations(), 1);
  ASSERT_EQ(view->Update(&pb), 0);
  ASSERT_EQ(view->Update(&pb), 0);
  EXPECT_EQ(view->TextureAllocations(), 2);
  MacPicture bad = pa;
  bad.stride[0] = 10;  // shorter than a row
  EXPECT_EQ(view->Update(&bad), -1);
  EXPECT_EQ(view->TextureAllocations(), 2);
}

TEST(FishEyeView, FishControlAnswers) {
  Target t(kW, kH);
  auto view = MakeView(t);
  ASSERT_TRUE(view);
  _FISH_CONTROL_REQ_S_ r;
  std::memset(&r, 0, sizeof(r));
  r.s32Kind = FISH_REQ_MOUSE;
  r.s32SubCmd = FISH_MOUSE_PRESS;
  r.fX = r.fY = 0.25f;
  EXPECT_EQ(view->FishControl(&r), -1);  // no handle yet
  ASSERT_EQ(view->FishSetMode(6), 0);
  Picture pic(kW, kH, 0);
  const MacPicture mp = pic.View();
  ASSERT_EQ(view->Update(&mp), 0);
  EXPECT_EQ(view->FishControl(&r), 1);
  EXPECT_EQ(r.s32WinWidth, kW);
  EXPECT_EQ(r.s32WinHeight, kH);
  r.s32SubCmd = FISH_MOUSE_RELEASE;
  EXPECT_EQ(view->FishControl(&r), 1);
  r.s32SubCmd = 9;  // no such mouse event
  EXPECT_EQ(view->FishControl(&r), 0);
  r.s32Kind = FISH_REQ_OTHER;
  r.s32SubCmd = FISH_OTHER_PRESSED_CHN;
  EXPECT_EQ(view->FishControl(&r), 0);  // carried out, answered false
  EXPECT_EQ(r.u8PressedChn, 2);         // top left of a 2 x 2 layout
  EXPECT_EQ(view->FishControl(nullptr), 0);
}

TEST(FishEyeView, HandleThatCannotBeMadeLeavesPlainPictures) {
  Target t(kW, kH);
  FishViewOptions o;
  o.fishFactory = [] { return std::unique_ptr<IFishEyeSession>(); };
  auto view = MakeView(t, o);
  ASSERT_TRUE(view);
  Picture pic(kW, kH, 0);
  const MacPicture mp = pic.View();
  ASSERT_EQ(view->Update(&mp), 0);
  const vqplat::RgbaPicture plain = t.Last();
  EXPECT_EQ(view->FishSetMode(6), 0);
  EXPECT_FALSE(view->HasFishEyeHandle());
  ASSERT_EQ(view->Update(&mp), 0);
  EXPECT_EQ(Differing(plain, t.Last()), 0);
  EXPECT_EQ(view->FishControl(nullptr), -1);
}

TEST(FishEyeView, SnapshotIsACopyValidAfterTheCall) {
  Target t(kW, kH);
  auto view = MakeView(t);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->FishSetMode(6), 0);
  Picture pic(kW, kH, 0);
  const MacPicture mp = pic.View();
  ASSERT_EQ(view->Update(&mp), 0);
  view->SetSnapshot(true);
  ASSERT_EQ(view->Update(&mp), 0);
  view->SetSnapshot(false);
  const vqFISH_OUT_INFO_S out = view->FishOutInfo();
  const vqIMAGE_S& img = out.stFishImgOut[0];
  ASSERT_NE(img.pDataAddr[0], nullptr);
  ASSERT_EQ(img.width[0], kW);  // already a multiple of 4
  ASSERT_EQ(img.height[0], kH);
  const uint8_t* bgr = static_cast<const uint8_t*>(img.pDataAddr[0]);
  const std::vector<uint8_t> kept(bgr, bgr + size_t(img.stride[0]) * kH);
  // The snapshot is the drawn frame: BGR rows from the bottom.
  const vqplat::RgbaPicture shown = t.Last();
  int off = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* s = bgr + size_t(kH - 1 - y) * img.stride[0] + size_t(x) * 3;
      const uint8_t* p = shown.at(x, y);
      off += std::abs(s[2] - p[0]) + std::abs(s[1] - p[1]) + std::abs(s[0] - p[2]) > 6;
    }
  EXPECT_EQ(off, 0);
  // Later frames without a snapshot leave the copy as it was.
  Picture other(kW, kH, 0);
  other.Fill(0, 0, kW, kH, 200, 40, 200);
  const MacPicture mo = other.View();
  ASSERT_EQ(view->Update(&mo), 0);
  EXPECT_GT(Differing(shown, t.Last()), 0);
  EXPECT_EQ(std::memcmp(bgr, kept.data(), kept.size()), 0);
}

// The render thread draws pictures while the main queue redraws and the caller's thread
// sends mouse requests (run under VQ_SANITIZE=thread).
TEST(FishEyeView, RenderThreadMainQueueAndMouseTogether) {
  Target t(kW, kH);
  auto view = MakeView(t);
  ASSERT_TRUE(view);
  Picture pic(kW, kH, 8);
  const MacPicture mp = pic.View();
  ASSERT_EQ(view->Update(&mp), 0);
  std::atomic<bool> done{false};
  std::thread render([&] {
    for (int i = 0; i < 60; ++i) {
      if (i == 10) view->FishSetMode(11);
      if (i == 40) view->FishSetMode(6);
      EXPECT_EQ(view->Update(&mp), 0);
    }
    done = true;
  });
  std::thread mouse([&] {
    const int subs[] = {FISH_MOUSE_PRESS, FISH_MOUSE_MOVE, FISH_MOUSE_MOVE, FISH_MOUSE_RELEASE};
    for (int i = 0; i < 200 && !done; ++i) {
      _FISH_CONTROL_REQ_S_ r;
      std::memset(&r, 0, sizeof(r));
      r.s32Kind = FISH_REQ_MOUSE;
      r.s32SubCmd = subs[i % 4];
      r.fX = 0.2f + 0.02f * (i % 4);
      r.fY = 0.3f;
      view->FishControl(&r);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 40 && !done; ++i) {
    view->view().request_redraw();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  render.join();
  mouse.join();
  view.reset();  // waits for a redraw in flight
}

}  // namespace
