// One field of a process's /proc/<pid>/status (VmRSS, VmHWM, ...), for benchmarks that measure
// another program's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace velkor::bench {

//! The value of the memory field `field` ("VmRSS", "VmHWM") of process `pid` in bytes; 0 when
//! the process or the field is gone.
inline std::int64_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:     1234 kB"
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace velkor::bench
