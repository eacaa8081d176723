// Python classes of device control: the device model, the controller, the
// configuration classes, the control module and the discovery result.

#include "device/config.hpp"
#include "python/device_glue.hpp"

// Describes the Python classes of device control, one body per class, each filling the builder
// `c`. Classes whose members the test extension also needs get them from the define_* templates in
// device_glue.hpp, so a change to those methods belongs there. The module, the controller's
// constructors, two plain configurations and the network device info are spelled out here.
QELM_PY_DECLARE(qelm::QELMDeviceControlConfig)

namespace {

namespace pd = qelm::pydevice;
namespace py = qelm::py;

using qelm::QELMNetworkDeviceInfo;

}  // namespace

// No constructor is bound, unlike for the configuration classes; get_config is the one method.
QELM_PY_CLASS(QELMDeviceControlModule, qelm::QELMDeviceControlModule) {
  c.doc(
      "Main device control module for QELM.\n\n"
      "This module provides comprehensive smart device control functionality, including device discovery,\n"
      "control, and resource scheduling. It manages devices and their resources across distributed environments.");
  c.method<&qelm::QELMDeviceControlModule::get_config>("get_config");
}

QELM_PY_CLASS(QELMDevice, qelm::QELMDevice) { pd::define_device(c); }
QELM_PY_CLASS(QELMDeviceType, qelm::QELMDeviceType) { pd::define_device_type(c); }
QELM_PY_CLASS(QELMDeviceStatus, qelm::QELMDeviceStatus) { pd::define_device_status(c); }
QELM_PY_CLASS(QELMDeviceCapabilities, qelm::QELMDeviceCapabilities) { pd::define_capabilities(c); }
QELM_PY_CLASS(QELMDeviceHealthMetrics, qelm::QELMDeviceHealthMetrics) { pd::define_health_metrics(c); }

QELM_PY_CLASS(QELMDeviceController, qelm::QELMDeviceController) {
  c.doc("Device controller - manages device lifecycle and state");
  // default_controller is bound to the same function as the constructor, so the two cannot drift
  // apart.
  c.constructor<&py::construct<qelm::QELMDeviceController>>({});
  c.static_method<&py::construct<qelm::QELMDeviceController>>("default_controller");
  // Only the methods are shared: the test extension makes its controller with a set clock and
  // scripted sources, so construction stays outside the template.
  pd::define_controller_methods(c);
}

QELM_PY_CLASS(QELMDeviceConfig, qelm::QELMDeviceConfig) {
  c.doc("Configuration for device module");
  c.constructor<&py::construct<qelm::QELMDeviceConfig>>({});
  c.static_method<&py::construct<qelm::QELMDeviceConfig>>("default_config");
}

QELM_PY_CLASS(QELMDeviceControlConfig, qelm::QELMDeviceControlConfig) { pd::define_control_config(c); }

QELM_PY_CLASS(QELMDeviceSchedulingConfig, qelm::QELMDeviceSchedulingConfig) {
  c.doc(
      "Scheduling configuration for device control module\n\n"
      "This configuration contains scheduling and resource management settings\n"
      "for device control operations.");
  c.constructor<&py::construct<qelm::QELMDeviceSchedulingConfig>>({});
  c.static_method<&py::construct<qelm::QELMDeviceSchedulingConfig>>("default_config");
}

QELM_PY_CLASS(QELMNetworkDeviceInfo, qelm::QELMNetworkDeviceInfo) {
  c.doc("Network device information for remote device discovery");
  // The device type is a plain string here, not a QELMDeviceType. One constant serves both
  // bindings below, which keeps their parameters the same.
  constexpr auto kMake = &py::construct<QELMNetworkDeviceInfo, std::string, std::string, std::string>;
  c.constructor<kMake>({"id", "device_type", "source"});
  // Despite its name this takes the same three arguments as the constructor, and none has a
  // default.
  c.static_method<kMake>("default_info", {"id", "device_type", "source"});
}

QELM_PY_CLASS(QELMDiscoveryResult, qelm::QELMDiscoveryResult) { pd::define_discovery_result(c); }
