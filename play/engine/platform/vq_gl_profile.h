// Which OpenGL a view's context offers.
#pragma once

namespace vqplat {

enum class GlProfile {
    Compatibility, // fixed-function drawing of the plain picture view
    Core32,        // OpenGL 3.2 core: fisheye and primitive views
};

} // namespace vqplat
