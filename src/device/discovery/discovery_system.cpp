// The discovery system: provider steps, plugin step, mock devices, statistics.

#include "device/discovery/discovery_system.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "core/runtime.hpp"

namespace qelm {

namespace {

// The bound of a provider's or a plugin's failure in a warning.
constexpr std::size_t kFailureShown = 1024;

// The cast drops the fraction of a millisecond: a limit of 30 s reads "timed out after 30000 ms",
// and 1,500,000 ns reads "1 ms".
std::string timeout_text(std::chrono::nanoseconds limit) {
  return "timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
         " ms";
}

// Two overloads bring both error types to plain text, so that settle can be one template for
// providers and plugins.
std::string error_text(std::string&& e) { return std::move(e); }
std::string error_text(DiscoveryPluginError&& e) { return e.message(); }

// What one bounded discovery came to: its devices, or why it failed.
struct Settled {
  bool ok = false;
  std::vector<QELMDevice> devices;
  std::string failure;
};

// Shared by the waiter in within and the task it spawned. The mutex guards the fields below it.
// Both sides hold the slot by shared pointer, because either may finish last: a task that outlives
// its limit still settles into a live slot.
struct Slot {
  std::mutex mutex;
  bool done = false;
  Settled settled;
  // Not owned: it points at a local of within's coroutine frame, so it must be null again before
  // that frame ends. take sees to that.
  asio::steady_timer* timer = nullptr;  // the waiter's, while it waits
};

// What the waiter found when it woke; stops the task from touching its timer.
inline Settled take(Slot& slot, std::chrono::nanoseconds limit) {
  std::lock_guard lk(slot.mutex);
  slot.timer = nullptr;
  // The done flag decides, not the reason for waking: a task that settles just as the timer
  // expires still counts as finished. One that settles after this point writes into a slot that is
  // no longer read.
  if (!slot.done) return Settled{false, {}, timeout_text(limit)};
  return std::move(slot.settled);
}

template <class R>
void settle(Slot& slot, std::exception_ptr fault, R&& value) {
  std::lock_guard lk(slot.mutex);
  slot.done = true;
  // The fault is checked first because co_spawn passes a default-constructed value along with an
  // exception. For std::expected that is an empty device list in the success state, which would
  // otherwise pass for a discovery that found nothing.
  if (fault) {
    slot.settled.failure = "raised an exception";
  } else if (value) {
    slot.settled.ok = true;
    slot.settled.devices = std::move(*value);
  } else {
    slot.settled.failure = error_text(std::move(value.error()));
  }
  // Cancelling ends the wait early, so a quick discovery doesn't cost the full limit. It happens
  // under the lock, which keeps take from letting the timer go out of scope in the middle of the
  // call.
  if (slot.timer) slot.timer->cancel();
}

// Starts the waiter's wait, or resumes it at once when the task is done.
struct WaitUnlessDone {
  std::shared_ptr<Slot> slot;
  asio::steady_timer* timer;
  template <class Handler>
  void operator()(Handler handler) const {
    // The lock covers both the check and the start of the wait. If settle could run in between,
    // its cancel would find no wait to end, and the waiter would sleep for the whole limit with
    // the result already there.
    std::lock_guard lk(slot->mutex);
    if (slot->done) {
      auto ex = asio::get_associated_executor(handler);
      // Posted rather than called directly: the resumed waiter goes on to take, which locks the
      // mutex still held here.
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    slot->timer = timer;
    timer->async_wait(std::move(handler));
  }
};

// Runs `op` as a task of its own and waits for it at most `limit`; a task
// still running then is left to itself.
template <class R>
asio::awaitable<Settled> within(asio::awaitable<R> op, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>();
  asio::steady_timer timer(ex);
  // The clock starts before the task is spawned, so time the task spends queued or waiting for a
  // lock counts against the limit.
  timer.expires_after(limit);
  asio::co_spawn(ex, std::move(op),
                 [slot](std::exception_ptr fault, R value) { settle(*slot, fault, std::move(value)); });
  boost::system::error_code ec;
  // A cancelled wait completes with an error code. Redirecting it into ec stops it from being
  // thrown here; ec itself isn't read, since take goes by the slot.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  WaitUnlessDone wait{slot, &timer};  // named before the await (g++ 12)
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(wait, token);
  co_return take(*slot, limit);
}

// Takes both pointers by value so that they live in this coroutine's frame. A discovery abandoned
// at its timeout may still be using the provider and the host facts, even after the caller has
// dropped its own references.
asio::awaitable<ProviderOutcome> ask_provider(std::shared_ptr<DeviceProvider> provider,
                                              std::shared_ptr<const HostInfo> host) {
  auto discovery = provider->discover(*host);
  ProviderOutcome outcome = co_await std::move(discovery);
  co_return outcome;
}

asio::awaitable<PluginOutcome> ask_plugin(std::shared_ptr<DiscoveryPluginEntry::Locked> plugin,
                                          std::shared_ptr<const HostInfo> host) {
  // Shared, so several discoveries of one plugin may overlap. The lock is taken inside the bounded
  // task, hence waiting for it can time out too. The guard is destroyed before the plugin
  // parameter, so the mutex outlives it.
  auto guard = co_await plugin->lock.lock_shared();
  auto discovery = plugin->plugin->discover(*host);
  PluginOutcome outcome = co_await std::move(discovery);
  co_return outcome;
}

// The order in which the steps run, and so the order of devices in a run's result. A new entry
// also needs a case in type_step_enabled and a higher loop bound in run_device_discovery, which is
// written there as a literal 6.
constexpr QELMDeviceType kTypeStepOrder[] = {QELMDeviceType::CPU,     QELMDeviceType::Memory, QELMDeviceType::Storage,
                                             QELMDeviceType::Network, QELMDeviceType::GPU,    QELMDeviceType::Sensor};

bool type_step_enabled(const DiscoverySettings& s, QELMDeviceType type) {
  switch (type) {
    case QELMDeviceType::CPU:
      return s.discover_cpu;
    case QELMDeviceType::Memory:
      return s.discover_memory;
    case QELMDeviceType::Storage:
      return s.discover_storage;
    case QELMDeviceType::Network:
      return s.discover_network;
    case QELMDeviceType::GPU:
      return s.discover_gpu;
    case QELMDeviceType::Sensor:
      return s.discover_sensors;
    // A type without a switch of its own has no step in a full run; discover_device_type doesn't
    // consult this and can still ask for it.
    default:
      return false;
  }
}

void cache_all(std::map<std::string, QELMDevice>& cache, const std::vector<QELMDevice>& devices) {
  // The last device with a given id wins, within one run and across runs. Nothing is erased, so a
  // device that a later run no longer finds stays in the cache.
  for (const auto& device : devices) cache.insert_or_assign(device.id(), device);
}

void append(std::vector<QELMDevice>& to, std::vector<QELMDevice>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

unsigned __int128 duration_ms(std::chrono::nanoseconds elapsed) {
  // A negative span counts as zero; cast to unsigned it would become a huge number.
  if (elapsed.count() < 0) return 0;
  // Split into seconds and rest: 1,234,567,890 ns gives 1 and 234,567,890, thus 1000 + 234 = 1234
  // ms, with the remainder cut off.
  const auto secs = static_cast<unsigned __int128>(elapsed.count() / 1'000'000'000);
  const auto sub = static_cast<unsigned __int128>(elapsed.count() % 1'000'000'000);
  return secs * 1000 + sub / 1'000'000;
}

HostInfo HostInfo::from_host() {
  HostInfo info;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which leaves the count at 0, the mark for unknown.
  if (cpus > 0) info.cpu_count = static_cast<std::uint64_t>(cpus);
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  // Each pass reads the first word of a line and skips the rest. If the file can't be opened the
  // loop doesn't run and the memory stays 0.
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      std::uint64_t kib = 0;
      // The file gives the amount in units of 1024 bytes: 2048 becomes 2,097,152.
      if (meminfo >> kib) info.total_memory_bytes = kib * 1024;
      break;
    }
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return info;
}

std::string DiscoveryPluginError::message() const {
  using K = Kind;
  std::string_view words;
  switch (kind) {
    case K::NotInitialized:
      // Returns at once, so a text set with this kind is dropped. The other kinds fall through to
      // the join at the end: Io with the text "disk gone" gives "I/O error: disk gone".
      return "not initialized";
    case K::InitializationFailed:
      words = "initialization failed";
      break;
    case K::Configuration:
      words = "configuration error";
      break;
    case K::DiscoveryFailed:
      words = "discovery failed";
      break;
    case K::DeviceAccess:
      words = "device access failed";
      break;
    case K::PermissionDenied:
      words = "permission denied";
      break;
    case K::Unsupported:
      words = "unsupported";
      break;
    case K::DependencyMissing:
      words = "dependency missing";
      break;
    case K::Io:
      words = "I/O error";
      break;
    case K::Parse:
      words = "parse error";
      break;
    case K::Timeout:
      words = "timed out";
      break;
    case K::Internal:
      words = "internal error";
      break;
  }
  return std::string(words) + ": " + text;
}

asio::awaitable<void> DeviceProviderRegistry::register_provider(std::shared_ptr<DeviceProvider> provider) {
  auto guard = co_await lock_.lock();
  // There is no check for duplicates: a provider registered twice is asked twice and its devices
  // are listed twice.
  providers_.push_back(std::move(provider));
}

asio::awaitable<std::vector<std::shared_ptr<DeviceProvider>>> DeviceProviderRegistry::providers() {
  auto guard = co_await lock_.lock_shared();
  // Copies the list under the lock. The shared pointers keep the providers alive for the caller,
  // and a registration made meanwhile shows up at the next call.
  co_return providers_;
}

asio::awaitable<void> DiscoveryPluginManager::register_plugin(std::unique_ptr<DiscoveryPlugin> plugin) {
  DiscoveryPluginEntry entry;
  // Name and version are read before the plugin is moved into its entry, so the pointer must not
  // be null. The new entry starts with a fresh status of Loaded.
  entry.name = plugin->name();
  entry.version = plugin->version();
  entry.plugin = std::make_shared<DiscoveryPluginEntry::Locked>();
  entry.plugin->plugin = std::move(plugin);
  entry.status = std::make_shared<DiscoveryPluginEntry::Status>();
  auto guard = co_await plugins_->lock.lock();
  // The key needs a string of its own, since the entry holding the name is moved in the same call.
  // The enabled set isn't touched, so a replacement under an already enabled name stays enabled.
  std::string name = entry.name;
  plugins_->map.insert_or_assign(std::move(name), std::move(entry));
}

asio::awaitable<bool> DiscoveryPluginManager::enable_plugin(std::string name) {
  {
    // This scope ends before the enabled set is locked. plugin_step takes the enabled lock first
    // and the plugin map second, so holding both here in the opposite order could deadlock.
    auto guard = co_await plugins_->lock.lock_shared();
    if (!plugins_->map.contains(name)) co_return false;
  }
  auto guard = co_await enabled_->lock.lock();
  enabled_->names.insert(std::move(name));
  co_return true;
}

asio::awaitable<void> DiscoveryPluginManager::disable_plugin(std::string name) {
  auto guard = co_await enabled_->lock.lock();
  enabled_->names.erase(name);
}

asio::awaitable<std::optional<PluginStatus>> DiscoveryPluginManager::plugin_status(std::string name) {
  std::shared_ptr<DiscoveryPluginEntry::Status> status;
  {
    auto guard = co_await plugins_->lock.lock_shared();
    auto it = plugins_->map.find(name);
    if (it == plugins_->map.end()) co_return std::nullopt;
    // Copying the pointer lets the map lock go before the status lock is awaited, and keeps the
    // status alive if the entry is replaced in between.
    status = it->second.status;
  }
  auto guard = co_await status->lock.lock_shared();
  co_return status->value;
}

DeviceDiscoverySystem::DeviceDiscoverySystem(DiscoverySettings settings, HostInfo host_info, DiscoveryWarn warn)
    : settings_(settings),
      host_info_(std::make_shared<const HostInfo>(host_info)),
      warn_(std::move(warn)),
      provider_registry_(std::make_shared<DeviceProviderRegistry>()),
      plugin_manager_(std::make_shared<Manager>()),
      run_stats_(std::make_shared<Stats>()),
      device_cache_(std::make_shared<Cache>()) {}

void DeviceDiscoverySystem::warn(const ErrorText& message) const {
  if (warn_) warn_(kDeviceLogTarget, message);
}

asio::awaitable<void> DeviceDiscoverySystem::register_plugin(std::unique_ptr<DiscoveryPlugin> plugin) {
  // Shared even for a registration, because the manager guards its map and its set with locks of
  // their own. The registration still waits for a running plugin step, which holds the map lock to
  // its end.
  auto guard = co_await plugin_manager_->lock.lock_shared();
  co_await plugin_manager_->manager.register_plugin(std::move(plugin));
}

asio::awaitable<bool> DeviceDiscoverySystem::enable_plugin(std::string name) {
  auto guard = co_await plugin_manager_->lock.lock_shared();
  co_return co_await plugin_manager_->manager.enable_plugin(std::move(name));
}

asio::awaitable<std::optional<PluginStatus>> DeviceDiscoverySystem::plugin_status(std::string name) {
  auto guard = co_await plugin_manager_->lock.lock_shared();
  co_return co_await plugin_manager_->manager.plugin_status(std::move(name));
}

// Asks the matching providers one after another, each with the full timeout, so a step can last as
// long as the timeout times the number asked. One that fails is counted and reported, and the next
// is still asked.
asio::awaitable<DeviceDiscoverySystem::Step> DeviceDiscoverySystem::type_step(QELMDeviceType type) {
  const auto start = std::chrono::steady_clock::now();
  // A copy: providers are awaited without the list's lock.
  auto providers = co_await provider_registry_->providers();
  Step step;
  for (auto& provider : providers) {
    const auto types = provider->supported_device_types();
    if (std::find(types.begin(), types.end(), type) == types.end()) continue;
    // Providers skipped for type or availability don't count as asked, so they can't turn a step
    // into a failure.
    if (!provider->is_available(*host_info_)) continue;
    ++step.asked;
    auto asked = ask_provider(provider, host_info_);
    Settled bounded = co_await within<ProviderOutcome>(std::move(asked), settings_.discovery_timeout);
    const bool found = bounded.ok;
    std::string failure = std::move(bounded.failure);
    if (found) {
      append(step.devices, std::move(bounded.devices));
      continue;
    }
    ++step.failed;
    warn(ErrorText::format("Device provider {} failed for {}: {}", PeerText(provider->name()),
                           PeerText(device_type_name(type)), PeerText(failure, kFailureShown)));
  }
  const auto ms = duration_ms(std::chrono::steady_clock::now() - start);
  auto guard = co_await run_stats_->lock.lock();
  // Stands as the last duration after a lone discover_device_type, with the run counts unchanged.
  // In a full run record_run later overwrites it with the time of the whole run.
  run_stats_->value.last_run_duration_ms = ms;
  co_return step;
}

asio::awaitable<QELMResult<std::vector<QELMDevice>>> DeviceDiscoverySystem::discover_device_type(QELMDeviceType type) {
  Step step = co_await type_step(type);
  // Without the first test, a type with no provider would compare 0 with 0 and be an error; it
  // gives an empty list instead. With three asked and two failed, the third one's devices are
  // returned.
  if (step.asked > 0 && step.failed == step.asked)
    co_return fail(QELMError::device_error("every device provider failed for " + PeerText(device_type_name(type))));
  co_return std::move(step.devices);
}

asio::awaitable<DeviceDiscoverySystem::Step> DeviceDiscoverySystem::plugin_step() {
  // Lock order: manager, enabled set, plugin map. All three are held shared until the last plugin
  // has answered or timed out, so the names and entries walked below can't change, and registering
  // or enabling waits for the step to end.
  auto manager_guard = co_await plugin_manager_->lock.lock_shared();
  DiscoveryPluginManager& manager = plugin_manager_->manager;
  auto enabled_guard = co_await manager.enabled_->lock.lock_shared();
  auto plugins_guard = co_await manager.plugins_->lock.lock_shared();
  Step step;
  for (const auto& name : manager.enabled_->names) {
    auto it = manager.plugins_->map.find(name);
    if (it == manager.plugins_->map.end()) continue;
    const DiscoveryPluginEntry& entry = it->second;
    {
      // Held just for the assignment, not across the discovery, so that plugin_status can report
      // Running meanwhile.
      auto guard = co_await entry.status->lock.lock();
      entry.status->value = PluginStatus{PluginStatus::State::Running, {}};
    }
    ++step.asked;
    std::string failure;
    auto asked = ask_plugin(entry.plugin, host_info_);
    auto bounded = co_await within<PluginOutcome>(std::move(asked), settings_.discovery_timeout);
    const bool found = bounded.ok;
    failure = std::move(bounded.failure);
    {
      auto guard = co_await entry.status->lock.lock();
      // The status keeps the whole failure text; it is copied because the warning below still
      // needs it and cuts it to kFailureShown.
      entry.status->value =
          found ? PluginStatus{PluginStatus::State::Ready, {}} : PluginStatus{PluginStatus::State::Failed, failure};
    }
    if (found) {
      append(step.devices, std::move(bounded.devices));
      continue;
    }
    ++step.failed;
    warn(ErrorText::format("Discovery plugin {} failed: {}", PeerText(name), PeerText(failure, kFailureShown)));
  }
  co_return step;
}

asio::awaitable<std::vector<QELMDevice>> DeviceDiscoverySystem::run_plugins() {
  Step step = co_await plugin_step();
  co_return std::move(step.devices);
}

asio::awaitable<std::vector<QELMDevice>> DeviceDiscoverySystem::mock_devices() {
  std::vector<QELMDevice> devices;
  const HostInfo& host = *host_info_;
  // Bytes to units of 2^30: 17,179,869,184 bytes become 16.0, shown below as "Mock Memory (16.00
  // GB)".
  const double memory = static_cast<double>(host.total_memory_bytes) / 1073741824.0;
  auto add = [&](std::string name, QELMDeviceType type, QELMDeviceCapabilities caps) {
    QELMDevice device = QELMDevice(std::move(name), type).with_capabilities(std::move(caps));
    // The tag is what tells these devices apart from discovered ones once they are in a result or
    // the cache.
    device.add_tag(std::string(kMockTag));
    devices.push_back(std::move(device));
  };
  if (settings_.discover_cpu) {
    QELMDeviceCapabilities caps;
    caps.compute_units = host.cpu_count;
    caps.memory_gb = memory;
    add("Mock CPU (" + std::to_string(host.cpu_count) + " cores)", QELMDeviceType::CPU, std::move(caps));
  }
  if (settings_.discover_memory) {
    QELMDeviceCapabilities caps;
    caps.compute_units = 0;
    caps.memory_gb = memory;
    char amount[400];
    std::snprintf(amount, sizeof amount, "%.2f", memory);
    add("Mock Memory (" + std::string(amount) + " GB)", QELMDeviceType::Memory, std::move(caps));
  }
  if (settings_.discover_network) {
    QELMDeviceCapabilities caps;
    caps.bandwidth_gbps = 1.0;
    add("Mock Loopback Interface", QELMDeviceType::Network, std::move(caps));
  }
  co_return devices;
}

asio::awaitable<void> DeviceDiscoverySystem::record_run(std::chrono::nanoseconds duration, std::uint64_t device_count,
                                                        std::uint64_t type_steps, std::uint64_t plugin_batches,
                                                        bool failed) {
  const auto ms = duration_ms(duration);
  auto guard = co_await run_stats_->lock.lock();
  DiscoveryRunStats& s = run_stats_->value;
  s.last_run_duration_ms = ms;
  s.total_runs += 1;
  if (failed)
    s.failed_runs += 1;
  else
    s.successful_runs += 1;
  s.total_devices_discovered += device_count;
  // The count is raised before this line, so n is at least 1 and the division holds. The average
  // is carried on without storing past runs: at 100 ms after two runs, a third of 400 ms gives (2
  // * 100 + 400) / 3 = 200.
  const double n = static_cast<double>(s.total_runs);
  s.average_run_duration_ms = ((n - 1.0) * s.average_run_duration_ms + static_cast<double>(ms)) / n;
  s.last_run_type_steps = type_steps;
  s.last_run_plugin_batches = plugin_batches;
}

asio::awaitable<QELMResult<std::vector<QELMDevice>>> DeviceDiscoverySystem::run_device_discovery() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<QELMDevice> devices;
  std::uint64_t type_steps = 0;
  std::uint64_t plugin_batches = 0;
  std::uint64_t asked = 0;
  std::uint64_t failed = 0;
  for (std::uint8_t i = 0; i < 6; ++i) {
    const QELMDeviceType type = kTypeStepOrder[i];
    if (!type_step_enabled(settings_, type)) continue;
    Step step = co_await type_step(type);
    asked += step.asked;
    failed += step.failed;
    // A step counts unless every provider asked failed; one with nobody to ask counts as well.
    if (step.asked == 0 || step.failed < step.asked) {
      append(devices, std::move(step.devices));
      ++type_steps;
    }
  }
  if (settings_.use_plugins) {
    Step step = co_await plugin_step();
    asked += step.asked;
    failed += step.failed;
    if (!step.devices.empty()) {
      append(devices, std::move(step.devices));
      // Set when the plugins brought at least one device, so it is 0 or 1 however many plugins
      // ran.
      plugin_batches = 1;
    }
  }
  // Comes after the plugins, so that their devices also prevent mocks, and before the count, so
  // that mocks are recorded and cached like the rest.
  if (settings_.mock_when_empty && devices.empty()) devices = co_await mock_devices();
  // Arguments of an await are named first (g++ 12).
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
  const std::uint64_t count = devices.size();
  // Failed means that something was asked and nothing succeeded: 3 of 3 is a failed run, 2 of 3 or
  // 0 of 0 a successful one. Mocks don't change this, and the caller gets the list either way.
  const bool run_failed = asked > 0 && failed == asked;
  co_await record_run(elapsed, count, type_steps, plugin_batches, run_failed);
  {
    auto cache_guard = co_await device_cache_->lock.lock();
    cache_all(device_cache_->devices, devices);
  }
  co_return devices;
}

asio::awaitable<DiscoveryRunStats> DeviceDiscoverySystem::run_stats() {
  auto guard = co_await run_stats_->lock.lock_shared();
  co_return run_stats_->value;
}

asio::awaitable<std::map<std::string, QELMDevice>> DeviceDiscoverySystem::device_cache() {
  auto guard = co_await device_cache_->lock.lock_shared();
  co_return device_cache_->devices;
}

QELMResult<std::vector<QELMDevice>> DiscoverySystemSource::gather() {
  // The runtime ends with the run: discoveries abandoned at their timeout
  // must not hold the caller.
  ErrorText cause;
  auto ctx = detail::make_io_context(cause);
  if (!ctx) return fail(QELMError::other(kRuntimeCreateFailedPrefix + cause));
  std::optional<QELMResult<std::vector<QELMDevice>>> result;
  std::exception_ptr fault;
  {
    // The scope refers to the context, so it sits in a block that closes before the context is
    // destroyed.
    CurrentRuntimeScope scope(*ctx);
    asio::io_context& io = *ctx;
    asio::co_spawn(io, system_->run_device_discovery(),
                   [&](std::exception_ptr e, QELMResult<std::vector<QELMDevice>> r) {
                     if (e)
                       fault = e;
                     else
                       result.emplace(std::move(r));
                     // Abandoned discoveries may still have work pending, which would keep run()
                     // from returning; stop() ends it once the result is stored.
                     io.stop();
                   });
    try {
      io.run();
    } catch (...) {
      fault = std::current_exception();
    }
  }
  // Destroys the context together with the handlers and suspended coroutines left in it, while the
  // locals captured by reference above still exist.
  ctx.reset();
  // The result is also missing if the loop ran out of work before the discovery completed, in
  // which case fault is null.
  if (fault || !result) return fail(detail::internal_fault_error(fault));
  return std::move(*result);
}

}  // namespace qelm
