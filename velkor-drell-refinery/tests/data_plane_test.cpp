// Both sides of the data plane together: a reader never takes bytes that a later publication
// has overwritten (on a wrap, while it copies, or after the arena was removed) as its result.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shm_publisher.h"
#include "shm_subscriber.h"
#include "support/arena_names.h"
#include "support/hang_guard.h"
#include "support/log_watch.h"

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

//! How far each of two threads has got, for the other to wait on: marks only go up.
class Progress {
 public:
  void reach(int mark) {
    {
      const std::lock_guard lock(mutex_);
      reached_ = mark;
    }
    changed_.notify_all();
  }
  //! Ends every wait, now and later: the other thread has stopped.
  void abandon() {
    {
      const std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }
  //! Whether `mark` was reached; false once abandoned, or after a limit that only ends a hang.
  bool wait_for(int mark) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::kHangGuard, [&] { return reached_ >= mark || abandoned_; });
    return reached_ >= mark;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = -1;
  bool abandoned_ = false;
};

// The publisher writes while the reader copies: whatever the reader accepts must be the result
// its record announced, whole, and a result whose bytes are being overwritten is refused. The
// reader stops at its "Received" line (written after its first look at the frontier, right
// before it copies), has the publisher write the next result, and copies once that result's
// bytes have begun to land: every machine runs the same race, however fast its threads.
TEST_F(DataPlane, ReadsRacingAWritingPublisherAreWholeOrRefused) {
  // Each lap of the arena publishes three results:
  //   r: 4 MiB at 0, copied while n is written behind it: whole;
  //   n: 8 MiB at 4 MiB, copied while w, wrapping to the start, is written over it: refused;
  //   w: 62 MiB at 0, overwritten by the next lap's r before it is read: refused, uncopied.
  // A last r ends the run, read while the publisher waits. Every result has a letter of its
  // own, and the byte at kProbe (inside n, and covered by w) shows which one has landed there.
  constexpr int kLaps = 8;
  constexpr int kResults = 3 * kLaps + 1;
  static_assert(kResults <= 26);
  constexpr std::uint64_t kProbe = 5 * kMiB;
  struct Placement {
    std::uint64_t len, offset;
  };
  const Placement placements[] = {{4 * kMiB, 0}, {8 * kMiB, 4 * kMiB}, {62 * kMiB, 0}};
  const auto letter_of = [](int i) { return static_cast<char>('A' + i); };

  // The arena as another reader maps it, to watch the publisher's bytes land.
  const Mapping arena_object = testing::map_arena_object(names_);
  ASSERT_TRUE(arena_object.valid());
  const auto probe = [&] { return static_cast<const volatile char*>(arena_object.data())[kProbe]; };
  // The reader asks for each publication; the publisher says when it has made it.
  Progress asked, published;
  std::thread writer([&] {
    std::string result;
    for (int i = 0; i < kResults && asked.wait_for(i); ++i) {
      const Placement& place = placements[i % 3];
      result.assign(place.len, letter_of(i));
      const auto sent = publisher_->publish(result, PayloadType::JsonResult, CallTag{});
      EXPECT_TRUE(sent) << "result " << i;
      if (!sent) break;
      EXPECT_EQ(publisher_->write_offset(), place.offset + place.len) << "result " << i;
      published.reach(i);
    }
    published.abandon();
  });
  // Whatever way the reader leaves, the writer is let go and joined.
  struct LetGo {
    Progress& asked;
    std::thread& writer;
    ~LetGo() {
      asked.abandon();
      writer.join();
    }
  } const let_go{asked, writer};

  // While result `held` is copied, result `held` + 1 is published and starts to land.
  int held = -1;
  const testing::LogWatch watch("velkor_hub::shm_subscriber", [&](std::string_view message) {
    if (held < 0 || !message.starts_with("[ARENA] Received seq=" + std::to_string(held) + ","))
      return;
    asked.reach(held + 1);
    const char next = letter_of(held + 1);
    const auto limit = std::chrono::steady_clock::now() + testing::kHangGuard;
    while (probe() != next && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_EQ(probe(), next) << "result " << held + 1 << " did not land";
  });
  // Receives result `i` (published by now), holding its copy when `hold` says so.
  const auto receive = [&](int i, bool hold) {
    held = hold ? i : -1;
    auto received = subscriber_->receive();
    held = -1;
    return received;
  };
  const auto expect_whole = [&](int i, const Result<std::optional<std::string>>& received) {
    ASSERT_TRUE(received) << received.error().display();
    ASSERT_TRUE(*received);
    const std::string& bytes = **received;
    const std::uint64_t len = placements[i % 3].len;
    EXPECT_TRUE(bytes.size() == len && bytes.find_first_not_of(letter_of(i)) == std::string::npos)
        << bytes.size() << " bytes, the first " << bytes.substr(0, 8) << ", expected " << len
        << " of " << letter_of(i);
  };
  const auto expect_refused = [&](int i, const Result<std::optional<std::string>>& received) {
    ASSERT_FALSE(received) << (received && *received ? (**received).substr(0, 8) : "nothing");
    EXPECT_EQ(received.error().display(), overwritten(static_cast<std::uint64_t>(i)));
  };

  asked.reach(0);
  for (int lap = 0; lap < kLaps; ++lap) {
    const int r = 3 * lap, n = r + 1, w = r + 2;
    SCOPED_TRACE("lap " + std::to_string(lap));
    ASSERT_TRUE(published.wait_for(r));
    expect_whole(r, receive(r, /*hold=*/true));
    ASSERT_TRUE(published.wait_for(n));
    expect_refused(n, receive(n, /*hold=*/true));
    asked.reach(w + 1);
    ASSERT_TRUE(published.wait_for(w + 1));
    expect_refused(w, receive(w, /*hold=*/false));
  }
  ASSERT_TRUE(published.wait_for(kResults - 1));
  expect_whole(kResults - 1, receive(kResults - 1, /*hold=*/false));
}

}  // namespace
}  // namespace velkor
