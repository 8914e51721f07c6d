// The data plane's names from the environment of a service. The VELKOR_TEST_ARENA_ variables
// exist for test runs (names of their own) and are checked like any other input: a value that
// does not fit fails the service's start-up. Shared by the refinery and the hub.
#pragma once

#include <functional>
#include <string_view>

#include "velkor_protocol/arena.h"
#include "velkor_protocol/service_error.h"

namespace velkor::arena {

//! Looks up one environment variable (null: unset).
using EnvLookup = std::function<const char*(const char* name)>;

//! The production names, replaced by VELKOR_TEST_ARENA_SERVICE and VELKOR_TEST_ARENA_OBJECT
//! where they are set, or a SystemicSeizure naming the first variable whose value is refused.
Result<ArenaNames> arena_names_from_environment(const EnvLookup& lookup);

//! The refusal of a variable's value: "<variable> must be <rule>, not \"<value, shortened>\"".
ServiceError refused_variable(const char* variable, std::string_view value, std::string_view rule);

}  // namespace velkor::arena
