// ServiceError: the one error type of the refinery and the hub, and Result<T>, the return type
// of every fallible operation. Errors are values; nothing is signalled by exceptions.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GError GError;

namespace velkor {

class ServiceError {
 public:
  //! The six kinds, in declaration order (the order of the debug names).
  enum class Kind { Dbus, Ingestion, Analysis, SystemicSeizure, Codec, PimraRendering };

  //! Wraps a D-Bus library error; takes ownership of `error` (must not be null).
  static ServiceError dbus(GError* error);
  static ServiceError ingestion(std::string text) { return {Kind::Ingestion, std::move(text)}; }
  static ServiceError analysis(std::string text) { return {Kind::Analysis, std::move(text)}; }
  static ServiceError systemic_seizure(std::string text) {
    return {Kind::SystemicSeizure, std::move(text)};
  }
  static ServiceError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
  static ServiceError pimra_rendering(std::string text) {
    return {Kind::PimraRendering, std::move(text)};
  }

  ServiceError(ServiceError&&) noexcept = default;
  ServiceError& operator=(ServiceError&&) noexcept = default;
  ServiceError(const ServiceError&) = delete;
  ServiceError& operator=(const ServiceError&) = delete;
  ~ServiceError();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  //! The payload text; for Dbus, the library error's own display text (its message).
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  //! "Analysis failed: x" and so on: what a D-Bus client reads.
  [[nodiscard]] std::string display() const;
  //! `Analysis("x")`: the variant name with its payload's debug form.
  [[nodiscard]] std::string debug() const;
  //! The wrapped library error for Dbus; null for the text variants.
  [[nodiscard]] const GError* cause() const noexcept { return gerror_.get(); }

 private:
  struct GErrorFree {
    void operator()(GError* e) const noexcept;
  };
  ServiceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::unique_ptr<GError, GErrorFree> gerror_;
};

//! The debug name of a kind: "Dbus", "Ingestion", ...
std::string_view kind_name(ServiceError::Kind kind) noexcept;

//! `text` between double quotes, escaped like a string literal (\" \\ \n \r \t \0, and
//! \u{hex} for other unprintable characters).
std::string debug_quoted(std::string_view text);

template <class T>
using Result = std::expected<T, ServiceError>;

//! Shorthand for returning an error: `return fail(ServiceError::analysis("..."));`
inline std::unexpected<ServiceError> fail(ServiceError error) {
  return std::unexpected<ServiceError>(std::move(error));
}

}  // namespace velkor
