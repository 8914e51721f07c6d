/*
 * Draws an ImGui frame with GLES. init builds the shader program, the vertex array and the buffers
 * that render uses. upload_font_atlas turns the toolkit's font pixels into a texture and stores
 * its name in the atlas. render replays each draw list: it uploads the list's vertices and
 * indices, then scissors and draws each command with the texture it names, and finally resets the
 * state it set.
 */
#include "pipeline/gui_renderer.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>

#include "device/gles.h"
#include "pipeline/shader_build.h"
#include "shaders/gui_shaders.h"

namespace pimra {
namespace {

// ImTextureID carries a GL texture name, stored by upload_font_atlas as an integer cast to a
// pointer.
GLuint texture_name(ImTextureID id) {
  return static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
}

}  // namespace

std::expected<void, std::string> GuiRenderer::init() {
  auto program =
      gl::build_render_program(shaders::kGuiVertex, shaders::kGuiFragment, "GUI Program");
  if (!program) return std::unexpected(program.error());
  program_ = std::move(*program);
  // A name the program lacks gives location -1, which later glUniform calls ignore.
  projection_location_ = glGetUniformLocation(program_.get(), "projection");
  texture_location_ = glGetUniformLocation(program_.get(), "atlas");
  vertex_array_ = gl::make_vertex_array();
  vertices_ = gl::make_buffer("GUI Vertex Buffer");
  indices_ = gl::make_buffer("GUI Index Buffer");
  return {};
}

void GuiRenderer::upload_font_atlas(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Gives the atlas as RGBA at 4 bytes per pixel, building it first if it is not yet built.
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  font_texture_ = gl::make_texture("GUI Font Atlas");
  glBindTexture(GL_TEXTURE_2D, font_texture_.get());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows are read tightly packed, and this setting stays in effect after the call.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, 0);
  // The texture's name goes into the atlas, where draw commands pick it up as their texture id.
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_texture_.get())));
}

// Clearing the id keeps later frames from naming the deleted texture.
void GuiRenderer::free_textures(ImFontAtlas& atlas) {
  font_texture_.reset();
  atlas.SetTexID(nullptr);
}

void GuiRenderer::render(const ImDrawData& draw_data, int width, int height) {
  glViewport(0, 0, width, height);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Alpha accumulates towards 1 over the opaque clear colour, so the picture stays opaque.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glEnable(GL_SCISSOR_TEST);

  // Screen (0, 0) is the top left; it maps to clip y = -1, the framebuffer's first row.
  const float left = draw_data.DisplayPos.x;
  const float right = draw_data.DisplayPos.x + draw_data.DisplaySize.x;
  const float top = draw_data.DisplayPos.y;
  const float bottom = draw_data.DisplayPos.y + draw_data.DisplaySize.y;
  // Each array row is a column, as GL_FALSE expects. With DisplayPos (0, 0) and size 800 x 600, x
  // scales by 2/800 and shifts by -1, and y scales by 2/600 and shifts by -1, so y = 600 reaches
  // clip 1.
  const float projection[4][4] = {
      {2.0f / (right - left), 0.0f, 0.0f, 0.0f},
      {0.0f, 2.0f / (bottom - top), 0.0f, 0.0f},
      {0.0f, 0.0f, -1.0f, 0.0f},
      {(right + left) / (left - right), (top + bottom) / (top - bottom), 0.0f, 1.0f},
  };
  glUseProgram(program_.get());
  glUniformMatrix4fv(projection_location_, 1, GL_FALSE, &projection[0][0]);
  // The atlas sampler reads texture unit 0, where each command binds its texture.
  glUniform1i(texture_location_, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(vertex_array_.get());
  glBindBuffer(GL_ARRAY_BUFFER, vertices_.get());
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices_.get());
  // Attributes 0, 1 and 2 are position, texture coordinate and colour, whose pointers are set for
  // each command below.
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);

  const ImVec2 clip_offset = draw_data.DisplayPos;
  // Matches the toolkit's index width, 16 or 32 bits, fixed when it is compiled.
  constexpr GLenum index_type = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
  for (int list_index = 0; list_index < draw_data.CmdListsCount; ++list_index) {
    const ImDrawList& list = *draw_data.CmdLists[list_index];
    // Each list's vertices and indices replace the buffers' contents, so its commands index into
    // the list just uploaded.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list.VtxBuffer.Size) * sizeof(ImDrawVert),
                 list.VtxBuffer.Data, GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(list.IdxBuffer.Size) * sizeof(ImDrawIdx),
                 list.IdxBuffer.Data, GL_STREAM_DRAW);
    for (const ImDrawCmd& command : list.CmdBuffer) {
      if (command.UserCallback != nullptr) continue;  // the plot registers none
      const float clip_left = command.ClipRect.x - clip_offset.x;
      const float clip_top = command.ClipRect.y - clip_offset.y;
      const float clip_right = command.ClipRect.z - clip_offset.x;
      const float clip_bottom = command.ClipRect.w - clip_offset.y;
      // Commands clipped to nothing are skipped, since an empty or negative rectangle draws
      // nothing.
      if (clip_right <= clip_left || clip_bottom <= clip_top) continue;
      // Because the screen's top maps to framebuffer row 0, the clip rectangle's top serves as the
      // scissor y without flipping; coordinates are truncated to whole pixels.
      glScissor(static_cast<GLint>(clip_left), static_cast<GLint>(clip_top),
                static_cast<GLsizei>(clip_right - clip_left),
                static_cast<GLsizei>(clip_bottom - clip_top));
      // Lists beyond 64k vertices are split by the toolkit with a vertex offset per command.
      const std::size_t base = command.VtxOffset * sizeof(ImDrawVert);
      const auto stride = static_cast<GLsizei>(sizeof(ImDrawVert));
      // Attribute pointers are reset for each command because each may start at a different vertex
      // offset; colour is four normalized bytes.
      glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride,
                            reinterpret_cast<const void*>(base + offsetof(ImDrawVert, pos)));
      glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride,
                            reinterpret_cast<const void*>(base + offsetof(ImDrawVert, uv)));
      glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                            reinterpret_cast<const void*>(base + offsetof(ImDrawVert, col)));
      glBindTexture(GL_TEXTURE_2D, texture_name(command.GetTexID()));
      // The index offset is in bytes: command.IdxOffset elements of the index type.
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(command.ElemCount), index_type,
                     reinterpret_cast<const void*>(command.IdxOffset * sizeof(ImDrawIdx)));
    }
  }
  // Bindings, the program, scissoring and blending go back to their defaults, while the enabled
  // attribute arrays stay recorded in the vertex array.
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glUseProgram(0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
}

}  // namespace pimra
