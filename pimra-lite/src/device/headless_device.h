// The windowless GPU of one run: an EGL display on Mesa's surfaceless platform and an OpenGL ES
// 3.1 context, current on the creating thread without any surface. Shared by reference count
// between the run and the PlotRenderer; every GL object must be released while it lives.
#pragma once

#include <EGL/egl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace pimra {

//! The limits that bound what one run may ask of the device.
struct DeviceLimits {
  std::uint32_t max_texture_side = 0;         //!< largest 2D texture side
  std::uint64_t max_storage_block_bytes = 0;  //!< largest shader storage binding
};

struct DeviceError {
  enum class Kind { no_adapter, no_device } kind;
  std::string text;  //!< the full line to report
};

class HeadlessDevice {
 public:
  //! Opens the device; the error says whether no display ("adapter") or no context ("device")
  //! could be had.
  static std::expected<std::shared_ptr<HeadlessDevice>, DeviceError> open();
  //! open(), aborting the run (status 101) when it fails.
  static std::shared_ptr<HeadlessDevice> create();

  HeadlessDevice(const HeadlessDevice&) = delete;
  HeadlessDevice& operator=(const HeadlessDevice&) = delete;
  ~HeadlessDevice();

  //! A context is current on one thread at a time: the opening thread lets go of it so that
  //! another can take it.
  void release_from_this_thread() noexcept;
  //! Makes the context current on this thread, or gives the EGL error.
  [[nodiscard]] std::expected<void, std::string> make_current_on_this_thread();

  [[nodiscard]] const DeviceLimits& limits() const noexcept { return limits_; }
  //! The renderer string of the GL implementation ("llvmpipe ..." here).
  [[nodiscard]] const std::string& renderer_name() const noexcept { return renderer_name_; }

 private:
  static std::expected<std::shared_ptr<HeadlessDevice>, DeviceError> open_display_and_context();
  HeadlessDevice(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  DeviceLimits limits_;
  std::string renderer_name_;
};

}  // namespace pimra
