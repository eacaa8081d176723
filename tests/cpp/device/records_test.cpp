// Requests, allocations, pool status texts and the discovery engine.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/keyed_table.hpp"
#include "device/allocation.hpp"
#include "device/discovery_engine.hpp"
#include "device/requests.hpp"

namespace qelm {
namespace {

constexpr std::int64_t k2026 = 1767225600;  // 2026-01-01T00:00:00Z

TEST(ResourceWeights, TextIsShortestPlainNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  // The empty initializer shows the defaults, 1 for each weight. Whole numbers print without a
  // decimal point and huge ones without an exponent: 1e300 is a 1 followed by 300 zeros.
  struct Case {
    QELMResourceWeights w;
    std::string text;
  } cases[] = {
      {{}, "QELMResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)"},
      {{0.25, -2.0, inf, -inf}, "QELMResourceWeights(compute: 0.25, memory: -2, storage: inf, bandwidth: -inf)"},
      {{1e300, std::nan(""), 0.1, 1.0},
       "QELMResourceWeights(compute: 1" + std::string(300, '0') + ", memory: NaN, storage: 0.1, bandwidth: 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.text(), c.text);
}

TEST(ResourceRequest, Texts) {
  QELMResourceRequest r{.request_id = "r1", .device_type = QELMDeviceType::GPU};
  EXPECT_EQ(r.text(), "QELMResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)");
  QELMAffinityRules rules;
  rules.required_labels = {{"a", "1"}, {"b", "2"}};
  rules.forbidden_labels = {{"c", "3"}};
  EXPECT_EQ(rules.text(), "QELMAffinityRules(required: 2, preferred: 0, forbidden: 1)");
  // The rate is rounded to two decimals and not multiplied by 100, so 0.756 prints as 0.76%.
  EXPECT_EQ(QELMResourcePoolStatus{.utilization_rate = 0.756}.text(),
            "QELMResourcePoolStatus(total: 0, available: 0, allocated: 0, utilization: 0.76%)");
  EXPECT_EQ(QELMResourcePoolStatus{.utilization_rate = std::nan("")}.text(),
            "QELMResourcePoolStatus(total: 0, available: 0, allocated: 0, utilization: NaN%)");
}

TEST(ResourceAllocation, TimesAndTexts) {
  QELMResourceRequest r{.request_id = "r1"};
  // The fraction takes as few groups of three digits as hold the value exactly: 250000000 ns needs
  // one (.250), 1000 ns two (.000001), 123456789 ns three, and 0 drops the point as well.
  struct Case {
    std::uint32_t nanos;
    const char* at;
  } cases[] = {
      {250000000, "2026-01-01T00:00:00.250+00:00"},
      {1000, "2026-01-01T00:00:00.000001+00:00"},
      {123456789, "2026-01-01T00:00:00.123456789+00:00"},
      {0, "2026-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto a = QELMResourceAllocation::create("a1", "d1", "gpu0", r, {k2026, c.nanos});
    ASSERT_TRUE(a);
    EXPECT_EQ(utc_rfc3339(a->allocated_at()), c.at);
    // The request sets no timeout, so the default of 60 s applies; the nanoseconds carry over
    // unchanged.
    EXPECT_EQ(a->expires_at().seconds - a->allocated_at().seconds, 60);
    EXPECT_EQ(a->expires_at().nanos, c.nanos);
  }
  auto a = QELMResourceAllocation::create("a1", "d1", "gpu0", r, {k2026, 250000000});
  EXPECT_EQ(a->text(), "QELMResourceAllocation(id: a1, device: gpu0 (d1), expires: 2026-01-01 00:01:00.250 UTC)");
}

TEST(ResourceAllocation, RemainingAndExpiryOnGivenClock) {
  QELMResourceRequest r{.request_id = "r1", .timeout_secs = 60};
  auto a = *QELMResourceAllocation::create("a", "d", "n", r, {k2026, 0});
  const UtcInstant expiry{k2026 + 60, 0};
  // Time left is cut toward zero, not rounded down: 59.9 s gives 59, -0.5 s gives 0 and -1.2 s
  // gives -1. A result of 0 therefore does not tell whether the allocation has expired.
  EXPECT_EQ(a.remaining_time({k2026, 100000000}), 59);  // 59.9 s left
  EXPECT_EQ(a.remaining_time({k2026 + 60, 500000000}), 0);
  EXPECT_EQ(a.remaining_time({k2026 + 61, 200000000}), -1);
  // The expiry instant itself still counts as valid; one nanosecond later does not.
  EXPECT_FALSE(a.is_expired(expiry));
  EXPECT_TRUE(a.is_expired({expiry.seconds, 1}));
}

TEST(ResourceAllocation, FarExpiryRange) {
  // 10^12 seconds are about 31,688 years, which takes 2026 to 33714; a year beyond 9999 is written
  // with a plus sign.
  QELMResourceRequest r{.request_id = "r1", .timeout_secs = 1000000000000};
  auto a = QELMResourceAllocation::create("a", "d", "n", r, {k2026, 0});
  ASSERT_TRUE(a);
  EXPECT_EQ(utc_rfc3339(a->expires_at()).substr(0, 7), "+33714-");
  // This timeout does not fit in signed 64-bit seconds, and create returns no allocation instead
  // of a wrapped expiry.
  r.timeout_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(QELMResourceAllocation::create("a", "d", "n", r, {k2026, 0}));
  // The last representable second, and one past it.
  r.timeout_secs = static_cast<std::uint64_t>(kLastUtcSecond - k2026);
  a = QELMResourceAllocation::create("a", "d", "n", r, {k2026, 0});
  ASSERT_TRUE(a);
  EXPECT_EQ(utc_rfc3339(a->expires_at()), "+262142-12-31T23:59:59+00:00");
  r.timeout_secs += 1;
  EXPECT_FALSE(QELMResourceAllocation::create("a", "d", "n", r, {k2026, 0}));
}

DeviceScanResult scan(KeyedMap<std::string> info) { return {"scan-1", "dev", std::move(info)}; }

TEST(DiscoveryEngine, IdentifiesByFingerprint) {
  QELMDeviceDiscoveryEngine e;
  // Both GPU clues together score 1.0, but the name alone is not enough for a GPU, while tpu in
  // the name scores 0.8. Values match regardless of letter case; the key does not, so Device_Name
  // is not taken for device_name.
  auto found = e.discover_devices({scan({{"device_name", "NVIDIA RTX 3090"}, {"driver", "CUDA 12.0"}}),
                                   scan({{"device_name", "NVIDIA RTX 3090"}}), scan({{"device_name", "My Tpu"}}),
                                   scan({{"vendor", "Google"}}), scan({{"Device_Name", "tpu"}})});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device_type(), QELMDeviceType::GPU);
  EXPECT_EQ(found[0].capabilities().compute_units, 512u);
  EXPECT_EQ(found[0].capabilities().custom_capabilities.at("tensor_cores"), "true");
  EXPECT_NE(found[0].id(), "scan-1");
  EXPECT_EQ(found[1].device_type(), QELMDeviceType::Custom);
  EXPECT_NE(found[0].id(), found[1].id());
  // History keeps the failed scans too, in scan order, so h[2] belongs to found[1].
  const auto& h = e.history();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_DOUBLE_EQ(h[0].confidence, 1.0);
  EXPECT_DOUBLE_EQ(h[2].confidence, 0.8);
  EXPECT_FALSE(h[1].identified_type);
  EXPECT_FALSE(h[3].identified_type);
  EXPECT_FALSE(h[4].identified_type);
}

TEST(DiscoveryEngine, LowersFullyAndTieBreaksInOrder) {
  EXPECT_EQ(unicode_lower("İ"), "i\xcc\x87");
  EXPECT_EQ(unicode_lower("TPU"), "tpu");
  // ASCII text takes a short way: it must lower as ICU lowers it.
  std::string ascii;
  for (int ch = 0; ch < 0x80; ++ch) ascii.push_back(static_cast<char>(ch));
  EXPECT_EQ(unicode_lower(ascii) + "\xc3\xa9", unicode_lower(ascii + "\xc3\x89"));  // É forces ICU
  QELMDeviceDiscoveryEngine e;
  e.set_confidence_threshold(0.3);
  auto both = e.discover_devices({scan({{"device_name", "nvidia tpu"}})});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].device_type(), QELMDeviceType::Custom);
  // An empty scan scores 0, which passes a threshold of -1; the fingerprints tie and the GPU one
  // wins.
  e.set_confidence_threshold(-1.0);
  auto empty = e.discover_devices({scan({})});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].device_type(), QELMDeviceType::GPU);
  // Ordered comparisons with NaN are false, so not even a scan that scores 0.8 gets through.
  e.set_confidence_threshold(std::nan(""));
  EXPECT_TRUE(e.discover_devices({scan({{"device_name", "tpu"}})}).empty());
}

TEST(DiscoveryEngine, StatsAndBoundedHistory) {
  QELMDeviceDiscoveryEngine e;
  auto s = e.get_discovery_stats();
  EXPECT_EQ(s.total_attempts, 0u);
  // No attempts give a rate of 0, not the NaN of 0/0.
  EXPECT_EQ(s.success_rate, 0.0);
  e.discover_devices({scan({{"device_name", "nvidia"}, {"driver", "cuda"}}), scan({})});
  s = e.get_discovery_stats();
  EXPECT_EQ(s.total_attempts, 2u);
  EXPECT_EQ(s.successful_discoveries, 1u);
  EXPECT_DOUBLE_EQ(s.success_rate, 0.5);
  // (1.0 + 0.0) / 2: the failed scan counts in the average too.
  EXPECT_DOUBLE_EQ(s.average_confidence, 0.5);
  // 2 + 999 makes 1001 attempts, one more than the history holds, so the oldest entry goes.
  std::vector<DeviceScanResult> many(999, scan({}));
  e.discover_devices(many);
  s = e.get_discovery_stats();
  EXPECT_EQ(s.total_attempts, 1000u);
  EXPECT_EQ(s.successful_discoveries, 0u);  // the identified first attempt dropped out
}

}  // namespace
}  // namespace qelm
