// The bus operations of the GDBus wrappers on a private bus: name requests and their replies,
// descriptors taken from a message, and the caller's text of an error reply.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "dbus/dbus.h"
#include "support/fd_count.h"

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

}

TEST(Wrappers, TakeFdRefusesEveryIndexOutsideTheList) {
  const UniqueFd memfd(::memfd_create("wrapper_test", MFD_CLOEXEC));
  Message message = Message::adopt(g_dbus_message_new());
  FdList list = FdList::adopt(g_unix_fd_list_new());
  g_unix_fd_list_append(list.get(), memfd.get(), nullptr);
  g_dbus_message_set_unix_fd_list(message.get(), list.get());
  Message bare = Message::adopt(g_dbus_message_new());
  // The header says one was sent; the kernel dropped it on the way in (no descriptor was free).
  Message lost = Message::adopt(g_dbus_message_new());
  g_dbus_message_set_num_unix_fds(lost.get(), 1);

  struct Case {
    GDBusMessage* message;
    std::int32_t index;
    const char* text;
  };
  // Negative indices used to reach the list's array from below: -1 gave the descriptor in
  // front of it (often standard input), a large one a crash.
  const Case cases[] = {
      {message.get(), -1, "descriptor index -1 is out of range: the message carries 1 descriptor(s)"},
      {message.get(), INT32_MIN, "out of range"},
      {message.get(), 1, "descriptor index 1 is out of range"},
      {message.get(), INT32_MAX, "out of range"},
      // A message whose descriptors never arrived says so, rather than blaming the sender alone.
      {bare.get(), 0, "the descriptor at index 0 was not received: the message carries no "
                      "descriptors (the sender attached none)"},
      {lost.get(), 0, "the descriptor at index 0 was not received: Too many open files (os error "
                      "24): the sender attached 1 and none arrived"},
  };
  // Descriptors of the bus connections of an earlier test, which their worker thread closes when
  // it gets to it, may go meanwhile: what counts is that no refusal leaves one behind.
  const auto before = velkor::testing::open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto taken = take_fd(c.message, c.index);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), ServiceError::Kind::Dbus);
    ASSERT_NE(taken.error().cause(), nullptr);
    EXPECT_TRUE(g_error_matches(taken.error().cause(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
    EXPECT_NE(taken.error().text().find(c.text), std::string::npos) << taken.error().text();
  }
  EXPECT_EQ(velkor::testing::descriptors_opened_since(before), std::vector<int>{});
  // Nor does a refusal close what the message carries: each listed descriptor still refers to
  // the file it was appended for (a number closed meanwhile could name another file by now).
  struct stat sent {};
  ASSERT_EQ(::fstat(memfd.get(), &sent), 0);
  gint listed = 0;
  const gint* fds = g_unix_fd_list_peek_fds(list.get(), &listed);
  ASSERT_EQ(listed, 1);
  for (gint i = 0; i < listed; ++i) {
    struct stat held {};
    ASSERT_EQ(::fstat(fds[i], &held), 0) << "listed descriptor " << fds[i] << " was closed";
    EXPECT_TRUE(held.st_dev == sent.st_dev && held.st_ino == sent.st_ino)
        << "listed descriptor " << fds[i] << " now refers to another file";
  }
}

//! The body length that GDBus writes into the header of a message holding `body`.
std::size_t serialized_body_length(GVariant* body) {
  Message message = Message::adopt(
      g_dbus_message_new_method_call("org.velkor.Test", "/org/velkor/Test", "org.velkor.Test", "M"));
  g_dbus_message_set_body(message.get(), body);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(message.get(), &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING,
                                        nullptr);
  EXPECT_NE(blob, nullptr);
  if (blob == nullptr) return 0;
  std::uint32_t length = 0;  // bytes 4..7, in the byte order of the machine (GDBus's default)
  std::memcpy(&length, blob + 4, sizeof length);
  g_free(blob);
  return length;
}

TEST(WireSize, MatchesWhatGdbusSerialises) {
  const guint64 counts[] = {1, 0, 7};
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&dict, "{sv}", "a", g_variant_new_int16(3));
  g_variant_builder_add(&dict, "{sv}", "bb", g_variant_new("(yd)", 1, 2.5));
  GVariantBuilder strategies;
  g_variant_builder_init(&strategies, G_VARIANT_TYPE("a(sss)"));
  g_variant_builder_add(&strategies, "(sss)", "score", "fill_zero", "");
  g_variant_builder_add(&strategies, "(sss)", "note", "drop_column", "x");
  const char* names[] = {"id", "temp\xC3\xA9rature", "", nullptr};
  const char* bodies_text[] = {"(s)", "(h)", "(asasatsh)", "(a{sv})", "(ha(sss))", "(yqbg)"};
  GVariant* bodies[] = {
      g_variant_new("(s)", "SHM_READY"),
      g_variant_new("(h)", 0),
      g_variant_new("(^as^as@atsh)", names, names,
                    g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, counts, 3, sizeof(guint64)),
                    "[{\"id\":1}]", 0),
      g_variant_new("(a{sv})", &dict),
      g_variant_new("(ha(sss))", 0, &strategies),
      g_variant_new("(yqbg)", 1, 2, TRUE, "a(sss)"),
  };
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(bodies_text[i]);
    Variant body = Variant::take(bodies[i]);
    auto size = wire_size_if_sendable(body.get());
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(*size, serialized_body_length(body.get()));
  }
}

TEST(WireSize, RefusesWhatTheBusWouldDropTheSenderFor) {
  // One string of an array past the array limit, as a data set with a 64 MiB column name
  // gives in a schema reply.
  const std::string huge(kMaxArrayBytes, 'n');
  const char* one[] = {huge.c_str(), nullptr};
  Variant array_body = Variant::take(g_variant_new("(^as)", one));
  auto array_size = wire_size_if_sendable(array_body.get());
  ASSERT_FALSE(array_size.has_value());
  EXPECT_EQ(array_size.error(), "the reply holds an array of " +
                                    std::to_string(4 + kMaxArrayBytes + 1) +
                                    " bytes; the bus carries arrays of at most 67108864 bytes");

  // Two strings that are each allowed but together make the message too long.
  Variant long_body = Variant::take(g_variant_new("(ss)", huge.c_str(), huge.c_str()));
  auto long_size = wire_size_if_sendable(long_body.get());
  ASSERT_FALSE(long_size.has_value());
  EXPECT_NE(long_size.error().find("the bus carries messages of at most 134217728 bytes"),
            std::string::npos)
      << long_size.error();

  // The same string alone fits.
  Variant fits = Variant::take(g_variant_new("(s)", huge.c_str()));
  EXPECT_TRUE(wire_size_if_sendable(fits.get()).has_value());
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
