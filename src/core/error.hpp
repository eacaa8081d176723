#pragma once
// The one error type of qelm, its result alias and the lock error.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_text.hpp"

namespace qelm {

// Variant order is part of the contract: Python subclasses and predicates
// refer to variants by position.
enum class QELMErrorKind : std::uint8_t {
  Io,
  Serde,
  Config,
  Hook,
  Prometheus,
  ServiceMesh,
  InvalidState,
  InvalidInput,
  SecurityViolation,
  DeviceNotFound,
  DeviceAllocationFailed,
  AllocationNotFound,
  ModuleNotFound,
  ModuleInitFailed,
  ModuleStartFailed,
  ModuleShutdownFailed,
  CircularDependency,
  MissingDependency,
  Other,
  ExternalError,
  PoolError,
  DeviceError,
  RedisError,
  HttpClientError,
  TomlError,
  YamlError,
  Queue,
  FrameError,
  Database,
};

inline constexpr std::size_t kQELMErrorVariantCount = 29;

// Static facts about a variant: its name, message template and field names.
struct QELMErrorVariantInfo {
  std::string_view name;                 // "Io", "ModuleShutdownFailed", ...
  std::string_view format;               // message template with "{}" placeholders
  std::vector<std::string_view> fields;  // {"_0"} or named fields in order
  bool is_list = false;                  // CircularDependency: one list of texts
};

const QELMErrorVariantInfo& variant_info(QELMErrorKind kind);

class QELMError {
 public:
  // Generic constructor: `texts` holds the fields in order (for
  // CircularDependency, the module list). The texts are taken as they are:
  // the factories below, which take ErrorText, are the way in for the
  // library's own errors; this one carries an application's own error back
  // (a binding's exception).
  QELMError(QELMErrorKind kind, std::vector<std::string> texts);

  QELMErrorKind kind() const { return kind_; }
  std::string_view variant_name() const { return variant_info(kind_).name; }
  const std::vector<std::string>& texts() const { return texts_; }

  // First text of a single-text variant (also the first named field).
  const std::string& text() const { return texts_.at(0); }
  // Named fields; each asserts nothing and returns the matching position.
  const std::string& device_id() const { return texts_.at(0); }
  const std::string& allocation_id() const { return texts_.at(0); }
  const std::string& module_name() const { return texts_.at(0); }
  const std::string& reason() const { return texts_.at(1); }
  const std::string& dependency() const { return texts_.at(1); }
  const std::vector<std::string>& modules() const { return texts_; }

  // Display form: "IO error: disk full".
  std::string message() const;
  // The same, and text(), as parts of another error's text.
  ErrorText message_text() const { return ErrorText(message(), ErrorText::Composed{}); }
  ErrorText first_text() const { return ErrorText(text(), ErrorText::Composed{}); }
  // Debug form: Io("disk full"), MissingDependency { module_name: "a", dependency: "b" }.
  std::string debug_text() const;

  bool operator==(const QELMError&) const = default;

  // One factory per variant.
  static QELMError io(ErrorText t) { return single(QELMErrorKind::Io, std::move(t)); }
  static QELMError serde(ErrorText t) { return single(QELMErrorKind::Serde, std::move(t)); }
  static QELMError config(ErrorText t) { return single(QELMErrorKind::Config, std::move(t)); }
  static QELMError hook(ErrorText t) { return single(QELMErrorKind::Hook, std::move(t)); }
  static QELMError prometheus(ErrorText t) { return single(QELMErrorKind::Prometheus, std::move(t)); }
  static QELMError service_mesh(ErrorText t) { return single(QELMErrorKind::ServiceMesh, std::move(t)); }
  static QELMError invalid_state(ErrorText t) { return single(QELMErrorKind::InvalidState, std::move(t)); }
  static QELMError invalid_input(ErrorText t) { return single(QELMErrorKind::InvalidInput, std::move(t)); }
  static QELMError security_violation(ErrorText t) { return single(QELMErrorKind::SecurityViolation, std::move(t)); }
  static QELMError device_not_found(ErrorText id) { return single(QELMErrorKind::DeviceNotFound, std::move(id)); }
  static QELMError device_allocation_failed(ErrorText id, ErrorText reason) {
    return QELMError(QELMErrorKind::DeviceAllocationFailed, {std::move(id).str(), std::move(reason).str()});
  }
  static QELMError allocation_not_found(ErrorText id) {
    return single(QELMErrorKind::AllocationNotFound, std::move(id));
  }
  static QELMError module_not_found(ErrorText name) { return single(QELMErrorKind::ModuleNotFound, std::move(name)); }
  static QELMError module_init_failed(ErrorText name, ErrorText reason) {
    return QELMError(QELMErrorKind::ModuleInitFailed, {std::move(name).str(), std::move(reason).str()});
  }
  static QELMError module_start_failed(ErrorText name, ErrorText reason) {
    return QELMError(QELMErrorKind::ModuleStartFailed, {std::move(name).str(), std::move(reason).str()});
  }
  static QELMError module_shutdown_failed(ErrorText name, ErrorText reason) {
    return QELMError(QELMErrorKind::ModuleShutdownFailed, {std::move(name).str(), std::move(reason).str()});
  }
  static QELMError circular_dependency(const std::vector<ErrorText>& modules) {
    std::vector<std::string> texts;
    texts.reserve(modules.size());
    for (const ErrorText& m : modules) texts.push_back(m.str());
    return QELMError(QELMErrorKind::CircularDependency, std::move(texts));
  }
  static QELMError missing_dependency(ErrorText name, ErrorText dependency) {
    return QELMError(QELMErrorKind::MissingDependency, {std::move(name).str(), std::move(dependency).str()});
  }
  static QELMError other(ErrorText t) { return single(QELMErrorKind::Other, std::move(t)); }
  static QELMError external_error(ErrorText t) { return single(QELMErrorKind::ExternalError, std::move(t)); }
  static QELMError pool_error(ErrorText t) { return single(QELMErrorKind::PoolError, std::move(t)); }
  static QELMError device_error(ErrorText t) { return single(QELMErrorKind::DeviceError, std::move(t)); }
  static QELMError redis_error(ErrorText t) { return single(QELMErrorKind::RedisError, std::move(t)); }
  static QELMError http_client_error(ErrorText t) { return single(QELMErrorKind::HttpClientError, std::move(t)); }
  static QELMError toml_error(ErrorText t) { return single(QELMErrorKind::TomlError, std::move(t)); }
  static QELMError yaml_error(ErrorText t) { return single(QELMErrorKind::YamlError, std::move(t)); }
  static QELMError queue(ErrorText t) { return single(QELMErrorKind::Queue, std::move(t)); }
  static QELMError frame_error(ErrorText t) { return single(QELMErrorKind::FrameError, std::move(t)); }
  static QELMError database(ErrorText t) { return single(QELMErrorKind::Database, std::move(t)); }

  // A JSON library's error; the description is taken as a peer text
  // (escaped, not cut: core/peer_text.hpp), plus " at line {} column {}"
  // when line != 0.
  static QELMError from_json_error(std::string_view description, std::size_t line, std::size_t column);

 private:
  static QELMError single(QELMErrorKind k, ErrorText t) { return QELMError(k, {std::move(t).str()}); }
  QELMErrorKind kind_;
  std::vector<std::string> texts_;
};

template <class T>
using QELMResult = std::expected<T, QELMError>;

// Shorthand for returning an error from a function returning QELMResult<T>.
inline std::unexpected<QELMError> fail(QELMError e) { return std::unexpected<QELMError>(std::move(e)); }

// A lock that was not acquired; `context` names what it guards.
struct QELMLockError {
  std::string context;
  bool is_poisoned = false;

  std::string message() const;
  // InvalidState("Lock error: " + message()).
  QELMError to_error() const;
  bool operator==(const QELMLockError&) const = default;
};

}  // namespace qelm
