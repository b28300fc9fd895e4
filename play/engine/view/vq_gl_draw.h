// The drawables of the core-profile view and their three programs (YUV picture, RGBA picture,
// plain colour). A record keeps its vertices, colour and textures; a program keeps its GL
// names and what was last given to it, so that a draw uploads only what changed. Every
// call needs the view's 3.2 core context current.
#pragma once

#include <cstdint>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

namespace vqview {

enum vq_draw_type : int { kDrawYuv = 0, kDrawRgba = 1, kDrawColor = 2 };

constexpr int kPointFloats = 256;  // 1024 bytes of vertex data per record

struct vq_texture {
  int type_ = kDrawYuv;
  bool init_ = false;
  int count_ = 0;
  GLuint textures_[3] = {};
  float r_ = 0, g_ = 0, b_ = 0, a_ = 1;
  GLenum mode_ = GL_TRIANGLE_FAN;
  int element_count_ = 0;
  int element_loop_count_ = 0;
  int point_count_ = 0;  // bytes of point_data_ in use
  float point_data_[kPointFloats] = {};
  bool vertex_changed_ = false;
  bool enable_blend_ = false;
  bool texture_rgba_uploaded_ = false;
  bool transform_changed_ = false;
  float transform_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Texture size last allocated (the picture's planes may change size).
  int tex_width_ = 0, tex_height_ = 0;
};

struct vq_shader {
  int type_ = kDrawYuv;
  GLuint vertex_buffer_ = 0;
  GLuint vertex_array_ = 0;
  GLuint program_ = 0;
  float r_ = -1, g_ = -1, b_ = -1, a_ = -1;
  float rgba_vertex_[16] = {};
  bool reset_status_ = false;
  GLint transform_loc_ = -1;
  GLint color_loc_ = -1;
};

// The fragment stage of the YUV picture program: "v_texcoord" in, the planes from
// "s_textureY", "s_textureU" and "s_textureV".
const char* vq_yuv_fragment_source();

// Makes the record one full-view quad (YUV and RGBA pictures).
void vq_texture_full_quad(vq_texture& t, int type);

// Compiles and links the program of the shader's type; precondition: program_ is 0. False
// (program_ left 0) when a stage, the link, an attribute or a uniform is missing.
bool create_and_setup_program(vq_shader& s, const vq_texture& transformSource);

// Draws the record with its program; nothing when element_count_ is 0 or a GL object
// cannot be made (it is tried again on the next draw).
void draw_texture(vq_texture& t, vq_shader& s);

// Releases the GL names of a record or a program.
void release_texture(vq_texture& t);
void release_shader(vq_shader& s);

}  // namespace vqview
