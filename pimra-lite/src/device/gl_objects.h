// Move-only owners for the GL objects the passes create, and debug labels for them.
#pragma once

#include <utility>

#include "device/gles.h"

namespace pimra::gl {

//! Names `object` (of GL_BUFFER_KHR, GL_PROGRAM_KHR, ... type `identifier`) for debuggers,
//! when the implementation offers labels.
void label(GLenum identifier, GLuint object, const char* text);

//! Drains the GL error flag; returns the first error seen (GL_NO_ERROR when none).
GLenum take_error();

template <void (*Delete)(GLuint)>
class Object {
 public:
  Object() noexcept = default;
  explicit Object(GLuint id) noexcept : id_(id) {}
  Object(Object&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Object& operator=(Object&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() { reset(); }

  [[nodiscard]] GLuint get() const noexcept { return id_; }
  void reset() noexcept {
    if (id_ != 0) Delete(id_);
    id_ = 0;
  }

 private:
  GLuint id_ = 0;
};

void delete_buffer(GLuint id);
void delete_texture(GLuint id);
void delete_framebuffer(GLuint id);
void delete_vertex_array(GLuint id);
void delete_program(GLuint id);
void delete_shader(GLuint id);

using Buffer = Object<delete_buffer>;
using Texture = Object<delete_texture>;
using Framebuffer = Object<delete_framebuffer>;
using VertexArray = Object<delete_vertex_array>;
using Program = Object<delete_program>;
using Shader = Object<delete_shader>;

Buffer make_buffer(const char* label_text);
Texture make_texture(const char* label_text);
Framebuffer make_framebuffer();
VertexArray make_vertex_array();

}  // namespace pimra::gl
