// The refinery's arena publisher: bulk bytes into the shared arena, one record per result.
#include "shm_publisher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "fd/os_error.h"
#include "fd/ownership.h"
#include "velkor_protocol/arena_service.h"
#include "log/log.h"

namespace velkor::refinery {

namespace {

constexpr std::string_view kLogTarget = "velkor_drell_refinery::shm_publisher";
// Where shm_open keeps its objects on Linux.
constexpr std::string_view kShmDirectory = "/dev/shm";

//! Looked up once: the registry lookup costs more than a publication of a small result.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get(kLogTarget);
  return *instance;
}

std::string without_leading_slash(const std::string& name) {
  return name.starts_with('/') ? name.substr(1) : name;
}

struct OpenedArena {
  UniqueFd fd;
  bool created = false;
};

//! Creates the arena owner-only, or adopts the one an earlier run of ours left behind. Any local
//! user can create the name first: adopting their object would let them read every result and
//! cut it short under our mapping, so a foreign or shared object is refused instead.
std::expected<OpenedArena, std::string> open_arena(const std::string& name) {
  // A few rounds: the object may be unlinked between our two opens.
  for (int round = 0; round < 3; ++round) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (fd) return OpenedArena{std::move(fd), true};
    if (errno != EEXIST) return std::unexpected("shm_open failed: " + last_os_error_text());
    fd = UniqueFd(::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW, 0));
    if (!fd) {
      if (errno == ENOENT) continue;
      return std::unexpected("shm_open failed: " + last_os_error_text());
    }
    if (auto own = check_own_private_file(fd.get()); !own)
      return std::unexpected("Arena object " + name + " not adopted: " + own.error());
    return OpenedArena{std::move(fd), false};
  }
  return std::unexpected("shm_open failed: " + name + " kept disappearing while it was opened");
}

//! Whether the name still leads to the object open on `fd` (nobody replaced it meanwhile).
bool still_named(int fd, const std::string& name) {
  struct stat own {}, named {};
  const std::string path = std::string(kShmDirectory) + "/" + without_leading_slash(name);
  return ::fstat(fd, &own) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

std::atomic_ref<std::uint64_t> frontier_word(const Mapping& mapping) {
  auto* word = reinterpret_cast<std::uint64_t*>(static_cast<std::byte*>(mapping.data()) +
                                                arena::kFrontierOffset);
  return std::atomic_ref<std::uint64_t>(*word);
}

arena::RecordTable record_table(const Mapping& mapping) {
  return arena::RecordTable(static_cast<const std::byte*>(mapping.data()) + arena::kArenaSize);
}

}  // namespace

std::expected<ArenaPublisher, std::string> ArenaPublisher::create(const arena::ArenaNames& names) {
  if (auto valid = pubsub::validate_service_name(names.service); !valid)
    return std::unexpected("Invalid Arena service name: " + valid.error().description());
  const pubsub::ServiceConfig& config = pubsub::ServiceConfig::global();
  auto service = pubsub::Service::open_or_create(names.service, arena::arena_message_type(), config);
  if (!service)
    return std::unexpected("Arena service creation failed: " + service.error().description());
  auto publisher = service->create_publisher();
  if (!publisher)
    return std::unexpected("Arena publisher creation failed: " + publisher.error().description());

  auto arena = open_arena(names.arena);
  if (!arena) return std::unexpected(std::move(arena.error()));
  // The data area plus the control page; an arena of an earlier run keeps its old bytes.
  if (::ftruncate(arena->fd.get(), static_cast<off_t>(arena::kArenaObjectSize)) != 0)
    return std::unexpected("ftruncate failed: " + last_os_error_text());
  void* base = ::mmap(nullptr, arena::kArenaObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                      arena->fd.get(), 0);
  if (base == MAP_FAILED) return std::unexpected("mmap failed: " + last_os_error_text());

  logger().info("[ARENA] Publisher initialized. Arena: {} ({} MB), Service: {}",
             without_leading_slash(names.arena), kArenaSize / (1024 * 1024), names.service);
  return ArenaPublisher(std::move(*service), std::move(*publisher), std::move(arena->fd),
                        Mapping(base, arena::kArenaObjectSize, arena::kArenaObjectSize),
                        names.arena, arena->created);
}

ArenaPublisher::ArenaPublisher(pubsub::Service service, pubsub::Publisher publisher, UniqueFd fd,
                               Mapping mapping, std::string arena_name, bool created)
    : service_(std::move(service)),
      publisher_(std::move(publisher)),
      fd_(std::move(fd)),
      mapping_(std::move(mapping)),
      arena_name_(std::move(arena_name)),
      created_(created) {
  // Writing starts at offset 0 again, over whatever an earlier run left: a new generation, so
  // that records of that run still waiting in a reader's queue read as overwritten.
  const std::uint64_t left = frontier_word(mapping_).load(std::memory_order_relaxed);
  generation_ = left == arena::kFrontierRetired ? 0 : left / kArenaSize + 1;
  frontier_ = arena::frontier_of(generation_, 0);
  frontier_word(mapping_).store(frontier_, std::memory_order_relaxed);
  // The record table of that run goes too: its records would read as overwritten anyway, and
  // its sequence numbers are not this run's.
  record_table(mapping_).clear();
}

ArenaPublisher::ArenaPublisher(ArenaPublisher&& other) noexcept
    : service_(std::move(other.service_)),
      publisher_(std::move(other.publisher_)),
      fd_(std::move(other.fd_)),
      mapping_(std::move(other.mapping_)),
      arena_name_(std::move(other.arena_name_)),
      created_(other.created_),
      write_offset_(other.write_offset_),
      seq_(other.seq_),
      generation_(other.generation_),
      frontier_(other.frontier_) {}

ArenaPublisher& ArenaPublisher::operator=(ArenaPublisher&& other) noexcept {
  if (this != &other) {
    shut_down();
    service_ = std::move(other.service_);
    publisher_ = std::move(other.publisher_);
    fd_ = std::move(other.fd_);
    mapping_ = std::move(other.mapping_);
    arena_name_ = std::move(other.arena_name_);
    created_ = other.created_;
    write_offset_ = other.write_offset_;
    seq_ = other.seq_;
    generation_ = other.generation_;
    frontier_ = other.frontier_;
  }
  return *this;
}

ArenaPublisher::~ArenaPublisher() { shut_down(); }

void ArenaPublisher::shut_down() noexcept {
  if (!mapping_.valid()) return;  // moved from, or already shut down
  // An arena that another process created (a refinery still running, or one that ran before)
  // is not ours to remove, and neither is an object that has replaced ours under its name.
  const bool remove = created_ && still_named(fd_.get(), arena_name_);
  // A reader that keeps its mapping of a removed arena must not take anything from it.
  if (remove) frontier_word(mapping_).store(arena::kFrontierRetired, std::memory_order_release);
  mapping_.reset();
  fd_.reset();
  if (remove) {
    ::shm_unlink(arena_name_.c_str());
    logger().info("[ARENA] Publisher shut down. Arena unlinked.");
  } else {
    logger().info("[ARENA] Publisher shut down. Arena left in place: another process created it.");
  }
  // The port and the service handle are released by their own destructors, after this.
}

void ArenaPublisher::advance_frontier(std::uint64_t frontier) noexcept {
  // Never backwards: a failed publication's bytes stay written although its offset is reused.
  frontier_ = std::max(frontier_, frontier);
  frontier_word(mapping_).store(frontier_, std::memory_order_relaxed);
  // The store above becomes visible before the bytes copied after it (readers pair this with
  // an acquire fence between their copy and their load of the frontier).
  std::atomic_thread_fence(std::memory_order_release);
}

Result<void> ArenaPublisher::publish(std::span<const std::byte> data, arena::PayloadType type,
                                     arena::CallTag call) {
  const std::uint64_t len = data.size();
  // A result is never split across the end of the arena: it goes to the start instead, in a
  // new generation (unless nothing of the current one has been written yet).
  if (write_offset_ + len > kArenaSize) {
    if (write_offset_ != 0) ++generation_;
    write_offset_ = 0;
  }
  if (len > kArenaSize)
    return fail(ServiceError::systemic_seizure("Payload too large for arena: " +
                                               std::to_string(len) + " > " +
                                               std::to_string(kArenaSize)));
  const std::uint64_t offset = write_offset_;
  if (len != 0) {
    advance_frontier(arena::frontier_of(generation_, offset + len));
    std::memcpy(mapping_.writable_bytes().data() + offset, data.data(), len);
  }

  auto loan = publisher_.loan();
  if (!loan)
    return fail(ServiceError::systemic_seizure("Arena loan failed: " + loan.error().description()));
  auto* header = new (loan->payload().data()) arena::ArenaHeader;
  header->seq = seq_;
  header->offset = offset;
  header->len = len;
  header->payload_type = type;
  header->set_tag(call);
  header->set_generation(generation_);
  // In the table before the record is sent: whoever learns of the result can find it there.
  record_table(mapping_).put(*header);
  if (auto sent = publisher_.send(std::move(*loan)); !sent)
    return fail(ServiceError::systemic_seizure("Arena send failed: " + sent.error().description()));

  logger().info("[ARENA] Published seq={}, offset={}, len={}, type={}. Zero kernel copies.", seq_,
             offset, len, arena::to_string(type));
  write_offset_ = (offset + len + 7) & ~std::uint64_t{7};
  ++seq_;
  return {};
}

}  // namespace velkor::refinery
