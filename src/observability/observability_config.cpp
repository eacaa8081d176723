#include "observability/observability_config.hpp"

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "observability/float_text.hpp"

namespace qelm {

QELMResult<void> QELMObservabilityConfig::set_tracing_sampling_rate(double rate) {
  if (!(rate >= 0.0 && rate <= 1.0)) return fail(QELMError::invalid_input(std::string(kSamplingRateRangeText)));
  tracing_sampling_rate = rate;
  return {};
}

std::string QELMObservabilityConfig::debug_text() const {
  return fmt::format(
      "QELMObservabilityConfig {{ tracing_enabled: {}, metrics_enabled: {}, tracing_sampling_rate: {}, "
      "tracing_sampling_strategy: {}, metrics_window_size_secs: {}, metrics_bucket_size_secs: {} }}",
      tracing_enabled, metrics_enabled, format_float_debug(tracing_sampling_rate),
      quote_debug(tracing_sampling_strategy), metrics_window_size_secs, metrics_bucket_size_secs);
}

std::string QELMObservabilityModule::get_metrics() const {
  return std::string(kObservabilityModuleTextPrefix) + config_.debug_text();
}

}  // namespace qelm
