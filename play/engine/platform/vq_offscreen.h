// Offscreen targets: window handles that need no display. A view created on such a handle
// draws into a pbuffer on Mesa's surfaceless EGL platform; each present copies the picture
// out so that tests and headless callers can read it back.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vq_view.h"

namespace vqplat {

// A picture read back from a view: RGBA, rows top to bottom, width x 4 bytes per row.
struct RgbaPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// True for values in the range that offscreen handles use: X resource ids have their top
// three bits clear, so no X window id falls in it.
bool is_offscreen_handle(WindowHandle handle);

// Registers a target of the given size (1 to 8192 each way); 0 when the size is refused.
WindowHandle create_offscreen_target(int width, int height);
// Removes the target; views still on it keep drawing into their own pbuffer unseen.
bool destroy_offscreen_target(WindowHandle handle);
// Changes the size as a resized parent window would: the views follow on their next lock
// and are asked to redraw.
bool resize_offscreen_target(WindowHandle handle, int width, int height);
// The size of a registered target.
bool offscreen_target_size(WindowHandle handle, ViewSize* size);

// Number of presents into the target so far.
uint64_t offscreen_present_count(WindowHandle handle);
// Waits until the target has been presented into at least `count` times; false on time-out
// or an unknown handle.
bool wait_for_offscreen_present(WindowHandle handle, uint64_t count, int timeout_ms);
// The last presented picture; false when nothing was presented yet.
bool read_offscreen_picture(WindowHandle handle, RgbaPicture* picture);

} // namespace vqplat
