// The refinery's settings from its environment. The VELKOR_TEST_ variables exist for test runs
// (data-plane names of their own, a shorter SQL limit) and are checked like any other input:
// a value that does not fit fails the start-up.
#pragma once

#include <functional>

#include "dbus_service.h"

namespace velkor::refinery {

//! Looks up one environment variable (null: unset).
using EnvLookup = std::function<const char*(const char* name)>;

//! The settings for `buffer_len` with the test variables that are set, or a SystemicSeizure
//! naming the first variable whose value is refused.
Result<ServiceSettings> settings_from_environment(std::uint64_t buffer_len,
                                                  const EnvLookup& lookup);

}  // namespace velkor::refinery
