// The filter of the library logger (GPU layer and GUI toolkit records).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/gpu_log.h"

namespace pimra::log {
namespace {

TEST(LibraryLogFilter, DirectivesGiveEachTargetItsLimit) {
  struct Case {
    const char* spec;
    Level gpu;
    Level gui;
    std::vector<std::string> rejected;
  };
  const std::vector<Case> cases = {
      {"", Level::error, Level::error, {}},
      {"warn", Level::warn, Level::warn, {}},
      {"gpu=debug", Level::debug, Level::off, {}},
      {"info, gui=off ,gpu=TRACE", Level::trace, Level::off, {}},
      {"gpu=info,gpu::egl=trace", Level::info, Level::off, {}},  // a child path covers no parent
      {"gpu=warning,gui=err,critical", Level::warn, Level::error, {}},
      {"debug,info", Level::info, Level::info, {}},  // the last target-less directive wins
      {"gpu=loud,nonsense,=info, gui",
       Level::error,
       Level::error,
       {"gpu=loud", "nonsense", "=info", "gui"}},
      {"velkor_hub=info", Level::off, Level::off, {}},  // another program's target
  };
  for (const Case& c : cases) {
    std::vector<std::string> rejected;
    const Filter filter = Filter::parse(c.spec, &rejected);
    EXPECT_EQ(filter.limit_for("gpu"), c.gpu) << c.spec;
    EXPECT_EQ(filter.limit_for("gui"), c.gui) << c.spec;
    EXPECT_EQ(rejected, c.rejected) << c.spec;
  }
  EXPECT_EQ(Filter::parse("gpu=debug").limit_for("gpu::egl"), Level::debug);
  EXPECT_EQ(Filter::parse("gpu=debug").limit_for("gpux"), Level::off);
}

}  // namespace
}  // namespace pimra::log
