// The arena publisher: records and bytes as another process sees them, wrap rules, failures,
// log lines and the drop.
#include "shm_publisher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/arena_names.h"
#include "support/fd_count.h"
#include "support/foreign_arena.h"
#include "support/line_process.h"
#include "support/log_capture.h"
#include "shm_subscriber.h"
#include "velkor_protocol/arena_service.h"

namespace velkor::refinery {
namespace {

using velkor::testing::LineProcess;
using velkor::testing::LogCapture;
using velkor::testing::service_segment;
using velkor::testing::shm_exists;

using arena::ArenaHeader;
using arena::PayloadType;

// The arena is 67'108'864 bytes and this length is a multiple of eight, so a result of this length
// leaves the write offset exactly here.
constexpr std::uint64_t kNearEnd = 67'108'848;  // 16 bytes before the end of the arena
// The call tag used by every publication whose tag is not under test.
const arena::CallTag kCall = arena::CallTag::of(":1.5", 9);


// Fresh names for each test, so no test meets another's service or arena.
arena::ArenaNames unique_names() { return velkor::testing::unique_arena_names("publisher"); }

//! A refinery stand-in in a forked process: it builds an ArenaPublisher and publishes on command.
//! Commands and replies are lines on two pipes.
class PublisherProcess {
 public:
  // `process_` is declared before `started_`, so the child runs `serve` before the first line is
  // read. The constructor therefore blocks until the child answers "ready" or "fail".
  explicit PublisherProcess(const arena::ArenaNames& names)
      : process_([&names](int in, int out) { return serve(names, in, out); }),
        started_(process_.read_line()) {}

  //! "ready", or "fail <creation error>".
  [[nodiscard]] const std::string& started() const { return started_; }
  //! Publishes `len` bytes of `fill`; "ok <next seq> <write offset>" or "err <display text>".
  std::string publish(std::uint64_t len, char fill) {
    // The command is "<len> <fill>", which `serve` splits at the blank.
    return process_.command(std::to_string(len) + " " + fill);
  }
  //! Ends the process the way a refinery normally ends: by a signal, dropping nothing.
  void kill_now() { process_.kill_now(); }

 private:
  // This runs in the child. It answers one line per command until the pipe closes or "quit"
  // arrives, and then returns 0.
  static int serve(const arena::ArenaNames& names, int in, int out) {
    const auto reply = [out](const std::string& text) { LineProcess::write_line(out, text); };
    auto publisher = ArenaPublisher::create(names);
    if (!publisher) {
      reply("fail " + publisher.error());
      return 0;
    }
    reply("ready");
    std::string data;
    for (;;) {
      const std::string command = LineProcess::read_line_from(in);
      if (command.empty() || command == "quit") return 0;
      const auto blank = command.find(' ');
      // The digits before the blank give the length, and the one character after it gives the
      // fill. `data` is reused from one command to the next.
      data.assign(std::stoull(command.substr(0, blank)), command[blank + 1]);
      const auto published = publisher->publish(data, PayloadType::JsonResult, kCall);
      // On success the reply carries `next_seq` and `write_offset` as they stand after the
      // publication. This is how the wrap tests read where the next result will go.
      reply(published ? "ok " + std::to_string(publisher->next_seq()) + " " +
                            std::to_string(publisher->write_offset())
                      : "err " + published.error().display());
    }
  }

  LineProcess process_;
  std::string started_;
};

//! Reads the raw records of the data plane's service, as any subscriber of the facility would.
class RecordReader {
 public:
  explicit RecordReader(const arena::ArenaNames& names) {
    // The service is opened or created with the arena's message type, so a reader can exist before
    // any publisher.
    auto service = pubsub::Service::open_or_create(names.service, arena::arena_message_type());
    EXPECT_TRUE(service) << service.error().description();
    service_.emplace(std::move(*service));
    auto subscriber = service_->create_subscriber();
    EXPECT_TRUE(subscriber);
    subscriber_.emplace(std::move(*subscriber));
  }
  //! Every waiting record, oldest first, read from the sample bytes at their wire offsets.
  std::vector<ArenaHeader> drain() {
    std::vector<ArenaHeader> records;
    for (;;) {
      auto sample = subscriber_->take();
      // Draining stops when `take` fails or finds no sample waiting.
      if (!sample || !*sample) return records;
      const std::byte* raw = (*sample)->raw().data();
      ArenaHeader header{};
      // The fields are copied from fixed wire offsets: seq at 16, offset at 24, len at 32, payload
      // type at 40, call tag at 41 (4 bytes) and generation at 45 (3 bytes). Bytes 0 to 15 are not
      // read.
      std::memcpy(&header.seq, raw + 16, 8);
      std::memcpy(&header.offset, raw + 24, 8);
      std::memcpy(&header.len, raw + 32, 8);
      std::memcpy(&header.payload_type, raw + 40, 1);
      std::memcpy(&header.call_tag, raw + 41, 4);
      std::memcpy(&header.generation, raw + 45, 3);
      records.push_back(header);
    }
  }

 private:
  std::optional<pubsub::Service> service_;
  std::optional<pubsub::Subscriber> subscriber_;
};

//! The arena's bytes [offset, offset + len) as another reader maps them.
std::string arena_bytes(const arena::ArenaNames& names, std::uint64_t offset, std::uint64_t len) {
  const Mapping arena_object = velkor::testing::map_arena_object(names);
  // Placeholder text makes a failed mapping show up as a readable mismatch in the comparison.
  if (!arena_object.valid()) return "<no arena mapping>";
  return std::string(static_cast<const char*>(arena_object.data()) + offset, len);
}

//! The record table of an arena object that map_arena_object mapped.
arena::RecordTable records_of(const Mapping& arena_object) {
  // The record table lies directly after the arena's `kArenaSize` data bytes.
  return arena::RecordTable(static_cast<const std::byte*>(arena_object.data()) + arena::kArenaSize);
}

class ArenaPublisherTest : public ::testing::Test {
 protected:
  // The objects are unlinked after each test, including those a killed child left in place.
  void TearDown() override { velkor::testing::unlink_arena_objects(names_); }
  arena::ArenaNames names_ = unique_names();
};

struct Placed {
  std::uint64_t seq, offset, len;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// Reduces records to seq, offset and len for comparison, and checks in passing that each one is a
// JsonResult.
std::vector<Placed> placed(const std::vector<ArenaHeader>& records) {
  std::vector<Placed> result;
  for (const auto& r : records) {
    EXPECT_EQ(r.payload_type, PayloadType::JsonResult);
    result.push_back({r.seq, r.offset, r.len});
  }
  return result;
}

// Lets gtest print a Placed when a comparison fails.
void PrintTo(const Placed& p, std::ostream* os) {
  *os << "{seq " << p.seq << ", offset " << p.offset << ", len " << p.len << "}";
}

TEST_F(ArenaPublisherTest, ConsecutiveResultsLieBehindEachOtherOnEightByteBoundaries) {
  RecordReader reader(names_);
  PublisherProcess refinery(names_);
  ASSERT_EQ(refinery.started(), "ready");
  // 13 bytes go to offset 0, and 13 rounds up to 16. The reply shows the next seq as 1 and the
  // next offset as 16.
  EXPECT_EQ(refinery.publish(13, 'a'), "ok 1 16");
  // 5 bytes go to 16, and 21 rounds up to 24.
  EXPECT_EQ(refinery.publish(5, 'b'), "ok 2 24");
  EXPECT_EQ(placed(reader.drain()), (std::vector<Placed>{{0, 0, 13}, {1, 16, 5}}));
  EXPECT_EQ(arena_bytes(names_, 0, 13), std::string(13, 'a'));
  EXPECT_EQ(arena_bytes(names_, 16, 5), "bbbbb");
}

TEST_F(ArenaPublisherTest, WrapRules) {
  struct Step {
    std::uint64_t len;
    std::string reply;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Placed> records;
  };
  const std::string too_large =
      "err CRITICAL: Systemic seizure: Payload too large for arena: 67108865 > 67108864";
  // Traces: 16 + 20 = 67108868 is 4 past the end, so the result goes to 0 and the offset becomes
  // 24. 67108848 + 16 ends exactly at 67108864. The next byte cannot fit there, so it starts at 0
  // and the offset is 8. A full-arena result cannot start at 8, so it starts at 0. The refused
  // result consumes no seq, so the 3-byte one is seq 1 at 0.
  const Case cases[] = {
      {"a result that would end 4 bytes past the end goes to the start",
       {{kNearEnd, "ok 1 67108848"}, {20, "ok 2 24"}},
       {{0, 0, kNearEnd}, {1, 0, 20}}},
      {"a result that ends exactly at the end is written in place",
       {{kNearEnd, "ok 1 67108848"}, {16, "ok 2 67108864"}, {1, "ok 3 8"}},
       {{0, 0, kNearEnd}, {1, kNearEnd, 16}, {2, 0, 1}}},
      {"a result as large as the arena fits at the start",
       {{8, "ok 1 8"}, {67'108'864, "ok 2 67108864"}},
       {{0, 0, 8}, {1, 0, 67'108'864}}},
      {"a result larger than the arena is refused, sends nothing and resets the offset",
       {{8, "ok 1 8"}, {67'108'865, too_large}, {3, "ok 2 8"}},
       {{0, 0, 8}, {1, 0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh names, so its seq and offset start at zero.
    const arena::ArenaNames names = unique_names();
    {
      // The inner scope ends the child and the reader before the arena is unlinked below.
      RecordReader reader(names);
      PublisherProcess refinery(names);
      ASSERT_EQ(refinery.started(), "ready");
      std::vector<ArenaHeader> records;
      for (const auto& step : c.steps) {
        EXPECT_EQ(refinery.publish(step.len, 'x'), step.reply);
        // Read after each step: the subscriber's queue holds two records.
        for (const auto& r : reader.drain()) records.push_back(r);
      }
      EXPECT_EQ(placed(records), c.records);
    }
    ::shm_unlink(names.arena.c_str());
  }
}

TEST_F(ArenaPublisherTest, CreationFailuresNameTheFailedStep) {
  struct Case {
    const char* what;
    arena::ArenaNames names;
    std::string prefix;
  };
  const Case cases[] = {
      {"service name the facility cannot hold", {"bad/name", names_.arena},
       "Invalid Arena service name: invalid service name: "},
      {"arena that cannot be created", {names_.service, "/no/such/place"},
       "shm_open failed: Invalid argument (os error 22)"},
  };
  // The descriptor count is taken before both failing creations, to show that neither keeps one.
  const std::size_t fds_before = testing::open_fd_count();
  for (const auto& c : cases) {
    // In the second case the service step succeeds and the arena step then fails. The check below
    // shows that the service segment it made was removed again.
    const auto created = ArenaPublisher::create(c.names);
    ASSERT_FALSE(created) << c.what;
    EXPECT_TRUE(created.error().starts_with(c.prefix)) << created.error();
    // Whatever was opened on the way was released again.
    EXPECT_FALSE(shm_exists(service_segment(names_))) << c.what;
  }
  EXPECT_EQ(testing::open_fd_count(), fds_before);
}

TEST_F(ArenaPublisherTest, ServiceOfAnotherMessageTypeIsRefused) {
  // A service of a different message type holds the name first.
  auto other = pubsub::Service::open_or_create(names_.service, {"other::Record", 48, 16});
  ASSERT_TRUE(other);
  const auto created = ArenaPublisher::create(names_);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with(
      "Arena service creation failed: the service is not type compatible: "))
      << created.error();
  // The type mismatch stops creation before any arena object is made.
  EXPECT_FALSE(shm_exists(names_.arena));  // failed before the arena step
}

TEST_F(ArenaPublisherTest, ThirdPublisherOnTheServiceIsRefused) {
  PublisherProcess first(names_);
  PublisherProcess second(names_);
  ASSERT_EQ(first.started(), "ready");
  ASSERT_EQ(second.started(), "ready");
  // Two publishers may share the service. The third is refused, with the limit named in the text.
  const auto third = ArenaPublisher::create(names_);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(),
            "Arena publisher creation failed: the service has its maximum number of publishers: "
            "at most 2");
}

TEST_F(ArenaPublisherTest, KilledRefineriesLeaveTheArenaAndNoSlotBehind) {
  RecordReader reader(names_);
  // More restarts than the service has publisher slots.
  for (int run = 0; run < 4; ++run) {
    PublisherProcess refinery(names_);
    ASSERT_EQ(refinery.started(), "ready") << "run " << run;
    // Every run answers "ok 1 8", so the numbering restarts at seq 0 in each process.
    ASSERT_EQ(refinery.publish(4, static_cast<char>('a' + run)), "ok 1 8");
    refinery.kill_now();
    EXPECT_TRUE(shm_exists(names_.arena));
  }
  // Each run starts its numbering afresh and reuses the arena left by the one before.
  const auto records = reader.drain();
  // Only two records are waiting because the subscriber's queue holds two. The last is from run 3,
  // and its fill 'a' + 3 is 'd'.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().seq, 0u);
  EXPECT_EQ(arena_bytes(names_, 0, 4), "dddd");
  // A fifth creation succeeds with no child alive.
  auto publisher = ArenaPublisher::create(names_);
  ASSERT_TRUE(publisher) << publisher.error();
}

TEST_F(ArenaPublisherTest, ReusesAnArenaLeftByAnEarlierRun) {
  {
    // Pre-creates the arena with bytes at offset 100, as an earlier run would leave it.
    const int fd = ::shm_open(names_.arena.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "old bytes", 9, 100), 9);
    ::close(fd);
  }
  auto publisher = ArenaPublisher::create(names_);
  ASSERT_TRUE(publisher) << publisher.error();
  ASSERT_TRUE(publisher->publish(std::string_view("new"), PayloadType::JsonResult, kCall));
  EXPECT_EQ(arena_bytes(names_, 0, 3), "new");
  // Adopting the arena leaves bytes outside the written range as they were.
  EXPECT_EQ(arena_bytes(names_, 100, 9), "old bytes");
}

TEST_F(ArenaPublisherTest, LogLinesAndDrop) {
  LogCapture log("velkor_drell_refinery::shm_publisher");
  const std::size_t fds_before = testing::open_fd_count();
  {
    auto created = ArenaPublisher::create(names_);
    ASSERT_TRUE(created) << created.error();
    // Moving the publisher around must not shut the arena down early.
    std::optional<ArenaPublisher> publisher(std::move(*created));
    ASSERT_TRUE(
        publisher->publish(std::string_view(R"({"total_rows":3})"), PayloadType::JsonResult, kCall));
    ASSERT_TRUE(publisher->publish(std::string_view("{}"), PayloadType::JsonResult, kCall));
    EXPECT_TRUE(shm_exists(names_.arena));
  }
  // The log names the arena without its leading slash.
  const std::string arena_name = names_.arena.substr(1);
  // The first payload, {"total_rows":3}, is 16 bytes long. Since 16 is already a multiple of
  // eight, the second record starts at 16.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[ARENA] Publisher initialized. Arena: " + arena_name + " (64 MB), Service: " +
                    names_.service,
                "[ARENA] Published seq=0, offset=0, len=16, type=JsonResult. Zero kernel copies.",
                "[ARENA] Published seq=1, offset=16, len=2, type=JsonResult. Zero kernel copies.",
                "[ARENA] Publisher shut down. Arena unlinked.",
            }));
  // Dropping the creating publisher unlinks the arena and the service segment and closes its
  // descriptors.
  EXPECT_FALSE(shm_exists(names_.arena));
  EXPECT_FALSE(shm_exists(service_segment(names_)));
  EXPECT_EQ(testing::open_fd_count(), fds_before);
}

TEST_F(ArenaPublisherTest, EmptyResultIsARecordOfLengthZero) {
  RecordReader reader(names_);
  auto publisher = ArenaPublisher::create(names_);
  ASSERT_TRUE(publisher) << publisher.error();
  ASSERT_TRUE(publisher->publish(std::string_view("abc"), PayloadType::JsonResult, kCall));
  // "abc" at 0 moves the offset to 8. The empty result is placed at 8 and moves it nowhere.
  ASSERT_TRUE(publisher->publish(std::string_view(""), PayloadType::JsonResult, kCall));
  EXPECT_EQ(publisher->write_offset(), 8u);
  EXPECT_EQ(placed(reader.drain()), (std::vector<Placed>{{0, 0, 3}, {1, 8, 0}}));
}

TEST_F(ArenaPublisherTest, RecordsNameTheCallTheyAnswer) {
  RecordReader reader(names_);
  auto publisher = ArenaPublisher::create(names_);
  ASSERT_TRUE(publisher) << publisher.error();
  const arena::CallTag first = arena::CallTag::of(":1.5", 9);
  const arena::CallTag second = arena::CallTag::of(":1.6", 9);
  ASSERT_TRUE(publisher->publish(std::string_view("a"), PayloadType::JsonResult, first));
  ASSERT_TRUE(publisher->publish(std::string_view("b"), PayloadType::JsonResult, second));
  const auto records = reader.drain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag(), first);
  EXPECT_EQ(records[1].tag(), second);
  // Two records from one publisher carry the same generation bits, while their tags differ.
  EXPECT_EQ(records[0].generation_low_bits(), records[1].generation_low_bits());
}

TEST_F(ArenaPublisherTest, RecordsSentAreKeptInTheArenasRecordTable) {
  RecordReader reader(names_);
  auto publisher = ArenaPublisher::create(names_);
  ASSERT_TRUE(publisher) << publisher.error();
  const Mapping arena_object = velkor::testing::map_arena_object(names_);
  ASSERT_TRUE(arena_object.valid());
  // One lap of the table and one record more.
  constexpr auto kCalls = static_cast<std::uint32_t>(arena::kRecordSlots + 1);
  for (std::uint32_t call = 1; call <= kCalls; ++call) {
    // Each call's payload length and tag are the call number, so the records can be told apart.
    ASSERT_TRUE(publisher->publish(std::string(call, 'x'), PayloadType::JsonResult,
                                   arena::CallTag{call}));
  }
  const auto sent = reader.drain();
  // The subscriber's queue holds two, so only the last two records sent are read back.
  ASSERT_EQ(sent.size(), 2u);
  for (const ArenaHeader& record : sent) {
    const auto kept = records_of(arena_object).find(record.tag());
    ASSERT_TRUE(kept) << record.seq;
    // The kept copy matches the sent header byte for byte.
    EXPECT_EQ(std::memcmp(&*kept, &record, sizeof record), 0) << record.seq;
  }
  // Tag 2 is still kept: only the slot of tag 1 was reused.
  EXPECT_TRUE(records_of(arena_object).find(arena::CallTag{2}));
  // The first record's slot went to the last one.
  EXPECT_EQ(records_of(arena_object).find(arena::CallTag{1}), std::nullopt);

  // A refused publication sends nothing and keeps nothing.
  ASSERT_FALSE(publisher->publish(std::string(arena::kArenaSize + 1, 'x'), PayloadType::JsonResult,
                                  arena::CallTag{kCalls + 1}));
  // The refused publication left nothing in the table.
  EXPECT_EQ(records_of(arena_object).find(arena::CallTag{kCalls + 1}), std::nullopt);

  // A publisher that adopts the arena starts with an empty table.
  auto adopting = ArenaPublisher::create(names_);
  // The table is read through the same mapping as before, so the clearing seen below was done by
  // the new publisher.
  ASSERT_TRUE(adopting) << adopting.error();
  EXPECT_EQ(records_of(arena_object).find(arena::CallTag{kCalls}), std::nullopt);
}

TEST_F(ArenaPublisherTest, ArenaIsCreatedForItsOwnerOnly) {
  // With the umask set to zero, the file's mode comes only from what creation asks for. It is
  // restored right after.
  const mode_t old_mask = ::umask(0);
  auto publisher = ArenaPublisher::create(names_);
  ::umask(old_mask);
  ASSERT_TRUE(publisher) << publisher.error();
  struct stat st {};
  // POSIX shared memory objects appear under /dev/shm on Linux.
  ASSERT_EQ(::stat(("/dev/shm" + names_.arena).c_str(), &st), 0);
  // Read and write for the owner only, and for no one else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ArenaPublisherTest, ArenaThatIsNotOursAloneIsNotAdopted) {
  struct Case {
    const char* what;
    velkor::testing::PlantArena plant;
    std::string error;
  };
  const Case cases[] = {
      {"created by another user, writable by all", velkor::testing::plant_other_users_arena(0),
       " not adopted: it belongs to uid "},
      {"our own, but writable by its group", velkor::testing::plant_arena_with_mode(0660),
       " not adopted: it is writable by others (mode 0660)"},
      {"a symbolic link to a file of ours", velkor::testing::plant_link_to_own_file,
       "shm_open failed: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const arena::ArenaNames names = unique_names();
    const std::string path = "/dev/shm" + names.arena;
    // The cleanup removes the planted arena and the link's `.target` file when each case ends.
    const velkor::testing::ArenaCleanup cleanup(names, {path + ".target"});
    c.plant(path);
    // A plant may skip the test, for instance when it cannot act as another user, and then the
    // whole test returns.
    if (IsSkipped()) return;
    const std::size_t fds_before = testing::open_fd_count();
    {
      LogCapture log("velkor_drell_refinery::shm_publisher");
      const auto created = ArenaPublisher::create(names);
      ASSERT_FALSE(created);
      EXPECT_THAT(created.error(), ::testing::HasSubstr(c.error));
      // A refused arena produces an error and no log line.
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
    EXPECT_EQ(testing::open_fd_count(), fds_before);
    // Left exactly as found: not resized, not removed.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // Only a regular file has its size checked, since `lstat` sees the link itself in the link
    // case. A size of 0 shows it was never resized to the arena size.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 0);
    }
  }
}

TEST_F(ArenaPublisherTest, OnlyThePublisherThatCreatedTheArenaRemovesIt) {
  auto creator = ArenaPublisher::create(names_);
  ASSERT_TRUE(creator) << creator.error();
  {
    LogCapture log("velkor_drell_refinery::shm_publisher");
    {
      // As a second refinery that fails to start while the first one runs.
      auto second = ArenaPublisher::create(names_);
      // The second publisher adopts the arena that the first one created.
      ASSERT_TRUE(second) << second.error();
    }
    // A publisher that did not create the arena leaves it in place when dropped.
    EXPECT_EQ(log.lines().back(),
              "[ARENA] Publisher shut down. Arena left in place: another process created it.");
  }
  ASSERT_TRUE(shm_exists(names_.arena));
  // The running publisher's readers go on as before.
  auto subscriber = hub::ArenaSubscriber::create(names_);
  ASSERT_TRUE(subscriber) << subscriber.error();
  ASSERT_TRUE(creator->publish(std::string_view("still here"), PayloadType::JsonResult, kCall));
  // The record written after the second publisher's drop still reaches the subscriber for `kCall`.
  const auto text = hub::ArenaSubscriber::read_ready(&*subscriber, "SHM_READY", kCall);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "still here");

  // Assigning an error destroys the held publisher. Since it created the arena, the arena is
  // unlinked.
  creator = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(shm_exists(names_.arena));
}

}  // namespace
}  // namespace velkor::refinery
