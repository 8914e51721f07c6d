// Writes the SQL benchmark's input: `rows` rows of id (integer), name (text, 50,000 distinct),
// value (float in [0, 1e6)) and flag (boolean), about 52 bytes a row, the same every run.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Scrambles a row index into 64 bits by adding a constant, then doing two rounds of xor-shift and
// multiply. Rows depend only on their index, so equal ROWS give equal files.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT ROWS\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const std::uint64_t rows = std::strtoull(argv[2], nullptr, 10);
  std::string buffer = "id,name,value,flag\n";
  char number[64];
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint64_t r = mix(i);
    buffer += std::to_string(i + 1);
    buffer += ",customer_name_";
    const std::string name = std::to_string(r % 50'000);
    // r % 50'000 is at most 49999, so padding to five digits keeps names equal in length: 42 gives
    // customer_name_00042.
    buffer.append(5 - name.size(), '0');
    buffer += name;
    buffer += ',';
    // The top 53 bits times 2^-53 lie in [0, 1), so scaling by 1e6 gives [0, 1e6); the value is
    // written with nine fixed decimals.
    const double value = static_cast<double>(r >> 11) * 0x1.0p-53 * 1e6;
    const auto end =
        std::to_chars(number, number + sizeof number, value, std::chars_format::fixed, 9).ptr;
    buffer.append(number, end);
    buffer += (r >> 7) & 1 ? ",true\n" : ",false\n";
    // Flushes each time the buffer passes 4 MiB (1 << 22), which keeps memory bounded; the final
    // fwrite writes the rest.
    if (buffer.size() > (1 << 22)) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      buffer.clear();
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
