// The directive filter: which level each target gets from SPDLOG_LEVEL, with and without the
// refinery's forced target-less info directive.
#include <gtest/gtest.h>

#include "log/log.h"

namespace velkor::log {
namespace {

// kService lies below kRoot by a "::" step, while kHub shares no path with either, so one table
// row checks parent, child and unrelated targets at once.
constexpr std::string_view kRoot = "velkor_drell_refinery";
constexpr std::string_view kService = "velkor_drell_refinery::dbus_service";
constexpr std::string_view kHub = "velkor_hub::executor";

struct FilterCase {
  const char* name;
  const char* env;  // null: unset
  std::optional<Level> forced;
  Level root, service, hub;
  // How many items `parse` reported through the rejected list.
  std::size_t rejected;
};

class FilterFromEnv : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterFromEnv, GivesEachTargetItsLevel) {
  const auto& c = GetParam();
  std::vector<std::string> rejected;
  // `c.forced` fills the options handed to `filter_from_env`, standing for the refinery's forced
  // target-less info directive.
  const Filter filter = filter_from_env(c.env, InstallOptions{c.forced}, &rejected);
  EXPECT_EQ(filter.level_for(kRoot), c.root);
  EXPECT_EQ(filter.level_for(kService), c.service);
  EXPECT_EQ(filter.level_for(kHub), c.hub);
  EXPECT_EQ(rejected.size(), c.rejected);
}

constexpr std::optional<Level> kNone;
constexpr std::optional<Level> kInfo = Level::info;

// Worked rows: "loud,=info,x=" rejects all three items (no level, empty target, empty level),
// leaves the filter empty and so defaults to err. "velkor_hub=debug" has no fallback, so both
// refinery targets get off. In "forced_child_target", set_default drops "debug" and appends info.
// The service matches its own target and gets off, while root and hub fall back to info.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterFromEnv,
    ::testing::Values(
        // Without the forced directive (the hub): errors only by default.
        FilterCase{"unset", nullptr, kNone, Level::err, Level::err, Level::err, 0},
        FilterCase{"empty", "", kNone, Level::err, Level::err, Level::err, 0},
        FilterCase{"only_garbage", "loud,=info,x=", kNone, Level::err, Level::err, Level::err, 3},
        FilterCase{"bare_level", "debug", kNone, Level::debug, Level::debug, Level::debug, 0},
        FilterCase{"upper_case", "WARN", kNone, Level::warn, Level::warn, Level::warn, 0},
        FilterCase{"target_only", "velkor_hub=debug", kNone, Level::off, Level::off, Level::debug,
                   0},
        FilterCase{"longest_target_wins",
                   "velkor_drell_refinery=warn,velkor_drell_refinery::dbus_service=trace,error",
                   kNone, Level::warn, Level::trace, Level::err, 0},
        FilterCase{"blanks_and_empty_items", " info , ,velkor_hub = off ", kNone, Level::info,
                   Level::info, Level::off, 0},
        FilterCase{"bad_item_skipped", "velkor_hub=loud,warn", kNone, Level::warn, Level::warn,
                   Level::warn, 1},
        // A prefix that is not a whole module path element does not cover a target.
        FilterCase{"not_a_parent", "velkor_drell=trace,error", kNone, Level::err, Level::err,
                   Level::err, 0},
        // With the refinery's forced info directive: bare levels change nothing.
        FilterCase{"forced_unset", nullptr, kInfo, Level::info, Level::info, Level::info, 0},
        FilterCase{"forced_error", "error", kInfo, Level::info, Level::info, Level::info, 0},
        FilterCase{"forced_off", "off", kInfo, Level::info, Level::info, Level::info, 0},
        FilterCase{"forced_own_target", "velkor_drell_refinery=error", kInfo, Level::err,
                   Level::err, Level::info, 0},
        FilterCase{"forced_child_target", "velkor_drell_refinery::dbus_service=off,debug", kInfo,
                   Level::info, Level::off, Level::info, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// "debug" and "trace" are both removed, and the single info default is appended after the
// surviving "velkor_hub=warn" entry, which fixes the expected order.
TEST(Filter, SetDefaultReplacesEveryTargetlessDirective) {
  Filter filter = Filter::parse("debug,velkor_hub=warn,trace");
  filter.set_default(Level::info);
  const std::vector<Directive> expected = {{"velkor_hub", Level::warn}, {std::nullopt, Level::info}};
  EXPECT_EQ(filter.directives(), expected);
}

}  // namespace
}  // namespace velkor::log
