/*
 * Draws a vq_texture, which holds geometry, colour and texture names, with a vq_shader, which
 * holds the program and vertex buffer, as YUV planes, an RGBA picture or a flat colour.
 * draw_texture builds whatever GL objects are still absent, uploads only vertices and uniforms
 * that changed, then draws. The shader struct caches what GL last received, so code that changes
 * that state elsewhere must set reset_status_. The release functions zero the names, and the next
 * draw builds them again. Everything here needs the owning GL context to be current.
 */
#include "view/vq_gl_draw.h"

#include <cstdio>
#include <cstring>

namespace vqview {

namespace {

// Positions are already in clip space, from -1 to 1 with y up, unlike in the two shaders below;
// the transform then moves or scales the picture.
const char kYuvVertex[] = R"(#version 150
in vec2 position;
in vec2 texcoord;
uniform mat4 transform;
out vec2 v_texcoord;
void main() {
  gl_Position = transform * vec4(position.x, position.y, 0.0, 1.0);
  v_texcoord = texcoord;
}
)";

// Uses luma as it is, without stretching a limited range. The tests repeat these factors on the
// CPU, so change both together.
const char kYuvFragment[] = R"(#version 150
in vec2 v_texcoord;
uniform sampler2D s_textureY;
uniform sampler2D s_textureU;
uniform sampler2D s_textureV;
out vec4 fragColor;
void main() {
  float y = texture(s_textureY, v_texcoord).r;
  float u = texture(s_textureU, v_texcoord).r - 0.5;
  float v = texture(s_textureV, v_texcoord).r - 0.5;
  fragColor = vec4(y + 1.403 * v, y - 0.344 * u - 0.714 * v, y + 1.770 * u, 1.0);
}
)";

// Takes positions from 0 to 1 with the origin at the top left: (0, 0) becomes (-1, 1) and (0.5,
// 0.5) becomes the centre.
const char kRgbaVertex[] = R"(#version 150
in vec2 position;
in vec2 texcoord;
out vec2 v_texcoord;
void main() {
  gl_Position = vec4(2.0 * position.x - 1.0, 1.0 - 2.0 * position.y, 0.0, 1.0);
  v_texcoord = texcoord;
}
)";

const char kRgbaFragment[] = R"(#version 150
in vec2 v_texcoord;
uniform sampler2D s_textureY;
out vec4 fragColor;
void main() { fragColor = texture(s_textureY, v_texcoord); }
)";

const char kColorVertex[] = R"(#version 150
in vec2 position;
void main() { gl_Position = vec4(2.0 * position.x - 1.0, 1.0 - 2.0 * position.y, 0.0, 1.0); }
)";

// Here s_textureY is a plain colour and not a sampler; BindUniforms looks it up by this name. Its
// alpha matters only when blending is on.
const char kColorFragment[] = R"(#version 150
uniform vec4 s_textureY;
out vec4 fragColor;
void main() { fragColor = s_textureY; }
)";

// Returns 0 on failure and leaves no shader object behind; otherwise the caller must delete the
// result.
GLuint Compile(const char* source, GLenum type) {
  const GLuint shader = glCreateShader(type);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[256] = {};
    glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    std::printf("shader compile failed: %s\n", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// The colour layout has positions only, 8 bytes a vertex; the others add a texture coordinate, 16
// bytes a vertex.
int VertexFloats(int type) { return type == kDrawColor ? 2 : 4; }

// Points the attributes at the bound buffer.
bool BindAttributes(const vq_shader& s) {
  // The vertex array and buffer must both be bound already, since GL records the pointers in the
  // one and takes the source from the other.
  const GLint pos = glGetAttribLocation(s.program_, "position");
  if (pos < 0) return false;
  const GLsizei stride = GLsizei(VertexFloats(s.type_) * sizeof(float));
  glEnableVertexAttribArray(GLuint(pos));
  glVertexAttribPointer(GLuint(pos), 2, GL_FLOAT, GL_FALSE, stride, nullptr);
  if (s.type_ != kDrawColor) {
    const GLint tex = glGetAttribLocation(s.program_, "texcoord");
    if (tex < 0) return false;
    glEnableVertexAttribArray(GLuint(tex));
    glVertexAttribPointer(GLuint(tex), 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(2 * sizeof(float)));
  }
  return true;
}

// Sets the samplers (and "transform" for YUV) again.
bool BindUniforms(vq_shader& s, const vq_texture& t) {
  // glUniform calls act on the program in use, so s.program_ must be current. The colour sent is
  // also cached, which lets draw_texture skip equal values.
  if (s.type_ == kDrawColor) {
    s.color_loc_ = glGetUniformLocation(s.program_, "s_textureY");
    if (s.color_loc_ < 0) return false;
    glUniform4f(s.color_loc_, t.r_, t.g_, t.b_, t.a_);
    s.r_ = t.r_, s.g_ = t.g_, s.b_ = t.b_, s.a_ = t.a_;
    return true;
  }
  const char* names[3] = {"s_textureY", "s_textureU", "s_textureV"};
  const int n = s.type_ == kDrawYuv ? 3 : 1;
  for (int i = 0; i < n; ++i) {
    const GLint loc = glGetUniformLocation(s.program_, names[i]);
    if (loc < 0) return false;
    // Sampler i reads texture unit i, matching the order in which draw_texture binds the textures.
    glUniform1i(loc, i);
  }
  if (s.type_ == kDrawYuv) {
    s.transform_loc_ = glGetUniformLocation(s.program_, "transform");
    if (s.transform_loc_ < 0) return false;
    glUniformMatrix4fv(s.transform_loc_, 1, GL_FALSE, t.transform_);
  }
  return true;
}

}  // namespace

void vq_texture_full_quad(vq_texture& t, int type) {
  // Each vertex is x, y, then texture u, v. The bottom corners get v = 1, so the picture's first
  // row appears at the top.
  static const float kQuad[16] = {-1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
  t.type_ = type;
  t.count_ = type == kDrawYuv ? 3 : 1;
  t.mode_ = GL_TRIANGLE_FAN;
  t.element_count_ = 4;
  t.element_loop_count_ = 1;
  // point_count_ is a size in bytes, not a number of points: 16 floats give 64.
  t.point_count_ = sizeof(kQuad);
  std::memcpy(t.point_data_, kQuad, sizeof(kQuad));
  t.vertex_changed_ = true;
}

bool create_and_setup_program(vq_shader& s, const vq_texture& t) {
  const char* sources[3][2] = {{kYuvVertex, kYuvFragment},
                               {kRgbaVertex, kRgbaFragment},
                               {kColorVertex, kColorFragment}};
  // The type indexes the table, so the rows must follow the order of the kDraw constants. An
  // existing program is refused, since overwriting its name would leak it.
  if (s.program_ != 0 || s.type_ < 0 || s.type_ > 2) return false;
  const GLuint vs = Compile(sources[s.type_][0], GL_VERTEX_SHADER);
  const GLuint fs = Compile(sources[s.type_][1], GL_FRAGMENT_SHADER);
  if (vs == 0 || fs == 0) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return false;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // Attached shaders are only marked for deletion here and go away with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    glDeleteProgram(program);
    return false;
  }
  s.program_ = program;
  // The program must be in use and stored in s before the uniforms are set. On failure program_
  // returns to 0, so a later draw tries again.
  glUseProgram(program);
  if (!BindAttributes(s) || !BindUniforms(s, t)) {
    glUseProgram(0);
    glDeleteProgram(program);
    s.program_ = 0;
    return false;
  }
  return true;
}

void draw_texture(vq_texture& t, vq_shader& s) {
  if (t.element_count_ <= 0 || t.element_loop_count_ <= 0) return;
  if (!t.init_) {
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    if (!t.enable_blend_) glDisable(GL_BLEND);
    // With the default alignment of 4, GL would step 36 bytes for a 35-byte plane row. This is
    // context state and is set only when a texture is first prepared.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < t.count_; ++i) {
      glGenTextures(1, &t.textures_[i]);
      glBindTexture(GL_TEXTURE_2D, t.textures_[i]);
      // The default minifying filter needs mipmaps; without them the texture would be incomplete
      // and sample as black.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    t.init_ = true;
  }

  // Marks a new vertex array and buffer, which need both the vertex data and the attribute
  // pointers.
  bool fresh = false;
  if (s.vertex_array_ == 0) {
    glGenVertexArrays(1, &s.vertex_array_);
    glGenBuffers(1, &s.vertex_buffer_);
    if (s.vertex_array_ == 0 || s.vertex_buffer_ == 0) {
      // One of the two may have been created, so both are released and the next draw starts over.
      release_shader(s);
      return;
    }
    fresh = true;
  }
  glBindVertexArray(s.vertex_array_);
  glBindBuffer(GL_ARRAY_BUFFER, s.vertex_buffer_);
  const size_t bytes = size_t(t.point_count_);
  bool upload = fresh || s.reset_status_;
  if (s.type_ == kDrawRgba) {
    const size_t cached = sizeof(s.rgba_vertex_);
    // RGBA ignores vertex_changed_ and compares with the bytes last sent. The size test comes
    // first, so memcmp never reads past the cache; larger lists are uploaded every time.
    upload = upload || bytes > cached || std::memcmp(t.point_data_, s.rgba_vertex_, bytes) != 0;
    if (upload) std::memcpy(s.rgba_vertex_, t.point_data_, bytes < cached ? bytes : cached);
  } else {
    upload = upload || t.vertex_changed_;
    t.vertex_changed_ = false;
  }
  if (upload) glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes), t.point_data_, GL_DYNAMIC_DRAW);

  const bool created = s.program_ == 0;
  if (created && !create_and_setup_program(s, t)) return;
  glUseProgram(s.program_);
  // A program built just now has set its own attributes; an older program under a new vertex array
  // has not.
  if (fresh && !created) BindAttributes(s);
  if (s.reset_status_) {
    BindAttributes(s);
    BindUniforms(s, t);
    s.reset_status_ = false;
  }
  if (s.type_ == kDrawYuv && (t.transform_changed_ || created)) {
    glUniformMatrix4fv(s.transform_loc_, 1, GL_FALSE, t.transform_);
    t.transform_changed_ = false;
  }

  if (s.type_ == kDrawColor) {
    // The colour is sent only when it differs from the last one this program received.
    if (t.r_ != s.r_ || t.g_ != s.g_ || t.b_ != s.b_ || t.a_ != s.a_) {
      glUniform4f(s.color_loc_, t.r_, t.g_, t.b_, t.a_);
      s.r_ = t.r_, s.g_ = t.g_, s.b_ = t.b_, s.a_ = t.a_;
    }
  } else {
    for (int i = 0; i < t.count_; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, t.textures_[i]);
    }
    // Returns to unit 0, so a later glBindTexture elsewhere does not replace the U or V plane's
    // binding.
    glActiveTexture(GL_TEXTURE0);
  }

  if (t.enable_blend_) {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    glDisable(GL_BLEND);
  }
  // Draws each shape with its own call so that loops and fans do not join: with four vertices
  // each, the second starts at vertex 4.
  for (int i = 0; i < t.element_loop_count_; ++i)
    glDrawArrays(t.mode_, i * t.element_count_, t.element_count_);
  if (t.enable_blend_) glDisable(GL_BLEND);
}

void release_texture(vq_texture& t) {
  // Goes through all three names whatever count_ says, then clears the size and upload marks,
  // which described storage that is now gone.
  for (int i = 0; i < 3; ++i) {
    if (t.textures_[i] != 0) glDeleteTextures(1, &t.textures_[i]);
    t.textures_[i] = 0;
  }
  t.init_ = false;
  t.texture_rgba_uploaded_ = false;
  t.tex_width_ = t.tex_height_ = 0;
}

void release_shader(vq_shader& s) {
  if (s.program_ != 0) glDeleteProgram(s.program_);
  if (s.vertex_buffer_ != 0) glDeleteBuffers(1, &s.vertex_buffer_);
  if (s.vertex_array_ != 0) glDeleteVertexArrays(1, &s.vertex_array_);
  s.program_ = s.vertex_buffer_ = s.vertex_array_ = 0;
  // -1 lies outside the colour range, so no real colour can match the cache of a released program.
  s.r_ = s.g_ = s.b_ = s.a_ = -1;
}

// The text is static storage; callers must not free it.
const char* vq_yuv_fragment_source() { return kYuvFragment; }

}  // namespace vqview
