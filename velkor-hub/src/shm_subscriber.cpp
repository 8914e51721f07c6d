// The hub's arena subscriber: newest record from the service, its bytes from the read-only arena.
#include "shm_subscriber.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "fd/os_error.h"
#include "fd/ownership.h"
#include "velkor_protocol/arena_service.h"
#include "log/log.h"

namespace velkor::hub {

namespace {

constexpr std::string_view kLogTarget = "velkor_hub::shm_subscriber";

//! Looked up once: the registry lookup costs more than a publication of a small result.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get(kLogTarget);
  return *instance;
}

// Wraps `error` for the ready path. `lost` is set only where the result did exist but later
// results overwrote or displaced it, so callers can tell that case from one where no data ever
// arrived.
std::unexpected<ReadyFailure> failed(ServiceError error, bool lost = false) {
  return std::unexpected(ReadyFailure{std::move(error), lost});
}

}  // namespace

// Steps run in a fixed order: validate the service name, open or create the service, make a
// subscriber, then open the arena. Every failure is reported as text rather than a ServiceError.
std::expected<ArenaSubscriber, std::string> ArenaSubscriber::create(const arena::ArenaNames& names) {
  if (auto valid = pubsub::validate_service_name(names.service); !valid)
    return std::unexpected("Invalid Arena service name: " + valid.error().description());
  const pubsub::ServiceConfig& config = pubsub::ServiceConfig::global();
  auto service = pubsub::Service::open_or_create(names.service, arena::arena_message_type(), config);
  if (!service)
    return std::unexpected("Arena service open failed: " + service.error().description());
  auto subscriber = service->create_subscriber();
  if (!subscriber)
    return std::unexpected("Arena subscriber creation failed: " +
                           subscriber.error().description());

  // There is no O_CREAT, so the object must already exist. O_NOFOLLOW refuses a symbolic link in
  // its place.
  UniqueFd fd(::shm_open(names.arena.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  if (!fd)
    return std::unexpected("shm_open (RO) failed: " + last_os_error_text() +
                           ". Arena may not be created yet.");
  // Whoever else could write the object could feed us any result, or cut it short under us.
  if (auto own = check_own_private_file(fd.get()); !own)
    return std::unexpected("Arena object " + names.arena + " refused: " + own.error());
  // The fixed length, whatever the object's size is now; reads are checked against its size.
  void* base = ::mmap(nullptr, arena::kArenaObjectSize, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return std::unexpected("mmap (RO) failed: " + last_os_error_text());
  // `known_size` may still be below kArenaObjectSize if the publisher has not yet sized the
  // object. If fstat fails, it starts at 0. object_complete() checks the size again later instead
  // of failing here.
  struct stat st {};
  const std::uint64_t known_size =
      ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  // Integer division: the logged size is rounded down to whole MiB.
  logger().info("[ARENA] Subscriber initialized. Arena mapped (RO): {} MB. Service: {}",
             kArenaSize / (1024 * 1024), names.service);
  return ArenaSubscriber(std::move(*service), std::move(*subscriber), std::move(fd),
                         Mapping(base, arena::kArenaObjectSize, arena::kArenaObjectSize),
                         known_size);
}

ArenaSubscriber::ArenaSubscriber(pubsub::Service service, pubsub::Subscriber subscriber,
                                 UniqueFd fd, Mapping mapping, std::uint64_t known_size)
    : service_(std::move(service)),
      subscriber_(std::move(subscriber)),
      fd_(std::move(fd)),
      mapping_(std::move(mapping)),
      known_size_(known_size) {}

// Takes the mapping out of `other`, so `other`'s destructor finds it invalid and its shut_down()
// does nothing.
ArenaSubscriber::ArenaSubscriber(ArenaSubscriber&& other) noexcept
    : service_(std::move(other.service_)),
      subscriber_(std::move(other.subscriber_)),
      fd_(std::move(other.fd_)),
      mapping_(std::move(other.mapping_)),
      known_size_(other.known_size_) {}

// This object's mapping and descriptor are released through shut_down() before `other`'s are moved
// in. The service and subscriber are simply replaced by move assignment.
ArenaSubscriber& ArenaSubscriber::operator=(ArenaSubscriber&& other) noexcept {
  if (this != &other) {
    shut_down();
    service_ = std::move(other.service_);
    subscriber_ = std::move(other.subscriber_);
    fd_ = std::move(other.fd_);
    mapping_ = std::move(other.mapping_);
    known_size_ = other.known_size_;
  }
  return *this;
}

ArenaSubscriber::~ArenaSubscriber() { shut_down(); }

// Only the mapping and the descriptor are released, the mapping first. The service and subscriber
// stay until destruction. Calling it again returns at once.
void ArenaSubscriber::shut_down() noexcept {
  if (!mapping_.valid()) return;  // moved from, or already shut down
  mapping_.reset();
  fd_.reset();
  logger().info("[ARENA] Subscriber shut down. Arena unmapped.");
}

// Takes at most one queued sample. An empty optional means nothing is waiting. The header is
// copied with memcpy out of the payload bytes, so the payload's alignment does not matter.
Result<std::optional<arena::ArenaHeader>> ArenaSubscriber::take_record() {
  auto taken = subscriber_.take();
  if (!taken)
    return fail(ServiceError::systemic_seizure("Arena receive failed: " +
                                               taken.error().description()));
  if (!*taken) return std::optional<arena::ArenaHeader>();
  arena::ArenaHeader header;
  std::memcpy(&header, (*taken)->payload().data(), sizeof header);
  return std::optional<arena::ArenaHeader>(header);
}

// The const_cast is needed because std::atomic_ref takes a non-const object. Only a load is made,
// so the read-only mapping is never written.
std::uint64_t ArenaSubscriber::load_frontier() const noexcept {
  // Read-only mapping: a plain atomic load, no read-modify-write.
  const auto* word = reinterpret_cast<const std::uint64_t*>(
      static_cast<const std::byte*>(mapping_.data()) + arena::kFrontierOffset);
  return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(word))
      .load(std::memory_order_relaxed);
}

// The size is cached. Once the object has reached full length, fstat is never called again. A
// failed fstat keeps the last known size.
bool ArenaSubscriber::object_complete() noexcept {
  if (known_size_ < arena::kArenaObjectSize) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) known_size_ = static_cast<std::uint64_t>(st.st_size);
  }
  return known_size_ >= arena::kArenaObjectSize;
}

// For example, offset = kArenaSize - 10 with len = 11 fails because 11 > 10. Offset = kArenaSize
// with len = 0 passes as an empty record.
ReadyResult ArenaSubscriber::copy_out(const arena::ArenaHeader& record) {
  // Written so that no sum can wrap: an offset or length beyond the arena fails on its own.
  if (record.offset > kArenaSize || record.len > kArenaSize - record.offset)
    return failed(ServiceError::systemic_seizure(
        "Arena header out of bounds: offset=" + std::to_string(record.offset) +
        ", length=" + std::to_string(record.len) + ", arena_size=" + std::to_string(kArenaSize)));
  // The mapping reaches past the end of a shorter object (the control page included).
  if (!object_complete())
    return failed(ServiceError::systemic_seizure(
        "Arena object too short to read from: offset=" + std::to_string(record.offset) +
        ", length=" + std::to_string(record.len) +
        ", object_size=" + std::to_string(known_size_)));
  const auto overwritten = [&] {
    return failed(ServiceError::systemic_seizure(
                      "Arena result seq=" + std::to_string(record.seq) +
                      " is gone: later results have overwritten its bytes"),
                  /*lost=*/true);
  };
  // Checked before copying, so bytes already known to be overwritten are not copied for nothing.
  if (!arena::record_intact(record, load_frontier())) return overwritten();

  logger().info("[ARENA] Received seq={}, len={}, type={}. Direct shm read.", record.seq,
                record.len, arena::to_string(record.payload_type));
  const auto* bytes = reinterpret_cast<const char*>(mapping_.bytes().data()) + record.offset;
  std::string copy(bytes, record.len);
  // The publisher stores its frontier before it writes: loaded after our copy, it tells
  // whether any of the bytes we copied could have changed meanwhile.
  std::atomic_thread_fence(std::memory_order_acquire);
  // A frontier that moved during the copy may have reached this record. In that case the copy is
  // dropped even though it completed.
  if (!arena::record_intact(record, load_frontier())) return overwritten();
  return copy;
}

// The record table sits just past the kArenaSize data bytes, inside the same fixed mapping. It is
// read only once the object has full length; otherwise nothing is found.
std::optional<arena::ArenaHeader> ArenaSubscriber::find_in_table(arena::CallTag call) {
  if (!object_complete()) return std::nullopt;
  return arena::RecordTable(static_cast<const std::byte*>(mapping_.data()) + kArenaSize)
      .find(call);
}

// The `lost` flag from copy_out is dropped here; only the ServiceError is passed on.
Result<std::optional<std::string>> ArenaSubscriber::receive() {
  auto record = take_record();
  if (!record) return fail(std::move(record.error()));
  if (!*record) return std::optional<std::string>();
  auto bytes = copy_out(**record);
  if (!bytes) return fail(std::move(bytes.error().error));
  return std::optional<std::string>(std::move(*bytes));
}

// Drains the queue and keeps only the last result, although each earlier one is also copied out. A
// failure on any record returns that error, and results already copied are discarded.
Result<std::optional<std::string>> ArenaSubscriber::receive_latest() {
  std::optional<std::string> latest;
  for (;;) {
    auto next = receive();
    if (!next) return fail(std::move(next.error()));
    if (!*next) return latest;
    latest = std::move(*next);
  }
}

ReadyResult ArenaSubscriber::read_call_result(ArenaSubscriber* subscriber, std::string_view reply,
                                              arena::CallTag call) {
  // Any reply other than "SHM_READY" is itself the result text and is returned unchanged.
  if (reply != "SHM_READY") return std::string(reply);
  if (subscriber == nullptr)
    return failed(
        ServiceError::systemic_seizure("SHM_READY received but no Arena subscriber available"));
  // The refinery sends a call's record before its reply, so the record is waiting by now,
  // behind results of other callers that came before it, unless later ones displaced it.
  bool any = false;
  std::optional<arena::ArenaHeader> mine;
  // Records of other calls taken here are consumed and not requeued, so they are gone for their
  // own callers.
  while (!mine) {
    auto record = subscriber->take_record();
    if (!record) return failed(std::move(record.error()));
    if (!*record) break;
    any = true;
    if ((*record)->tag() == call) {
      mine = **record;
    } else {
      logger().info("[ARENA] Skipped seq={}: the result of another call.", (*record)->seq);
    }
  }
  // Reached only when the queue emptied without this call's tag.
  if (!mine) {
    mine = subscriber->find_in_table(call);
    if (mine)
      logger().info("[ARENA] Found seq={} in the record table: its record was no longer queued.",
                    mine->seq);
  }
  // `any` separates an empty queue (no data arrived) from a queue that held only other calls'
  // results (this one was displaced, so it is marked lost).
  if (!mine) {
    if (!any)
      return failed(ServiceError::systemic_seizure("SHM_READY received but no data in arena"));
    return failed(ServiceError::systemic_seizure(
                      "SHM_READY received but this call's result is no longer waiting: later "
                      "results displaced it"),
                  /*lost=*/true);
  }
  auto bytes = subscriber->copy_out(*mine);
  if (!bytes) return bytes;
  // Only results read from the arena are checked for UTF-8 here; an inline reply returned earlier
  // is not.
  if (auto invalid = utf8_error(*bytes))
    return failed(ServiceError::codec("Arena payload is not valid UTF-8: " + *invalid));
  return bytes;
}

// Same as read_call_result, except that the `lost` distinction is dropped.
Result<std::string> ArenaSubscriber::read_ready(ArenaSubscriber* subscriber,
                                                std::string_view reply, arena::CallTag call) {
  auto text = read_call_result(subscriber, reply, call);
  if (!text) return fail(std::move(text.error().error));
  return std::move(*text);
}

// Returns nullopt for valid UTF-8, else text naming the first bad sequence and its start index.
// For example, "\xE0\x80" fails on its second byte (below 0xA0) and reports a sequence of 1 byte
// from index 0. "\xE2\x82" runs out after two good bytes and is reported as incomplete.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (no overlongs, no surrogates,
    // nothing above U+10FFFF).
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // Leads 0x80–0xC1 (continuation bytes and overlong two-byte leads) and 0xF5–0xFF are
      // rejected alone.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Length of the valid prefix of this sequence.
    std::size_t valid = 1;
    // Stops at the end of input as well, which leaves `valid` short of `width`.
    while (valid < width && i + valid < n) {
      const unsigned char c = s[i + valid];
      const bool ok = valid == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == width) {
      i += width;
      continue;
    }
    // Reported as incomplete only when every byte up to the end was acceptable, that is, the input
    // ends partway through a sequence.
    if (i + valid == n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    // `valid` counts the lead byte plus the continuation bytes accepted before the bad one.
    return "invalid utf-8 sequence of " + std::to_string(valid) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace velkor::hub
