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
constexpr std::uint64_t kReadUserData = 0x42;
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
  //! Reads queued on the ring whose completion no call has consumed yet.
  unsigned unreaped_reads = 0;
  //! The source of the unreaped read, kept open until it is collected: a read that the kernel
  //! has not taken yet names its file by number, and no other file may take that number
  //! meanwhile. `read_left_queued` tells ingest_file to hand its source over.
  UniqueFd unreaped_source;
  bool read_left_queued = false;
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

  // Consumes the completions of reads that an earlier call queued and never collected (its
  // submit-and-wait failed or found no completion). Only then is the next completion surely
  // this call's own, and no earlier read can still be writing into the buffer while it is
  // copied. Returns false with the error text when the ring cannot be waited on.
  bool collect_unreaped_reads(std::string& error) {
    while (unreaped_reads > 0) {
      // Submits a read that was queued but never handed to the kernel, then waits for one.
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

Result<TierOutcome> ring_tier(IngestEngine::State& s, MemPipe& pipe, int file_fd,
                              std::uint64_t size) {
  const auto log = logger();
  std::string wait_error;
  if (!s.collect_unreaped_reads(wait_error)) {
    log->warn("[KESTO] io_uring submit_and_wait failed: {}. Falling to Tier 2.", wait_error);
    return TierOutcome::NextTier;
  }
  io_uring_sqe* sqe = s.hooks.sq_full ? nullptr : ::io_uring_get_sqe(&s.ring);
  if (sqe == nullptr) {
    log->warn("[KESTO] io_uring SQ full. Falling to Tier 2.");
    return TierOutcome::NextTier;
  }
  // The length field is 32 bits wide; a larger size (only possible with a buffer over 4 GiB)
  // comes back as a short read and goes to tier 2.
  ::io_uring_prep_read(sqe, file_fd, s.buffer, static_cast<unsigned>(size), 0);
  sqe->user_data = kReadUserData;
  ++s.unreaped_reads;
  // Leaving while the read is still queued: see State::unreaped_source.
  const auto leave_unreaped = [&] {
    s.read_left_queued = true;
    return TierOutcome::NextTier;
  };

  int rc = 0;
  if (s.hooks.submit_and_wait) {
    rc = s.hooks.submit_and_wait();
  } else {
    rc = ::io_uring_submit(&s.ring);
    if (rc >= 0) {
      // Allocate the memory file's pages in one go while the kernel reads (beside us on a
      // polling ring): copying into allocated pages afterwards costs far less than allocating
      // them one by one during the copy. A refusal only loses the speed-up.
      if (size > 0) (void)::fallocate(pipe.fd(), 0, 0, static_cast<off_t>(size));
      rc = ::io_uring_submit_and_wait(&s.ring, 1);
    }
  }
  if (rc < 0) {
    log->warn("[KESTO] io_uring submit_and_wait failed: {}. Falling to Tier 2.",
              os_error_text(-rc));
    return leave_unreaped();
  }
  io_uring_cqe* cqe = nullptr;
  if (::io_uring_peek_cqe(&s.ring, &cqe) != 0 || cqe == nullptr) return leave_unreaped();
  std::optional<std::int32_t> result = cqe->res;
  if (s.hooks.completion) {
    result = s.hooks.completion(cqe->res);
    if (!result) return leave_unreaped();
  }
  ::io_uring_cqe_seen(&s.ring, cqe);
  --s.unreaped_reads;

  if (*result < 0 || static_cast<std::uint64_t>(*result) != size) {
    log->warn("[KESTO] io_uring partial/failed read: result={}, expected={}. Falling to Tier 2.",
              *result, size);
    return TierOutcome::NextTier;
  }
  log->info("[KESTO] io_uring ingestion complete. Huge Page mapped at: {}. {} bytes DMA'd.",
            fmt::ptr(s.buffer), size);
  const std::span<const std::byte> data(static_cast<const std::byte*>(s.buffer), size);
  if (fill_with_writes(pipe, data) != 0) {
    // Let the pipe's own mapped copy do it, with its own failure texts.
    if (auto written = pipe.write(data); !written) return fail(std::move(written.error()));
    return TierOutcome::Done;
  }
  if (auto sealed = pipe.seal(); !sealed) return fail(std::move(sealed.error()));
  return TierOutcome::Done;
}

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

  auto outcome = ring_tier(s, *pipe, file.get(), size);
  if (!outcome) return fail(std::move(outcome.error()));
  if (*outcome == TierOutcome::NextTier) {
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
