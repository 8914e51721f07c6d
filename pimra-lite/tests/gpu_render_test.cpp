// The drawn plot as pixels: exact size, opaque, rows unskewed, sensible content, and a golden
// image of a fixed input.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "lib/lib.h"
#include "main/output.h"

namespace pimra {
namespace {

// Shares one headless device across every test of the suite, while each test still builds its own
// renderer through render().
class PlotRendering : public ::testing::Test {
 protected:
  // Opens the device once before the first test. It is kept behind a heap-allocated shared_ptr so
  // that TearDownTestSuite can release it once the suite ends.
  static void SetUpTestSuite() {
    auto device = HeadlessDevice::open();
    ASSERT_TRUE(device.has_value()) << device.error().text;
    device_ = new std::shared_ptr<HeadlessDevice>(std::move(*device));
  }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
  }
  // A fresh renderer per image, as in a run: the GUI context has seen no earlier frame.
  static std::vector<std::uint8_t> render(const std::vector<Point>& points, std::uint32_t width,
                                          std::uint32_t height) {
    PlotRenderer renderer(*device_);
    // The series goes through downsample_lttb with 2000 as its target before drawing, so
    // wave(5000) and wave(20'000) both reach render_plot through the same reduction.
    const std::vector<Point> reduced = downsample_lttb(renderer, points, 2000);
    return render_plot(renderer, reduced, width, height);
  }

 private:
  static inline std::shared_ptr<HeadlessDevice>* device_ = nullptr;
};

// Builds n points with x equal to the index and y = sin(12t)*80 + 40t, where t = i/n. It adds 30
// on the first three indices of every 500, which gives narrow spikes on a rising wave. For n =
// 5000 and i = 500: t = 0.1, so y ≈ 74.56 + 4 + 30 = 108.56.
std::vector<Point> wave(std::size_t n) {
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    points[i] = {static_cast<float>(i), static_cast<float>(std::sin(t * 12.0) * 80.0 + t * 40.0 +
                                                           ((i % 500) < 3 ? 30.0 : 0.0))};
  }
  return points;
}

// Addresses tightly packed RGBA, with 4 bytes per pixel and width*4 bytes per row and no padding.
// For width 65, pixel (0, 1) starts at byte 260. Widening y before the multiply keeps large images
// from wrapping in 32 bits.
const std::uint8_t* pixel(const std::vector<std::uint8_t>& image, std::uint32_t width,
                          std::uint32_t x, std::uint32_t y) {
  return image.data() + (static_cast<std::size_t>(y) * width + x) * 4;
}

// Each channel must lie within 29 of 76, 114 and 176. The subtraction promotes the byte to int, so
// std::abs sees negative differences.
bool near_line_colour(const std::uint8_t* p) {
  // The series colour, allowing for antialiased edges.
  return std::abs(p[0] - 76) < 30 && std::abs(p[1] - 114) < 30 && std::abs(p[2] - 176) < 30;
}

// Each row is 4 bytes per pixel, rounded up to a multiple of 256. A 64 px row is exactly 256
// bytes, 65 px needs 260 and becomes 512, and 1000 px needs 4000 and becomes 4096.
TEST(StagingRows, PaddedToMultiplesOf256Bytes) {
  struct Case {
    std::uint32_t width;
    std::uint32_t padded;
  };
  for (const Case& c : {Case{1, 256}, Case{63, 256}, Case{64, 256}, Case{65, 512}, Case{1000, 4096},
                        Case{8192, 32768}}) {
    EXPECT_EQ(padded_row_size(c.width), c.padded) << c.width;
  }
}

TEST_F(PlotRendering, ImageHasTheExactSizeIsOpaqueAndItsRowsLineUp) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  };
  const std::vector<Point> points = wave(5000);
  // Widths 64 and 65 sit on either side of the 256-byte row boundary, so one size needs no staging
  // padding and the next does; the returned image must still be unpadded.
  for (const Case& c : {Case{1, 1}, Case{64, 3}, Case{65, 40}, Case{1000, 400}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<std::uint8_t> image = render(points, c.width, c.height);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    std::size_t translucent = 0;
    for (std::size_t i = 3; i < image.size(); i += 4) translucent += image[i] != 255;
    EXPECT_EQ(translucent, 0u);
    // The panel's left edge looks the same in every row but the first and last: a row that
    // started at the wrong offset would show some other column there.
    for (std::uint32_t y = 2; y + 2 < c.height; ++y) {
      ASSERT_EQ(std::memcmp(pixel(image, c.width, 0, y), pixel(image, c.width, 0, 1), 4), 0)
          << "row " << y;
    }
  }
}

TEST_F(PlotRendering, EqualValuesDrawAFlatLineAcrossThePlot) {
  std::vector<Point> flat(3000);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = {static_cast<float>(i), 5.0f};
  const std::uint32_t width = 600;
  const std::uint32_t height = 300;
  const std::vector<std::uint8_t> image = render(flat, width, height);
  std::uint32_t widest = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint32_t count = 0;
    for (std::uint32_t x = 0; x < width; ++x) count += near_line_colour(pixel(image, width, x, y));
    widest = std::max(widest, count);
  }
  // More than 480 of the 600 pixels in some single row must match the series colour.
  EXPECT_GT(widest, width * 8 / 10) << "no row carries the line across the plot";
}

TEST_F(PlotRendering, PointsWithoutNeighboursStillShow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A lone point, and finite points each separated by NaN, leave no two finite neighbours to join
  // with a segment. The image must still show the series colour somewhere.
  for (const std::vector<Point>& points :
       {std::vector<Point>{{0, 7}},
        std::vector<Point>{{0, 1}, {1, nan}, {2, 3}, {3, nan}, {4, 2}}}) {
    const std::vector<std::uint8_t> image = render(points, 300, 150);
    std::size_t coloured = 0;
    for (std::size_t i = 0; i < image.size(); i += 4) coloured += near_line_colour(&image[i]);
    EXPECT_GT(coloured, 0u) << points.size() << " points";
  }
}

TEST_F(PlotRendering, NonFiniteValuesLeaveAnOpaqueImage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Covers all NaN, infinities beside one finite value, and values near the float maximum whose
  // span of 6e38 is larger than a float can hold.
  for (const std::vector<Point>& points :
       {std::vector<Point>{{0, nan}, {1, nan}}, std::vector<Point>{{0, inf}, {1, -inf}, {2, 1}},
        std::vector<Point>{{0, 3.0e38f}, {1, -3.0e38f}}}) {
    const std::vector<std::uint8_t> image = render(points, 200, 100);
    ASSERT_EQ(image.size(), 200u * 100u * 4u);
    for (std::size_t i = 3; i < image.size(); i += 4) ASSERT_EQ(image[i], 255);
  }
}

// Decodes a PNG file to 8-bit RGBA rows packed without padding. On any failure it returns an empty
// vector and leaves width and height untouched, so the caller's zeros fail its size checks.
std::vector<std::uint8_t> read_png_rgba(const std::string& path, std::uint32_t& width,
                                        std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

// A fixed input drawn at 480x240 against the committed picture. Set PIMRA_UPDATE_GOLDEN=1 to
// rewrite the picture after an intended change of the drawing.
TEST_F(PlotRendering, FixedInputMatchesTheGoldenImage) {
  const char* data_dir = std::getenv("PIMRA_TEST_DATA");
  ASSERT_NE(data_dir, nullptr) << "PIMRA_TEST_DATA names the folder of the golden image";
  const std::string path = std::string(data_dir) + "/golden_wave_480x240.png";
  const std::vector<std::uint8_t> image = render(wave(20'000), 480, 240);
  // Only the exact text 1 rewrites the picture. The temporary ofstream closes at the end of its
  // own statement, before the skip ends the test without comparing.
  if (const char* update = std::getenv("PIMRA_UPDATE_GOLDEN");
      update != nullptr && std::string(update) == "1") {
    const auto png = encode_png(image, 480, 240);
    ASSERT_TRUE(png.has_value());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    GTEST_SKIP() << "golden image rewritten: " << path;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::vector<std::uint8_t> golden = read_png_rgba(path, width, height);
  ASSERT_EQ(width, 480u);
  ASSERT_EQ(height, 240u);
  ASSERT_EQ(golden.size(), image.size());
  // llvmpipe draws the same bytes every time; the tolerance only absorbs rounding differences
  // of another rasteriser build in antialiased edges.
  std::size_t differing = 0;
  int largest = 0;
  // Counts bytes, alpha included, that differ by more than 8. At 480x240x4 = 460800 bytes, the
  // limit below works out to 921.
  for (std::size_t i = 0; i < image.size(); ++i) {
    const int difference = std::abs(static_cast<int>(image[i]) - static_cast<int>(golden[i]));
    largest = std::max(largest, difference);
    differing += difference > 8;
  }
  EXPECT_LE(differing, image.size() / 500) << "largest difference " << largest;
}

}  // namespace
}  // namespace pimra
