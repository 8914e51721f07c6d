// The sensor-readings CSV that the service and phase benchmarks generate at run time.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velkor::bench {

//! Writes sensor readings (id, temperature, humidity, station; about 29 bytes a row) to `path`,
//! as many whole rows as fit in `target_bytes`. Exits the benchmark when the file cannot be written.
inline void generate_csv(const std::string& path, std::uint64_t target_bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string chunk = "id,temperature,humidity,station\n";
  std::uint64_t written = 0;
  char row[64];
  for (std::uint64_t i = 1;; ++i) {
    const double t = 15.0 + static_cast<double>(i % 1000) * 0.013;
    const double h = 80.0 - static_cast<double>(i % 977) * 0.02;
    char* p = std::to_chars(row, row + 64, i).ptr;
    *p++ = ',';
    p = std::to_chars(p, row + 64, t, std::chars_format::fixed, 3).ptr;
    *p++ = ',';
    p = std::to_chars(p, row + 64, h, std::chars_format::fixed, 3).ptr;
    const std::string_view station = i % 2 == 0 ? ",north\n" : ",south\n";
    const auto len = static_cast<std::size_t>(p - row) + station.size();
    if (written + chunk.size() + len > target_bytes) break;  // stay within the target
    chunk.append(row, p);
    chunk.append(station);
    if (chunk.size() > (1 << 20)) {
      written += std::fwrite(chunk.data(), 1, chunk.size(), out);
      chunk.clear();
    }
  }
  std::fwrite(chunk.data(), 1, chunk.size(), out);
  std::fclose(out);
}

}  // namespace velkor::bench
