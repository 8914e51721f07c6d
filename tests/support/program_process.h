// A program of the build tree started in a child process with its own environment and output
// files, killed and reaped when the value goes: the services that bus tests and benchmarks run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velkor::testing {

//! Environment changes for one program: a value sets a variable, nullopt unsets it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

//! Files for the program's standard output and error (created owner-only, or truncated); an
//! empty path leaves that stream as this process has it.
struct OutputFiles {
  std::filesystem::path out;
  std::filesystem::path err;
};

class ProgramProcess {
 public:
  ProgramProcess() = default;
  //! Starts `program` with this process's environment changed by `env`.
  ProgramProcess(const std::filesystem::path& program, const EnvOverrides& env,
                 const OutputFiles& output);
  ProgramProcess(ProgramProcess&& other) noexcept;
  ProgramProcess& operator=(ProgramProcess&& other) noexcept;
  ~ProgramProcess() { kill_now(); }

  //! The child's id while it has not been reaped; -1 after.
  [[nodiscard]] pid_t pid() const { return pid_; }
  //! Sends `signal` to the program (while it has not been reaped).
  void signal(int signal) const;
  //! Ends the program by SIGKILL and waits for it.
  void kill_now();
  //! Waits for the program to end and returns its exit status (-1 on a signal or timeout).
  int wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

}  // namespace velkor::testing
