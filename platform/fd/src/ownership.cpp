// The owner and mode checks for files other users could have created first.
#include "fd/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "fd/os_error.h"

namespace velkor {

namespace {

// Shared by both checks; it returns the stat so the private check reads the mode without a second
// fstat.
std::expected<struct stat, std::string> own_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot inspect it: " + last_os_error_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  // The effective uid is compared, so the file must belong to the user the process runs as.
  const uid_t self = ::geteuid();
  if (st.st_uid != self)
    return std::unexpected("it belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                           std::to_string(self));
  return st;
}

}  // namespace

std::expected<void, std::string> check_own_file(int fd) {
  auto st = own_regular_file(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  return {};
}

std::expected<void, std::string> check_own_private_file(int fd) {
  auto st = own_regular_file(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  // Only the group and other write bits refuse the file; read permission is not checked.
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // Only the permission and special bits are printed: a st_mode of 0100666 gives "0666", at most
    // four digits plus a nul in the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    return std::unexpected(std::string("it is writable by others (mode ") + mode + ")");
  }
  return {};
}

}  // namespace velkor
