// A view on an offscreen target (internal).
#pragma once

#include <memory>
#include <string>

#include "platform/vq_offscreen.h"

namespace vqplat {

struct OffscreenTargetState;

class OffscreenView final : public View {
public:
    static std::unique_ptr<View> create(WindowHandle handle, GlProfile profile, std::string* error);
    ~OffscreenView() override;

    ViewSize size() const override;
    bool present() override;

private:
    OffscreenView(GlProfile profile, std::shared_ptr<OffscreenTargetState> target);
    // Rebuilds the pbuffer when the target's size has changed since it was made.
    void before_make_current() override;
    bool make_surface(int width, int height);

    // Keeps the target alive even after its handle has been destroyed.
    std::shared_ptr<OffscreenTargetState> m_target;
    // Size of the current pbuffer, zero when there is none; present() reads back this size, not
    // the target's.
    ViewSize m_surface_size;
    std::vector<uint8_t> m_rows; // read-back scratch
};

} // namespace vqplat
