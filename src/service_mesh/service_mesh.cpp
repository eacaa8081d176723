/*
 * Keeps a registry of service endpoints and answers discovery from it through a short-lived cache.
 * Registration appends a record of Unknown health and may start a check on it; a health update
 * sets the record's status and drops the cached list; discovery serves the cached list, or filters
 * the registry anew and caches what it found. The registry and the cache live in one State, each
 * behind its own mutex. An endpoint is therefore discoverable only after an update has marked it
 * Healthy.
 */
#include "service_mesh/service_mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/hash_mix.hpp"

namespace qelm {

namespace {

using Steady = std::chrono::steady_clock;

using TextHash = KeyedStringHash;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The healthy endpoints one discovery found, served until the clock reaches expires_at. An expired
// entry stays in the map until the next successful discovery replaces it or a health update erases
// it.
struct CacheEntry {
  std::vector<QELMServiceEndpoint> endpoints;
  Steady::time_point expires_at;
};

QELMError mesh_error(Words text) { return QELMError::service_mesh(text); }

// The mesh config's timeout replaces whatever probe_timeout the caller's settings carry; the other
// settings pass through. The cast truncates to whole milliseconds: 2,500,000 ns becomes 2 ms.
HealthCheckerSettings checker_settings_for(const QELMServiceMeshConfig& config, HealthCheckerSettings settings) {
  settings.probe_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.health_check_timeout);
  return settings;
}

}  // namespace

// Members are initialised in declaration order, so config must stay ahead of the checker, traffic,
// breaker, discovery and balancer, whose initialisers read it and not the moved-from parameter c.
// Copies of a mesh share one State through the shared_ptr.
struct QELMServiceMesh::State {
  State(QELMServiceMeshConfig c, Clock clk, HealthCheckerSettings settings)
      : config(std::move(c)),
        clock(clk ? std::move(clk) : Clock([] { return Steady::now(); })),
        checker(config.health_check_interval, checker_settings_for(config, std::move(settings))),
        traffic(config.enable_traffic_management),
        breaker(config.circuit_breaker_config),
        discovery{config.enable_service_discovery},
        balancer{config.load_balancer_strategy, {}} {}

  const QELMServiceMeshConfig config;
  const Clock clock;
  // Lock order: registry before cache.
  mutable std::shared_mutex registry_mutex;
  TextMap<std::vector<QELMServiceEndpoint>> registry;
  mutable std::shared_mutex cache_mutex;
  TextMap<CacheEntry> cache;
  std::atomic<std::uint64_t> registry_reads{0};

  QELMHealthChecker checker;
  TrafficManager traffic;
  QELMCircuitBreaker breaker;
  QELMServiceDiscovery discovery;
  QELMLoadBalancer balancer;
};

QELMServiceMesh::QELMServiceMesh(QELMServiceMeshConfig config, Clock clock, HealthCheckerSettings checker_settings)
    : state_(std::make_shared<State>(std::move(config), std::move(clock), std::move(checker_settings))) {}

const QELMServiceMeshConfig& QELMServiceMesh::config() const { return state_->config; }
std::uint64_t QELMServiceMesh::registry_reads() const { return state_->registry_reads.load(); }
const QELMHealthChecker& QELMServiceMesh::health_checker() const { return state_->checker; }
const TrafficManager& QELMServiceMesh::traffic_manager() const { return state_->traffic; }
const QELMCircuitBreaker& QELMServiceMesh::circuit_breaker() const { return state_->breaker; }
const QELMServiceDiscovery& QELMServiceMesh::service_discovery() const { return state_->discovery; }
const QELMLoadBalancer& QELMServiceMesh::load_balancer() const { return state_->balancer; }

QELMResult<void> QELMServiceMesh::register_service(std::string_view service_name, std::string_view endpoint,
                                                   std::uint32_t weight,
                                                   std::optional<std::map<std::string, std::string>> metadata) const {
  if (service_name.empty()) return fail(mesh_error(kMeshEmptyServiceName));
  if (endpoint.empty()) return fail(mesh_error(kMeshEmptyEndpoint));
  if (weight == 0) return fail(mesh_error(kMeshZeroWeight));
  QELMServiceEndpoint record;
  record.service_name = std::string(service_name);
  record.endpoint = std::string(endpoint);
  record.weight = weight;
  if (metadata) record.metadata = std::move(*metadata);

  auto& s = *state_;
  std::unique_lock lock(s.registry_mutex);
  auto it = s.registry.find(service_name);
  if (it == s.registry.end())
    it = s.registry.emplace(std::string(service_name), std::vector<QELMServiceEndpoint>{}).first;
  // The cache needs no change: the new record is Unknown, so no discovery would list it yet.
  it->second.push_back(std::move(record));
  if (s.config.enable_health_check) {
    if (auto started = s.checker.start_health_check(service_name, endpoint); !started) return started;
  }
  return {};
}

QELMResult<std::vector<QELMServiceEndpoint>> QELMServiceMesh::discover_service(std::string_view service_name) const {
  auto& s = *state_;
  if (!s.config.enable_service_discovery) return fail(mesh_error(kMeshDiscoveryDisabled));
  {
    std::shared_lock lock(s.cache_mutex);
    // An entry stored at 10 s expires at 40 s: a call at 39 s gets it, one at exactly 40 s reads
    // the registry.
    if (auto it = s.cache.find(service_name); it != s.cache.end() && s.clock() < it->second.expires_at)
      return it->second.endpoints;
  }
  // Held until the cache is written. Were it released earlier, a health update could run in
  // between and erase the old entry, and the outdated list would then be stored for another 30
  // seconds.
  std::shared_lock registry_lock(s.registry_mutex);
  s.registry_reads.fetch_add(1, std::memory_order_relaxed);
  auto it = s.registry.find(service_name);
  if (it == s.registry.end())
    return fail(QELMError::service_mesh(ErrorText::format(kMeshServiceNotFound, PeerText(service_name))));
  std::vector<QELMServiceEndpoint> healthy;
  std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(healthy),
               [](const QELMServiceEndpoint& e) { return e.health_status == QELMServiceHealthStatus::Healthy; });
  // Neither failure is cached, so the next call looks in the registry again.
  if (healthy.empty())
    return fail(QELMError::service_mesh(ErrorText::format(kMeshNoHealthyEndpoints, PeerText(service_name))));
  auto expires_at = s.clock() + kDiscoveryCacheTtl;
  {
    std::unique_lock cache_lock(s.cache_mutex);
    s.cache.insert_or_assign(std::string(service_name), CacheEntry{healthy, expires_at});
  }
  return healthy;
}

QELMResult<void> QELMServiceMesh::update_service_health(std::string_view service_name, std::string_view endpoint,
                                                        bool is_healthy) const {
  auto& s = *state_;
  std::unique_lock lock(s.registry_mutex);
  auto it = s.registry.find(service_name);
  // An unknown service or endpoint is no failure; the call then changes nothing and leaves the
  // cache as it is.
  if (it == s.registry.end()) return {};
  auto record = std::find_if(it->second.begin(), it->second.end(),
                             [&](const QELMServiceEndpoint& e) { return e.endpoint == endpoint; });
  if (record == it->second.end()) return {};
  record->health_status = is_healthy ? QELMServiceHealthStatus::Healthy : QELMServiceHealthStatus::Unhealthy;
  record->last_health_check = std::chrono::system_clock::now();
  // Discovery sees the change at once.
  std::unique_lock cache_lock(s.cache_mutex);
  if (auto entry = s.cache.find(service_name); entry != s.cache.end()) s.cache.erase(entry);
  return {};
}

}  // namespace qelm
