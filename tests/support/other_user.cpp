// A forked child under the identity of "nobody".
#include "support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velkor::testing {

std::expected<int, std::string> run_as_other_user(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::unexpected(std::string("needs root to act as another user"));
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::unexpected(std::string("there is no user \"nobody\""));
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    // Groups are dropped before the user, since after setresuid the child can no longer change
    // them. umask 0 then leaves the modes of created objects as requested.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    ::umask(0);
    ::_exit(body());
  }
  int status = 0;
  // A child ended by a signal counts as a failure, not as a status.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return std::unexpected(std::string("the child did not exit normally"));
  // 126 marks a failed switch, so a body that returns 126 reads the same way.
  if (WEXITSTATUS(status) == 126) return std::unexpected(std::string("cannot become nobody"));
  return WEXITSTATUS(status);
}

}  // namespace velkor::testing
