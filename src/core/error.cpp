/*
 * Turns an error kind and its field texts into display and debug text. One table, indexed by the
 * kind's numeric value, supplies the name, template and field names. The constructor fits the
 * texts to that entry, and message and debug_text later read both together. Errors from a JSON
 * parser or a failed lock are converted here into the same type.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <stdexcept>

#include "core/debug_text.hpp"
#include "core/peer_text.hpp"

namespace qelm {
namespace {

using K = QELMErrorKind;

// The outside libraries bound their own texts.
constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

const std::array<QELMErrorVariantInfo, kQELMErrorVariantCount>& variant_table() {
  // Rows must stay in enum order, as the lookup goes by position alone. A forgotten row would
  // still compile and leave an empty last entry. A sole field called "_0" selects the
  // parenthesised debug form, and the trailing true marks a variant whose texts form one list.
  static const std::array<QELMErrorVariantInfo, kQELMErrorVariantCount> table{{
      {"Io", "IO error: {}", {"_0"}},
      {"Serde", "Serialization error: {}", {"_0"}},
      {"Config", "Configuration error: {}", {"_0"}},
      {"Hook", "Hook error: {}", {"_0"}},
      {"Prometheus", "Prometheus error: {}", {"_0"}},
      {"ServiceMesh", "Service mesh error: {}", {"_0"}},
      {"InvalidState", "Invalid state: {}", {"_0"}},
      {"InvalidInput", "Invalid input: {}", {"_0"}},
      {"SecurityViolation", "Security violation: {}", {"_0"}},
      {"DeviceNotFound", "Device not found: {}", {"device_id"}},
      {"DeviceAllocationFailed", "Device allocation failed for {}: {}", {"device_id", "reason"}},
      {"AllocationNotFound", "Allocation not found: {}", {"allocation_id"}},
      {"ModuleNotFound", "Module not found: {}", {"module_name"}},
      {"ModuleInitFailed", "Module initialization failed for {}: {}", {"module_name", "reason"}},
      {"ModuleStartFailed", "Module start failed for {}: {}", {"module_name", "reason"}},
      {"ModuleShutdownFailed", "Module shutdown failed for {}: {}", {"module_name", "reason"}},
      {"CircularDependency", "Circular dependency detected: {}", {"modules"}, true},
      {"MissingDependency", "Module {} depends on missing module: {}", {"module_name", "dependency"}},
      {"Other", "{}", {"_0"}},
      {"ExternalError", "External error: {}", {"_0"}},
      {"PoolError", "Pool error: {}", {"_0"}},
      {"DeviceError", "Device error: {}", {"_0"}},
      {"RedisError", "Redis error: {}", {"_0"}},
      {"HttpClientError", "HTTP client error: {}", {"_0"}},
      {"TomlError", "TOML error: {}", {"_0"}},
      {"YamlError", "YAML error: {}", {"_0"}},
      {"Queue", "Queue error: {}", {"_0"}},
      {"FrameError", "Frame error: {}", {"_0"}},
      {"Database", "Database error: {}", {"_0"}},
  }};
  return table;
}

// Fills each "{}" of `format` with the next argument.
std::string fill(std::string_view format, std::span<const std::string> args) {
  // Arguments are copied without being scanned, so a "{}" inside one stays as it is. A placeholder
  // with no argument left disappears, and surplus arguments are ignored.
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      if (next < args.size()) out += args[next++];
      // Steps over the closing brace; the loop's own increment passes the opening one.
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// Built as the library loads: a child forked while a thread built it on
// first use would wait on its guard for good.
[[maybe_unused]] const auto& kTableBuiltAtLoad = variant_table();

}  // namespace

// A value outside the table, such as 29 cast to the enum, throws std::out_of_range instead of
// reading past the end.
const QELMErrorVariantInfo& variant_info(QELMErrorKind kind) { return variant_table().at(static_cast<size_t>(kind)); }

QELMError::QELMError(QELMErrorKind kind, std::vector<std::string> texts) : kind_(kind), texts_(std::move(texts)) {
  const auto& info = variant_info(kind);
  // Missing texts become empty and extra ones are dropped, so debug_text can index texts_ by field
  // position. ModuleInitFailed built from one text gets an empty reason. A list keeps whatever
  // length it was given.
  if (!info.is_list) texts_.resize(info.fields.size());
}

std::string QELMError::message() const {
  const auto& info = variant_info(kind_);
  if (info.is_list) {
    std::string joined;
    // Modules a, b, a give "a -> b -> a", which then fills the template's single placeholder; an
    // empty list leaves nothing after the colon.
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (i) joined += " -> ";
      joined += texts_[i];
    }
    return fill(info.format, std::span(&joined, 1));
  }
  return fill(info.format, texts_);
}

std::string QELMError::debug_text() const {
  const auto& info = variant_info(kind_);
  std::string out(info.name);
  if (info.is_list) {
    out += " { ";
    out += info.fields[0];
    out += ": ";
    out += quoted_list(texts_);
    out += " }";
    return out;
  }
  // The name is tested as well as the count: DeviceNotFound also has one field but prints as
  // DeviceNotFound { device_id: "x" }.
  if (info.fields.size() == 1 && info.fields[0] == "_0") {
    out += "(";
    append_quoted(out, texts_[0]);
    out += ")";
    return out;
  }
  out += " { ";
  for (size_t i = 0; i < info.fields.size(); ++i) {
    if (i) out += ", ";
    out += info.fields[i];
    out += ": ";
    append_quoted(out, texts_[i]);
  }
  out += " }";
  return out;
}

QELMError QELMError::from_json_error(std::string_view description, std::size_t line, std::size_t column) {
  PeerText text(description, kNoBound);
  if (line == 0) return serde(std::move(text));
  return serde(ErrorText::format("{} at line {} column {}", text, line, column));
}

std::string QELMLockError::message() const {
  return (is_poisoned ? "Lock poisoned during acquisition: " : "Lock acquisition failed: ") + context;
}

QELMError QELMLockError::to_error() const {
  PeerText shown(context, kNoBound);
  // The wording of message() is repeated here so that only the context passes through PeerText; a
  // change to either text must be made in both.
  if (is_poisoned) return QELMError::invalid_state("Lock error: Lock poisoned during acquisition: " + shown);
  return QELMError::invalid_state("Lock error: Lock acquisition failed: " + shown);
}

}  // namespace qelm
