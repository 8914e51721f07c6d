// The publish-subscribe facility: one shared-memory segment per service holding its declaration,
// settings, port slots, per-publisher history and per-subscriber queues, guarded by a
// process-shared robust mutex that lives in the segment itself.
#include "pubsub/pubsub.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "fd/os_error.h"
#include "fd/ownership.h"
#include "fd/unique_fd.h"

namespace velkor::pubsub {

namespace {

constexpr std::uint64_t kMagic = 0x5653'5042'5553'0001ULL;  // "VSPBUS" + layout version 1
constexpr std::string_view kSegmentPrefix = "/velkor_pubsub_";
constexpr std::size_t kMaxServiceNameLength = 200;
constexpr std::uint32_t kMaxHandles = 64;
constexpr std::uint32_t kMaxPortsPerKind = 256;
constexpr std::uint32_t kMaxLocalBuffers = 32;  // loans and borrowed samples are bit masks
constexpr std::uint32_t kMaxQueue = 1024;
// Where shm_open keeps its objects on Linux: a segment is prepared under a private name and
// then linked into place, so that nobody ever sees a half-built one.
constexpr std::string_view kShmDirectory = "/dev/shm";

//! Who holds a slot: the process and its start time, so that a reused pid is not taken for
//! the process that died.
struct Owner {
  std::uint32_t in_use;
  std::int32_t pid;
  std::uint64_t start_time;
};

struct PortSlot {
  Owner owner;
  PortId id;
  std::uint32_t head;   // oldest entry of the ring that follows the slot
  std::uint32_t count;  // entries in the ring
};

struct SegmentHeader {
  std::atomic<std::uint64_t> magic;  // written last by the creator
  std::uint64_t total_size;
  pthread_mutex_t mutex;
  char type_name[MessageType::kMaxTypeNameLength + 1];
  std::uint64_t type_size;
  std::uint64_t type_alignment;
  ServiceConfig config;
  std::uint32_t max_handles;
  std::uint32_t retired;  // set, under the mutex, by the side that unlinks the segment's name
  std::uint64_t next_port_counter;
  std::uint64_t handles_offset;
  std::uint64_t publishers_offset;
  std::uint64_t publisher_stride;
  std::uint64_t subscribers_offset;
  std::uint64_t subscriber_stride;
  std::uint64_t ring_offset;  // from the start of a port slot to its first ring entry
};

std::size_t round_up(std::size_t value, std::size_t align) {
  return (value + align - 1) / align * align;
}

Error make_error(Error::Code code, std::string detail = {}) { return {code, std::move(detail)}; }

Error os_failure(std::string_view step, int errnum) {
  return make_error(Error::Code::OsFailure, std::string(step) + ": " + os_error_text(errnum));
}

//! What /proc/<pid>/stat tells about a process: its state letter (field 3) and its start time
//! in clock ticks since boot (field 22). Empty when it cannot be read.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_time = 0;
};

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) may contain blanks and parentheses: count from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcessStat stat;
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
    if (index == 3) stat.state = field.front();
    if (index == 22) stat.start_time = std::strtoull(field.c_str(), nullptr, 10);
  }
  return stat;
}

Owner self_owner() {
  const pid_t pid = ::getpid();
  // Cached per pid: a forked child has its own.
  static std::atomic<std::int64_t> cached_pid{-1};
  static std::atomic<std::uint64_t> cached_start{0};
  if (cached_pid.load() != pid) {
    const auto stat = read_process_stat(pid);
    cached_start.store(stat ? stat->start_time : 0);
    cached_pid.store(pid);
  }
  return {1, pid, cached_start.load()};
}

bool owner_alive(const Owner& owner) {
  if (owner.pid <= 0) return false;
  if (owner.pid == ::getpid()) return true;
  if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return false;
  const auto stat = read_process_stat(owner.pid);
  // When we cannot tell, we keep the slot rather than take a live one.
  if (!stat) return true;
  // A killed process that its parent has not reaped yet is a zombie: it will never come back.
  if (stat->state == 'Z' || stat->state == 'X') return false;
  // The pid exists; it is another process if it started at another moment.
  return owner.start_time == 0 || stat->start_time == owner.start_time;
}

}  // namespace

namespace detail {

//! This process's mapping of one service segment, shared by the handle and its ports.
struct Segment {
  std::string name;
  std::string shm_name;
  void* base = nullptr;
  std::size_t size = 0;

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (base != nullptr) ::munmap(base, size);
  }

  SegmentHeader& header() const { return *static_cast<SegmentHeader*>(base); }
  std::byte* bytes() const { return static_cast<std::byte*>(base); }
  Owner& handle(std::uint32_t i) const {
    return reinterpret_cast<Owner*>(bytes() + header().handles_offset)[i];
  }
  PortSlot& publisher(std::uint32_t i) const {
    return *reinterpret_cast<PortSlot*>(bytes() + header().publishers_offset +
                                        i * header().publisher_stride);
  }
  PortSlot& subscriber(std::uint32_t i) const {
    return *reinterpret_cast<PortSlot*>(bytes() + header().subscribers_offset +
                                        i * header().subscriber_stride);
  }
  std::byte* ring_entry(PortSlot& slot, std::uint32_t index) const {
    return reinterpret_cast<std::byte*>(&slot) + header().ring_offset +
           index * header().type_size;
  }

  //! A ring whose indices do not fit its capacity (a writer died half-way, or someone wrote
  //! into the segment) is emptied rather than followed out of its slot.
  static void keep_in_bounds(PortSlot& slot, std::uint32_t capacity) {
    if (slot.head >= capacity || slot.count > capacity) slot.head = slot.count = 0;
  }

  //! Appends a sample to a ring of `capacity`; a full ring loses its oldest entry.
  void push(PortSlot& slot, std::uint32_t capacity, const std::byte* sample) const {
    if (capacity == 0) return;
    keep_in_bounds(slot, capacity);
    if (slot.count == capacity) {
      slot.head = (slot.head + 1) % capacity;
      --slot.count;
    }
    std::memcpy(ring_entry(slot, (slot.head + slot.count) % capacity), sample,
                header().type_size);
    ++slot.count;
  }

  //! Frees the slots of processes that are gone, so that a killed process cannot use up a
  //! service's publishers, subscribers or handles for ever.
  void reclaim_dead() const {
    const SegmentHeader& h = header();
    for (std::uint32_t i = 0; i < h.max_handles; ++i) {
      Owner& owner = handle(i);
      if (owner.in_use != 0 && !owner_alive(owner)) owner = {};
    }
    for (std::uint32_t i = 0; i < h.config.max_publishers; ++i) {
      PortSlot& slot = publisher(i);
      if (slot.owner.in_use != 0 && !owner_alive(slot.owner)) slot = {};
    }
    for (std::uint32_t i = 0; i < h.config.max_subscribers; ++i) {
      PortSlot& slot = subscriber(i);
      if (slot.owner.in_use != 0 && !owner_alive(slot.owner)) slot = {};
    }
  }

  bool has_registrations() const {
    const SegmentHeader& h = header();
    for (std::uint32_t i = 0; i < h.max_handles; ++i)
      if (handle(i).in_use != 0) return true;
    for (std::uint32_t i = 0; i < h.config.max_publishers; ++i)
      if (publisher(i).owner.in_use != 0) return true;
    for (std::uint32_t i = 0; i < h.config.max_subscribers; ++i)
      if (subscriber(i).owner.in_use != 0) return true;
    return false;
  }

  //! Called under the lock after a registration was released: the last one of any process
  //! removes the service from the system. Openers that mapped it meanwhile see `retired` under
  //! the lock and start over with a fresh segment.
  void retire_if_unused() const {
    reclaim_dead();
    if (has_registrations()) return;
    header().retired = 1;
    ::shm_unlink(shm_name.c_str());
  }

  PortId next_port_id() const {
    const Owner self = self_owner();
    return {++header().next_port_counter,
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(self.pid)) << 32) ^
                self.start_time};
  }
};

}  // namespace detail

namespace {

using detail::Segment;

//! Holds the segment's mutex; a holder that died leaves it to us in a consistent-enough state,
//! because every change under it is a few plain stores that we repair by reclaiming its slots.
class SegmentLock {
 public:
  explicit SegmentLock(const Segment& segment) : mutex_(&segment.header().mutex) {
    const int rc = ::pthread_mutex_lock(mutex_);
    if (rc == EOWNERDEAD) {
      ::pthread_mutex_consistent(mutex_);
      segment.reclaim_dead();
    } else if (rc != 0) {
      error_ = rc;
      mutex_ = nullptr;
    }
  }
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;
  ~SegmentLock() {
    if (mutex_ != nullptr) ::pthread_mutex_unlock(mutex_);
  }
  [[nodiscard]] bool locked() const { return mutex_ != nullptr; }
  [[nodiscard]] Error failure() const {
    return make_error(Error::Code::CorruptedSegment,
                      "the service lock cannot be taken: " + os_error_text(error_));
  }

 private:
  pthread_mutex_t* mutex_;
  int error_ = 0;
};

Expected<void> validate_type(const MessageType& type) {
  const auto bad = [&](std::string why) {
    return std::unexpected(make_error(Error::Code::InvalidMessageType, std::move(why)));
  };
  if (type.type_name.empty() || type.type_name.size() > MessageType::kMaxTypeNameLength)
    return bad("type name must be 1 to 255 bytes long");
  if (type.alignment < MessageType::kHeaderSize || (type.alignment & (type.alignment - 1)) != 0 ||
      type.alignment > 4096)
    return bad("alignment " + std::to_string(type.alignment) +
               " is not a power of two from 16 to 4096");
  if (type.size <= type.payload_offset() || type.size % type.alignment != 0 ||
      type.size > (1u << 20))
    return bad("size " + std::to_string(type.size) +
               " leaves no payload behind the sample header or is not a multiple of the alignment");
  return {};
}

Expected<void> validate_config(const ServiceConfig& c) {
  const auto within = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return v >= lo && v <= hi;
  };
  if (!within(c.max_publishers, 1, kMaxPortsPerKind) ||
      !within(c.max_subscribers, 1, kMaxPortsPerKind) || !within(c.history_size, 0, kMaxQueue) ||
      !within(c.subscriber_queue_capacity, 1, kMaxQueue) ||
      !within(c.subscriber_max_borrowed, 1, kMaxLocalBuffers) ||
      !within(c.publisher_max_loans, 1, kMaxLocalBuffers))
    return std::unexpected(make_error(Error::Code::InvalidConfig, "a setting is out of range"));
  return {};
}

std::string describe_type(std::string_view name, std::uint64_t size, std::uint64_t alignment) {
  return "'" + std::string(name) + "' (size " + std::to_string(size) + ", alignment " +
         std::to_string(alignment) + ")";
}

//! Lays out and initialises a fresh segment in `fd` (already sized 0) and maps it.
//! Where everything lies in a segment for `type` and `c`; `total_size` is the segment's length.
struct Layout {
  std::uint64_t handles_offset, publishers_offset, publisher_stride, subscribers_offset,
      subscriber_stride, ring_offset, total_size;
  friend bool operator==(const Layout&, const Layout&) = default;
};

Layout layout_for(std::size_t type_size, std::size_t align, const ServiceConfig& c) {
  Layout l{};
  l.handles_offset = round_up(sizeof(SegmentHeader), alignof(Owner));
  l.ring_offset = round_up(sizeof(PortSlot), align);
  l.publisher_stride = round_up(l.ring_offset + c.history_size * type_size, align);
  l.subscriber_stride = round_up(l.ring_offset + c.subscriber_queue_capacity * type_size, align);
  l.publishers_offset = round_up(l.handles_offset + kMaxHandles * sizeof(Owner), align);
  l.subscribers_offset = l.publishers_offset + c.max_publishers * l.publisher_stride;
  l.total_size = l.subscribers_offset + c.max_subscribers * l.subscriber_stride;
  return l;
}

Layout layout_of(const SegmentHeader& h) {
  return {h.handles_offset,    h.publishers_offset, h.publisher_stride, h.subscribers_offset,
          h.subscriber_stride, h.ring_offset,       h.total_size};
}

Expected<std::shared_ptr<Segment>> initialise(int fd, std::string_view name, std::string shm_name,
                                              const MessageType& type, const ServiceConfig& c) {
  const Layout layout = layout_for(type.size, type.alignment, c);
  const std::size_t total = layout.total_size;

  if (::ftruncate(fd, static_cast<off_t>(total)) != 0)
    return std::unexpected(os_failure("cannot size the service segment", errno));
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED)
    return std::unexpected(os_failure("cannot map the service segment", errno));
  auto segment = std::make_shared<Segment>();
  segment->name = std::string(name);
  segment->shm_name = std::move(shm_name);
  segment->base = base;
  segment->size = total;

  // The fresh pages are zero: every slot starts free.
  auto* h = new (base) SegmentHeader{};
  h->total_size = total;
  std::memcpy(h->type_name, type.type_name.data(), type.type_name.size());
  h->type_size = type.size;
  h->type_alignment = type.alignment;
  h->config = c;
  h->max_handles = kMaxHandles;
  h->handles_offset = layout.handles_offset;
  h->publishers_offset = layout.publishers_offset;
  h->publisher_stride = layout.publisher_stride;
  h->subscribers_offset = layout.subscribers_offset;
  h->subscriber_stride = layout.subscriber_stride;
  h->ring_offset = layout.ring_offset;

  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int rc = ::pthread_mutex_init(&h->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_failure("cannot set up the service lock", rc));

  h->magic.store(kMagic, std::memory_order_release);
  return segment;
}

//! Maps a segment that another side created (always complete: see open_or_create).
Expected<std::shared_ptr<Segment>> attach(int fd, std::string_view name, std::string shm_name) {
  // Anyone may create a name in /dev/shm first: a segment we did not make ourselves (another
  // user's, or one others can write) would let them read and corrupt every sample.
  if (auto own = check_own_private_file(fd); !own)
    return std::unexpected(make_error(Error::Code::UntrustedSegment, own.error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(os_failure("cannot inspect the service segment", errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < sizeof(SegmentHeader))
    return std::unexpected(make_error(Error::Code::CorruptedSegment,
                                      "the segment is too small to be a service"));
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED)
    return std::unexpected(os_failure("cannot map the service segment", errno));
  auto segment = std::make_shared<Segment>();
  segment->name = std::string(name);
  segment->shm_name = std::move(shm_name);
  segment->base = base;
  segment->size = size;

  const SegmentHeader& h = segment->header();
  const auto foreign = [] {
    return std::unexpected(make_error(Error::Code::CorruptedSegment,
                                      "the segment is not a service of this facility"));
  };
  if (h.magic.load(std::memory_order_acquire) != kMagic || h.total_size != size) return foreign();
  // Every offset used later comes from the header: it must be the layout we would have built.
  const MessageType declared{
      std::string(h.type_name, ::strnlen(h.type_name, sizeof h.type_name - 1)), h.type_size,
      h.type_alignment};
  if (!validate_type(declared) || !validate_config(h.config) || h.max_handles != kMaxHandles ||
      layout_of(h) != layout_for(h.type_size, h.type_alignment, h.config))
    return foreign();
  return segment;
}

//! Builds a complete segment under a private name and links it into place as `shm_name`.
//! EEXIST means that another side was first; its segment is the one to open.
Expected<std::shared_ptr<Segment>> create_segment(std::string_view name,
                                                  const std::string& shm_name,
                                                  const MessageType& type,
                                                  const ServiceConfig& config, int& link_errno) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string private_name = shm_name + ".new." + std::to_string(::getpid()) + "." +
                                   std::to_string(counter.fetch_add(1));
  UniqueFd fd(::shm_open(private_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_failure("cannot create the service segment", errno));
  auto segment = initialise(fd.get(), name, shm_name, type, config);
  link_errno = 0;
  if (segment) {
    const std::string from = std::string(kShmDirectory) + private_name;
    const std::string to = std::string(kShmDirectory) + shm_name;
    if (::link(from.c_str(), to.c_str()) != 0) link_errno = errno;
  }
  ::shm_unlink(private_name.c_str());
  if (!segment) return segment;
  if (link_errno != 0) {
    if (link_errno == EEXIST) return std::shared_ptr<Segment>();
    return std::unexpected(os_failure("cannot publish the service segment", link_errno));
  }
  return segment;
}

}  // namespace

std::string Error::description() const {
  std::string text;
  switch (code) {
    case Code::InvalidServiceName: text = "invalid service name"; break;
    case Code::IncompatibleType: text = "the service is not type compatible"; break;
    case Code::InvalidMessageType: text = "invalid message type"; break;
    case Code::InvalidConfig: text = "invalid service settings"; break;
    case Code::CorruptedSegment: text = "the service segment is unusable"; break;
    case Code::UntrustedSegment: text = "the service segment is not this user's own"; break;
    case Code::OsFailure: text = "operating-system failure"; break;
    case Code::ExceedsMaxPublishers: text = "the service has its maximum number of publishers"; break;
    case Code::ExceedsMaxSubscribers:
      text = "the service has its maximum number of subscribers";
      break;
    case Code::ExceedsMaxHandles: text = "the service has its maximum number of open handles"; break;
    case Code::ExceedsMaxLoans: text = "the publisher has its maximum number of samples loaned"; break;
    case Code::ExceedsMaxBorrowed: text = "the subscriber holds its maximum number of samples"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

const ServiceConfig& ServiceConfig::global() noexcept {
  static const ServiceConfig defaults{};
  return defaults;
}

Expected<void> validate_service_name(std::string_view name) {
  const auto bad = [&](std::string why) {
    return std::unexpected(make_error(Error::Code::InvalidServiceName, std::move(why)));
  };
  if (name.empty()) return bad("the name is empty");
  if (name.size() > kMaxServiceNameLength)
    return bad("the name is longer than " + std::to_string(kMaxServiceNameLength) + " bytes");
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '/' || byte < 0x20 || byte == 0x7f)
      return bad("the name contains '/' or a control character");
  }
  return {};
}

Expected<bool> remove_service_if_unused(std::string_view name) {
  if (auto valid = validate_service_name(name); !valid) return std::unexpected(valid.error());
  const std::string shm_name = std::string(kSegmentPrefix) + std::string(name);
  UniqueFd fd(::shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
  if (!fd) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_failure("cannot open the service segment", errno));
  }
  auto segment = attach(fd.get(), name, shm_name);
  if (!segment) return std::unexpected(segment.error());
  const SegmentLock lock(**segment);
  if (!lock.locked()) return std::unexpected(lock.failure());
  if ((*segment)->header().retired != 0) return false;
  (*segment)->retire_if_unused();
  return (*segment)->header().retired != 0;
}

// ---- Service ----------------------------------------------------------------------------------

Service::Service(std::shared_ptr<detail::Segment> segment, std::uint32_t handle_slot)
    : segment_(std::move(segment)), handle_slot_(handle_slot) {}

Service::Service(Service&& other) noexcept
    : segment_(std::move(other.segment_)), handle_slot_(other.handle_slot_) {}

Service& Service::operator=(Service&& other) noexcept {
  if (this != &other) {
    Service released(std::move(*this));
    segment_ = std::move(other.segment_);
    handle_slot_ = other.handle_slot_;
  }
  return *this;
}

Service::~Service() {
  if (!segment_) return;
  const SegmentLock lock(*segment_);
  if (!lock.locked()) return;
  Owner& owner = segment_->handle(handle_slot_);
  if (owner.pid == ::getpid()) owner = {};
  segment_->retire_if_unused();
}

const std::string& Service::name() const noexcept { return segment_->name; }

ServiceConfig Service::config() const noexcept { return segment_->header().config; }

MessageType Service::message_type() const {
  const SegmentHeader& h = segment_->header();
  return {std::string(h.type_name), h.type_size, h.type_alignment};
}

Expected<Service> Service::open_or_create(std::string_view name, const MessageType& type,
                                          const ServiceConfig& config) {
  if (auto valid = validate_service_name(name); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_type(type); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
  const std::string shm_name = std::string(kSegmentPrefix) + std::string(name);

  // A segment can vanish between our open and our registration (its last user retires it);
  // then we start over. Each round either creates, attaches, or sees a retirement.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Expected<std::shared_ptr<Segment>> segment;
    UniqueFd fd(::shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    if (fd) {
      segment = attach(fd.get(), name, shm_name);
    } else if (errno == ENOENT) {
      int link_errno = 0;
      segment = create_segment(name, shm_name, type, config, link_errno);
      if (segment && !*segment) continue;  // another side created it first: open that one
    } else {
      return std::unexpected(os_failure("cannot open the service segment", errno));
    }
    if (!segment) return std::unexpected(segment.error());

    Segment& seg = **segment;
    const SegmentLock lock(seg);
    if (!lock.locked()) return std::unexpected(lock.failure());
    SegmentHeader& h = seg.header();
    if (h.retired != 0) continue;
    const std::string_view stored_name(h.type_name, ::strnlen(h.type_name, sizeof h.type_name));
    if (stored_name != type.type_name || h.type_size != type.size ||
        h.type_alignment != type.alignment)
      return std::unexpected(make_error(
          Error::Code::IncompatibleType,
          "it carries " + describe_type(h.type_name, h.type_size, h.type_alignment) + ", not " +
              describe_type(type.type_name, type.size, type.alignment)));
    seg.reclaim_dead();
    for (std::uint32_t i = 0; i < h.max_handles; ++i) {
      Owner& owner = seg.handle(i);
      if (owner.in_use == 0) {
        owner = self_owner();
        return Service(std::move(*segment), i);
      }
    }
    return std::unexpected(make_error(Error::Code::ExceedsMaxHandles));
  }
  return std::unexpected(make_error(Error::Code::CorruptedSegment,
                                    "the service kept disappearing while it was opened"));
}

Expected<Publisher> Service::create_publisher() {
  Segment& seg = *segment_;
  const SegmentLock lock(seg);
  if (!lock.locked()) return std::unexpected(lock.failure());
  seg.reclaim_dead();
  const SegmentHeader& h = seg.header();
  for (std::uint32_t i = 0; i < h.config.max_publishers; ++i) {
    PortSlot& slot = seg.publisher(i);
    if (slot.owner.in_use != 0) continue;
    slot = {};
    slot.owner = self_owner();
    slot.id = seg.next_port_id();
    return Publisher(segment_, i, slot.id);
  }
  return std::unexpected(make_error(Error::Code::ExceedsMaxPublishers,
                                    "at most " + std::to_string(h.config.max_publishers)));
}

Expected<Subscriber> Service::create_subscriber() {
  Segment& seg = *segment_;
  const SegmentLock lock(seg);
  if (!lock.locked()) return std::unexpected(lock.failure());
  seg.reclaim_dead();
  const SegmentHeader& h = seg.header();
  for (std::uint32_t i = 0; i < h.config.max_subscribers; ++i) {
    PortSlot& slot = seg.subscriber(i);
    if (slot.owner.in_use != 0) continue;
    slot = {};
    slot.owner = self_owner();
    slot.id = seg.next_port_id();
    // A late subscriber starts with every publisher's history, oldest first.
    for (std::uint32_t p = 0; p < h.config.max_publishers; ++p) {
      PortSlot& publisher = seg.publisher(p);
      if (publisher.owner.in_use == 0) continue;
      Segment::keep_in_bounds(publisher, h.config.history_size);
      for (std::uint32_t k = 0; k < publisher.count; ++k)
        seg.push(slot, h.config.subscriber_queue_capacity,
                 seg.ring_entry(publisher, (publisher.head + k) % h.config.history_size));
    }
    return Subscriber(segment_, i, slot.id);
  }
  return std::unexpected(make_error(Error::Code::ExceedsMaxSubscribers,
                                    "at most " + std::to_string(h.config.max_subscribers)));
}

// ---- Publisher --------------------------------------------------------------------------------

namespace {

//! `count` sample buffers aligned to `alignment` inside one allocation.
std::unique_ptr<std::byte[]> allocate_buffers(std::size_t count, std::size_t size,
                                              std::size_t alignment, std::byte*& aligned) {
  auto storage = std::make_unique<std::byte[]>(count * size + alignment);
  const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
  aligned = storage.get() + (round_up(address, alignment) - address);
  return storage;
}

//! Offset of the payload inside a sample of the segment's type: the header padded to the type's
//! alignment.
std::size_t payload_offset(const SegmentHeader& h) noexcept {
  return h.type_alignment > MessageType::kHeaderSize ? h.type_alignment : MessageType::kHeaderSize;
}

//! The header of the segment whose port lent `buffer`.
const SegmentHeader& segment_header_of(const detail::LentBuffer& buffer) {
  return buffer.port()->segment().header();
}

}  // namespace

// ---- Port -------------------------------------------------------------------------------------

namespace detail {

Port::Port(std::shared_ptr<Segment> segment, Side side, std::uint32_t slot, PortId id)
    : segment_(std::move(segment)), side_(side), slot_(slot), id_(id) {
  const SegmentHeader& h = segment_->header();
  buffer_count_ = side == Side::Publisher ? h.config.publisher_max_loans : h.config.subscriber_max_borrowed;
  buffers_ = allocate_buffers(buffer_count_, h.type_size, h.type_alignment, aligned_);
}

Port::Port(Port&& other) noexcept
    : segment_(std::move(other.segment_)),
      side_(other.side_),
      slot_(other.slot_),
      id_(other.id_),
      buffer_count_(other.buffer_count_),
      buffers_(std::move(other.buffers_)),
      aligned_(std::exchange(other.aligned_, nullptr)),
      lent_(std::exchange(other.lent_, 0)) {}

Port& Port::operator=(Port&& other) noexcept {
  if (this != &other) {
    release();
    segment_ = std::move(other.segment_);
    side_ = other.side_;
    slot_ = other.slot_;
    id_ = other.id_;
    buffer_count_ = other.buffer_count_;
    buffers_ = std::move(other.buffers_);
    aligned_ = std::exchange(other.aligned_, nullptr);
    lent_ = std::exchange(other.lent_, 0);
  }
  return *this;
}

Port::~Port() { release(); }

void Port::release() noexcept {
  if (!segment_) return;
  {
    const SegmentLock lock(*segment_);
    if (lock.locked()) {
      PortSlot& slot = side_ == Side::Publisher ? segment_->publisher(slot_) : segment_->subscriber(slot_);
      // Only our own registration: a slot reclaimed and reused by another port, or the port of
      // the process we were forked from, stays untouched.
      if (slot.owner.in_use != 0 && slot.id == id_ && slot.owner.pid == ::getpid()) slot = {};
      segment_->retire_if_unused();
    }
  }
  segment_.reset();
}

std::optional<std::uint32_t> Port::free_buffer() const noexcept {
  for (std::uint32_t i = 0; i < buffer_count_; ++i) {
    if ((lent_ & (1u << i)) == 0) return i;
  }
  return std::nullopt;
}

std::byte* Port::buffer_at(std::uint32_t buffer) const noexcept {
  return aligned_ + static_cast<std::size_t>(buffer) * segment_->header().type_size;
}

}  // namespace detail

// ---- Publisher ----------------------------------------------------------------------------------

Publisher::Publisher(std::shared_ptr<detail::Segment> segment, std::uint32_t slot, PortId id)
    : port_(std::move(segment), detail::Port::Side::Publisher, slot, id) {}

Expected<Loan> Publisher::loan() {
  if (const auto buffer = port_.free_buffer()) {
    port_.lend(*buffer);
    return Loan(detail::LentBuffer(&port_, *buffer));
  }
  return std::unexpected(make_error(
      Error::Code::ExceedsMaxLoans,
      "at most " + std::to_string(port_.segment().header().config.publisher_max_loans)));
}

Expected<void> Publisher::send(Loan&& sample) {
  if (sample.buffer_.port() != &port_)
    return std::unexpected(make_error(Error::Code::InvalidMessageType,
                                      "the sample was not loaned from this publisher"));
  Segment& seg = port_.segment();
  std::byte* buffer = sample.buffer_.data();
  const PortId id = port_.id();
  std::memcpy(buffer, &id, sizeof id);
  {
    const SegmentLock lock(seg);
    if (!lock.locked()) return std::unexpected(lock.failure());
    const SegmentHeader& h = seg.header();
    PortSlot& own = seg.publisher(port_.slot());
    if (own.owner.in_use == 0 || !(own.id == id))
      return std::unexpected(make_error(Error::Code::CorruptedSegment,
                                        "the publisher's registration is gone"));
    seg.push(own, h.config.history_size, buffer);
    for (std::uint32_t i = 0; i < h.config.max_subscribers; ++i) {
      PortSlot& subscriber = seg.subscriber(i);
      if (subscriber.owner.in_use != 0) seg.push(subscriber, h.config.subscriber_queue_capacity, buffer);
    }
  }
  Loan sent = std::move(sample);  // returns the buffer when it goes out of scope
  return {};
}

// ---- Loan -------------------------------------------------------------------------------------

std::span<std::byte> Loan::payload() const noexcept {
  const SegmentHeader& h = segment_header_of(buffer_);
  const std::size_t offset = payload_offset(h);
  return {buffer_.data() + offset, h.type_size - offset};
}

// ---- Subscriber -------------------------------------------------------------------------------

Subscriber::Subscriber(std::shared_ptr<detail::Segment> segment, std::uint32_t slot, PortId id)
    : port_(std::move(segment), detail::Port::Side::Subscriber, slot, id) {}

Expected<std::optional<Sample>> Subscriber::take() {
  Segment& seg = port_.segment();
  const SegmentHeader& h = seg.header();
  const std::optional<std::uint32_t> free_buffer = port_.free_buffer();
  if (!free_buffer)
    return std::unexpected(make_error(Error::Code::ExceedsMaxBorrowed,
                                      "at most " + std::to_string(h.config.subscriber_max_borrowed)));
  const SegmentLock lock(seg);
  if (!lock.locked()) return std::unexpected(lock.failure());
  PortSlot& own = seg.subscriber(port_.slot());
  if (own.owner.in_use == 0 || !(own.id == port_.id()))
    return std::unexpected(make_error(Error::Code::CorruptedSegment,
                                      "the subscriber's registration is gone"));
  Segment::keep_in_bounds(own, h.config.subscriber_queue_capacity);
  if (own.count == 0) return std::optional<Sample>();
  std::memcpy(port_.buffer_at(*free_buffer), seg.ring_entry(own, own.head), h.type_size);
  own.head = (own.head + 1) % h.config.subscriber_queue_capacity;
  --own.count;
  port_.lend(*free_buffer);
  return std::optional<Sample>(Sample(detail::LentBuffer(&port_, *free_buffer)));
}

// ---- Sample -----------------------------------------------------------------------------------

std::span<const std::byte> Sample::raw() const noexcept {
  return {buffer_.data(), segment_header_of(buffer_).type_size};
}

std::span<const std::byte> Sample::payload() const noexcept {
  return raw().subspan(payload_offset(segment_header_of(buffer_)));
}

PortId Sample::origin() const noexcept {
  PortId id;
  std::memcpy(&id, buffer_.data(), sizeof id);
  return id;
}

}  // namespace velkor::pubsub
