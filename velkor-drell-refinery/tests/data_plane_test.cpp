// Both sides of the data plane together: a reader never takes bytes that a later publication
// has overwritten (on a wrap, while it copies, or after the arena was removed) as its result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shm_publisher.h"
#include "shm_subscriber.h"
#include "support/arena_names.h"

namespace velkor {
namespace {

using arena::CallTag;
using arena::PayloadType;
using hub::ArenaSubscriber;
using refinery::ArenaPublisher;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string overwritten(std::uint64_t seq) {
  return "CRITICAL: Systemic seizure: Arena result seq=" + std::to_string(seq) +
         " is gone: later results have overwritten its bytes";
}

//! A publisher and a subscriber on data-plane names of their own.
class DataPlane : public ::testing::Test {
 protected:
  void SetUp() override { open(names_); }
  void TearDown() override {
    subscriber_.reset();
    publisher_.reset();
    for (const auto& names : opened_) testing::unlink_arena_objects(names);
  }
  //! Replaces the pair with a fresh one: a new arena whose first result goes to offset 0.
  void open(const arena::ArenaNames& names) {
    subscriber_.reset();
    publisher_.reset();
    opened_.push_back(names);
    auto created = ArenaPublisher::create(names);
    ASSERT_TRUE(created) << created.error();
    publisher_.emplace(std::move(*created));
    auto subscribed = ArenaSubscriber::create(names);
    ASSERT_TRUE(subscribed) << subscribed.error();
    subscriber_.emplace(std::move(*subscribed));
  }

  arena::ArenaNames names_ = testing::unique_arena_names("dataplane");
  std::vector<arena::ArenaNames> opened_;
  std::optional<ArenaPublisher> publisher_;
  std::optional<ArenaSubscriber> subscriber_;
};

TEST_F(DataPlane, ResultsOverwrittenBeforeTheyAreReadAreGone) {
  struct Case {
    const char* what;
    std::uint64_t before_len;             // published and read first, from offset 0
    std::uint64_t first_len, second_len;  // both published before either is read
    bool first_intact;
  };
  const Case cases[] = {
      {"two 34 MB results in a row: the second wraps over the first", 0, 34 * kMiB, 34 * kMiB,
       false},
      {"a small result behind a large one", 0, 34 * kMiB, 1024, true},
      {"a wrap that covers only the start of the first result", 0, 63 * kMiB, 2 * kMiB, false},
      {"a wrap that ends below the first result", 40 * kMiB, 20 * kMiB, 8 * kMiB, true},
  };
  std::uint32_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(testing::unique_arena_names("dataplane"));
    if (c.before_len != 0) {
      ASSERT_TRUE(publisher_->publish(std::string(c.before_len, '-'), PayloadType::JsonResult,
                                      CallTag{}));
      ASSERT_TRUE(subscriber_->receive());
    }

    const std::string first(c.first_len, 'a'), second(c.second_len, 'b');
    const CallTag first_call{++calls}, second_call{++calls};
    const std::uint64_t first_seq = publisher_->next_seq();
    ASSERT_TRUE(publisher_->publish(first, PayloadType::JsonResult, first_call));
    ASSERT_TRUE(publisher_->publish(second, PayloadType::JsonResult, second_call));

    const auto read_first = ArenaSubscriber::read_ready(&*subscriber_, "SHM_READY", first_call);
    if (c.first_intact) {
      ASSERT_TRUE(read_first) << read_first.error().display();
      EXPECT_TRUE(*read_first == first);
    } else {
      ASSERT_FALSE(read_first);
      EXPECT_EQ(read_first.error().display(), overwritten(first_seq));
    }
    const auto read_second = ArenaSubscriber::read_ready(&*subscriber_, "SHM_READY", second_call);
    ASSERT_TRUE(read_second) << read_second.error().display();
    EXPECT_TRUE(*read_second == second);
  }
}

TEST_F(DataPlane, AResultDisplacedFromTheQueueIsReadFromTheRecordTableUntilItIsLost) {
  struct Case {
    const char* what;
    std::uint64_t len;          // of our result and of each later one
    std::uint64_t later;        // results of other calls published after ours, before we read
    std::string error;          // empty: ours is read whole
  };
  const std::string displaced =
      "CRITICAL: Systemic seizure: SHM_READY received but this call's result is no longer "
      "waiting: later results displaced it";
  const Case cases[] = {
      {"a few later results", 100, 5, ""},
      {"as many later results as the table holds besides ours", 100, arena::kRecordSlots - 1, ""},
      {"one more, whose record takes our slot", 100, arena::kRecordSlots, displaced},
      {"two later results, the first wrapping over our bytes", 34 * kMiB, 2, overwritten(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(testing::unique_arena_names("dataplane"));
    const CallTag mine{1};
    const std::string result(c.len, 'm');
    ASSERT_TRUE(publisher_->publish(result, PayloadType::JsonResult, mine));
    const std::string later(c.len, 'x');
    for (std::uint64_t i = 0; i < c.later; ++i) {
      ASSERT_TRUE(publisher_->publish(later, PayloadType::JsonResult,
                                      CallTag{static_cast<std::uint32_t>(i + 2)}));
    }
    const auto read = ArenaSubscriber::read_call_result(&*subscriber_, "SHM_READY", mine);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().error.display();
      EXPECT_TRUE(*read == result);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().error.display(), c.error);
      EXPECT_TRUE(read.error().lost);
    }
  }
}

TEST_F(DataPlane, ResultOfARemovedArenaIsGone) {
  const CallTag call{7};
  ASSERT_TRUE(publisher_->publish(std::string_view("{}"), PayloadType::JsonResult, call));
  publisher_.reset();  // it created the arena: it unlinks it, and our mapping stays
  const auto text = ArenaSubscriber::read_ready(&*subscriber_, "SHM_READY", call);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), overwritten(0));
}

TEST_F(DataPlane, ARestartedPublisherStartsANewGeneration) {
  const CallTag call{7};
  ASSERT_TRUE(publisher_->publish(std::string(1024, 'a'), PayloadType::JsonResult, call));
  // Another publisher adopts the arena and writes from offset 0 again, as a refinery started
  // after a killed one does; the earlier record is still waiting in our queue.
  auto restarted = ArenaPublisher::create(names_);
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(restarted->publish(std::string(8, 'b'), PayloadType::JsonResult, CallTag{8}));
  const auto text = ArenaSubscriber::read_ready(&*subscriber_, "SHM_READY", call);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), overwritten(0));
}

// The publisher laps the arena while the reader copies: whatever the reader accepts must be one
// result whole, never the front of a newer one glued to the rest of an older one.
TEST_F(DataPlane, ReadsRacingAWritingPublisherAreWholeOrRefused) {
  // Two and a bit per lap: each result lands on the one published two before it, which is
  // what the reader (its queue holds two) is most likely copying at that moment.
  constexpr std::uint64_t kLen = 24 * kMiB;
  constexpr int kResults = 60;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::string result;
    for (int i = 0; i < kResults; ++i) {
      result.assign(kLen, static_cast<char>('A' + i % 26));
      if (!publisher_->publish(result, PayloadType::JsonResult, CallTag{})) break;
      // Now and then a pause, in which the reader can take a result whole.
      if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
  });
  int whole = 0, refused = 0, torn = 0;
  while (!done) {
    auto next = subscriber_->receive();
    if (!next) {
      ++refused;
      continue;
    }
    if (!*next) continue;
    const std::string& bytes = **next;
    if (bytes.size() == kLen && bytes.find_first_not_of(bytes.front()) == std::string::npos) {
      ++whole;
    } else {
      ++torn;
    }
  }
  writer.join();
  EXPECT_EQ(torn, 0) << whole << " whole, " << refused << " refused";
  EXPECT_GT(whole + refused, 0);
}

}  // namespace
}  // namespace velkor
