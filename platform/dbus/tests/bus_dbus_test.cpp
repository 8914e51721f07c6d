// The bus operations of the GDBus wrappers on a private bus: name requests and their replies,
// descriptors taken from a message, and the caller's text of an error reply.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbus/dbus.h"

namespace velkor::dbus {
namespace {

class WrappersOnABus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  static Connection connect_new() {
    auto connection = connect(g_test_dbus_get_bus_address(bus_));
    EXPECT_TRUE(connection.has_value()) << connection.error().debug();
    return connection ? std::move(*connection) : Connection{};
  }
  static GTestDBus* bus_;
};
GTestDBus* WrappersOnABus::bus_ = nullptr;

TEST_F(WrappersOnABus, NameRequestsReportOwnership) {
  const Connection first = connect_new();
  const Connection second = connect_new();
  const std::uint32_t flags = G_BUS_NAME_OWNER_FLAGS_REPLACE | G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE;
  struct Step {
    GDBusConnection* connection;
    NameReply expected;
  };
  const Step steps[] = {{first.get(), NameReply::PrimaryOwner},
                        {first.get(), NameReply::AlreadyOwner},
                        // The owner did not allow replacement: the second one is refused.
                        {second.get(), NameReply::Exists}};
  for (const auto& step : steps) {
    auto reply = request_name(step.connection, "org.velkor.WrapperTest", flags);
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    EXPECT_EQ(*reply, step.expected);
  }
  auto invalid = request_name(first.get(), "not a bus name", flags);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), ServiceError::Kind::Dbus);
  EXPECT_EQ(remote_error_text(invalid.error().cause()).rfind("org.freedesktop.DBus.Error.", 0), 0u)
      << remote_error_text(invalid.error().cause());
}

TEST(Wrappers, TakeFdDuplicatesTheMessagesDescriptor) {
  const UniqueFd memfd(::memfd_create("wrapper_test", MFD_CLOEXEC));
  Message message = Message::adopt(g_dbus_message_new());
  FdList list = FdList::adopt(g_unix_fd_list_new());
  g_unix_fd_list_append(list.get(), memfd.get(), nullptr);
  g_dbus_message_set_unix_fd_list(message.get(), list.get());

  auto taken = take_fd(message.get(), 0);
  ASSERT_TRUE(taken.has_value());
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(memfd.get(), &a), 0);
  ASSERT_EQ(::fstat(taken->get(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_NE(taken->get(), memfd.get());

  EXPECT_FALSE(take_fd(message.get(), 1).has_value());
  Message bare = Message::adopt(g_dbus_message_new());
  EXPECT_FALSE(take_fd(bare.get(), 0).has_value());
}

TEST(Wrappers, RemoteErrorTextJoinsNameAndMessage) {
  GError* remote = g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.Failed",
                                                   "Analysis failed: x");
  EXPECT_EQ(remote_error_text(remote), "org.freedesktop.DBus.Error.Failed: Analysis failed: x");
  g_error_free(remote);
  GError* local = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "plain");
  EXPECT_EQ(remote_error_text(local), "plain");
  g_error_free(local);
}

}  // namespace
}  // namespace velkor::dbus
