// The Analyze statistics against an independent computation with numpy on generated data.
// Skipped when /usr/bin/python3 with numpy is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "analyze/entry_points.h"
#include "analyze/pool.h"

namespace velkor::refinery {
namespace {

// The interpreter is taken from this fixed path rather than looked up on PATH, and the test skips
// when the path does not exist.
constexpr const char* kPython = "/usr/bin/python3";

// Reads the CSV with the csv module, then numpy, over the present values only.
constexpr const char* kScript = R"PY(
import csv, sys
try:
    import numpy as np
except ImportError:
    sys.exit(77)
rows = list(csv.DictReader(open(sys.argv[1])))
present = np.array([float(r["value"]) for r in rows if r["value"] != ""])
n = len(present)
mean = present.mean()
var = present.var(ddof=1)
std = np.sqrt(var)
d = present - mean
skew = (d ** 3).sum() / n / std ** 3
kurt = (d ** 4).sum() / n / std ** 4 - 3.0
vals = [present.min(), present.max(), mean, std, var,
        np.quantile(present, 0.95), np.quantile(present, 0.99), skew, kurt]
print(" ".join(repr(float(v)) for v in vals))
)PY";

// The script prints its nine numbers in the same order as `actual` and `names` below, so the two
// arrays are compared index by index.
TEST(AnalyzeAgainstNumpy, StatisticsAgreeToTwelveDigits) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velkor-numpy-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto csv_path = dir / "data.csv";
  const auto script_path = dir / "check.py";

  // A fixed seed gives the same column on every run. The lognormal draw is scaled by 100 and
  // shifted by -50, which yields a right-skewed mix of negative and positive values, so skewness
  // and kurtosis are far from zero.
  std::mt19937_64 rng(2024);
  std::lognormal_distribution<double> skewed(1.0, 0.75);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string csv = "id,value\n";
  for (int i = 0; i < 200000; ++i) {
    csv += std::to_string(i) + ",";
    // About 2% of rows leave the value empty. The skewed draw happens only for present rows, so
    // the random sequence depends on this branch.
    if (unit(rng) >= 0.02) {
      char buf[64];
      // "%.17g" prints enough digits for every double to round-trip, so Python and the C++ reader
      // parse identical values.
      std::snprintf(buf, sizeof buf, "%.17g", skewed(rng) * 100.0 - 50.0);
      csv += buf;
    }
    csv += "\n";
  }
  std::ofstream(csv_path) << csv;
  std::ofstream(script_path) << kScript;

  const std::string command = std::string(kPython) + " " + script_path.string() + " " + csv_path.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int status = pclose(pipe);
  // The directory is removed before the status checks, so a skip or a failed status still cleans
  // it up.
  std::filesystem::remove_all(dir);
  // Exit status 77 comes from the script's ImportError branch.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "numpy is not installed";
  ASSERT_EQ(status, 0) << output;

  std::istringstream in(output);
  double expected[9];
  for (double& v : expected) ASSERT_TRUE(in >> v) << output;

  UniqueFd fd(memfd_create("numpy-check", MFD_CLOEXEC));
  ASSERT_EQ(write(fd.get(), csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
  auto pool = AnalysisPool::with_threads(4);
  ASSERT_TRUE(pool.has_value());
  auto r = analyze_column(*pool, std::move(fd), "value");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const double actual[9] = {r->min, r->max, r->mean, r->std_dev, r->variance,
                            r->p95, r->p99, r->skewness, r->kurtosis};
  const char* names[9] = {"min", "max", "mean", "std_dev", "variance", "p95", "p99", "skewness", "kurtosis"};
  for (int i = 0; i < 9; ++i) {
    // The tolerance is relative: 1e-12 of the numpy value.
    EXPECT_LE(std::fabs(actual[i] - expected[i]), 1e-12 * std::fabs(expected[i])) << names[i];
  }
  // total_rows counts every data row, including the roughly 2% with an empty value that the script
  // leaves out of its `n`.
  EXPECT_EQ(r->total_rows, 200000u);
}

}  // namespace
}  // namespace velkor::refinery
