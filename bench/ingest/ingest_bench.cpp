// Ingestion speed on CSV files in the page cache: ingest_file in process, a whole Ingest call
// over a private session bus (path in, sealed descriptor out, as a client sees it), and peers:
// `cp FILE /dev/shm/x`, a plain read() into a mapped memory file, a read()/write() copy into
// one, plus the ways of filling the memory file from a buffer.
// Files are generated at start (in $VELKOR_INGEST_BENCH_DIR when set, where run.sh leaves the
// one that Polars reads too, else under /tmp) and the ones generated here are removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "../common/proc_status.h"
#include "../common/sensor_csv.h"
#include "dbus/dbus.h"
#include "ingest.h"
#include "log/log.h"
#include "support/bus_call.h"
#include "support/program_process.h"
#include "velkor_protocol/mem_pipe.h"

extern char** environ;

namespace {

using velkor::UniqueFd;
using velkor::refinery::IngestEngine;

constexpr std::int64_t kOneKb = 1000;
constexpr std::int64_t kHundredMb = 100'000'000;
constexpr std::int64_t kOneGib = 1ll << 30;

std::string g_bus_address;
std::vector<std::string> g_generated;

// Sensor-readings CSV of about `size` bytes, read once so it sits in the page cache.
const std::string& file_of(std::int64_t size) {
  static std::map<std::int64_t, std::string> paths;
  auto it = paths.find(size);
  if (it != paths.end()) return it->second;
  const char* dir = std::getenv("VELKOR_INGEST_BENCH_DIR");
  const std::string path = dir != nullptr
                               ? std::string(dir) + "/" + std::to_string(size) + ".csv"
                               : "/tmp/velkor-ingest-bench-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(size) + ".csv";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    velkor::bench::generate_csv(path, static_cast<std::uint64_t>(size));
    g_generated.push_back(path);
  }
  std::vector<char> sink(1 << 20);
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (::read(in, sink.data(), sink.size()) > 0) {
  }
  ::close(in);
  return paths.emplace(size, path).first->second;
}

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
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
  state.SetBytesProcessed(state.iterations() * file_size(file_of(state.range(0))));
}

// The refinery program serving on the private bus, for one benchmark; no data plane.
class RefineryOnBus {
 public:
  RefineryOnBus() {
    service_ = "velkor_ingest_bench_" + std::to_string(::getpid());
    program_ = velkor::testing::ProgramProcess(
        VELKOR_REFINERY_PROGRAM,
        {{"DBUS_SESSION_BUS_ADDRESS", g_bus_address},
         {"VELKOR_TEST_ARENA_SERVICE", service_},
         {"VELKOR_TEST_ARENA_OBJECT", "/no/arena"},
         {"SPDLOG_LEVEL", "velkor_drell_refinery=error"}},
        {.out = "/dev/null", .err = {}});
    auto connection = velkor::dbus::connect(g_bus_address);
    if (connection) connection_ = std::move(*connection);
    if (connection_) {
      velkor::testing::wait_name_owned(connection_.get(), kName, std::chrono::seconds(10));
    }
  }
  RefineryOnBus(const RefineryOnBus&) = delete;
  RefineryOnBus& operator=(const RefineryOnBus&) = delete;
  ~RefineryOnBus() {
    program_.kill_now();
    ::shm_unlink(("/velkor_pubsub_" + service_).c_str());
  }

  //! Ingest of `path`: the received descriptor, or the error text.
  std::variant<UniqueFd, std::string> ingest(const std::string& path) {
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    auto body = velkor::dbus::Variant::take(g_dbus_connection_call_with_unix_fd_list_sync(
        connection_.get(), kName, kPath, kName, "Ingest",
        g_variant_new("(sss)", path.c_str(), ",", "utf-8"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &fds, nullptr, &error));
    const velkor::dbus::FdList list = velkor::dbus::FdList::adopt(fds);
    if (error != nullptr) {
      std::string text = velkor::dbus::remote_error_text(error);
      g_error_free(error);
      return text;
    }
    gint32 index = 0;
    g_variant_get(body.get(), "(h)", &index);
    UniqueFd fd(list ? g_unix_fd_list_get(list.get(), index, nullptr) : -1);
    if (!fd) return std::string("the reply carries no descriptor");
    return fd;
  }

  //! The refinery's peak resident memory so far (VmHWM), in bytes.
  [[nodiscard]] std::int64_t peak_rss() const {
    return velkor::bench::status_bytes(program_.pid(), "VmHWM");
  }

 private:
  static constexpr const char* kName = "org.velkor.VelkorDrellRefinery1";
  static constexpr const char* kPath = "/org/velkor/VelkorDrellRefinery1";

  velkor::testing::ProgramProcess program_;
  std::string service_;
  velkor::dbus::Connection connection_;
};

// What a client measures: the path goes out, a sealed memory file's descriptor comes back.
// A fresh refinery per size, so its peak memory belongs to that size; the memory file's pages
// count in it while the refinery has them mapped.
void BM_IngestOverBus(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  RefineryOnBus refinery;
  for (auto _ : state) {
    auto fd = refinery.ingest(path);
    if (auto* error = std::get_if<std::string>(&fd)) {
      state.SkipWithError(error->c_str());
      break;
    }
    state.PauseTiming();
    fd = std::string();  // freeing the memory file's pages is not part of the copy
    state.ResumeTiming();
  }
  state.counters["peak_rss_mb"] = static_cast<double>(refinery.peak_rss()) / 1e6;
  set_bytes(state);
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
  const auto size = static_cast<std::size_t>(file_size(path));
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
  const auto size = static_cast<std::size_t>(file_size(path));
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

BENCHMARK(BM_IngestOverBus)->Apply(sizes)->Arg(kOneKb)->MinTime(1.0);
BENCHMARK(BM_IngestFile)->Apply(sizes)->Arg(kOneKb)->MinTime(1.0);
BENCHMARK(BM_IngestFile)->Apply(sizes)->Arg(kHundredMb)->Iterations(10);
BENCHMARK(BM_IngestOverBus)->Apply(sizes)->Arg(kHundredMb)->Iterations(10);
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
BENCHMARK(BM_IngestOverBus)->Apply(sizes)->Arg(kOneGib)->Iterations(3);
BENCHMARK(BM_CpToDevShm)->Apply(sizes)->Arg(kOneGib)->Iterations(3);
BENCHMARK(BM_ReadIntoMemfd)->Apply(sizes)->Arg(kOneGib)->Iterations(3);
BENCHMARK(BM_ReadWriteIntoMemfd)->Apply(sizes)->Arg(kOneGib)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {  // run.sh: the file Polars reads
    velkor::bench::generate_csv(argv[2], std::stoull(argv[3]));
    return 0;
  }
  // Keep the console for the results: only the engine's errors.
  velkor::log::get("velkor_drell_refinery::ingest")->set_level(spdlog::level::err);
  benchmark::Initialize(&argc, argv);
  {
    const velkor::testing::PrivateSessionBus bus;
    g_bus_address = bus.address();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  for (const std::string& path : g_generated) ::unlink(path.c_str());
  return 0;
}
