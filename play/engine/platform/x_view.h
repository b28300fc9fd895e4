// A child X window inside the application's window, drawn through EGL (internal). The
// window and its events live on the library's connection; the drawing goes over an XCB
// connection the view has to itself while it lives, so that views present in parallel.
// Where the server shares memory with us (the usual local server), the view draws into a
// pbuffer and hands each finished picture to the server in a shared-memory segment: a
// software rasteriser's window surface would otherwise send every picture's pixels
// through the socket, and the draw would wait for the server to read them, which alone
// takes longer than a 50 fps frame interval for one large window. Elsewhere the view
// draws into an EGL window surface on its own EGL display.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/egl_internal.h"
#include "platform/vq_view.h"

namespace vqplat {

class XChildView final : public View {
public:
    static std::unique_ptr<View> create(WindowHandle parent, GlProfile profile, std::string* error);
    ~XChildView() override;

    ViewSize size() const override;
    bool present() override;

    // True when pictures reach the server through shared memory (tests).
    bool presents_through_shared_memory() const { return m_shm_capable; }

private:
    explicit XChildView(GlProfile profile);
    void on_parent_resized(int width, int height);
    void before_make_current() override;

    void drain_own_connection();
    // Shared-memory presentation: the pbuffer of the window's size, a segment that holds
    // `bytes`, and the picture put from it. With the view locked.
    bool make_pbuffer(int width, int height);
    bool reserve_segment(size_t bytes);
    void release_segment();
    bool present_through_segment();

    std::string m_x_display_name;
    egl::XcbDisplay m_own; // the view's own connection and display, or none (shared display)
    unsigned long m_parent = 0;
    unsigned long m_window = 0;
    unsigned long m_colormap = 0;
    int m_watch_parent = 0;
    int m_watch_self = 0;
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};

    bool m_shm_capable = false; // decided at creation, then fixed
    uint32_t m_gc = 0;
    uint32_t m_segment = 0; // the server's name of the attached segment; 0 = none
    uint8_t* m_segment_address = nullptr;
    size_t m_segment_bytes = 0;
    bool m_pack_invert = false; // the GL reads rows top to bottom on request
    ViewSize m_surface_size;
    std::vector<uint8_t> m_rows; // read-back scratch when rows must be turned over
};

} // namespace vqplat
