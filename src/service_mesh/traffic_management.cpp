/*
 * Stores routes per source service and two kinds of settings per service in three maps, each with
 * its own lock, so work on one does not block another. The operations that return a QELMResult
 * check enabled_ first and fail before touching a map; the plain lookups skip that check, since a
 * disabled manager's maps stay empty. Results leave as copies, so callers hold no reference into a
 * map once its lock is gone.
 */
#include "service_mesh/traffic_management.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/hash_mix.hpp"

namespace qelm {

namespace {

using TextHash = KeyedStringHash;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A map with the mutex that guards it. The settings go through store and find; the route
// operations take the mutex themselves, because they work on a list in place and must find and
// change it under one lock.
template <class V>
struct Locked {
  mutable std::shared_mutex mutex;
  TextMap<V> map;

  void store(std::string key, V value) {
    std::unique_lock lock(mutex);
    map.insert_or_assign(std::move(key), std::move(value));
  }
  std::optional<V> find(std::string_view key) const {
    std::shared_lock lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    // The copy is made before the lock is released, as the return value is constructed before
    // locals are destroyed.
    return it->second;
  }
};

QELMError disabled() { return QELMError::service_mesh(kTrafficManagementDisabled); }

}  // namespace

// The shared mutexes cannot be moved, so the State sits behind a unique_ptr and a manager's move
// hands over the pointer.
struct TrafficManager::State {
  Locked<std::vector<QELMTrafficRoute>> routes;
  Locked<MeshCircuitBreakerConfig> circuit_breaker_configs;
  Locked<MeshRateLimitConfig> rate_limit_configs;
};

TrafficManager::TrafficManager(bool enabled) : state_(std::make_unique<State>()), enabled_(enabled) {}
TrafficManager::~TrafficManager() = default;
TrafficManager::TrafficManager(TrafficManager&&) noexcept = default;
TrafficManager& TrafficManager::operator=(TrafficManager&&) noexcept = default;

QELMResult<void> TrafficManager::add_traffic_route(QELMTrafficRoute route) const {
  if (!enabled_) return fail(disabled());
  auto& routes = state_->routes;
  std::unique_lock lock(routes.mutex);
  auto it = routes.map.find(std::string_view(route.source_service));
  // The key is copied, not moved, since the route itself goes into the list next with its
  // source_service intact.
  if (it == routes.map.end()) it = routes.map.try_emplace(route.source_service).first;
  it->second.push_back(std::move(route));
  return {};
}

QELMResult<std::vector<QELMTrafficRoute>> TrafficManager::get_traffic_routes(std::string_view service_name) const {
  if (!enabled_) return fail(disabled());
  auto& routes = state_->routes;
  std::shared_lock lock(routes.mutex);
  auto it = routes.map.find(service_name);
  if (it == routes.map.end()) return std::vector<QELMTrafficRoute>{};
  return it->second;
}

QELMResult<void> TrafficManager::remove_traffic_route(std::string_view source_service,
                                                      std::string_view route_name) const {
  if (!enabled_) return fail(disabled());
  auto& routes = state_->routes;
  std::unique_lock lock(routes.mutex);
  auto it = routes.map.find(source_service);
  if (it == routes.map.end()) return {};
  std::erase_if(it->second, [&](const QELMTrafficRoute& r) { return r.name == route_name; });
  // Keeps source_service_count to services that have at least one route.
  if (it->second.empty()) routes.map.erase(it);
  return {};
}

QELMResult<void> TrafficManager::set_rate_limit_config(std::string service, MeshRateLimitConfig config) const {
  if (!enabled_) return fail(disabled());
  state_->rate_limit_configs.store(std::move(service), config);
  return {};
}

QELMResult<void> TrafficManager::set_circuit_breaker_config(std::string service,
                                                            MeshCircuitBreakerConfig config) const {
  if (!enabled_) return fail(disabled());
  state_->circuit_breaker_configs.store(std::move(service), config);
  return {};
}

std::optional<MeshRateLimitConfig> TrafficManager::rate_limit_config(std::string_view service) const {
  return state_->rate_limit_configs.find(service);
}

std::optional<MeshCircuitBreakerConfig> TrafficManager::circuit_breaker_config(std::string_view service) const {
  return state_->circuit_breaker_configs.find(service);
}

std::size_t TrafficManager::source_service_count() const {
  std::shared_lock lock(state_->routes.mutex);
  return state_->routes.map.size();
}

}  // namespace qelm
