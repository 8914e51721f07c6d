// Three-tier ingestion: copies a file into a sealed memory file ("sovereign_pipe") through an
// io_uring read into a large buffer, else copy_file_range, else a read-only mapping.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "fd/unique_fd.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

class IngestEngine {
 public:
  //! Points where a test makes a tier fail or misbehave. Production code leaves them empty.
  struct TestHooks {
    //! Pretend that the submission queue has no free entry.
    bool sq_full = false;
    //! Replaces the ring's submit-and-wait (returns the submitted count or -errno). The reads
    //! are already queued when it runs; not submitting them leaves them for the next call to
    //! collect.
    std::function<int()> submit_and_wait;
    //! Sees the real result of each read from the file (into the buffer, or into the pipe of a
    //! large file) and returns the result to act on, or nullopt to act as if no completion had
    //! arrived (the real one then stays in the completion queue).
    std::function<std::optional<std::int32_t>(std::int32_t)> completion;
    //! Replaces copy_file_range(2); same arguments and result convention (-1 and errno).
    std::function<ssize_t(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, std::size_t len,
                          unsigned flags)>
        copy_file_range;
  };

  //! Sets up the io_uring ring (kernel-side polling where allowed) and the read buffer of
  //! `buffer_len` bytes, which is also the largest file that can be ingested.
  static Result<IngestEngine> create(std::uint64_t buffer_len);

  IngestEngine(IngestEngine&&) noexcept;
  IngestEngine& operator=(IngestEngine&&) noexcept;
  ~IngestEngine();

  [[nodiscard]] std::uint64_t buffer_len() const noexcept;
  //! Address of the read buffer (stable for the engine's life).
  [[nodiscard]] const void* buffer() const noexcept;

  void set_test_hooks(TestHooks hooks);

  struct State;

 private:
  explicit IngestEngine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend Result<UniqueFd> ingest_file(IngestEngine&, std::string_view, std::string_view,
                                      std::string_view);
};

//! Copies `file_path` into a new sealed memory file and returns a descriptor of it (without
//! close-on-exec). `delimiter` and `encoding` are accepted and not used. The caller needs
//! exclusive use of the engine for the whole call.
Result<UniqueFd> ingest_file(IngestEngine& engine, std::string_view file_path,
                             std::string_view delimiter, std::string_view encoding);

}  // namespace velkor::refinery
