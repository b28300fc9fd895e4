// A fisheye handle of the fishEye C functions as a view's fisheye session: the engine with
// its GL passes, its mouse controller and its inertia thread.
#pragma once

#include <memory>

#include "view/MacRenderHost.h"

namespace vqview {

// Null when the handle cannot be made.
std::unique_ptr<IFishEyeSession> MakeFishEyeCSession();

}  // namespace vqview
