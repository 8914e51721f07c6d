// The comparison peer of pimra-lite: the same command line, input, drawing, encoding and
// output, but the reduction to 2000 points runs sequentially on the CPU.
#include <cstdio>

#include "lib/lib.h"
#include "main/args.h"
#include "main/input.h"
#include "main/output.h"

// Parses the command line, maps the input given by --file or a descriptor, parses it into points,
// reduces them to 2000 with the sequential CPU reduction, draws them on a headless device, then
// encodes and writes the image. Exit code 2 means bad arguments; 1 means any later failure,
// including input with no points. The reduction sits inside the renderer's block, so each run
// times it the same way as the drawing.
int main(int argc, char** argv) {
  auto args = pimra::parse_args(argc, argv);
  if (!args || (!args->fd && !args->file)) {
    std::fputs("usage: pimra_cpu_lttb_peer --file CSV [--format png] [--output PATH]\n", stderr);
    return 2;
  }
  auto input = pimra::map_input(*args);
  if (!input) {
    std::fprintf(stderr, "Error: %s\n", input.error().debug().c_str());
    return 1;
  }
  const auto parsed = pimra::parse_csv_points(input->text());
  if (!parsed) return 1;
  const pimra::PointList& points = *parsed;
  std::fprintf(stderr, "[PEER] Parsed %zu data points.\n", points.size());
  if (points.empty()) return 1;
  auto device = pimra::HeadlessDevice::create();
  std::vector<std::uint8_t> pixels;
  {
    pimra::PlotRenderer renderer = pimra::PlotRenderer::drawing_only(device);
    const auto reduced = pimra::downsample_lttb_cpu(points, 2000);
    pixels = pimra::render_plot(renderer, reduced, args->width, args->height);
  }
  auto image = pimra::encode_image(pixels, args->width, args->height, args->format);
  if (!image || !pimra::write_output(*image, args->output)) return 1;
  return 0;
}
