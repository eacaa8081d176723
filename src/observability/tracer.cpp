/*
 * Records traces as spans that move between two guarded maps. A started span waits in
 * `active_spans_` under its span id; `end_span` takes it out, stamps it and appends it to its
 * trace's list in `spans_`, which the exports read. A thread-local context links the calls:
 * `start_trace` sets it, `start_span_from_context` nests below it and `end_span` steps back to the
 * parent. As all tracers on a thread share that context, a child is started only if `spans_` holds
 * the context's trace. A failed map access comes back as an empty value, a zero or an error.
 */
#include "observability/tracer.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "core/uuid.hpp"

namespace qelm {
namespace {

// Both ids are empty until a trace starts on this thread, so a thread does not inherit the current
// span of the one that created it.
thread_local SpanContext t_context;

// One generator per thread needs no lock; it is seeded once, on the thread's first draw.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

}  // namespace

std::string_view span_kind_name(SpanKind kind) {
  switch (kind) {
    case SpanKind::Server:
      return "Server";
    case SpanKind::Client:
      return "Client";
    case SpanKind::Producer:
      return "Producer";
    case SpanKind::Consumer:
      return "Consumer";
    case SpanKind::Internal:
      return "Internal";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Internal";
}

SpanKind span_kind_from_text(std::string_view text) {
  // Internal is left out because it is the fallback. The comparison is exact, so "server" gives
  // Internal.
  for (auto kind : {SpanKind::Server, SpanKind::Client, SpanKind::Producer, SpanKind::Consumer})
    if (text == span_kind_name(kind)) return kind;
  return SpanKind::Internal;
}

SpanStatus span_status_from_text(std::string_view text) {
  if (text == "Ok") return {SpanStatus::Code::Ok, {}};
  if (text == "Error") return {SpanStatus::Code::Error, std::string(kSpanErrorMessage)};
  return {};
}

std::string span_status_text(const SpanStatus& status) {
  switch (status.code) {
    case SpanStatus::Code::Ok:
      return "Ok";
    case SpanStatus::Code::Unset:
      return "Unset";
    case SpanStatus::Code::Error:
      break;
  }
  // A message a"b becomes Error("a\"b"). Other characters, line breaks included, pass through
  // unchanged.
  std::string out = "Error(\"";
  for (char c : status.message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

SpanContext current_span_context() { return t_context; }

nlohmann::ordered_json span_to_json(const Span& span) {
  nlohmann::ordered_json j;
  j["trace_id"] = span.trace_id;
  j["span_id"] = span.span_id;
  if (span.parent_span_id) j["parent_span_id"] = *span.parent_span_id;
  j["name"] = span.name;
  j["kind"] = span_kind_name(span.kind);
  j["start_time"] = span.start_time;
  // A span that has not ended is written with end time 0.
  j["end_time"] = span.end_time.value_or(0);
  // Set before the loop so that a span without attributes still gets an empty object.
  j["attributes"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : span.attributes) j["attributes"][k] = v;
  j["events"] = span.events.size();
  j["status"] = span_status_text(span.status);
  return j;
}

nlohmann::ordered_json traces_to_json(const TraceExport& traces) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The ordered object searches its members on every keyed insert; the trace
  // identifiers are unique, so each one is appended directly.
  auto& members =
      static_cast<nlohmann::ordered_json::object_t::Container&>(j.get_ref<nlohmann::ordered_json::object_t&>());
  members.reserve(traces.size());
  for (const auto& [trace_id, spans] : traces) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& span : spans) list.push_back(span_to_json(span));
    members.emplace_back(trace_id, std::move(list));
  }
  return j;
}

// `std::clamp` must not be given a NaN, so that rate goes round it.
QELMTracer::QELMTracer(double sampling_rate, std::shared_ptr<const QELMClock> clock)
    : sampling_rate_(std::isnan(sampling_rate) ? sampling_rate : std::clamp(sampling_rate, 0.0, 1.0)),
      clock_(std::move(clock)) {}

bool QELMTracer::sampled() const {
  const double r = sampling_rate_;
  if (r >= 1.0) return true;
  if (r <= 0.0) return false;
  // The top 53 bits fit a double exactly, so x lies in [0, 1) and cannot round up to 1. At rate
  // 0.25, a draw of 0.1 is recorded and a draw of 0.25 is not.
  const double x = static_cast<double>(thread_rng()() >> 11) * 0x1p-53;
  return r > x;  // false for NaN
}

Span QELMTracer::new_span(std::string trace_id, std::optional<std::string> parent, std::string_view name,
                          SpanKind kind) const {
  Span span;
  span.trace_id = std::move(trace_id);
  span.span_id = new_uuid_v4();
  span.parent_span_id = std::move(parent);
  span.name = std::string(name);
  span.kind = kind;
  span.start_time = now_micros();
  return span;
}

std::optional<std::string> QELMTracer::start_trace(std::string_view name) {
  if (!sampled()) return std::nullopt;
  Span root = new_span(new_uuid_v4(), std::nullopt, name, SpanKind::Server);
  // The ids are copied first because `root` is moved into the map below.
  const std::string trace_id = root.trace_id;
  const std::string root_id = root.span_id;
  if (!active_spans_.write(kActiveSpansNewTraceContext,
                           [&](auto& active) { active.emplace(root_id, std::move(root)); }))
    return std::nullopt;
  // The empty list registers the trace at once: children can start, and the trace is counted,
  // before any span has ended.
  if (!spans_.write(kSpansNewTraceContext, [&](auto& spans) { spans.try_emplace(trace_id); })) return std::nullopt;
  // Set only after both writes succeeded, so a failed start leaves the thread's earlier context in
  // place.
  t_context = SpanContext{trace_id, root_id};
  return trace_id;
}

std::optional<std::string> QELMTracer::start_span_from_context(std::string_view name, std::string_view kind_text) {
  const SpanKind kind = span_kind_from_text(kind_text);
  if (!t_context.trace_id) return std::nullopt;
  const std::string trace_id = *t_context.trace_id;
  // The write to `active_spans_` runs inside this read of `spans_`. The other methods use the maps
  // one after the other, so this is the only nesting order; keep it if another method has to nest
  // them.
  auto started = spans_.read(kSpansSpanCheckContext, [&](const auto& spans) -> std::optional<std::string> {
    if (!spans.contains(trace_id)) return std::nullopt;  // a trace of another tracer
    Span span = new_span(trace_id, t_context.span_id, name, kind);
    std::string span_id = span.span_id;
    if (!active_spans_.write(kActiveSpansNewSpanContext,
                             [&](auto& active) { active.emplace(span_id, std::move(span)); }))
      return std::nullopt;
    t_context = SpanContext{trace_id, span_id};
    return span_id;
  });
  // A failed read and an empty result from the callback both end as nullopt.
  return started ? std::move(*started) : std::nullopt;
}

QELMResult<void> QELMTracer::end_span(std::string_view span_id, std::string_view status_text) {
  const SpanStatus status = span_status_from_text(status_text);
  // Finding, moving out and erasing share one write, so when two calls end the same span only one
  // receives it; the other gets an empty optional and returns success.
  auto removed = active_spans_.write(kActiveSpansEndSpanContext, [&](auto& active) -> std::optional<Span> {
    const auto it = active.find(span_id);
    if (it == active.end()) return std::nullopt;
    Span span = std::move(it->second);
    active.erase(it);
    return span;
  });
  if (!removed) return fail(removed.error().to_error());
  if (!*removed) return {};  // not active: nothing to do

  Span span = std::move(**removed);
  span.end_time = now_micros();
  span.status = status;
  // Copied before the span is moved into its trace's list, since the context update below still
  // needs both.
  const std::string trace_id = span.trace_id;
  const std::optional<std::string> parent = span.parent_span_id;
  auto stored = spans_.write(kSpansEndSpanContext, [&](auto& spans) {
    // Uses `find` so that no list is created for an unknown trace.
    if (const auto it = spans.find(trace_id); it != spans.end()) it->second.push_back(std::move(span));
  });
  if (!stored) return fail(stored.error().to_error());

  // Ending a root clears the context even while its children are still active.
  if (!parent) {
    t_context = SpanContext{};
    return {};
  }
  auto parent_active =
      active_spans_.read(kActiveSpansParentCheckContext, [&](const auto& active) { return active.contains(*parent); });
  if (!parent_active) return fail(parent_active.error().to_error());
  // With spans R > A > B, ending A while B is current moves the context to R. Ending B later finds
  // A inactive and leaves the context at R.
  if (*parent_active) t_context = SpanContext{trace_id, *parent};
  return {};
}

// Runs `change` on the stored span inside the write callback. An ended span has left the map, so
// changing it gives the not-found error.
QELMResult<void> QELMTracer::with_active_span(std::string_view span_id, const auto& change) {
  auto found = active_spans_.write(kActiveSpansMutContext, [&](auto& active) {
    const auto it = active.find(span_id);
    if (it == active.end()) return false;
    change(it->second);
    return true;
  });
  if (!found) return fail(found.error().to_error());
  if (!*found) return fail(QELMError::other(kSpanNotFoundText));
  return {};
}

QELMResult<void> QELMTracer::span_set_attribute(std::string_view span_id, std::string key, std::string value) {
  // A repeated key replaces the earlier value.
  return with_active_span(span_id,
                          [&](Span& span) { span.attributes.insert_or_assign(std::move(key), std::move(value)); });
}

QELMResult<void> QELMTracer::span_add_event(std::string_view span_id, std::string name, SpanAttributes attributes) {
  return with_active_span(span_id, [&](Span& span) {
    span.events.push_back(SpanEvent{std::move(name), now_micros(), std::move(attributes)});
  });
}

// Copies the lists, so the tracer keeps its spans. The result is sorted by trace id, and a trace
// with no ended span appears with an empty list. A failed read looks the same as having no traces.
TraceExport QELMTracer::export_traces() const {
  return spans_
      .read(kSpansExportContext,
            [](const auto& spans) {
              TraceExport out;
              for (const auto& [trace_id, list] : spans) out.emplace(trace_id, list);
              return out;
            })
      .value_or(TraceExport{});
}

// Ending a root does not lower this count, because its list stays in `spans_`.
std::uint64_t QELMTracer::active_trace_count() const {
  return spans_.read(kSpansCountContext, [](const auto& spans) { return std::uint64_t{spans.size()}; }).value_or(0);
}

std::uint64_t QELMTracer::active_span_count() const {
  return active_spans_.read(kActiveSpansCountContext, [](const auto& a) { return std::uint64_t{a.size()}; })
      .value_or(0);
}

}  // namespace qelm
