/*
 * Draws a plot of a point series into an offscreen texture and returns its pixels. render_plot
 * makes the renderer's GUI context current, uploads the font atlas and builds one GUI frame with
 * the plot filling a full-screen panel. It draws that frame into a framebuffer backed by an sRGB
 * texture, then reads the pixels into a pixel-pack buffer with rows padded to padded_row_size.
 * Finally it maps the buffer and keeps each row's first width × 4 bytes. The font texture is freed
 * at the end, so each call uploads it again.
 */
#include "pipeline/render_plot.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cstring>
#include <string_view>

#include "device/gl_objects.h"
#include "device/gles.h"
#include "lib/abort.h"
#include "pipeline/gl_debug_group.h"
#include "pipeline/line_plot.h"
#include "pipeline/plot_renderer.h"

namespace pimra {
namespace {

// A linear scan of the context's extension strings, compared by value through string_view.
bool has_gl_extension(std::string_view name) {
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    if (const auto* ext =
            reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        ext != nullptr && name == ext) {
      return true;
    }
  }
  return false;
}

// The render target: sRGB-encoded RGBA, one level, one sample.
gl::Texture create_offscreen_texture(std::uint32_t width, std::uint32_t height) {
  gl::Texture texture = gl::make_texture("Offscreen Texture");
  glBindTexture(GL_TEXTURE_2D, texture.get());
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_SRGB8_ALPHA8, static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height));
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

struct StagingBuffer {
  gl::Buffer buffer;
  // Bytes per row in the buffer, a multiple of 256.
  std::uint32_t padded_row_size;
};

// The buffer the pixels are copied into for reading, rows padded to 256 bytes.
StagingBuffer create_staging_buffer(std::uint32_t width, std::uint32_t height) {
  // Example: width 100 has 400 bytes of pixels per row, padded to 512.
  StagingBuffer staging{gl::make_buffer("Staging Buffer"), padded_row_size(width)};
  glBindBuffer(GL_PIXEL_PACK_BUFFER, staging.buffer.get());
  glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(staging.padded_row_size) * height,
               nullptr, GL_STREAM_READ);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return staging;
}

// One GUI frame: a central panel over the whole screen holding the plot.
ImDrawData* build_plot_frame(ImGuiContext* context, float width, float height,
                             std::span<const Point> points) {
  // Setting the context lets the io and frame calls below act on the renderer's context.
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  // A scale of 1 makes toolkit coordinates equal to framebuffer pixels.
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  ImGui::NewFrame();
  // Pins the panel to cover the whole display.
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  constexpr ImGuiWindowFlags kPanel =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;
  ImGui::Begin("central_panel", nullptr, kPanel);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 available = ImGui::GetContentRegionAvail();
  draw_line_plot(origin, ImVec2(origin.x + available.x, origin.y + available.y), points);
  ImGui::End();
  ImGui::Render();
  return ImGui::GetDrawData();
}

}  // namespace

std::vector<std::uint8_t> render_plot(PlotRenderer& renderer, std::span<const Point> points,
                                      std::uint32_t width, std::uint32_t height) {
  const auto w = static_cast<GLsizei>(width);
  const auto h = static_cast<GLsizei>(height);
  ImGui::SetCurrentContext(renderer.gui_context());
  ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  // The upload comes before the frame is built, so the frame's draw commands carry the atlas's
  // texture id.
  renderer.gui_renderer().upload_font_atlas(fonts);
  const ImDrawData* frame = build_plot_frame(renderer.gui_context(), static_cast<float>(width),
                                             static_cast<float>(height), points);

  const gl::Texture texture = create_offscreen_texture(width, height);
  gl::Framebuffer target = gl::make_framebuffer();
  glBindFramebuffer(GL_FRAMEBUFFER, target.get());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.get(), 0);
  // An incomplete framebuffer, for example at a size the device refuses, aborts the run before
  // anything is drawn.
  if (const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
      status != GL_FRAMEBUFFER_COMPLETE) {
    abort_run(
        fmt::format("Failed to create Offscreen Texture of {}x{}: framebuffer status 0x{:04x}",
                    width, height, status));
  }
  // The toolkit's colours are sRGB values already: store them unchanged.
  if (has_gl_extension("GL_EXT_sRGB_write_control")) glDisable(GL_FRAMEBUFFER_SRGB_EXT);

  {
    const DebugGroup encoder("Dear ImGui Render Encoder");
    {
      const DebugGroup pass("Dear ImGui Render Pass");
      // The viewport covers the whole texture, matching the display size given to the frame.
      glViewport(0, 0, w, h);
      glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      renderer.gui_renderer().render(*frame, w, h);
    }
  }

  // The copy into the staging buffer and the walk over its rows use the same padded row size.
  const StagingBuffer staging = create_staging_buffer(width, height);
  const std::uint32_t row_bytes = staging.padded_row_size;
  const auto staging_bytes = static_cast<GLsizeiptr>(row_bytes) * h;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, staging.buffer.get());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // The row length is given in pixels, so each row starts row_bytes after the previous one.
  // Example: width 100 gives 128 pixels, or 512 bytes.
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(row_bytes / 4));
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // Resets the pack row length so later reads are not affected by the padding.
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Errors are checked before mapping, so a failed draw or read never returns as pixels.
  if (const GLenum error = gl::take_error(); error != GL_NO_ERROR) {
    abort_run(fmt::format("GPU error in the Dear ImGui Render Pass: GL error 0x{:04x}", error));
  }

  const auto* mapped = static_cast<const std::uint8_t*>(
      glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, staging_bytes, GL_MAP_READ_BIT));
  if (mapped == nullptr)
    abort_run(fmt::format("Failed to map staging buffer: GL error 0x{:04x}", gl::take_error()));
  // This drops each row's padding. Example: width 100 keeps 400 of 512 bytes.
  const std::size_t tight_row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(tight_row * height);
  // Buffer rows follow framebuffer order, which the GUI renderer's mapping makes top row first, so
  // rows are copied in order with no flip.
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* source = mapped + static_cast<std::size_t>(row) * row_bytes;
    pixels.insert(pixels.end(), source, source + tight_row);
  }
  glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // Frees the font texture after the read, once nothing still draws with it.
  renderer.gui_renderer().free_textures(fonts);
  return pixels;
}

}  // namespace pimra
