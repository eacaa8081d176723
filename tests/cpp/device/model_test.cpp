// The device model: requirement tests, scores, health, identifiers,
// allocation and the text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "device/capabilities.hpp"
#include "device/config.hpp"
#include "device/controller.hpp"
#include "device/device.hpp"
#include "device/discovery_result.hpp"

namespace qelm {
namespace {

// Fixes the behaviour of the device value types through tables of cases, each row carrying a label
// that is printed when its check fails. Capabilities are compared as offered against required, and
// the health score is computed from a type, a status and a set of readings. Tests that depend on
// time pass their own instants to the device, so elapsed seconds are exact and nothing sleeps. The
// last test compares whole strings, so a change to a field's name or order in the text forms shows
// up there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Caps = QELMDeviceCapabilities;

// A requirement that is set needs an offered value that is set and at least as large; one that is
// unset asks for nothing. Unset is therefore not the same as 0: a device with no memory figure
// fails even a requirement of 0 GB. Ordered comparisons with NaN are false, so NaN on either side
// fails. Custom entries must match as exact text, so "16" does not satisfy "16.0".
TEST(Capabilities, MeetsRequirements) {
  const Caps none;
  const Caps x86 = Caps{}.with_custom_capability("arch", "x86");
  const Caps x86_a = x86.with_custom_capability("vendor", "a");
  struct Case {
    const char* what;
    Caps offered, required;
    bool meets;
  } cases[] = {
      {"default meets default", none, none, true},
      {"anything meets default", Caps{}.with_memory_gb(1).with_custom_capability("k", "v"), none, true},
      {"units equal", Caps{}.with_compute_units(8), Caps{}.with_compute_units(8), true},
      {"units short", Caps{}.with_compute_units(8), Caps{}.with_compute_units(9), false},
      {"unset units against 0", none, Caps{}.with_compute_units(0), false},
      {"memory equal", Caps{}.with_memory_gb(16), Caps{}.with_memory_gb(16), true},
      {"memory short", Caps{}.with_memory_gb(16), Caps{}.with_memory_gb(16.5), false},
      {"unset memory against 0", none, Caps{}.with_memory_gb(0), false},
      {"offered NaN", Caps{}.with_memory_gb(kNaN), Caps{}.with_memory_gb(16), false},
      {"required NaN", Caps{}.with_memory_gb(16), Caps{}.with_memory_gb(kNaN), false},
      {"storage short", Caps{}.with_storage_gb(1), Caps{}.with_storage_gb(2), false},
      {"bandwidth only", Caps{}.with_bandwidth_gbps(10), Caps{}.with_bandwidth_gbps(9.5), true},
      {"bandwidth NaN", Caps{}.with_bandwidth_gbps(kNaN), Caps{}.with_bandwidth_gbps(1), false},
      {"same entry", x86, x86, true},
      {"other case", x86, Caps{}.with_custom_capability("arch", "X86"), false},
      {"missing entry", x86, x86_a, false},
      {"extra offered entry", x86_a, x86, true},
      {"empty map against entry", none, x86, false},
      {"no numeric reading of texts", Caps{}.with_custom_capability("mem", "16"),
       Caps{}.with_custom_capability("mem", "16.0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.offered.meets_requirements(c.required), c.meets) << c.what;
}

// The with_ builders return a changed copy and leave their source alone, which is what lets the
// table above derive x86_a from x86 without altering x86.
TEST(Capabilities, BuildersCopy) {
  const Caps base = Caps{}.with_custom_capability("k", "old");
  const Caps changed = base.with_custom_capability("k", "new").with_memory_gb(8);
  EXPECT_EQ(base.custom_capabilities.at("k"), "old");
  EXPECT_FALSE(base.memory_gb);
  EXPECT_EQ(changed.custom_capabilities.at("k"), "new");
  // memory_gb is optional, so this equality also fails if the value is unset.
  EXPECT_EQ(changed.memory_gb, 8.0);
}

// Readings that cost nothing, as a base for changing one value at a time. The battery has to be
// raised to 100 because a default of 0 counts as an empty battery and costs 40 points.
QELMDeviceHealthMetrics neutral() {
  QELMDeviceHealthMetrics m;
  m.battery_level_percent = 100;
  return m;
}

// The score starts from 100, loses points for bad readings and ends as a whole number from 0 to
// 100.
TEST(Device, DynamicHealthScore) {
  QELMDeviceHealthMetrics worked = neutral();
  worked.cpu_usage_percent = 50;
  worked.memory_usage_percent = 40;
  worked.temperature_celsius = 90;
  worked.error_count = 2;
  worked.response_time_ms = 10;
  QELMDeviceHealthMetrics disk = neutral();
  disk.disk_iops = 40;
  // Each value sits exactly on its limit and the score stays 100, so a penalty begins only beyond
  // the limit: above 80 degrees, 100 ms latency or 50 ms response, and below 20 percent battery or
  // 100 disk operations.
  QELMDeviceHealthMetrics boundaries = neutral();
  boundaries.temperature_celsius = 80;
  boundaries.network_latency_ms = 100;
  boundaries.battery_level_percent = 20;
  boundaries.response_time_ms = 50;
  boundaries.disk_iops = 100;
  // A negative usage adds to the score instead of lowering it; the upper clamp brings the result
  // back to 100, even for an Offline device.
  QELMDeviceHealthMetrics negative = neutral();
  negative.cpu_usage_percent = -500;
  // NaN in a usage reading goes into the arithmetic itself and must come out as 0, not as an
  // undefined conversion to int.
  QELMDeviceHealthMetrics nan_cpu = neutral();
  nan_cpu.cpu_usage_percent = kNaN;
  // These four readings are first compared with a limit, and a comparison with NaN is false, so no
  // penalty applies. Built without neutral() because the battery is NaN here too.
  QELMDeviceHealthMetrics nan_rest;
  nan_rest.temperature_celsius = kNaN;
  nan_rest.network_latency_ms = kNaN;
  nan_rest.battery_level_percent = kNaN;
  nan_rest.response_time_ms = kNaN;
  QELMDeviceHealthMetrics latency = neutral();
  latency.network_latency_ms = 150;
  // The largest count the field can hold must drive the score down to 0 and not wrap round to a
  // small penalty.
  QELMDeviceHealthMetrics errors = neutral();
  errors.error_count = std::numeric_limits<std::uint32_t>::max();

  using T = QELMDeviceType;
  using S = QELMDeviceStatus;
  // The same readings can score differently by type: a disk rate of 40 costs 18 points on Storage
  // and none on CPU, and 150 ms of latency costs 25 on Network. Status counts as well: Busy takes
  // a further 20 from the all-zero 60.
  struct Case {
    const char* what;
    T type;
    S status;
    QELMDeviceHealthMetrics metrics;
    int score;
  } cases[] = {
      {"all zero, battery term", T::CPU, S::Available, {}, 60},
      {"all zero busy", T::CPU, S::Busy, {}, 40},
      {"unknown", T::CPU, S::Unknown, neutral(), 0},
      {"worked example", T::CPU, S::Available, worked, 54},
      {"disk rate on storage", T::Storage, S::Available, disk, 82},
      {"disk rate elsewhere", T::CPU, S::Available, disk, 100},
      {"strict boundaries", T::Storage, S::Available, boundaries, 100},
      {"network boundary", T::Network, S::Available, boundaries, 100},
      {"latency on network", T::Network, S::Available, latency, 75},
      {"negative readings clamp", T::CPU, S::Offline, negative, 100},
      {"NaN usage", T::CPU, S::Available, nan_cpu, 0},
      {"NaN elsewhere subtracts nothing", T::Network, S::Available, nan_rest, 100},
      {"many errors", T::CPU, S::Available, errors, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(device_health_score(c.type, c.status, c.metrics), c.score) << c.what;
}

// Healthy needs a score above 50, a device seen within the timeout, and a status other than Error
// or Offline. The readings judged are the ones passed in.
TEST(Device, IsHealthy) {
  const DeviceTime t0{std::chrono::seconds(1'000'000)};
  QELMDevice d("d", QELMDeviceType::Custom, t0);
  d.set_status(QELMDeviceStatus::Available, t0);
  QELMDeviceHealthMetrics at50 = neutral(), at51 = neutral();
  // Response time costs one point per millisecond above 50, so 100 ms gives 50, which is just too
  // low, and 99 ms gives 51.
  at50.response_time_ms = 100;  // 100 - 50
  at51.response_time_ms = 99;
  EXPECT_FALSE(d.is_healthy(at50, 10, t0));
  EXPECT_TRUE(d.is_healthy(at51, 10, t0));
  // Elapsed time is cut to whole seconds and must be less than the timeout: 10 is not less than
  // 10, while 9.999 s becomes 9 and passes.
  EXPECT_FALSE(d.is_healthy(at51, 10, t0 + std::chrono::seconds(10))) << "not responsive";
  EXPECT_TRUE(d.is_healthy(at51, 10, t0 + std::chrono::milliseconds(9999))) << "9.999 s counts as 9";
  EXPECT_FALSE(d.is_responsive(0, t0));
  EXPECT_TRUE(d.is_responsive(1, t0));
  // The elapsed time is -1 s here, which is less than 0, so a clock that has stepped back does not
  // make a device unresponsive.
  EXPECT_TRUE(d.is_responsive(0, t0 - std::chrono::seconds(1))) << "last seen in the future";
  QELMDeviceHealthMetrics low = neutral();
  // The score alone would be 100 with this reading, so a false result can only come from the
  // status check.
  low.cpu_usage_percent = -500;
  for (auto s : {QELMDeviceStatus::Error, QELMDeviceStatus::Offline}) {
    d.set_status(s, t0);
    EXPECT_FALSE(d.is_healthy(low, 10, t0));
  }
}

// Checks the random UUID layout: the version digit at index 14, and at index 19 the variant digit,
// whose two fixed top bits leave 8, 9, a or b.
TEST(Device, FreshIdsAreVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    QELMDevice d("d", QELMDeviceType::CPU);
    const std::string& id = d.id();
    // Stops the test on a wrong length, since the fixed indexes below would otherwise read past
    // the end.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-');
    for (char ch : id) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Allocation needs status Available and no current holder, and turns the status to Busy. A refused
// attempt leaves the existing holder in place.
TEST(Device, AllocateAndRelease) {
  QELMDevice d("d", QELMDeviceType::GPU);
  EXPECT_FALSE(d.allocate("x")) << "a new device is Unknown";
  EXPECT_FALSE(d.is_allocated());
  d.set_status(QELMDeviceStatus::Available);
  EXPECT_TRUE(d.allocate("x"));
  EXPECT_EQ(d.status(), QELMDeviceStatus::Busy);
  EXPECT_FALSE(d.allocate("y"));
  EXPECT_EQ(d.allocation_id(), "x");
  d.set_status(QELMDeviceStatus::Maintenance);
  // Release drops the holder but turns only Busy back into Available; a status set in the
  // meantime, such as Maintenance, survives.
  d.release();
  EXPECT_FALSE(d.is_allocated());
  EXPECT_EQ(d.status(), QELMDeviceStatus::Maintenance);
  d.set_status(QELMDeviceStatus::Available);
  ASSERT_TRUE(d.allocate("z"));
  d.set_status(QELMDeviceStatus::Available);
  EXPECT_FALSE(d.is_available()) << "available status, still allocated";
  d.release();
  EXPECT_TRUE(d.is_available());
}

// Separates operations that count as hearing from the device, which move last_seen to the given
// time, from bookkeeping that leaves it alone.
TEST(Device, WhatTouchesLastSeen) {
  const DeviceTime t0{std::chrono::seconds(1'000'000)};
  const DeviceTime t1 = t0 + std::chrono::seconds(5);
  struct Case {
    const char* what;
    void (*op)(QELMDevice&, DeviceTime);
    bool touches;
  } cases[] = {
      {"set_status", [](QELMDevice& d, DeviceTime t) { d.set_status(QELMDeviceStatus::Offline, t); }, true},
      {"update_health_metrics", [](QELMDevice& d, DeviceTime t) { d.update_health_metrics({}, t); }, true},
      {"increment_error_count", [](QELMDevice& d, DeviceTime t) { d.increment_error_count(t); }, true},
      {"update_throughput", [](QELMDevice& d, DeviceTime t) { d.update_throughput(7, t); }, true},
      {"update_last_seen", [](QELMDevice& d, DeviceTime t) { d.update_last_seen(t); }, true},
      {"allocate", [](QELMDevice& d, DeviceTime) { d.allocate("a"); }, false},
      {"release", [](QELMDevice& d, DeviceTime) { d.release(); }, false},
      {"tags", [](QELMDevice& d, DeviceTime) { d.add_tag("t"), d.remove_tag("t"); }, false},
      {"metadata", [](QELMDevice& d, DeviceTime) { d.add_metadata("k", "v"); }, false},
      {"location", [](QELMDevice& d, DeviceTime) { d.set_location("l"); }, false},
      {"group", [](QELMDevice& d, DeviceTime) { d.set_group("g"); }, false},
  };
  for (const auto& c : cases) {
    QELMDevice d("d", QELMDeviceType::CPU, t0);
    // Allocation needs an Available device, and change_status gives it that without moving
    // last_seen from t0, which set_status would do.
    d.change_status(QELMDeviceStatus::Available);
    c.op(d, t1);
    EXPECT_EQ(d.last_seen(), c.touches ? t1 : t0) << c.what;
  }
}

// From the maximum less one, the first increment reaches 4294967295 and the second must stay
// there; plain unsigned addition would wrap to 0 and make a failing device look faultless.
TEST(Device, ErrorCountSaturates) {
  QELMDevice d("d", QELMDeviceType::CPU);
  QELMDeviceHealthMetrics m;
  m.error_count = std::numeric_limits<std::uint32_t>::max() - 1;
  d.update_health_metrics(m);
  d.increment_error_count();
  d.increment_error_count();
  EXPECT_EQ(d.health_metrics().error_count, std::numeric_limits<std::uint32_t>::max());
}

// Adding a tag twice keeps one entry, order of adding is kept, and removal reports whether the tag
// was there. A copy with new capabilities keeps the identifier, so it stands for the same device.
TEST(Device, TagsAndCopies) {
  QELMDevice d("d", QELMDeviceType::CPU);
  d.add_tag("a");
  d.add_tag("a");
  d.add_tag("b");
  EXPECT_EQ(d.tags(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.remove_tag("a"));
  EXPECT_FALSE(d.remove_tag("a"));
  const QELMDevice copy = d.with_capabilities(Caps{}.with_compute_units(4));
  EXPECT_EQ(copy.id(), d.id());
  EXPECT_EQ(copy.tags(), d.tags());
  EXPECT_EQ(copy.capabilities().compute_units, 4u);
  EXPECT_FALSE(d.capabilities().compute_units);
}

TEST(Texts, ConfigAndResult) {
  QELMDeviceControlModule module{QELMDeviceControlConfig{}};
  EXPECT_EQ(module.get_config(),
            "QELMDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: true, "
            "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
            "discovery_timeout_secs: 30, max_devices_per_type: 100 }");
  QELMDeviceControlConfig off;
  off.enable_gpu_discovery = false;
  off.discovery_timeout_secs = 0;
  // Searching on into the next field's name checks the order of the fields as well as the value.
  EXPECT_NE(off.text().find("enable_gpu_discovery: false, enable_memory"), std::string::npos);
  EXPECT_NE(off.text().find("discovery_timeout_secs: 0,"), std::string::npos);
  ASSERT_TRUE(module.controller());
  EXPECT_EQ(module.controller()->device_count(), 0u);

  QELMDiscoveryResult r;
  EXPECT_EQ(r.text(), "QELMDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)");
  r.discovered_devices.emplace_back("a", QELMDeviceType::CPU);
  r.removed_devices = {"x", "y"};
  // The first three numbers are the lengths of the lists, while the total is its own field: 7 is
  // printed although the lists hold 1, 0 and 2.
  r.total_devices = 7;
  EXPECT_EQ(r.text(), "QELMDiscoveryResult(discovered: 1, updated: 0, removed: 2, total: 7)");
}

}  // namespace
}  // namespace qelm
