#pragma once
// The calling thread's log context: fields that every record logged on this
// thread copies (the tracer puts the current trace and span ids here).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qelm {

inline constexpr std::string_view kTraceIdField = "trace_id";
inline constexpr std::string_view kSpanIdField = "span_id";
inline constexpr std::string_view kParentSpanIdField = "parent_span_id";

using LogContextMap = std::map<std::string, std::string, std::less<>>;

// Each thread has its own map, empty at first; no locks are involved.
class LogContext {
 public:
  static void set(std::string key, std::string value);
  static void remove(std::string_view key);
  static void clear();
  static std::optional<std::string> get(std::string_view key);
  static LogContextMap copy();
  // The calling thread's map itself; valid on this thread only.
  static const LogContextMap& current();
};

}  // namespace qelm
