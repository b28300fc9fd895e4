/*
 * Holds two process-wide view factories behind one mutex and builds views from whichever is
 * registered at the moment of the call.
 */
#include "render/RenderView.h"

#include <mutex>

namespace {

std::mutex g_factory_mutex;
RenderViewFactory g_mac_factory;
RenderViewFactory g_fisheye_factory;

std::unique_ptr<IRenderView> create_with(const RenderViewFactory& factory, uintptr_t window, CBaseRender* render)
{
    RenderViewFactory copy;
    {
        // Only the copy is made under the lock. The factory runs after it is released, so a
        // factory that registers another or creates a view does not deadlock.
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        copy = factory;
    }
    // An empty std::function tests false, so an unregistered factory yields null instead of
    // throwing.
    return copy ? copy(window, render) : nullptr;
}

} // namespace

void SetMacRenderViewFactory(RenderViewFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_mac_factory = std::move(factory);
}

void SetFishEyeRenderViewFactory(RenderViewFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_fisheye_factory = std::move(factory);
}

std::unique_ptr<IRenderView> CreateMacRenderView(uintptr_t window, CBaseRender* render)
{
    return create_with(g_mac_factory, window, render);
}

std::unique_ptr<IRenderView> CreateFishEyeRenderView(uintptr_t window, CBaseRender* render)
{
    return create_with(g_fisheye_factory, window, render);
}
