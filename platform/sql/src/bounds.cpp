// Refusals of queries whose work DuckDB would do in one uninterruptible piece: see bounds.h.
#include "bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "dataset_scan.h"

namespace velkor::sql::detail {
namespace {

using nlohmann::json;

//! The functions whose value's size their arguments give.
constexpr std::string_view kBuilders[] = {"repeat", "lpad", "rpad", "range", "generate_series"};

//! The member `key` of `node`, or null when `node` is no object or has no such member.
const json* member(const json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  const auto found = node.find(key);
  return found == node.end() ? nullptr : &*found;
}

//! The text member `key` of `node`; empty when it has none.
std::string_view text_member(const json& node, std::string_view key) {
  const json* value = member(node, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

//! The constant's value under any casts, or null when `node` is no constant.
const json* constant(const json& node) {
  const json* at = &node;
  while (text_member(*at, "class") == "CAST") {
    at = member(*at, "child");
    if (at == nullptr) return nullptr;
  }
  if (text_member(*at, "class") != "CONSTANT") return nullptr;
  const json* value = member(*at, "value");
  const json* is_null = value != nullptr ? member(*value, "is_null") : nullptr;
  if (is_null == nullptr || !is_null->is_boolean() || is_null->get<bool>()) return nullptr;
  return value;
}

std::string_view type_id(const json& value) {
  const json* type = member(value, "type");
  return type != nullptr ? text_member(*type, "id") : std::string_view();
}

//! A constant number argument, as a double (exact enough to compare sizes).
std::optional<double> number(const json& node) {
  const json* value = constant(node);
  const json* raw = value != nullptr ? member(*value, "value") : nullptr;
  if (raw == nullptr) return std::nullopt;
  const std::string_view id = type_id(*value);
  if (raw->is_number()) {
    double n = raw->get<double>();
    if (id == "DECIMAL") {
      // The digits of a decimal are kept without their point.
      const json* type = member(*value, "type");
      const json* info = type != nullptr ? member(*type, "type_info") : nullptr;
      const json* scale = info != nullptr ? member(*info, "scale") : nullptr;
      if (scale == nullptr || !scale->is_number()) return std::nullopt;
      n /= std::pow(10.0, scale->get<double>());
    }
    return n;
  }
  const json* upper = member(*raw, "upper");
  const json* lower = member(*raw, "lower");
  if ((id == "HUGEINT" || id == "UHUGEINT") && upper != nullptr && lower != nullptr &&
      upper->is_number() && lower->is_number()) {
    return upper->get<double>() * 18446744073709551616.0 + lower->get<double>();
  }
  return std::nullopt;
}

std::optional<double> built_bytes(const json& node);

//! The bytes of a text argument when the query tells them: a constant's, or what a call of a
//! building function builds.
std::optional<double> known_bytes(const json& node) {
  if (const json* value = constant(node)) {
    const json* raw = member(*value, "value");
    if (raw == nullptr || !raw->is_string()) return std::nullopt;
    return static_cast<double>(raw->get_ref<const std::string&>().size());
  }
  return built_bytes(node);
}

//! Elements of range(...) (end excluded) or generate_series(...) (end included) over constant
//! bounds.
std::optional<double> series_elements(const json& arguments, bool end_included) {
  double start = 0, stop = 0, step = 1;
  std::optional<double> given[3];
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    given[i] = number(arguments[i]);
    if (!given[i]) return std::nullopt;
  }
  if (arguments.size() == 1) {
    stop = *given[0];
  } else {
    start = *given[0];
    stop = *given[1];
    if (arguments.size() == 3) step = *given[2];
  }
  if (step == 0) return std::nullopt;  // DuckDB refuses it
  const double span = (stop - start) / step;
  if (end_included) return span < 0 ? 0 : std::floor(span) + 1;
  return span <= 0 ? 0 : std::ceil(span);
}

//! The bytes that `node`, when it is a call of a building function, builds at least, as far as
//! its constant arguments tell.
std::optional<double> built_bytes(const json& node) {
  if (text_member(node, "class") != "FUNCTION") return std::nullopt;
  const std::string name = ascii_lower(text_member(node, "function_name"));
  const json* arguments = member(node, "children");
  // A call written as a method (x.repeat(3)) names its first argument as a schema.
  if (!text_member(node, "schema").empty() || arguments == nullptr || !arguments->is_array() ||
      std::ranges::find(kBuilders, name) == std::end(kBuilders)) {
    return std::nullopt;
  }
  const std::size_t n = arguments->size();
  if (name == "repeat" && n == 2) {
    // A text the query does not spell out counts as one byte: repeated that often it builds at
    // least that much, unless it is empty.
    const auto times = number((*arguments)[1]);
    if (!times) return std::nullopt;
    return known_bytes((*arguments)[0]).value_or(1.0) * std::max(0.0, *times);
  }
  if ((name == "lpad" || name == "rpad") && (n == 2 || n == 3)) {
    // A character takes at least a byte.
    const auto length = number((*arguments)[1]);
    if (!length) return std::nullopt;
    return std::max(0.0, *length);
  }
  if ((name == "range" || name == "generate_series") && n >= 1 && n <= 3) {
    const auto elements = series_elements(*arguments, name == "generate_series");
    if (!elements) return std::nullopt;
    return *elements * sizeof(std::int64_t);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> oversized_names(std::span<const std::string> names) {
  if (names.size() > kMostColumns) {
    return fmt::format("the table has {} columns, more than the {} that a query can be run over",
                       names.size(), kMostColumns);
  }
  std::size_t bytes = 0;
  for (const std::string& name : names) bytes += name.size();
  if (bytes <= kMostColumnNameBytes) return std::nullopt;
  return fmt::format("the table's column names take {} bytes together, more than the {} that "
                     "a query can be run over",
                     bytes, kMostColumnNameBytes);
}

bool may_build_large_values(std::string_view query) {
  const std::string lower = ascii_lower(query);
  // "pad" finds lpad and rpad.
  for (const std::string_view name : {"repeat", "pad", "range", "generate_series"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> oversized_value(const json& tree) {
  std::optional<std::string> refusal;
  const auto visit = [&](const auto& self, const json& node) -> void {
    if (refusal) return;
    if (node.is_array()) {
      for (const json& item : node) self(self, item);
      return;
    }
    if (!node.is_object()) return;
    // A table function in FROM hands out its rows a chunk at a time: only its arguments count.
    if (text_member(node, "type") == "TABLE_FUNCTION") {
      const json* function = member(node, "function");
      const json* arguments = function != nullptr ? member(*function, "children") : nullptr;
      if (arguments != nullptr) self(self, *arguments);
      return;
    }
    if (const auto bytes = built_bytes(node);
        bytes && *bytes > static_cast<double>(kMostBuiltValueBytes)) {
      refusal = fmt::format("{}() would build a value of {:.0f} bytes, more than the {} that one "
                            "call may build",
                            ascii_lower(text_member(node, "function_name")), *bytes,
                            kMostBuiltValueBytes);
      return;
    }
    for (const auto& item : node.items()) self(self, item.value());
  };
  visit(visit, tree);
  return refusal;
}

}  // namespace velkor::sql::detail
