/*
 * Creates GL names wrapped in their move-only owners. Buffers and textures get labels through
 * glObjectLabelKHR when the implementation offers it.
 */
#include "device/gl_objects.h"

#include <EGL/egl.h>

#include "device/gles.h"

namespace pimra::gl {
namespace {

PFNGLOBJECTLABELKHRPROC object_label_function() {
  // The static looks the entry point up once; null means no labels are offered, and label() then
  // does nothing.
  static const auto function =
      reinterpret_cast<PFNGLOBJECTLABELKHRPROC>(eglGetProcAddress("glObjectLabelKHR"));
  return function;
}

}  // namespace

void label(GLenum identifier, GLuint object, const char* text) {
  // A length of -1 tells GL that the text ends at its null character.
  if (auto* function = object_label_function()) function(identifier, object, -1, text);
}

GLenum take_error() {
  GLenum first = GL_NO_ERROR;
  // Each glGetError call clears one flag and several can be set, so it loops until GL_NO_ERROR to
  // leave none behind for a later check.
  for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
    if (first == GL_NO_ERROR) first = error;
  }
  return first;
}

void delete_buffer(GLuint id) { glDeleteBuffers(1, &id); }
void delete_texture(GLuint id) { glDeleteTextures(1, &id); }
void delete_framebuffer(GLuint id) { glDeleteFramebuffers(1, &id); }
void delete_vertex_array(GLuint id) { glDeleteVertexArrays(1, &id); }
void delete_program(GLuint id) { glDeleteProgram(id); }
void delete_shader(GLuint id) { glDeleteShader(id); }

Buffer make_buffer(const char* label_text) {
  GLuint id = 0;
  glGenBuffers(1, &id);
  Buffer buffer(id);
  // A label needs the object to exist, which GL guarantees only after the first bind.
  glBindBuffer(GL_COPY_WRITE_BUFFER, id);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  label(GL_BUFFER_KHR, id, label_text);
  return buffer;
}

Texture make_texture(const char* label_text) {
  GLuint id = 0;
  glGenTextures(1, &id);
  Texture texture(id);
  // It is bound and unbound for the same reason as the buffer, so that the label applies to an
  // object that exists.
  glBindTexture(GL_TEXTURE_2D, id);
  glBindTexture(GL_TEXTURE_2D, 0);
  label(GL_TEXTURE, id, label_text);
  return texture;
}

Framebuffer make_framebuffer() {
  GLuint id = 0;
  glGenFramebuffers(1, &id);
  return Framebuffer(id);
}

VertexArray make_vertex_array() {
  GLuint id = 0;
  glGenVertexArrays(1, &id);
  return VertexArray(id);
}

}  // namespace pimra::gl
