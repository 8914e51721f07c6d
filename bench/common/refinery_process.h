// A refinery program started for a benchmark on a private bus, and the client calls made to it.
// Needs hub_core (the arena subscriber), velkor_dbus and GIO.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dbus/dbus.h"
#include "fd/unique_fd.h"
#include "shm_subscriber.h"

namespace velkor::bench {

//! The refinery's process, from construction until destruction (SIGKILL, as it has no orderly
//! stop), with the arena it publishes on, if asked for.
class RefineryProcess {
 public:
  static constexpr const char* kName = "org.velkor.VelkorDrellRefinery1";
  static constexpr const char* kPath = "/org/velkor/VelkorDrellRefinery1";

  //! `home`, when given, is the refinery's HOME (where its telemetry file goes).
  RefineryProcess(const std::string& program, const std::string& bus_address, bool with_arena,
                  const std::string& home = {}) {
    using namespace std::chrono_literals;
    const std::string tag = std::to_string(::getpid()) + (with_arena ? "_a" : "_n");
    service_ = "vb_" + tag;
    object_ = with_arena ? "/velkor_bench_arena_" + tag : "/no/arena";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
      ::setenv("VELKOR_TEST_ARENA_SERVICE", service_.c_str(), 1);
      ::setenv("VELKOR_TEST_ARENA_OBJECT", object_.c_str(), 1);
      ::setenv("SPDLOG_LEVEL", "velkor_drell_refinery=error", 1);
      if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    auto connection = dbus::connect(bus_address);
    if (connection) connection_ = std::move(*connection);
    for (int i = 0; i < 1000 && connection_ && !owned(); ++i) std::this_thread::sleep_for(10ms);
    if (with_arena) {
      auto subscriber = velkor::hub::ArenaSubscriber::create({service_, object_});
      if (subscriber) subscriber_.emplace(std::move(*subscriber));
    }
  }
  ~RefineryProcess() {
    subscriber_.reset();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A killed refinery leaves its data plane behind: the arena and the facility's segment.
    if (object_ != "/no/arena") ::shm_unlink(object_.c_str());
    ::shm_unlink(("/velkor_pubsub_" + service_).c_str());
  }
  RefineryProcess(const RefineryProcess&) = delete;
  RefineryProcess& operator=(const RefineryProcess&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  //! Calls `member`; returns the reply body (null on error) and the received descriptors. The
  //! message is sent by hand, as a hub sends it, so that its serial is known: the result of the
  //! call on the arena carries the tag made from it.
  dbus::Variant call(const char* member, GVariant* args, int fd, std::vector<UniqueFd>* fds_out,
                     std::string* error_out) {
    dbus::FdList list = dbus::FdList::adopt(g_unix_fd_list_new());
    if (fd >= 0) g_unix_fd_list_append(list.get(), fd, nullptr);
    dbus::Message message = dbus::Message::adopt(g_dbus_message_new_method_call(kName, kPath, kName, member));
    g_dbus_message_set_body(message.get(), args);
    g_dbus_message_set_unix_fd_list(message.get(), list.get());
    guint32 serial = 0;
    GError* error = nullptr;
    dbus::Message reply = dbus::Message::adopt(g_dbus_connection_send_message_with_reply_sync(
        connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT, &serial, nullptr,
        &error));
    last_call_ = velkor::arena::CallTag::of(g_dbus_connection_get_unique_name(connection_.get()),
                                           serial);
    dbus::Variant body;
    if (reply && !g_dbus_message_to_gerror(reply.get(), &error)) {
      if (GVariant* got = g_dbus_message_get_body(reply.get())) body = dbus::Variant::take(g_variant_ref(got));
      if (GUnixFDList* out = g_dbus_message_get_unix_fd_list(reply.get())) {
        gint n = 0;
        gint* raw = g_unix_fd_list_steal_fds(out, &n);
        for (gint i = 0; i < n; ++i) {
          if (fds_out != nullptr) fds_out->emplace_back(raw[i]); else ::close(raw[i]);
        }
        g_free(raw);
      }
    }
    if (error != nullptr) {
      if (error_out != nullptr) *error_out = dbus::remote_error_text(error);
      g_error_free(error);
    }
    return body;
  }

  //! The analytics text behind the reply to the last call, as a hub reads it.
  std::optional<std::string> result_text(const dbus::Variant& body) {
    if (!body) return std::nullopt;
    const gchar* reply = nullptr;
    g_variant_get(body.get(), "(&s)", &reply);
    auto text = velkor::hub::ArenaSubscriber::read_ready(subscriber_, reply, last_call_);
    if (!text) return std::nullopt;
    return *text;
  }

 private:
  bool owned() {
    dbus::Variant reply = dbus::Variant::take(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean has = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &has);
    return has;
  }

  pid_t pid_ = -1;
  std::string service_, object_;
  dbus::Connection connection_;
  velkor::arena::CallTag last_call_;
  std::optional<velkor::hub::ArenaSubscriber> subscriber_;
};

}  // namespace velkor::bench
