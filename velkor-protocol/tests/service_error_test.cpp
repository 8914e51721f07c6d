/*
 * Checks ServiceError, the error type carried in Result. Each kind has a display form, a fixed
 * prefix plus the text, and a debug form, the kind name around the text quoted like a string
 * literal. Only the Dbus kind, built from a GLib GError, holds a cause. The last test shows an
 * error taken out of a failed Result by move keeps its text.
 */
#include "velkor_protocol/service_error.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(ServiceError, DisplayAndDebugFormsOfTextVariants) {
  struct Case {
    ServiceError error;
    const char* display;
    const char* debug;
  };
  // The empty payload case shows the prefix and the empty quotes are still written.
  Case cases[] = {
      {ServiceError::ingestion("x"), "Ingestion failed: x", "Ingestion(\"x\")"},
      {ServiceError::analysis("x"), "Analysis failed: x", "Analysis(\"x\")"},
      {ServiceError::systemic_seizure("x"), "CRITICAL: Systemic seizure: x", "SystemicSeizure(\"x\")"},
      {ServiceError::codec("x"), "GVariant codec error: x", "Codec(\"x\")"},
      {ServiceError::pimra_rendering("x"), "Pimra rendering error: x", "PimraRendering(\"x\")"},
      {ServiceError::analysis(""), "Analysis failed: ", "Analysis(\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), nullptr) << "only Dbus has a cause";
  }
}

TEST(ServiceError, DebugFormEscapesLikeAStringLiteral) {
  EXPECT_EQ(ServiceError::systemic_seizure("say \"hi\"\nnow").debug(),
            R"(SystemicSeizure("say \"hi\"\nnow"))");
  EXPECT_EQ(debug_quoted(std::string("a\\b\r\t\0z", 7)), R"("a\\b\r\t\0z")");
  EXPECT_EQ(debug_quoted("\x1b[0m\x7f"), R"("\u{1b}[0m\u{7f}")");
  // Printable non-ASCII text stays as it is; invisible format characters are escaped.
  EXPECT_EQ(debug_quoted("caf\xc3\xa9 \xe2\x80\x8b"), "\"caf\xc3\xa9 \\u{200b}\"");
  // A multi-line payload keeps its line break in the display form.
  EXPECT_EQ(ServiceError::codec("a\nb").display(), "GVariant codec error: a\nb");
}

// The cause exposes the GError's fields, and the debug form names the domain by its quark string
// and gives the code as a number, here 1.
TEST(ServiceError, DbusWrapsTheLibraryErrorAsItsCause) {
  GError* raw = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no bus");
  const ServiceError error = ServiceError::dbus(raw);
  EXPECT_EQ(error.kind(), ServiceError::Kind::Dbus);
  EXPECT_EQ(error.display(), "D-Bus error: no bus");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->code, G_IO_ERROR_NOT_FOUND);
  EXPECT_EQ(error.debug(), "Dbus(GError { domain: g-io-error-quark, code: 1, message: \"no bus\" })");
}

TEST(ServiceError, MovesWithItsPayload) {
  Result<int> r = fail(ServiceError::ingestion("File too large (2 > 1)"));
  ASSERT_FALSE(r.has_value());
  ServiceError moved = std::move(r.error());
  EXPECT_EQ(moved.display(), "Ingestion failed: File too large (2 > 1)");
}

}  // namespace
}  // namespace velkor
