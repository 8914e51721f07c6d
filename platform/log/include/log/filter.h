// The level filter that SPDLOG_LEVEL describes ("info,velkor_hub::executor=debug"): which level
// each log target gets. Kept apart from the logger so that programs with a logger of their own
// (the renderer) share the directive syntax without linking spdlog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::log {

//! Levels from most verbose to silent, in spdlog's order so that the logger passes them on as
//! they are.
enum class Level { trace, debug, info, warn, err, critical, off };

//! One filter directive: a bare level (no target) or "target=level".
struct Directive {
  std::optional<std::string> target;
  Level level;

  friend bool operator==(const Directive&, const Directive&) = default;
};

//! The level filter: a list of directives. A target's level is that of the directive with the
//! longest target that is the target itself or one of its parent module paths; without one,
//! that of the last target-less directive; without that, nothing is written.
class Filter {
 public:
  //! Parses a comma-separated list such as "info,velkor_hub::executor=debug". Directives that
  //! do not parse are left out; each is described in `rejected` when it is given.
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);

  //! Replaces every target-less directive by one at `level`.
  void set_default(Level level);
  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] const std::vector<Directive>& directives() const noexcept { return directives_; }
  [[nodiscard]] bool empty() const noexcept { return directives_.empty(); }

 private:
  std::vector<Directive> directives_;
};

}  // namespace velkor::log
