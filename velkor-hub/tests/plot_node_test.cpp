// The PimraPlot node run directly on memory files: with the real renderer from the build tree,
// and with stand-in renderer and opener scripts that record what they were given and hold.
#include "plot_node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fifo.h"
#include "image_header.h"
#include "support/fd_count.h"
#include "support/hang_guard.h"
#include "support/log_capture.h"

namespace velkor::hub {
namespace {

namespace fs = std::filesystem;
using testing::Fifo;
using testing::image_info;
using testing::ImageInfo;
using velkor::testing::eventually;
using velkor::testing::kHangGuard;
using velkor::testing::LogCapture;
using velkor::testing::open_fd_count;

// Id of the producing node whose stored output feeds the plot node in these tests.
constexpr std::uint32_t kProducer = 1;

//! The node's /tmp paths follow its id, and test programs run in parallel: ids of this process.
std::uint32_t fresh_node_id() {
  static std::uint32_t next = 0;
  // Each process gets its own block of 64 ids: pid 1000 gives 64000, 64001 and so on. Ids stay
  // apart from another process's block only while fewer than 64 are taken.
  return static_cast<std::uint32_t>(::getpid()) * 64 + next++;
}

// Where the node copies its input for the renderer. Tests expect the copy to be gone after the
// node returns, except where a case says otherwise.
std::string input_copy_path(std::uint32_t id) {
  return "/tmp/velkor-plot-" + std::to_string(id) + ".dat";
}
// The renderer's output path, whose extension follows the chosen format.
std::string output_path(std::uint32_t id, std::string_view extension) {
  return "/tmp/pimra-output-" + std::to_string(id) + "." + std::string(extension);
}

// nullopt when the file cannot be opened, so "never written" can be checked by comparing with
// nullopt.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates or creates the file and writes `text` in binary mode.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists_at(const std::string& path) {
  struct stat info {};
  // lstat rather than stat, so a dangling symlink still counts as present.
  return ::lstat(path.c_str(), &info) == 0;
}

//! A memory file holding `bytes`, not close-on-exec, like the node outputs of a run.
UniqueFd memory_file(std::string_view bytes) {
  // Flags 0, so the file is not close-on-exec. The node itself must keep such descriptors away
  // from its children.
  UniqueFd fd(::memfd_create("plot-node-test", 0));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  // The offset was rewound after the write, so a reader of the descriptor starts at the first
  // byte.
  return fd;
}

// A "value" header followed by `rows` numbers sin(i*0.05)*10, for example "0.000000" for i = 0,
// written at std::to_string's six decimals.
std::string one_column_csv(int rows) {
  std::string csv = "value\n";
  for (int i = 0; i < rows; ++i) csv += std::to_string(std::sin(i * 0.05) * 10.0) + "\n";
  return csv;
}

// A PimraPlot ParsedNode whose params come from `params_json`. By default its one input is
// kProducer.
ParsedNode plot_node(std::uint32_t id, const std::string& params_json,
                     std::vector<std::uint32_t> inputs = {kProducer}) {
  ParsedNode node;
  node.node_id = id;
  node.node_type = NodeType::PimraPlot;
  node.inputs = std::move(inputs);
  node.params = nlohmann::json::parse(params_json);
  return node;
}

//! Sets (or with nullopt unsets) an environment variable for the guard's life.
class ScopedEnv {
 public:
  // Remembers the current value, or its absence, before setting, so the destructor can put it
  // back.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restores the earlier value, or unsets the variable if it had none.
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Kept as a pointer, so the name passed in must outlive the guard. Every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

//! A process that has ended (gone, or a zombie) and the parent it has then.
struct Ended {
  bool ended;
  pid_t parent;
};
// A missing /proc entry counts as ended with parent 0. States 'Z' and 'X' count as ended, and
// their parent is read from the field after the state.
Ended process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {true, 0};
  // "pid (comm) state ppid ...": comm may hold blanks, so read after the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return {state == 'Z' || state == 'X', parent};
}

//! Whether this process has a child, running or not yet reaped.
bool has_children() {
  // waitpid(-1, WNOHANG) returns -1 with ECHILD only when there is no child at all. It gives 0
  // while children are running and a pid when it reaps one, so a zombie found this way is also
  // reaped.
  return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

// Each test gets a private directory whose bin/ is the only PATH entry, with the renderer variable
// unset. Teardown removes the /tmp files of every id handed out and checks that the descriptor
// count is back where it started.
class PlotNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the fixture opens anything, so the teardown comparison covers the whole test.
    fd_baseline_ = open_fd_count();
    char dir[] = "/tmp/velkor-plot-node-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::chmod(dir_.c_str(), 0755);  // the other-user case runs scripts from here
    bin_ = dir_ + "/bin";
    fs::create_directory(bin_);
    // Only the stand-ins of a test are on the search path; scripts name their tools in full.
    path_ = std::make_unique<ScopedEnv>("PATH", bin_);
    // With the variable unset, the node uses the renderer beside the program, unless a test sets
    // the variable.
    renderer_env_ = std::make_unique<ScopedEnv>("PIMRA_VISION_DAEMON_BIN", std::nullopt);
  }

  void TearDown() override {
    // The guards are released in reverse order of creation, so each restores what was there before
    // it.
    renderer_env_.reset();
    path_.reset();
    // Covers every id a test took, including ids of a test that stopped early.
    for (const std::uint32_t id : ids_) {
      ::unlink(input_copy_path(id).c_str());
      ::unlink(output_path(id, "png").c_str());
      ::unlink(output_path(id, "jpg").c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    EXPECT_EQ(open_fd_count(), fd_baseline_) << "a descriptor was left open";
  }

  // Records the id so that TearDown removes that node's /tmp files.
  std::uint32_t new_id() { return ids_.emplace_back(fresh_node_id()); }

  //! An executable /bin/sh script at `path`.
  static void write_script(const std::string& path, std::string_view body) {
    // Prepends the interpreter line, so the node can run the file directly once it is executable.
    write_file(path, "#!/bin/sh\n" + std::string(body));
    ::chmod(path.c_str(), 0755);
  }

  //! A renderer stand-in with `body`, chosen through PIMRA_VISION_DAEMON_BIN.
  void use_renderer_script(std::string_view body) {
    const std::string path = bin_ + "/renderer";
    write_script(path, body);
    use_renderer(path);
  }
  //! Sets PIMRA_VISION_DAEMON_BIN, or unsets it with nullopt.
  void use_renderer(std::optional<std::string> program) {
    renderer_env_.reset();  // restores the variable before the next guard reads it
    renderer_env_ = std::make_unique<ScopedEnv>("PIMRA_VISION_DAEMON_BIN", std::move(program));
  }

  //! The body of a stand-in that records its arguments, what it finds at the two paths and the
  //! descriptors it holds, then writes a small image.
  std::string recording_renderer_body() const {
    // With the argument order --file X --format Y --output Z, $2 is the input copy and $6 the
    // output path. The script records its arguments, the copy's bytes, both files' modes and
    // sizes, and its open descriptors, then writes "image" to the output.
    const std::string rec = dir_ + "/renderer";
    return "printf '%s\\n' \"$@\" > " + rec + ".args\n" +   //
           "/bin/cat \"$2\" > " + rec + ".input\n" +        //
           "/usr/bin/stat -c '%a %s' \"$2\" \"$6\" > " + rec + ".modes\n" +
           "/bin/ls /proc/self/fd > " + rec + ".fds\n" +  //
           "printf image > \"$6\"\n";
  }
  std::optional<std::string> recorded(std::string_view what) const {
    return read_file(dir_ + "/renderer." + std::string(what));
  }

  // A run's output table holding `bytes` as kProducer's output.
  NodeOutputs outputs_with(std::string_view bytes) {
    NodeOutputs outputs;
    outputs.store(kProducer, memory_file(bytes));
    return outputs;
  }

  std::size_t fd_baseline_ = 0;
  std::string dir_;
  std::string bin_;
  std::vector<std::uint32_t> ids_;
  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> renderer_env_;
};

// Runs the real renderer on real data and reads the width and height back from the image header,
// without decoding the image.
TEST_F(PlotNodeTest, RealRendererDrawsImagesAndReportsItsFailures) {
  // This program lives in <build>/velkor-hub, the renderer's own link in <build>/pimra-lite.
  const std::string in_build_tree =
      (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pimra-lite" /
       "pimra-vision-daemon")
          .string();
  // The renderer's shader cache stays in the build tree, away from the user's.
  const ScopedEnv cache("MESA_SHADER_CACHE_DIR",
                        fs::path(in_build_tree).parent_path().string() + "/mesa-shader-cache");
  // The renderer's standard error, passed on unchanged after the node's prefix. Data without
  // numbers, such as a JSON record or nothing at all, gives it.
  const std::string no_points =
      "PimraPlot failed: [PIMRA_DAEMON] Parsed 0 data points.\n"
      "[PIMRA_DAEMON] ERROR: No valid data points found.\n";
  struct Case {
    const char* what;
    bool renderer_from_variable;  // else the link beside this test program, as beside the hub
    std::string params;
    std::string input;
    std::string extension;
    std::optional<ImageInfo> image;  // or the node's error:
    std::string error;
  };
  const Case cases[] = {
      {"png at a chosen size", true, R"({"type":"PimraPlot","format":"png","width":320,"height":200})",
       one_column_csv(3000), "png", ImageInfo{"png", 320, 200}, ""},
      {"the defaults give a 1000x400 JPEG, renderer found beside the program", false,
       R"({"type":"PimraPlot"})", one_column_csv(500), "jpg", ImageInfo{"jpeg", 1000, 400}, ""},
      {"a JSON record from an analysis node has no data points", true, R"({"type":"PimraPlot"})",
       R"({"total_rows":3,"min":1.0,"max":3.0,"mean":2.0})", "jpg", std::nullopt, no_points},
      {"an empty data set", true, R"({"type":"PimraPlot"})", "", "jpg", std::nullopt, no_points},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t id = new_id();
    // nullopt unsets the variable, so the node must find the renderer beside the program.
    use_renderer(c.renderer_from_variable ? std::optional(in_build_tree) : std::nullopt);
    NodeOutputs outputs = outputs_with(c.input);
    const std::string output = output_path(id, c.extension);
    LogCapture log("velkor_hub::executor");

    // A null cancellable: nothing here asks the node to stop.
    const auto result = run_plot_node(plot_node(id, c.params), outputs, nullptr);

    // The input copy is removed whether rendering succeeded or failed.
    EXPECT_FALSE(exists_at(input_copy_path(id)));
    if (!c.image) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ServiceError::Kind::SystemicSeizure);
      EXPECT_EQ(result.error().text(), c.error);
      EXPECT_FALSE(exists_at(output)) << "the empty output file is removed";
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    const auto image = read_file(output);
    ASSERT_TRUE(image);
    EXPECT_EQ(image_info(*image), c.image);
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    // The image is created readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The node is built again only to read "format", whose default "sparkline" appears in the log
    // line.
    const auto& params = plot_node(id, c.params).params;
    // Three lines in order. The opener fails with ENOENT because PATH holds only the empty bin/
    // directory, and that failure is only logged.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Node " + std::to_string(id) + ": PimraPlot rendering (format: " +
                      params.value("format", "sparkline") + ", input_fd: " +
                      std::to_string(outputs.find(kProducer)) + ", dims: " +
                      std::to_string(c.image->width) + "x" + std::to_string(c.image->height) + ")",
                  "Node " + std::to_string(id) + ": PimraPlot completed, output: " + output,
                  "Node " + std::to_string(id) +
                      ": Failed to launch xdg-open: No such file or directory (os error 2)",
              }));
  }
}

// Checks how each parameter value turns into the renderer's arguments.
TEST_F(PlotNodeTest, ParametersBecomeTheRendererArguments) {
  use_renderer_script(recording_renderer_body());
  struct Case {
    const char* what;
    std::string params;  // besides "type"
    std::string format, width, height, extension;
  };
  // Integer sizes keep their low 32 bits: 4294968296 = 2^32 + 1000 gives 1000, and 8589934599 =
  // 2*2^32 + 7 gives 7. Negative, fractional, text, null, array, exponent-written and over-64-bit
  // values fall back to 1000 and 400. Only "png" in any letter case selects the .png name, other
  // strings are passed on with .jpg, and a non-string format becomes sparkline.
  const Case cases[] = {
      {"all absent", "", "sparkline", "1000", "400", "jpg"},
      {"sizes keep their low 32 bits", R"("width":4294968296,"height":8589934599)", "sparkline",
       "1000", "7", "jpg"},
      {"zero is passed on", R"("width":0,"height":0)", "sparkline", "0", "0", "jpg"},
      {"negative and fractional sizes", R"("width":-5,"height":800.5)", "sparkline", "1000", "400",
       "jpg"},
      {"sizes as text, null", R"("width":"800","height":null)", "sparkline", "1000", "400", "jpg"},
      {"an exponent, an array", R"("width":1e3,"height":[300])", "sparkline", "1000", "400",
       "jpg"},
      {"beyond 64 bits", R"("width":18446744073709551616)", "sparkline", "1000", "400", "jpg"},
      {"png", R"("format":"png")", "png", "1000", "400", "png"},
      {"PNG", R"("format":"PNG","width":640)", "PNG", "640", "400", "png"},
      {"pNg: png file name, the renderer decides the encoding", R"("format":"pNg")", "pNg", "1000",
       "400", "png"},
      {"png with a blank", R"("format":"png ")", "png ", "1000", "400", "jpg"},
      {"the empty format", R"("format":"")", "", "1000", "400", "jpg"},
      {"a format that is not a string", R"("format":5)", "sparkline", "1000", "400", "jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t id = new_id();
    NodeOutputs outputs = outputs_with("value\n1\n2\n");
    // Joins the extra members after "type" with a comma only when there are any.
    const std::string params =
        R"({"type":"PimraPlot")" + (c.params.empty() ? "" : "," + c.params) + "}";

    const auto result = run_plot_node(plot_node(id, params), outputs, nullptr);

    ASSERT_TRUE(result) << result.error().text();
    const std::string output = output_path(id, c.extension);
    EXPECT_EQ(recorded("args"), "--file\n" + input_copy_path(id) + "\n--format\n" + c.format +
                                    "\n--output\n" + output + "\n--width\n" + c.width +
                                    "\n--height\n" + c.height + "\n");
    EXPECT_EQ(read_file(output), "image");
  }
}

// Checks what the renderer's process can see: the input copy, an output file and the open
// descriptors.
TEST_F(PlotNodeTest, RendererSeesAnOwnerOnlyCopyAnEmptyOutputAndOnlyTheStandardStreams) {
  // A program name without a slash is looked up on the search path.
  write_script(bin_ + "/recording-renderer", recording_renderer_body());
  // No slash, so the node must search PATH, which holds only bin/.
  use_renderer("recording-renderer");
  // More descriptors that are not close-on-exec, as a run holds them: none may reach the child.
  const UniqueFd other_output = memory_file("other node's data");
  // The length 12 keeps the NUL and the byte before it, which the C string would otherwise stop
  // at. "3" is appended after, making 13 bytes.
  const std::string binary = std::string("value\n1\n2\xff\x00\n", 12) + "3";  // kept byte for byte
  // The empty input still produces a 0-byte copy that the renderer can open.
  const std::string cases[] = {binary, ""};
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.size());
    const std::uint32_t id = new_id();
    NodeOutputs outputs = outputs_with(data);

    const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})"), outputs, nullptr);

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(recorded("input"), data);
    // Both files are 0600, and the output already exists empty when the renderer starts, so the
    // node creates it beforehand.
    EXPECT_EQ(recorded("modes"), "600 " + std::to_string(data.size()) + "\n600 0\n");
    // 3 is the directory that ls itself reads.
    EXPECT_EQ(recorded("fds"), "0\n1\n2\n3\n");
    EXPECT_FALSE(exists_at(input_copy_path(id)));
  }
}

// Each way the renderer can fail, and the error text and cleanup that follow.
TEST_F(PlotNodeTest, RendererFailures) {
  struct Case {
    const char* what;
    std::string script;  // empty: no renderer at the configured path
    std::string error;   // "{out}" stands for the output path
    bool copy_stays;
  };
  // Standard error is capped at its first 4096 bytes, plus a note of the total. With 4095 'e'
  // followed by two two-byte characters (4099 bytes), a cut at 4096 would split the first
  // character, so only 4095 bytes are kept. Bytes that are not UTF-8 become replacement
  // characters.
  const Case cases[] = {
      {"exits 0 without writing", "exit 0", "PimraPlot: Output file not created at {out}", false},
      {"fails: its standard error, unchanged; standard output dropped",
       "printf 'progress\\n'\nprintf 'line one\\nERROR: broken\\n' >&2\nexit 1",
       "PimraPlot failed: line one\nERROR: broken\n", false},
      {"killed by a signal", "printf 'partial' >&2\nkill -9 $$", "PimraPlot failed: partial",
       false},
      {"standard error that is not UTF-8",
       "printf 'bad \\377\\300\\342\\202 end' >&2\nexit 1",
       "PimraPlot failed: bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end", false},
      {"much output on both streams, standard output first: neither pipe may stall it, and only "
       "the start of standard error is kept",
       "/usr/bin/head -c 300000 /dev/zero\n/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' "
       "e >&2\nexit 2",
       "PimraPlot failed: " + std::string(4096, 'e') +
           "... (cut: 300000 bytes in all, the first 4096 shown)",
       false},
      {"a character across the cut is left out whole",
       "/usr/bin/head -c 4095 /dev/zero | /usr/bin/tr '\\0' e >&2\nprintf '\\303\\251\\303\\251' "
       ">&2\nexit 1",
       "PimraPlot failed: " + std::string(4095, 'e') +
           "... (cut: 4099 bytes in all, the first 4095 shown)",
       false},
      {"missing program", "",
       "Failed to spawn pimra-vision-daemon: No such file or directory (os error 2)", true},
  };
  const std::string data = "value\n1\n2\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t id = new_id();
    // An empty script means a path where no file exists.
    if (c.script.empty()) {
      use_renderer(dir_ + "/no-such-renderer");
    } else {
      use_renderer_script(c.script);
    }
    NodeOutputs outputs = outputs_with(data);
    LogCapture log("velkor_hub::executor");

    const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})"), outputs, nullptr);

    ASSERT_FALSE(result);
    const std::string output = output_path(id, "jpg");
    std::string expected = c.error;
    // Only the first "{out}" is replaced, which is enough for these texts.
    if (const auto at = expected.find("{out}"); at != std::string::npos) {
      expected.replace(at, 5, output);
    }
    EXPECT_EQ(result.error().kind(), ServiceError::Kind::SystemicSeizure);
    EXPECT_EQ(result.error().text(), expected);
    // The copy is left behind only when the renderer could not be started at all.
    EXPECT_EQ(read_file(input_copy_path(id)), c.copy_stays ? std::optional(data) : std::nullopt);
    EXPECT_FALSE(exists_at(output)) << "the empty output file is removed";
    // A single line: after a failure the opener is never tried.
    EXPECT_EQ(log.lines().size(), 1u) << "only the rendering line; no opener";
  }
}

// Failures found before the renderer starts, which must leave neither file in /tmp.
TEST_F(PlotNodeTest, InputFailuresStartNothing) {
  use_renderer_script(recording_renderer_body());
  // Opened later with O_WRONLY, so mapping the descriptor for reading fails with EACCES even
  // though the file itself is readable.
  const std::string unreadable = dir_ + "/write-only";
  write_file(unreadable, "value\n1\n");
  struct Case {
    const char* what;
    std::vector<std::uint32_t> inputs;
    std::string stored;  // path opened write-only and stored for the producer; empty: nothing
    std::string error;   // "{id}" stands for the node id
  };
  const Case cases[] = {
      {"no incoming edge", {}, "", "Node {id}: PimraPlot requires input"},
      {"producer without a stored output", {kProducer}, "",
       "Node {id}: Missing input handle for PimraPlot"},
      {"a stored descriptor that cannot be mapped for reading", {kProducer}, unreadable,
       "Failed to mmap input FD: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t id = new_id();
    NodeOutputs outputs;
    // No stored output unless the case names a file.
    if (!c.stored.empty()) outputs.store(kProducer, UniqueFd(::open(c.stored.c_str(), O_WRONLY)));

    const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})", c.inputs), outputs,
                                      nullptr);

    ASSERT_FALSE(result);
    std::string expected = c.error;
    // Only the first "{id}" is replaced.
    if (const auto at = expected.find("{id}"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(id));
    }
    EXPECT_EQ(result.error().text(), expected);
    EXPECT_FALSE(exists_at(input_copy_path(id)));
    EXPECT_FALSE(exists_at(output_path(id, "jpg")));
    EXPECT_FALSE(recorded("args")) << "the renderer must not run";
  }
}

// Symlinks left at both node paths must be replaced, not written through.
TEST_F(PlotNodeTest, LinksLeftAtTheNodesPathsAreReplacedNotWrittenThrough) {
  use_renderer_script(recording_renderer_body());
  const std::uint32_t id = new_id();
  const std::string victims[] = {dir_ + "/victim-of-copy", dir_ + "/victim-of-output"};
  const std::string links[] = {input_copy_path(id), output_path(id, "jpg")};
  // Each link points at a victim file in the test directory. The victims must stay "victim", and
  // the output path must end as a regular file.
  for (int i = 0; i < 2; ++i) {
    write_file(victims[i], "victim");
    ASSERT_EQ(::symlink(victims[i].c_str(), links[i].c_str()), 0);
  }
  NodeOutputs outputs = outputs_with("value\n1\n2\n");

  const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})"), outputs, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  for (const std::string& victim : victims) EXPECT_EQ(read_file(victim), "victim");
  // The renderer read the real data through the newly made copy, not the victim.
  EXPECT_EQ(recorded("input"), "value\n1\n2\n");
  struct stat info {};
  ASSERT_EQ(::lstat(links[1].c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(read_file(links[1]), "image");
}

// Another user's link in the sticky /tmp cannot be removed: the node must fail rather than write
// through it. Run as root, the test plants the links as root and runs the node as nobody.
TEST_F(PlotNodeTest, AnotherUsersLinksStopTheNodeBeforeTheRenderer) {
  // Switching to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // The numeric id that the test's own comment calls nobody.
  constexpr uid_t kNobody = 65534;
  use_renderer_script(recording_renderer_body());
  ::chown(bin_.c_str(), kNobody, kNobody);
  ::chown(dir_.c_str(), kNobody, kNobody);  // so that the stand-in could record, were it run
  struct Case {
    const char* what;
    bool link_at_copy;  // else at the output path
    std::string error;  // "{out}" stands for the output path
  };
  const Case cases[] = {
      {"at the input copy", true, "Failed to write temp file: File exists (os error 17)"},
      {"at the output", false, "Failed to create output file {out}: File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t id = new_id();
    const std::string output = output_path(id, "jpg");
    const std::string link = c.link_at_copy ? input_copy_path(id) : output;
    // The victim is the node's user's own file: following the link would damage it.
    const std::string victim = dir_ + "/victim";
    write_file(victim, "victim");
    ASSERT_EQ(::chown(victim.c_str(), kNobody, kNobody), 0);
    // Planted by root in the sticky /tmp, so the node running as nobody can neither remove nor
    // replace the link, and its exclusive create fails with EEXIST.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    NodeOutputs outputs = outputs_with("value\n1\n2\n");

    // The child sends its result text through this pipe. The parent reads until end of file, which
    // comes once the child exits, because the parent has closed its own write end.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Only the child changes user, so the test process stays root for cleanup.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // The group is changed first, since after giving up root as the user the process could no
      // longer change its group. Exit code 2 reports that either change failed.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      ::prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self/exe readable after the change of user
      const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})"), outputs, nullptr);
      const std::string text = result ? "success" : result.error().text();
      // The text is either "success" or the node's error message.
      [[maybe_unused]] const auto written = ::write(report[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit 0 shows the child got past the user switch and reported a result.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string expected = c.error;
    if (const auto at = expected.find("{out}"); at != std::string::npos) {
      expected.replace(at, 5, output);
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(read_file(victim), "victim");
    EXPECT_FALSE(recorded("args")) << "the renderer must not run";
    ::unlink(link.c_str());
  }
}

// The opener must be launched on the image with only the standard descriptors, and must not remain
// a child of this process.
TEST_F(PlotNodeTest, OpenerGetsTheImageAndOnlyTheStandardStreamsAndLeavesNoZombie) {
  use_renderer_script(recording_renderer_body());
  const std::string rec = dir_ + "/opener";
  write_script(bin_ + "/xdg-open", "printf '%s\\n' \"$@\" > " + rec + ".args\n" +
                                        "/bin/ls /proc/self/fd > " + rec + ".fds\n" +
                                        "echo $$ > " + rec + ".pid.tmp\n" +
                                        "/bin/mv " + rec + ".pid.tmp " + rec + ".pid\n");
  const UniqueFd other_output = memory_file("other node's data");
  const std::uint32_t id = new_id();
  NodeOutputs outputs = outputs_with("value\n1\n2\n");
  LogCapture log("velkor_hub::executor");

  const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})"), outputs, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(log.lines().back(), "Node " + std::to_string(id) + ": Launched xdg-open for visualization");
  // Polls until the opener has run, since the node does not wait for it.
  ASSERT_TRUE(eventually([&] { return exists_at(rec + ".pid"); })) << "the opener never ran";
  EXPECT_EQ(read_file(rec + ".args"), output_path(id, "jpg") + "\n");
  EXPECT_EQ(read_file(rec + ".fds"), "0\n1\n2\n3\n");  // 3: the directory ls reads

  // value_or gives 0 if the file vanished, which stoi turns into 0.
  const pid_t opener = std::stoi(read_file(rec + ".pid").value_or("0"));
  ASSERT_TRUE(eventually([&] { return process_state(opener).ended; }));
  // The opener ended under another parent, so the node did not leave it as this process's child.
  EXPECT_NE(process_state(opener).parent, ::getpid());
  EXPECT_FALSE(has_children()) << "a child of the node is left over";
}

// The opener file is not executable. The launch fails with EACCES, which is only logged, and the
// node still succeeds.
TEST_F(PlotNodeTest, OpenerThatCannotStartIsOnlyLogged) {
  use_renderer_script(recording_renderer_body());
  write_file(bin_ + "/xdg-open", "not a program");  // not executable
  const std::uint32_t id = new_id();
  NodeOutputs outputs = outputs_with("value\n1\n");
  LogCapture log("velkor_hub::executor");

  const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})"), outputs, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(log.lines().back(), "Node " + std::to_string(id) +
                                    ": Failed to launch xdg-open: Permission denied (os error 13)");
  EXPECT_FALSE(has_children());
}

TEST_F(PlotNodeTest, ShutdownKillsASlowRendererAndRemovesTheNodesFiles) {
  // Covers cancelling before the node starts and cancelling while the renderer runs.
  for (const bool cancelled_before : {false, true}) {
    SCOPED_TRACE(cancelled_before ? "cancelled before the node" : "cancelled while rendering");
    // The renderer says it has started, then renders until the test lets it go: only the
    // cancellation can end it sooner.
    Fifo started(dir_ + "/started");
    // The renderer's cat blocks reading this pipe until the test closes its end.
    Fifo hold(dir_ + "/hold");
    ASSERT_TRUE(started.valid() && hold.valid());
    // The script records its pid and then replaces itself with cat, so the recorded pid is the
    // very process the node must kill.
    use_renderer_script("echo $$ > " + started.path().string() + "\nexec /bin/cat " +
                        hold.path().string() + " > /dev/null\n");
    const std::uint32_t id = new_id();
    NodeOutputs outputs = outputs_with("value\n1\n2\n");
    // The node's stop signal. In the first case it is cancelled only after the renderer reports
    // that it started.
    GCancellable* cancel = g_cancellable_new();
    if (cancelled_before) g_cancellable_cancel(cancel);
    std::optional<std::string> renderer;
    std::promise<void> returned;
    // This thread waits for the renderer's start line, then cancels. It then waits for the node to
    // return; if the node does not within kHangGuard, it closes `hold` so the renderer ends and
    // the test can finish.
    std::thread shutdown([&, node_returned = returned.get_future()] {
      if (!cancelled_before) {
        renderer = started.read_line();
        // Cancelled also when the renderer never said it started, so that the node returns.
        g_cancellable_cancel(cancel);
      }
      // A node that does not stop its renderer would wait for it for ever: it is let go, late.
      if (node_returned.wait_for(kHangGuard) == std::future_status::timeout) {
        ADD_FAILURE() << "the cancelled node did not return";
        hold.close();
      }
    });

    const auto result = run_plot_node(plot_node(id, R"({"type":"PimraPlot"})"), outputs, cancel);

    // Set before join, so the thread's wait ends at once.
    returned.set_value();
    shutdown.join();
    g_object_unref(cancel);
    ASSERT_FALSE(result);
    // Cancellation gives its own error, and both of the node's files are removed.
    EXPECT_EQ(result.error().text(), "PimraPlot stopped: the hub is shutting down");
    EXPECT_FALSE(exists_at(input_copy_path(id)));
    EXPECT_FALSE(exists_at(output_path(id, "jpg")));
    // Cancelled before the node, the renderer may have been started and killed at once.
    if (cancelled_before) renderer = started.read_line(std::chrono::milliseconds(0));
    ASSERT_TRUE(cancelled_before || renderer) << "the renderer never started";
    if (renderer) {
      // kill with signal 0 fails once the process is gone and reaped.
      EXPECT_EQ(::kill(std::stoi(*renderer), 0), -1) << "the renderer still runs";
    }
    // The node must reap the killed renderer itself.
    EXPECT_FALSE(has_children()) << "the renderer was not reaped";
  }
}

}  // namespace
}  // namespace velkor::hub
