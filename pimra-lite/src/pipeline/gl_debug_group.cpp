/*
 * Pushes a KHR_debug group on construction and pops it on destruction, but only when the driver
 * offers both entry points.
 */
#include "pipeline/gl_debug_group.h"

#include <EGL/egl.h>

#include "device/gles.h"

namespace pimra {
namespace {

struct GroupFunctions {
  PFNGLPUSHDEBUGGROUPKHRPROC push = nullptr;
  PFNGLPOPDEBUGGROUPKHRPROC pop = nullptr;
};

// Looked up once, on first use; without the extension both are null and groups are skipped.
const GroupFunctions& functions() {
  static const GroupFunctions loaded{
      reinterpret_cast<PFNGLPUSHDEBUGGROUPKHRPROC>(eglGetProcAddress("glPushDebugGroupKHR")),
      reinterpret_cast<PFNGLPOPDEBUGGROUPKHRPROC>(eglGetProcAddress("glPopDebugGroupKHR"))};
  return loaded;
}

}  // namespace

DebugGroup::DebugGroup(const char* name) {
  const auto& f = functions();
  if (f.push != nullptr && f.pop != nullptr) {
    // Length -1 means the name is read up to its terminating zero.
    f.push(GL_DEBUG_SOURCE_APPLICATION_KHR, 0, -1, name);
    pushed_ = true;
  }
}

DebugGroup::~DebugGroup() {
  if (pushed_) functions().pop();
}

}  // namespace pimra
