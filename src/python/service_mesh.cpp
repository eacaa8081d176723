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
using qelm::pytraffic::checked;

constexpr std::string_view kRegisterFailed = "Failed to register service: ";
constexpr std::string_view kDiscoverFailed = "Failed to discover service: ";

// ---- QELMServiceMesh ----

QELMServiceMesh make_mesh(QELMServiceMeshConfig config) { return QELMServiceMesh(std::move(config)); }
QELMServiceMeshConfig mesh_config(const QELMServiceMesh& m) { return m.config(); }
py::PyResult<void> register_service(const QELMServiceMesh& m, std::string_view service_name, std::string_view endpoint,
                                    std::uint32_t weight) {
  return checked(m.register_service(service_name, endpoint, weight), kRegisterFailed);
}
py::PyResult<std::vector<QELMServiceEndpoint>> discover_service(const QELMServiceMesh& m,
                                                                std::string_view service_name) {
  return checked(m.discover_service(service_name), kDiscoverFailed);
}
void update_service_health(const QELMServiceMesh& m, std::string_view service_name, std::string_view endpoint,
                           bool is_healthy) {
  (void)m.update_service_health(service_name, endpoint, is_healthy);
}

QELMServiceMeshConfig make_config() { return {}; }

// ---- records ----

QELMServiceMeshStats make_stats() { return {}; }
std::uint64_t stats_services(const QELMServiceMeshStats& s) { return s.total_services; }
std::uint64_t stats_endpoints(const QELMServiceMeshStats& s) { return s.total_endpoints; }
std::uint64_t stats_healthy(const QELMServiceMeshStats& s) { return s.healthy_endpoints; }
std::uint64_t stats_unhealthy(const QELMServiceMeshStats& s) { return s.unhealthy_endpoints; }

QELMServiceEndpoint make_endpoint(std::string service_name, std::string endpoint, std::uint32_t weight) {
  QELMServiceEndpoint e;
  e.service_name = std::move(service_name);
  e.endpoint = std::move(endpoint);
  e.weight = weight;
  return e;
}
const std::string& endpoint_service(const QELMServiceEndpoint& e) { return e.service_name; }
const std::string& endpoint_text(const QELMServiceEndpoint& e) { return e.endpoint; }
std::uint32_t endpoint_weight(const QELMServiceEndpoint& e) { return e.weight; }
qelm::QELMServiceHealthStatus endpoint_health(const QELMServiceEndpoint& e) { return e.health_status; }

QELMServiceInstance make_instance(std::string id, std::string service_name, std::string host, std::uint16_t port) {
  QELMServiceInstance i;
  i.id = std::move(id);
  i.service_name = std::move(service_name);
  i.host = std::move(host);
  i.port = port;
  return i;
}
const std::string& instance_id(const QELMServiceInstance& i) { return i.id; }
const std::string& instance_service(const QELMServiceInstance& i) { return i.service_name; }
const std::string& instance_host(const QELMServiceInstance& i) { return i.host; }
std::uint16_t instance_port(const QELMServiceInstance& i) { return i.port; }
qelm::QELMServiceStatus instance_status(const QELMServiceInstance& i) { return i.status; }

}  // namespace

QELM_PY_CLASS(QELMServiceMesh, qelm::QELMServiceMesh) {
  c.doc("The service mesh: a registry of service endpoints, discovery of their healthy endpoints and health checks.");
  c.constructor<&make_mesh>({"config"});
  c.method<&mesh_config>("get_config", {}, "Get the service mesh configuration");
  c.method<&register_service>("register_service", {"service_name", "endpoint", "weight"},
                              "Register a service from Python");
  c.method<&discover_service>("discover_service", {"service_name"}, "Discover services from Python");
  c.method<&update_service_health>("update_service_health", {"service_name", "endpoint", "is_healthy"},
                                   "Update service health from Python");
}

QELM_PY_CLASS(QELMServiceMeshConfig, qelm::QELMServiceMeshConfig) {
  c.doc(
      "Configuration for the service mesh.\n\n"
      "This struct defines the configuration options for the service mesh, including service discovery,\n"
      "health checking, traffic management, circuit breaking, and load balancing settings.");
  c.constructor<&make_config>({});
}

QELM_PY_CLASS(QELMServiceDiscovery, qelm::QELMServiceDiscovery) {}

QELM_PY_CLASS(QELMServiceInstance, qelm::QELMServiceInstance) {
  c.constructor<&make_instance>({"id", "service_name", "host", "port"});
  c.getter<&instance_id>("id");
  c.getter<&instance_service>("service_name");
  c.getter<&instance_host>("host");
  c.getter<&instance_port>("port");
  c.getter<&instance_status>("status");
}

QELM_PY_CLASS(QELMServiceStatus, qelm::QELMServiceStatus) {
  using S = qelm::QELMServiceStatus;
  c.enum_values({{"Starting", S::Starting},
                 {"Running", S::Running},
                 {"Stopping", S::Stopping},
                 {"Stopped", S::Stopped},
                 {"Unhealthy", S::Unhealthy}});
}

QELM_PY_CLASS(QELMServiceMeshStats, qelm::QELMServiceMeshStats) {
  c.doc("Service mesh statistics.");
  c.constructor<&make_stats>({});
  c.getter<&stats_services>("total_services");
  c.getter<&stats_endpoints>("total_endpoints");
  c.getter<&stats_healthy>("healthy_endpoints");
  c.getter<&stats_unhealthy>("unhealthy_endpoints");
}

QELM_PY_CLASS(QELMServiceEndpoint, qelm::QELMServiceEndpoint) {
  c.doc(
      "Service endpoint representation.\n\n"
      "This struct represents a service endpoint with its name, URL, weight, metadata, health status,\n"
      "and last health check time.");
  c.constructor<&make_endpoint>({"service_name", "endpoint", "weight"});
  c.getter<&endpoint_service>("service_name");
  c.getter<&endpoint_text>("endpoint");
  c.getter<&endpoint_weight>("weight");
  c.getter<&endpoint_health>("health_status");
}

QELM_PY_CLASS(QELMServiceHealthStatus, qelm::QELMServiceHealthStatus) {
  using S = qelm::QELMServiceHealthStatus;
  c.doc(
      "Service health status enum.\n\n"
      "This enum defines the possible health statuses for a service endpoint.");
  c.enum_values({{"Healthy", S::Healthy}, {"Unhealthy", S::Unhealthy}, {"Unknown", S::Unknown}});
}
