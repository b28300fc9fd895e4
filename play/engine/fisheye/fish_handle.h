// What stands behind a fisheye handle: the model with its passes and its mouse controller.
#pragma once

#include <memory>

#include "core/Clock.h"
#include "fisheye/FishCorrect.h"

namespace vqfish {

class CFishEyeCtrl;

// A model with the given passes (may be null: nothing is drawn) and a controller whose
// inertia thread runs on `clock`; null when it cannot be made.
CFishCorrect* fishCreateHandle(std::unique_ptr<IFishEyePasses> passes, vq::IClock& clock);

// The controller of a handle made by fishCreateHandle.
CFishEyeCtrl* fishController(CFishCorrect* fish);

}  // namespace vqfish
