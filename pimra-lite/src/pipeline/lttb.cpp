/*
 * Reduces a point series by largest-triangle-three-buckets, once in a compute shader and once as a
 * sequential CPU loop. The GPU path uploads the points to a storage buffer and binds input, output
 * and a params uniform block at bindings 0, 1 and 2. It then dispatches, copies the output into a
 * staging buffer and maps that buffer to read the points back. The CPU path keeps the first and
 * last points. For each bucket in between, it picks the point that forms the largest triangle with
 * the means of the neighbouring buckets.
 */
#include "pipeline/lttb.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "device/gl_objects.h"
#include "device/gles.h"
#include "lib/abort.h"
#include "pipeline/gl_debug_group.h"
#include "pipeline/plot_renderer.h"

namespace pimra {

// All four buffers are local wrappers, so they are released on return whatever path is taken.
std::vector<Point> downsample_lttb(PlotRenderer& renderer, std::span<const Point> points,
                                   std::uint32_t output_count) {
  if (points.empty() || output_count == 0) return {};
  const auto input_count = static_cast<std::uint32_t>(points.size());
  const auto output_bytes =
      static_cast<GLsizeiptr>(output_count) * static_cast<GLsizeiptr>(sizeof(Point));

  gl::Buffer input = gl::make_buffer("Input Buffer");
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, input.get());
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(points.size_bytes()),
               points.data(), GL_STATIC_DRAW);
  gl::Buffer output = gl::make_buffer("Output Buffer");
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, output.get());
  // The output storage is allocated without data; the shader fills it.
  glBufferData(GL_SHADER_STORAGE_BUFFER, output_bytes, nullptr, GL_DYNAMIC_COPY);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

  // A std140 block is uploaded in whole 16-byte rows; the last two words are padding.
  const std::uint32_t params[4] = {input_count, output_count, 0, 0};
  gl::Buffer params_buffer = gl::make_buffer("Params Buffer");
  glBindBuffer(GL_UNIFORM_BUFFER, params_buffer.get());
  glBufferData(GL_UNIFORM_BUFFER, sizeof(params), params, GL_STATIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);

  // Results are read through a separate buffer with a read hint, which is mapped on the CPU after
  // the copy.
  gl::Buffer staging = gl::make_buffer("Staging Output Buffer");
  glBindBuffer(GL_COPY_WRITE_BUFFER, staging.get());
  glBufferData(GL_COPY_WRITE_BUFFER, output_bytes, nullptr, GL_STREAM_READ);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);

  {
    const DebugGroup encoder("Pimra Encoder");
    {
      const DebugGroup pass("LTTB Compute Pass");
      glUseProgram(renderer.lttb_program());
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, input.get());
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, output.get());
      glBindBufferBase(GL_UNIFORM_BUFFER, 2, params_buffer.get());
      // One workgroup covers kLttbWorkgroupSize outputs. Example: 100 outputs dispatch (100 + 63)
      // / 64 = 2 groups.
      glDispatchCompute(lttb_workgroups(output_count), 1, 1);
      glUseProgram(0);
    }
    // The copy and the mapping below must see the shader's writes.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glBindBuffer(GL_COPY_READ_BUFFER, output.get());
    glBindBuffer(GL_COPY_WRITE_BUFFER, staging.get());
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, output_bytes);
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
  }

  // A buffer the driver could not allocate would leave the pass reading nothing: never return
  // such a result as if it were the reduction.
  if (const GLenum error = gl::take_error(); error != GL_NO_ERROR) {
    abort_run(fmt::format("GPU error in the LTTB Compute Pass: GL error 0x{:04x}", error));
  }
  // The staging buffer is still bound to GL_COPY_WRITE_BUFFER from the copy above, so this maps
  // it.
  const void* mapped = glMapBufferRange(GL_COPY_WRITE_BUFFER, 0, output_bytes, GL_MAP_READ_BIT);
  if (mapped == nullptr) {
    abort_run(
        fmt::format("Failed to map staging_output_buffer: GL error 0x{:04x}", gl::take_error()));
  }
  std::vector<Point> reduced(output_count);
  std::memcpy(reduced.data(), mapped, static_cast<std::size_t>(output_bytes));
  glUnmapBuffer(GL_COPY_WRITE_BUFFER);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  // Clearing the indexed bindings stops later passes from seeing this call's buffers, which are
  // released on return.
  for (GLuint binding = 0; binding < 2; ++binding)
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, 0);
  glBindBufferBase(GL_UNIFORM_BUFFER, 2, 0);
  return reduced;
}

namespace {

struct Vec2 {
  float x;
  float y;
};

// Returns the first input index of bucket k. The +1 skips index 0, the fixed first point. Example:
// n 10, m 5 gives s = 8/3, and borders 1, 3, 6, 9 for k = 0 to 3.
std::uint32_t border(std::uint32_t k, float s) {
  return static_cast<std::uint32_t>(std::floor(static_cast<float>(k) * s)) + 1u;
}

// Averages the points in [first, last), with last clamped to the input size.
Vec2 bucket_mean(std::span<const Point> in, std::uint32_t first, std::uint32_t last) {
  last = std::min<std::uint32_t>(last, static_cast<std::uint32_t>(in.size()));
  Vec2 sum{0.0f, 0.0f};
  for (std::uint32_t i = first; i < last; ++i) {
    sum.x += in[i].x;
    sum.y += in[i].y;
  }
  const auto count = static_cast<float>(last - first);
  return {sum.x / count, sum.y / count};
}

}  // namespace

std::vector<Point> downsample_lttb_cpu(std::span<const Point> in, std::uint32_t m) {
  if (in.empty() || m == 0) return {};
  const auto n = static_cast<std::uint32_t>(in.size());
  std::vector<Point> out(m);
  for (std::uint32_t b = 0; b < m; ++b) {
    // With a single input point every output is that point.
    if (b == 0 || n < 2) {
      out[b] = in[0];
      continue;
    }
    if (b == m - 1) {
      out[b] = in[n - 1];
      continue;
    }
    // The m - 2 inner buckets share the n - 2 inner points. This line is reached only when m >= 3,
    // so the divisor is positive.
    const float s = static_cast<float>(n - 2u) / static_cast<float>(m - 2u);
    const std::uint32_t start = border(b - 1, s);
    const std::uint32_t end = std::min(border(b, s), n);
    // For the first inner bucket the left anchor is the first point itself; otherwise it is the
    // mean of the previous bucket.
    const Vec2 a = b == 1 ? Vec2{in[0].x, in[0].y} : bucket_mean(in, border(b - 2, s), start);
    // For the last inner bucket the right anchor is the last point; otherwise it is the mean of
    // the next bucket, [end, border(b + 1)).
    const Vec2 c =
        b == m - 2 ? Vec2{in[n - 1].x, in[n - 1].y} : bucket_mean(in, end, border(b + 1, s));
    // Starting below zero means the first candidate always wins at first. The strict comparison
    // then keeps the earliest index on ties.
    float best_area = -1.0f;
    std::uint32_t selected = start;
    for (std::uint32_t i = start; i < end; ++i) {
      const Point p = in[i];
      // This is half the absolute cross product of the triangle a, p, c, the shoelace formula for
      // its area.
      const float area = 0.5f * std::abs(a.x * (p.y - c.y) + p.x * (c.y - a.y) + c.x * (a.y - p.y));
      if (area > best_area) {
        best_area = area;
        selected = i;
      }
    }
    out[b] = in[selected];
  }
  return out;
}

}  // namespace pimra
