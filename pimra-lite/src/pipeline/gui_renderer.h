// Draws the GUI toolkit's triangle meshes (ImDrawData) with OpenGL ES 3 into the bound
// framebuffer. Screen y runs down and maps to increasing framebuffer rows, so the framebuffer's
// first row in memory is the top of the picture.
#pragma once

#include <expected>
#include <string>

#include "device/gl_objects.h"

struct ImDrawData;
struct ImFontAtlas;

namespace pimra {

class GuiRenderer {
 public:
  GuiRenderer() = default;
  //! Builds the program and the vertex objects; needs the device's context to be current.
  [[nodiscard]] std::expected<void, std::string> init();

  //! Uploads the font atlas as a texture and hands its id to the atlas.
  void upload_font_atlas(ImFontAtlas& atlas);
  //! Draws every list of `draw_data` into the bound framebuffer of `width` x `height` pixels.
  void render(const ImDrawData& draw_data, int width, int height);
  //! Releases the textures made by upload_font_atlas and clears the atlas's id.
  void free_textures(ImFontAtlas& atlas);

 private:
  gl::Program program_;
  GLint projection_location_ = -1;
  GLint texture_location_ = -1;
  gl::VertexArray vertex_array_;
  gl::Buffer vertices_;
  gl::Buffer indices_;
  gl::Texture font_texture_;
};

}  // namespace pimra
