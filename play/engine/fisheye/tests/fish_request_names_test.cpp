// The kinds and commands of a fisheye request, as the play library's public header names
// them, are the numbers the fisheye engine acts on, and the two records share one layout.
// The engine keeps its own record under the public record's name, so the public header
// is read here inside a namespace of its own.
#include <cstddef>
#include <cstdint>

#include "vq_frame.h"
#include "fisheye/fisheye_api.h"

namespace fish_names_public {
#include "VQPlayTypes.h"
}

namespace {

// The two sides are enumerators of different enumerations: compared as the numbers they are.
constexpr bool FishNamesSame(int a, int b) { return a == b; }

namespace pub = fish_names_public;
using EngineRequest = ::_FISH_CONTROL_REQ_S_;
using PublicRequest = pub::_FISH_CONTROL_REQ_S_;

static_assert(FishNamesSame(pub::VQPLAY_FISH_REQ_PTZ, FISH_REQ_PTZ), "request kinds");
static_assert(FishNamesSame(pub::VQPLAY_FISH_REQ_MOUSE, FISH_REQ_MOUSE), "request kinds");
static_assert(FishNamesSame(pub::VQPLAY_FISH_REQ_OTHER, FISH_REQ_OTHER), "request kinds");
static_assert(FishNamesSame(pub::VQPLAY_FISH_MOUSE_MOVE, FISH_MOUSE_MOVE), "mouse commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_MOUSE_WHEEL, FISH_MOUSE_WHEEL), "mouse commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_MOUSE_PRESS, FISH_MOUSE_PRESS), "mouse commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_MOUSE_RELEASE, FISH_MOUSE_RELEASE), "mouse commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_MOUSE_DOUBLE_CLICK, FISH_MOUSE_DOUBLE_CLICK), "mouse commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_MOUSE_TOUCH_TIMER, FISH_MOUSE_TOUCH_TIMER), "mouse commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_OTHER_SNAPSHOT, FISH_OTHER_SNAPSHOT), "other commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_OTHER_PREVIEW, FISH_OTHER_PREVIEW), "other commands");
static_assert(FishNamesSame(pub::VQPLAY_FISH_OTHER_PRESSED_CHANNEL, FISH_OTHER_PRESSED_CHN), "other commands");

static_assert(sizeof(PublicRequest) == sizeof(EngineRequest), "one record");
static_assert(offsetof(PublicRequest, kind) == offsetof(EngineRequest, s32Kind), "kind");
static_assert(offsetof(PublicRequest, command) == offsetof(EngineRequest, s32SubCmd), "command");
static_assert(offsetof(PublicRequest, x) == offsetof(EngineRequest, fX), "x");
static_assert(offsetof(PublicRequest, y) == offsetof(EngineRequest, fY), "y");
static_assert(offsetof(PublicRequest, u) == offsetof(EngineRequest, fWheel), "wheel or path");
static_assert(offsetof(PublicRequest, pressedChannel) == offsetof(EngineRequest, u8PressedChn), "pressed channel");

} // namespace
