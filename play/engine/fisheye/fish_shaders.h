// GLSL sources of the seven fisheye programs: 0 dewarp, 1 to 3 outlines on a hemisphere,
// panorama and wide overview, 4 highlight frame, 5 flip, 6 unwarped.
#pragma once

#include <string>

namespace vqfish {

constexpr int kFishProgramCount = 7;

std::string fishVertexSource(int program);
std::string fishFragmentSource(int program);

}  // namespace vqfish
