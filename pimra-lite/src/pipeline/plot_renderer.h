// The renderer object of one run: the GPU programs of the LTTB pass and of the GUI drawing, and
// the GUI context, all tied to the shared headless device.
#pragma once

#include <memory>

#include "device/gl_objects.h"
#include "device/headless_device.h"
#include "pipeline/gui_renderer.h"

struct ImGuiContext;

namespace pimra {

//! Owns one GUI context; destroys it on release.
class GuiContext {
 public:
  GuiContext();
  GuiContext(GuiContext&& other) noexcept;
  GuiContext& operator=(GuiContext&& other) noexcept;
  GuiContext(const GuiContext&) = delete;
  GuiContext& operator=(const GuiContext&) = delete;
  ~GuiContext();

  [[nodiscard]] ImGuiContext* get() const noexcept { return context_; }

 private:
  ImGuiContext* context_ = nullptr;
};

class PlotRenderer {
 public:
  //! Builds the LTTB program and the GUI renderer; a GL compile or link failure aborts the run.
  explicit PlotRenderer(std::shared_ptr<HeadlessDevice> device);
  //! A renderer that only draws (no LTTB program), for comparisons with a reduction on the CPU.
  static PlotRenderer drawing_only(std::shared_ptr<HeadlessDevice> device);

  [[nodiscard]] HeadlessDevice& device() const noexcept { return *device_; }
  [[nodiscard]] GLuint lttb_program() const noexcept { return lttb_program_.get(); }
  [[nodiscard]] GuiRenderer& gui_renderer() noexcept { return gui_renderer_; }
  [[nodiscard]] ImGuiContext* gui_context() const noexcept { return gui_context_.get(); }

 private:
  struct DrawingOnly {};
  PlotRenderer(std::shared_ptr<HeadlessDevice> device, DrawingOnly);

  // Released in reverse order: the context goes last, after every GL object made on it.
  std::shared_ptr<HeadlessDevice> device_;
  gl::Program lttb_program_;
  GuiRenderer gui_renderer_;
  GuiContext gui_context_;
};

}  // namespace pimra
