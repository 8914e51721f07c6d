/*
 * Reads two optional arena names from the environment through the injected lookup and checks each
 * against its own character and length rule. A variable that is unset leaves its ArenaNames field
 * as default-constructed. A variable that is set but breaks its rule stops the whole read with a
 * systemic-seizure error that names the variable, the rule and a shortened copy of the value. The
 * service is checked before the object, so a bad service value is the one reported when both are
 * bad.
 */
#include "velkor_protocol/arena_environment.h"

#include <algorithm>
#include <string>

#include "text/utf8_cut.h"

namespace velkor::arena {
namespace {

constexpr const char* kArenaServiceVar = "VELKOR_TEST_ARENA_SERVICE";
constexpr const char* kArenaObjectVar = "VELKOR_TEST_ARENA_OBJECT";
// The names end up in shared-memory object names, which allow at most 255 bytes.
constexpr std::size_t kMaxNameLength = 200;

// Only the bytes from '!' to '~' pass; space, control bytes, DEL and every byte of a multi-byte
// UTF-8 character fail.
bool printable_ascii(char c) { return c > ' ' && c < 0x7F; }

bool valid_service_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

// The leading '/' counts toward the 200-byte limit, so 1 to 199 characters may follow it; "/"
// alone is too short.
bool valid_object_name(std::string_view name) {
  return name.size() >= 2 && name.size() <= kMaxNameLength && name.front() == '/' &&
         std::ranges::all_of(name, printable_ascii);
}

}  // namespace

ServiceError refused_variable(const char* variable, std::string_view value,
                              std::string_view rule) {
  // At most 64 units of the value go into the message, so a very long bad value cannot swamp the
  // error text.
  return ServiceError::systemic_seizure(std::string(variable) + " must be " + std::string(rule) +
                                        ", not \"" + text::shortened(value, 64) + "\"");
}

Result<ArenaNames> arena_names_from_environment(const EnvLookup& lookup) {
  ArenaNames names;
  // A null result means the variable is unset, which is not an error.
  if (const char* service = lookup(kArenaServiceVar)) {
    if (!valid_service_name(service)) {
      return fail(refused_variable(kArenaServiceVar, service,
                                   "1 to 200 letters, digits, '_', '-' or '.'"));
    }
    names.service = service;
  }
  if (const char* object = lookup(kArenaObjectVar)) {
    if (!valid_object_name(object)) {
      return fail(refused_variable(kArenaObjectVar, object,
                                   "'/' followed by 1 to 199 printable ASCII characters"));
    }
    names.arena = object;
  }
  return names;
}

}  // namespace velkor::arena
