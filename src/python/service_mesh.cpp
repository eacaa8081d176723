// Python classes of the service mesh: the mesh and its configuration, the
// endpoint and instance records with their status enumerations, the
// statistics record and the discovery record.
//
// Nothing here waits: the registry and the cache are read and changed under
// their locks on the calling thread, with no runtime.

#include "service_mesh/service_mesh.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/traffic.hpp"

// These types are used by class blocks that stand before their own: the mesh constructor takes the
// configuration, and the record getters return the two status enumerations. A type newly used that
// way needs a line here too.
QELM_PY_DECLARE(qelm::QELMServiceMeshConfig)
QELM_PY_DECLARE(qelm::QELMServiceEndpoint)
QELM_PY_DECLARE(qelm::QELMServiceHealthStatus)
QELM_PY_DECLARE(qelm::QELMServiceStatus)

namespace {

namespace py = qelm::py;
using qelm::QELMServiceEndpoint;
using qelm::QELMServiceInstance;
using qelm::QELMServiceMesh;
using qelm::QELMServiceMeshConfig;
using qelm::QELMServiceMeshStats;

// Each prefix goes in front of the error's own text, so a reason "x" reads "Failed to register
// service: x" in Python. The views point at string literals, which live as long as the program, so
// a registration may keep them.
constexpr std::string_view kRegisterFailed = "Failed to register service: ";
constexpr std::string_view kDiscoverFailed = "Failed to discover service: ";

// ---- QELMServiceMesh ----

// Python gives no metadata.
qelm::QELMResult<void> register_service(const QELMServiceMesh& m, std::string_view service_name,
                                        std::string_view endpoint, std::uint32_t weight) {
  // The result is handed on untouched. Turning a failure into an exception with its prefix is left
  // to the registration of this function below.
  return m.register_service(service_name, endpoint, weight);
}
// A health update for an endpoint the registry does not hold changes nothing and raises nothing.
void update_service_health(const QELMServiceMesh& m, std::string_view service_name, std::string_view endpoint,
                           bool is_healthy) {
  (void)m.update_service_health(service_name, endpoint, is_healthy);
}

// ---- records ----

QELMServiceEndpoint make_endpoint(std::string service_name, std::string endpoint, std::uint32_t weight) {
  // Starting from a default record leaves the members not named here, such as the health status,
  // at the struct's own defaults. The record stands alone: making one registers nothing with a
  // mesh.
  QELMServiceEndpoint e;
  e.service_name = std::move(service_name);
  e.endpoint = std::move(endpoint);
  e.weight = weight;
  return e;
}

// Works like make_endpoint: the status is no parameter and keeps the struct's default. The port
// type limits the value to 0 through 65535.
QELMServiceInstance make_instance(std::string id, std::string service_name, std::string host, std::uint16_t port) {
  QELMServiceInstance i;
  i.id = std::move(id);
  i.service_name = std::move(service_name);
  i.host = std::move(host);
  i.port = port;
  return i;
}

}  // namespace

QELM_PY_CLASS(QELMServiceMesh, qelm::QELMServiceMesh) {
  // The mesh is destroyed with the interpreter lock released, so nothing its destructor reaches
  // may touch a Python object.
  c.destroyed_without_lock();
  c.doc("The service mesh: a registry of service endpoints, discovery of their healthy endpoints and health checks.");
  // The configuration has no default here, so a script passes one explicitly, as in
  // QELMServiceMesh(QELMServiceMeshConfig()).
  c.constructor<&py::construct<QELMServiceMesh, QELMServiceMeshConfig>>({"config"});
  c.method<&QELMServiceMesh::config>("get_config", {}, "Get the service mesh configuration");
  c.method<&register_service>("register_service", {"service_name", "endpoint", "weight"},
                              py::error_prefix(kRegisterFailed), "Register a service from Python");
  c.method<&QELMServiceMesh::discover_service>("discover_service", {"service_name"}, py::error_prefix(kDiscoverFailed),
                                               "Discover services from Python");
  // There is no error prefix because the wrapper returns void and drops the registry's answer. A
  // script that must know whether the endpoint exists has to look it up itself.
  c.method<&update_service_health>("update_service_health", {"service_name", "endpoint", "is_healthy"},
                                   "Update service health from Python");
}

QELM_PY_CLASS(QELMServiceMeshConfig, qelm::QELMServiceMeshConfig) {
  c.doc(
      "Configuration for the service mesh.\n\n"
      "This struct defines the configuration options for the service mesh, including service discovery,\n"
      "health checking, traffic management, circuit breaking, and load balancing settings.");
  // No option is registered as a member, so a configuration made in Python carries the struct's
  // defaults and serves as an argument for the mesh constructor.
  c.constructor<&py::construct<QELMServiceMeshConfig>>({});
}

// The empty body gives the class a name in Python but registers no constructor and no members.
QELM_PY_CLASS(QELMServiceDiscovery, qelm::QELMServiceDiscovery) {}

QELM_PY_CLASS(QELMServiceInstance, qelm::QELMServiceInstance) {
  c.constructor<&make_instance>({"id", "service_name", "host", "port"});
  using I = QELMServiceInstance;
  // Getters without setters make the instance read-only in Python. Its first four values are fixed
  // by the constructor.
  c.getter<&I::id>("id");
  c.getter<&I::service_name>("service_name");
  c.getter<&I::host>("host");
  c.getter<&I::port>("port");
  c.getter<&I::status>("status");
}

QELM_PY_CLASS(QELMServiceStatus, qelm::QELMServiceStatus) {
  using S = qelm::QELMServiceStatus;
  // The strings are the names scripts see. Renaming one breaks scripts even when the C++
  // enumerator stays the same.
  c.enum_values({{"Starting", S::Starting},
                 {"Running", S::Running},
                 {"Stopping", S::Stopping},
                 {"Stopped", S::Stopped},
                 {"Unhealthy", S::Unhealthy}});
}

QELM_PY_CLASS(QELMServiceMeshStats, qelm::QELMServiceMeshStats) {
  c.doc("Service mesh statistics.");
  using S = QELMServiceMeshStats;
  // An object made this way holds the struct's initial values and is tied to no mesh.
  c.constructor<&py::construct<S>>({});
  c.getter<&S::total_services>("total_services");
  c.getter<&S::total_endpoints>("total_endpoints");
  c.getter<&S::healthy_endpoints>("healthy_endpoints");
  c.getter<&S::unhealthy_endpoints>("unhealthy_endpoints");
}

QELM_PY_CLASS(QELMServiceEndpoint, qelm::QELMServiceEndpoint) {
  c.doc(
      "Service endpoint representation.\n\n"
      "This struct represents a service endpoint with its name, URL, weight, metadata, health status,\n"
      "and last health check time.");
  c.constructor<&make_endpoint>({"service_name", "endpoint", "weight"});
  using E = QELMServiceEndpoint;
  c.getter<&E::service_name>("service_name");
  c.getter<&E::endpoint>("endpoint");
  c.getter<&E::weight>("weight");
  // The health status can be read but is not a constructor argument, so a script cannot choose it
  // for a record it makes.
  c.getter<&E::health_status>("health_status");
}

QELM_PY_CLASS(QELMServiceHealthStatus, qelm::QELMServiceHealthStatus) {
  using S = qelm::QELMServiceHealthStatus;
  c.doc(
      "Service health status enum.\n\n"
      "This enum defines the possible health statuses for a service endpoint.");
  // Unknown is a state apart from Unhealthy. update_service_health takes a bool, so a script can
  // report one of two outcomes and has no way to pass Unknown.
  c.enum_values({{"Healthy", S::Healthy}, {"Unhealthy", S::Unhealthy}, {"Unknown", S::Unknown}});
}
