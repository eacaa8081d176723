/*
 * Pins down the texts and the counting rules of the health types, from a single status through
 * check results and their configuration up to a whole report. Statuses merge into one by rank, and
 * a report applies that merge to its components while keeping separate counters. Expected strings
 * are compared in full, so a change of wording, spacing or field order fails here.
 */
#include "app/health.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qelm {
namespace {

using S = QELMHealthStatus;

// Three spellings exist for one status: the lower-case text appears in display texts, the
// capitalised one inside the repr of results and reports, and the prefixed one is the repr of the
// status itself.
TEST(HealthStatus, TextsDebugTextsAndRepr) {
  struct Row {
    S s;
    const char* text;
    const char* debug;
    const char* repr;
  };
  const std::vector<Row> rows = {
      {S::Healthy, "healthy", "Healthy", "QELMHealthStatus::healthy"},
      {S::Degraded, "degraded", "Degraded", "QELMHealthStatus::degraded"},
      {S::Unhealthy, "unhealthy", "Unhealthy", "QELMHealthStatus::unhealthy"},
      {S::Unknown, "unknown", "Unknown", "QELMHealthStatus::unknown"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(health_status_text(r.s), r.text);
    EXPECT_EQ(debug_text(r.s), r.debug);
    EXPECT_EQ(health_status_repr(r.s), r.repr);
  }
}

// The highest rank present wins whatever its position, as the two rows with Degraded and Unknown
// in either order show. Healthy therefore needs all inputs healthy, and an empty list gives
// Unknown.
TEST(HealthStatus, MergeRanksUnhealthyDegradedUnknownHealthy) {
  struct Row {
    std::vector<S> in;
    S out;
  };
  const std::vector<Row> rows = {
      {{}, S::Unknown},
      {{S::Healthy}, S::Healthy},
      {{S::Healthy, S::Unknown}, S::Unknown},
      {{S::Unknown, S::Degraded}, S::Degraded},
      {{S::Degraded, S::Unknown}, S::Degraded},
      {{S::Healthy, S::Degraded, S::Unhealthy}, S::Unhealthy},
      {{S::Unhealthy, S::Healthy}, S::Unhealthy},
  };
  for (const auto& r : rows) EXPECT_EQ(merge_statuses(r.in), r.out) << r.in.size();
}

TEST(HealthCheckResult, DisplayAndReprQuoteTheName) {
  auto r = QELMHealthCheckResult::create_unknown("db", std::nullopt);
  EXPECT_FALSE(r.message);
  EXPECT_EQ(r.display_text(), "db: unknown");
  EXPECT_EQ(r.repr(), "QELMHealthCheckResult { name: \"db\", status: Unknown }");

  // The repr escapes the quote and the line break, while the display text keeps them raw. The
  // message "m" appears in neither.
  auto odd = QELMHealthCheckResult::create_healthy("a\"b\nc", std::string("m"));
  EXPECT_EQ(odd.display_text(), "a\"b\nc: healthy");
  EXPECT_EQ(odd.repr(), "QELMHealthCheckResult { name: \"a\\\"b\\nc\", status: Healthy }");
  EXPECT_EQ(QELMHealthCheckResult::create_degraded("x", std::nullopt).status, S::Degraded);
  EXPECT_EQ(QELMHealthCheckResult::create_unhealthy("x", std::nullopt).status, S::Unhealthy);
}

TEST(HealthCheckConfig, DefaultsAndRepr) {
  auto c = QELMHealthCheckConfig::default_config();
  EXPECT_EQ(c.repr(),
            "QELMHealthCheckConfig { check_interval: 30, timeout: 5, failure_threshold: 3, success_threshold: 2, "
            "enabled: true }");
  // Zero is accepted and printed as a plain 0, without a unit or special wording.
  c.check_interval = std::chrono::duration<std::uint64_t>(0);
  c.enabled = false;
  EXPECT_EQ(c.repr(),
            "QELMHealthCheckConfig { check_interval: 0, timeout: 5, failure_threshold: 3, success_threshold: 2, "
            "enabled: false }");
}

TEST(HealthReport, EmptyReport) {
  auto r = QELMHealthReport::from_results({});
  // Unknown here stems from merging nothing: the unknown counter in the display text stays 0.
  EXPECT_EQ(r.overall_status(), S::Unknown);
  EXPECT_EQ(r.display_text(), "QELMHealthReport: unknown (0/0 healthy, 0 degraded, 0 unhealthy, 0 unknown)");
  EXPECT_EQ(r.repr(), "QELMHealthReport { overall_status: Unknown, total_components: 0 }");
  EXPECT_EQ(QELMHealthReport::create().total_components(), 0u);
}

TEST(HealthReport, RepeatedNameCountsTwiceButOnlyLatestStatusMerges) {
  const std::vector<QELMHealthCheckResult> fwd = {QELMHealthCheckResult::create_unhealthy("a", std::nullopt),
                                                  QELMHealthCheckResult::create_healthy("a", std::nullopt)};
  // Counters grow per result but components are keyed by name, so a later result replaces an
  // earlier one. Unhealthy then healthy for "a" gives a total of 2, one in each counter, a single
  // component and the merged status Healthy.
  auto r = QELMHealthReport::from_results(fwd);
  EXPECT_EQ(r.total_components(), 2u);
  EXPECT_EQ(r.unhealthy_count(), 1u);
  EXPECT_EQ(r.healthy_count(), 1u);
  EXPECT_EQ(r.overall_status(), S::Healthy);
  EXPECT_EQ(r.components().size(), 1u);
  EXPECT_EQ(r.display_text(), "QELMHealthReport: healthy (1/2 healthy, 0 degraded, 1 unhealthy, 0 unknown)");

  // The same two results reversed leave Unhealthy as the latest status, which shows that the last
  // entry decides and not the better or worse one.
  const std::vector<QELMHealthCheckResult> rev = {fwd[1], fwd[0]};
  EXPECT_EQ(QELMHealthReport::from_results(rev).overall_status(), S::Unhealthy);

  // With distinct names both statuses reach the merge, and Degraded outranks Healthy.
  const std::vector<QELMHealthCheckResult> two = {QELMHealthCheckResult::create_healthy("a", std::nullopt),
                                                  QELMHealthCheckResult::create_degraded("b", std::nullopt)};
  auto d = QELMHealthReport::from_results(two);
  EXPECT_EQ(d.overall_status(), S::Degraded);
  EXPECT_EQ(d.repr(), "QELMHealthReport { overall_status: Degraded, total_components: 2 }");
}

}  // namespace
}  // namespace qelm
