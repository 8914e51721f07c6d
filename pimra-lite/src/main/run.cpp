/*
 * Drives one render from the command line to the written image. run_render parses the arguments,
 * loads the input and checks its text, and parses points while the device opens. It then checks
 * the sizes against fixed and device limits, and reduces, draws, encodes and writes. A failure
 * already described on standard error gives status 1; one carried as a RunError goes back to
 * renderer_main, which prints its debug form.
 */
#include "main/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "device/device_opening.h"
#include "lib/abort.h"
#include "lib/gpu_log.h"
#include "lib/lib.h"
#include "main/args.h"
#include "main/input.h"
#include "main/output.h"

namespace pimra {
namespace {

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Status for a failure whose message has already been written to standard error.
constexpr int kReportedFailure = 1;

int too_many_points(std::size_t limit) {
  write_stderr(fmt::format("[PIMRA_DAEMON] ERROR: Too many data points: more than {}\n", limit));
  return kReportedFailure;
}

}  // namespace

std::expected<int, RunError> run_render(int argc, const char* const* argv) {
  log::install_from_environment();

  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    const ArgsExit& exit = parsed.error();
    // When the arguments end the run, their text goes to the stream they name, and their status
    // becomes the run's.
    std::FILE* stream = exit.to_stderr ? stderr : stdout;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    return exit.status;
  }
  const Args& args = *parsed;

  // Checked here because map_input requires one of the two.
  if (!args.fd && !args.file) {
    write_stderr("[PIMRA_DAEMON] ERROR: Either --fd or --file is required\n");
    return kReportedFailure;
  }
  auto input = map_input(args);
  if (!input) {
    write_stderr(fmt::format("[PIMRA_DAEMON] ERROR: Failed to read input {}: {}\n",
                             describe_input(args), input.error().display()));
    // The message is printed here and the error is also returned, so renderer_main prints its
    // debug form as well.
    return std::unexpected(input.error());
  }
  // The device opens while the input is checked and parsed.
  DeviceOpening device_opening;

  // Refused before the GPU is used: the reduction binds at most kMaxPoints.
  PointList points;
  // Invalid UTF-8 is reported but does not end the run here: points stay empty, and the run ends
  // with status 1 at the empty check below.
  if (is_valid_utf8(std::as_bytes(std::span(input->text())))) {
    auto parsed = parse_csv_points(input->text());
    if (!parsed) {
      return too_many_points(parsed.error().limit);
    }
    points = std::move(*parsed);
  } else {
    write_stderr("[PIMRA] ERROR: memfd data is not valid UTF-8\n");
  }
  // The text is not needed once parsed. Given back now, its pages can serve the GPU buffers,
  // and fresh pages are what costs most here.
  input->release_text();
  write_stderr(fmt::format("[PIMRA_DAEMON] Parsed {} data points.\n", points.size()));
  if (points.empty()) {
    write_stderr("[PIMRA_DAEMON] ERROR: No valid data points found.\n");
    return kReportedFailure;
  }
  // Nor can the texture have an empty or oversized side.
  const auto size_refused = [&](std::uint32_t limit) {
    write_stderr(
        fmt::format("[PIMRA_DAEMON] ERROR: Invalid image size {}x{}: width and height must be "
                    "between 1 and {}\n",
                    args.width, args.height, limit));
    return kReportedFailure;
  };
  if (args.width == 0 || args.height == 0 || args.width > kMaxImageSide ||
      args.height > kMaxImageSide) {
    return size_refused(kMaxImageSide);
  }

  // Takes the device opened during parsing; a failure aborts the run with its text.
  auto opened = device_opening.take();
  if (!opened) abort_run(opened.error().text);
  std::shared_ptr<HeadlessDevice> device = std::move(*opened);
  // The device's own texture limit can be lower than kMaxImageSide.
  if (const std::uint32_t side = device->limits().max_texture_side;
      args.width > side || args.height > side) {
    return size_refused(side);
  }
  // The storage block limit is counted in 8-byte points, so 128 MiB gives 16,777,216, the same as
  // kMaxPoints.
  if (const std::size_t limit = device->limits().max_storage_block_bytes / sizeof(Point);
      points.size() > limit) {
    return too_many_points(limit);
  }

  std::vector<std::uint8_t> pixels;
  {
    // The renderer is destroyed at the end of this block, before encoding starts.
    auto renderer = std::make_unique<PlotRenderer>(device);
    // The reduction targets kReducedPoints (2000) points, and only the reduced set is drawn.
    const std::vector<Point> reduced = downsample_lttb(*renderer, points, kReducedPoints);
    pixels = render_plot(*renderer, reduced, args.width, args.height);
  }
  if (pixels.empty()) {
    write_stderr("[PIMRA_DAEMON] ERROR: Render produced no data\n");
    return kReportedFailure;
  }

  auto image = encode_image(pixels, args.width, args.height, args.format);
  // encode_image has already printed the encoder's message.
  if (!image) return std::unexpected(image.error());
  if (auto written = write_output(*image, args.output); !written)
    return std::unexpected(written.error());

  // Released in this order: image and pixels, device, points, then the descriptor (the text
  // went right after parsing).
  image->clear();
  image->shrink_to_fit();
  pixels = {};
  device.reset();
  points = {};
  input->fd.reset();
  return 0;
}

// Any returned error ends with status 1 after its debug form is printed.
int renderer_main(int argc, const char* const* argv) {
  auto outcome = run_render(argc, argv);
  if (outcome) return *outcome;
  write_stderr(fmt::format("Error: {}\n", outcome.error().debug()));
  return 1;
}

}  // namespace pimra
