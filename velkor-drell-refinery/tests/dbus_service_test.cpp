// RefineryService::publish_or_fallback: when a result goes through the arena and when the
// caller has to reply with it inline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dbus_service.h"
#include "log/log.h"
#include "shm_subscriber.h"
#include "support/arena_names.h"
#include "support/log_capture.h"

namespace velkor::refinery {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using velkor::testing::LogCapture;
using velkor::testing::unique_arena_names;
using velkor::testing::unlink_arena_objects;

// The logger name LogCapture listens on; with the pattern "%l %n: %v" each captured line is the
// level, this name, a colon and the message, which is the shape the expected error line below has.
constexpr std::string_view kTarget = "velkor_drell_refinery::dbus_service";

TEST(PublishOrFallback, PublishesWhatFitsAndFallsBackOnAFailedPublication) {
  // The names come from unique_arena_names and are removed by unlink_arena_objects only after the
  // inner block has destroyed the service and the subscriber that use them.
  const auto names = unique_arena_names("vu");
  {
    // 1 << 20 is a 1048576-byte buffer; the publisher must exist here for the arena path to be
    // tested at all.
    auto service = RefineryService::create({.buffer_len = 1 << 20, .arena_names = names});
    ASSERT_TRUE(service.has_value()) << service.error().debug();
    ASSERT_TRUE(service->publisher.has_value());
    auto subscriber = hub::ArenaSubscriber::create(names);
    ASSERT_TRUE(subscriber.has_value()) << subscriber.error();

    // True means the text went through the arena, so the subscriber reads back the same bytes and
    // the caller sends no inline reply.
    EXPECT_TRUE(service->publish_or_fallback(R"({"pearson":1.0})", arena::PayloadType::JsonResult));
    auto received = subscriber->receive_latest();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->value_or(""), R"({"pearson":1.0})");

    // One byte over the arena size: the expected log line shows it as 67108865 > 67108864, which
    // is kArenaSize + 1 against kArenaSize.
    const std::string too_large(ArenaPublisher::kArenaSize + 1, 'x');
    {
      const LogCapture log(kTarget, "%l %n: %v");
      // False tells the caller to reply inline, and the failure is logged once at error level
      // under kTarget.
      EXPECT_FALSE(service->publish_or_fallback(too_large, arena::PayloadType::JsonResult));
      EXPECT_THAT(log.lines(),
                  Contains("error velkor_drell_refinery::dbus_service: [ARENA] Publish failed: "
                           "CRITICAL: Systemic seizure: Payload too large for arena: 67108865 > "
                           "67108864. Falling back to D-Bus."));
    }

    // The publisher stays usable after a failed publication.
    EXPECT_TRUE(service->publish_or_fallback("{}", arena::PayloadType::JsonResult));
  }
  unlink_arena_objects(names);
}

TEST(PublishOrFallback, WithoutPublisherEverythingIsRepliedInline) {
  auto names = unique_arena_names("vu");
  // An arena name the system refuses to create; creation still succeeds, only without a publisher.
  names.arena = "/no/such/arena";
  const LogCapture log(kTarget);
  auto service = RefineryService::create({.buffer_len = 1 << 20, .arena_names = names});
  ASSERT_TRUE(service.has_value()) << service.error().debug();
  EXPECT_FALSE(service->publisher.has_value());
  EXPECT_FALSE(service->publish_or_fallback("{}", arena::PayloadType::JsonResult));
  // Without a publisher the inline reply is silent, so no captured line may carry the
  // failed-publication text.
  EXPECT_THAT(log.lines(), ::testing::Each(::testing::Not(HasSubstr("Publish failed"))));
  unlink_arena_objects(names);
}

}  // namespace
}  // namespace velkor::refinery

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("NO_COLOR", "1", 1);  // plain lines to compare against
  ::unsetenv("SPDLOG_LEVEL");
  // The level is forced to info after NO_COLOR is set and SPDLOG_LEVEL is removed, so the captured
  // lines do not depend on the caller's environment.
  velkor::log::install({.forced_default = velkor::log::Level::info});
  return RUN_ALL_TESTS();
}
