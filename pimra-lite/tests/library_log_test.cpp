// The filter of the library logger (GPU layer and GUI toolkit records).
#include <gtest/gtest.h>

#include <vector>

#include "lib/gpu_log.h"

namespace pimra::log {
namespace {

TEST(LibraryLogFilter, DirectivesSetTheDefaultAndPerTargetLevels) {
  struct Case {
    const char* directives;
    Level default_level;
    bool gpu_set;
    Level gpu;
    bool gui_set;
    Level gui;
  };
  const std::vector<Case> cases = {
      {"", Level::error, false, Level::off, false, Level::off},
      {"warn", Level::warn, false, Level::off, false, Level::off},
      {"gpu=debug", Level::error, true, Level::debug, false, Level::off},
      {"info, gui=off ,gpu=TRACE", Level::info, true, Level::trace, true, Level::off},
      {"gpu", Level::error, true, Level::trace, false, Level::off},
      {"gpu=loud,nonsense", Level::error, false, Level::off, false, Level::off},  // nothing usable
      {"velkor_hub=info", Level::error, false, Level::off, false,
       Level::off},  // another program's target
  };
  for (const Case& c : cases) {
    const Filter filter = parse_filter(c.directives);
    EXPECT_EQ(filter.default_level, c.default_level) << c.directives;
    EXPECT_EQ(filter.gpu_set, c.gpu_set) << c.directives;
    if (c.gpu_set) {
      EXPECT_EQ(filter.gpu, c.gpu) << c.directives;
    }
    EXPECT_EQ(filter.gui_set, c.gui_set) << c.directives;
    if (c.gui_set) {
      EXPECT_EQ(filter.gui, c.gui) << c.directives;
    }
  }
}

}  // namespace
}  // namespace pimra::log
