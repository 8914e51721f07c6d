/*
 * Compiles GLSL stages and links them into programs, returning the driver's info log as the error
 * text. Each builder compiles all its stages first, stopping at the first failure before any
 * program object is made. It then hands the program to link, which labels it only when linking
 * succeeds.
 */
#include "pipeline/shader_build.h"

#include <vector>

namespace pimra::gl {
namespace {

std::expected<Shader, std::string> compile(GLenum stage, const char* source) {
  Shader shader(glCreateShader(stage));
  // One source string with null lengths, so the source must be NUL-terminated.
  glShaderSource(shader.get(), 1, &source, nullptr);
  glCompileShader(shader.get());
  GLint ok = GL_FALSE;
  glGetShaderiv(shader.get(), GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  GLint length = 0;
  glGetShaderiv(shader.get(), GL_INFO_LOG_LENGTH, &length);
  // The extra zeroed byte keeps the buffer non-empty and terminated even when the driver reports a
  // log length of 0.
  std::vector<char> log(static_cast<std::size_t>(length) + 1, '\0');
  glGetShaderInfoLog(shader.get(), length, nullptr, log.data());
  return std::unexpected(std::string("shader compilation failed: ") + log.data());
}

std::expected<Program, std::string> link(Program program, const char* label_text) {
  glLinkProgram(program.get());
  GLint ok = GL_FALSE;
  glGetProgramiv(program.get(), GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(program.get(), GL_INFO_LOG_LENGTH, &length);
    std::vector<char> log(static_cast<std::size_t>(length) + 1, '\0');
    glGetProgramInfoLog(program.get(), length, nullptr, log.data());
    return std::unexpected(std::string("program link failed: ") + log.data());
  }
  // The debug label is attached only to a program that linked.
  label(GL_PROGRAM_KHR, program.get(), label_text);
  return program;
}

}  // namespace

std::expected<Program, std::string> build_compute_program(const char* source,
                                                          const char* label_text) {
  auto shader = compile(GL_COMPUTE_SHADER, source);
  if (!shader) return std::unexpected(shader.error());
  Program program(glCreateProgram());
  glAttachShader(program.get(), shader->get());
  return link(std::move(program), label_text);
}

std::expected<Program, std::string> build_render_program(const char* vertex_source,
                                                         const char* fragment_source,
                                                         const char* label_text) {
  auto vertex = compile(GL_VERTEX_SHADER, vertex_source);
  if (!vertex) return std::unexpected(vertex.error());
  auto fragment = compile(GL_FRAGMENT_SHADER, fragment_source);
  // The fragment stage is compiled only after the vertex stage succeeded, so the error reports the
  // first failing stage.
  if (!fragment) return std::unexpected(fragment.error());
  Program program(glCreateProgram());
  glAttachShader(program.get(), vertex->get());
  glAttachShader(program.get(), fragment->get());
  return link(std::move(program), label_text);
}

}  // namespace pimra::gl
