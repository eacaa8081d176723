/*
 * Checks the sampling rate before storing it and prints the settings as one line of debug text,
 * which the module puts after its fixed prefix. The rate goes through its own formatter, so that
 * it reads as a float even when it is whole.
 */
#include "observability/observability_config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/debug_text.hpp"
#include "core/number_text.hpp"

namespace qelm {
namespace {

// Debugging form of a float, always with a fraction or an exponent: 0.1,
// 1.0, 0.0, -0.0; below 1e-4 and from 1e16 on 1e-5, 1.5e-7, 1e16.
std::string float_debug_text(double value) {
  // Zero is handled here because its magnitude is below 1e-4 and would otherwise take the exponent
  // form.
  if (!std::isfinite(value) || value == 0) {
    std::string plain = format_f64_plain(value);  // NaN, inf, -inf, 0, -0
    return std::isfinite(value) ? plain + ".0" : plain;
  }
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    std::string plain = format_f64_plain(value);
    return plain.find('.') == std::string::npos ? plain + ".0" : plain;
  }
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view text(buf, end - buf);  // "-1.5e-07", "1e+16"
  const auto e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over. Parsing also
  // drops the padding: "-1.5e-07" becomes "-1.5e-7".
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), end, exponent);
  return fmt::format("{}e{}", text.substr(0, e), exponent);
}

}  // namespace

QELMResult<void> QELMObservabilityConfig::set_tracing_sampling_rate(double rate) {
  // Written as a negated range test because NaN fails both comparisons and is refused with the
  // rest.
  if (!(rate >= 0.0 && rate <= 1.0)) return fail(QELMError::invalid_input(kSamplingRateRangeText));
  tracing_sampling_rate = rate;
  return {};
}

std::string QELMObservabilityConfig::debug_text() const {
  return fmt::format(
      "QELMObservabilityConfig {{ tracing_enabled: {}, metrics_enabled: {}, tracing_sampling_rate: {}, "
      "tracing_sampling_strategy: {}, metrics_window_size_secs: {}, metrics_bucket_size_secs: {} }}",
      tracing_enabled, metrics_enabled, float_debug_text(tracing_sampling_rate), quote_debug(tracing_sampling_strategy),
      metrics_window_size_secs, metrics_bucket_size_secs);
}

std::string QELMObservabilityModule::get_metrics() const {
  return std::string(kObservabilityModuleTextPrefix) + config_.debug_text();
}

}  // namespace qelm
