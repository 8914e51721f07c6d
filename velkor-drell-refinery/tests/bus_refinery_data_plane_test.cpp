// The data plane with the real refinery: concurrent callers each get their own result, a second
// refinery that fails to start leaves the running one's arena alone, and an arena object that
// another user planted is refused in favour of inline replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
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
  int calls = 0, right = 0;
  std::vector<std::string> wrong;  // results of another data set, or unexpected failures
};

// The callers call at once, but none runs more than a round of calls ahead of the others, so
// that fewer results than the record table holds (arena::kRecordSlots) come between a call's
// reply and the caller's read: every result can be found, on any machine, and must be its own.
TEST(DataPlane, ConcurrentCallersEachReadTheirOwnResult) {
  Refinery refinery({{"SPDLOG_LEVEL", "velkor_drell_refinery=error"}}, /*expect_live=*/false);
  ASSERT_TRUE(refinery.wait_name_owned()) << refinery.err();
  constexpr int kCalls = 200;
  constexpr int kRound = 20;
  std::vector<Caller> callers = {Caller(20), Caller(30), Caller(45)};
  // Between a caller's reply and its read, the two others publish at most a round each.
  static_assert(2 * kRound < arena::kRecordSlots);
  static_assert(kCalls % kRound == 0);
  std::barrier round_over(static_cast<std::ptrdiff_t>(callers.size()));
  std::vector<std::jthread> threads;
  for (auto& caller : callers) {
    threads.emplace_back([&refinery, &caller, &round_over] {
      Client client;
      auto subscriber = hub::ArenaSubscriber::create(names_of(refinery));
      if (!subscriber) caller.wrong.push_back("no subscriber: " + subscriber.error());
      const UniqueFd data = memfd_with(sample_csv(static_cast<int>(caller.rows)));
      for (int i = 0; i < kCalls; ++i) {
        // A caller that cannot call still takes its part in every round.
        if (i % kRound == 0 && i > 0) round_over.arrive_and_wait();
        if (!subscriber) continue;
        const auto reply = client.with_handle("Analyze", data.get(), "temperature");
        ++caller.calls;
        if (!reply.ok()) {
          caller.wrong.push_back(reply.error);
          continue;
        }
        const auto text = hub::ArenaSubscriber::read_ready(&*subscriber, reply.text(), reply.call);
        if (!text) {
          caller.wrong.push_back(text.error().display());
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
  threads.clear();  // joins
  for (const auto& caller : callers) {
    SCOPED_TRACE(std::to_string(caller.rows) + " rows");
    EXPECT_EQ(caller.calls, kCalls);
    EXPECT_THAT(caller.wrong, ::testing::IsEmpty());
    EXPECT_EQ(caller.right, kCalls);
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
