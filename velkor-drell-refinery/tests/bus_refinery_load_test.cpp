// Load: 8 clients send mixed calls, many in flight at once, to one refinery. Every call is
// answered, each client's calls are served in the order it sent them, and the refinery's
// descriptor count and memory come back to where they started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/bus_support.h"

namespace velkor::testing::bus {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kCallsPerClient = 300;  // the sanitizers make every call several times slower
#else
constexpr int kCallsPerClient = 1000;
#endif
constexpr int kClients = 8;
constexpr int kInFlight = 16;

std::size_t rss_kib(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

//! One client: its own connection and main context, calls sent ahead of their replies.
class PipelinedClient {
 public:
  PipelinedClient(int id, const fs::path& csv, int data_fd) : id_(id), csv_(csv), data_fd_(data_fd) {}

  void run(int calls) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
      Client client;  // created here, so its replies are dispatched on this context
      int sent = 0;
      while (answered_ < calls) {
        while (sent < calls && sent - answered_ < kInFlight) send(client, sent++);
        g_main_context_iteration(context, TRUE);
      }
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  int tagged_sent = 0;          // calls whose request line carries the client's tag
  std::vector<int> reply_order;  // sequence numbers in the order the replies came back
  std::vector<std::string> unexpected;  // the first few replies that were not as expected

 private:
  struct Pending {
    PipelinedClient* self;
    int seq;
    bool expect_ok;
  };

  void send(const Client& client, int seq) {
    const std::string tag = "c" + std::to_string(id_) + "s" + std::to_string(seq);
    const std::string sql = "SELECT count(*) AS n FROM dataset -- " + tag;
    const std::string missing = csv_.string() + "." + tag;
    GVariant* args = nullptr;
    const char* member = nullptr;
    bool with_fd = true;
    bool expect_ok = true;
    // A query builds a database of its own and costs far more than the rest: one in a hundred.
    const int kind = seq % 100 == 5 ? 5 : seq % 10 == 5 ? 1 : seq % 10;
    switch (kind) {
      case 0: member = "Ingest"; args = g_variant_new("(sss)", csv_.c_str(), ",", tag.c_str()); with_fd = false; break;
      case 1: member = "Analyze"; args = g_variant_new("(hs)", 0, "temperature"); break;
      case 2: member = "Correlation"; args = g_variant_new("(hs)", 0, "temperature,humidity"); break;
      case 3: member = "InspectSchema"; args = g_variant_new("(h)", 0); break;
      case 4: member = "CleanData"; args = g_variant_new("(h@a(sss))", 0, g_variant_new_array(G_VARIANT_TYPE("(sss)"), nullptr, 0)); break;
      case 5: member = "SqlQuery"; args = g_variant_new("(hs)", 0, sql.c_str()); break;
      case 6: member = "CrunchAndCorrelate"; args = g_variant_new("(hss)", 0, "humidity", "temperature,humidity"); break;
      case 7: member = "IngestCrunchCorrelate"; args = g_variant_new("(sssss)", csv_.c_str(), ",", "utf-8", "humidity", "temperature,humidity"); with_fd = false; break;
      case 8: member = "Analyze"; args = g_variant_new("(hs)", 0, "no_such_column"); expect_ok = false; break;
      default: member = "Ingest"; args = g_variant_new("(sss)", missing.c_str(), ",", tag.c_str()); with_fd = false; expect_ok = false; break;
    }
    if (kind == 0 || kind == 5 || kind == 9) ++tagged_sent;
    dbus::FdList fds = dbus::FdList::adopt(g_unix_fd_list_new());
    if (with_fd) g_unix_fd_list_append(fds.get(), data_fd_, nullptr);
    g_dbus_connection_call_with_unix_fd_list(
        client.get(), kName, kPath, kInterface, member, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        G_MAXINT, fds.get(), nullptr, &PipelinedClient::on_reply,
        new Pending{this, seq, expect_ok});
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer user_data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(user_data));
    GUnixFDList* out_fds = nullptr;
    GError* error = nullptr;
    dbus::Variant body = dbus::Variant::take(g_dbus_connection_call_with_unix_fd_list_finish(
        G_DBUS_CONNECTION(source), &out_fds, result, &error));
    if (out_fds != nullptr) g_object_unref(out_fds);  // closes the received descriptors
    PipelinedClient& self = *pending->self;
    const bool ok = error == nullptr;
    if (ok != pending->expect_ok && self.unexpected.size() < 5) {
      self.unexpected.push_back(std::to_string(pending->seq) + ": " +
                                (error != nullptr ? dbus::remote_error_text(error) : "success"));
    }
    if (error != nullptr) g_error_free(error);
    self.reply_order.push_back(pending->seq);
    ++self.answered_;
  }

  int id_;
  fs::path csv_;
  int data_fd_;
  int answered_ = 0;
};

TEST(RefineryLoad, EightPipelinedClientsAreAllAnsweredInTheirOwnOrder) {
  Refinery refinery(without_quarantine());
  const fs::path csv = refinery.dir() / "load.csv";
  write_text(csv, sample_csv(30));
  const UniqueFd data = memfd_with(sample_csv(30));

  // Warm up every method once, so that one-time allocations are not counted as growth.
  {
    PipelinedClient warm(99, csv, data.get());
    warm.run(10);
  }
  const std::size_t fds_before = refinery.fd_count_at_rest();
  const std::size_t rss_before = rss_kib(refinery.pid());

  std::vector<std::unique_ptr<PipelinedClient>> clients;
  std::vector<std::thread> threads;
  for (int id = 0; id < kClients; ++id) {
    clients.push_back(std::make_unique<PipelinedClient>(id, csv, data.get()));
  }
  for (auto& client : clients) {
    threads.emplace_back([&client] { client->run(kCallsPerClient); });
  }
  for (auto& thread : threads) thread.join();

  const std::string log = refinery.out();
  for (int id = 0; id < kClients; ++id) {
    SCOPED_TRACE("client " + std::to_string(id));
    const auto& client = *clients[static_cast<std::size_t>(id)];
    ASSERT_EQ(client.reply_order.size(), static_cast<std::size_t>(kCallsPerClient));
    EXPECT_TRUE(std::ranges::is_sorted(client.reply_order));
    EXPECT_THAT(client.unexpected, ::testing::IsEmpty());

    // The refinery logged this client's tagged requests in the order they were sent.
    const std::string tag = "c" + std::to_string(id) + "s";
    std::vector<int> logged;
    for (const auto& line : lines_with(log, "[DBUS] ")) {
      if (line.find("requested") == std::string::npos) continue;
      const auto at = line.find(tag);
      if (at == std::string::npos) continue;
      const auto digits = at + tag.size();
      logged.push_back(std::stoi(line.substr(digits, line.find_first_not_of("0123456789", digits) - digits)));
    }
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(client.tagged_sent));
    EXPECT_TRUE(std::ranges::is_sorted(logged));
  }

  EXPECT_EQ(refinery.fd_count_at_rest(), fds_before);
  // Memory settles back near where it was: no per-call growth (allocator caches aside).
  const std::size_t rss_after = rss_kib(refinery.pid());
  EXPECT_LT(rss_after, rss_before + 64 * 1024) << "RSS before " << rss_before << " KiB, after "
                                                 << rss_after << " KiB";
  std::printf("refinery RSS before %zu KiB, after %zu KiB\n", rss_before, rss_after);
}

}  // namespace
}  // namespace velkor::testing::bus
