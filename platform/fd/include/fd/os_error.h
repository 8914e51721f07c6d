// The system's text for an errno value, in the form the services put into their messages:
// "<description> (os error <n>)".
#pragma once

#include <string>

namespace velkor {

std::string os_error_text(int errnum);
//! os_error_text(errno), read at the call.
std::string last_os_error_text();

}  // namespace velkor
