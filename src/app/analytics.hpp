#pragma once
// Built-in module that counts hook events by kind, phase and module and
// writes the counts to observability/lifecycle_analytics.json at shutdown.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/module.hpp"
#include "hooks/hook_bus.hpp"

namespace qelm {

inline constexpr std::string_view kLogAnalyticsName = "QELM.LogAnalytics";
inline constexpr std::string_view kLogAnalyticsTarget = "QELM.LogAnalytics";
inline constexpr std::string_view kAnalyticsHandlerPrefix = "qlm.analytics.";
inline constexpr std::string_view kAnalyticsEnabledKey = "analytics.enabled";
inline constexpr std::string_view kAnalyticsSummaryFile = "lifecycle_analytics.json";
inline constexpr std::string_view kAnalyticsPoisonedText = "analytics state poisoned";
inline constexpr std::string_view kJsonSerializeFailedPrefix = "json serialize failed: ";
inline constexpr std::string_view kSummaryPathPrefix = "summary_path=";

struct QELMAnalyticsCounts {
  std::map<std::string, std::uint64_t, std::less<>> per_kind;
  std::map<std::string, std::uint64_t, std::less<>> per_phase;
  std::map<std::string, std::uint64_t, std::less<>> per_module;
  std::uint64_t total_events = 0;
};

// The counts under one lock. A counter that threw while holding the lock
// leaves the state poisoned; every later use then fails.
class QELMAnalyticsState {
 public:
  QELMResult<void> count(const QELMHookEvent& event);
  QELMResult<QELMAnalyticsCounts> snapshot() const;

 private:
  mutable std::mutex lock_;
  bool poisoned_ = false;
  QELMAnalyticsCounts counts_;
};

class QELMLogAnalyticsModule : public ServiceModule {
 public:
  std::string_view name() const override { return kLogAnalyticsName; }
  // Reads analytics.enabled (absent or not a boolean: true); when enabled,
  // registers one counting handler per hook kind, "qlm.analytics.<Kind>".
  QELMResult<void> init(QELMServiceContext& context) override;
  // Writes the summary atomically and logs "summary_path=<path>".
  QELMResult<void> after_shutdown(QELMServiceContext& context) override;

  bool enabled() const { return enabled_; }
  const std::shared_ptr<QELMAnalyticsState>& state() const { return state_; }

  // The pretty-printed summary: members in byte order, two-space indent.
  static QELMResult<std::string> summary_json(const QELMAnalyticsCounts& counts, std::uint64_t timestamp);

 private:
  std::shared_ptr<QELMAnalyticsState> state_ = std::make_shared<QELMAnalyticsState>();
  bool enabled_ = true;
};

}  // namespace qelm
