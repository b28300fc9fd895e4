// A 3.2 core context on an offscreen target (no display), with the Y, U and V planes of a
// synthetic I420 picture in the textures named 1, 2 and 3, as a view would set them up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fisheye/fish_gl.h"
#include "platform/vq_offscreen.h"
#include "platform/vq_view.h"

namespace fishtest {

struct I420 {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  I420(int w, int h, uint8_t luma) : width(w), height(h), y(size_t(w) * h, luma),
      u(size_t(w / 2) * (h / 2), 128), v(size_t(w / 2) * (h / 2), 128) {}
  void Dot(double cx, double cy, double r, uint8_t luma) {
    for (int yy = int(cy - r) - 1; yy <= int(cy + r) + 1; ++yy)
      for (int xx = int(cx - r) - 1; xx <= int(cx + r) + 1; ++xx)
        if (xx >= 0 && yy >= 0 && xx < width && yy < height &&
            (xx + 0.5 - cx) * (xx + 0.5 - cx) + (yy + 0.5 - cy) * (yy + 0.5 - cy) <= r * r)
          y[size_t(yy) * width + xx] = luma;
  }
  // Fills a rectangle with a colour given as Y, U, V.
  void Fill(int x0, int y0, int x1, int y1, uint8_t Y, uint8_t U, uint8_t V) {
    for (int yy = y0; yy < y1; ++yy)
      for (int xx = x0; xx < x1; ++xx) {
        y[size_t(yy) * width + xx] = Y;
        u[size_t(yy / 2) * (width / 2) + xx / 2] = U;
        v[size_t(yy / 2) * (width / 2) + xx / 2] = V;
      }
  }
};

class CoreContext {
 public:
  CoreContext(int w, int h) : m_w(w), m_h(h) {
    m_handle = vqplat::create_offscreen_target(w, h);
    std::string error;
    m_view = vqplat::View::create(m_handle, vqplat::GlProfile::Core32, &error);
    if (!m_view) {
      ADD_FAILURE() << error;
      return;
    }
    m_locked = m_view->lock();
    if (!m_locked) return;
    glGenTextures(3, m_tex);
    for (GLuint t : m_tex) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
  }
  ~CoreContext() {
    if (m_locked) {
      glDeleteTextures(3, m_tex);
      m_view->unlock();
    }
    m_view.reset();
    vqplat::destroy_offscreen_target(m_handle);
  }
  bool ok() const { return m_locked; }
  // The first three texture names of a fresh context are the ones the passes sample.
  bool PlanesAreOneTwoThree() const { return m_tex[0] == 1 && m_tex[1] == 2 && m_tex[2] == 3; }

  void Upload(const I420& p) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const int ws[3] = {p.width, p.width / 2, p.width / 2};
    const int hs[3] = {p.height, p.height / 2, p.height / 2};
    const uint8_t* data[3] = {p.y.data(), p.u.data(), p.v.data()};
    for (int i = 0; i < 3; ++i) {
      glBindTexture(GL_TEXTURE_2D, m_tex[i]);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, ws[i], hs[i], 0, GL_RED, GL_UNSIGNED_BYTE, data[i]);
    }
  }
  // Presents what was drawn and reads it back (RGBA, rows top to bottom).
  vqplat::RgbaPicture Present() {
    vqplat::RgbaPicture pic;
    const uint64_t before = vqplat::offscreen_present_count(m_handle);
    EXPECT_TRUE(m_view->present());
    EXPECT_TRUE(vqplat::wait_for_offscreen_present(m_handle, before + 1, 2000));
    EXPECT_TRUE(vqplat::read_offscreen_picture(m_handle, &pic));
    return pic;
  }
  int width() const { return m_w; }
  int height() const { return m_h; }

 private:
  int m_w, m_h;
  vqplat::WindowHandle m_handle = 0;
  std::unique_ptr<vqplat::View> m_view;
  bool m_locked = false;
  GLuint m_tex[3] = {};
};

inline int Luma(const vqplat::RgbaPicture& p, int x, int y) {
  const uint8_t* px = p.at(x, y);
  return (px[0] + px[1] + px[2]) / 3;
}

}  // namespace fishtest
