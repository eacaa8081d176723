// The controller: allocation, selection, queries, the discovery refresh and
// the health checks, on a set clock with scripted sources.
#include "device/controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>

namespace qelm {
namespace {

using namespace std::chrono_literals;
using S = QELMDeviceStatus;
using T = QELMDeviceType;
using Caps = QELMDeviceCapabilities;

// A pause moves the time forward and is recorded instead of slept, so retries cost no real time
// and a test can check how long and how often the controller waited.
class SetClock final : public DeviceClock {
 public:
  DeviceTime now() override { return now_; }
  void pause(std::chrono::nanoseconds d) override {
    pauses.push_back(d);
    now_ += d;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  DeviceTime now_{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::nanoseconds> pauses;
};

// Hands out the queued outcomes in order, one per call. Once the queue is empty a gather still
// succeeds with no devices, so a test that queues nothing can call discover_devices for its
// refresh and its sweep of stale devices alone.
class Script final : public DeviceDiscoverySource {
 public:
  QELMResult<std::vector<QELMDevice>> gather() override {
    ++calls;
    if (outcomes.empty()) return std::vector<QELMDevice>{};
    auto next = std::move(outcomes.front());
    outcomes.pop_front();
    return next;
  }
  std::deque<QELMResult<std::vector<QELMDevice>>> outcomes;
  int calls = 0;
};

class Readings final : public DeviceHealthSource {
 public:
  // A device without an entry counts as not measured, which differs from an entry whose fields are
  // all zero: that one is scored.
  std::optional<QELMDeviceHealthMetrics> read(const QELMDevice& d) override {
    auto it = by_id.find(d.id());
    if (it == by_id.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, QELMDeviceHealthMetrics> by_id;
};

// The controller shares the clock, the readings and the script with the test, which can change
// them between calls. It is declared last because its initializer uses the three members above,
// and members are initialized in the order of declaration.
struct Fixture {
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Readings> readings = std::make_shared<Readings>();
  QELMDeviceController controller{DeviceControllerOptions{clock, readings, script}};

  std::string add(std::string name, T type = T::CPU, Caps caps = {}, std::string location = "here") {
    QELMDevice d(std::move(name), type, clock->now());
    d = std::move(d).with_capabilities(std::move(caps));
    // The id is copied before the device is moved into the controller; the tests find the device
    // again by this id.
    std::string id = d.id();
    controller.register_device(std::move(d), std::move(location));
    return id;
  }
  // Returns a copy of the device as it is at the time of the call, so a test must call it again
  // after a change. An unknown id throws, which fails the test at once instead of comparing
  // against a made-up device.
  QELMDevice get(const std::string& id) const {
    for (auto& d : controller.get_all_devices())
      if (d.id() == id) return d;
    throw std::runtime_error("no device " + id);
  }
  bool has(const std::string& id) const {
    auto all = controller.get_all_devices();
    return std::ranges::any_of(all, [&](auto& d) { return d.id() == id; });
  }
};

// Success maps to an empty string, so comparing with a message also fails when the call
// unexpectedly succeeds.
std::string error_text(const QELMResult<void>& r) { return r ? "" : r.error().message(); }

// Two separate rules refuse an allocation: the device must be Available, and the allocation id
// must not be in use. d1 fails the first because a1 made it Busy; d2 is Available but fails the
// second because a1 still belongs to d1. Releasing a1 lifts both, so the last call can give a1 to
// d2.
TEST(Controller, AllocateAndRelease) {
  Fixture f;
  EXPECT_EQ(error_text(f.controller.allocate_device("d1", "a1")), "Device not found: d1");
  EXPECT_EQ(error_text(f.controller.release_device_by_allocation("a1")), "Allocation not found: a1");
  const std::string d1 = f.add("one"), d2 = f.add("two");
  EXPECT_EQ(f.get(d1).status(), S::Available) << "registration makes a device Available";
  ASSERT_TRUE(f.controller.allocate_device(d1, "a1"));
  EXPECT_EQ(f.get(d1).status(), S::Busy);
  EXPECT_EQ(f.get(d1).allocation_id(), "a1");
  EXPECT_EQ(error_text(f.controller.allocate_device(d1, "a2")),
            "Device allocation failed for " + d1 + ": Device not available");
  EXPECT_EQ(error_text(f.controller.allocate_device(d2, "a1")),
            "Device allocation failed for " + d2 + ": Allocation id already in use: a1");
  EXPECT_EQ(f.get(d2).status(), S::Available) << "a refused allocation changes nothing";
  ASSERT_TRUE(f.controller.release_device_by_allocation("a1"));
  EXPECT_TRUE(f.get(d1).is_available());
  EXPECT_EQ(error_text(f.controller.release_device_by_allocation("a1")), "Allocation not found: a1");
  ASSERT_TRUE(f.controller.allocate_device(d2, "a1")) << "a released id can be used again";
}

TEST(Controller, QueriesReturnCopies) {
  Fixture f;
  const std::string id = f.add("x");
  // Both calls change an element of a temporary list. If a query handed out the controller's own
  // devices, the status read below would be Offline.
  f.controller.get_all_devices().front().set_status(S::Offline);
  f.controller.get_devices_by_type(T::CPU).front().set_status(S::Offline);
  EXPECT_EQ(f.get(id).status(), S::Available);
}

// Releasing frees the allocation but resets the status only from Busy. Device a goes from Busy to
// Available; b was marked Degraded by the health check while allocated, so it loses its allocation
// and stays Degraded, as its poor reading has not changed.
TEST(Controller, ReleaseAllKeepsOtherStatuses) {
  Fixture f;
  const std::string a = f.add("a"), b = f.add("b");
  ASSERT_TRUE(f.controller.allocate_device(a, "x"));
  ASSERT_TRUE(f.controller.allocate_device(b, "y"));
  f.readings->by_id[b] = QELMDeviceHealthMetrics{};  // all zero scores 60: Degraded
  f.controller.perform_health_checks();
  ASSERT_EQ(f.get(b).status(), S::Degraded);
  EXPECT_TRUE(f.get(b).is_allocated());
  f.controller.release_all_devices();
  EXPECT_TRUE(f.get(a).is_available());
  EXPECT_FALSE(f.get(b).is_allocated());
  EXPECT_EQ(f.get(b).status(), S::Degraded);
  // The allocation ids are dropped along with the devices' own marks, so x is no longer known.
  EXPECT_FALSE(f.controller.release_device_by_allocation("x"));
}

TEST(Controller, ReRegisteringReplacesOnce) {
  Fixture f;
  QELMDevice d("x", T::GPU);
  // The copy keeps the id, which makes the second registration a replacement. It must be taken
  // before d is moved from.
  QELMDevice again = d;
  f.controller.register_device(std::move(d), "first");
  f.controller.register_device(std::move(again), "second");
  EXPECT_EQ(f.controller.device_count(), 1u);
  // The listing by type is checked besides the count, since a replaced device must not be listed
  // twice under its type either.
  auto listed = f.controller.get_devices_by_type(T::GPU);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].location(), "second");
}

// Among the Available devices of the type that meet the requirements, the highest selection score
// wins. Asking for 8 GB fits both devices and still gives the one with 16, so the choice is the
// strongest fit, not the tightest. With big allocated, small is next.
TEST(Controller, FindSuitableDevice) {
  Fixture f;
  EXPECT_FALSE(f.controller.find_suitable_device(T::CPU, {}));
  const std::string small = f.add("small", T::CPU, Caps{}.with_memory_gb(8));
  const std::string big = f.add("big", T::CPU, Caps{}.with_memory_gb(16));
  EXPECT_EQ(f.controller.find_suitable_device(T::CPU, {})->id(), big);
  EXPECT_EQ(f.controller.find_suitable_device(T::CPU, Caps{}.with_memory_gb(8))->id(), big);
  EXPECT_FALSE(f.controller.find_suitable_device(T::CPU, Caps{}.with_memory_gb(32)));
  EXPECT_FALSE(f.controller.find_suitable_device(T::GPU, {}));
  ASSERT_TRUE(f.controller.allocate_device(big, "a"));
  EXPECT_EQ(f.controller.find_suitable_device(T::CPU, {})->id(), small) << "never an allocated device";
  f.controller.release_all_devices();

  // Equal scores go to the device registered first. A separate fixture keeps the CPU devices above
  // out of this part.
  Fixture ties;
  const std::string first = ties.add("first", T::GPU, Caps{}.with_memory_gb(8));
  ties.add("second", T::GPU, Caps{}.with_memory_gb(8));
  EXPECT_EQ(ties.controller.find_suitable_device(T::GPU, {})->id(), first);
}

// An Available device without capabilities scores 10000; 8 GB of memory adds 80, a bandwidth of 1
// adds 20, and compute units count one each. Negative and NaN amounts add nothing. The sum stops
// at the largest 64-bit value: kMax - 5000 plus the base of 10000 would otherwise wrap round to a
// small number and rank the strongest device last.
TEST(Controller, SelectionScoreSaturates) {
  auto score = [](Caps caps) {
    QELMDevice d("d", T::CPU);
    d.set_status(S::Available);
    return selection_score(d.with_capabilities(std::move(caps)));
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(score({}), 10000u);
  EXPECT_EQ(score(Caps{}.with_memory_gb(8)), 10080u);
  EXPECT_EQ(score(Caps{}.with_compute_units(4294967296)), 10000u + 4294967296u);
  EXPECT_EQ(score(Caps{}.with_compute_units(kMax)), kMax);
  EXPECT_EQ(score(Caps{}.with_compute_units(kMax - 5000).with_memory_gb(1e300)), kMax);
  EXPECT_EQ(score(Caps{}.with_memory_gb(-5).with_storage_gb(std::nan("")).with_bandwidth_gbps(1)), 10020u);

  // 4294967296 is 2 to the power of 32, which becomes 0 when cut to 32 bits. Both devices would
  // then score 10000 and the tie would go to "none", registered first; choosing "wide" shows that
  // the full number counts.
  Fixture f;
  f.add("none", T::CPU);
  const std::string wide = f.add("wide", T::CPU, Caps{}.with_compute_units(4294967296));
  EXPECT_EQ(f.controller.find_suitable_device(T::CPU, {})->id(), wide);
}

// ---- discovery refresh ---------------------------------------------------------------------

QELMDeviceHealthMetrics cpu_at(double usage, double temperature) {
  QELMDeviceHealthMetrics m;
  m.cpu_usage_percent = usage;
  m.temperature_celsius = temperature;
  // A full battery keeps the score of these readings up: all-zero metrics score just 60, which a
  // health check turns into Degraded before the refresh under test has run.
  m.battery_level_percent = 100;
  return m;
}

TEST(Refresh, StatusThresholds) {
  QELMDeviceHealthMetrics storage, network, memory;
  using R = QELMDeviceHealthMetrics;
  // Takes a pointer to the member to set, so each reading differs from the all-zero metrics in one
  // field and a row tests that field alone.
  auto with = [](auto field, double v) {
    R m;
    m.*field = v;
    return m;
  };
  R errors5, errors6;
  errors5.error_count = 5;
  // High memory usage beside five errors shows that the usage does not count for a Memory device;
  // a sixth error does.
  errors5.memory_usage_percent = 99;
  errors6.error_count = 6;
  // The limits are strict, so a reading on the limit keeps the milder status: a CPU at 95 is Busy
  // and at 95.5 Degraded, a Storage device at 50 ms is Available and at 50.5 Busy. NaN compares
  // false with any limit and therefore leaves the device Available. The Sensor row shows that a
  // reading which matters for a CPU is ignored for another type.
  struct Case {
    T type;
    R metrics;
    S status;
  } cases[] = {
      {T::CPU, cpu_at(95, 20), S::Busy},
      {T::CPU, cpu_at(95.5, 20), S::Degraded},
      {T::CPU, cpu_at(10, 90), S::Busy},
      {T::CPU, cpu_at(10, 90.5), S::Degraded},
      {T::CPU, cpu_at(80, 80), S::Available},
      {T::CPU, cpu_at(std::nan(""), 20), S::Available},
      {T::GPU, cpu_at(90, 20), S::Busy},
      {T::GPU, cpu_at(10, 96), S::Degraded},
      {T::GPU, cpu_at(85, 85), S::Available},
      {T::Storage, with(&R::response_time_ms, 50), S::Available},
      {T::Storage, with(&R::response_time_ms, 50.5), S::Busy},
      {T::Storage, with(&R::response_time_ms, 101), S::Degraded},
      {T::Network, with(&R::network_latency_ms, 150), S::Busy},
      {T::Network, with(&R::network_latency_ms, 250), S::Degraded},
      {T::Network, with(&R::network_latency_ms, 100), S::Available},
      {T::Memory, errors5, S::Available},
      {T::Memory, errors6, S::Degraded},
      {T::Sensor, with(&R::cpu_usage_percent, 99), S::Available},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refreshed_status(c.type, c.metrics), c.status)
        << device_type_name(c.type) << " cpu " << c.metrics.cpu_usage_percent << " temp "
        << c.metrics.temperature_celsius;
}

// Three devices part the cases: hot is measured and free, allocated has the same readings but is
// in use, and unmeasured has none. The refresh changes hot alone, since a new status on an
// allocated device would overwrite the Busy that its allocation set.
TEST(Refresh, MeasuredDevicesOnlyAndAllocatedKept) {
  Fixture f;
  const std::string hot = f.add("hot"), allocated = f.add("allocated"), unmeasured = f.add("unmeasured");
  f.readings->by_id[hot] = cpu_at(99, 20);
  f.readings->by_id[allocated] = cpu_at(99, 20);
  ASSERT_TRUE(f.controller.allocate_device(allocated, "a"));
  f.controller.perform_health_checks();  // scores 80: statuses stay
  // Read after the health check, because the check itself stamps the devices it measures. With the
  // clock moved on 5 s, a stamp by the refresh would show as a different time.
  const DeviceTime seen = f.get(hot).last_seen();
  f.clock->advance(5s);

  auto r = f.controller.discover_devices();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->updated_devices.size(), 1u);
  EXPECT_EQ(r->updated_devices[0].id(), hot);
  EXPECT_EQ(r->updated_devices[0].status(), S::Degraded);
  EXPECT_EQ(f.get(hot).last_seen(), seen) << "the refresh does not stamp";
  EXPECT_EQ(f.get(allocated).status(), S::Busy);
  EXPECT_EQ(f.get(allocated).allocation_id(), "a");
  EXPECT_EQ(f.get(unmeasured).status(), S::Available);
  EXPECT_TRUE(r->discovered_devices.empty());
  EXPECT_TRUE(r->removed_devices.empty());
  EXPECT_EQ(r->total_devices, 3u);
}

TEST(Refresh, FoundDevicesRegisterOnceAndStaleOnesGo) {
  Fixture f;
  // Each call builds a new device with a new id, as a source does that scans afresh and remembers
  // nothing. Such a device can be recognized only by its type, name and location.
  auto found = [&](std::string name, T type, std::string location) {
    QELMDevice d(std::move(name), type, f.clock->now());
    d.change_status(S::Available);
    d.set_location(std::move(location));
    return d;
  };
  f.script->outcomes.push_back(
      std::vector<QELMDevice>{found("cpu", T::CPU, "rack"), found("disk", T::Storage, "rack")});
  auto first = f.controller.discover_devices();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->discovered_devices.size(), 2u);
  const std::string cpu = first->discovered_devices[0].id();
  const std::string disk = first->discovered_devices[1].id();

  // Found again (new ids, same type, name and location): the same devices.
  f.clock->advance(100s);
  f.script->outcomes.push_back(
      std::vector<QELMDevice>{found("cpu", T::CPU, "rack"), found("disk", T::Storage, "elsewhere")});
  auto second = f.controller.discover_devices();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->updated_devices.size(), 1u);
  EXPECT_EQ(second->updated_devices[0].id(), cpu);
  // Being found again moves last_seen forward to 100 s after the start, which is what puts off
  // cpu's removal below.
  EXPECT_EQ(f.get(cpu).last_seen(), f.clock->now());
  ASSERT_EQ(second->discovered_devices.size(), 1u) << "another location is another device";
  const std::string moved = second->discovered_devices[0].id();
  EXPECT_EQ(f.controller.device_count(), 3u);

  // disk was last seen 100 s after its registration - 100 s ago now.
  ASSERT_TRUE(f.controller.allocate_device(moved, "keep"));
  // A device goes when it was last seen more than 300 s ago. At exactly 300 s disk stays, and one
  // nanosecond more removes it. The script is empty from here on, so these gathers succeed without
  // reporting a device and stamp nothing.
  f.clock->advance(200s);  // disk: exactly 300 s
  auto third = f.controller.discover_devices();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->removed_devices.empty());
  f.clock->advance(1ns);
  auto fourth = f.controller.discover_devices();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->removed_devices, (std::vector<std::string>{disk}));
  EXPECT_FALSE(f.has(disk));
  // The one Storage device left is the moved one, so the removal reached the listing by type too.
  EXPECT_TRUE(f.controller.get_devices_by_type(T::Storage).size() == 1u);
  // cpu was last seen at 100 s and is now about 1200 s old, so it is swept. The moved device, last
  // seen at the same time, is kept by its allocation, and that allocation can still be released
  // afterwards.
  f.clock->advance(1000s);
  auto fifth = f.controller.discover_devices();
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->removed_devices.size(), 1u) << "cpu goes, the allocated device stays";
  EXPECT_TRUE(f.has(moved));
  EXPECT_EQ(fifth->total_devices, 1u);
  EXPECT_TRUE(f.controller.release_device_by_allocation("keep"));
}

// A source that keeps its devices hands out copies under the same ids: the
// later copy counts, and the device found again is stamped, not swept.
TEST(Refresh, SameIdFoundAgainTakesTheLaterCopy) {
  Fixture f;
  QELMDevice gpu("gpu", T::GPU, f.clock->now());
  gpu.change_status(S::Available);
  QELMDevice disk("disk", T::Storage, f.clock->now());
  disk.change_status(S::Available);
  // with_capabilities returns a device under the same id, and the tag tells the copies apart.
  auto copy = [](const QELMDevice& d, double memory_gb, std::string tag) {
    QELMDevice c = d.with_capabilities(Caps{}.with_memory_gb(memory_gb));
    c.add_tag(std::move(tag));
    return c;
  };
  f.script->outcomes.push_back(std::vector<QELMDevice>{copy(gpu, 8, "v1"), disk, copy(gpu, 16, "v2")});
  auto first = f.controller.discover_devices();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->discovered_devices.size(), 2u) << "one device per id";
  // disk comes first because the earlier gpu copy is dropped and the later one keeps its own place
  // in the list.
  EXPECT_EQ(first->discovered_devices[0].id(), disk.id());
  EXPECT_EQ(first->discovered_devices[1].capabilities().memory_gb, 16.0);
  EXPECT_EQ(f.get(gpu.id()).tags(), std::vector<std::string>{"v2"});
  EXPECT_EQ(f.controller.get_devices_by_type(T::GPU).size(), 1u);

  // Found again, allocated and measured meanwhile: the controller's state
  // stays, the description is the later copy's.
  ASSERT_TRUE(f.controller.allocate_device(gpu.id(), "a"));
  QELMDeviceHealthMetrics hot = cpu_at(90, 20);
  f.readings->by_id[gpu.id()] = hot;
  f.controller.perform_health_checks();
  f.clock->advance(200s);
  QELMDevice moved = copy(gpu, 24, "v3");
  moved.set_location("rack 2");
  // Offline is what the source says; the Busy expected below shows that the controller's own
  // status wins over it.
  moved.change_status(S::Offline);
  f.script->outcomes.push_back(std::vector<QELMDevice>{moved});
  auto second = f.controller.discover_devices();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->discovered_devices.empty());
  ASSERT_EQ(second->updated_devices.size(), 1u);
  const QELMDevice now = f.get(gpu.id());
  EXPECT_EQ(second->updated_devices[0].capabilities().memory_gb, 24.0);
  EXPECT_EQ(now.capabilities().memory_gb, 24.0);
  EXPECT_EQ(now.tags(), std::vector<std::string>{"v3"});
  EXPECT_EQ(now.location(), "rack 2");
  EXPECT_EQ(now.status(), S::Busy);
  EXPECT_EQ(now.allocation_id(), "a");
  EXPECT_EQ(now.health_metrics().cpu_usage_percent, 90.0);
  EXPECT_EQ(now.last_seen(), f.clock->now());
  EXPECT_EQ(f.controller.device_count(), 2u);

  // Still reported 200 s later and released: it stays; the disk, not
  // reported for 400 s, goes.
  ASSERT_TRUE(f.controller.release_device_by_allocation("a"));
  // gpu and disk were last seen at 200 s and 0 s, and it is now 400 s. gpu is reported again and
  // disk is not, so disk is past the 300 s limit and goes.
  f.clock->advance(200s);
  f.script->outcomes.push_back(std::vector<QELMDevice>{gpu});
  auto third = f.controller.discover_devices();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->removed_devices, std::vector<std::string>{disk.id()});
  EXPECT_TRUE(f.has(gpu.id()));
  EXPECT_EQ(f.get(gpu.id()).capabilities().memory_gb, std::nullopt) << "the latest copy has none";
}

// One discovery makes up to three attempts with 500 ms between them, hence two pauses and no wait
// after the last. The error returned is that of the last attempt. The device is both overheated by
// its readings and stale by the clock, so a refresh or a sweep run despite the failure would show
// on it.
TEST(Refresh, ThreeFailedAttemptsChangeNothing) {
  Fixture f;
  const std::string hot = f.add("hot");
  f.readings->by_id[hot] = cpu_at(99, 20);
  f.controller.perform_health_checks();
  for (const char* e : {"one", "two", "three"})
    f.script->outcomes.push_back(fail(QELMError::device_error(PeerText(e))));
  f.clock->advance(1000s);
  auto r = f.controller.discover_devices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Device error: three");
  EXPECT_EQ(f.script->calls, 3);
  EXPECT_EQ(f.clock->pauses, (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
  EXPECT_EQ(f.get(hot).status(), S::Available) << "no refresh, no sweep";

  // One failure and then the empty script: the second attempt succeeds after one pause, and the
  // sweep held back above now removes the device.
  f.script->outcomes.push_back(fail(QELMError::device_error("once")));
  f.clock->pauses.clear();
  auto retried = f.controller.discover_devices();
  ASSERT_TRUE(retried);
  EXPECT_EQ(f.clock->pauses.size(), 1u);
  EXPECT_EQ(retried->removed_devices, (std::vector<std::string>{hot}));
}

// ---- health checks ---------------------------------------------------------------------------

// Readings that score exactly `score` (from the base of Available).
QELMDeviceHealthMetrics scoring(int score) {
  QELMDeviceHealthMetrics m;
  m.battery_level_percent = 100;
  // Each millisecond above 50 costs one point, so a score of 70 needs 80 ms and a score of 19
  // needs 131 ms.
  m.response_time_ms = 50.0 + (100 - score);
  return m;
}

// A device in `status`, as a scripted discovery hands it over.
std::string gathered(Fixture& f, S status, T type = T::Custom) {
  QELMDevice d("gathered", type, f.clock->now());
  d.change_status(status);
  std::string id = d.id();
  f.script->outcomes.push_back(std::vector<QELMDevice>{std::move(d)});
  if (!f.controller.discover_devices()) throw std::runtime_error("discovery failed");
  return id;
}

// The rows sit on the edges of the bands: below 20 is Error, 20 to 49 Maintenance, 50 to 69
// Degraded. From 70 up, Error, Maintenance and Degraded go back to Available, while Busy, Offline
// and Allocated stay, because good readings say nothing about who uses a device or why it is
// offline.
TEST(HealthChecks, StatusesByScore) {
  struct Case {
    int score;
    S before, after;
  } cases[] = {
      {19, S::Available, S::Error},  {20, S::Busy, S::Maintenance},      {49, S::Offline, S::Maintenance},
      {50, S::Unknown, S::Degraded}, {69, S::Allocated, S::Degraded},    {70, S::Busy, S::Busy},
      {70, S::Error, S::Available},  {85, S::Maintenance, S::Available}, {100, S::Degraded, S::Available},
      {70, S::Offline, S::Offline},  {100, S::Allocated, S::Allocated},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string id = gathered(f, c.before);
    f.readings->by_id[id] = scoring(c.score);
    // Without this step the stamp would equal the time of discovery, and the last check would pass
    // even if nothing was stamped.
    f.clock->advance(7s);
    auto scores = f.controller.perform_health_checks();
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0], (std::pair<std::string, std::uint8_t>{id, c.score}));
    const QELMDevice d = f.get(id);
    EXPECT_EQ(d.status(), c.after) << c.score << " from " << device_status_name(c.before);
    EXPECT_EQ(d.health_metrics().response_time_ms, scoring(c.score).response_time_ms) << "readings stored";
    EXPECT_EQ(d.last_seen(), f.clock->now());
  }
}

// A device without a reading is left out of the scores and is not stamped. A measured one can drop
// to Maintenance while in use and keeps its allocation id, so its holder can still release it.
TEST(HealthChecks, UnmeasuredUnlistedAllocationKept) {
  Fixture f;
  const std::string measured = f.add("measured"), quiet = f.add("quiet");
  ASSERT_TRUE(f.controller.allocate_device(measured, "a"));
  f.readings->by_id[measured] = scoring(40);
  const DeviceTime quiet_seen = f.get(quiet).last_seen();
  f.clock->advance(1s);
  auto scores = f.controller.perform_health_checks();
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].first, measured);
  EXPECT_EQ(f.get(measured).status(), S::Maintenance);
  EXPECT_EQ(f.get(measured).allocation_id(), "a");
  EXPECT_EQ(f.get(quiet).last_seen(), quiet_seen);
  ASSERT_TRUE(f.controller.release_device_by_allocation("a"));
  EXPECT_EQ(f.get(measured).status(), S::Maintenance) << "release keeps a status other than Busy";

  QELMDeviceController plain;
  plain.register_device(QELMDevice("x", T::CPU), "l");
  EXPECT_TRUE(plain.perform_health_checks().empty()) << "no source: nothing is measured";
  auto missing = plain.get_device_health("abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Device not found: abc");
  // The device is listed although it was never measured, unlike in the scores of a check.
  EXPECT_EQ(plain.get_all_device_health().size(), 1u);
}

// Unknown is refused just like Busy. The id a1 must be recorded only once an allocation succeeds;
// otherwise the refused attempt would block it for the next device.
TEST(Controller, UnknownDeviceCannotBeAllocated) {
  Fixture f;
  const std::string id = gathered(f, S::Unknown, T::CPU);
  EXPECT_EQ(error_text(f.controller.allocate_device(id, "a1")),
            "Device allocation failed for " + id + ": Device not available");
  const std::string other = f.add("other");
  EXPECT_TRUE(f.controller.allocate_device(other, "a1")) << "the refused id was never recorded";
}

}  // namespace
}  // namespace qelm
