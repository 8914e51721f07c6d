/*
 * Turns the rendered RGBA pixels into a PNG or JPEG in memory and delivers them. encode_image
 * picks the encoder by the format text. Each encoder runs its C library inside a helper whose
 * error handler longjmps back to a setjmp in that same helper, carrying the library's message out
 * in a small state struct. write_output then either writes the bytes to a file, resuming after
 * partial and interrupted writes, or prints them as one base64 line on standard output.
 */
#include "main/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "fd/unique_fd.h"
#include "lib/abort.h"

namespace pimra {
namespace {

// Writes the bytes as they are, with no formatting, and flushes so each message is out as soon as
// it is written.
void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// libpng and libjpeg report errors by longjmp; these states hold the jump target and the text.
// Only trivially destructible objects live between setjmp and the jump.
struct PngState {
  std::jmp_buf jump;
  char message[256] = {};
  std::vector<std::uint8_t>* out = nullptr;
};

// Installed as libpng's error handler: copies the message, cut to 255 characters, into the state
// and jumps back to the setjmp in run_png, so it never returns to libpng.
void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  std::longjmp(state->jump, 1);
}

// Warnings are dropped; only errors end the encoding.
void png_ignore_warning(png_structp, png_const_charp) {}

// libpng's write callback: every chunk of encoded bytes is appended to the vector the state points
// at, so the whole file builds up in memory.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

// Nothing to flush, since the output is a vector.
void png_no_flush(png_structp) {}

// manager must stay the first member: jpeg_fail receives only the jpeg_error_mgr pointer and casts
// it back to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
// run_jpeg once the message has been formatted into the struct.
void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

// Runs the PNG encoder; false with state.message set on failure.
bool run_png(PngState& state, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  // The state is both the error pointer here and the write pointer below, so png_fail and
  // png_append reach the same struct.
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_ignore_warning);
  if (png == nullptr) {
    std::snprintf(state.message, sizeof(state.message), "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Set once the write struct exists, so every later error lands here and frees both structs,
  // including the missing info struct raised just below.
  if (setjmp(state.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (info == nullptr) png_error(png, "out of memory");
  png_set_write_fn(png, &state, png_append, png_no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 trades size for speed; with all row filters allowed, libpng chooses one per row.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  // Rows go from the top, each 4 * width bytes past the previous one; an 800-wide image steps 3200
  // bytes per row.
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, const_cast<png_bytep>(rgba + row * stride));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool run_jpeg(JpegError& error, unsigned char** buffer, unsigned long* size,
              const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  // Set before jpeg_create_compress, so an error from creation onward jumps here and the compress
  // object is destroyed.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  // With buffer null, libjpeg allocates the output buffer and grows it as needed; buffer and size
  // point into encode_jpeg, which frees the buffer on both paths.
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;  // the fourth byte is skipped
  jpeg_set_defaults(&info);            // YCbCr, 2x2 chroma, standard Huffman tables
  // TRUE limits the quantization tables to baseline values.
  jpeg_set_quality(&info, 80, TRUE);
  // Keeps the standard Huffman tables from the defaults instead of computing optimal ones in an
  // extra pass.
  info.optimize_coding = FALSE;
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  // next_scanline counts the rows already written, so each pass hands over the next row until all
  // image_height rows are done.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgba + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

// Only these two exact spellings pick PNG; "Png" gives JPEG.
ImageFormat image_format_for(std::string_view format) noexcept {
  return format == "png" || format == "PNG" ? ImageFormat::png : ImageFormat::jpeg;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height) {
  // Computed in size_t so width * height * 4 does not wrap at 32 bits: 40000 x 40000 needs 6.4
  // billion bytes.
  const std::size_t needed = static_cast<std::size_t>(width) * height * 4;
  if (width == 0 || height == 0)
    return std::unexpected(fmt::format("Invalid image size {}x{}", width, height));
  // PNG takes exactly four bytes per pixel: a 2x2 image needs 16 bytes, no more and no less.
  if (rgba.size() != needed) {
    return std::unexpected(fmt::format("Invalid buffer length: expected {} got {} for {}x{} image",
                                       needed, rgba.size(), width, height));
  }
  std::vector<std::uint8_t> out;
  PngState state;
  state.out = &out;
  if (!run_png(state, rgba.data(), width, height))
    return std::unexpected(std::string(state.message));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // JPEG stores each side in 16 bits, so 65535 is the largest side it can hold.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return std::unexpected(fmt::format("Invalid image size {}x{}", width, height));
  }
  const std::size_t needed = static_cast<std::size_t>(width) * height * 4;
  // At least the bytes needed are required; any bytes past them are not read.
  if (rgba.size() < needed) {
    return std::unexpected(fmt::format("Invalid buffer length: expected {} got {} for {}x{} image",
                                       needed, rgba.size(), width, height));
  }
  JpegError error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = run_jpeg(error, &buffer, &size, rgba.data(), width, height);
  // The bytes are copied out before libjpeg's buffer is freed; the buffer is freed after a failure
  // too, when it may be null or hold partial output.
  std::vector<std::uint8_t> out;
  if (ok) out.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return std::unexpected(std::string(error.message));
  return out;
}

std::expected<std::vector<std::uint8_t>, RunError> encode_image(std::span<const std::uint8_t> rgba,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::string_view format) {
  // Each branch prints the encoder's message with the daemon prefix and also returns it as an
  // other error to the caller.
  if (image_format_for(format) == ImageFormat::png) {
    auto png = encode_png(rgba, width, height);
    if (png) return std::move(*png);
    write_stderr(fmt::format("[PIMRA_DAEMON] ERROR: Failed to encode PNG: {}\n", png.error()));
    return std::unexpected(RunError::other(png.error()));
  }
  auto jpeg = encode_jpeg(rgba, width, height);
  if (jpeg) return std::move(*jpeg);
  write_stderr(fmt::format("[PIMRA_DAEMON] ERROR: Failed to encode JPEG: {}\n", jpeg.error()));
  return std::unexpected(RunError::other(jpeg.error()));
}

// Every 3 bytes become 4 characters of 6 bits each; reserve takes the padded size, so 5 bytes give
// (5 + 2) / 3 * 4 = 8 characters.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two leftover bytes are zero-filled to a group: one byte gives two characters and "==",
  // two bytes give three characters and "=". For example, "M" becomes "TQ==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (left == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<void, RunError> write_output(std::span<const std::uint8_t> image,
                                           const std::optional<std::string>& output) {
  // With no output path, the whole image goes to standard output as a single base64 line ending in
  // a line feed.
  if (!output) {
    std::string line = base64_encode(image);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      // A failure on standard output ends the run here instead of returning an error.
      abort_run(
          fmt::format("failed printing to stdout: {} (os error {})", std::strerror(errno), errno));
    }
    return {};
  }
  // errno is passed in at the call, so write_stderr cannot change it before it is printed and
  // wrapped; other_wrapping_os keeps the code for display.
  auto fail = [](int errnum) {
    write_stderr(
        fmt::format("[PIMRA_DAEMON] ERROR: Failed to write output file: {} (os error {})\n",
                    std::strerror(errnum), errnum));
    return std::unexpected(RunError::other_wrapping_os(errnum));
  };
  // O_CLOEXEC keeps the descriptor out of any child process; the file is closed when file leaves
  // scope, on every return.
  const velkor::UniqueFd file(
      ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return fail(errno);
  const std::uint8_t* data = image.data();
  std::size_t left = image.size();
  // write may take fewer bytes than asked, so the loop continues from where it stopped, and EINTR
  // retries the same bytes. An empty image leaves an empty file.
  while (left > 0) {
    const ssize_t written = ::write(file.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace pimra
