// The refinery's settings from its environment: the test variables are taken when they fit and
// refused, naming the variable, when they do not.
#include "environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velkor::refinery {
namespace {

using namespace std::chrono_literals;

// One parameter row; the instantiation's last lambda uses name as the test name.
struct Case {
  const char* name;
  // Stands in for the process environment: only the listed variables are set.
  std::map<std::string, std::string> env;
  //! The variable named by the error; empty when the settings are accepted.
  std::string refused;
};

class SettingsFromEnvironment : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsFromEnvironment, TakesWhatFitsAndRefusesTheRest) {
  const auto& c = GetParam();
  const auto settings = settings_from_environment(1 << 20, [&](const char* name) -> const char* {
    const auto it = c.env.find(name);
    return it != c.env.end() ? it->second.c_str() : nullptr;
  });
  // An empty refused field means the settings must be accepted.
  if (c.refused.empty()) {
    ASSERT_TRUE(settings.has_value()) << settings.error().debug();
    EXPECT_EQ(settings->buffer_len, 1u << 20);
    return;
  }
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().kind(), ServiceError::Kind::SystemicSeizure);
  // rfind with position 0 returns 0 only when the text starts with "<variable> must be ", so the
  // error has to lead with the refused variable's name.
  EXPECT_EQ(settings.error().text().rfind(c.refused + " must be ", 0), 0u)
      << settings.error().text();
}

const std::string kLimit = "VELKOR_TEST_SQL_TIME_LIMIT_MS";
const std::string kService = "VELKOR_TEST_ARENA_SERVICE";
const std::string kObject = "VELKOR_TEST_ARENA_OBJECT";

// The limit is accepted up to and including 10000; zero, negative, non-numeric, suffixed, empty
// and overflowing values are refused, as are an empty or slashed or 201-character service name and
// an object name without a leading slash, only a slash, or with a line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFromEnvironment,
    ::testing::Values(
        Case{"none_set", {}, ""},
        Case{"as_the_tests_and_the_demo_set_them",
             {{kLimit, "1500"}, {kService, "vt_123_0"}, {kObject, "/velkor_test_arena_123_0"}},
             ""},
        // A name the system refuses to create is left to the publisher's warning.
        Case{"object_name_the_system_refuses", {{kObject, "/no/such/arena"}}, ""},
        Case{"limit_at_the_fixed_limit", {{kLimit, "10000"}}, ""},
        Case{"limit_past_the_fixed_limit", {{kLimit, "10001"}}, kLimit},
        Case{"limit_zero", {{kLimit, "0"}}, kLimit},
        Case{"limit_negative", {{kLimit, "-5"}}, kLimit},
        Case{"limit_junk", {{kLimit, "soon"}}, kLimit},
        Case{"limit_trailing_junk", {{kLimit, "100ms"}}, kLimit},
        Case{"limit_empty", {{kLimit, ""}}, kLimit},
        Case{"limit_overflow", {{kLimit, "99999999999999999999999"}}, kLimit},
        Case{"service_empty", {{kService, ""}}, kService},
        Case{"service_with_a_slash", {{kService, "a/b"}}, kService},
        Case{"service_too_long", {{kService, std::string(201, 'a')}}, kService},
        Case{"object_without_slash", {{kObject, "arena"}}, kObject},
        Case{"object_only_a_slash", {{kObject, "/"}}, kObject},
        Case{"object_with_a_line_feed", {{kObject, "/a\nb"}}, kObject}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the parsed values themselves: "1500" becomes 1500 ms and both names are taken unchanged.
TEST(SettingsFromEnvironmentValues, TakesTheLimitAndNames) {
  const std::map<std::string, std::string> env = {
      {kLimit, "1500"}, {kService, "vt_1"}, {kObject, "/arena_1"}};
  const auto settings = settings_from_environment(1 << 20, [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it != env.end() ? it->second.c_str() : nullptr;
  });
  ASSERT_TRUE(settings.has_value()) << settings.error().debug();
  EXPECT_EQ(settings->sql_time_limit, 1500ms);
  EXPECT_EQ(settings->arena_names.service, "vt_1");
  EXPECT_EQ(settings->arena_names.arena, "/arena_1");
}

}  // namespace
}  // namespace velkor::refinery
