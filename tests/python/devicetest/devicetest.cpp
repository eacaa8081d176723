// Test extension: a device controller whose clock the test sets, whose
// discovery is scripted (or the system probe until a script is given), or
// goes through a discovery system whose providers hand out the devices the
// test gives, and whose health readings are scripted, with register_device.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "device/discovery/discovery_system.hpp"
#include "device/discovery/system_probe.hpp"
#include "python/device_glue.hpp"

namespace py = qelm::py;
namespace pd = qelm::pydevice;
using qelm::DeviceTime;

namespace {

// Starts at a given time; moves only when told to, or by a pause.
class SetClock final : public qelm::DeviceClock {
 public:
  explicit SetClock(std::int64_t ns) : now_(std::chrono::nanoseconds(ns)) {}
  DeviceTime now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Does not sleep. It records the length and moves the time forward, so code that waits sees the
  // wait as over at once. From 1000, a pause of 500 ns leaves the clock at 1500 and adds 500 to
  // the list.
  void pause(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(d.count());
    now_ += std::chrono::duration_cast<DeviceTime::duration>(d);
  }
  // Moves the time like a pause but leaves no entry in pauses_, so the list holds only waits asked
  // for through pause().
  void advance(std::int64_t ns) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::nanoseconds(ns);
  }
  std::int64_t now_ns() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now_.time_since_epoch()).count();
  }
  // Returns a copy taken under the lock, so the caller can go through it while further pauses are
  // added.
  std::vector<std::int64_t> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  DeviceTime now_;
  std::vector<std::int64_t> pauses_;
};

// Each gather takes the next scripted outcome: devices, or an error text
// (a DeviceError). An empty script gathers nothing; no script at all runs
// the system probe.
class ScriptedSource final : public qelm::DeviceDiscoverySource {
 public:
  explicit ScriptedSource(std::shared_ptr<qelm::DeviceClock> clock) : probe_(std::move(clock)) {}
  qelm::QELMResult<std::vector<qelm::QELMDevice>> gather() override {
    std::lock_guard lock(mutex_);
    // The flag, not an empty queue, decides whether the probe runs. Once a script has been set the
    // probe is not used again, even after the outcomes run out. Probe runs are not counted in
    // gathers_.
    if (!scripted_) return probe_.gather();
    // Counted before the queue is looked at, so gathers past the end of the script count too. With
    // two outcomes and three gathers the count is 3 and the third result is empty.
    ++gathers_;
    if (outcomes_.empty()) return std::vector<qelm::QELMDevice>{};
    // The outcome is moved out first because pop_front destroys the element.
    auto next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (auto* text = std::get_if<std::string>(&next))
      return qelm::fail(qelm::QELMError::device_error(qelm::PeerText(*text, 1 << 20)));
    return std::get<std::vector<qelm::QELMDevice>>(std::move(next));
  }
  // Replaces whatever outcomes were left over; it does not append. gathers_ keeps its value, so a
  // test that scripts twice must compare counts against an earlier reading.
  void script(std::deque<std::variant<std::vector<qelm::QELMDevice>, std::string>> outcomes) {
    std::lock_guard lock(mutex_);
    scripted_ = true;
    outcomes_ = std::move(outcomes);
  }
  int gathers() {
    std::lock_guard lock(mutex_);
    return gathers_;
  }

 private:
  std::mutex mutex_;
  qelm::SystemProbeSource probe_;
  // Tells "never scripted" apart from "script used up", which an empty outcomes_ alone cannot do.
  bool scripted_ = false;
  int gathers_ = 0;
  std::deque<std::variant<std::vector<qelm::QELMDevice>, std::string>> outcomes_;
};

// Hands out copies of the devices of its type that the test gave, ids kept.
class KeepingProvider final : public qelm::DeviceProvider {
 public:
  explicit KeepingProvider(qelm::QELMDeviceType type) : type_(type) {}
  std::string name() const override { return "keeping " + std::string(qelm::device_type_name(type_)); }
  std::vector<qelm::QELMDeviceType> supported_device_types() const override { return {type_}; }
  std::string description() const override { return "the test's devices"; }
  bool is_available(const qelm::HostInfo&) const override { return true; }
  qelm::asio::awaitable<qelm::ProviderOutcome> discover(const qelm::HostInfo&) override {
    std::lock_guard lock(mutex_);
    // Copies the list, so it is still there for the next discovery. There is no co_await while the
    // lock is held, so the coroutine cannot be suspended with the mutex taken.
    co_return devices_;
  }
  // Replaces the earlier list, so an empty vector clears this provider.
  void provide(std::vector<qelm::QELMDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }

 private:
  qelm::QELMDeviceType type_;
  std::mutex mutex_;
  std::vector<qelm::QELMDevice> devices_;
};

// A discovery system with every switch on, a keeping provider for each type
// it asks for, and host facts of 8 processors and 16 GiB.
class SystemSource final : public qelm::DeviceDiscoverySource {
 public:
  explicit SystemSource(bool mock_when_empty) {
    qelm::DiscoverySettings settings;
    // Only this switch comes from the caller; the other settings keep their defaults.
    settings.mock_when_empty = mock_when_empty;
    auto system = std::make_shared<qelm::DeviceDiscoverySystem>(settings, qelm::HostInfo{8, 17179869184ULL});
    for (auto type : {qelm::QELMDeviceType::CPU, qelm::QELMDeviceType::Memory, qelm::QELMDeviceType::Storage,
                      qelm::QELMDeviceType::Network, qelm::QELMDeviceType::GPU, qelm::QELMDeviceType::Sensor}) {
      auto provider = std::make_shared<KeepingProvider>(type);
      // The registry and providers_ share the same object. That is how a later provide() reaches
      // the provider the system already uses.
      providers_.push_back(provider);
      // The pointers are parameters, not captures. A coroutine keeps its parameters in its own
      // frame, whereas captures live in the lambda object and are lost when that goes.
      auto add = [](std::shared_ptr<qelm::DeviceDiscoverySystem> s,
                    std::shared_ptr<KeepingProvider> p) -> qelm::asio::awaitable<qelm::QELMResult<bool>> {
        co_await s->provider_registry().register_provider(std::move(p));
        co_return true;
      };
      (void)qelm::fresh_runtime_block_on(add(system, provider));
    }
    // The system is handed over last, after each registration has been run to its end, so the
    // source starts with its six providers in place.
    source_ = std::make_unique<qelm::DiscoverySystemSource>(std::move(system));
  }
  qelm::QELMResult<std::vector<qelm::QELMDevice>> gather() override { return source_->gather(); }
  // Splits the devices by type among the providers. For two CPU devices and one GPU device, the
  // CPU provider gets two, the GPU provider one and the other four an empty list. A device of a
  // type outside the six is dropped.
  void provide(const std::vector<qelm::QELMDevice>& devices) {
    for (auto& provider : providers_) {
      // Each KeepingProvider supports exactly one type, so front() is that type.
      const auto type = provider->supported_device_types().front();
      std::vector<qelm::QELMDevice> mine;
      for (const auto& d : devices)
        if (d.device_type() == type) mine.push_back(d);
      // Called even when nothing matched, so that devices from an earlier call do not linger.
      provider->provide(std::move(mine));
    }
  }

 private:
  std::vector<std::shared_ptr<KeepingProvider>> providers_;
  std::unique_ptr<qelm::DiscoverySystemSource> source_;
};

// Health readings looked up by device id. Unlike a scripted discovery outcome, a reading is not
// used up: it is returned on each read until set() replaces it.
class ScriptedReadings final : public qelm::DeviceHealthSource {
 public:
  std::optional<qelm::QELMDeviceHealthMetrics> read(const qelm::QELMDevice& device) override {
    std::lock_guard lock(mutex_);
    auto it = readings_.find(device.id());
    // No value means that no reading was set for this id, which differs from a reading whose
    // numbers are zero.
    if (it == readings_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string id, qelm::QELMDeviceHealthMetrics m) {
    std::lock_guard lock(mutex_);
    // insert_or_assign overwrites an existing entry; plain insert would keep the old reading.
    readings_.insert_or_assign(std::move(id), m);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, qelm::QELMDeviceHealthMetrics> readings_;
};

// Shares ownership of the clock between the Python object and the controllers made from it.
// Advancing it from the test moves the time those controllers see, and the clock outlives the
// handle while a controller still uses it.
struct ClockHandle {
  std::shared_ptr<SetClock> clock;
};

ClockHandle new_clock(std::int64_t start_ns) { return ClockHandle{std::make_shared<SetClock>(start_ns)}; }
std::int64_t clock_now(const ClockHandle& c) { return c.clock->now_ns(); }
void clock_advance(const ClockHandle& c, std::int64_t ns) { c.clock->advance(ns); }
std::vector<std::int64_t> clock_pauses(const ClockHandle& c) { return c.clock->pauses(); }

// The controller and the source's probe get the same clock, so both follow the time the test sets.
// Discovery uses the system probe until script_discovery is called.
qelm::QELMDeviceController new_controller(const ClockHandle& clock) {
  qelm::DeviceControllerOptions options;
  options.clock = clock.clock;
  options.discovery_source = std::make_shared<ScriptedSource>(clock.clock);
  options.health_source = std::make_shared<ScriptedReadings>();
  return qelm::QELMDeviceController(std::move(options));
}

qelm::QELMDeviceController with_discovery_system(const ClockHandle& clock, std::vector<qelm::QELMDevice> devices,
                                                 bool mock_when_empty) {
  auto source = std::make_shared<SystemSource>(mock_when_empty);
  // Devices are handed to the providers before the controller exists, so even its first gather can
  // find them.
  source->provide(devices);
  qelm::DeviceControllerOptions options;
  options.clock = clock.clock;
  options.discovery_source = std::move(source);
  options.health_source = std::make_shared<ScriptedReadings>();
  return qelm::QELMDeviceController(std::move(options));
}

template <class Source>
py::PyResult<Source*> source_of(const qelm::QELMDeviceController& c) {
  // A controller is built with either a ScriptedSource or a SystemSource, and the cast finds out
  // which. Calling gathers on one made by with_discovery_system therefore raises TypeError. The
  // returned pointer is borrowed and is good only while the controller keeps its source.
  auto* source = dynamic_cast<Source*>(c.discovery_source().get());
  if (!source) return py::raise(PyExc_TypeError, "this controller's discovery is not of that kind");
  return source;
}

py::PyResult<void> provide(const qelm::QELMDeviceController& c, std::vector<qelm::QELMDevice> devices) {
  auto source = source_of<SystemSource>(c);
  if (!source) return py::error_set();
  (*source)->provide(devices);
  return {};
}

void register_device(qelm::QELMDeviceController& c, qelm::QELMDevice device, std::string location) {
  c.register_device(std::move(device), std::move(location));
}

// `outcomes`: each a list of devices or an error text.
py::PyResult<void> script_discovery(const qelm::QELMDeviceController& c, std::vector<py::PyRef> outcomes) {
  // The whole script is converted before the source is touched, so one bad item leaves the
  // previous script in force. The list ["busy", [d], []] means an error, then one device, then
  // none.
  std::deque<std::variant<std::vector<qelm::QELMDevice>, std::string>> script;
  for (auto& o : outcomes) {
    // A str is an error text; anything else must convert to a list of devices.
    if (PyUnicode_Check(o.get())) {
      std::optional<std::string> text;
      if (!py::FromPy<std::string>::extract(o.get(), text)) return py::error_set();
      script.emplace_back(std::move(*text));
      continue;
    }
    std::optional<std::vector<qelm::QELMDevice>> devices;
    if (!py::FromPy<std::vector<qelm::QELMDevice>>::extract(o.get(), devices)) return py::error_set();
    script.emplace_back(std::move(*devices));
  }
  auto source = source_of<ScriptedSource>(c);
  if (!source) return py::error_set();
  (*source)->script(std::move(script));
  return {};
}

py::PyResult<int> gathers(const qelm::QELMDeviceController& c) {
  auto source = source_of<ScriptedSource>(c);
  if (!source) return py::error_set();
  return (*source)->gathers();
}

void set_reading(const qelm::QELMDeviceController& c, std::string device_id, qelm::QELMDeviceHealthMetrics metrics) {
  // The cast is unchecked and relies on new_controller and with_discovery_system both installing
  // ScriptedReadings. Another way of building a controller must do the same.
  static_cast<ScriptedReadings&>(*c.health_source()).set(std::move(device_id), metrics);
}

}  // namespace

QELM_PY_CLASS(QELMDevice, qelm::QELMDevice) { pd::define_device(c); }
QELM_PY_CLASS(QELMDeviceType, qelm::QELMDeviceType) { pd::define_device_type(c); }
QELM_PY_CLASS(QELMDeviceStatus, qelm::QELMDeviceStatus) { pd::define_device_status(c); }
QELM_PY_CLASS(QELMDeviceCapabilities, qelm::QELMDeviceCapabilities) { pd::define_capabilities(c); }
QELM_PY_CLASS(QELMDeviceHealthMetrics, qelm::QELMDeviceHealthMetrics) { pd::define_health_metrics(c); }
QELM_PY_CLASS(QELMDeviceControlConfig, qelm::QELMDeviceControlConfig) { pd::define_control_config(c); }
QELM_PY_CLASS(QELMDiscoveryResult, qelm::QELMDiscoveryResult) { pd::define_discovery_result(c); }

// There is no setter for an absolute time: the clock starts at start_ns and moves by advance or by
// pauses.
QELM_PY_CLASS(Clock, ClockHandle) {
  c.doc("A clock set by the test, in nanoseconds since the epoch; pauses advance it.");
  c.constructor<&new_clock>({"start_ns"});
  c.method<&clock_now>("now");
  c.method<&clock_advance>("advance", {"ns"});
  c.method<&clock_pauses>("pauses", {}, "The pauses taken, in nanoseconds.");
}

QELM_PY_CLASS(Controller, qelm::QELMDeviceController) {
  c.destroyed_without_lock();
  c.doc("A device controller on a set clock with scripted discovery and readings.");
  c.constructor<&new_controller>({"clock"});
  // Defines the shared controller methods; the ones added below let a test feed the controller and
  // look at its sources.
  pd::define_controller_methods(c);
  c.static_method<&with_discovery_system>(
      "with_discovery_system", {"clock", "devices", py::arg("mock_when_empty", false)},
      "A controller gathering through a discovery system whose providers hand out copies of `devices`.");
  // Works only on a controller from with_discovery_system; script_discovery and gathers work only
  // on one from the constructor. The wrong kind raises TypeError.
  c.method<&provide>("provide", {"devices"}, "What the discovery system's providers hand out from now on.");
  c.method<&register_device>("register_device", {"device", "location"});
  c.method<&script_discovery>("script_discovery", {"outcomes"});
  c.method<&gathers>("gathers", {}, "Scripted gathers so far.");
  c.method<&set_reading>("set_reading", {"device_id", "metrics"});
}

namespace {
qelm::DeviceScanResult new_scan(std::string device_id, std::string device_name,
                                qelm::KeyedMap<std::string> device_info) {
  // The braces fill the fields by position, so the order here must follow the declaration of
  // DeviceScanResult.
  return {std::move(device_id), std::move(device_name), std::move(device_info)};
}
}  // namespace

QELM_PY_CLASS(DeviceScanResult, qelm::DeviceScanResult) {
  c.doc("A scan result with its id, name and info.");
  c.constructor<&new_scan>({"device_id", "device_name", "device_info"});
}

// No constructor is declared and the fields are read-only, so Python code can inspect these
// figures but not set them.
QELM_PY_CLASS(DiscoveryStats, qelm::DiscoveryStats) {
  using S = qelm::DiscoveryStats;
  c.doc("Discovery statistics, readable.");
  c.readonly_field<&S::total_attempts>("total_attempts");
  c.readonly_field<&S::successful_discoveries>("successful_discoveries");
  c.readonly_field<&S::success_rate>("success_rate");
  c.readonly_field<&S::average_confidence>("average_confidence");
}

QELM_PY_CLASS(QELMDeviceDiscoveryEngine, qelm::QELMDeviceDiscoveryEngine) {
  c.destroyed_without_lock();
  pd::define_discovery_engine(c);
}

namespace {
// Lists the twelve classes registered above by their Python names; a class added there needs its
// name here too.
constexpr const char* kTop[] = {"QELMDevice",
                                "QELMDeviceType",
                                "QELMDeviceStatus",
                                "QELMDeviceCapabilities",
                                "QELMDeviceHealthMetrics",
                                "QELMDeviceControlConfig",
                                "QELMDiscoveryResult",
                                "Clock",
                                "Controller",
                                "DeviceScanResult",
                                "DiscoveryStats",
                                "QELMDeviceDiscoveryEngine"};
PyModuleDef devicetest_module = {PyModuleDef_HEAD_INIT, "qelm_devicetest", "Device test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_devicetest(void) {
  // Built once, on the first call, and kept for the life of the process.
  static py::ExtensionModule module(devicetest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
