// The error a run returns: an operating-system error, or an error of kind "other" wrapping an
// encoder's or writer's failure. The process prints "Error: " and its debug form.
#pragma once

#include <string>

namespace pimra {

struct RunError {
  enum class Kind { os, other };
  Kind kind = Kind::other;
  int os_code = 0;        //!< errno, for an operating-system error (also when wrapped)
  std::string message;    //!< description (for os: the system's text, without the number)
  bool wraps_os = false;  //!< an "other" error whose source is an operating-system error

  static RunError os(int errnum);
  static RunError other(std::string message);
  static RunError other_wrapping_os(int errnum);

  //! "No such file or directory (os error 2)", or the wrapped text.
  [[nodiscard]] std::string display() const;
  //! Os { code: 2, message: "No such file or directory" }, or Other(...) around it.
  [[nodiscard]] std::string debug() const;
};

}  // namespace pimra
