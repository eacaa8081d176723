// The discovery system with scripted providers and plugins: switches, mocks,
// order, failures and their warnings, statistics, the cache, the timeout and
// a controller gathering from it.
#include "device/discovery/discovery_system.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "core/utf8.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using T = QELMDeviceType;

// For operations that return a plain value. fresh_runtime_block_on takes operations that return a
// QELMResult, so the value is wrapped in one and unwrapped again here. An operation that already
// returns a QELMResult picks the more specialized overload below and keeps its error for the test
// to look at.
template <class R>
R block_on(asio::awaitable<R> op) {
  auto wrapped = [](asio::awaitable<R> o) -> asio::awaitable<QELMResult<R>> {
    R value = co_await std::move(o);  // named first (g++ 12)
    co_return value;
  };
  auto r = fresh_runtime_block_on(wrapped(std::move(op)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return std::move(*r);
}

template <class T>
QELMResult<T> block_on(asio::awaitable<QELMResult<T>> op) {
  return fresh_runtime_block_on(std::move(op));
}

// void cannot be carried in the wrapper above, so a bool stands in for it. A failing ASSERT_TRUE
// leaves this function alone: the test is marked as failed but carries on.
void block_on_void(asio::awaitable<void> op) {
  auto wrapped = [](asio::awaitable<void> o) -> asio::awaitable<QELMResult<bool>> {
    co_await std::move(o);
    co_return true;
  };
  ASSERT_TRUE(fresh_runtime_block_on(wrapped(std::move(op))).has_value());
}

// Keeps the order of the devices, so comparing the lists also checks the order of a run.
std::vector<std::string> names(const std::vector<QELMDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name());
  return out;
}

// A provider of fixed devices, an error text, an exception or a hang.
class FakeProvider final : public DeviceProvider {
 public:
  enum class Mode { Devices, Error, Throw, Hang };
  // types must not be empty, as the devices are built with its first entry.
  FakeProvider(std::string name, std::vector<T> types, std::vector<std::string> devices, Mode mode = Mode::Devices)
      : name_(std::move(name)), types_(std::move(types)), devices_(std::move(devices)), mode_(mode) {}
  std::string name() const override { return name_; }
  std::vector<T> supported_device_types() const override { return types_; }
  std::string description() const override { return "fake"; }
  bool is_available(const HostInfo&) const override { return available; }
  asio::awaitable<ProviderOutcome> discover(const HostInfo&) override {
    ++calls;
    // Set before the mode takes effect, so another thread can see that a hanging discovery has
    // begun. The flag and the counter are atomic because the run may be on a different thread from
    // the test that reads them.
    started.store(true);
    if (mode_ == Mode::Error) co_return std::unexpected(error);
    if (mode_ == Mode::Throw) throw std::runtime_error("boom");
    if (mode_ == Mode::Hang) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      // Cutting the wait short sets ec instead of throwing, so the coroutine would then go on and
      // return its devices. That is why the hang test gives it one called "late" and expects an
      // empty result.
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::vector<QELMDevice> out;
    // The devices are built anew in each call and so get new ids each time, unlike those of
    // KeepingProvider below.
    for (const auto& n : devices_) out.emplace_back(n, types_.front());
    co_return out;
  }
  bool available = true;
  std::string error = "no bus";
  std::atomic<int> calls{0};
  std::atomic<bool> started{false};

 private:
  std::string name_;
  std::vector<T> types_;
  std::vector<std::string> devices_;
  Mode mode_;
};

class FakePlugin final : public DiscoveryPlugin {
 public:
  // The devices have the type Custom and a failure has the kind DeviceAccess, which appears in the
  // warnings and in the plugin's status as "device access failed: " before the error text.
  FakePlugin(std::string name, std::vector<std::string> devices, bool fails = false, std::string error = "denied")
      : name_(std::move(name)), devices_(std::move(devices)), fails_(fails), error_(std::move(error)) {}
  std::string name() const override { return name_; }
  std::string version() const override { return "1"; }
  asio::awaitable<PluginOutcome> discover(const HostInfo&) override {
    if (fails_) co_return std::unexpected(DiscoveryPluginError{DiscoveryPluginError::Kind::DeviceAccess, error_});
    std::vector<QELMDevice> out;
    for (const auto& n : devices_) out.emplace_back(n, T::Custom);
    co_return out;
  }

 private:
  std::string name_;
  std::vector<std::string> devices_;
  bool fails_;
  std::string error_;
};

// A base on which a test switches on just what it needs, so that no other type or plugin adds to
// its counts and warnings.
DiscoverySettings all_off() {
  DiscoverySettings s;
  s.discover_cpu = s.discover_memory = s.discover_storage = s.discover_network = s.discover_gpu = s.discover_sensors =
      s.use_plugins = s.mock_when_empty = false;
  return s;
}

// 17179869184 bytes are 16 times 2 to the power of 30, which the mock devices show as 16.00 GB.
const HostInfo kHost{8, 17179869184ULL};

struct Warnings {
  std::vector<std::pair<std::string, std::string>> seen;
  DiscoveryWarn sink() {
    // The sink holds a pointer to this object, which must therefore stay in place and outlive the
    // system. The tests declare it before the system, so it is destroyed after it. Target and text
    // are copied into strings because the view need not last beyond the call.
    return [this](std::string_view t, const ErrorText& m) { seen.emplace_back(std::string(t), m.str()); };
  }
};

// With no type switched on, the registered provider is not called at all. The run still counts,
// and counts as successful, since no step was attempted and so none failed.
TEST(DiscoverySystem, SwitchesOffRunsNothingButCounts) {
  DeviceDiscoverySystem system(all_off(), kHost);
  auto p = std::make_shared<FakeProvider>("p", std::vector{T::CPU}, std::vector<std::string>{"c"});
  block_on_void(system.provider_registry().register_provider(p));
  auto run = block_on(system.run_device_discovery());
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->empty());
  EXPECT_EQ(p->calls, 0);
  auto stats = block_on(system.run_stats());
  EXPECT_EQ(stats.total_runs, 1u);
  EXPECT_EQ(stats.successful_runs, 1u);
  EXPECT_TRUE(block_on(system.device_cache()).empty());
  EXPECT_FALSE(DiscoverySettings{}.mock_when_empty);
}

TEST(DiscoverySystem, MocksOnlyWhenAskedAndNothingFound) {
  struct Case {
    bool cpu, network, mock;
    std::vector<std::string> expected;
  };
  // The mocks obey the type switches: with CPU and network off, only the memory mock is left, as
  // its switch keeps the default. With mocking off and no provider registered, the run succeeds
  // and is empty.
  const Case cases[] = {
      {true, true, true, {"Mock CPU (8 cores)", "Mock Memory (16.00 GB)", "Mock Loopback Interface"}},
      {false, false, true, {"Mock Memory (16.00 GB)"}},
      {true, true, false, {}},
  };
  for (const auto& c : cases) {
    DiscoverySettings s;
    s.discover_cpu = c.cpu;
    s.discover_network = c.network;
    s.mock_when_empty = c.mock;
    DeviceDiscoverySystem system(s, kHost);
    auto run = *block_on(system.run_device_discovery());
    EXPECT_EQ(names(run), c.expected);
    for (const auto& d : run) EXPECT_TRUE(d.has_tag("mock"));
    if (run.size() == 3) {
      EXPECT_EQ(run[0].capabilities().compute_units, 8u);
      EXPECT_EQ(run[0].capabilities().memory_gb, 16.0);
      // The memory mock reports zero compute units while the loopback mock reports no figure at
      // all; the two are told apart.
      EXPECT_EQ(run[1].capabilities().compute_units, 0u);
      EXPECT_EQ(run[2].capabilities().bandwidth_gbps, 1.0);
      EXPECT_FALSE(run[2].capabilities().compute_units.has_value());
      // fresh ids every run
      auto again = *block_on(system.run_device_discovery());
      EXPECT_NE(again[0].id(), run[0].id());
    }
  }
  // One device found: no mocks.
  DiscoverySettings s;
  s.mock_when_empty = true;
  DeviceDiscoverySystem system(s, kHost);
  // A single Storage device suppresses the mocks altogether, even though CPU, memory and network
  // are on and turned up nothing.
  block_on_void(system.provider_registry().register_provider(
      std::make_shared<FakeProvider>("p", std::vector{T::Storage}, std::vector<std::string>{"disk"})));
  EXPECT_EQ(names(*block_on(system.run_device_discovery())), std::vector<std::string>{"disk"});
}

TEST(DiscoverySystem, TypeFilterAvailabilityOrderAndStats) {
  DiscoverySettings s = all_off();
  s.discover_cpu = s.discover_gpu = s.use_plugins = true;
  DeviceDiscoverySystem system(s, kHost);
  // The GPU provider is registered first, yet its device comes last in the result: a run goes type
  // by type with CPU before GPU, not in the order of registration.
  auto gpu = std::make_shared<FakeProvider>("gpu", std::vector{T::GPU}, std::vector<std::string>{"g1"});
  auto off = std::make_shared<FakeProvider>("off", std::vector{T::CPU}, std::vector<std::string>{"x"});
  // An unavailable provider is skipped without being called. This one would otherwise add "x" to
  // the CPU devices.
  off->available = false;
  auto cpu = std::make_shared<FakeProvider>("cpu", std::vector{T::CPU}, std::vector<std::string>{"c1", "c2"});
  for (auto& p : {gpu, off, cpu}) block_on_void(system.provider_registry().register_provider(p));
  block_on_void(system.register_plugin(std::make_unique<FakePlugin>("empty", std::vector<std::string>{})));
  EXPECT_TRUE(block_on(system.enable_plugin("empty")));
  // Enabling a plugin that was never registered returns false rather than an error.
  EXPECT_FALSE(block_on(system.enable_plugin("absent")));

  auto run = *block_on(system.run_device_discovery());
  EXPECT_EQ(names(run), (std::vector<std::string>{"c1", "c2", "g1"}));
  EXPECT_EQ(gpu->calls, 1);
  EXPECT_EQ(off->calls, 0);
  auto stats = block_on(system.run_stats());
  EXPECT_EQ(stats.total_devices_discovered, 3u);  // each device once
  // The two steps are CPU and GPU. The enabled plugin ran and is Ready, but it found nothing, so
  // it adds no batch.
  EXPECT_EQ(stats.last_run_type_steps, 2u);
  EXPECT_EQ(stats.last_run_plugin_batches, 0u);
  EXPECT_EQ(block_on(system.plugin_status("empty"))->state, PluginStatus::State::Ready);

  // The cache keeps one entry per id, the later copy.
  EXPECT_EQ(block_on(system.device_cache()).size(), 3u);
  // The second run brings the same names under new ids, so the cache grows from three entries to
  // six.
  block_on(system.run_device_discovery());
  EXPECT_EQ(block_on(system.device_cache()).size(), 6u);
}

// Three kinds of failure in one run: a provider that returns an error, one that throws, and a
// plugin that fails. None of them stops the others or makes the call itself fail. The run returns
// an empty list and is counted as failed because nothing in it completed.
TEST(DiscoverySystem, FailuresAreWarnedAndCounted) {
  Warnings warnings;
  DiscoverySettings s = all_off();
  s.discover_cpu = s.use_plugins = true;
  DeviceDiscoverySystem system(s, kHost, warnings.sink());
  auto bad =
      std::make_shared<FakeProvider>("bad", std::vector{T::CPU}, std::vector<std::string>{}, FakeProvider::Mode::Error);
  auto thrower = std::make_shared<FakeProvider>("thrower", std::vector{T::CPU}, std::vector<std::string>{},
                                                FakeProvider::Mode::Throw);
  block_on_void(system.provider_registry().register_provider(bad));
  block_on_void(system.provider_registry().register_provider(thrower));
  block_on_void(system.register_plugin(std::make_unique<FakePlugin>("broken", std::vector<std::string>{}, true)));
  block_on(system.enable_plugin("broken"));

  auto run = block_on(system.run_device_discovery());
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->empty());
  auto stats = block_on(system.run_stats());
  EXPECT_EQ(stats.total_runs, 1u);
  EXPECT_EQ(stats.successful_runs, 0u);
  EXPECT_EQ(stats.failed_runs, 1u);
  EXPECT_EQ(stats.last_run_type_steps, 0u);
  EXPECT_EQ(*block_on(system.plugin_status("broken")),
            (PluginStatus{PluginStatus::State::Failed, "device access failed: denied"}));
  ASSERT_EQ(warnings.seen.size(), 3u);
  for (const auto& [target, _] : warnings.seen) EXPECT_EQ(target, "QELM.Device");
  // The warnings come in the order of the work: the providers of the type as registered, then the
  // plugin. For an exception the warning says just that one was raised and leaves out its text,
  // "boom".
  EXPECT_EQ(warnings.seen[0].second, "Device provider bad failed for CPU: no bus");
  EXPECT_EQ(warnings.seen[1].second, "Device provider thrower failed for CPU: raised an exception");
  EXPECT_EQ(warnings.seen[2].second, "Discovery plugin broken failed: device access failed: denied");
  // Asked for alone, a type whose providers all fail is an error, where the whole run reports an
  // empty list.
  auto step = block_on(system.discover_device_type(T::CPU));
  EXPECT_FALSE(step.has_value());

  // One good provider beside the failing ones: the step completes, the run succeeds.
  block_on_void(system.provider_registry().register_provider(
      std::make_shared<FakeProvider>("good", std::vector{T::CPU}, std::vector<std::string>{"a", "b"})));
  EXPECT_EQ(block_on(system.run_device_discovery())->size(), 2u);
  // The copy of the statistics taken earlier does not follow the system, so it is fetched again
  // after the second run.
  stats = block_on(system.run_stats());
  EXPECT_EQ(stats.successful_runs, 1u);
  EXPECT_EQ(stats.last_run_type_steps, 1u);
}

// A provider's and a plugin's names and failures are theirs: quoted in the
// warning (escaped and bounded), whichever of them holds hostile bytes.
TEST(DiscoverySystem, WarningsQuoteNamesAndFailures) {
  // Holds an escape sequence, line breaks, DEL, the control character U+0085 as the two bytes c2
  // 85, and ff, which is not valid UTF-8. Written raw, the line breaks would make one warning look
  // like two log lines.
  const std::string hostile = "\x1b[31mred\n2026-01-01 INFO forged\r\x7f\xc2\x85\xff";
  const std::string huge(1 << 20, 'n');
  struct Case {
    std::string provider, provider_error, plugin, plugin_error;
  };
  // One field at a time is replaced, first by the control bytes and then by one MiB of text, so a
  // failing row points at the name or error that was not quoted.
  const Case cases[] = {
      {hostile, "e", "p", "e"}, {"p", hostile, "p", "e"}, {"p", "e", hostile, "e"}, {"p", "e", "p", hostile},
      {huge, "e", "p", "e"},    {"p", huge, "p", "e"},    {"p", "e", huge, "e"},    {"p", "e", "p", huge},
  };
  for (const Case& c : cases) {
    Warnings warnings;
    DiscoverySettings s = all_off();
    s.discover_cpu = s.use_plugins = true;
    DeviceDiscoverySystem system(s, kHost, warnings.sink());
    auto bad = std::make_shared<FakeProvider>(c.provider, std::vector{T::CPU}, std::vector<std::string>{},
                                              FakeProvider::Mode::Error);
    bad->error = c.provider_error;
    block_on_void(system.provider_registry().register_provider(bad));
    block_on_void(system.register_plugin(
        std::make_unique<FakePlugin>(c.plugin, std::vector<std::string>{}, true, c.plugin_error)));
    block_on(system.enable_plugin(c.plugin));
    block_on(system.run_device_discovery());
    ASSERT_EQ(warnings.seen.size(), 2u);
    for (const auto& [target, text] : warnings.seen) {
      EXPECT_TRUE(is_valid_utf8(text)) << text;
      EXPECT_LT(text.size(), std::size_t{4096});
      // Looks for raw control bytes: below 20, 7f, and the pair c2 followed by a byte below a0,
      // which is how UTF-8 writes U+0080 to U+009F. c2 with a0 or above is an ordinary character
      // and passes.
      for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        EXPECT_FALSE(b < 0x20 || b == 0x7f ||
                     (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0))
            << "raw byte " << int(b) << " in " << text.substr(0, 200);
      }
    }
    if (c.provider == hostile || c.provider_error == hostile || c.plugin == hostile || c.plugin_error == hostile) {
      // The two texts are joined because the replaced field may be in the provider's warning or in
      // the plugin's. In the expected text the controls are spelled out as escapes, and ef bf bd
      // is U+FFFD, put in place of the invalid ff.
      const std::string all = warnings.seen[0].second + warnings.seen[1].second;
      EXPECT_NE(all.find("\\x1b[31mred\\n2026-01-01 INFO forged\\r\\x7f\\u0085\xef\xbf\xbd"), std::string::npos) << all;
    }
  }
}

TEST(DiscoverySystem, HungProviderIsCutWhileRegistrationGoesOn) {
  Warnings warnings;
  DiscoverySettings s = all_off();
  s.discover_cpu = true;
  // Long enough that the registration below is done before the hung step is
  // cut, however slowly the machine runs it.
  s.discovery_timeout = 3s;
  auto system = std::make_shared<DeviceDiscoverySystem>(s, kHost, warnings.sink());
  auto hung = std::make_shared<FakeProvider>("hung", std::vector{T::CPU}, std::vector<std::string>{"late"},
                                             FakeProvider::Mode::Hang);
  block_on_void(system->provider_registry().register_provider(hung));

  std::atomic<bool> run_done{false};
  // gather blocks its caller until the run is over, so it goes on a second thread while this one
  // registers another provider.
  DiscoverySystemSource source(system);
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    auto r = source.gather();
    run_done.store(true);
    return r;
  });
  // Bounds the wait below, so a run that never reaches the provider fails the test instead of
  // spinning for ever.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!hung->started.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(hung->started.load());  // the future's destructor waits for the run
  block_on_void(system->provider_registry().register_provider(
      std::make_shared<FakeProvider>("later", std::vector{T::CPU}, std::vector<std::string>{"c"})));
  // Reading false proves that the registration returned while the step was still hanging. Had it
  // needed a lock held during the run, it would have come back only after the timeout.
  EXPECT_FALSE(run_done.load());  // registering did not wait for the hung step
  auto result = run.get();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value());
  // Neither device shows up: "late" belongs to the step that was cut, and "c" to a provider
  // registered after that step had begun.
  EXPECT_TRUE(result->empty());
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 5min);  // not the step's own hour
  // run.get() has returned by now, so the other thread has finished writing to this list and no
  // lock is needed to read it.
  ASSERT_EQ(warnings.seen.size(), 1u);
  EXPECT_EQ(warnings.seen[0].second, "Device provider hung failed for CPU: timed out after 3000 ms");
  EXPECT_EQ(block_on(system->run_stats()).failed_runs, 1u);
}

// A provider that keeps its devices: each discovery hands out copies, ids kept.
class KeepingProvider final : public DeviceProvider {
 public:
  explicit KeepingProvider(T type) : type_(type) {}
  std::string name() const override { return "keeping"; }
  std::vector<T> supported_device_types() const override { return {type_}; }
  std::string description() const override { return "keeps its devices"; }
  bool is_available(const HostInfo&) const override { return true; }
  asio::awaitable<ProviderOutcome> discover(const HostInfo&) override {
    // Guards the list against provide, which a test calls from its own thread. The coroutine does
    // not suspend while it holds the lock, so the lock is released on the thread that took it; an
    // await added here would break that.
    std::lock_guard lock(mutex_);
    co_return devices_;
  }
  void provide(std::vector<QELMDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }

 private:
  T type_;
  std::mutex mutex_;
  std::vector<QELMDevice> devices_;
};

// Keeps the id and changes the size, so the test can tell which copy of a device was kept.
QELMDevice sized(const QELMDevice& d, double storage_gb) {
  return d.with_capabilities(QELMDeviceCapabilities{}.with_storage_gb(storage_gb));
}

// Joins the two halves: the controller gathers through DiscoverySystemSource, which runs the
// system's providers and plugins. The provider keeps its ids while the plugin makes a new stick in
// each run, so the second discovery exercises both ways of recognizing a device, by id and by
// type, name and location.
TEST(DiscoverySystem, ControllerGathersFromIt) {
  DiscoverySettings s = all_off();
  s.discover_storage = s.use_plugins = true;
  auto system = std::make_shared<DeviceDiscoverySystem>(s, kHost);
  auto disks = std::make_shared<KeepingProvider>(T::Storage);
  const QELMDevice d0("d0", T::Storage), d1("d1", T::Storage);
  disks->provide({sized(d0, 100), d1});
  block_on_void(system->provider_registry().register_provider(disks));
  block_on_void(system->register_plugin(std::make_unique<FakePlugin>("usb", std::vector<std::string>{"stick"})));
  ASSERT_TRUE(block_on(system->enable_plugin("usb")));
  DeviceControllerOptions options;
  options.discovery_source = std::make_shared<DiscoverySystemSource>(system);
  QELMDeviceController controller(options);

  auto result = controller.discover_devices();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(names(result->discovered_devices), (std::vector<std::string>{"d0", "d1", "stick"}));
  EXPECT_EQ(controller.get_devices_by_type(T::Storage).size(), 2u);
  EXPECT_EQ(controller.get_devices_by_type(T::Custom).size(), 1u);

  // The provider's later copies: the cache and the controller keep the later
  // one, within a run (the last of two) and across runs.
  disks->provide({sized(d0, 200), d1, sized(d0, 300)});
  auto again = controller.discover_devices();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->discovered_devices.empty()) << "the plugin's stick, under a new id, is found by name";
  EXPECT_EQ(again->total_devices, 3u);
  auto cache = block_on(system->device_cache());
  EXPECT_EQ(cache.at(d0.id()).capabilities().storage_gb, 300.0);
  EXPECT_EQ(cache.size(), 4u) << "d0, d1 and the plugin's two sticks";
  // Kept in a variable because the search returns an iterator into it, which is used below.
  auto held = controller.get_devices_by_type(T::Storage);
  auto first = std::ranges::find_if(held, [&](const QELMDevice& d) { return d.id() == d0.id(); });
  ASSERT_NE(first, held.end());
  EXPECT_EQ(first->capabilities().storage_gb, 300.0);
  auto stats = block_on(system->run_stats());
  EXPECT_EQ(stats.total_runs, 2u);
  // The statistics count what was handed over, not distinct devices: d0, d1 and a stick, then d0
  // twice, d1 and another stick.
  EXPECT_EQ(stats.total_devices_discovered, 7u) << "the runs' 3 and 4";
}

TEST(DiscoverySystem, HostInfoAndMilliseconds) {
  const HostInfo host = HostInfo::from_host();
  EXPECT_GT(host.cpu_count, 0u);
  EXPECT_GT(host.total_memory_bytes, 0u);
  // Milliseconds are cut off, not rounded: 1.999999999 s gives 1999, and anything short of a full
  // millisecond gives 0.
  EXPECT_EQ(duration_ms(1s + 999'999'999ns), 1999u);
  EXPECT_EQ(duration_ms(999'999ns), 0u);
}

}  // namespace
}  // namespace qelm
