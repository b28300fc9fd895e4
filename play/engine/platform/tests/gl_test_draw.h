// Drawing used by the view tests: a picture that any GL profile can make (clears with
// scissor boxes), and what it should look like.
#pragma once

#include <GL/gl.h>

#include <array>
#include <cstdint>

#include "platform/vq_offscreen.h"

namespace vqplat_test {

using Rgb = std::array<uint8_t, 3>;

// Four quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
inline Rgb quadrant_colour(int x, int y, int width, int height)
{
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!bottom)
        return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
    return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

inline void clear_box(int x, int y_top, int w, int h, int height, Rgb c)
{
    glScissor(x, height - y_top - h, w, h); // GL counts rows from the bottom
    glClearColor(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
}

inline void draw_quadrants(int width, int height)
{
    glViewport(0, 0, width, height);
    glEnable(GL_SCISSOR_TEST);
    const int hw = width / 2, hh = height / 2;
    clear_box(0, 0, hw, hh, height, {255, 0, 0});
    clear_box(hw, 0, width - hw, hh, height, {0, 255, 0});
    clear_box(0, hh, hw, height - hh, height, {0, 0, 255});
    clear_box(hw, hh, width - hw, height - hh, height, {255, 255, 255});
    glDisable(GL_SCISSOR_TEST);
}

inline void draw_solid(int width, int height, Rgb c)
{
    glViewport(0, 0, width, height);
    glClearColor(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Pixels of the picture that differ from the quadrant pattern.
inline int quadrant_mismatches(const vqplat::RgbaPicture& picture)
{
    int bad = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const uint8_t* p = picture.at(x, y);
            const Rgb want = quadrant_colour(x, y, picture.width, picture.height);
            if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2])
                ++bad;
        }
    }
    return bad;
}

} // namespace vqplat_test
