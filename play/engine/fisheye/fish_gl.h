// Small GL helpers shared by the fisheye programs: shader, program, texture, buffer and
// framebuffer creation with their failures reported on standard error, and a file loader.
// Every call needs a current GL context.
#pragma once

#include <cstddef>
#include <cstdint>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

namespace vqfish {

// Compiles; a failed compile is reported and the shader returned anyway.
GLuint VQ_COMMON_CreateShader(const char* source, GLenum type);
// Attaches both, links, reports a failed link, prints the id. `ok` (optional) tells whether
// the link succeeded.
GLuint VQ_COMMON_CreateProgram(GLuint vertex, GLuint fragment, bool* ok = nullptr);
GLuint VQ_COMMON_CreateTexture(GLenum unit, GLenum target, GLint wrap, GLint filter);
GLuint VQ_COMMON_CreateBuffer(GLenum target, size_t size, const void* data);
GLuint VQ_COMMON_CreateFBO(GLuint texture, GLenum target, GLenum attachment);
// The bytes of a file from `offset`, `length` of them (0: to the end), zero-terminated, or
// null (free with delete[]). `*size` (optional) receives the count without the terminator.
char* VQ_COMMON_LoadFile(const char* path, long offset, long length, size_t* size = nullptr);

void VQ_COMMON_DestroyShader(GLuint shader);
void VQ_COMMON_DestroyProgram(GLuint program);
void VQ_COMMON_DestroyTexture(GLuint texture);
void VQ_COMMON_DestroyBuffer(GLuint buffer);
void VQ_COMMON_DestroyFBO(GLuint fbo);

}  // namespace vqfish
