// The arena subscriber against a stand-in refinery in another process that writes the arena and
// sends records of its own choosing, including ones that point outside the arena.
#include "shm_subscriber.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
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
#include "velkor_protocol/arena_service.h"

namespace velkor::hub {
namespace {

using velkor::testing::LineProcess;
using velkor::testing::LogCapture;
using velkor::testing::service_segment;
using velkor::testing::shm_exists;

using arena::ArenaHeader;
using arena::kArenaSize;
using arena::PayloadType;

// Drives the arena subscriber against a refinery process forked by FakeRefinery, which writes
// bytes into a shared-memory arena and sends records over a pub/sub service when told to by text
// commands, one per line. Each test makes its own arena names, starts that process, creates
// subscribers on the same names, and checks what receive(), receive_latest(), read_ready() and
// read_call_result() return. It also checks which log lines they emit and which errors they name.
// The refinery must answer "ready" before a subscriber is created, because create() fails while
// the arena object is absent. Arena objects are removed by name through TearDown, ArenaCleanup or
// a direct unlink.
constexpr std::string_view kLogTarget = "velkor_hub::shm_subscriber";


// Called once per fixture and once per table case, so each of those cases works on its own pair of
// service and arena names.
arena::ArenaNames unique_names() { return velkor::testing::unique_arena_names("subscriber"); }

//! A refinery stand-in in a forked process: it creates the arena with `arena_len` bytes and a
//! publisher on the service, then on command writes bytes and sends any record.
class FakeRefinery {
 public:
  //! Where a record goes: to the queue only (as a publisher without a record table sends it),
  //! to the arena's record table as well (as ours does), or to the table only (its notice was
  //! never sent).
  enum class Delivery { Queue, QueueAndTable, TableOnly };

  // Forks the process that runs serve() and blocks until its first line arrives. A setup failure
  // answers with a reason such as "no arena" instead of "ready", and the expectation reports that
  // text.
  FakeRefinery(const arena::ArenaNames& names, std::uint64_t arena_len = arena::kArenaObjectSize)
      : process_([&names, arena_len](int in, int out) { return serve(names, arena_len, in, out); }) {
    // Waiting here makes every later subscribe() come after the arena object exists;
    // StartedBeforeTheArenaExists shows create() fails without it.
    EXPECT_EQ(process_.read_line(), "ready");
  }

  //! Writes `bytes` at `offset` and sends the record that describes them, tagged with `call`.
  void publish(std::uint64_t offset, std::string_view bytes, std::uint64_t seq = 0,
               arena::CallTag call = {}, Delivery delivery = Delivery::Queue) {
    // The record's length is the byte count, so a published record always describes exactly the
    // bytes written for it.
    send_record(seq, offset, bytes.size(), bytes, call, delivery);
  }
  //! Sends a record as given; `bytes`, if any, are written at `offset` first.
  void send_record(std::uint64_t seq, std::uint64_t offset, std::uint64_t len,
                   std::string_view bytes = {}, arena::CallTag call = {},
                   Delivery delivery = Delivery::Queue) {
    // Hex-encodes the bytes, high nibble first, so any byte, NUL included, survives the
    // space-separated line. A byte of 171 becomes "ab", since 171 >> 4 is 10 and 171 & 15 is 11.
    std::string hex;
    for (const unsigned char c : bytes) {
      static constexpr char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    // The command is "rec seq offset len call hex delivery". No bytes are sent as "-", because an
    // empty word would shift the later fields when serve() reads them with >>. The delivery goes
    // as its enum index: 0 Queue, 1 QueueAndTable, 2 TableOnly.
    EXPECT_EQ(process_.command("rec " + std::to_string(seq) + " " + std::to_string(offset) + " " +
                              std::to_string(len) + " " + std::to_string(call.value) + " " +
                              (hex.empty() ? "-" : hex) + " " +
                              std::to_string(static_cast<int>(delivery))),
              "ok");
  }
  //! Stores the write frontier, as a publisher does before it writes more bytes.
  void move_frontier(std::uint64_t frontier) {
    // The child stores the value at kFrontierOffset in the arena. The record-table case moves it
    // so that a record found in the table counts as overwritten.
    EXPECT_EQ(process_.command("frontier " + std::to_string(frontier)), "ok");
  }
  //! Gives the arena object its full length, the control page included.
  void grow() { EXPECT_EQ(process_.command("grow"), "ok"); }
  // Ends the child while its arena object stays behind, which
  // ArenaOfAKilledRefineryServesTheNextOne relies on.
  void kill_now() { process_.kill_now(); }

 private:
  // Runs in the child. It sets up the arena and a publisher, answers "ready", then handles one
  // command per line. Any verb other than grow, frontier or rec returns 0 and ends it. Each setup
  // failure answers with its reason and returns 1.
  static int serve(const arena::ArenaNames& names, std::uint64_t arena_len, int in, int out) {
    const auto reply = [out](const std::string& text) { LineProcess::write_line(out, text); };
    const int fd = ::shm_open(names.arena.c_str(), O_RDWR | O_CREAT, 0600);
    // The object gets arena_len bytes, which may be fewer than the mapping below. This leaves part
    // of the mapping with no object behind it, as in
    // ArenaShorterThanItsMappingIsNeverReadPastItsEnd.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(arena_len)) != 0) return reply("no arena"), 1;
    // Always maps kArenaObjectSize, whatever arena_len is. Touching a mapped page past the
    // object's end would fault, so the tests write only inside the object until grow().
    auto* base = static_cast<char*>(
        ::mmap(nullptr, arena::kArenaObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // Both processes open or create the service with the arena message type, so either one may
    // come first.
    auto service = pubsub::Service::open_or_create(names.service, arena::arena_message_type());
    if (base == MAP_FAILED || !service) return reply("no service"), 1;
    auto publisher = service->create_publisher();
    if (!publisher) return reply("no publisher"), 1;
    reply("ready");
    for (;;) {
      std::istringstream words(LineProcess::read_line_from(in));
      std::string verb;
      words >> verb;
      if (verb == "grow") {
        // Makes the object as long as the mapping, so every mapped byte, the record table
        // included, is backed.
        reply(::ftruncate(fd, static_cast<off_t>(arena::kArenaObjectSize)) == 0 ? "ok" : "failed");
        continue;
      }
      if (verb == "frontier") {
        std::uint64_t frontier = 0;
        words >> frontier;
        // An atomic store, so the subscriber, which reads this word through its own mapping, sees
        // the whole 64-bit value.
        std::atomic_ref<std::uint64_t>(
            *reinterpret_cast<std::uint64_t*>(base + arena::kFrontierOffset))
            .store(frontier);
        reply("ok");
        continue;
      }
      // The parent only sends rec, frontier and grow; any other verb ends the child with status 0.
      if (verb != "rec") return 0;
      ArenaHeader record{};
      std::string hex;
      arena::CallTag call;
      int delivery = 0;
      // Fields arrive in the order send_record writes them. Offset and length are taken as given,
      // with no check, so a record may point anywhere.
      words >> record.seq >> record.offset >> record.len >> call.value >> hex >> delivery;
      // Every record carries JsonResult, which the subscriber's log lines show as type=JsonResult.
      record.payload_type = PayloadType::JsonResult;
      record.set_tag(call);
      // Writes the decoded bytes at record.offset. Out-of-range records in these tests are sent
      // without bytes, so nothing is written outside the object.
      if (hex != "-")
        for (std::size_t i = 0; i < hex.size(); i += 2)
          base[record.offset + i / 2] = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      // Table deliveries also put the record into the table that starts kArenaSize bytes into the
      // mapping. The subscriber can find a record there even when its queue sample was displaced
      // or never sent.
      if (static_cast<Delivery>(delivery) != Delivery::Queue) {
        arena::RecordTable(reinterpret_cast<std::byte*>(base) + kArenaSize).put(record);
      }
      // TableOnly stops before the queue, so such a record can only be found through the table.
      if (static_cast<Delivery>(delivery) == Delivery::TableOnly) {
        reply("ok");
        continue;
      }
      // Each record travels as one loaned sample whose payload starts with the raw ArenaHeader
      // bytes.
      auto loan = publisher->loan();
      if (!loan) return reply("no loan"), 1;
      std::memcpy(loan->payload().data(), &record, sizeof record);
      // A failed send answers "send failed" and the loop goes on, so the parent's "ok" expectation
      // reports the failure.
      reply(publisher->send(std::move(*loan)) ? "ok" : "send failed");
    }
  }

  // Owns the child process; the commands above go through its line pipes.
  LineProcess process_;
};

// Gives each test one set of arena names and unlinks those objects afterwards, so a later test
// does not find a stale arena or service.
class ArenaSubscriberTest : public ::testing::Test {
 protected:
  void TearDown() override { velkor::testing::unlink_arena_objects(names_); }
  // Creates a subscriber on the fixture's names and reports the creation error text through the
  // expectation if it fails.
  ArenaSubscriber subscribe() {
    auto subscriber = ArenaSubscriber::create(names_);
    EXPECT_TRUE(subscriber) << subscriber.error();
    return std::move(*subscriber);
  }
  arena::ArenaNames names_ = unique_names();
};

// Builds the seizure text expected for a record whose range passes the arena's end. The size in it
// is the fixed arena size the subscriber reports.
std::string out_of_bounds(std::uint64_t offset, std::uint64_t len) {
  return "CRITICAL: Systemic seizure: Arena header out of bounds: offset=" +
         std::to_string(offset) + ", length=" + std::to_string(len) + ", arena_size=67108864";
}

// No refinery is started, so opening the arena read-only fails. The checks show that the failed
// create() leaves no service segment and no extra descriptor behind.
TEST_F(ArenaSubscriberTest, StartedBeforeTheArenaExists) {
  const std::size_t fds_before = testing::open_fd_count();
  const auto created = ArenaSubscriber::create(names_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(),
            "shm_open (RO) failed: No such file or directory (os error 2). Arena may not be "
            "created yet.");
  // The service it created on the way is released again, and nothing stays open.
  EXPECT_FALSE(shm_exists(service_segment(names_)));
  EXPECT_EQ(testing::open_fd_count(), fds_before);
}

// Each failing step names itself: a ninth subscriber past the service's limit of eight, a
// malformed service name, and an existing service of another message type.
TEST_F(ArenaSubscriberTest, ServiceFailuresNameTheFailedStep) {
  FakeRefinery refinery(names_);
  std::vector<ArenaSubscriber> subscribers;
  for (int i = 0; i < 8; ++i) subscribers.push_back(subscribe());
  const auto ninth = ArenaSubscriber::create(names_);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(),
            "Arena subscriber creation failed: the service has its maximum number of "
            "subscribers: at most 8");

  // The slash makes only the service name invalid; the arena name is the fixture's valid one.
  const auto bad_name = ArenaSubscriber::create({"bad/name", names_.arena});
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().starts_with("Invalid Arena service name: invalid service name: "));

  const arena::ArenaNames other = unique_names();
  // Creates a service of another message type under fresh names, so the type is the only mismatch
  // the subscriber meets.
  auto foreign = pubsub::Service::open_or_create(other.service, {"other::Record", 48, 16});
  ASSERT_TRUE(foreign);
  const auto mismatch = ArenaSubscriber::create({other.service, names_.arena});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(
      mismatch.error().starts_with("Arena service open failed: the service is not type compatible"))
      << mismatch.error();
}

// Publishes 16 bytes of JSON at offset 0 and an empty record at 16, then reads three times. The
// inner scope ends the subscriber so its shutdown line is logged before the lines are compared.
TEST_F(ArenaSubscriberTest, ReceivesRecordsFromAnotherProcessWithItsLogLines) {
  FakeRefinery refinery(names_);
  LogCapture log(kLogTarget);
  {
    ArenaSubscriber subscriber = subscribe();
    refinery.publish(0, R"({"total_rows":2})", 0);
    // An empty record is still a result: receive() yields an empty string, not nullopt, which only
    // means nothing is waiting.
    refinery.publish(16, "", 1);
    auto first = subscriber.receive();
    auto empty = subscriber.receive();
    auto none = subscriber.receive();
    ASSERT_TRUE(first && empty && none);
    EXPECT_EQ(*first, std::optional<std::string>(R"({"total_rows":2})"));
    EXPECT_EQ(*empty, std::optional<std::string>(""));
    EXPECT_EQ(*none, std::nullopt);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ARENA] Subscriber initialized. Arena mapped (RO): 64 MB. Service: " +
                                 names_.service,
                             "[ARENA] Received seq=0, len=16, type=JsonResult. Direct shm read.",
                             "[ARENA] Received seq=1, len=0, type=JsonResult. Direct shm read.",
                             "[ARENA] Subscriber shut down. Arena unmapped.",
                         }));
  // The arena belongs to the refinery: the subscriber never unlinks it.
  EXPECT_TRUE(shm_exists(names_.arena));
}

// Each case has its own names and refinery, so no queue history carries over. The arena is
// unlinked only after the refinery's scope has ended.
TEST_F(ArenaSubscriberTest, WhichRecordIsRead) {
  struct Case {
    const char* what;
    bool publish_before_subscribing;
    std::vector<std::string> published;
    std::vector<std::string> received;  // successive receive() results until nothing
  };
  const Case cases[] = {
      {"a late subscriber gets the last record sent before it connected", true, {"A", "B"}, {"B"}},
      {"the queue keeps two records and a third displaces the oldest", false, {"A", "B", "C"},
       {"B", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const arena::ArenaNames names = unique_names();
    {
      FakeRefinery refinery(names);
      std::optional<ArenaSubscriber> subscriber;
      // Subscribing first puts every later record in this subscriber's queue. Subscribing
      // afterwards leaves only what the service keeps for a subscriber that joins late.
      if (!c.publish_before_subscribing) subscriber.emplace(*ArenaSubscriber::create(names));
      std::uint64_t seq = 0;
      // Records go at offsets 0, 8 and 16 for seq 0, 1 and 2, each one-letter payload in its own
      // 8-byte slot.
      for (const auto& text : c.published) refinery.publish(8 * seq, text, seq), ++seq;
      if (c.publish_before_subscribing) subscriber.emplace(*ArenaSubscriber::create(names));
      std::vector<std::string> received;
      // Reads until receive() yields an empty optional; an error ends the case.
      for (;;) {
        auto next = subscriber->receive();
        ASSERT_TRUE(next) << next.error().display();
        if (!*next) break;
        received.push_back(**next);
      }
      EXPECT_EQ(received, c.received);
    }
    ::shm_unlink(names.arena.c_str());
  }
}

// Both tags share the second argument and differ only in the first. The "same caller's other call"
// case varies the second argument instead.
const arena::CallTag kMine = arena::CallTag::of(":1.7", 41);
const arena::CallTag kTheirs = arena::CallTag::of(":1.9", 41);

// read_call_result must return the text tagged kMine, looking in the queue and in the record
// table. lost tells whether asking again could bring the result back. Records before ours are
// consumed and later ones stay: with "mine" then "theirs", a later receive() still finds "theirs".
TEST_F(ArenaSubscriberTest, ReadReadyTakesOnlyTheCallsOwnRecord) {
  using enum FakeRefinery::Delivery;
  struct Published {
    std::string text;
    arena::CallTag call;
    FakeRefinery::Delivery delivery = Queue;
  };
  struct Case {
    const char* what;
    std::vector<Published> published;  // before the reply is read, oldest first
    std::uint64_t frontier;  // where later writes have reached; 0: nowhere past these records
    std::optional<std::string> text;  // the result, or nothing for `error`
    std::string error;
    bool lost;                      // whether asking again could bring the result back
    std::vector<std::string> left;  // what a later receive() still finds
  };
  const std::string displaced =
      "CRITICAL: Systemic seizure: SHM_READY received but this call's result is no longer "
      "waiting: later results displaced it";
  // Three table deliveries: the queue keeps only two, so "mine" is pushed out of the queue but can
  // still be found in the table.
  const std::vector<Published> mine_then_two_more = {
      {"mine", kMine, QueueAndTable}, {"theirs", kTheirs, QueueAndTable},
      {"more", kTheirs, QueueAndTable}};
  const Case cases[] = {
      {"another caller's result came first", {{"theirs", kTheirs}, {"mine", kMine}}, 0, "mine",
       "", false, {}},
      {"another caller's result came after", {{"mine", kMine}, {"theirs", kTheirs}}, 0, "mine",
       "", false, {"theirs"}},
      {"only other results wait: ours was displaced", {{"theirs", kTheirs}, {"more", kTheirs}}, 0,
       std::nullopt, displaced, true, {}},
      {"the same caller's other call", {{"earlier", arena::CallTag::of(":1.7", 40)}}, 0,
       std::nullopt, displaced, true, {}},
      {"nothing waits", {}, 0, std::nullopt,
       "CRITICAL: Systemic seizure: SHM_READY received but no data in arena", false, {}},
      {"displaced from the queue, found in the record table", mine_then_two_more, 0, "mine", "",
       false, {}},
      {"never queued, found in the record table", {{"mine", kMine, TableOnly}}, 0, "mine", "",
       false, {}},
      {"the record table holds only other calls' results",
       {{"theirs", kTheirs, QueueAndTable}, {"more", kTheirs, QueueAndTable},
        {"most", kTheirs, QueueAndTable}},
       0, std::nullopt, displaced, true, {}},
      {"found in the record table, but its bytes were overwritten", mine_then_two_more,
       arena::frontier_of(1, 1), std::nullopt,
       "CRITICAL: Systemic seizure: Arena result seq=0 is gone: later results have overwritten "
       "its bytes",
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const arena::ArenaNames names = unique_names();
    // ArenaCleanup removes this case's objects when the iteration ends, after the inner scope has
    // ended the refinery and the subscriber.
    const velkor::testing::ArenaCleanup cleanup(names);
    {
      FakeRefinery refinery(names);
      ArenaSubscriber subscriber = *ArenaSubscriber::create(names);
      std::uint64_t seq = 0;
      for (const auto& p : c.published) {
        // Offsets step by 16 per seq, so each payload stays inside its own slot.
        refinery.publish(16 * seq, p.text, seq, p.call, p.delivery);
        ++seq;
      }
      // Zero leaves the frontier as the freshly created object holds it; otherwise the later
      // writes are made to pass these records.
      if (c.frontier != 0) refinery.move_frontier(c.frontier);
      // A static call taking a pointer; ReadReadyOutcomes passes an empty optional to cover the
      // case with no subscriber.
      const auto text = ArenaSubscriber::read_call_result(&subscriber, "SHM_READY", kMine);
      if (c.text) {
        ASSERT_TRUE(text) << text.error().error.display();
        EXPECT_EQ(*text, *c.text);
      } else {
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().error.display(), c.error);
        EXPECT_EQ(text.error().lost, c.lost);
      }
      // Drains what is left, showing which records read_call_result consumed and which it left for
      // later readers.
      std::vector<std::string> left;
      while (auto next = subscriber.receive()) {
        if (!*next) break;
        left.push_back(**next);
      }
      EXPECT_EQ(left, c.left);
    }
  }
}

// The other call's record points at kArenaSize with length 1, which receive() would refuse as out
// of bounds. read_ready skips it by tag first and logs only the skip.
TEST_F(ArenaSubscriberTest, SkippedRecordsAreLoggedAndNeverCopied) {
  FakeRefinery refinery(names_);
  ArenaSubscriber subscriber = subscribe();
  LogCapture log(kLogTarget);
  // Another call's record may point anywhere: it is not ours, so it is not even bounds-checked.
  refinery.send_record(4, kArenaSize, 1, {}, kTheirs);
  refinery.publish(8, "mine", 5, kMine);
  // read_ready returns the error itself, while read_call_result wraps it with the lost flag.
  const auto text = ArenaSubscriber::read_ready(&subscriber, "SHM_READY", kMine);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "mine");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ARENA] Skipped seq=4: the result of another call.",
                             "[ARENA] Received seq=5, len=4, type=JsonResult. Direct shm read.",
                         }));
}

// Each range is checked through receive(). Out-of-range records are sent without bytes, so the
// child never writes outside the arena.
TEST_F(ArenaSubscriberTest, BoundsCheckCannotBeFooledByWrapAround) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset, len;
    bool in_bounds;
  };
  // Likewise 8 + kMax wraps to 7 and kMax + kMax to kMax - 1, so each sum alone would look in
  // range.
  const Case cases[] = {
      {kArenaSize - 10, 10, true},  // ends exactly at the end
      {kArenaSize, 0, true},
      {kArenaSize - 10, 11, false},
      {kMax - 7, 16, false},  // offset + len wraps to 8
      {8, kMax, false},
      {kArenaSize + 1, 0, false},
      {kMax, kMax, false},
  };
  FakeRefinery refinery(names_);
  ArenaSubscriber subscriber = subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.len));
    if (c.in_bounds) {
      // In-range cases write len bytes of 'z' at offset; the first case ends on the arena's last
      // byte.
      refinery.publish(c.offset, std::string(c.len, 'z'));
    } else {
      refinery.send_record(0, c.offset, c.len);
    }
    auto received = subscriber.receive();
    if (c.in_bounds) {
      ASSERT_TRUE(received) << received.error().display();
      EXPECT_EQ(*received, std::optional<std::string>(std::string(c.len, 'z')));
    } else {
      ASSERT_FALSE(received);
      EXPECT_EQ(received.error().display(), out_of_bounds(c.offset, c.len));
    }
  }
  // Every refused sample went back: more refusals than the subscriber may hold did not block it.
  refinery.publish(0, "after");
  auto after = subscriber.receive();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::optional<std::string>("after"));
}

// The first record is out of bounds, so receive_latest fails there without consuming the record
// behind it. The next call then yields "behind".
TEST_F(ArenaSubscriberTest, LatestStopsAtTheFirstFailureAndLeavesTheRest) {
  FakeRefinery refinery(names_);
  ArenaSubscriber subscriber = subscribe();
  refinery.send_record(0, kArenaSize, 1);
  refinery.publish(0, "behind", 1);
  const auto latest = subscriber.receive_latest();
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().display(), out_of_bounds(kArenaSize, 1));
  const auto rest = subscriber.receive_latest();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::optional<std::string>("behind"));
}

TEST_F(ArenaSubscriberTest, ReadReadyOutcomes) {
  FakeRefinery refinery(names_);
  ArenaSubscriber subscriber = subscribe();

  // Any other reply is the analytics text itself, and the subscription stays untouched.
  refinery.publish(0, "waiting", 0, kMine);
  // Only the exact text SHM_READY triggers an arena read. A trailing newline, lower case, a
  // leading space or an empty reply each come back unchanged, and the waiting record stays for the
  // call below.
  for (const std::string_view reply : {std::string_view(R"({"total_rows":1})"),
                                       std::string_view("SHM_READY\n"), std::string_view("shm_ready"),
                                       std::string_view(" SHM_READY"), std::string_view("")}) {
    const auto text = ArenaSubscriber::read_ready(&subscriber, reply, kMine);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, reply);
  }
  const auto waiting = ArenaSubscriber::read_ready(&subscriber, "SHM_READY", kMine);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, "waiting");

  struct Failure {
    const char* what;
    std::string payload;  // published first unless empty
    bool with_subscriber;
    ServiceError::Kind kind;
    std::string display;
  };
  const Failure failures[] = {
      {"no subscriber", "", false, ServiceError::Kind::SystemicSeizure,
       "CRITICAL: Systemic seizure: SHM_READY received but no Arena subscriber available"},
      {"nothing waiting", "", true, ServiceError::Kind::SystemicSeizure,
       "CRITICAL: Systemic seizure: SHM_READY received but no data in arena"},
      {"payload not UTF-8", std::string("{\"a\":\"\xC3\x28\"}"), true, ServiceError::Kind::Codec,
       "GVariant codec error: Arena payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 6"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    // Tagged kMine, so the call reaches the payload check and fails with a codec error, not a
    // seizure.
    if (!f.payload.empty()) refinery.publish(0, f.payload, 0, kMine);
    // Passing this empty optional covers the reply that arrives when no subscriber exists.
    std::optional<ArenaSubscriber> absent;
    const auto result = f.with_subscriber
                            ? ArenaSubscriber::read_call_result(&subscriber, "SHM_READY", kMine)
                            : ArenaSubscriber::read_call_result(absent, "SHM_READY", kMine);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), f.kind);
    EXPECT_EQ(result.error().error.display(), f.display);
    // Asking the refinery again would not mend any of these.
    EXPECT_FALSE(result.error().lost);
    // A refused payload is gone from the queue all the same.
    auto left = subscriber.receive();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::nullopt);
  }
}

// utf8_error yields nullopt for valid input, an embedded NUL included. Otherwise it names the
// length and start index of the first bad sequence, with a separate text for a sequence cut short
// at the end.
TEST(Utf8Error, DescribesTheFirstInvalidSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain {\"json\": 1}", std::nullopt},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"x\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {std::string("nul\0ok", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

TEST_F(ArenaSubscriberTest, ArenaShorterThanItsMappingIsNeverReadPastItsEnd) {
  // As between the refinery's creation of the object and its setting of the length: the
  // mapping reaches past the object's end, and a touch there would kill the hub.
  FakeRefinery refinery(names_, 4096);
  ArenaSubscriber subscriber = subscribe();
  // Bytes inside the object as well: without the control page their state cannot be known.
  refinery.publish(0, "inside");
  refinery.send_record(1, 8192, 4);
  // Both records are refused, the one inside the object as well. Each message carries its offset
  // and ends with the object's size, 4096.
  for (const char* offset : {"0", "8192"}) {
    auto refused = subscriber.receive();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(),
                ::testing::StartsWith(std::string("CRITICAL: Systemic seizure: Arena object too "
                                                  "short to read from: offset=") + offset));
    EXPECT_THAT(refused.error().display(), ::testing::EndsWith(", object_size=4096"));
  }

  // Once the object has its full length the same places are readable.
  refinery.grow();
  refinery.publish(8192, "late");
  auto late = subscriber.receive();
  ASSERT_TRUE(late) << late.error().display();
  EXPECT_EQ(*late, std::optional<std::string>("late"));
}

// Each case plants a file at the arena's /dev/shm path before create(). A plant may skip the test,
// and the loop then returns. create() must fail for the named reason and leave the descriptor
// count unchanged.
TEST_F(ArenaSubscriberTest, ArenaThatIsNotOursAloneIsRefused) {
  struct Case {
    const char* what;
    velkor::testing::PlantArena plant;
    std::string error;
  };
  const Case cases[] = {
      {"created by another user, writable by all",
       velkor::testing::plant_other_users_arena(arena::kArenaObjectSize),
       "refused: it belongs to uid "},
      {"our own, but writable by others", velkor::testing::plant_arena_with_mode(0622),
       "refused: it is writable by others (mode 0622)"},
      {"a symbolic link to our own", velkor::testing::plant_link_to_own_file,
       "shm_open (RO) failed: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const arena::ArenaNames names = unique_names();
    // Concatenated directly, so it relies on the arena name carrying its own leading slash.
    const std::string path = "/dev/shm" + names.arena;
    // Also removes the link target that plant_link_to_own_file leaves beside the arena.
    const velkor::testing::ArenaCleanup cleanup(names, {path + ".target"});
    c.plant(path);
    if (IsSkipped()) return;
    const std::size_t fds_before = testing::open_fd_count();
    const auto created = ArenaSubscriber::create(names);
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(testing::open_fd_count(), fds_before);
  }
}

// The killed refinery's arena object remains. A new subscriber finds no queued record, and a
// restarted refinery on the same names then serves read_ready.
TEST_F(ArenaSubscriberTest, ArenaOfAKilledRefineryServesTheNextOne) {
  {
    FakeRefinery killed(names_);
    killed.publish(0, "stale");
    killed.kill_now();
  }
  ASSERT_TRUE(shm_exists(names_.arena));
  ArenaSubscriber subscriber = subscribe();
  // The dead publisher's history went with it.
  auto nothing = subscriber.receive();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  FakeRefinery restarted(names_);
  restarted.publish(0, "fresh", 0, kMine);
  const auto text = ArenaSubscriber::read_ready(&subscriber, "SHM_READY", kMine);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "fresh");
}

// The subscriber is moved into an optional, and both objects are destroyed at the end of the
// scope. The descriptor count and eight fresh subscribers show that the mapping, descriptor and
// service slot were all released.
TEST_F(ArenaSubscriberTest, DropReleasesMappingDescriptorAndRegistration) {
  FakeRefinery refinery(names_);
  const std::size_t fds_before = testing::open_fd_count();
  {
    ArenaSubscriber subscriber = subscribe();
    std::optional<ArenaSubscriber> moved(std::move(subscriber));
  }
  EXPECT_EQ(testing::open_fd_count(), fds_before);
  // All 8 subscriber slots are free again.
  std::vector<ArenaSubscriber> subscribers;
  for (int i = 0; i < 8; ++i) subscribers.push_back(subscribe());
}

}  // namespace
}  // namespace velkor::hub
