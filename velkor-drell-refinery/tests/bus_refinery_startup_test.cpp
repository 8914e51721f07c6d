// The refinery's start-up as a process: its log filter and colours, the taken name, a missing
// bus and a data plane that cannot be created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "support/bus_support.h"

namespace velkor::testing::bus {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each expected line starts with a space before the level and ends with its newline, so HasSubstr
// matches the whole tail of one log line rather than part of a longer one.
constexpr const char* kStarting =
    " INFO velkor_drell_refinery: [VELKOR-DRELL-REFINERY] Starting Brask Engine...\n";
constexpr const char* kLive =
    " INFO velkor_drell_refinery: [VELKOR-DRELL-REFINERY] Service org.velkor.VelkorDrellRefinery1 "
    "is LIVE at /org/velkor/VelkorDrellRefinery1\n";
constexpr const char* kDataPlane =
    " INFO velkor_drell_refinery::dbus_service: [ARENA] Data Plane initialized. D-Bus relegated "
    "to Control Plane.\n";

// spdlog_level set to nullopt leaves SPDLOG_LEVEL unset. info_lines says whether the start-up INFO
// lines must appear on stdout. warning_on_stderr says whether stderr must mention a warning; when
// false, stderr must be empty.
struct FilterCase {
  const char* name;
  std::optional<std::string> spdlog_level;
  bool info_lines;
  bool warning_on_stderr;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DecidesTheRefinerysInfoLines) {
  const auto& c = GetParam();
  // Live output is not awaited here, because in the silenced case no LIVE line ever comes. Owning
  // the bus name is the start-up signal instead.
  Refinery refinery({{"SPDLOG_LEVEL", c.spdlog_level}}, /*expect_live=*/false);
  ASSERT_TRUE(refinery.wait_name_owned()) << refinery.err();
  if (c.info_lines) {
    ASSERT_TRUE(refinery.wait_for_output("is LIVE at"));
    const std::string out = refinery.out();
    EXPECT_THAT(out, HasSubstr(kStarting));
    EXPECT_THAT(out, HasSubstr(kDataPlane));
    EXPECT_THAT(out, HasSubstr("[ARENA] Publisher initialized."));
    EXPECT_THAT(out, HasSubstr(kLive));
    EXPECT_LT(out.find(kStarting), out.find(kLive));
  } else {
    // Start-up is over once the refinery has answered a call; nothing of ours was written.
    refinery.answer_a_call();
    EXPECT_THAT(refinery.out(), Not(HasSubstr("velkor_drell_refinery")));
  }
  if (c.warning_on_stderr) {
    EXPECT_THAT(refinery.err(), HasSubstr("warning"));
  } else {
    EXPECT_EQ(refinery.err(), "");
  }
}

// Only a directive that names the refinery's own target at error hides its INFO lines. Plain
// "error" and "off" still show them. "chatty,off" shows them too and puts a warning on stderr for
// the part it could not parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(FilterCase{"unset", std::nullopt, true, false},
                      FilterCase{"error", "error", true, false},
                      FilterCase{"off", "off", true, false},
                      FilterCase{"own_target_at_error", "velkor_drell_refinery=error", false, false},
                      FilterCase{"unparsable_directive_skipped", "chatty,off", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Colours, FollowNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  // Colour is detected by an escape sequence opening anywhere in stdout. Only a non-empty NO_COLOR
  // turns it off; an empty value acts like an unset one.
  for (const auto& c : {Case{"1", false}, Case{"", true}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.no_color.value_or("<unset>"));
    Refinery refinery({{"NO_COLOR", c.no_color}});
    EXPECT_EQ(refinery.out().find("\x1b[") != std::string::npos, c.coloured) << refinery.out();
  }
}

TEST(StartUp, ASecondRefineryFailsOnTheTakenName) {
  Refinery first;
  Refinery second({}, /*expect_live=*/false);
  // The second process must exit with status 1 because the first already owns the bus name.
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.err(), StartsWith("Error: Dbus("));
  EXPECT_THAT(second.err(), HasSubstr("org.velkor.VelkorDrellRefinery1"));
  // The second one built its state before it failed; its arena had names of its own, which it
  // created and so removed again.
  EXPECT_THAT(second.out(), HasSubstr("[ARENA] Publisher shut down. Arena unlinked.\n"));

  // A call that reaches a refinery after the failed start must be served by the first one, as its
  // log shows.
  Client client;
  const auto reply = client.ingest("/nonexistent/file.csv");
  EXPECT_THAT(reply.error, StartsWith("org.freedesktop.DBus.Error.Failed: Ingestion failed: "));
  EXPECT_THAT(first.out(), HasSubstr("[DBUS] Ingest requested for: /nonexistent/file.csv"));
}

TEST(StartUp, WithoutASessionBusItFailsAndRemovesItsArena) {
  // Both session-bus variables are removed and the runtime directory points nowhere, so start-up
  // must fail on D-Bus with exit status 1.
  Refinery refinery({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                     {"DISPLAY", std::nullopt},
                     {"XDG_RUNTIME_DIR", "/nonexistent"}},
                    /*expect_live=*/false);
  EXPECT_EQ(refinery.wait_exit(), 1);
  EXPECT_THAT(refinery.err(), StartsWith("Error: Dbus(GError { domain: "));
  EXPECT_THAT(refinery.out(), HasSubstr("[ARENA] Publisher shut down. Arena unlinked.\n"));
  // The arena name begins with a slash, and the test looks for its shared-memory object under
  // /dev/shm to check that it was removed.
  const std::string object = "/dev/shm" + refinery.arena_object();
  EXPECT_FALSE(fs::exists(object)) << object;
}

TEST(StartUp, AnArenaThatCannotBeCreatedOnlyWarns) {
  // With this name shm_open fails. The refinery must log exactly one WARN line, skip the
  // data-plane line, and still go live.
  Refinery refinery(EnvOverrides{{"VELKOR_TEST_ARENA_OBJECT", "/no/such/arena"}});
  const std::string out = refinery.out();
  const auto warning = lines_with(out, "[WARNING] Arena initialization failed: ");
  ASSERT_EQ(warning.size(), 1u) << out;
  EXPECT_THAT(warning[0], HasSubstr(" WARN velkor_drell_refinery::dbus_service: "));
  EXPECT_THAT(warning[0], HasSubstr("shm_open failed: "));
  EXPECT_THAT(out, Not(HasSubstr("Data Plane initialized")));
  EXPECT_THAT(out, HasSubstr(kLive));
}

TEST(StartUp, RefusesTestVariablesThatDoNotFit) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // Junk in the time limit used to become a limit of 0 ms, failing every query.
  const Case cases[] = {
      {"VELKOR_TEST_SQL_TIME_LIMIT_MS", "soon"},
      {"VELKOR_TEST_SQL_TIME_LIMIT_MS", "0"},
      {"VELKOR_TEST_ARENA_SERVICE", ""},
      {"VELKOR_TEST_ARENA_OBJECT", "no_leading_slash"},
  };
  // Every case must end the process with status 1 before it goes live. The message names the
  // variable and quotes its value.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    Refinery refinery({{c.variable, c.value}}, /*expect_live=*/false);
    EXPECT_EQ(refinery.wait_exit(), 1);
    EXPECT_THAT(refinery.err(),
                StartsWith(std::string("Error: SystemicSeizure(\"") + c.variable + " must be "));
    // The value appears with escaped quotes inside the quoted error text. For "soon" the expected
    // tail is , not \"soon\"") followed by a newline.
    EXPECT_THAT(refinery.err(), HasSubstr(std::string(", not \\\"") + c.value + "\\\"\")\n"));
  }
}

TEST(StartUp, RaisesTheSoftDescriptorLimitToTheHardOne) {
  // Started with the common soft limit of 1024, which a queue of calls holding their
  // descriptors exhausts.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = own;
  lowered.rlim_cur = 1024;
  // The refinery inherits this lowered soft limit at spawn. The test's own limit is restored right
  // after, so only the child starts at 1024.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Refinery refinery;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  std::istringstream limits(read_text("/proc/" + std::to_string(refinery.pid()) + "/limits"));
  std::string soft, hard;
  // Lines look like "Max open files  <soft> <hard> files". If no such line is found, both strings
  // stay empty and the checks fail.
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  // Both limits must equal the test's own hard limit, which shows the soft one was raised all the
  // way.
  EXPECT_EQ(soft, std::to_string(own.rlim_max));
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
}

TEST(StartUp, LosingTheBusConnectionEndsTheProcess) {
  // A bus of its own, which the test takes away under the running refinery.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  const std::string address = g_test_dbus_get_bus_address(bus);
  Refinery refinery({{"DBUS_SESSION_BUS_ADDRESS", address}});
  // The bus is stopped after the refinery has started on it. Exit status 1 and the ERROR line show
  // that losing the connection ends the process.
  g_test_dbus_down(bus);
  g_object_unref(bus);

  EXPECT_EQ(refinery.wait_exit(), 1);
  EXPECT_THAT(refinery.out(), HasSubstr(" ERROR velkor_drell_refinery: [VELKOR-DRELL-REFINERY] "
                                        "Lost the session bus connection: "));
  EXPECT_THAT(refinery.err(), StartsWith("Error: Dbus("));
}

}  // namespace
}  // namespace velkor::testing::bus
