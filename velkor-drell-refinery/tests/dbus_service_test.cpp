// RefineryService::publish_or_fallback: when a result goes through the arena and when the
// caller has to reply with it inline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dbus_service.h"
#include "log/log.h"
#include "shm_subscriber.h"

namespace velkor::refinery {
namespace {

using ::testing::HasSubstr;

//! Standard output of the code under test, caught in a file while the object lives.
class CapturedStdout {
 public:
  CapturedStdout() : path_(std::filesystem::temp_directory_path() /
                           ("velkor-publish-test-" + std::to_string(::getpid()))) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    std::FILE* file = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(file), STDOUT_FILENO);
    std::fclose(file);
  }
  ~CapturedStdout() {
    restore();
    std::filesystem::remove(path_);
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

arena::ArenaNames test_names(const char* suffix) {
  const std::string tag = std::to_string(::getpid()) + suffix;
  return {"vu_" + tag, "/velkor_unit_arena_" + tag};
}

void remove_data_plane(const arena::ArenaNames& names) {
  ::shm_unlink(names.arena.c_str());
  ::shm_unlink(("/velkor_pubsub_" + names.service).c_str());
}

TEST(PublishOrFallback, PublishesWhatFitsAndFallsBackOnAFailedPublication) {
  const auto names = test_names("_p");
  {
    auto service = RefineryService::create({.buffer_len = 1 << 20, .arena_names = names});
    ASSERT_TRUE(service.has_value()) << service.error().debug();
    ASSERT_TRUE(service->publisher.has_value());
    auto subscriber = hub::ArenaSubscriber::create(names);
    ASSERT_TRUE(subscriber.has_value()) << subscriber.error();

    EXPECT_TRUE(service->publish_or_fallback(R"({"pearson":1.0})", arena::PayloadType::JsonResult));
    auto received = subscriber->receive_latest();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->value_or(""), R"({"pearson":1.0})");

    const std::string too_large(ArenaPublisher::kArenaSize + 1, 'x');
    CapturedStdout out;
    EXPECT_FALSE(service->publish_or_fallback(too_large, arena::PayloadType::JsonResult));
    EXPECT_THAT(out.text(),
                HasSubstr("ERROR velkor_drell_refinery::dbus_service: [ARENA] Publish failed: "
                          "CRITICAL: Systemic seizure: Payload too large for arena: 67108865 > "
                          "67108864. Falling back to D-Bus.\n"));

    // The publisher stays usable after a failed publication.
    EXPECT_TRUE(service->publish_or_fallback("{}", arena::PayloadType::JsonResult));
  }
  remove_data_plane(names);
}

TEST(PublishOrFallback, WithoutPublisherEverythingIsRepliedInline) {
  auto names = test_names("_n");
  names.arena = "/no/such/arena";
  CapturedStdout out;
  auto service = RefineryService::create({.buffer_len = 1 << 20, .arena_names = names});
  ASSERT_TRUE(service.has_value()) << service.error().debug();
  EXPECT_FALSE(service->publisher.has_value());
  EXPECT_FALSE(service->publish_or_fallback("{}", arena::PayloadType::JsonResult));
  EXPECT_THAT(out.text(), ::testing::Not(HasSubstr("Publish failed")));
  remove_data_plane(names);
}

}  // namespace
}  // namespace velkor::refinery

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("NO_COLOR", "1", 1);  // plain lines to compare against
  ::unsetenv("SPDLOG_LEVEL");
  velkor::log::install({.forced_default = velkor::log::Level::info});
  return RUN_ALL_TESTS();
}
