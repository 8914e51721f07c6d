// The LTTB pass on the GPU against the same bucket arithmetic on the CPU, and the shapes of its
// output that the plot relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lib/lib.h"

namespace pimra {
namespace {

class LttbOnGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto device = HeadlessDevice::open();
    ASSERT_TRUE(device.has_value()) << device.error().text;
    renderer_ = new PlotRenderer(*device);
  }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
  }
  static PlotRenderer& renderer() { return *renderer_; }

 private:
  static inline PlotRenderer* renderer_ = nullptr;
};

bool same_bits(const Point& a, const Point& b) { return std::memcmp(&a, &b, sizeof(Point)) == 0; }

void expect_same_points(const std::vector<Point>& gpu, const std::vector<Point>& cpu) {
  ASSERT_EQ(gpu.size(), cpu.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < gpu.size(); ++i) {
    if (!same_bits(gpu[i], cpu[i]) && mismatches++ < 5) {
      ADD_FAILURE() << "output " << i << ": gpu (" << gpu[i].x << ", " << gpu[i].y << ") cpu ("
                    << cpu[i].x << ", " << cpu[i].y << ")";
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// A noisy signal with spikes, so that the largest triangle is a real choice in every bucket.
std::vector<Point> noisy_series(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i);
    points[i] = {t, std::sin(t * 0.001f) * 50.0f + noise(random) * (i % 97 == 0 ? 40.0f : 2.0f)};
  }
  return points;
}

TEST_F(LttbOnGpu, MatchesTheCpuArithmeticForEverySize) {
  for (const std::size_t n : {2u, 3u, 1000u, 1999u, 2000u, 2001u, 100'000u, 10'000'000u}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    const std::vector<Point> points = noisy_series(n, static_cast<std::uint32_t>(n));
    const std::vector<Point> gpu = downsample_lttb(renderer(), points, 2000);
    expect_same_points(gpu, downsample_lttb_cpu(points, 2000));
    ASSERT_EQ(gpu.size(), 2000u);
    EXPECT_TRUE(same_bits(gpu.front(), points.front()));
    EXPECT_TRUE(same_bits(gpu.back(), points.back()));
  }
}

TEST_F(LttbOnGpu, SizesAtOrBelowTheOutputRepeatTheInputInOrder) {
  const std::vector<Point> two = {{0.0f, 1.0f}, {1.0f, 5.0f}};
  const std::vector<Point> from_two = downsample_lttb(renderer(), two, 2000);
  ASSERT_EQ(from_two.size(), 2000u);
  EXPECT_TRUE(same_bits(from_two[0], two[0]));
  for (std::size_t i = 1; i < from_two.size(); ++i)
    ASSERT_TRUE(same_bits(from_two[i], two[1])) << i;

  const std::vector<Point> exact = noisy_series(2000, 7);
  const std::vector<Point> from_exact = downsample_lttb(renderer(), exact, 2000);
  for (std::size_t i = 0; i < exact.size(); ++i)
    ASSERT_TRUE(same_bits(from_exact[i], exact[i])) << i;

  // Every input point appears, in order, some of them more than once.
  const std::vector<Point> thousand = noisy_series(1000, 8);
  const std::vector<Point> from_thousand = downsample_lttb(renderer(), thousand, 2000);
  std::size_t next = 0;
  for (const Point& p : from_thousand) {
    if (next < thousand.size() && same_bits(p, thousand[next])) ++next;
    ASSERT_TRUE(next > 0 && same_bits(p, thousand[next - 1])) << "out of order at input " << next;
  }
  EXPECT_EQ(next, thousand.size());
}

TEST_F(LttbOnGpu, OnePointFillsEveryOutputWithoutReadingPastIt) {
  // Only 8 bytes are uploaded; a read beyond them would show up as some other value.
  const std::vector<Point> one = {{0.0f, 42.5f}};
  const std::vector<Point> gpu = downsample_lttb(renderer(), one, 2000);
  ASSERT_EQ(gpu.size(), 2000u);
  for (std::size_t i = 0; i < gpu.size(); ++i) ASSERT_TRUE(same_bits(gpu[i], one[0])) << i;
  expect_same_points(downsample_lttb_cpu(one, 2000), gpu);
}

// Three points a bucket: 5996 inputs give s = (5996 - 2) / 1998 = 3, so bucket b (1 <= b <= 1998)
// holds the inputs 3b - 2, 3b - 1 and 3b.
std::vector<Point> three_per_bucket(float first, float second, float third) {
  std::vector<Point> points(5996);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t position = (i + 2) % 3;  // 0 for the first point of a bucket
    points[i] = {static_cast<float>(i), position == 0 ? first : position == 1 ? second : third};
  }
  return points;
}

TEST_F(LttbOnGpu, TiesAndNaNAreasKeepTheEarliestPoint) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::uint32_t bucket;
    std::uint32_t expected_input;
  };
  // Means of the neighbours sit at y = 3: the areas are 3, 3 and 6 times the same factor.
  std::vector<Point> with_nan = three_per_bucket(0.0f, 0.0f, 9.0f);
  with_nan[30].y = std::numeric_limits<float>::quiet_NaN();  // third point of bucket 10
  const std::vector<Case> cases = {
      {"largest area wins", three_per_bucket(0.0f, 0.0f, 9.0f), 9, 27},
      {"equal areas: the earlier", three_per_bucket(0.0f, 6.0f, 3.0f), 9, 25},
      {"NaN in the bucket never wins", with_nan, 10, 28},
      {"NaN mean of the next bucket: all areas NaN", with_nan, 9, 25},
      {"NaN mean of the previous bucket: all areas NaN", with_nan, 11, 31},
      {"away from the NaN nothing changes", with_nan, 12, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point> gpu = downsample_lttb(renderer(), c.points, 2000);
    ASSERT_EQ(gpu.size(), 2000u);
    EXPECT_TRUE(same_bits(gpu[c.bucket], c.points[c.expected_input]))
        << "selected x = " << gpu[c.bucket].x << ", expected input " << c.expected_input;
    expect_same_points(gpu, downsample_lttb_cpu(c.points, 2000));
  }
}

TEST_F(LttbOnGpu, AllZeroInputYieldsTheFirstPointOfEveryBucket) {
  std::vector<Point> points(100'000);
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {static_cast<float>(i), 0.0f};
  const std::vector<Point> gpu = downsample_lttb(renderer(), points, 2000);
  // Interior buckets lie end to end: each output is the input right after the previous bucket.
  const float s = 99'998.0f / 1998.0f;
  for (std::uint32_t b = 1; b < 1999; ++b) {
    const auto first = static_cast<float>(
        static_cast<std::uint32_t>(std::floor(static_cast<float>(b - 1) * s)) + 1);
    ASSERT_EQ(gpu[b].x, first) << "bucket " << b;
    ASSERT_EQ(gpu[b].y, 0.0f);
  }
}

}  // namespace
}  // namespace pimra
