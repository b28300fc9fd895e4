// A child X window inside the application's window, drawn through EGL (internal). The
// window and its events live on the library's connection; the drawing goes over an XCB
// connection and EGL display the view has to itself while it lives, so that views
// present in parallel.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/egl_internal.h"
#include "platform/vq_view.h"

namespace vqplat {

class XChildView final : public View {
public:
    static std::unique_ptr<View> create(WindowHandle parent, GlProfile profile, std::string* error);
    ~XChildView() override;

    ViewSize size() const override;
    bool present() override;

private:
    explicit XChildView(GlProfile profile);
    void on_parent_resized(int width, int height);

    void drain_own_connection();

    std::string m_x_display_name;
    egl::XcbDisplay m_own; // the view's own connection and display, or none (shared display)
    unsigned long m_parent = 0;
    unsigned long m_window = 0;
    unsigned long m_colormap = 0;
    int m_watch_parent = 0;
    int m_watch_self = 0;
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};
};

} // namespace vqplat
