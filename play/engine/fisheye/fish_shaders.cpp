/*
 * Returns GLSL text picked by program number, with the vertex and fragment lookups sharing one
 * numbering so that equal numbers give a matching pair. The dewarp and flip programs share one YUV
 * fragment shader, assembled around whichever texture coordinate name their vertex shader writes.
 * The outline programs share one vertex body, specialised by a define placed before it, and one
 * plain colour fragment shader. Attribute and uniform names in the strings must stay spelled as
 * the binding code looks them up.
 */
#include "fisheye/fish_shaders.h"

namespace vqfish {

namespace {

const char kDewarpVertex[] = R"(#version 150
in vec3 Map;
in vec3 Postion;
uniform mat4 mRotPos;
uniform mat4 mRotText;
uniform vec4 fVec4Para;   // source model, target model, morph factor, zoom
uniform float fCylindPara;
uniform float fMountMode;
out vec2 TexCoord;

vec4 modelPosition(int model, float alpha, float beta) {
  float x = sin(alpha) * sin(beta);
  float y = sin(alpha) * cos(beta);
  float z = cos(alpha);
  float fMagK = (fVec4Para.w - 1.0) / 3.0;
  if (model == 0)
    return mRotPos * vec4(2.0 * tan(alpha) * cos(beta), 2.0 * tan(alpha) * sin(beta), 0.0, 1.0);
  if (model == 1)
    return mRotPos * vec4(x / sqrt(1.0 - y * y), y, z, 1.0);
  if (model == 2)
    return mRotPos * vec4(fCylindPara * beta / 3.14, -(2.0 * sin(alpha) - 1.0), 0.0, 1.0);
  if (model == 3)
    return mRotPos * vec4((1.0 - fMagK) * sin(-beta - 3.14) + fMagK * beta / 3.14,
                          -(2.0 * sin(alpha) - 1.0), (1.0 - fMagK) * cos(-beta - 3.14), 1.0);
  if (model == 4) {
    vec4 v = mRotPos * vec4(Map.x, Map.y, Map.z - 0.259, 1.0);
    float s = asin(sqrt(v.x * v.x / 1.1 + v.y * v.y) / 1.1);
    float t = atan(sqrt(v.x * v.x + v.y * v.y));
    float p = atan(v.y, v.x);
    float q = s * fMagK + t * (1.0 - fMagK);
    return vec4((fMagK + 1.0) * tan(q) * cos(p), (fMagK + 1.0) * tan(q) * sin(p), cos(q), 1.0);
  }
  return mRotPos * vec4(x, y, z, 1.0);
}

void main() {
  float alpha = 1.2 * Postion.x;
  float beta = Postion.y;
  vec4 src = modelPosition(int(fVec4Para.x + 0.5), alpha, beta);
  vec4 dst = modelPosition(int(fVec4Para.y + 0.5), alpha, beta);
  gl_Position = src * (1.0 - fVec4Para.z) + dst * fVec4Para.z;
  vec4 m = mRotText * vec4(Map, 1.0);
  if (fMountMode < 0.5)
    TexCoord = vec2((m.x + 1.0) / 2.0, 1.0 - (m.y + 1.0) / 2.0);
  else
    TexCoord = vec2((m.x + 1.0) / 2.0, (m.y + 1.0) / 2.0);
}
)";

const char kYuvFragmentHead[] = R"(#version 150
uniform sampler2D gSamplerY;
uniform sampler2D gSamplerU;
uniform sampler2D gSamplerV;
out vec4 fragColor;
)";

// The leading newline matters: it ends the COORD define that YuvFragment puts directly before this
// text. Chroma is centred by subtracting 0.5, so u = v = 0.5 leaves pure grey of value y.
const char kYuvFragmentBody[] = R"(
void main() {
  float y = texture(gSamplerY, COORD).r;
  float u = texture(gSamplerU, COORD).r - 0.5;
  float v = texture(gSamplerV, COORD).r - 0.5;
  fragColor = vec4(y + 1.13983 * v, y - 0.39465 * u - 0.58060 * v, y + 2.03211 * u, 1.0);
}
)";

// Outline programs: VARIANT 1 hemisphere, 2 panorama, 3 wide view, 4 frame.
const char kRangeVertexBody[] = R"(
in vec3 Map;
in vec3 Postion;
uniform mat4 mRotPos;
uniform float fMount;
uniform float fK;
uniform float fRangeType;

vec2 project(vec3 r) {
  if (VARIANT == 2)
    return vec2(atan(r.x, r.y) / 3.14, fMount * (1.0 - 2.0 * sin(acos(clamp(r.z, -1.0, 1.0)))));
  if (VARIANT == 3)
    return vec2(r.x / sqrt(1.0 - r.y * r.y), r.y);
  return r.xy;
}

void main() {
  vec2 p;
  if (fRangeType < 0.5) {
    vec2 xy = Postion.xy / fK;
    vec3 d = vec3(xy, cos(asin(clamp(length(xy), 0.0, 1.0))));
    p = project((mRotPos * vec4(d, 1.0)).xyz);
  } else if (VARIANT == 4) {
    p = Map.xy * 0.998;
  } else {
    p = project((mRotPos * vec4(0.0, 0.0, 1.0, 1.0)).xyz) + Map.xy / 4.0;
  }
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

const char kSolidFragment[] = R"(#version 150
uniform vec4 vColor;
out vec4 fragColor;
void main() { fragColor = vColor; }
)";

// Mirrors the texture on both axes: Postion.x = -1 gives coordinate 1, where kUnwarpedVertex gives
// 0.
const char kFlipVertex[] = R"(#version 150
in vec3 Map;
in vec3 Postion;
uniform mat4 mRotPos;
out vec2 vTextureCoord;
void main() {
  gl_Position = mRotPos * vec4(Map, 1.0);
  vTextureCoord = vec2(1.0 - (Postion.x + 1.0) / 2.0, 1.0 - (Postion.y + 1.0) / 2.0);
}
)";

const char kUnwarpedVertex[] = R"(#version 150
in vec3 Map;
in vec3 Postion;
out vec2 vTextureCoord;
void main() {
  gl_Position = vec4(Map, 1.0);
  vTextureCoord = vec2((Postion.x + 1.0) / 2.0, (Postion.y + 1.0) / 2.0);
}
)";

const char kUnwarpedFragment[] = R"(#version 150
in vec2 vTextureCoord;
uniform sampler2D gSampler;
out vec4 fragColor;
void main() { fragColor = texture(gSampler, vTextureCoord); }
)";

std::string YuvFragment(const char* coord) {
  return std::string(kYuvFragmentHead) + "in vec2 " + coord + ";\n#define COORD " + coord +
         kYuvFragmentBody;
}

}  // namespace

std::string fishVertexSource(int program) {
  switch (program) {
    case 0: return kDewarpVertex;
    case 1: case 2: case 3: case 4:
      // GLSL wants #version ahead of everything but comments and white space, so the define goes
      // second. With fRangeType below 0.5 the body lifts a point onto the unit sphere (radius 0.6
      // gets z = 0.8), rotates it and projects it by VARIANT; the clamp keeps asin defined beyond
      // radius 1.
      return "#version 150\n#define VARIANT " + std::to_string(program) + "\n" + kRangeVertexBody;
    case 5: return kFlipVertex;
    case 6: return kUnwarpedVertex;
    default: return std::string();
  }
}

std::string fishFragmentSource(int program) {
  switch (program) {
    case 0: return YuvFragment("TexCoord");
    case 1: case 2: case 3: case 4: return kSolidFragment;
    case 5: return YuvFragment("vTextureCoord");
    case 6: return kUnwarpedFragment;
    default: return std::string();
  }
}

}  // namespace vqfish
