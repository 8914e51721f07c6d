// A forked helper process that a test drives by text lines over two pipes: the test sends a
// command line and reads the reply line. Used for stand-ins of another service's process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace velkor::testing {

class LineProcess {
 public:
  //! Forks; the child runs `serve(commands_in, replies_out)` and exits with what it returns.
  explicit LineProcess(const std::function<int(int in, int out)>& serve);
  //! Sends "quit" to a process still running and waits for it.
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  //! The next reply line, without its line feed; empty once the process has gone.
  std::string read_line();
  void send_line(std::string_view text);
  //! Sends `text` and returns the reply.
  std::string command(std::string_view text);
  //! Ends the process by SIGKILL, as a service normally ends, and waits for it.
  void kill_now();

  //! For the child side: one line from `fd`, and one line to `fd`.
  static std::string read_line_from(int fd);
  static void write_line(int fd, std::string_view text);

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
};

}  // namespace velkor::testing
