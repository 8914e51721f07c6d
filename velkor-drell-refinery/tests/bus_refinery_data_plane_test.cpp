// The data plane with the real refinery: concurrent callers each get their own result, a second
// refinery that fails to start leaves the running one's arena alone, and an arena object that
// another user planted is refused in favour of inline replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/bus_support.h"
#include "shm_subscriber.h"
#include "support/arena_names.h"
#include "support/other_user.h"
#include "velkor_protocol/distilled_analytics.h"

namespace velkor::testing::bus {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

arena::ArenaNames names_of(const Refinery& refinery) {
  return {refinery.arena_service(), refinery.arena_object()};
}

//! One caller of its own: a connection, a subscriber and a data set whose row count is its own.
struct Caller {
  explicit Caller(std::uint64_t data_rows) : rows(data_rows) {}
  std::uint64_t rows;
  int calls = 0, right = 0, gone = 0;
  std::vector<std::string> wrong;  // results of another data set, or unexpected failures
};

TEST(DataPlane, ConcurrentCallersEachReadTheirOwnResult) {
  Refinery refinery({{"SPDLOG_LEVEL", "velkor_drell_refinery=error"}}, /*expect_live=*/false);
  ASSERT_TRUE(refinery.wait_name_owned()) << refinery.err();
  constexpr int kCalls = 200;
  std::vector<Caller> callers = {Caller(20), Caller(30), Caller(45)};
  std::vector<std::thread> threads;
  for (auto& caller : callers) {
    threads.emplace_back([&refinery, &caller] {
      Client client;
      auto subscriber = hub::ArenaSubscriber::create(names_of(refinery));
      if (!subscriber) {
        caller.wrong.push_back("no subscriber: " + subscriber.error());
        return;
      }
      const UniqueFd data = memfd_with(sample_csv(static_cast<int>(caller.rows)));
      for (int i = 0; i < kCalls; ++i) {
        const auto reply = client.with_handle("Analyze", data.get(), "temperature");
        ++caller.calls;
        if (!reply.ok()) {
          caller.wrong.push_back(reply.error);
          continue;
        }
        const auto text = hub::ArenaSubscriber::read_ready(&*subscriber, reply.text(), reply.call);
        if (!text) {
          // Later results may displace or overwrite ours before we read it: that is reported,
          // never answered with someone else's result.
          const std::string why = text.error().display();
          if (why.find("later results") != std::string::npos) {
            ++caller.gone;
          } else {
            caller.wrong.push_back(why);
          }
          continue;
        }
        const auto record = distilled_analytics_from_json(*text);
        if (record && record->total_rows == caller.rows) {
          ++caller.right;
        } else {
          caller.wrong.push_back(*text);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& caller : callers) {
    SCOPED_TRACE(std::to_string(caller.rows) + " rows");
    EXPECT_EQ(caller.calls, kCalls);
    EXPECT_THAT(caller.wrong, ::testing::IsEmpty());
    EXPECT_GT(caller.right, 0);
    std::cout << caller.rows << " rows: " << caller.right << " own results, " << caller.gone
              << " gone\n";
  }
}

TEST(DataPlane, ASecondRefineryThatFailsToStartLeavesTheArenaOfTheFirst) {
  Refinery first;
  // The same data plane names as the first: the second adopts its arena, then loses the name.
  Refinery second({{"VELKOR_TEST_ARENA_SERVICE", first.arena_service()},
                   {"VELKOR_TEST_ARENA_OBJECT", first.arena_object()}},
                  /*expect_live=*/false);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.out(),
              HasSubstr("[ARENA] Publisher shut down. Arena left in place: another process "
                        "created it.\n"));
  EXPECT_THAT(second.out(), Not(HasSubstr("Arena unlinked")));

  // A hub that starts now still finds the arena and reads the first refinery's results.
  auto subscriber = hub::ArenaSubscriber::create(names_of(first));
  ASSERT_TRUE(subscriber) << subscriber.error();
  Client client;
  const UniqueFd data = memfd_with(sample_csv());
  const auto reply = client.with_handle("Analyze", data.get(), "temperature");
  ASSERT_TRUE(reply.ok()) << reply.error;
  ASSERT_EQ(reply.text(), "SHM_READY");
  const auto text = hub::ArenaSubscriber::read_ready(&*subscriber, reply.text(), reply.call);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_THAT(*text, HasSubstr("\"total_rows\":40"));
}

TEST(DataPlane, ArenaPlantedByAnotherUserIsRefusedAndResultsGoInline) {
  const std::string object = "/velkor_test_planted_" + std::to_string(::getpid());
  const std::string path = "/dev/shm" + object;
  const ArenaCleanup cleanup({"unused_" + std::to_string(::getpid()), object});
  const auto planted = run_as_other_user([&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    return fd >= 0 ? 0 : 1;
  });
  if (!planted) GTEST_SKIP() << planted.error();
  ASSERT_EQ(*planted, 0);

  {
    Refinery refinery({{"VELKOR_TEST_ARENA_OBJECT", object}});
    const auto warning = lines_with(refinery.out(), "[WARNING] Arena initialization failed: ");
    ASSERT_EQ(warning.size(), 1u) << refinery.out();
    EXPECT_THAT(warning[0], HasSubstr("Arena object " + object +
                                      " not adopted: it belongs to uid "));
    Client client;
    const UniqueFd data = memfd_with(sample_csv());
    const auto reply = client.with_handle("Analyze", data.get(), "temperature");
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_THAT(reply.text(), ::testing::StartsWith("{\"total_rows\":40,"));
    // The planted object was left as it was: the refinery neither sized nor removed it.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }
}

}  // namespace
}  // namespace velkor::testing::bus
