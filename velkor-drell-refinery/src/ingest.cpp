// Three-tier ingestion: the engine (ring and read buffer) and ingest_file, which copies a file
// into a sealed memory file by the first tier that works.
#include "ingest.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/mman.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

#include "fd/mapping.h"
#include "fd/os_error.h"
#include "log/log.h"
#include "velkor_protocol/mem_pipe.h"

namespace velkor::refinery {
namespace {

constexpr unsigned kRingEntries = 256;
constexpr unsigned kSqPollIdleMs = 2000;
//! Tier 1's moves: from the file into the pipe (the read), from the pipe into the memory file.
constexpr std::uint64_t kReadUserData = 0x42;
constexpr std::uint64_t kWriteUserData = 0x43;
//! The most a pipe holds without privileges (the default /proc/sys/fs/pipe-max-size): each
//! pair of moves carries this much.
constexpr int kPipeBytes = 1 << 20;
constexpr std::uint64_t kMaxSpliceChunk = 1ull << 30;
// Writes of 1 MiB run as fast as larger ones and far faster than cp's 128 KiB (bench/ingest).
constexpr std::size_t kFillChunk = 1u << 20;

std::shared_ptr<spdlog::logger> logger() { return log::get("velkor_drell_refinery::ingest"); }

// The read buffer: 1 GiB huge pages where the machine has them reserved, else ordinary pages
// with the advice to back them with transparent huge pages.
struct Buffer {
  void* addr;
  //! What munmap needs: a huge-page mapping covers whole 1 GiB pages.
  std::uint64_t mapped_len;
};

Result<Buffer> alloc_huge_buffer(std::uint64_t length) {
  void* addr = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_HUGE_1GB, -1, 0);
  if (addr != MAP_FAILED) {
    logger()->info("[MEMORY] Successfully allocated 1GB Huge Page.");
    constexpr std::uint64_t kHugePage = 1ull << 30;
    return Buffer{addr, (length + kHugePage - 1) / kHugePage * kHugePage};
  }
  logger()->warn("[MEMORY] 1GB Huge Page allocation failed. Falling back to THP.");
  addr = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (addr == MAP_FAILED)
    return fail(ServiceError::ingestion("Failed to allocate fallback memory"));
  (void)::madvise(addr, length, MADV_HUGEPAGE);
  return Buffer{addr, length};
}

// Copies `data` to the start of the pipe's file with pwrite, which allocates the file's pages
// in bulk instead of faulting them in one by one through a fresh mapping (several times
// faster). Returns 0 or the errno of the failed write.
int fill_with_writes(const MemPipe& pipe, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t len = std::min(kFillChunk, data.size() - done);
    const ssize_t n = ::pwrite(pipe.fd(), data.data() + done, len, static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return EIO;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "an unknown kind of file";
}

}  // namespace

struct IngestEngine::State {
  io_uring ring{};
  bool ring_ready = false;
  void* buffer = nullptr;
  std::uint64_t buffer_len = 0;
  std::uint64_t mapped_len = 0;
  //! Operations queued on the ring whose completion no call has consumed yet.
  unsigned unreaped_reads = 0;
  //! The source of the unreaped read, kept open until it is collected: a read that the kernel
  //! has not taken yet names its file by number, and no other file may take that number
  //! meanwhile. `read_left_queued` tells ingest_file to hand its source over.
  UniqueFd unreaped_source;
  bool read_left_queued = false;
  //! The pipe and the memory file that the unreaped operations name, kept open for the same
  //! reason (and so that a late move can only land in a memory file that nobody was given).
  UniqueFd unreaped_pipe_out;
  UniqueFd unreaped_pipe_in;
  std::optional<MemPipe> unreaped_memory;
  TestHooks hooks;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (ring_ready) {
      // An outstanding read must not land in the buffer after it is unmapped.
      std::string ignored;
      (void)collect_unreaped_reads(ignored);
    }
    if (buffer != nullptr) (void)::munmap(buffer, mapped_len);
    if (ring_ready) ::io_uring_queue_exit(&ring);
  }

  // Consumes the completions of operations that an earlier call queued and never collected (its
  // submit-and-wait failed or found no completion). Only then is the next completion surely
  // this call's own. Returns false with the error text when the ring cannot be waited on.
  bool collect_unreaped_reads(std::string& error) {
    while (unreaped_reads > 0) {
      // Submits what was queued but never handed to the kernel, then waits for one.
      const int rc = ::io_uring_submit_and_wait(&ring, 1);
      if (rc < 0 && rc != -EINTR) {
        error = os_error_text(-rc);
        return false;
      }
      io_uring_cqe* cqe = nullptr;
      while (unreaped_reads > 0 && ::io_uring_peek_cqe(&ring, &cqe) == 0 && cqe != nullptr) {
        ::io_uring_cqe_seen(&ring, cqe);
        --unreaped_reads;
      }
    }
    unreaped_source.reset();
    unreaped_pipe_out.reset();
    unreaped_pipe_in.reset();
    unreaped_memory.reset();
    return true;
  }
};

IngestEngine::IngestEngine(std::unique_ptr<State> state) : state_(std::move(state)) {}
IngestEngine::IngestEngine(IngestEngine&&) noexcept = default;
IngestEngine& IngestEngine::operator=(IngestEngine&&) noexcept = default;
IngestEngine::~IngestEngine() = default;

std::uint64_t IngestEngine::buffer_len() const noexcept { return state_->buffer_len; }
const void* IngestEngine::buffer() const noexcept { return state_->buffer; }
void IngestEngine::set_test_hooks(TestHooks hooks) { state_->hooks = std::move(hooks); }

Result<IngestEngine> IngestEngine::create(std::uint64_t buffer_len) {
  auto state = std::make_unique<State>();
  io_uring_params params{};
  params.flags = IORING_SETUP_SQPOLL;
  params.sq_thread_idle = kSqPollIdleMs;
  int rc = ::io_uring_queue_init_params(kRingEntries, &state->ring, &params);
  if (rc == 0) {
    logger()->info("[KESTO] io_uring initialized with SQPOLL.");
  } else {
    logger()->warn(
        "[WARNING] SQPOLL requires elevated privileges. Falling back to standard io_uring. ({})",
        os_error_text(-rc));
    rc = ::io_uring_queue_init(kRingEntries, &state->ring, 0);
    if (rc < 0)
      return fail(ServiceError::ingestion("Failed to init io_uring: " + os_error_text(-rc)));
  }
  state->ring_ready = true;
  auto buffer = alloc_huge_buffer(buffer_len);
  if (!buffer) return fail(std::move(buffer.error()));  // ~State releases the ring
  state->buffer = buffer->addr;
  state->mapped_len = buffer->mapped_len;
  state->buffer_len = buffer_len;
  return IngestEngine(std::move(state));
}

namespace {

enum class TierOutcome { Done, NextTier };

// Tier 1, the ring. A large file moves straight into the memory file, in the kernel, through a
// pipe (a splice needs a pipe at one end): pairs of moves, file to pipe and pipe to memory
// file, linked into chains so that each starts when the one before it has ended. Its data is
// copied once and never passes through this process, so the memory file's pages are the only
// memory it takes. A small file takes one read into the engine's buffer and one write: for it,
// the pipe and the kernel's workers would cost more than the copy.
class RingCopy {
 public:
  RingCopy(IngestEngine::State& s, MemPipe& memory, int file_fd, std::uint64_t size)
      : s_(s), memory_(memory), file_fd_(file_fd), size_(size) {}

  Result<TierOutcome> run() {
    std::string wait_error;
    if (!s_.collect_unreaped_reads(wait_error)) {
      log_->warn("[KESTO] io_uring submit_and_wait failed: {}. Falling to Tier 2.", wait_error);
      return TierOutcome::NextTier;
    }
    const bool small = size_ <= kSmallFileBytes;
    if (s_.hooks.sq_full || ::io_uring_sq_space_left(&s_.ring) < (small ? 1u : 2u)) {
      return queue_full();
    }
    const auto moved = small ? through_buffer() : through_pipe();
    if (moved != TierOutcome::Done) return moved;
    log_->info("[KESTO] io_uring ingestion complete. Huge Page mapped at: {}. {} bytes DMA'd.",
               fmt::ptr(s_.buffer), size_);
    Result<void> sealed;
    const std::span<const std::byte> data(static_cast<const std::byte*>(s_.buffer), size_);
    if (small && fill_with_writes(memory_, data) != 0) {
      sealed = memory_.write(data);  // the pipe's own mapped copy, with its own failure texts
    } else {
      sealed = memory_.seal();
    }
    if (!sealed) return fail(std::move(sealed.error()));
    return TierOutcome::Done;
  }

 private:
  static constexpr std::uint64_t kSmallFileBytes = 1 << 20;

  TierOutcome through_buffer() {
    io_uring_sqe* read = ::io_uring_get_sqe(&s_.ring);
    ::io_uring_prep_read(read, file_fd_, s_.buffer, static_cast<unsigned>(size_), 0);
    read->user_data = kReadUserData;
    if (size_ > 0) (void)::fallocate(memory_.fd(), 0, 0, static_cast<off_t>(size_));
    const std::optional<TierOutcome> stopped = run_batch(1);
    if (stopped) return *stopped;
    return finish();
  }

  TierOutcome through_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == -1) return read_failed(-errno);
    pipe_out_ = UniqueFd(ends[0]);
    pipe_in_ = UniqueFd(ends[1]);
    (void)::fcntl(pipe_in_.get(), F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe only costs calls
    const int pipe_bytes = ::fcntl(pipe_in_.get(), F_GETPIPE_SZ);
    const std::uint64_t chunk = pipe_bytes > 0 ? static_cast<std::uint64_t>(pipe_bytes) : 4096;
    // Allocating the memory file's pages in one call is several times faster than letting
    // each move allocate its own; a refusal only loses the speed-up.
    (void)::fallocate(memory_.fd(), 0, 0, static_cast<off_t>(size_));

    std::uint64_t queued = 0;  // bytes of the file that moves have been queued for
    while (queued < size_) {
      const unsigned pairs_room = ::io_uring_sq_space_left(&s_.ring) / 2;
      if (pairs_room == 0) return queue_full();  // nothing of ours is queued: all was reaped
      unsigned ops = 0;
      for (unsigned pair = 0; pair < pairs_room && queued < size_; ++pair) {
        const auto len = static_cast<unsigned>(std::min(chunk, size_ - queued));
        const auto offset = static_cast<std::int64_t>(queued);
        io_uring_sqe* read = ::io_uring_get_sqe(&s_.ring);
        ::io_uring_prep_splice(read, file_fd_, offset, pipe_in_.get(), -1, len, 0);
        read->user_data = kReadUserData;
        read->flags |= IOSQE_IO_LINK;
        io_uring_sqe* write = ::io_uring_get_sqe(&s_.ring);
        ::io_uring_prep_splice(write, pipe_out_.get(), -1, memory_.fd(), offset, len, 0);
        write->user_data = kWriteUserData;
        queued += len;
        ops += 2;
        if (queued < size_ && pair + 1 < pairs_room) write->flags |= IOSQE_IO_LINK;
      }
      const std::optional<TierOutcome> stopped = run_batch(ops);
      if (stopped) return *stopped;
    }
    return finish();
  }

  // Submits the `ops` queued operations, waits for them and consumes their completions. Returns
  // how tier 1 ends when the batch stops it, else nothing.
  std::optional<TierOutcome> run_batch(unsigned ops) {
    s_.unreaped_reads += ops;
    const int rc = s_.hooks.submit_and_wait ? s_.hooks.submit_and_wait()
                                            : ::io_uring_submit_and_wait(&s_.ring, ops);
    if (rc < 0) {
      log_->warn("[KESTO] io_uring submit_and_wait failed: {}. Falling to Tier 2.",
                 os_error_text(-rc));
      return leave_unreaped();
    }
    // A move that fails or falls short (the file shrank) breaks its chain: the moves after it
    // end as cancelled, which says nothing more about the file.
    std::optional<std::int32_t> error_result;
    bool broken = false;
    for (unsigned i = 0; i < ops; ++i) {
      io_uring_cqe* cqe = nullptr;
      if (::io_uring_peek_cqe(&s_.ring, &cqe) != 0 || cqe == nullptr) return leave_unreaped();
      const bool is_read = cqe->user_data == kReadUserData;
      std::optional<std::int32_t> result = cqe->res;
      if (is_read && s_.hooks.completion) {
        result = s_.hooks.completion(cqe->res);
        if (!result) return leave_unreaped();
      }
      ::io_uring_cqe_seen(&s_.ring, cqe);
      --s_.unreaped_reads;
      if (*result < 0) {
        broken = true;
        if (*result != -ECANCELED && !error_result) error_result = *result;
      } else if (is_read) {
        total_read_ += *result;
      }
    }
    if (error_result) return read_failed(*error_result);
    if (broken) return read_failed(total_read_);
    return std::nullopt;
  }

  TierOutcome finish() {
    if (static_cast<std::uint64_t>(total_read_) != size_) return read_failed(total_read_);
    return TierOutcome::Done;
  }

  TierOutcome queue_full() {
    log_->warn("[KESTO] io_uring SQ full. Falling to Tier 2.");
    return TierOutcome::NextTier;
  }

  TierOutcome read_failed(std::int64_t result) {
    log_->warn("[KESTO] io_uring partial/failed read: result={}, expected={}. Falling to Tier 2.",
               result, size_);
    return TierOutcome::NextTier;
  }

  // Leaving while operations may still be queued: they name the source, the pipe and the
  // memory file by number (see State::unreaped_source), so the engine keeps all three. The
  // caller goes on with a memory file of its own.
  TierOutcome leave_unreaped() {
    s_.read_left_queued = true;
    s_.unreaped_pipe_out = std::move(pipe_out_);
    s_.unreaped_pipe_in = std::move(pipe_in_);
    s_.unreaped_memory.emplace(std::move(memory_));
    return TierOutcome::NextTier;
  }

  IngestEngine::State& s_;
  MemPipe& memory_;
  const int file_fd_;
  const std::uint64_t size_;
  const std::shared_ptr<spdlog::logger> log_ = logger();
  UniqueFd pipe_out_;  //!< the pipe's read end
  UniqueFd pipe_in_;   //!< the pipe's write end
  std::int64_t total_read_ = 0;
};

Result<TierOutcome> splice_tier(IngestEngine::State& s, MemPipe& pipe, int file_fd,
                                std::uint64_t size) {
  const auto log = logger();
  const auto copy = [&](off64_t* off_in, off64_t* off_out, std::size_t len) -> ssize_t {
    if (s.hooks.copy_file_range) {
      return s.hooks.copy_file_range(file_fd, off_in, pipe.fd(), off_out, len, 0);
    }
    return ::copy_file_range(file_fd, off_in, pipe.fd(), off_out, len, 0);
  };
  off64_t off_in = 0;
  off64_t off_out = 0;
  const ssize_t first = copy(&off_in, &off_out, size);
  if (first == -1) {
    log->warn("[KESTO] Kernel Splice failed ({}). Falling to Tier 3 (Mmap).", last_os_error_text());
    return TierOutcome::NextTier;
  }
  std::uint64_t total = static_cast<std::uint64_t>(first);
  while (total < size) {
    const ssize_t n = copy(&off_in, &off_out, std::min(size - total, kMaxSpliceChunk));
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      break;  // the file ended early; the rest of the memory file stays zero
    } else {
      log->warn("[KESTO] Mid-splice failure: {}", last_os_error_text());
      break;
    }
  }
  if (auto sealed = pipe.seal(); !sealed) return fail(std::move(sealed.error()));
  log->info("[KESTO] Kernel Splice complete (Tier 2). Total bytes: {}", total);
  return TierOutcome::Done;
}

Result<void> mapping_tier(MemPipe& pipe, int file_fd) {
  struct stat st {};
  if (::fstat(file_fd, &st) == -1) {
    return fail(ServiceError::ingestion("Mmap fallback failed: " + last_os_error_text()));
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  Mapping source;
  if (length > 0) {
    // Populated up front: one pass over the page cache instead of a fault per few pages.
    void* addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, file_fd, 0);
    if (addr == MAP_FAILED) {
      return fail(ServiceError::ingestion("Mmap fallback failed: " + last_os_error_text()));
    }
    source = Mapping(addr, length, length);
  }
  const std::span<const std::byte> data = source.bytes();
  if (data.size() > pipe.capacity()) return pipe.write(data);  // its size check and text
  const int error = fill_with_writes(pipe, data);
  if (error == EFAULT) {
    // The file was cut short under the mapping: the kernel refused to read past its end.
    return fail(ServiceError::ingestion("Mmap fallback failed: " + os_error_text(error)));
  }
  if (error != 0) return pipe.write(data);
  return pipe.seal();
}

}  // namespace

Result<UniqueFd> ingest_file(IngestEngine& engine, std::string_view file_path,
                             std::string_view /*delimiter*/, std::string_view /*encoding*/) {
  IngestEngine::State& s = *engine.state_;
  const std::string path(file_path);
  // Without O_NONBLOCK, opening a FIFO waits for a writer, holding the only serving thread.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    return fail(ServiceError::ingestion("Failed to open " + path + ": " + last_os_error_text()));
  }
  // Runs before `file` is closed: see State::unreaped_source.
  struct HandOverQueuedSource {
    IngestEngine::State& s;
    UniqueFd& file;
    ~HandOverQueuedSource() {
      if (s.read_left_queued) {
        s.unreaped_source = std::move(file);
        s.read_left_queued = false;
      }
    }
  } hand_over{s, file};
  struct stat st {};
  if (::fstat(file.get(), &st) == -1) {
    return fail(ServiceError::ingestion("Failed to get metadata: " + last_os_error_text()));
  }
  // Only a regular file has a size that is its content: a FIFO, socket or device would give an
  // empty or endless copy, a directory none at all.
  if (!S_ISREG(st.st_mode)) {
    return fail(ServiceError::ingestion("Failed to open " + path + ": not a regular file (" +
                                        file_kind(st.st_mode) + ")"));
  }
  if (const int flags = ::fcntl(file.get(), F_GETFL);
      flags == -1 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return fail(ServiceError::ingestion("Failed to open " + path + ": " + last_os_error_text()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > s.buffer_len) {
    return fail(ServiceError::ingestion("File too large (" + std::to_string(size) + " > " +
                                        std::to_string(s.buffer_len) + ")"));
  }
  logger()->info("[KESTO] Initializing 3-Tier Ingestion for {} (Size: {})", log::escaped(path),
                 size);

  auto pipe = MemPipe::create(size);
  if (!pipe) return fail(std::move(pipe.error()));

  auto outcome = RingCopy(s, *pipe, file.get(), size).run();
  if (!outcome) return fail(std::move(outcome.error()));
  if (*outcome == TierOutcome::NextTier) {
    // Tier 1 may have filled part of the memory file, or handed it to the engine for moves
    // still queued: the later tiers start on a fresh one, zero past whatever they copy. The
    // old one is closed first, so that running short of descriptors fails where it did.
    { const MemPipe discarded = std::move(*pipe); }
    pipe = MemPipe::create(size);
    if (!pipe) return fail(std::move(pipe.error()));
    outcome = splice_tier(s, *pipe, file.get(), size);
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome == TierOutcome::NextTier) {
      if (auto mapped = mapping_tier(*pipe, file.get()); !mapped) {
        return fail(std::move(mapped.error()));
      }
    }
  }

  // A plain dup: the caller's descriptor must survive exec (it is handed to other processes).
  UniqueFd result(::dup(pipe->fd()));
  if (!result) return fail(ServiceError::ingestion("Failed to dup FD"));
  return result;
}

}  // namespace velkor::refinery
