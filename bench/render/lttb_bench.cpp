// The reduction to 2000 points alone: the GPU pass (upload, dispatch, read-back) against the
// same bucket arithmetic run sequentially on one CPU core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "lib/lib.h"

namespace {

// Times the reduction to 2000 points on the GPU and on the CPU, for series of 1'000'000 and
// 10'000'000 points. The series and the GPU renderer are built once, outside the timed loops, so
// only the reduction itself is measured. Each point's x is its index; its y is a sine with a
// period of about 628,000 points, scaled by 100, plus unit normal noise.
std::vector<pimra::Point> series(std::size_t n) {
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<pimra::Point> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    points[i] = {static_cast<float>(i),
                 std::sin(static_cast<float>(i) * 1e-5f) * 100.0f + noise(random)};
  }
  return points;
}

// Both series are built on the first call, each with seed 1, so both benchmarks get the same data.
// Any n other than 1'000'000 gets the ten-million series.
const std::vector<pimra::Point>& cached_series(std::size_t n) {
  static std::vector<pimra::Point> one_million = series(1'000'000);
  static std::vector<pimra::Point> ten_million = series(10'000'000);
  return n == 1'000'000 ? one_million : ten_million;
}

// Created on first use and kept until exit, so creating the device is never timed.
pimra::PlotRenderer& renderer() {
  static auto instance = std::make_unique<pimra::PlotRenderer>(pimra::HeadlessDevice::create());
  return *instance;
}

void BM_LttbGpu(benchmark::State& state) {
  const auto& points = cached_series(static_cast<std::size_t>(state.range(0)));
  pimra::PlotRenderer& r = renderer();
  for (auto _ : state) benchmark::DoNotOptimize(pimra::downsample_lttb(r, points, 2000));
  // For example, 5 iterations at 10'000'000 points report 50'000'000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_LttbCpu(benchmark::State& state) {
  const auto& points = cached_series(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pimra::downsample_lttb_cpu(points, 2000));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_LttbGpu)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LttbCpu)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
