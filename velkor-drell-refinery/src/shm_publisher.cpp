// The refinery's arena publisher: bulk bytes into the shared arena, one record per result.
#include "shm_publisher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "fd/os_error.h"
#include "velkor_protocol/arena_service.h"
#include "log/log.h"

namespace velkor::refinery {

namespace {

constexpr std::string_view kLogTarget = "velkor_drell_refinery::shm_publisher";

//! Looked up once: the registry lookup costs more than a publication of a small result.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = log::get(kLogTarget);
  return *instance;
}

std::string without_leading_slash(const std::string& name) {
  return name.starts_with('/') ? name.substr(1) : name;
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

  // No O_EXCL: an arena left by an earlier, killed run is reused with its old bytes.
  UniqueFd fd(::shm_open(names.arena.c_str(), O_RDWR | O_CREAT, 0600));
  if (!fd) return std::unexpected("shm_open failed: " + last_os_error_text());
  if (::ftruncate(fd.get(), static_cast<off_t>(kArenaSize)) != 0)
    return std::unexpected("ftruncate failed: " + last_os_error_text());
  void* base = ::mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return std::unexpected("mmap failed: " + last_os_error_text());

  logger().info("[ARENA] Publisher initialized. Arena: {} ({} MB), Service: {}",
             without_leading_slash(names.arena), kArenaSize / (1024 * 1024), names.service);
  return ArenaPublisher(std::move(*service), std::move(*publisher), std::move(fd),
                        Mapping(base, kArenaSize, kArenaSize), names.arena);
}

ArenaPublisher::ArenaPublisher(pubsub::Service service, pubsub::Publisher publisher, UniqueFd fd,
                               Mapping mapping, std::string arena_name)
    : service_(std::move(service)),
      publisher_(std::move(publisher)),
      fd_(std::move(fd)),
      mapping_(std::move(mapping)),
      arena_name_(std::move(arena_name)) {}

ArenaPublisher::ArenaPublisher(ArenaPublisher&& other) noexcept
    : service_(std::move(other.service_)),
      publisher_(std::move(other.publisher_)),
      fd_(std::move(other.fd_)),
      mapping_(std::move(other.mapping_)),
      arena_name_(std::move(other.arena_name_)),
      write_offset_(other.write_offset_),
      seq_(other.seq_) {}

ArenaPublisher& ArenaPublisher::operator=(ArenaPublisher&& other) noexcept {
  if (this != &other) {
    shut_down();
    service_ = std::move(other.service_);
    publisher_ = std::move(other.publisher_);
    fd_ = std::move(other.fd_);
    mapping_ = std::move(other.mapping_);
    arena_name_ = std::move(other.arena_name_);
    write_offset_ = other.write_offset_;
    seq_ = other.seq_;
  }
  return *this;
}

ArenaPublisher::~ArenaPublisher() { shut_down(); }

void ArenaPublisher::shut_down() noexcept {
  if (!mapping_.valid()) return;  // moved from, or already shut down
  mapping_.reset();
  fd_.reset();
  ::shm_unlink(arena_name_.c_str());
  logger().info("[ARENA] Publisher shut down. Arena unlinked.");
  // The port and the service handle are released by their own destructors, after this.
}

Result<void> ArenaPublisher::publish(std::span<const std::byte> data, arena::PayloadType type) {
  const std::uint64_t len = data.size();
  // A result is never split across the end of the arena: it goes to the start instead.
  if (write_offset_ + len > kArenaSize) write_offset_ = 0;
  if (len > kArenaSize)
    return fail(ServiceError::systemic_seizure("Payload too large for arena: " +
                                               std::to_string(len) + " > " +
                                               std::to_string(kArenaSize)));
  const std::uint64_t offset = write_offset_;
  if (len != 0) std::memcpy(mapping_.writable_bytes().data() + offset, data.data(), len);

  auto loan = publisher_.loan();
  if (!loan)
    return fail(ServiceError::systemic_seizure("Arena loan failed: " + loan.error().description()));
  // Default-initialised: the record's padding keeps whatever the sample memory holds.
  auto* header = new (loan->payload().data()) arena::ArenaHeader;
  header->seq = seq_;
  header->offset = offset;
  header->len = len;
  header->payload_type = type;
  if (auto sent = publisher_.send(std::move(*loan)); !sent)
    return fail(ServiceError::systemic_seizure("Arena send failed: " + sent.error().description()));

  logger().info("[ARENA] Published seq={}, offset={}, len={}, type={}. Zero kernel copies.", seq_,
             offset, len, arena::to_string(type));
  write_offset_ = (offset + len + 7) & ~std::uint64_t{7};
  ++seq_;
  return {};
}

}  // namespace velkor::refinery
