// The refinery client's own checks, made before anything is sent: no connection is needed.
#include "client.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::hub {
namespace {

// A D-Bus string ends at its first NUL: such a text would reach the refinery shortened.
TEST(RefineryProxy, RefusesATextHoldingANulBeforeSendingAnything) {
  const RefineryProxy proxy{dbus::Connection()};
  const std::string nul(1, '\0');
  //! The error text of a refused call, as a caller reads it.
  const auto refusal = [](auto result) -> std::string {
    if (result) return "<sent>";
    EXPECT_EQ(result.error().kind(), ServiceError::Kind::Dbus);
    return result.error().text();
  };
  const auto expected = [](const char* argument) {
    return std::string("the argument '") + argument +
           "' holds a NUL character and cannot be sent whole";
  };
  EXPECT_EQ(refusal(proxy.ingest("data.csv" + nul + "x", ",", "utf-8", nullptr)),
            expected("file_path"));
  EXPECT_EQ(refusal(proxy.sql_query(-1, "SELECT 1" + nul + " bogus", nullptr)), expected("query"));
  EXPECT_EQ(refusal(proxy.analyze(-1, "value" + nul + "zzz", nullptr)), expected("query"));
}

}  // namespace
}  // namespace velkor::hub
