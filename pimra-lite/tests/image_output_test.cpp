// Image encoding (PNG or JPEG by the format text), base64, and writing the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "main/output.h"

namespace pimra {
namespace {

// Fills width*height*4 bytes deterministically from the seed. Each 32-bit draw is cut to its low 8
// bits, and alpha is random too, so a lossless encoder must keep it exactly.
std::vector<std::uint8_t> random_rgba(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
  return pixels;
}

struct DecodedPng {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  int interlace = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes the pixels through libpng's simplified API as 8-bit RGBA. Using EXPECT rather than
// ASSERT lets a failed decode still return, with the library's message in the test log.
DecodedPng decode_png(const std::vector<std::uint8_t>& bytes) {
  DecodedPng out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
      << image.message;
  image.format = PNG_FORMAT_RGBA;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
      << image.message;
  // The header fields straight from IHDR, which starts at byte 16.
  const auto be32 = [&](std::size_t at) {
    return (png_uint_32{bytes[at]} << 24) | (png_uint_32{bytes[at + 1]} << 16) |
           (png_uint_32{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  // Width and height are 4 bytes each at offsets 16 and 20. Bit depth, colour type, compression
  // and filter follow one byte each, so interlace sits at offset 28.
  out.width = be32(16);
  out.height = be32(20);
  out.bit_depth = bytes[24];
  out.colour_type = bytes[25];
  out.interlace = bytes[28];
  return out;
}

struct DecodedJpeg {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  int components = 0;
  bool progressive = true;
  bool jfif = false;
  int luma_h = 0;
  int luma_v = 0;
  int chroma_h = 0;
};

// Reads only the JPEG header, which is enough for size, component count, progressive flag, JFIF
// marker and sampling factors; no scanlines are decompressed.
DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  DecodedJpeg out;
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  out.width = info.image_width;
  out.height = info.image_height;
  out.components = info.num_components;
  out.progressive = info.progressive_mode;
  out.jfif = info.saw_JFIF_marker;
  out.luma_h = info.comp_info[0].h_samp_factor;
  out.luma_v = info.comp_info[0].v_samp_factor;
  out.chroma_h = info.comp_info[1].h_samp_factor;
  jpeg_destroy_decompress(&info);
  return out;
}

// Only the exact texts png and PNG choose PNG. Mixed case, surrounding spaces, other format names
// and the empty text all fall back to JPEG.
TEST(ImageFormat, OnlyExactlyPngOrUpperCasePngChoosesPng) {
  for (const char* png : {"png", "PNG"}) EXPECT_EQ(image_format_for(png), ImageFormat::png) << png;
  for (const char* jpeg :
       {"Png", "pNG", "png ", " png", "jpeg", "jpg", "sparkline", "points", "scatter", ""}) {
    EXPECT_EQ(image_format_for(jpeg), ImageFormat::jpeg) << "'" << jpeg << "'";
  }
}

TEST(PngEncoding, DecodesToThePixelsAlphaIncluded) {
  // A 65x3 image has 260-byte rows. Each size seeds its pixels with its own width.
  for (const auto& [width, height] : {std::pair{1u, 1u}, {65u, 3u}, {1000u, 400u}}) {
    const auto pixels = random_rgba(width, height, width);
    const auto png = encode_png(pixels, width, height);
    ASSERT_TRUE(png.has_value()) << png.error();
    const DecodedPng decoded = decode_png(*png);
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, height);
    EXPECT_EQ(decoded.bit_depth, 8);
    EXPECT_EQ(decoded.colour_type, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(decoded.interlace, PNG_INTERLACE_NONE);
    EXPECT_EQ(decoded.pixels, pixels) << width << "x" << height;
  }
}

// Checks the start-of-image marker FF D8 on the raw bytes. A luma factor of 2x2 against a chroma
// horizontal factor of 1 means chroma is stored at half horizontal resolution.
TEST(JpegEncoding, BaselineJfifWithSubsampledChromaAndNoAlpha) {
  const auto pixels = random_rgba(1000, 400, 3);
  const auto jpeg = encode_jpeg(pixels, 1000, 400);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  const DecodedJpeg decoded = decode_jpeg(*jpeg);
  EXPECT_EQ(decoded.width, 1000u);
  EXPECT_EQ(decoded.height, 400u);
  EXPECT_EQ(decoded.components, 3);
  EXPECT_FALSE(decoded.progressive);
  EXPECT_TRUE(decoded.jfif);
  EXPECT_EQ(decoded.luma_h, 2);
  EXPECT_EQ(decoded.luma_v, 2);
  EXPECT_EQ(decoded.chroma_h, 1);
}

TEST(ImageEncoding, EncoderFailuresAreReportedWithTheirPrefix) {
  struct Case {
    const char* format;
    std::size_t bytes;
    const char* prefix;
  };
  // A 4x4 RGBA image needs 64 bytes. PNG gets one byte short and JPEG one pixel short, and both
  // must fail.
  for (const Case& c :
       {Case{"png", 4 * 4 * 4 - 1, "[PIMRA_DAEMON] ERROR: Failed to encode PNG: "},
        Case{"jpeg", 4 * 4 * 4 - 4, "[PIMRA_DAEMON] ERROR: Failed to encode JPEG: "}}) {
    const std::vector<std::uint8_t> short_pixels(c.bytes, 0x80);
    ::testing::internal::CaptureStderr();
    const auto image = encode_image(short_pixels, 4, 4, c.format);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(image.has_value()) << c.format;
    EXPECT_EQ(image.error().kind, RunError::Kind::other);
    // rfind at position 0 tests that the captured text starts with the prefix. The text must also
    // end with a newline and contain the returned message.
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(err.find(image.error().message), std::string::npos) << err;
  }
}

// Every 3 bytes become 4 characters, and 1 or 2 left-over bytes become 2 or 3 characters padded
// with = to 4. The bits of FB FF BF split into sixes as 62, 63, 62, 63, the last two alphabet
// characters.
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_encode(bytes), c.out) << c.in;
  }
}

// Gives each test a fresh directory. mkdtemp replaces the XXXXXX in place, so the array then holds
// the created path.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pimra-output-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes only image.png, so rmdir fails if any other file remains in the directory.
  void TearDown() override {
    ::unlink((dir_ + "/image.png").c_str());
    ::rmdir(dir_.c_str());
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string dir_;
};

TEST_F(OutputFiles, FileReceivesExactlyTheBytesAndNothingGoesToStandardOutput) {
  const std::string path = dir_ + "/image.png";
  {
    std::ofstream old(path);
    old << std::string(5000, 'x');  // longer than the image: must be truncated
  }
  // The bytes include a zero, so the expected string is built with an explicit length of 5 and
  // must match the file byte for byte.
  const std::vector<std::uint8_t> image = {1, 2, 3, 0, 255};
  ::testing::internal::CaptureStdout();
  const auto written = write_output(image, path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(read(path), std::string("\x01\x02\x03\x00\xff", 5));
}

TEST_F(OutputFiles, MissingDirectoryIsReportedAndReturned) {
  ::testing::internal::CaptureStderr();
  const auto written = write_output(std::vector<std::uint8_t>{1}, dir_ + "/no/such/dir/image.png");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(written.has_value());
  // The failure carries errno 2 (ENOENT) both in the stderr line and in the error's debug form.
  EXPECT_EQ(err,
            "[PIMRA_DAEMON] ERROR: Failed to write output file: No such file or directory (os "
            "error 2)\n");
  EXPECT_EQ(written.error().debug(),
            "Other(Os { code: 2, message: \"No such file or directory\" })");
}

TEST(StandardOutput, OneBase64LineOfTheExpectedLength) {
  for (const std::size_t n : {0u, 1u, 2u, 3u, 1000u}) {
    const std::vector<std::uint8_t> image(n, 0xAB);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(write_output(image, std::nullopt).has_value());
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Base64 of n bytes is 4*ceil(n/3) characters plus one newline. For n = 0 only the newline
    // prints, n = 1 prints 5 bytes, and n = 1000 prints 4*334 + 1 = 1337.
    EXPECT_EQ(out.size(), 4 * ((n + 2) / 3) + 1) << n;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << n;
    EXPECT_EQ(out.substr(0, out.size() - 1), base64_encode(image));
  }
}

}  // namespace
}  // namespace pimra
