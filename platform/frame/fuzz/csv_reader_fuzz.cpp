// Fuzz harness for the CSV reader: any input must give a frame or an error, never a crash, and a
// frame that is read must survive writing and reading back. A read of one column must agree
// with the full read, on its rows and on every whole row read again. The first byte picks the
// options.
#include <cstddef>
#include <cstdint>
#include <span>

#include <oneapi/tbb/task_arena.h>

#include "frame/csv_reader.h"
#include "frame/csv_writer.h"
#include "frame/display.h"
#include "frame/kernels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::frame;
  if (size == 0) return 0;
  CsvReadOptions options;
  const std::uint8_t mode = data[0];
  options.infer_rows = mode & 7;
  if ((mode & 8) != 0) options.max_rows = (mode >> 4) & 3;
  if ((mode & 128) != 0) options.float_column = "a";
  const auto input = std::as_bytes(std::span<const std::uint8_t>(data + 1, size - 1));
  auto frame = read_csv(input, options);
  if (!frame) return 0;
  const std::string text = write_csv(*frame);
  (void)display_frame(*frame);
  for (const Column& c : frame->columns()) {
    auto f = cast_to_f64(c);
    if (f) {
      (void)mean(*f);
      (void)quantile(*f, 0.95);
    }
    for (std::size_t r = 0; r < frame->num_rows(); ++r) (void)display_value(c, r);
  }
  auto again = read_csv(std::as_bytes(std::span<const char>(text.data(), text.size())), {});
  if (!again && !frame->columns().empty()) __builtin_trap();  // what we write must read back

  if (frame->columns().empty()) return 0;
  CsvReadOptions some = options;
  some.columns = {frame->columns().back().name()};
  some.whole_rows = true;
  auto part = read_csv_columns(input, some);
  if (!part || part->frame.num_rows() != frame->num_rows()) __builtin_trap();
  for (std::size_t r = 0; r < frame->num_rows(); ++r) {
    auto row = read_csv_row(input, *part, r);
    if (!row || row_display_texts(*row, 0) != row_display_texts(*frame, r)) __builtin_trap();
  }
  return 0;
}
