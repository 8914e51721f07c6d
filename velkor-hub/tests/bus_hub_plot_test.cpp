// Plot nodes through the real hub, refinery and renderer on a private bus: images drawn from a
// SQL result, the renderer's failures as the caller sees them, and a soak of whole runs after
// which neither service holds more descriptors, memory, processes or /tmp files than before.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "fifo.h"
#include "hub_bus_support.h"
#include "image_header.h"

namespace velkor::testing::bus {
namespace {

using hub::testing::Fifo;
using hub::testing::image_info;
using hub::testing::ImageInfo;
using ::testing::HasSubstr;

//! Node ids of this process: a plot node's /tmp paths follow its id.
std::uint32_t id_base() { return static_cast<std::uint32_t>(::getpid()) * 64; }

std::string plot_output(std::uint32_t id, std::string_view extension) {
  return "/tmp/pimra-output-" + std::to_string(id) + "." + std::string(extension);
}
std::string plot_input_copy(std::uint32_t id) {
  return "/tmp/velkor-plot-" + std::to_string(id) + ".dat";
}

std::string plot_node(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json params = {{"type", "PimraPlot"}};
  params.update(extra);
  return params.dump();
}

//! Ingest of `csv` (base+1) -> SqlQuery of `column` (base+2) -> `consumer` (base+3), or with
//! `through_crunch` SqlQuery -> TavrenCrunch (base+4) -> `consumer`.
std::vector<std::uint8_t> plot_dag(std::uint32_t base, const std::string& csv,
                                   const std::string& column, const std::string& consumer,
                                   bool through_crunch = false) {
  std::vector<DagNode> nodes = {{base + 1, ingest_node(csv)},
                                {base + 2, sql_node("SELECT " + column + " FROM dataset")}};
  std::vector<DagEdge> edges = {{base + 1, base + 2}};
  if (through_crunch) {
    nodes.push_back({base + 4, crunch_node(column)});
    edges.push_back({base + 2, base + 4});
  }
  nodes.push_back({base + 3, consumer});
  edges.push_back({through_crunch ? base + 4 : base + 2, base + 3});
  return encode_dag(nodes, edges);
}

//! An executable /bin/sh script.
void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

//! The processes whose parent is `pid`: {count, zombies among them}.
std::pair<int, int> children_of(pid_t pid) {
  int count = 0;
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = read_text(std::string("/proc/") + entry->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid) continue;
    ++count;
    if (state == 'Z') ++zombies;
  }
  if (proc != nullptr) ::closedir(proc);
  return {count, zombies};
}

//! The descriptors of `service` that name a file under /tmp outside its own test folder (which
//! holds the files of its standard output and error).
int tmp_files_open(const ServiceProcess& service) {
  int count = 0;
  const fs::path dir = "/proc/" + std::to_string(service.pid()) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::error_code ignored;
    const std::string target = fs::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("/tmp/") && !target.starts_with(service.dir().string() + "/")) ++count;
  }
  return count;
}

class HubPlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    refinery_ = new Refinery();
    // The opener stand-in notes each image it is given; nothing is shown on a screen.
    opener_dir_ = refinery_->dir() / "opener";
    fs::create_directories(opener_dir_);
    write_script(opener_dir_ / "xdg-open",
                 "printf '%s\\n' \"$1\" >> " + (opener_dir_ / "opened").string() + "\n");
    // The hub finds the renderer beside itself in the build tree, without the variable.
    hub_ = new Hub(refinery_->arena_names(),
                   {{"SPDLOG_LEVEL", "velkor_hub=info"},
                    {"PIMRA_VISION_DAEMON_BIN", std::nullopt},
                    {"PATH", opener_dir_.string() + ":/usr/bin:/bin"},
                    {"MESA_SHADER_CACHE_DIR",
                     build_program("pimra-lite", "mesa-shader-cache").string()}});
    sensors_ = (refinery_->dir() / "sensors.csv").string();
    write_text(sensors_, sample_csv(4000));  // a SQL result column of about 40 KB
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete refinery_;
    for (std::uint32_t id = id_base(); id < id_base() + 64; ++id) {
      ::unlink(plot_output(id, "png").c_str());
      ::unlink(plot_output(id, "jpg").c_str());
      ::unlink(plot_input_copy(id).c_str());
    }
  }

  static std::string opened() { return read_text(opener_dir_ / "opened"); }

  static Refinery* refinery_;
  static Hub* hub_;
  static fs::path opener_dir_;
  static std::string sensors_;
};
Refinery* HubPlots::refinery_ = nullptr;
Hub* HubPlots::hub_ = nullptr;
fs::path HubPlots::opener_dir_;
std::string HubPlots::sensors_;

TEST_F(HubPlots, SqlResultsBecomePngAndJpegImages) {
  struct Case {
    const char* what;
    nlohmann::json params;
    std::string extension;
    ImageInfo image;
  };
  const Case cases[] = {
      {"png at a chosen size", {{"format", "png"}, {"width", 640}, {"height", 300}}, "png",
       {"png", 640, 300}},
      {"the defaults", nlohmann::json::object(), "jpg", {"jpeg", 1000, 400}},
  };
  std::uint32_t base = id_base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t plot = base + 3;
    const std::string output = plot_output(plot, c.extension);

    const auto reply = execute_dag(plot_dag(base, sensors_, "temperature", plot_node(c.params)));

    ASSERT_EQ(reply.text(), kSucceeded) << reply.error;
    EXPECT_EQ(image_info(read_text(output)), c.image);
    EXPECT_FALSE(fs::exists(plot_input_copy(plot)));
    EXPECT_THAT(hub_->out(), HasSubstr("Node " + std::to_string(plot) +
                                       ": PimraPlot completed, output: " + output + "\n"));
    EXPECT_THAT(hub_->out(), HasSubstr("Node " + std::to_string(plot) +
                                       ": Launched xdg-open for visualization\n"));
    // The opener runs on by itself: its note of this image, before the next run starts one.
    EXPECT_TRUE(eventually([&] { return opened().find(output + "\n") != std::string::npos; }))
        << "the opener was not given " << output;
    base += 8;
  }
  EXPECT_EQ(opened(), plot_output(id_base() + 3, "png") + "\n" +
                          plot_output(id_base() + 11, "jpg") + "\n");
}

TEST_F(HubPlots, PlotOfAnAnalyticsRecordFailsWithTheRenderersMessage) {
  const std::uint32_t base = id_base() + 16;
  const auto reply = execute_dag(plot_dag(base, sensors_, "temperature", plot_node(), true));
  EXPECT_EQ(failure_of(reply),
            "CRITICAL: Systemic seizure: PimraPlot failed: [PIMRA_DAEMON] Parsed 0 data points.\n"
            "[PIMRA_DAEMON] ERROR: No valid data points found.\n");
  EXPECT_FALSE(fs::exists(plot_input_copy(base + 3)));
}

// 200 runs with all four node kinds. Measured against a baseline taken after a warm-up, since
// the first runs open what the services keep for their life (connections, pools, caches).
TEST_F(HubPlots, SoakLeavesNothingBehindInEitherService) {
  const std::uint32_t base = id_base() + 32;
  const nlohmann::json small = {{"width", 200}, {"height", 100}};
  // Both consumers of the SQL result: the analysis and the plot.
  const auto full_dag = encode_dag(
      {{base + 1, ingest_node(sensors_)}, {base + 2, sql_node("SELECT humidity FROM dataset")},
       {base + 4, crunch_node("humidity")}, {base + 3, plot_node(small)}},
      {{base + 1, base + 2}, {base + 2, base + 4}, {base + 2, base + 3}});
  constexpr int kWarmUp = 20;
#ifdef __SANITIZE_ADDRESS__
  // Sanitized programs run each renderer several times slower: fewer runs keep the test within
  // its time limit, and a descriptor or process left per run still shows as a growth of 50.
  constexpr int kRuns = 50;
  constexpr bool kMemoryIsMeasurable = false;  // freed memory is held back in quarantine
#else
  constexpr int kRuns = 200;
  constexpr bool kMemoryIsMeasurable = true;
#endif
  // Measured against what the services hold before the runs: they may inherit a descriptor of a
  // file in /tmp from whatever started the tests (a log file, say).
  const int hub_tmp_files = tmp_files_open(*hub_);
  const int refinery_tmp_files = tmp_files_open(*refinery_);
  for (int i = 0; i < kWarmUp; ++i) ASSERT_EQ(execute_dag(full_dag).text(), kSucceeded);
  pass_a_call_through_both_services();
  const std::size_t hub_fds = hub_->fd_count_stable();
  const std::size_t refinery_fds = refinery_->fd_count_stable();
  const std::size_t hub_rss = hub_->rss_kib();
  const std::size_t refinery_rss = refinery_->rss_kib();

  Client client;
  for (int i = 0; i < kRuns; ++i) {
    const auto reply = execute_dag(client, full_dag);
    ASSERT_EQ(reply.text(), kSucceeded) << "run " << i << ": " << reply.error;
  }

  pass_a_call_through_both_services();
  EXPECT_EQ(hub_->fd_count_settled(hub_fds), hub_fds);
  EXPECT_EQ(refinery_->fd_count_settled(refinery_fds), refinery_fds);
  std::printf("%d runs; resident memory: hub %zu -> %zu KiB, refinery %zu -> %zu KiB\n", kRuns,
              hub_rss, hub_->rss_kib(), refinery_rss, refinery_->rss_kib());
  // A plotted column (about 40 KB) kept per run would add some 8 MiB; allocator noise stays
  // well below the bound (about 0.5 MiB measured).
  if (kMemoryIsMeasurable) {
    EXPECT_LT(hub_->rss_kib(), hub_rss + 4 * 1024);
    EXPECT_LT(refinery_->rss_kib(), refinery_rss + 4 * 1024);
  }
  EXPECT_EQ(children_of(hub_->pid()), std::make_pair(0, 0)) << "renderers or openers left";
  EXPECT_EQ(children_of(refinery_->pid()), std::make_pair(0, 0));
  EXPECT_EQ(tmp_files_open(*hub_), hub_tmp_files);
  EXPECT_EQ(tmp_files_open(*refinery_), refinery_tmp_files);
  // The node's files: its input copy is gone and its one image was replaced run after run.
  EXPECT_FALSE(fs::exists(plot_input_copy(base + 3)));
  EXPECT_EQ(image_info(read_text(plot_output(base + 3, "jpg"))), (ImageInfo{"jpeg", 200, 100}));
}

// A renderer of the test's own: what the hub does with its output and with caller text in its
// log lines.
class HubScriptedRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = refinery_.dir() / "renderer";
    write_text(csv_, sample_csv());
  }
  void use_renderer(const std::string& body) {
    write_script(renderer_, body);
    hub_.emplace(refinery_.arena_names(),
                 EnvOverrides{{"PIMRA_VISION_DAEMON_BIN", renderer_.string()},
                              {"SPDLOG_LEVEL", "velkor_hub=info"}});
  }

  Refinery refinery_;
  fs::path renderer_;
  std::string csv_ = (refinery_.dir() / "sensors.csv").string();
  std::optional<Hub> hub_;
};

TEST_F(HubScriptedRenderer, AFloodOnStandardErrorIsCutAndTheHubStaysOnTheBus) {
  // 140 MB: more than the bus takes in one message.
  use_renderer("/usr/bin/head -c 140000000 /dev/zero | /usr/bin/tr '\\0' e >&2\nexit 3\n");
  const std::uint32_t base = id_base() + 48;

  const auto reply = execute_dag(plot_dag(base, csv_, "temperature", plot_node()));

  EXPECT_EQ(failure_of(reply), "CRITICAL: Systemic seizure: PimraPlot failed: " +
                                   std::string(4096, 'e') +
                                   "... (cut: 140000000 bytes in all, the first 4096 shown)");
  EXPECT_FALSE(fs::exists(plot_input_copy(base + 3)));
  // Still on the bus and serving.
  EXPECT_EQ(execute_dag({0x00}).text(), kSucceeded);
}

TEST_F(HubScriptedRenderer, CallerTextInLogLinesCannotForgeLinesOrReachTheTerminal) {
  use_renderer("exit 3\n");
  const std::uint32_t base = id_base() + 52;
  const std::string format = "png\n2026-01-01 INFO forged\x1b[31m";

  const auto reply =
      execute_dag(plot_dag(base, csv_, "temperature", plot_node({{"format", format}})));

  EXPECT_THAT(failure_of(reply), ::testing::StartsWith("CRITICAL: Systemic seizure: PimraPlot failed"));
  const std::string log = hub_->out();
  EXPECT_THAT(log, HasSubstr("Node " + std::to_string(base + 3) +
                             ": PimraPlot rendering (format: png\\n2026-01-01 INFO "
                             "forged\\u{1b}[31m, input_fd: "));
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(lines_with(log, "forged").size(), 1u);
}

TEST(HubPlotShutdown, SigintDuringRenderingKillsTheRendererAndRemovesTheNodesFiles) {
  Refinery refinery;
  const fs::path dir = refinery.dir() / "slow-renderer";
  fs::create_directories(dir);
  // The renderer says it has started, then renders until the test lets it go: only the hub's
  // shutdown can end it sooner.
  Fifo started(dir / "started");
  Fifo hold(dir / "hold");
  ASSERT_TRUE(started.valid() && hold.valid());
  write_script(dir / "renderer", "echo $$ > " + started.path().string() + "\nexec /bin/cat " +
                                     hold.path().string() + " > /dev/null\n");
  Hub hub(refinery.arena_names(), {{"PIMRA_VISION_DAEMON_BIN", (dir / "renderer").string()}});
  const std::string csv = (refinery.dir() / "sensors.csv").string();
  write_text(csv, sample_csv());
  const std::uint32_t plot = id_base() + 43;
  PendingRun run(plot_dag(id_base() + 40, csv, "temperature", plot_node()));
  const auto renderer_pid = started.read_line();
  ASSERT_TRUE(renderer_pid) << hub.out() << hub.err();
  const pid_t renderer = std::stoi(*renderer_pid);

  hub.signal(SIGINT);

  EXPECT_EQ(hub.wait_exit(), 0) << hub.err();
  EXPECT_EQ(::kill(renderer, 0), -1) << "the renderer outlived the hub";
  hold.close();  // lets a renderer that was not killed end, and with it the run
  EXPECT_EQ(failure_of(run.reply()),
            "CRITICAL: Systemic seizure: The hub is shutting down: the run was cancelled");
  EXPECT_FALSE(fs::exists(plot_input_copy(plot)));
  EXPECT_FALSE(fs::exists(plot_output(plot, "jpg")));
}

}  // namespace
}  // namespace velkor::testing::bus
