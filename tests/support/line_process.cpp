// A forked helper process driven by text lines.
#include "support/line_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velkor::testing {

LineProcess::LineProcess(const std::function<int(int in, int out)>& serve) {
  int to_child[2], from_child[2];
  EXPECT_EQ(::pipe(to_child), 0);
  EXPECT_EQ(::pipe(from_child), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::_exit(serve(to_child[0], from_child[1]));
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  commands_ = to_child[1];
  replies_ = from_child[0];
}

LineProcess::~LineProcess() {
  // pid_ is -1 after kill_now or a failed fork, so no quit is sent then.
  if (pid_ > 0) {
    send_line("quit");
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(commands_);
  ::close(replies_);
}

std::string LineProcess::read_line() { return read_line_from(replies_); }

void LineProcess::send_line(std::string_view text) { write_line(commands_, text); }

std::string LineProcess::command(std::string_view text) {
  send_line(text);
  return read_line();
}

void LineProcess::kill_now() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string LineProcess::read_line_from(int fd) {
  std::string line;
  char ch = 0;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

void LineProcess::write_line(int fd, std::string_view text) {
  const std::string line = std::string(text) + "\n";
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace velkor::testing
