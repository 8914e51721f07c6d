// A named span of GL commands for debuggers (KHR_debug groups), closed on scope exit.
#pragma once

namespace pimra {

class DebugGroup {
 public:
  explicit DebugGroup(const char* name);
  DebugGroup(const DebugGroup&) = delete;
  DebugGroup& operator=(const DebugGroup&) = delete;
  ~DebugGroup();

 private:
  bool pushed_ = false;
};

}  // namespace pimra
