// The executor's building blocks that need no refinery: parameter and input checks, the run's
// table of outputs, and the analytics memory file a TavrenCrunch node leaves for later nodes.
#include "executor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fd_count.h"
#include "velkor_protocol/distilled_analytics.h"

namespace velkor::hub {
namespace {

using ::testing::StartsWith;
using velkor::testing::open_fd_count;

// Makes a close-on-exec memory file holding `text`. The write leaves the file offset at the end,
// which is why contents() reads with pread from offset 0.
UniqueFd memfd_with(std::string_view text) {
  UniqueFd fd(::memfd_create("executor_test", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return fd;
}

// Reads at most the first 4096 bytes from offset 0 with pread, so the result does not depend on
// the descriptor's offset and does not move it. A failed read (-1) gives the empty string.
std::string contents(int fd) {
  std::string out(4096, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Every value that is not a JSON object holding a non-empty string under the key fails with the
// same Codec error, which names the node id and the type. A string with blanks around it is
// returned unchanged, so nothing is trimmed.
TEST(RequireParam, AcceptsOnlyNonEmptyStrings) {
  const std::string expected = "Node 4: SqlQuery requires a non-empty 'query' parameter";
  // The cases are: the key absent, an empty string, a number, null, an array, an object, and a
  // top-level array instead of an object.
  for (const char* params : {R"({"type":"SqlQuery"})", R"({"query":""})", R"({"query":7})",
                             R"({"query":null})", R"({"query":["SELECT 1"]})",
                             R"({"query":{"text":"SELECT 1"}})", R"(["query","SELECT 1"])"}) {
    SCOPED_TRACE(params);
    const auto value = require_param(nlohmann::json::parse(params), "query", 4, "SqlQuery");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind(), ServiceError::Kind::Codec);
    EXPECT_EQ(value.error().text(), expected);
  }
  const auto params = nlohmann::json::parse(R"({"query":" SELECT 1 "})");
  EXPECT_EQ(require_param(params, "query", 4, "SqlQuery").value(), " SELECT 1 ");
}

// The error gives the byte offset of the first NUL. "SELECT 1" is 8 bytes, so the NUL after it is
// at byte 8, and a lone NUL is at byte 0.
TEST(RequireParam, RefusesATextHoldingANulRatherThanPassItOnShortened) {
  for (const auto& [params, at] : {std::pair{R"({"query":"SELECT 1\u0000 bogus"})", 8},
                                   std::pair{R"({"query":"\u0000"})", 0}}) {
    SCOPED_TRACE(params);
    const auto value = require_param(nlohmann::json::parse(params), "query", 4, "SqlQuery");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind(), ServiceError::Kind::Codec);
    EXPECT_EQ(value.error().text(), "Node 4: SqlQuery parameter 'query' holds a NUL character "
                                    "(\\u0000) at byte " + std::to_string(at) +
                                    ", which cannot be passed on");
  }
}

// Only the first id in the input list counts. With {2, 1} node 2's output is duplicated, and with
// {9, 1} the call fails on 9 without falling back to node 1.
TEST(DupInputHandle, DuplicatesTheFirstProducersOutput) {
  NodeOutputs outputs;
  outputs.store(1, memfd_with("first"));
  outputs.store(2, memfd_with("second"));

  // An empty input list is a different error from a missing producer, and its display() carries
  // the severity prefix.
  const auto no_input = dup_input_handle(5, "TavrenCrunch", {}, outputs);
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().display(),
            "CRITICAL: Systemic seizure: Node 5: TavrenCrunch requires input");
  const auto missing = dup_input_handle(5, "TavrenCrunch", {9, 1}, outputs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Node 5: Missing input handle from node 9");

  auto copy = dup_input_handle(5, "TavrenCrunch", {2, 1}, outputs);
  ASSERT_TRUE(copy) << copy.error().display();
  // The copy is a new descriptor number on the same file, and it is close-on-exec. The table keeps
  // both entries, so duplicating takes nothing out of it.
  EXPECT_NE(copy->get(), outputs.find(2));
  EXPECT_EQ(contents(copy->get()), "second");
  EXPECT_EQ(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(outputs.size(), 2u);
}

// Storing under an id already present closes the older descriptor at once, so two stores for id 1
// raise the count by one only. Destroying the table closes the rest. find() on an absent id gives
// -1.
TEST(NodeOutputs, ClosesAReplacedDescriptorAtOnceAndTheRestWithTheTable) {
  const std::size_t before = open_fd_count();
  {
    NodeOutputs outputs;
    outputs.store(1, memfd_with("old"));
    outputs.store(1, memfd_with("new"));
    EXPECT_EQ(open_fd_count(), before + 1);
    EXPECT_EQ(contents(outputs.find(1)), "new");
    outputs.store(2, memfd_with("other"));
    EXPECT_EQ(outputs.find(3), -1);
  }
  EXPECT_EQ(open_fd_count(), before);
}

// A complete record with finite values. Its handle is set to a number that means nothing in this
// process, so the test can see it replaced.
DistilledAnalytics sample_record() {
  DistilledAnalytics record;
  record.total_rows = 40;
  record.min = 15.35;
  record.max = 25.2;
  record.mean = 20.3;
  record.std_dev = 2.9;
  record.variance = 8.41;
  record.p95 = 24.7;
  record.p99 = 25.1;
  record.skewness = 0.01;
  record.kurtosis = -1.2;
  record.handle = 42;  // a descriptor number of the refinery's process
  record.anomalies = {"row 7: 99.5"};
  return record;
}

// write_analytics_file parses the refinery's text, sets handle to the new memory file's own
// descriptor number and writes the record again. The file's content therefore equals the sample
// serialized with that number, and its offset is left at 0 for the next reader.
TEST(AnalyticsFile, HoldsTheCompactRecordNamingItsOwnDescriptor) {
  std::string refinery_text;
  ASSERT_TRUE(distilled_analytics_to_json(sample_record(), refinery_text));

  auto file = write_analytics_file(7, refinery_text);
  ASSERT_TRUE(file) << file.error().display();
  DistilledAnalytics expected = sample_record();
  expected.handle = file->get();
  std::string expected_text;
  ASSERT_TRUE(distilled_analytics_to_json(expected, expected_text));
  EXPECT_EQ(contents(file->get()), expected_text);
  EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 0);
  // The memory file's name carries the node id, here 7.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file->get())),
            "/memfd:velkor-tavren-7 (deleted)");
}

// A null where a finite minimum is expected, a plain status word and an empty object each fail
// with a Codec error. The unchanged descriptor count shows that no memory file was created before
// the check.
TEST(AnalyticsFile, RefusesTextsThatAreNoRecordAndOpensNothing) {
  std::string with_null;
  ASSERT_TRUE(distilled_analytics_to_json(sample_record(), with_null));
  with_null.replace(with_null.find("15.35"), 5, "null");  // a non-finite minimum
  const std::size_t before = open_fd_count();
  for (const std::string& text : {with_null, std::string("SHM_READY"), std::string("{}")}) {
    SCOPED_TRACE(text);
    const auto file = write_analytics_file(7, text);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), ServiceError::Kind::Codec);
    EXPECT_THAT(file.error().text(), StartsWith("Failed to deserialize DistilledAnalytics: "));
  }
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace velkor::hub
