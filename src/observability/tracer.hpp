#pragma once
// Sampled traces of nested spans under a per-thread current context.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/hash_mix.hpp"
#include "observability/clock.hpp"
#include "observability/guarded.hpp"

namespace qelm {

enum class SpanKind : std::uint8_t { Server = 0, Client = 1, Producer = 2, Consumer = 3, Internal = 4 };

// "Server", ..., "Internal".
std::string_view span_kind_name(SpanKind kind);
// The exact names map to their kind; any other text is Internal.
SpanKind span_kind_from_text(std::string_view text);

struct SpanStatus {
  enum class Code : std::uint8_t { Unset, Ok, Error };
  Code code = Code::Unset;
  std::string message;  // for Error

  bool operator==(const SpanStatus&) const = default;
};

inline constexpr std::string_view kSpanErrorMessage = "Python error";
// "Ok" -> Ok, "Error" -> Error("Python error"), any other text -> Unset.
SpanStatus span_status_from_text(std::string_view text);
// "Ok", "Unset", or Error("<message>") with '"' and '\' escaped.
std::string span_status_text(const SpanStatus& status);

using SpanAttributes = std::map<std::string, std::string>;

struct SpanEvent {
  std::string name;
  std::uint64_t timestamp = 0;  // microseconds since the Unix epoch
  SpanAttributes attributes;
};

struct Span {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;  // absent for a trace's root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_time = 0;  // microseconds since the Unix epoch
  std::optional<std::uint64_t> end_time;
  SpanAttributes attributes;
  std::vector<SpanEvent> events;
  SpanStatus status;
};

// The calling thread's current trace and span, shared by every tracer.
struct SpanContext {
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
};
SpanContext current_span_context();

// Ended spans of every recorded trace, in the order they were ended.
using TraceExport = std::map<std::string, std::vector<Span>>;

// The export record of one ended span: keys "trace_id", "span_id",
// "parent_span_id" (only with a parent), "name", "kind", "start_time",
// "end_time", "attributes", "events" (their number) and "status", in that
// order. `traces_to_json` gives {trace_id: [record, ...]}.
nlohmann::ordered_json span_to_json(const Span& span);
nlohmann::ordered_json traces_to_json(const TraceExport& traces);

inline constexpr std::string_view kSpanNotFoundText = "Span not found";
// Prefixes of the host's error texts for the three failing operations.
inline constexpr std::string_view kEndSpanFailedPrefix = "Failed to end span: ";
inline constexpr std::string_view kSetAttributeFailedPrefix = "Failed to set attribute: ";
inline constexpr std::string_view kAddEventFailedPrefix = "Failed to add event: ";

inline constexpr std::string_view kActiveSpansNewTraceContext = "active spans for new trace";
inline constexpr std::string_view kSpansNewTraceContext = "spans for new trace";
inline constexpr std::string_view kSpansSpanCheckContext = "spans for span check";
inline constexpr std::string_view kActiveSpansNewSpanContext = "active spans for new span";
inline constexpr std::string_view kActiveSpansEndSpanContext = "active spans for end span";
inline constexpr std::string_view kSpansEndSpanContext = "spans for end span";
inline constexpr std::string_view kActiveSpansParentCheckContext = "active spans for parent check";
inline constexpr std::string_view kActiveSpansMutContext = "active spans for span_mut";
inline constexpr std::string_view kActiveSpansCountContext = "active spans for count";
inline constexpr std::string_view kSpansCountContext = "spans for count";
inline constexpr std::string_view kSpansExportContext = "spans for export";

class QELMTracer {
 public:
  // The rate is clamped to 0..1; a NaN rate stays NaN and records nothing.
  explicit QELMTracer(double sampling_rate, std::shared_ptr<const QELMClock> clock = QELMClock::system());

  double sampling_rate() const { return sampling_rate_; }

  // A new trace with its root span (kind Server) as the thread's current
  // context, or nullopt when the trace is not sampled.
  std::optional<std::string> start_trace(std::string_view name);
  // A child of the thread's current span, or nullopt when the thread has no
  // current trace of this tracer.
  std::optional<std::string> start_span_from_context(std::string_view name, std::string_view kind);
  // Ends an active span (an inactive one is ignored) and moves the thread's
  // context to its parent if that is still active, or clears it for a root.
  QELMResult<void> end_span(std::string_view span_id, std::string_view status);
  QELMResult<void> span_set_attribute(std::string_view span_id, std::string key, std::string value);
  QELMResult<void> span_add_event(std::string_view span_id, std::string name, SpanAttributes attributes);

  TraceExport export_traces() const;
  // Traces recorded since creation.
  std::uint64_t active_trace_count() const;
  // Spans started and not yet ended.
  std::uint64_t active_span_count() const;

 private:
  using TextHash = KeyedStringHash;
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  bool sampled() const;
  std::uint64_t now_micros() const { return unix_micros(clock_->system_now()); }
  Span new_span(std::string trace_id, std::optional<std::string> parent, std::string_view name, SpanKind kind) const;
  QELMResult<void> with_active_span(std::string_view span_id, const auto& change);

  double sampling_rate_;
  std::shared_ptr<const QELMClock> clock_;
  Guarded<TextMap<std::vector<Span>>> spans_;
  Guarded<TextMap<Span>> active_spans_;
};

}  // namespace qelm
