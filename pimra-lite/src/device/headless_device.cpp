/*
 * Opens an OpenGL ES 3.1 context on the surfaceless EGL platform, with no config and no surface,
 * and owns the display and context. open() sets g_holding, runs open_display_and_context() and
 * then releases what EGL reported meanwhile. EGL messages reach the log through
 * forward_egl_message, and GL debug messages through forward_gl_message once a context is current.
 * The context comes back current on the opening thread; release_from_this_thread and
 * make_current_on_this_thread move it to another thread, and create() ends the run when opening
 * fails.
 */
#include "device/headless_device.h"

#include <EGL/eglext.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/gles.h"
#include "lib/abort.h"
#include "lib/gpu_log.h"

namespace pimra {
namespace {

std::string egl_error_text(EGLint error) {
  switch (error) {
    case EGL_SUCCESS:
      return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
      return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
      return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
      return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
      return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
      return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
      return "EGL_BAD_CONTEXT";
    case EGL_BAD_DISPLAY:
      return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
      return "EGL_BAD_MATCH";
    case EGL_BAD_PARAMETER:
      return "EGL_BAD_PARAMETER";
    default:
      // Any code not listed is shown as hex, so 0x1234 prints as "EGL error 0x1234".
      return fmt::format("EGL error 0x{:04x}", error);
  }
}

// Only whole space-separated names match, so a name that is merely a prefix of a listed one is not
// taken for it. With "EGL_KHR_debug_x EGL_KHR_debug" the first entry fails and the second matches;
// a null list has no extensions.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

void GL_APIENTRY forward_gl_message(GLenum /*source*/, GLenum type, GLuint /*id*/, GLenum severity,
                                    GLsizei length, const GLchar* message, const void* /*user*/) {
  log::Level level = log::Level::debug;
  // The error type wins over severity, so an error of low severity still logs as error.
  // Notifications and unknown severities stay at debug.
  if (type == GL_DEBUG_TYPE_ERROR_KHR || severity == GL_DEBUG_SEVERITY_HIGH_KHR) {
    level = log::Level::error;
  } else if (severity == GL_DEBUG_SEVERITY_MEDIUM_KHR) {
    level = log::Level::warn;
  } else if (severity == GL_DEBUG_SEVERITY_LOW_KHR) {
    level = log::Level::info;
  }
  // A negative length means the message ends at its null character.
  log::write("gpu", level, std::string_view(message, length < 0 ? std::strlen(message) : length));
}

// EGL reports a driver it could not load as an error even when it then falls back to another
// one; messages of the opening are held until it is known whether the device came up.
struct HeldMessage {
  log::Level level;
  std::string text;
};
// Shared by open() and forward_egl_message: while g_holding is set, EGL messages are stored here
// instead of being written.
std::vector<HeldMessage> g_held_messages;
bool g_holding = false;

// Holding is switched off before writing, so any message from now on is written directly. Each
// held message is written once the outcome is known, at std::max of its level and warn when the
// device opened, and the list is emptied for the next open.
void release_held_messages(bool opened) {
  g_holding = false;
  for (const HeldMessage& message : g_held_messages) {
    log::write("gpu", opened ? std::max(message.level, log::Level::warn) : message.level,
               message.text);
  }
  g_held_messages.clear();
}

void EGLAPIENTRY forward_egl_message(EGLenum error, const char* command, EGLint type, EGLLabelKHR,
                                     EGLLabelKHR, const char* message) {
  const log::Level level = type == EGL_DEBUG_MSG_CRITICAL_KHR || type == EGL_DEBUG_MSG_ERROR_KHR
                               ? log::Level::error
                           : type == EGL_DEBUG_MSG_WARN_KHR ? log::Level::warn
                                                            : log::Level::info;
  // A null command or message is replaced before formatting. For example, command eglInitialize
  // with EGL_BAD_DISPLAY and no message gives "eglInitialize:  (EGL_BAD_DISPLAY)".
  std::string text =
      fmt::format("{}: {} ({})", command != nullptr ? command : "egl",
                  message != nullptr ? message : "", egl_error_text(static_cast<EGLint>(error)));
  if (g_holding) {
    g_held_messages.push_back({level, std::move(text)});
  } else {
    log::write("gpu", level, text);
  }
}

// Installed at the start of the opening so that EGL's messages while finding a display are caught.
// EGL_KHR_debug is a client extension, so it is queried with EGL_NO_DISPLAY; without it nothing is
// installed.
void install_egl_debug_callback() {
  const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client_extensions, "EGL_KHR_debug")) return;
  auto* set_callback = reinterpret_cast<PFNEGLDEBUGMESSAGECONTROLKHRPROC>(
      eglGetProcAddress("eglDebugMessageControlKHR"));
  if (set_callback == nullptr) return;
  const EGLAttrib attributes[] = {EGL_DEBUG_MSG_CRITICAL_KHR,
                                  EGL_TRUE,
                                  EGL_DEBUG_MSG_ERROR_KHR,
                                  EGL_TRUE,
                                  EGL_DEBUG_MSG_WARN_KHR,
                                  EGL_TRUE,
                                  EGL_DEBUG_MSG_INFO_KHR,
                                  EGL_TRUE,
                                  EGL_NONE};
  set_callback(forward_egl_message, attributes);
}

void install_gl_debug_callback() {
  // Called only after the context is current, because glEnable acts on the current context.
  auto* set_callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKKHRPROC>(
      eglGetProcAddress("glDebugMessageCallbackKHR"));
  if (set_callback == nullptr) return;
  glEnable(GL_DEBUG_OUTPUT_KHR);
  set_callback(forward_gl_message, nullptr);
}

}  // namespace

std::expected<std::shared_ptr<HeadlessDevice>, DeviceError> HeadlessDevice::open() {
  g_holding = true;
  auto device = open_display_and_context();
  release_held_messages(device.has_value());
  return device;
}

std::expected<std::shared_ptr<HeadlessDevice>, DeviceError>
HeadlessDevice::open_display_and_context() {
  install_egl_debug_callback();
  const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto* get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!has_extension(client_extensions, "EGL_MESA_platform_surfaceless") ||
      get_platform_display == nullptr) {
    return std::unexpected(
        DeviceError{DeviceError::Kind::no_adapter,
                    "Failed to find an appropriate adapter: no surfaceless EGL platform"});
  }
  EGLDisplay display =
      get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0;
  EGLint minor = 0;
  // Failures up to initialising the display are no_adapter; those after it, through fail_device,
  // are no_device.
  if (display == EGL_NO_DISPLAY || eglInitialize(display, &major, &minor) != EGL_TRUE) {
    return std::unexpected(DeviceError{
        DeviceError::Kind::no_adapter,
        fmt::format("Failed to find an appropriate adapter: {}", egl_error_text(eglGetError()))});
  }
  auto fail_device = [&](std::string cause) {
    return std::unexpected(DeviceError{DeviceError::Kind::no_device,
                                       fmt::format("Failed to create device: {}", cause)});
  };
  // The context is created with EGL_NO_CONFIG_KHR and made current without surfaces, and both need
  // these extensions.
  if (!has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context") ||
      !has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    return fail_device("the display cannot make a context current without a surface");
  }
  // eglCreateContext takes its API from the one bound on this thread, so the binding must come
  // first.
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return fail_device(egl_error_text(eglGetError()));
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 1,
                                       EGL_NONE};
  EGLContext context =
      eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, context_attributes);
  if (context == EGL_NO_CONTEXT) {
    return fail_device(fmt::format("no OpenGL ES 3.1 context: {}", egl_error_text(eglGetError())));
  }
  // No HeadlessDevice owns the context yet, so it is destroyed here. The error is read first
  // because the later EGL call replaces it.
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
    const std::string cause = egl_error_text(eglGetError());
    eglDestroyContext(display, context);
    return fail_device(cause);
  }
  // From here the device owns the context, and its destructor releases and destroys it.
  std::shared_ptr<HeadlessDevice> device(new HeadlessDevice(display, context));
  install_gl_debug_callback();
  if (auto* label_context =
          reinterpret_cast<PFNEGLLABELOBJECTKHRPROC>(eglGetProcAddress("eglLabelObjectKHR"))) {
    label_context(display, EGL_OBJECT_CONTEXT_KHR, reinterpret_cast<EGLObjectKHR>(context),
                  const_cast<char*>("Headless Device"));
  }
  // Read from the now current context; if a query fails, GL leaves the variable at 0.
  GLint texture_side = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture_side);
  GLint64 block_bytes = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &block_bytes);
  device->limits_.max_texture_side = static_cast<std::uint32_t>(texture_side);
  device->limits_.max_storage_block_bytes = static_cast<std::uint64_t>(block_bytes);
  // A null renderer string leaves renderer_name_ unchanged.
  if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
    device->renderer_name_ = name;
  log::write("gpu", log::Level::info,
             fmt::format("EGL {}.{} surfaceless, {} ({})", major, minor, device->renderer_name_,
                         reinterpret_cast<const char*>(glGetString(GL_VERSION))));
  return device;
}

// For callers that cannot go on without a device: a failure passes the error text to abort_run.
std::shared_ptr<HeadlessDevice> HeadlessDevice::create() {
  auto device = open();
  if (!device) abort_run(device.error().text);
  return std::move(*device);
}

void HeadlessDevice::release_from_this_thread() noexcept {
  // Leaves the context current on no thread so that another thread can take it; the display is
  // untouched.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

std::expected<void, std::string> HeadlessDevice::make_current_on_this_thread() {
  // On failure it returns the EGL error's name, which DeviceOpening::take wraps as a no_device
  // error.
  if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE) return {};
  return std::unexpected(egl_error_text(eglGetError()));
}

HeadlessDevice::~HeadlessDevice() {
  // Released first, since EGL defers destroying a context that is still current.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
  // The display stays initialised: EGL hands every caller in the process the same display for
  // the surfaceless platform, so terminating it here would pull it from under any other device.
}

}  // namespace pimra
