// A small daemonless publish-subscribe facility over POSIX shared memory: named services carry
// fixed-size typed messages from publishers to subscribers in any process of the same user.
//
// Usage:
//   auto service = pubsub::Service::open_or_create("my_service", pubsub::MessageType::of<Rec>("ns::Rec"));
//   auto publisher = service->create_publisher();
//   auto loan = publisher->loan();              // uninitialised sample memory
//   new (loan->payload().data()) Rec{...};
//   publisher->send(std::move(*loan));
//   auto subscriber = service->create_subscriber();
//   if (auto sample = subscriber->take(); sample && *sample) use((*sample)->payload());
//
// A service lives in one shared-memory segment that holds its declaration, its settings, one slot
// per port, each publisher's history and each subscriber's queue. The segment is built under a
// private name and linked into place whole, so no side ever sees it half made. A process-shared
// robust mutex inside it guards every change (a few plain stores or one sample copy), so no
// central daemon is needed and a process killed while holding it cannot wedge the others. Slots
// of processes that died are reclaimed whenever a port or handle is opened or dropped; the last
// registration to go removes the segment. Sending copies the sample into every queue and never
// waits for a reader. Samples are copied out when taken, so a held sample is never overwritten.
// A port is used by one thread at a time; samples and loans must not outlive their port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::pubsub {

//! Why an operation of the facility failed. `description()` is the text callers quote.
struct Error {
  enum class Code {
    InvalidServiceName,   //!< the name cannot be held (empty, too long, '/' or a control character)
    IncompatibleType,     //!< the service exists with another message type
    InvalidMessageType,   //!< the declaration itself is unusable (too small, bad alignment)
    InvalidConfig,        //!< a setting out of range
    CorruptedSegment,     //!< the segment is not one of ours, or the lock is lost
    UntrustedSegment,     //!< the segment belongs to another user or others can write it
    OsFailure,            //!< a system call failed
    ExceedsMaxPublishers,
    ExceedsMaxSubscribers,
    ExceedsMaxHandles,
    ExceedsMaxLoans,
    ExceedsMaxBorrowed,
  };
  Code code;
  std::string detail;

  [[nodiscard]] std::string description() const;
};

template <class T>
using Expected = std::expected<T, Error>;

//! The declared message of a service: a type name and the size and alignment of one whole sample,
//! which is the facility's 16-byte header followed by the payload.
struct MessageType {
  static constexpr std::size_t kHeaderSize = 16;
  static constexpr std::size_t kMaxTypeNameLength = 255;

  std::string type_name;
  std::size_t size = 0;       //!< header + payload, a multiple of `alignment`
  std::size_t alignment = 0;  //!< a power of two, at least 16

  //! The declaration of a sample whose payload is a T.
  template <class T>
  static MessageType of(std::string type_name) {
    return {std::move(type_name), sample_size(sizeof(T), alignof(T)), sample_alignment(alignof(T))};
  }
  static constexpr std::size_t sample_alignment(std::size_t payload_alignment) noexcept {
    return payload_alignment > kHeaderSize ? payload_alignment : kHeaderSize;
  }
  static constexpr std::size_t sample_size(std::size_t payload_size,
                                           std::size_t payload_alignment) noexcept {
    const std::size_t align = sample_alignment(payload_alignment);
    return (kHeaderSize + payload_size + align - 1) / align * align;
  }
  //! Offset of the payload inside a sample: the header padded to the sample's alignment.
  [[nodiscard]] std::size_t payload_offset() const noexcept {
    return alignment > kHeaderSize ? alignment : kHeaderSize;
  }
};

//! Settings of a service, fixed by whoever creates it; an opening side takes them as stored.
struct ServiceConfig {
  std::uint32_t max_subscribers = 8;
  std::uint32_t max_publishers = 2;
  std::uint32_t history_size = 1;             //!< records per publisher given to late subscribers
  std::uint32_t subscriber_queue_capacity = 2;  //!< a full queue drops its oldest record
  std::uint32_t subscriber_max_borrowed = 2;  //!< samples a subscriber may hold at once
  std::uint32_t publisher_max_loans = 2;      //!< samples a publisher may loan at once

  //! The facility's global configuration: the built-in defaults above.
  static const ServiceConfig& global() noexcept;
};

//! The sender of a sample, as written into the sample's header.
struct PortId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const PortId&, const PortId&) = default;
};

//! Checks that `name` can name a service; the error says why not.
Expected<void> validate_service_name(std::string_view name);

//! Removes the service `name` from the system when no live process holds a registration on it
//! any more, as after its last users were killed. True when it was removed; false when it does
//! not exist or is still in use.
Expected<bool> remove_service_if_unused(std::string_view name);

namespace detail {
struct Segment;

//! What publishers and subscribers share: a registration in one of the segment's port slots,
//! released when the port is dropped, and a few sample buffers in the process's own memory that
//! are lent out (to loans or held samples) one bit each.
class Port {
 public:
  enum class Side { Publisher, Subscriber };
  Port(std::shared_ptr<Segment> segment, Side side, std::uint32_t slot, PortId id);
  Port(Port&&) noexcept;
  Port& operator=(Port&&) noexcept;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port();

  [[nodiscard]] Segment& segment() const noexcept { return *segment_; }
  [[nodiscard]] std::uint32_t slot() const noexcept { return slot_; }
  [[nodiscard]] PortId id() const noexcept { return id_; }
  //! Index of a buffer that is not lent out, or nothing when all are.
  [[nodiscard]] std::optional<std::uint32_t> free_buffer() const noexcept;
  void lend(std::uint32_t buffer) noexcept { lent_ |= 1u << buffer; }
  void give_back(std::uint32_t buffer) noexcept { lent_ &= ~(1u << buffer); }
  [[nodiscard]] std::byte* buffer_at(std::uint32_t buffer) const noexcept;

 private:
  void release() noexcept;

  std::shared_ptr<Segment> segment_;
  Side side_ = Side::Publisher;
  std::uint32_t slot_ = 0;
  PortId id_;
  std::uint32_t buffer_count_ = 0;
  std::unique_ptr<std::byte[]> buffers_;  // buffer_count_ samples, sample-aligned
  std::byte* aligned_ = nullptr;
  std::uint32_t lent_ = 0;
};

//! One buffer lent out by a port (a publisher's loan or a subscriber's held sample); given back
//! to the port when dropped.
class LentBuffer {
 public:
  LentBuffer(Port* port, std::uint32_t index) noexcept : port_(port), index_(index) {}
  LentBuffer(LentBuffer&& other) noexcept
      : port_(std::exchange(other.port_, nullptr)), index_(other.index_) {}
  LentBuffer& operator=(LentBuffer&& other) noexcept {
    if (this != &other) {
      give_back();
      port_ = std::exchange(other.port_, nullptr);
      index_ = other.index_;
    }
    return *this;
  }
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  ~LentBuffer() { give_back(); }

  [[nodiscard]] const Port* port() const noexcept { return port_; }
  [[nodiscard]] std::byte* data() const noexcept { return port_->buffer_at(index_); }

 private:
  void give_back() noexcept {
    if (port_ != nullptr) std::exchange(port_, nullptr)->give_back(index_);
  }
  Port* port_;
  std::uint32_t index_;
};
}  // namespace detail

class Publisher;
class Subscriber;

//! An open handle on a service. Dropping it releases its registration; the segment is removed
//! from the system when the last registration of any process is released.
class Service {
 public:
  //! Opens the service `name`, or creates it with `config` when it does not exist yet. An
  //! existing service keeps the settings it was created with and must carry `type`.
  static Expected<Service> open_or_create(std::string_view name, const MessageType& type,
                                          const ServiceConfig& config = ServiceConfig::global());

  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  [[nodiscard]] const std::string& name() const noexcept;
  [[nodiscard]] ServiceConfig config() const noexcept;
  [[nodiscard]] MessageType message_type() const;

  Expected<Publisher> create_publisher();
  Expected<Subscriber> create_subscriber();

 private:
  explicit Service(std::shared_ptr<detail::Segment> segment, std::uint32_t handle_slot);
  std::shared_ptr<detail::Segment> segment_;
  std::uint32_t handle_slot_ = 0;
};

//! Uninitialised sample memory loaned from a publisher; give it back by sending or dropping it.
class Loan {
 public:

  [[nodiscard]] std::span<std::byte> payload() const noexcept;

 private:
  friend class Publisher;
  explicit Loan(detail::LentBuffer buffer) noexcept : buffer_(std::move(buffer)) {}
  detail::LentBuffer buffer_;
};

class Publisher {
 public:
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept = default;

  [[nodiscard]] PortId id() const noexcept { return port_.id(); }
  //! Sample memory for one message; fails when `publisher_max_loans` are out already.
  Expected<Loan> loan();
  //! Delivers the sample to every subscriber's queue and to the history; never waits for a reader.
  Expected<void> send(Loan&& sample);

 private:
  friend class Service;
  friend class Loan;
  Publisher(std::shared_ptr<detail::Segment> segment, std::uint32_t slot, PortId id);

  detail::Port port_;
};

//! One received sample; dropping it releases it back to the subscriber.
class Sample {
 public:

  [[nodiscard]] std::span<const std::byte> payload() const noexcept;
  //! The sending publisher, from the sample's header.
  [[nodiscard]] PortId origin() const noexcept;
  //! The whole sample: header then payload.
  [[nodiscard]] std::span<const std::byte> raw() const noexcept;

 private:
  friend class Subscriber;
  explicit Sample(detail::LentBuffer buffer) noexcept : buffer_(std::move(buffer)) {}
  detail::LentBuffer buffer_;
};

class Subscriber {
 public:
  Subscriber(Subscriber&&) noexcept = default;
  Subscriber& operator=(Subscriber&&) noexcept = default;

  //! The oldest waiting sample, or nothing when none waits; fails when
  //! `subscriber_max_borrowed` samples are held already.
  Expected<std::optional<Sample>> take();

 private:
  friend class Service;
  friend class Sample;
  Subscriber(std::shared_ptr<detail::Segment> segment, std::uint32_t slot, PortId id);

  detail::Port port_;
};

}  // namespace velkor::pubsub
