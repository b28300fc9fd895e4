// Which PTZ view a press on the overview channel lands in: every PTZ view is outlined on the
// overview, and pressing inside an outline selects that view.
#pragma once

#include "fisheye/fish_attr.h"

namespace vqfish {

// (u, v): the pointer as fractions of the window, origin bottom-left. Returns the first
// channel other than the overview whose outline contains the pointer, or -1.
int fishHitOverview(const vqFISHEYE_ATTR_S& a, float u, float v);

}  // namespace vqfish
