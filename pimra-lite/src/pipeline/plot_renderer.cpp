/*
 * Creates and destroys the GUI context and builds the renderer's GPU programs. Both public ways to
 * make a PlotRenderer run the private DrawingOnly constructor, which initialises the GUI renderer.
 * The public constructor then adds the LTTB compute program. A build failure in either ends the
 * run through abort_run.
 */
#include "pipeline/plot_renderer.h"

#include <fmt/format.h>
#include <imgui.h>

#include "lib/abort.h"
#include "pipeline/shader_build.h"
#include "shaders/lttb_shader.h"

namespace pimra {

GuiContext::GuiContext() : context_(ImGui::CreateContext()) {
  ImGuiIO& io = ImGui::GetIO();
  // One frame in a short-lived process: nothing is remembered on disk.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendRendererName = "pimra_gles3";
  // This flag tells the toolkit that the renderer honours each command's vertex offset, so a mesh
  // may exceed the 16-bit index range.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  ImGui::StyleColorsDark();
}

// The source is left null, so its destructor destroys nothing.
GuiContext::GuiContext(GuiContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

GuiContext& GuiContext::operator=(GuiContext&& other) noexcept {
  if (this != &other) {
    // The context already held is destroyed before the other one is taken, so it is not leaked.
    if (context_ != nullptr) ImGui::DestroyContext(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

GuiContext::~GuiContext() {
  if (context_ != nullptr) ImGui::DestroyContext(context_);
}

PlotRenderer::PlotRenderer(std::shared_ptr<HeadlessDevice> device)
    : PlotRenderer(std::move(device), DrawingOnly{}) {
  // The delegated constructor has already run, so the GUI renderer is initialised before the
  // compute program is built.
  auto program = gl::build_compute_program(shaders::kLttbCompute, "LTTB Compute Pipeline");
  if (!program)
    abort_run(fmt::format("Failed to create LTTB Compute Pipeline: {}", program.error()));
  lttb_program_ = std::move(*program);
}

PlotRenderer PlotRenderer::drawing_only(std::shared_ptr<HeadlessDevice> device) {
  return PlotRenderer(std::move(device), DrawingOnly{});
}

PlotRenderer::PlotRenderer(std::shared_ptr<HeadlessDevice> device, DrawingOnly)
    : device_(std::move(device)) {
  if (auto ready = gui_renderer_.init(); !ready) {
    abort_run(fmt::format("Failed to create the GUI renderer: {}", ready.error()));
  }
}

}  // namespace pimra
