// Ingestion speed on files in the page cache, against `cp FILE /dev/shm/x`, a plain read() into
// a mapped memory file and a read()/write() copy into one, plus the ways of filling the memory
// file from the read buffer.
// Files are generated under /tmp at start and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ingest.h"
#include "log/log.h"
#include "velkor_protocol/mem_pipe.h"

extern char** environ;

namespace {

using velkor::refinery::IngestEngine;

constexpr std::int64_t kHundredMb = 100'000'000;
constexpr std::int64_t kOneGib = 1ll << 30;

std::map<std::int64_t, std::string>& files() {
  static std::map<std::int64_t, std::string> paths;
  return paths;
}

// CSV-like rows, written in large blocks, then read once so the file sits in the page cache.
std::string make_file(std::int64_t size) {
  const std::string path = "/tmp/velkor-ingest-bench-" + std::to_string(::getpid()) + "-" +
                           std::to_string(size) + ".csv";
  std::string block;
  for (int row = 0; block.size() < (8u << 20); ++row) {
    block += std::to_string(row) + "," + std::to_string(row * 7 % 1000) + ".25,label" +
             std::to_string(row % 97) + "\n";
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::int64_t done = 0; done < size;) {
    const auto len = static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size()));
    if (::write(fd, block.data(), len) != static_cast<ssize_t>(len)) std::abort();
    done += static_cast<std::int64_t>(len);
  }
  ::close(fd);
  std::vector<char> sink(1 << 20);
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (::read(in, sink.data(), sink.size()) > 0) {
  }
  ::close(in);
  return path;
}

const std::string& file_of(std::int64_t size) {
  auto& paths = files();
  auto it = paths.find(size);
  if (it == paths.end()) it = paths.emplace(size, make_file(size)).first;
  return it->second;
}

IngestEngine& engine() {
  static IngestEngine e = [] {
    auto created = IngestEngine::create(kOneGib);
    if (!created) std::abort();
    return std::move(*created);
  }();
  return e;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The refinery's case: one engine for the process's life, its buffer already touched by an
// earlier ingestion.
void BM_IngestFile(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  { auto warm = velkor::refinery::ingest_file(engine(), path, ",", "utf-8"); }
  for (auto _ : state) {
    auto fd = velkor::refinery::ingest_file(engine(), path, ",", "utf-8");
    if (!fd) state.SkipWithError(fd.error().display().c_str());
    state.PauseTiming();
    fd->reset();  // freeing the memory file's pages is not part of the copy
    state.ResumeTiming();
  }
  set_bytes(state);
}

// The first ingestion of a fresh engine also touches the read buffer's pages.
void BM_IngestFileFreshEngine(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = IngestEngine::create(static_cast<std::uint64_t>(state.range(0)));
    state.ResumeTiming();
    auto fd = velkor::refinery::ingest_file(*fresh, path, ",", "utf-8");
    state.PauseTiming();
    fd->reset();
    fresh = std::unexpected(velkor::ServiceError::ingestion(""));
    state.ResumeTiming();
  }
  set_bytes(state);
}

// The fallback when the ring cannot read and the kernel refuses copy_file_range.
void BM_IngestFileMappingTier(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  IngestEngine::TestHooks hooks;
  hooks.sq_full = true;
  hooks.copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
    errno = EXDEV;
    return -1;
  };
  engine().set_test_hooks(hooks);
  for (auto _ : state) {
    auto fd = velkor::refinery::ingest_file(engine(), path, ",", "utf-8");
    if (!fd) state.SkipWithError(fd.error().display().c_str());
    state.PauseTiming();
    fd->reset();
    state.ResumeTiming();
  }
  engine().set_test_hooks({});
  set_bytes(state);
}

// Peer: the cp program (process start included, as a user would run it).
void BM_CpToDevShm(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  const std::string target = "/dev/shm/velkor-ingest-bench-" + std::to_string(::getpid());
  for (auto _ : state) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(path.c_str()),
                    const_cast<char*>(target.c_str()), nullptr};
    int status = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("cp failed");
    }
    state.PauseTiming();
    ::unlink(target.c_str());
    state.ResumeTiming();
  }
  set_bytes(state);
}

// Peer: open, a sized memory file, and read() of the whole file into its mapping.
void BM_ReadIntoMemfd(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::memfd_create("bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (::ftruncate(out, static_cast<off_t>(size)) != 0) state.SkipWithError("ftruncate");
    auto* dst =
        static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0));
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::read(in, dst + done, size - done);
      if (n <= 0) {
        state.SkipWithError("read");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::munmap(dst, size);
    ::fcntl(out, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE);
    ::close(in);
    state.PauseTiming();
    ::close(out);
    state.ResumeTiming();
  }
  set_bytes(state);
}

// Peer: what cp does, in process: read() and write() through a small buffer into a sized
// memory file.
void BM_ReadWriteIntoMemfd(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<char> chunk(128 << 10);
  for (auto _ : state) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::memfd_create("bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (::ftruncate(out, static_cast<off_t>(size)) != 0) state.SkipWithError("ftruncate");
    for (;;) {
      const ssize_t n = ::read(in, chunk.data(), chunk.size());
      if (n <= 0) break;
      if (::write(out, chunk.data(), static_cast<std::size_t>(n)) != n) {
        state.SkipWithError("write");
        break;
      }
    }
    ::fcntl(out, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE);
    ::close(in);
    state.PauseTiming();
    ::close(out);
    state.ResumeTiming();
  }
  set_bytes(state);
}

// The copy from the read buffer into the memory file alone: the pipe's own mapped copy
// (pages faulted in one at a time) against pwrite in chunks of range(1) bytes, and against
// fallocate before the mapped copy.
std::vector<std::byte>& source_buffer(std::size_t size) {
  static std::vector<std::byte> buffer;
  if (buffer.size() != size) buffer.assign(size, std::byte{'7'});
  return buffer;
}

void BM_FillPipeMapped(benchmark::State& state) {
  const auto& data = source_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto pipe = velkor::MemPipe::create(data.size());
    if (!pipe || !pipe->write(data)) state.SkipWithError("write");
    state.PauseTiming();
    pipe = std::unexpected(velkor::ServiceError::ingestion(""));
    state.ResumeTiming();
  }
  set_bytes(state);
}

void BM_FillPipeFallocateMapped(benchmark::State& state) {
  const auto& data = source_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto pipe = velkor::MemPipe::create(data.size());
    if (!pipe || ::fallocate(pipe->fd(), 0, 0, static_cast<off_t>(data.size())) != 0 ||
        !pipe->write(data)) {
      state.SkipWithError("write");
    }
    state.PauseTiming();
    pipe = std::unexpected(velkor::ServiceError::ingestion(""));
    state.ResumeTiming();
  }
  set_bytes(state);
}

void BM_FillPipeWrites(benchmark::State& state) {
  const auto& data = source_buffer(static_cast<std::size_t>(state.range(0)));
  const auto chunk = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto pipe = velkor::MemPipe::create(data.size());
    for (std::size_t done = 0; pipe && done < data.size();) {
      const ssize_t n = ::pwrite(pipe->fd(), data.data() + done,
                                 std::min(chunk, data.size() - done), static_cast<off_t>(done));
      if (n <= 0) {
        state.SkipWithError("pwrite");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (!pipe || !pipe->seal()) state.SkipWithError("seal");
    state.PauseTiming();
    pipe = std::unexpected(velkor::ServiceError::ingestion(""));
    state.ResumeTiming();
  }
  set_bytes(state);
}

void sizes(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }

BENCHMARK(BM_IngestFile)->Apply(sizes)->Arg(kHundredMb)->Iterations(10);
BENCHMARK(BM_CpToDevShm)->Apply(sizes)->Arg(kHundredMb)->Iterations(10);
BENCHMARK(BM_ReadIntoMemfd)->Apply(sizes)->Arg(kHundredMb)->Iterations(10);
BENCHMARK(BM_ReadWriteIntoMemfd)->Apply(sizes)->Arg(kHundredMb)->Iterations(10);
BENCHMARK(BM_IngestFileFreshEngine)->Apply(sizes)->Arg(kHundredMb)->Iterations(5);
BENCHMARK(BM_IngestFileMappingTier)->Apply(sizes)->Arg(kHundredMb)->Iterations(5);
BENCHMARK(BM_FillPipeMapped)->Apply(sizes)->Arg(kHundredMb)->Iterations(5);
BENCHMARK(BM_FillPipeFallocateMapped)->Apply(sizes)->Arg(kHundredMb)->Iterations(5);
BENCHMARK(BM_FillPipeWrites)
    ->Apply(sizes)
    ->Args({kHundredMb, 128 << 10})
    ->Args({kHundredMb, 1 << 20})
    ->Args({kHundredMb, 16 << 20})
    ->Iterations(5);
BENCHMARK(BM_IngestFile)->Apply(sizes)->Arg(kOneGib)->Iterations(3);
BENCHMARK(BM_CpToDevShm)->Apply(sizes)->Arg(kOneGib)->Iterations(3);
BENCHMARK(BM_ReadIntoMemfd)->Apply(sizes)->Arg(kOneGib)->Iterations(3);
BENCHMARK(BM_ReadWriteIntoMemfd)->Apply(sizes)->Arg(kOneGib)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Keep the console for the results: only the engine's errors.
  velkor::log::get("velkor_drell_refinery::ingest")->set_level(spdlog::level::err);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [size, path] : files()) ::unlink(path.c_str());
  return 0;
}
