/*
 * Counts hook events in memory and saves the totals as JSON when the application shuts down. init
 * subscribes one handler per hook kind, and each handler holds a share of the state, so it can
 * count without a pointer to the module. after_shutdown copies the counts under the lock, then
 * formats and writes the copy without holding it. A disabled module registers no handler and
 * writes no file.
 */
#include "app/analytics.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "config/reader_support.hpp"

namespace qelm {
namespace {

// A new key starts at zero and is then raised to 1. A counter at the 64-bit maximum stays there
// instead of wrapping to 0.
void bump(std::map<std::string, std::uint64_t, std::less<>>& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), 0).first;
  if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

QELMResult<void> QELMAnalyticsState::count(const QELMHookEvent& event) {
  std::lock_guard lk(lock_);
  if (poisoned_) return fail(QELMError::other(kAnalyticsPoisonedText));
  try {
    if (counts_.total_events != std::numeric_limits<std::uint64_t>::max()) ++counts_.total_events;
    bump(counts_.per_kind, hook_kind_text(event.kind));
    if (event.phase) bump(counts_.per_phase, phase_text(*event.phase));
    if (event.module) bump(counts_.per_module, *event.module);
  } catch (...) {
    // An exception, such as a failed allocation in bump, can come after the total was raised but
    // before the maps were, so the counts may no longer agree.
    poisoned_ = true;
    throw;
  }
  return {};
}

QELMResult<QELMAnalyticsCounts> QELMAnalyticsState::snapshot() const {
  std::lock_guard lk(lock_);
  if (poisoned_) return fail(QELMError::other(kAnalyticsPoisonedText));
  return counts_;
}

QELMResult<std::string> QELMLogAnalyticsModule::summary_json(const QELMAnalyticsCounts& counts,
                                                             std::uint64_t timestamp) {
  // nlohmann's object keeps its members in byte order of their names.
  auto object_of = [](const auto& map) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : map) o[k] = v;
    return o;
  };
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["per_kind"] = object_of(counts.per_kind);
    doc["per_module"] = object_of(counts.per_module);
    doc["per_phase"] = object_of(counts.per_phase);
    doc["timestamp"] = timestamp;
    doc["total_events"] = counts.total_events;
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // dump throws when a string is not valid UTF-8, which a module name used as a key could be.
    return fail(QELMError::other(kJsonSerializeFailedPrefix + PeerText(e.what())));
  }
}

QELMResult<void> QELMLogAnalyticsModule::init(QELMServiceContext& context) {
  enabled_ = context.config().config().get_bool(kAnalyticsEnabledKey).value_or(true);
  if (!enabled_) return {};
  auto bus = context.hooks_mut();
  if (!bus) return fail(bus.error());
  for (auto kind : kAllHookKinds) {
    (*bus)->register_handler(
        kind, fmt::format("{}{}", kAnalyticsHandlerPrefix, hook_kind_text(kind)),
        [state = state_](const QELMServiceContext&, const QELMHookEvent& event) { return state->count(event); });
  }
  return {};
}

QELMResult<void> QELMLogAnalyticsModule::after_shutdown(QELMServiceContext& context) {
  if (!enabled_) return {};
  // Run emits the events for this module's own shutdown phases after this method returns, so they
  // are not in the summary.
  auto counts = state_->snapshot();
  if (!counts) return fail(counts.error());
  auto text = summary_json(*counts, unix_seconds_now());
  if (!text) return fail(text.error());
  const auto path = context.fs().category_dir(kCategoryObservability) / kAnalyticsSummaryFile;
  if (auto w = context.fs().atomic_write_text(path, *text); !w) return w;
  context.logger().info(kLogAnalyticsTarget, kSummaryPathPrefix + config_text::shown_path(path.string()));
  return {};
}

}  // namespace qelm
