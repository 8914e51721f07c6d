/*
 * Starts a program in a forked child with a merged environment and optional output files, and
 * keeps the child's id until it is reaped. Either kill_now or wait_exit reaps it and sets the id
 * to -1, and moves hand the id over, leaving -1 behind, so only one value ever reaps a given
 * child.
 */
#include "support/program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velkor::testing {
namespace {

// In the child: `path` as descriptor `target`, when a path is given.
void redirect(const std::string& path, int target) {
  // An empty path keeps the stream this process has.
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, target);
  ::close(fd);
}

}  // namespace

ProgramProcess::ProgramProcess(const std::filesystem::path& program_path, const EnvOverrides& env,
                               const OutputFiles& output) {
  // Everything the child needs is made before the fork: it only redirects and executes.
  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped. A name that appears twice keeps its last value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value) merged[key] = *value; else merged.erase(key);
  }
  std::vector<std::string> strings;
  // `envp` points into `strings`, which must outlive the execve call.
  for (const auto& [key, value] : merged) strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string program = program_path.string();
  const std::string out_path = output.out.string();
  const std::string err_path = output.err.string();

  pid_ = ::fork();
  // A failed fork leaves -1, so signal and kill_now do nothing. In the child, a failed execve
  // exits with 127.
  if (pid_ == 0) {
    redirect(out_path, STDOUT_FILENO);
    redirect(err_path, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

ProgramProcess::ProgramProcess(ProgramProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

ProgramProcess& ProgramProcess::operator=(ProgramProcess&& other) noexcept {
  if (this != &other) {
    // The child this value already holds is killed and reaped before it takes over another.
    kill_now();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ProgramProcess::signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ProgramProcess::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int ProgramProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Polls every 10 ms. On a timeout the id stays, so the destructor still kills the child.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by a signal also gives -1, like a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace velkor::testing
