// The refinery's interface as clients see it, against the real program on a private bus:
// introspection, the library's own errors, Ingest, one call at a time, descriptor hygiene.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "support/bus_support.h"

namespace velkor::testing::bus {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One refinery serves every test of this suite: it is created before the first test and deleted
// after the last, so log text and descriptor counts carry over between tests. Each test therefore
// compares against a log snapshot or a descriptor baseline taken at its own start, never against
// absolute values.
class RefineryInterface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { refinery_ = new Refinery(); }
  static void TearDownTestSuite() {
    delete refinery_;
    refinery_ = nullptr;
  }
  // The directory lives under the shared refinery's dir, so it already exists from earlier tests
  // and keeps their files; create_directories does not fail when it is already there.
  void SetUp() override {
    data_ = refinery_->dir() / "data";
    fs::create_directories(data_);
  }

  static Refinery* refinery_;
  fs::path data_;
  Client client_;
};
Refinery* RefineryInterface::refinery_ = nullptr;

// The interface element is cut out of the introspection XML, and each method name is paired with
// the comment that ends closest before it. That comment's lines are kept with one leading blank,
// so the check covers the order, the count of eight and the exact wording.
TEST_F(RefineryInterface, IntrospectionListsTheEightMethodsInOrderWithTheirComments) {
  const auto reply = client_.call("Introspect", nullptr, {}, "org.freedesktop.DBus.Introspectable");
  ASSERT_TRUE(reply.ok()) << reply.error;
  const std::string xml = reply.text();

  const auto start = xml.find("<interface name=\"org.velkor.VelkorDrellRefinery1\">");
  ASSERT_NE(start, std::string::npos) << xml;
  // If "</interface>" were missing, find would give npos and substr would take the rest of the
  // text instead of failing.
  const std::string iface = xml.substr(start, xml.find("</interface>", start) - start);

  // Each method element, with the comment right before it.
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> comments;
  const std::string method_open = "<method name=\"";
  // Searching again from at + 1 moves past the match just read; starting at at itself would find
  // the same element forever.
  for (auto at = iface.find(method_open); at != std::string::npos;
       at = iface.find(method_open, at + 1)) {
    const auto name_start = at + method_open.size();
    const std::string name = iface.substr(name_start, iface.find('"', name_start) - name_start);
    names.push_back(name);
    // Both searches go back from the method element. A comment_start that is not before
    // comment_end would mean the nearest "-->" has no opening marker of its own.
    const auto comment_end = iface.rfind("-->", at);
    const auto comment_start = iface.rfind("<!--", at);
    ASSERT_NE(comment_end, std::string::npos);
    ASSERT_LT(comment_start, comment_end);
    // Nothing but blanks between the comment and the element.
    EXPECT_EQ(iface.substr(comment_end + 3, at - comment_end - 3).find_first_not_of(" \n"),
              std::string::npos);
    // The + 4 and the length leave out the four characters of "<!--". For a line "    Inspect the
    // schema" the first non-blank index is 4, and substr(3) yields " Inspect the schema".
    std::istringstream lines(iface.substr(comment_start + 4, comment_end - comment_start - 4));
    for (std::string line; std::getline(lines, line);) {
      const auto text = line.find_first_not_of(' ');
      if (text == std::string::npos) continue;  // the lines that only hold <!-- or -->
      comments[name].push_back(line.substr(text - 1));  // keep the one leading blank
    }
  }
  EXPECT_THAT(names, ::testing::ElementsAre("Ingest", "Analyze", "InspectSchema", "CleanData",
                                            "SqlQuery", "Correlation", "CrunchAndCorrelate",
                                            "IngestCrunchCorrelate"));
  EXPECT_THAT(comments["Ingest"],
              ::testing::ElementsAre(" Ingest a file into a memfd buffer.",
                                     " Ingestion always returns an FD \u2014 the data plane optimization",
                                     " applies to analytical results, not raw file handles."));
  EXPECT_THAT(comments["InspectSchema"],
              ::testing::ElementsAre(" Inspect the schema of a memfd buffer."));
  EXPECT_THAT(comments["IngestCrunchCorrelate"],
              ::testing::ElementsAre(
                  " Full pipeline in a single D-Bus call: ingest \u2192 crunch \u2192 correlate.",
                  " Eliminates all intermediate D-Bus round trips."));
  // Only one line is required here, and only a substring of it, so the wording around "data-frame
  // engine" may change freely.
  ASSERT_EQ(comments["Analyze"].size(), 1u);
  EXPECT_THAT(comments["Analyze"][0], HasSubstr("data-frame engine"));

  // InspectSchema announces one structure; nothing declares properties or signals.
  EXPECT_THAT(iface, HasSubstr("<arg type=\"(asasatsh)\" direction=\"out\"/>"));
  EXPECT_THAT(iface, HasSubstr("<arg name=\"strategies\" type=\"a(sss)\" direction=\"in\"/>"));
  EXPECT_THAT(iface, ::testing::Not(HasSubstr("<property")));
  EXPECT_THAT(iface, ::testing::Not(HasSubstr("<signal")));
}

// Each call is rejected by the bus library before any method handler runs. The cases are a member
// spelled in the wrong case, wrong argument signatures, a handle index with nothing attached, and
// Get or Set of a property that does not exist. The unchanged log shows that no handler ran.
TEST_F(RefineryInterface, LibraryAnswersMalformedCallsWithoutRunningAHandler) {
  const std::string before = refinery_->out();
  struct Case {
    const char* member;
    GVariant* args;
    const char* interface;
    const char* error_name;
  };
  const Case cases[] = {
      {"ingest", g_variant_new("(sss)", "/x", ",", "utf-8"), kInterface,
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"Ingest", g_variant_new("(ss)", "/x", ","), kInterface,
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Analyze", g_variant_new("(ss)", "x", "y"), kInterface,
       "org.freedesktop.DBus.Error.InvalidArgs"},
      // A handle index with no descriptor attached does not decode either.
      {"Analyze", g_variant_new("(hs)", 3, "y"), kInterface,
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Get", g_variant_new("(ss)", kInterface, "Anything"), "org.freedesktop.DBus.Properties",
       "org.freedesktop.DBus.Error.UnknownProperty"},
      {"Set", g_variant_new("(ssv)", kInterface, "Anything", g_variant_new_int32(1)),
       "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Error.UnknownProperty"},
  };
  for (const auto& c : cases) {
    const auto reply = client_.call(c.member, c.args, {}, c.interface);
    // The error text is "<name>: <message>"; requiring the colon stops a longer error name that
    // starts the same way from matching.
    EXPECT_THAT(reply.error, StartsWith(std::string(c.error_name) + ":")) << c.member;
  }
  // GetAll is not refused: it answers with an empty a{sv} dictionary, because the interface
  // declares no properties.
  const auto all = client_.call("GetAll", g_variant_new("(s)", kInterface), {},
                                "org.freedesktop.DBus.Properties");
  ASSERT_TRUE(all.ok()) << all.error;
  EXPECT_EQ(all.signature(), "(a{sv})");
  dbus::Variant dict = dbus::Variant::take(g_variant_get_child_value(all.body.get(), 0));
  EXPECT_EQ(g_variant_n_children(dict.get()), 0u);

  // The whole log must be byte-for-byte what it was, so a line from any source during these calls
  // fails the test.
  EXPECT_EQ(refinery_->out(), before) << "a malformed call wrote log lines";
}

// Exactly one descriptor is attached each time, so index 0 is the only valid one. Indices -1,
// G_MININT32 and 1 must each be refused as out of range by decoding. No log line may be written,
// the descriptor count must stay level, and the final Analyze call shows the refinery still
// serves.
TEST_F(RefineryInterface, DescriptorIndicesOutsideTheAttachedOnesDoNotDecode) {
  const UniqueFd data = memfd_with(sample_csv());
  const std::size_t baseline = refinery_->fd_count_at_rest();
  const std::string before = refinery_->out();
  struct Case {
    const char* member;
    GVariant* args;
  };
  // One descriptor attached each time. A negative index used to reach the descriptor in front
  // of the library's array (the refinery's own standard input) or crash the refinery.
  const Case cases[] = {
      {"Analyze", g_variant_new("(hs)", -1, "temperature")},
      {"SqlQuery", g_variant_new("(hs)", -1, "SELECT 1")},
      {"InspectSchema", g_variant_new("(h)", -1)},
      {"InspectSchema", g_variant_new("(h)", G_MININT32)},
      {"Correlation", g_variant_new("(hs)", 1, "temperature,humidity")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto reply = client_.call(c.member, c.args, {data.get()});
    EXPECT_THAT(reply.error, StartsWith("org.freedesktop.DBus.Error.InvalidArgs: "));
    EXPECT_THAT(reply.error, HasSubstr("out of range"));
  }
  EXPECT_EQ(refinery_->out(), before) << "an undecodable call wrote log lines";
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
  const auto alive = client_.with_handle("Analyze", data.get(), "temperature");
  EXPECT_TRUE(alive.ok()) << alive.error;
}

// Caller text carrying a line feed and a log-line prefix is sent both as a query and as a column
// name. The log must show the line feed escaped as "\n". Every line containing "Published seq=99"
// must also contain "[DBUS] ", so the forged text never starts a line of its own.
TEST_F(RefineryInterface, CallerTextCannotForgeLogLines) {
  const std::string forged = "\n2026-01-01T00:00:00.000000Z  INFO velkor_drell_refinery::"
                             "shm_publisher: [ARENA] Published seq=99";
  // A column name with a line feed, in the query and in the data's own header.
  const UniqueFd data = memfd_with("\"x" + forged + "\"\n1\n");
  const std::string before = refinery_->out();
  (void)client_.with_handle("Analyze", data.get(), "y" + forged);
  (void)client_.with_handle("Correlation", data.get(), "a,b" + forged);
  // Only the text written during this test is examined; this relies on out() only growing, so the
  // earlier snapshot is its prefix.
  const std::string log = refinery_->out().substr(before.size());
  EXPECT_THAT(lines_with(log, "Published seq=99"), ::testing::Each(HasSubstr("[DBUS] ")));
  EXPECT_THAT(log, HasSubstr("[DBUS] Analyze requested for query: y\\n2026-01-01T"));
  EXPECT_THAT(log, HasSubstr("[DBUS] Analyze failed: "));
  EXPECT_THAT(log, HasSubstr("x\\n2026-01-01T"));
}

// 65 << 20 is 68157440 bytes of one header name. A schema reply that large must become a short
// Failed error, under 512 bytes, instead of being sent. A 100000-byte name must come back cut and
// ending in "...", within 4096 + 64 bytes.
TEST_F(RefineryInterface, RepliesTooLargeForTheBusBecomeShortErrors) {
  // A data set whose header is one name of 65 MiB: the schema reply would carry an array past
  // the bus's 64 MiB limit, and the bus would drop the refinery's connection for sending it.
  const std::string name(std::size_t{65} << 20, 'n');
  const UniqueFd data = memfd_with(name + "\n1\n");
  const std::size_t baseline = refinery_->fd_count_at_rest();

  const auto schema = client_.call("InspectSchema", g_variant_new("(h)", 0), {data.get()});
  EXPECT_THAT(schema.error, StartsWith("org.freedesktop.DBus.Error.Failed: GVariant codec error: "
                                       "the reply holds an array of "));
  EXPECT_LT(schema.error.size(), 512u);
  EXPECT_THAT(refinery_->out(),
              HasSubstr("ERROR velkor_drell_refinery::dbus_service: [DBUS] Inspect Schema "
                        "failed: GVariant codec error: the reply holds an array of "));

  // Any error text quoting a long name is cut (a shorter one reads faster and shows it too).
  const UniqueFd long_name = memfd_with(std::string(100000, 'n') + "\n1\n");
  const auto analyze = client_.with_handle("Analyze", long_name.get(), "temperature");
  EXPECT_THAT(analyze.error, StartsWith("org.freedesktop.DBus.Error.Failed: Analysis failed: "));
  EXPECT_THAT(analyze.error, EndsWith("nnn..."));
  EXPECT_LE(analyze.error.size(), 4096u + 64u);

  // Still on the bus, and the reply's descriptor was released like a sent one.
  const auto alive = client_.call("InspectSchema", g_variant_new("(h)", 0),
                                  {memfd_with(sample_csv()).get()});
  EXPECT_TRUE(alive.ok()) << alive.error;
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
}

// Ingest copies the file into a memory file. The reply is a single handle whose contents equal the
// file, and F_GET_SEALS must report the write seal among its bits.
TEST_F(RefineryInterface, IngestRepliesWithASealedCopyAndKeepsNoDescriptor) {
  const std::string csv = "id,value\n1,2.5\n2,3.5\n";
  write_text(data_ / "in.csv", csv);
  const std::size_t baseline = refinery_->fd_count_at_rest();

  const auto reply = client_.ingest((data_ / "in.csv").string());
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.signature(), "(h)");
  ASSERT_EQ(reply.fds.size(), 1u);
  EXPECT_EQ(file_text(reply.fds[0].get()), csv);
  EXPECT_NE(::fcntl(reply.fds[0].get(), F_GET_SEALS) & F_SEAL_WRITE, 0);

  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
  EXPECT_THAT(refinery_->out(),
              HasSubstr(" INFO velkor_drell_refinery::dbus_service: [DBUS] Ingest requested for: " +
                        (data_ / "in.csv").string() + " (delimiter: ,, encoding: utf-8)"));
}

// The delimiter and encoding that are not the defaults are sent so the request log line can be
// checked for them. The request line must come before the failure line in the log.
TEST_F(RefineryInterface, IngestOfAMissingFileFailsWithTheIngestionText) {
  const std::string path = (data_ / "missing.csv").string();
  const auto reply = client_.ingest(path, ";", "latin-1");
  EXPECT_THAT(reply.error, StartsWith("org.freedesktop.DBus.Error.Failed: Ingestion failed: "));
  // Dropping up to the first ": " removes the D-Bus error name, leaving "Ingestion failed: ...".
  // That exact text must appear after "Ingest failed: " in the ERROR line.
  const std::string message = reply.error.substr(reply.error.find(": ") + 2);
  const std::string out = refinery_->out();
  const auto request = out.find("[DBUS] Ingest requested for: " + path + " (delimiter: ;, encoding: latin-1)");
  const auto failure = out.find("ERROR velkor_drell_refinery::dbus_service: [DBUS] Ingest failed: " + message);
  EXPECT_NE(request, std::string::npos) << out;
  EXPECT_NE(failure, std::string::npos) << out;
  EXPECT_LT(request, failure);
}

// Each of the eight methods is called once to succeed and once or twice to fail, 18 cases in all.
// The set is repeated three times, 54 calls, and afterwards the refinery must hold no more
// descriptors than at the start.
TEST_F(RefineryInterface, EveryMethodSucceedingOrFailingLeavesNoDescriptorBehind) {
  const std::string csv = sample_csv();
  write_text(data_ / "ok.csv", csv);
  const std::string ok = (data_ / "ok.csv").string();
  const std::string missing = (data_ / "missing.csv").string();
  const UniqueFd data = memfd_with(csv);
  const UniqueFd empty = memfd_with("");
  const std::size_t baseline = refinery_->fd_count_at_rest();

  // Arguments are built by functions, not stored once, because each case is sent in all three
  // rounds and every call needs GVariant values of its own.
  const auto strategies = [] { return g_variant_new_array(G_VARIANT_TYPE("(sss)"), nullptr, 0); };
  struct Case {
    const char* member;
    std::function<GVariant*()> args;
    // When fd is not -1, it is the only descriptor attached, so handle index 0 in the arguments
    // refers to it.
    int fd;  // -1: none attached
  };
  const std::vector<Case> cases = {
      {"Ingest", [&] { return g_variant_new("(sss)", ok.c_str(), ",", "utf-8"); }, -1},
      {"Ingest", [&] { return g_variant_new("(sss)", missing.c_str(), ",", "utf-8"); }, -1},
      {"Analyze", [&] { return g_variant_new("(hs)", 0, "temperature"); }, data.get()},
      {"Analyze", [&] { return g_variant_new("(hs)", 0, "nope"); }, data.get()},
      {"Analyze", [&] { return g_variant_new("(hs)", 0, "temperature"); }, empty.get()},
      {"InspectSchema", [&] { return g_variant_new("(h)", 0); }, data.get()},
      {"InspectSchema", [&] { return g_variant_new("(h)", 0); }, empty.get()},
      {"CleanData", [&] { return g_variant_new("(h@a(sss))", 0, strategies()); }, data.get()},
      {"CleanData", [&] { return g_variant_new("(h@a(sss))", 0, strategies()); }, empty.get()},
      {"SqlQuery", [&] { return g_variant_new("(hs)", 0, "SELECT * FROM dataset"); }, data.get()},
      {"SqlQuery", [&] { return g_variant_new("(hs)", 0, "SELECT * FROM nowhere"); }, data.get()},
      {"Correlation", [&] { return g_variant_new("(hs)", 0, "temperature,humidity"); }, data.get()},
      {"Correlation", [&] { return g_variant_new("(hs)", 0, "temperature"); }, data.get()},
      {"CrunchAndCorrelate",
       [&] { return g_variant_new("(hss)", 0, "humidity", "temperature,humidity"); }, data.get()},
      {"CrunchAndCorrelate", [&] { return g_variant_new("(hss)", 0, "nope", "a,b"); }, data.get()},
      {"IngestCrunchCorrelate",
       [&] {
         return g_variant_new("(sssss)", ok.c_str(), ",", "utf-8", "humidity",
                              "temperature,humidity");
       },
       -1},
      {"IngestCrunchCorrelate",
       [&] { return g_variant_new("(sssss)", ok.c_str(), ",", "utf-8", "nope", "a,b"); }, -1},
      {"IngestCrunchCorrelate",
       [&] { return g_variant_new("(sssss)", missing.c_str(), ",", "utf-8", "a", "a,b"); }, -1},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      std::vector<int> fds;
      if (c.fd >= 0) fds.push_back(c.fd);
      (void)client_.call(c.member, c.args(), fds);  // replies' descriptors close with them
    }
  }
  EXPECT_EQ(refinery_->fd_count_at_rest(), baseline);
}

}  // namespace
}  // namespace velkor::testing::bus
