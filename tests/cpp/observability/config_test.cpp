#include <gtest/gtest.h>

#include <limits>

#include "observability/observability_config.hpp"

namespace qelm {
namespace {

constexpr const char* kDefaultText =
    "QELMObservabilityConfig { tracing_enabled: true, metrics_enabled: true, tracing_sampling_rate: 0.1, "
    "tracing_sampling_strategy: \"rate\", metrics_window_size_secs: 300, metrics_bucket_size_secs: 10 }";

TEST(ObservabilityConfigTest, DefaultsAndModuleText) {
  const QELMObservabilityConfig config;
  EXPECT_EQ(config.debug_text(), kDefaultText);
  EXPECT_EQ(QELMObservabilityModule().get_metrics(), std::string("ObservabilityModule with config: ") + kDefaultText);
}

TEST(ObservabilityConfigTest, SamplingRateMustLieInZeroToOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, bool> cases[] = {{0.0, true},
                                           {1.0, true},
                                           {0.25, true},
                                           {1.5, false},
                                           {-0.1, false},
                                           {nan, false},
                                           {std::numeric_limits<double>::infinity(), false}};
  for (const auto& [rate, accepted] : cases) {
    SCOPED_TRACE(rate);
    QELMObservabilityConfig config;
    const auto r = config.set_tracing_sampling_rate(rate);
    EXPECT_EQ(r.has_value(), accepted);
    if (accepted) {
      EXPECT_EQ(config.tracing_sampling_rate, rate);
    } else {
      EXPECT_EQ(r.error(), QELMError::invalid_input(kSamplingRateRangeText));
      EXPECT_EQ(config.tracing_sampling_rate, 0.1);
    }
  }
}

TEST(ObservabilityConfigTest, TextOfEditedFields) {
  QELMObservabilityConfig config;
  config.tracing_enabled = false;
  ASSERT_TRUE(config.set_tracing_sampling_rate(1e-5));
  config.tracing_sampling_strategy = "say \"hi\"\n";
  config.metrics_window_size_secs = 0;
  EXPECT_EQ(config.debug_text(),
            "QELMObservabilityConfig { tracing_enabled: false, metrics_enabled: true, tracing_sampling_rate: 1e-5, "
            "tracing_sampling_strategy: \"say \\\"hi\\\"\\n\", metrics_window_size_secs: 0, "
            "metrics_bucket_size_secs: 10 }");
}

TEST(ObservabilityConfigTest, RateIsWrittenWithAFractionOrAnExponent) {
  const std::pair<double, const char*> cases[] = {{0.1, "0.1"},
                                                  {1.0, "1.0"},
                                                  {0.0, "0.0"},
                                                  {-0.0, "-0.0"},
                                                  {1e-5, "1e-5"},
                                                  {1.5e-7, "1.5e-7"},
                                                  {0.0001, "0.0001"},
                                                  {0.00012, "0.00012"},
                                                  {123.0, "123.0"},
                                                  {1e15, "1000000000000000.0"},
                                                  {1e16, "1e16"},
                                                  {-2.5e20, "-2.5e20"},
                                                  {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                                                  {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [value, text] : cases) {
    QELMObservabilityConfig config;
    config.tracing_sampling_rate = value;  // the field itself takes any value
    EXPECT_NE(config.debug_text().find(std::string("tracing_sampling_rate: ") + text + ","), std::string::npos)
        << config.debug_text();
  }
}

}  // namespace
}  // namespace qelm
