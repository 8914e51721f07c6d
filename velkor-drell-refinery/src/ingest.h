// Three-tier ingestion: copies a file into a sealed memory file ("sovereign_pipe") through an
// io_uring read into a large buffer, else copy_file_range, else a read-only mapping.
#pragma once

#include <cstdint>
#include <string_view>

#include "fd/unique_fd.h"
#include "velkor_protocol/service_error.h"

namespace velkor::refinery {

class IngestEngine {
 public:
  //! Sets up the io_uring ring (kernel-side polling where allowed) and the read buffer of
  //! `buffer_len` bytes, which is also the largest file that can be ingested.
  static Result<IngestEngine> create(std::uint64_t buffer_len);

  IngestEngine(IngestEngine&&) noexcept;
  IngestEngine& operator=(IngestEngine&&) noexcept;
  ~IngestEngine();

  [[nodiscard]] std::uint64_t buffer_len() const noexcept;

  // (private state and test seams are defined in ingest.cpp)
  struct State;

 private:
  explicit IngestEngine(State* state) : state_(state) {}
  State* state_;
  friend Result<UniqueFd> ingest_file(IngestEngine&, std::string_view, std::string_view,
                                      std::string_view);
};

//! Copies `file_path` into a new sealed memory file and returns a descriptor of it (without
//! close-on-exec). `delimiter` and `encoding` are accepted and not used.
Result<UniqueFd> ingest_file(IngestEngine& engine, std::string_view file_path,
                             std::string_view delimiter, std::string_view encoding);

}  // namespace velkor::refinery
