// Compiling and linking GLSL ES programs; a failure carries the GL info log.
#pragma once

#include <expected>
#include <string>

#include "device/gl_objects.h"

namespace pimra::gl {

std::expected<Program, std::string> build_compute_program(const char* source,
                                                          const char* label_text);
std::expected<Program, std::string> build_render_program(const char* vertex_source,
                                                         const char* fragment_source,
                                                         const char* label_text);

}  // namespace pimra::gl
