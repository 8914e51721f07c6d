// The publish-subscribe facility within one process and across forked processes.
#include "pubsub/pubsub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fd/unique_fd.h"
#include "support/hang_guard.h"
#include "support/other_user.h"
#include "support/page_trap.h"

namespace velkor::pubsub {
namespace {

struct Record {
  std::uint64_t value;
  std::uint64_t check;  // ~value: a torn copy shows up as a mismatch
};

MessageType record_type() { return MessageType::of<Record>("test::Record"); }

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "pubsub_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

bool segment_exists(const std::string& name) {
  return std::filesystem::exists("/dev/shm/velkor_pubsub_" + name);
}

Expected<void> send_value(Publisher& publisher, std::uint64_t value) {
  auto loan = publisher.loan();
  if (!loan) return std::unexpected(loan.error());
  new (loan->payload().data()) Record{value, ~value};
  return publisher.send(std::move(*loan));
}

//! Values of every waiting sample, oldest first.
std::vector<std::uint64_t> drain(Subscriber& subscriber) {
  std::vector<std::uint64_t> values;
  for (;;) {
    auto sample = subscriber.take();
    EXPECT_TRUE(sample) << sample.error().description();
    if (!sample || !*sample) return values;
    Record record;
    std::memcpy(&record, (*sample)->payload().data(), sizeof record);
    EXPECT_EQ(record.check, ~record.value);
    values.push_back(record.value);
  }
}

//! Removes what a test left behind, even when it failed half-way.
class PubSub : public ::testing::Test {
 protected:
  void TearDown() override { ::shm_unlink(("/velkor_pubsub_" + name_).c_str()); }
  Service open(const ServiceConfig& config = ServiceConfig::global()) {
    auto service = Service::open_or_create(name_, record_type(), config);
    EXPECT_TRUE(service) << service.error().description();
    return std::move(*service);
  }
  std::string name_ = unique_name();
};

TEST(MessageTypeLayout, SampleIsHeaderPlusPayloadAtSampleAlignment) {
  struct ThirtyTwoAlign8 {
    std::uint64_t a[4];
  };
  struct OneByte {
    char c;
  };
  struct alignas(32) Wide {
    char c[40];
  };
  const auto a = MessageType::of<ThirtyTwoAlign8>("a");
  EXPECT_EQ(a.size, 48u);
  EXPECT_EQ(a.alignment, 16u);
  EXPECT_EQ(a.payload_offset(), 16u);
  const auto b = MessageType::of<OneByte>("b");
  EXPECT_EQ(b.size, 32u);
  EXPECT_EQ(b.alignment, 16u);
  const auto c = MessageType::of<Wide>("c");
  EXPECT_EQ(c.alignment, 32u);
  EXPECT_EQ(c.payload_offset(), 32u);
  EXPECT_EQ(c.size, 96u);
}

TEST(ServiceName, RejectsNamesTheFacilityCannotHold) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"velkor_os_arena", true},
      {std::string(200, 'n'), true},
      {"", false},
      {std::string(201, 'n'), false},
      {"a/b", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
  };
  for (const auto& c : cases) {
    const auto result = validate_service_name(c.name);
    EXPECT_EQ(result.has_value(), c.valid) << c.name.size() << " bytes";
    if (!result) {
      EXPECT_EQ(result.error().code, Error::Code::InvalidServiceName);
      EXPECT_TRUE(result.error().description().starts_with("invalid service name: "));
      EXPECT_FALSE(Service::open_or_create(c.name, record_type()));
    }
  }
}

TEST_F(PubSub, OpeningSideWithAnotherDeclarationIsRefused) {
  Service creator = open();
  struct Case {
    MessageType type;
  };
  const Case cases[] = {
      {{"test::Other", 32, 16}},  // same layout, other name
      {{"test::Record", 48, 16}},  // other size
      {{"test::Record", 64, 32}},  // other alignment
  };
  for (const auto& c : cases) {
    const auto refused = Service::open_or_create(name_, c.type);
    ASSERT_FALSE(refused) << c.type.type_name << " " << c.type.size;
    EXPECT_EQ(refused.error().code, Error::Code::IncompatibleType);
    EXPECT_NE(refused.error().description().find("not type compatible"), std::string::npos);
  }
  // The refusal left the service usable for a matching side.
  EXPECT_TRUE(Service::open_or_create(name_, record_type()));
}

TEST_F(PubSub, DefaultSettingsLimitPortsLoansAndHeldSamples) {
  const ServiceConfig& defaults = ServiceConfig::global();
  EXPECT_EQ(defaults.max_subscribers, 8u);
  EXPECT_EQ(defaults.max_publishers, 2u);
  EXPECT_EQ(defaults.history_size, 1u);
  EXPECT_EQ(defaults.subscriber_queue_capacity, 2u);
  EXPECT_EQ(defaults.subscriber_max_borrowed, 2u);
  EXPECT_EQ(defaults.publisher_max_loans, 2u);

  Service service = open();
  std::vector<Publisher> publishers;
  for (int i = 0; i < 2; ++i) publishers.push_back(std::move(*service.create_publisher()));
  auto third = service.create_publisher();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, Error::Code::ExceedsMaxPublishers);
  publishers.pop_back();  // dropping a port frees its slot
  EXPECT_TRUE(service.create_publisher());

  std::vector<Subscriber> subscribers;
  for (int i = 0; i < 8; ++i) subscribers.push_back(std::move(*service.create_subscriber()));
  auto ninth = service.create_subscriber();
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, Error::Code::ExceedsMaxSubscribers);

  Publisher& publisher = publishers.front();
  auto first = publisher.loan();
  auto second = publisher.loan();
  ASSERT_TRUE(first && second);
  auto refused = publisher.loan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Error::Code::ExceedsMaxLoans);
  { Loan dropped = std::move(*first); }  // an unsent loan goes back when dropped
  EXPECT_TRUE(publisher.loan());

  for (std::uint64_t v = 0; v < 2; ++v) ASSERT_TRUE(send_value(publisher, v));
  Subscriber& subscriber = subscribers.front();
  auto held1 = subscriber.take();
  auto held2 = subscriber.take();
  ASSERT_TRUE(held1 && *held1 && held2 && *held2);
  ASSERT_TRUE(send_value(publisher, 2));
  auto over = subscriber.take();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Error::Code::ExceedsMaxBorrowed);
  held1->reset();  // releasing a sample allows the next take
  EXPECT_EQ(drain(subscriber), std::vector<std::uint64_t>{2});
}

TEST_F(PubSub, QueueDisplacesOldestAndLateSubscriberGetsHistory) {
  Service service = open();
  auto publisher = service.create_publisher();
  auto early = service.create_subscriber();
  ASSERT_TRUE(publisher && early);
  EXPECT_EQ(drain(*early), std::vector<std::uint64_t>{});
  for (std::uint64_t v = 1; v <= 3; ++v) ASSERT_TRUE(send_value(*publisher, v));
  // The publisher never waited: the queue of 2 lost its oldest record.
  EXPECT_EQ(drain(*early), (std::vector<std::uint64_t>{2, 3}));

  auto late = service.create_subscriber();
  ASSERT_TRUE(late);
  EXPECT_EQ(drain(*late), std::vector<std::uint64_t>{3});
  ASSERT_TRUE(send_value(*publisher, 4));
  EXPECT_EQ(drain(*late), std::vector<std::uint64_t>{4});
  EXPECT_EQ(drain(*early), std::vector<std::uint64_t>{4});
}

TEST_F(PubSub, HistoryBelongsToLivePublishersOnly) {
  Service service = open();
  {
    auto gone = service.create_publisher();
    ASSERT_TRUE(gone);
    ASSERT_TRUE(send_value(*gone, 7));
  }
  auto late = service.create_subscriber();
  ASSERT_TRUE(late);
  EXPECT_EQ(drain(*late), std::vector<std::uint64_t>{});
}

TEST_F(PubSub, SampleHeaderNamesTheSendingPublisher) {
  Service service = open();
  auto a = service.create_publisher();
  auto b = service.create_publisher();
  auto subscriber = service.create_subscriber();
  ASSERT_TRUE(a && b && subscriber);
  EXPECT_FALSE(a->id() == b->id());
  ASSERT_TRUE(send_value(*a, 1));
  ASSERT_TRUE(send_value(*b, 2));
  for (const PortId& expected : {a->id(), b->id()}) {
    auto sample = subscriber->take();
    ASSERT_TRUE(sample && *sample);
    EXPECT_TRUE((*sample)->origin() == expected);
    EXPECT_EQ((*sample)->raw().size(), 32u);
    EXPECT_EQ((*sample)->payload().data(), (*sample)->raw().data() + 16);
  }
}

TEST_F(PubSub, LaterOpenerTakesTheCreatorsSettings) {
  ServiceConfig custom;
  custom.max_publishers = 1;
  custom.subscriber_queue_capacity = 4;
  Service creator = open(custom);
  Service opener = open();  // asks for the defaults
  EXPECT_EQ(opener.config().max_publishers, 1u);
  EXPECT_EQ(opener.config().subscriber_queue_capacity, 4u);
  EXPECT_EQ(opener.message_type().type_name, "test::Record");
  auto publisher = creator.create_publisher();
  ASSERT_TRUE(publisher);
  EXPECT_FALSE(opener.create_publisher());
}

TEST_F(PubSub, LastHandleRemovesTheServiceAndANewOneStartsClean) {
  {
    Service first = open();
    Service second = open();
    auto publisher = first.create_publisher();
    ASSERT_TRUE(publisher && send_value(*publisher, 1));
    EXPECT_TRUE(segment_exists(name_));
  }
  EXPECT_FALSE(segment_exists(name_));
  Service fresh = open();
  auto subscriber = fresh.create_subscriber();
  ASSERT_TRUE(subscriber);
  EXPECT_EQ(drain(*subscriber), std::vector<std::uint64_t>{});
}

// ---- across processes -------------------------------------------------------------------------

//! A forked child that runs `body` and exits with its status; killed if still running at the end.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    ready_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(ready_);
  }
  //! Waits for the child's one-byte signal on its pipe: false when another byte came, the child
  //! ended without sending it, or it did not come within the hang guard.
  bool wait_ready(char expected = 'r') {
    pollfd ready{ready_, POLLIN, 0};
    const auto limit = std::chrono::milliseconds(velkor::testing::kHangGuard).count();
    if (::poll(&ready, 1, static_cast<int>(limit)) != 1) return false;
    char byte = 0;
    const ssize_t got = ::read(ready_, &byte, 1);
    pipe_closed_ = got == 0;
    return got == 1 && byte == expected;
  }
  //! After a wait_ready that failed: the child's exit status when it had ended (its pipe was
  //! closed, so it is on its way out), else -2 (it still runs).
  int exit_status_if_ended() { return pipe_closed_ ? wait_exit() : -2; }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  //! Kills the child but leaves it unreaped (a zombie) until this object is dropped.
  void kill_leaving_zombie() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  //! The exit status once the child has ended, -2 while it runs.
  int poll_exit() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -2;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  //! The exit status once the child has ended; -2 when it still runs after the hang guard.
  int wait_exit() {
    int status = -2;
    velkor::testing::eventually([&] { return (status = poll_exit()) != -2; });
    return status;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  bool pipe_closed_ = false;
};

void signal_ready(int fd) { (void)!::write(fd, "r", 1); }

TEST_F(PubSub, SamplesCrossProcesses) {
  Service service = open();
  auto subscriber = service.create_subscriber();
  ASSERT_TRUE(subscriber);
  Child child([&](int) {
    auto opened = Service::open_or_create(name_, record_type());
    if (!opened) return 2;
    auto publisher = opened->create_publisher();
    if (!publisher) return 3;
    for (std::uint64_t v = 10; v < 12; ++v)
      if (!send_value(*publisher, v)) return 4;
    return 0;
  });
  ASSERT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(drain(*subscriber), (std::vector<std::uint64_t>{10, 11}));
}

TEST_F(PubSub, SlotsOfKilledProcessesAreReclaimed) {
  enum class Port { Publisher, Subscriber };
  struct Case {
    Port port;
    bool reaped;  // a killed process whose parent has not waited for it yet is still listed
  };
  ServiceConfig one_each;
  one_each.max_publishers = 1;
  one_each.max_subscribers = 1;
  for (const Case c : {Case{Port::Publisher, true}, Case{Port::Subscriber, true},
                       Case{Port::Publisher, false}, Case{Port::Subscriber, false}}) {
    SCOPED_TRACE(std::string(c.port == Port::Publisher ? "publisher" : "subscriber") +
                 (c.reaped ? ", reaped" : ", not reaped"));
    Service service = open(one_each);
    std::vector<std::unique_ptr<Child>> zombies;
    // A killed process leaves its slot behind, however often that happens.
    for (int round = 0; round < 3; ++round) {
      auto child = std::make_unique<Child>([&](int ready) {
        auto opened = Service::open_or_create(name_, record_type());
        if (!opened) return 2;
        if (c.port == Port::Publisher) {
          auto publisher = opened->create_publisher();
          if (!publisher || !send_value(*publisher, 5)) return 3;
          signal_ready(ready);
          ::pause();
        } else {
          auto subscriber = opened->create_subscriber();
          if (!subscriber) return 3;
          signal_ready(ready);
          ::pause();
        }
        return 0;
      });
      ASSERT_TRUE(child->wait_ready());
      if (c.reaped) {
        child->kill_now();
      } else {
        child->kill_leaving_zombie();
        zombies.push_back(std::move(child));
      }
    }
    if (c.port == Port::Publisher) {
      auto publisher = service.create_publisher();
      ASSERT_TRUE(publisher) << publisher.error().description();
      // The dead publisher's history went with its slot.
      auto subscriber = service.create_subscriber();
      ASSERT_TRUE(subscriber);
      EXPECT_EQ(drain(*subscriber), std::vector<std::uint64_t>{});
    } else {
      auto subscriber = service.create_subscriber();
      ASSERT_TRUE(subscriber) << subscriber.error().description();
    }
  }
}

TEST_F(PubSub, ServiceLeftByAKilledProcessIsReopened) {
  Child child([&](int ready) {
    auto opened = Service::open_or_create(name_, record_type());
    if (!opened) return 2;
    auto publisher = opened->create_publisher();  // kept until the process is killed
    if (!publisher) return 3;
    signal_ready(ready);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  child.kill_now();
  EXPECT_TRUE(segment_exists(name_));
  {
    Service service = open();
    auto a = service.create_publisher();
    auto b = service.create_publisher();
    EXPECT_TRUE(a && b);
  }
  // With the dead registration reclaimed, our drop was the last one.
  EXPECT_FALSE(segment_exists(name_));
}

TEST_F(PubSub, RacingCreatorsAllEndUpOnOneService) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 8; ++i)
    children.push_back(std::make_unique<Child>([&](int ready) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) return 2;
      auto opened = Service::open_or_create(name_, record_type());
      if (!opened) return 3;
      auto subscriber = opened->create_subscriber();  // kept until the process is killed
      if (!subscriber) return 4;
      signal_ready(ready);
      ::pause();
      return 0;
    }));
  ASSERT_EQ(::write(go[1], "gggggggg", 8), 8);  // release them all at once
  for (auto& child : children) ASSERT_TRUE(child->wait_ready());
  ::close(go[0]);
  ::close(go[1]);
  Service service = open();
  auto ninth = service.create_subscriber();
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, Error::Code::ExceedsMaxSubscribers);
}

TEST_F(PubSub, ForeignObjectUnderTheServiceNameIsRefused) {
  const int fd = ::shm_open(("/velkor_pubsub_" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  for (const off_t size : {off_t{0}, off_t{100}, off_t{4096}}) {
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const auto opened = Service::open_or_create(name_, record_type());
    ASSERT_FALSE(opened) << size;
    EXPECT_EQ(opened.error().code, Error::Code::CorruptedSegment);
  }
  ::close(fd);
  EXPECT_TRUE(segment_exists(name_));  // not ours to remove
}

TEST_F(PubSub, SegmentThatIsNotOursAloneIsRefused) {
  const std::string path = "/dev/shm/velkor_pubsub_" + name_;
  std::vector<Service> held;
  struct Case {
    const char* what;
    std::function<void()> plant;
    Error::Code code;
  };
  const Case cases[] = {
      {"a working service of another user, opened up to everyone",
       [&] {
         const auto planted = velkor::testing::run_as_other_user([&] {
           auto service = Service::open_or_create(name_, record_type());
           if (!service || ::chmod(path.c_str(), 0666) != 0) return 1;
           ::_exit(0);  // its registration stays behind, and with it the segment
         });
         if (!planted) GTEST_SKIP() << planted.error();
         ASSERT_EQ(*planted, 0);
       },
       Error::Code::UntrustedSegment},
      {"our own working service, writable by others",
       [&] {
         auto created = Service::open_or_create(name_, record_type());
         ASSERT_TRUE(created);
         held.push_back(std::move(*created));  // keeps the segment for the case
         ASSERT_EQ(::chmod(path.c_str(), 0606), 0);
       },
       Error::Code::UntrustedSegment},
      {"a symbolic link to a segment of ours",
       [&] {
         auto created = Service::open_or_create(name_ + "_target", record_type());
         ASSERT_TRUE(created);
         held.push_back(std::move(*created));
         ASSERT_EQ(::symlink((path + "_target").c_str(), path.c_str()), 0);
       },
       Error::Code::OsFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    if (IsSkipped()) return;
    const auto opened = Service::open_or_create(name_, record_type());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code) << opened.error().description();
    EXPECT_FALSE(remove_service_if_unused(name_));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));  // not ours
    ::unlink(path.c_str());
    ::unlink((path + "_target").c_str());
  }
}

TEST_F(PubSub, ServiceOfKilledUsersCanBeRemovedButNotOneInUse) {
  Child child([&](int ready) {
    auto opened = Service::open_or_create(name_, record_type());
    if (!opened) return 2;
    auto subscriber = opened->create_subscriber();  // kept until the process is killed
    if (!subscriber) return 3;
    signal_ready(ready);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  EXPECT_EQ(remove_service_if_unused(name_).value_or(true), false);  // its user still lives
  EXPECT_TRUE(segment_exists(name_));
  child.kill_now();
  EXPECT_EQ(remove_service_if_unused(name_).value_or(false), true);
  EXPECT_FALSE(segment_exists(name_));
  EXPECT_EQ(remove_service_if_unused(name_).value_or(true), false);  // nothing left to remove
  EXPECT_FALSE(remove_service_if_unused("a/b"));
}

//! This process's mappings of the service's segment.
std::vector<velkor::testing::FileMapping> segment_mappings(const std::string& name) {
  struct stat segment {};
  if (::stat(("/dev/shm/velkor_pubsub_" + name).c_str(), &segment) != 0) return {};
  return velkor::testing::mappings_of_file(segment.st_ino);
}

//! The pages of the one mapping of the service's segment that this process has made since
//! `before` was listed; empty when there is none, or more than one.
std::span<const std::byte> segment_mapping_made_since(
    const std::string& name, const std::vector<velkor::testing::FileMapping>& before) {
  std::span<const std::byte> made;
  for (const auto& mapping : segment_mappings(name)) {
    const bool listed = std::ranges::any_of(
        before, [&](const auto& old) { return old.bytes.data() == mapping.bytes.data(); });
    if (listed) continue;
    if (!made.empty()) return {};
    made = mapping.bytes;
  }
  return made;
}

// A sender killed in the middle of sending leaves the service usable, its lock too. The kill comes
// at varying moments of a sender that keeps sending (any moment must do), and, so that every
// machine kills a sender that holds the lock (one core may always stop it outside), once while it
// is held: with queues long enough that the segment spans pages, the child traps every page but
// the first (where the lock lives) of the mapping its publisher writes through, so its first send
// that stores a sample beyond it stops there, under the lock, and says so before it is killed.
// The child also holds the mapping it inherited from this process, which nobody writes: its own
// is the one that opening the service made.
TEST_F(PubSub, ProcessKilledInTheMiddleOfSendingLeavesAUsableService) {
  ServiceConfig long_queues;
  long_queues.subscriber_queue_capacity = 1024;
  Service service = open(long_queues);
  auto subscriber = service.create_subscriber();
  ASSERT_TRUE(subscriber);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto mapped = segment_mappings(name_);
  ASSERT_EQ(mapped.size(), 1u);
  ASSERT_GT(mapped.front().bytes.size(), page);
  for (int round = 0; round < 21; ++round) {
    const bool holding_the_lock = round == 20;
    SCOPED_TRACE(holding_the_lock ? "while it holds the lock" : "round " + std::to_string(round));
    Child child([&](int ready) {
      const auto inherited = segment_mappings(name_);
      auto opened = Service::open_or_create(name_, record_type());
      if (!opened) return 2;
      auto publisher = opened->create_publisher();
      if (!publisher) return 3;
      std::optional<velkor::testing::PageTrap> trap;
      if (holding_the_lock) {
        const auto own = segment_mapping_made_since(name_, inherited);
        if (own.size() <= page) return 4;
        trap.emplace(own.subspan(page), PROT_READ | PROT_WRITE, [ready] {
          (void)!::write(ready, "l", 1);
          for (;;) ::pause();  // until killed, the sender waiting under the lock
        });
        if (!trap->armed()) return 5;
      }
      signal_ready(ready);
      for (std::uint64_t v = 0;; ++v) (void)send_value(*publisher, v);
    });
    ASSERT_TRUE(child.wait_ready())
        << "the child did not start sending (its exit status, or -2 while it runs: "
        << child.exit_status_if_ended() << ")";
    if (holding_the_lock) {
      ASSERT_TRUE(child.wait_ready('l'))
          << "no send of the child reached the trapped pages of its own mapping";
    } else {
      // Any moment will do: the sleep only varies it from round to round.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    }
    child.kill_now();
    (void)drain(*subscriber);
  }
  auto a = service.create_publisher();
  auto b = service.create_publisher();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(send_value(*a, 99));
  EXPECT_EQ(drain(*subscriber), std::vector<std::uint64_t>{99});
}

// Two publishers of a child process send while this process takes: no sample is torn, and each
// publisher's values only ever rise. The child sends until told to stop, which comes once this
// process has taken many samples of each publisher, so that the taking overlaps the sending on
// any machine.
TEST_F(PubSub, ConcurrentSendersAndTakersNeverTearASample) {
  Service service = open();
  auto subscriber = service.create_subscriber();
  ASSERT_TRUE(subscriber);
  constexpr std::uint64_t kTakesEach = 100;
  int stop_ends[2];
  ASSERT_EQ(::pipe2(stop_ends, O_CLOEXEC), 0);
  velkor::UniqueFd stop_read(stop_ends[0]);
  velkor::UniqueFd stop_write(stop_ends[1]);
  Child child([&](int) {
    stop_write.reset();
    auto opened = Service::open_or_create(name_, record_type());
    if (!opened) return 2;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<Publisher> publishers;
    for (int t = 0; t < 2; ++t) {
      auto publisher = opened->create_publisher();
      if (!publisher) return 3;
      publishers.push_back(std::move(*publisher));
    }
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        for (std::uint64_t i = 1; !stop.load(); ++i)
          if (!send_value(publishers[t], static_cast<std::uint64_t>(t) << 32 | i)) ++failures;
      });
    char byte = 0;
    (void)!::read(stop_read.get(), &byte, 1);
    stop.store(true);
    for (auto& thread : threads) thread.join();
    return failures.load() == 0 ? 0 : 4;
  });
  stop_read.reset();
  std::uint64_t taken[2] = {0, 0};
  std::uint64_t last[2] = {0, 0};
  const auto take_one = [&]() -> bool {
    auto sample = subscriber->take();
    EXPECT_TRUE(sample);
    if (!sample || !*sample) return false;
    Record record;
    std::memcpy(&record, (*sample)->payload().data(), sizeof record);
    EXPECT_EQ(record.check, ~record.value);
    const auto t = record.value >> 32;
    EXPECT_LT(t, 2u);
    if (t >= 2) return false;
    EXPECT_GT(record.value, last[t]);
    last[t] = record.value;
    ++taken[t];
    return true;
  };
  // Taking while both publishers send (an empty queue leaves the processor to them); a child that
  // ends before it is told to has failed.
  const auto give_up = std::chrono::steady_clock::now() + velkor::testing::kHangGuard;
  while ((taken[0] < kTakesEach || taken[1] < kTakesEach) && !HasFailure()) {
    ASSERT_EQ(child.poll_exit(), -2) << "the child ended before it was told to";
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << taken[0] << " and " << taken[1];
    if (!take_one()) std::this_thread::yield();
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::write(stop_write.get(), "s", 1), 1);
  EXPECT_EQ(child.wait_exit(), 0);
  while (take_one()) {
  }
}

}  // namespace
}  // namespace velkor::pubsub
