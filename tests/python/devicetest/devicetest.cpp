// Test extension: a device controller whose clock the test sets, whose
// discovery is scripted (or the system probe until a script is given) and
// whose health readings are scripted, with register_device.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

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
  void pause(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(d.count());
    now_ += std::chrono::duration_cast<DeviceTime::duration>(d);
  }
  void advance(std::int64_t ns) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::nanoseconds(ns);
  }
  std::int64_t now_ns() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now_.time_since_epoch()).count();
  }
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
    if (!scripted_) return probe_.gather();
    ++gathers_;
    if (outcomes_.empty()) return std::vector<qelm::QELMDevice>{};
    auto next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (auto* text = std::get_if<std::string>(&next)) return qelm::fail(qelm::QELMError::device_error(*text));
    return std::get<std::vector<qelm::QELMDevice>>(std::move(next));
  }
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
  bool scripted_ = false;
  int gathers_ = 0;
  std::deque<std::variant<std::vector<qelm::QELMDevice>, std::string>> outcomes_;
};

class ScriptedReadings final : public qelm::DeviceHealthSource {
 public:
  std::optional<qelm::QELMDeviceHealthMetrics> read(const qelm::QELMDevice& device) override {
    std::lock_guard lock(mutex_);
    auto it = readings_.find(device.id());
    if (it == readings_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string id, qelm::QELMDeviceHealthMetrics m) {
    std::lock_guard lock(mutex_);
    readings_.insert_or_assign(std::move(id), m);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, qelm::QELMDeviceHealthMetrics> readings_;
};

struct ClockHandle {
  std::shared_ptr<SetClock> clock;
};

ClockHandle new_clock(std::int64_t start_ns) { return ClockHandle{std::make_shared<SetClock>(start_ns)}; }
std::int64_t clock_now(const ClockHandle& c) { return c.clock->now_ns(); }
void clock_advance(const ClockHandle& c, std::int64_t ns) { c.clock->advance(ns); }
std::vector<std::int64_t> clock_pauses(const ClockHandle& c) { return c.clock->pauses(); }

qelm::QELMDeviceController new_controller(const ClockHandle& clock) {
  qelm::DeviceControllerOptions options;
  options.clock = clock.clock;
  options.discovery_source = std::make_shared<ScriptedSource>(clock.clock);
  options.health_source = std::make_shared<ScriptedReadings>();
  return qelm::QELMDeviceController(std::move(options));
}

ScriptedSource& source_of(const qelm::QELMDeviceController& c) {
  return static_cast<ScriptedSource&>(*c.discovery_source());
}

void register_device(qelm::QELMDeviceController& c, qelm::QELMDevice device, std::string location) {
  c.register_device(std::move(device), std::move(location));
}

// `outcomes`: each a list of devices or an error text.
py::PyResult<void> script_discovery(const qelm::QELMDeviceController& c, std::vector<py::PyRef> outcomes) {
  std::deque<std::variant<std::vector<qelm::QELMDevice>, std::string>> script;
  for (auto& o : outcomes) {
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
  source_of(c).script(std::move(script));
  return {};
}

int gathers(const qelm::QELMDeviceController& c) { return source_of(c).gathers(); }

void set_reading(const qelm::QELMDeviceController& c, std::string device_id, qelm::QELMDeviceHealthMetrics metrics) {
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

QELM_PY_CLASS(Clock, ClockHandle) {
  c.doc("A clock set by the test, in nanoseconds since the epoch; pauses advance it.");
  c.constructor<&new_clock>({"start_ns"});
  c.method<&clock_now>("now");
  c.method<&clock_advance>("advance", {"ns"});
  c.method<&clock_pauses>("pauses", {}, "The pauses taken, in nanoseconds.");
}

QELM_PY_CLASS(Controller, qelm::QELMDeviceController) {
  c.doc("A device controller on a set clock with scripted discovery and readings.");
  c.constructor<&new_controller>({"clock"});
  pd::define_controller_methods(c);
  c.method<&register_device>("register_device", {"device", "location"});
  c.method<&script_discovery>("script_discovery", {"outcomes"});
  c.method<&gathers>("gathers", {}, "Scripted gathers so far.");
  c.method<&set_reading>("set_reading", {"device_id", "metrics"});
}

namespace {
qelm::DeviceScanResult new_scan(std::string device_id, std::string device_name,
                                std::unordered_map<std::string, std::string> device_info) {
  return {std::move(device_id), std::move(device_name), std::move(device_info)};
}
}  // namespace

QELM_PY_CLASS(DeviceScanResult, qelm::DeviceScanResult) {
  c.doc("A scan result with its id, name and info.");
  c.constructor<&new_scan>({"device_id", "device_name", "device_info"});
}

QELM_PY_CLASS(DiscoveryStats, qelm::DiscoveryStats) {
  using S = qelm::DiscoveryStats;
  c.doc("Discovery statistics, readable.");
  c.readonly_field<&S::total_attempts>("total_attempts");
  c.readonly_field<&S::successful_discoveries>("successful_discoveries");
  c.readonly_field<&S::success_rate>("success_rate");
  c.readonly_field<&S::average_confidence>("average_confidence");
}

QELM_PY_CLASS(QELMDeviceDiscoveryEngine, qelm::QELMDeviceDiscoveryEngine) { pd::define_discovery_engine(c); }

namespace {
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
  static py::ExtensionModule module(devicetest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
