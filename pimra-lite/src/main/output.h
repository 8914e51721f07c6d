// The last steps of a run: the pixels encoded as PNG or JPEG, and the image written to the
// output path or printed as one base64 line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/run_error.h"

namespace pimra {

enum class ImageFormat { png, jpeg };

//! PNG only for exactly "png" or "PNG"; every other text (the default "sparkline" included)
//! gives JPEG.
[[nodiscard]] ImageFormat image_format_for(std::string_view format) noexcept;

//! PNG: RGBA, 8 bit, no interlacing, fast deflate, adaptive row filters.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
//! JPEG: baseline JFIF, quality 80, 4:2:0, standard Huffman tables; alpha is dropped.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

//! Encodes as `format` chooses; on failure writes the encoder's message to standard error.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RunError> encode_image(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::string_view format);

//! Standard alphabet, "=" padding, no line breaks.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

//! Writes the image to `output` (created or truncated, mode 0666 less the umask), or without
//! it one base64 line to standard output. A file failure writes its message and is returned;
//! a failure to write standard output aborts the run (status 101).
[[nodiscard]] std::expected<void, RunError> write_output(std::span<const std::uint8_t> image,
                                                         const std::optional<std::string>& output);

}  // namespace pimra
