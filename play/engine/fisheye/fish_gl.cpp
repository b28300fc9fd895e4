/*
 * Wraps the creation and deletion of GL objects, and reads whole or partial files into memory. The
 * texture, buffer and framebuffer creators leave the new object bound in the current context, so
 * they change GL state that a caller may be relying on. Compile, link and framebuffer failures are
 * printed but still return the object's name. The caller owns every returned name and passes it to
 * the matching destroy function, where 0 is ignored.
 */
#include "fisheye/fish_gl.h"

#include <cstdio>
#include <memory>

namespace vqfish {

namespace {

void ReportStatus(const char* func, int line, int value) {
  std::fprintf(stderr, "func = %s, line = %d, value = %d\n", func, line, value);
}

}  // namespace

GLuint VQ_COMMON_CreateShader(const char* source, GLenum type) {
  const GLuint shader = glCreateShader(type);
  if (shader == 0) {
    ReportStatus(__func__, __LINE__, 0);
    return 0;
  }
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint status = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status != GL_TRUE) ReportStatus(__func__, __LINE__, status);
  return shader;
}

// A failed link still returns a non-zero id, so only `ok` separates a usable program from a broken
// one. The shaders stay attached and are not deleted here; they remain the caller's to destroy.
GLuint VQ_COMMON_CreateProgram(GLuint vertex, GLuint fragment, bool* ok) {
  const GLuint program = glCreateProgram();
  GLint status = GL_FALSE;
  if (program != 0) {
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    glGetProgramiv(program, GL_LINK_STATUS, &status);
  }
  if (status != GL_TRUE) ReportStatus(__func__, __LINE__, status);
  std::printf("program_id is %d\n", int(program));
  if (ok) *ok = program != 0 && status == GL_TRUE;
  return program;
}

// Leaves `unit` as the active texture unit with the new texture bound to it. No image storage is
// allocated; only wrapping and filtering are set.
GLuint VQ_COMMON_CreateTexture(GLenum unit, GLenum target, GLint wrap, GLint filter) {
  GLuint texture = 0;
  glActiveTexture(unit);
  glGenTextures(1, &texture);
  glBindTexture(target, texture);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
  return texture;
}

GLuint VQ_COMMON_CreateBuffer(GLenum target, size_t size, const void* data) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(target, buffer);
  glBufferData(target, GLsizeiptr(size), data, GL_STATIC_DRAW);
  return buffer;
}

GLuint VQ_COMMON_CreateFBO(GLuint texture, GLenum target, GLenum attachment) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, target, texture, 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) ReportStatus(__func__, __LINE__, int(status));
  return fbo;
}

// The range must lie wholly inside the file: for 100 bytes and offset 40, length 0 yields 60
// bytes, while length 61 yields null instead of a short read. An offset equal to the file size
// with length 0 gives an empty string, not null.
char* VQ_COMMON_LoadFile(const char* path, long offset, long length, size_t* size) {
  if (size) *size = 0;
  if (path == nullptr || offset < 0 || length < 0) return nullptr;
  // The smart pointer closes the file on each early return below.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
  if (!f) {
    std::fprintf(stderr, "Can not open file: %s\n", path);
    return nullptr;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return nullptr;
  const long end = std::ftell(f.get());
  if (end < 0 || offset > end) return nullptr;
  const long avail = end - offset;
  const long want = length == 0 ? avail : length;
  if (want > avail || std::fseek(f.get(), offset, SEEK_SET) != 0) return nullptr;
  char* data = new (std::nothrow) char[size_t(want) + 1];
  if (data == nullptr) return nullptr;
  if (std::fread(data, 1, size_t(want), f.get()) != size_t(want)) {
    delete[] data;
    return nullptr;
  }
  data[want] = '\0';
  if (size) *size = size_t(want);
  return data;
}

void VQ_COMMON_DestroyShader(GLuint shader) {
  if (shader != 0) glDeleteShader(shader);
}

void VQ_COMMON_DestroyProgram(GLuint program) {
  if (program != 0) glDeleteProgram(program);
}

void VQ_COMMON_DestroyTexture(GLuint texture) {
  if (texture != 0) glDeleteTextures(1, &texture);
}

void VQ_COMMON_DestroyBuffer(GLuint buffer) {
  if (buffer != 0) glDeleteBuffers(1, &buffer);
}

void VQ_COMMON_DestroyFBO(GLuint fbo) {
  if (fbo != 0) glDeleteFramebuffers(1, &fbo);
}

}  // namespace vqfish
