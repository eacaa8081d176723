#pragma once
// Observability settings, the exported-data record and the module that
// describes its settings.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qelm {

inline constexpr std::string_view kSamplingRateRangeText = "Tracing sampling rate must be between 0.0 and 1.0";
inline constexpr std::string_view kObservabilityModuleTextPrefix = "ObservabilityModule with config: ";

struct QELMObservabilityConfig {
  bool tracing_enabled = true;
  bool metrics_enabled = true;
  double tracing_sampling_rate = 0.1;
  std::string tracing_sampling_strategy = "rate";
  std::uint64_t metrics_window_size_secs = 300;
  std::uint64_t metrics_bucket_size_secs = 10;

  // Stores a rate in 0.0..1.0; anything else (NaN included) fails with
  // InvalidInput(kSamplingRateRangeText) and keeps the stored rate.
  QELMResult<void> set_tracing_sampling_rate(double rate);

  // QELMObservabilityConfig { tracing_enabled: true, ..., metrics_bucket_size_secs: 10 }
  std::string debug_text() const;

  bool operator==(const QELMObservabilityConfig&) const = default;
};

struct QELMObservabilityData {
  std::string metrics;  // export text, stored as given
  std::uint64_t active_traces = 0;
  std::uint64_t active_spans = 0;
};

class QELMObservabilityModule {
 public:
  explicit QELMObservabilityModule(QELMObservabilityConfig config = {}) : config_(std::move(config)) {}
  const QELMObservabilityConfig& config() const { return config_; }
  // "ObservabilityModule with config: " and the configuration's debug text.
  std::string get_metrics() const;

 private:
  QELMObservabilityConfig config_;
};

}  // namespace qelm
