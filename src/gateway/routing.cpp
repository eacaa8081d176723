/*
 * Keeps the routes in a vector beside a cache of routes keyed by string, and gives each newly
 * built route the same default handler. Both changing calls hold the two locks exclusively until
 * they return, while the getters take one shared lock each.
 */
#include "gateway/routing.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/hash_mix.hpp"

namespace qelm {

boost::asio::awaitable<QELMGatewayResponse> default_route_handler(QELMGatewayRequest) {
  co_return QELMGatewayResponse{200, {}, std::string(kDefaultRouteBody)};
}

const std::shared_ptr<const QELMRouteHandler>& default_route_handler_object() {
  // Initialized once, even when several threads make the first call; later routes only share the
  // pointer.
  static const auto handler = std::make_shared<const QELMRouteHandler>(&default_route_handler);
  return handler;
}

QELMRoute::QELMRoute(std::string method, std::string path)
    : method(std::move(method)), path(std::move(path)), handler(default_route_handler_object()) {}

struct QELMRouter::State {
  mutable std::shared_mutex routes_mutex;
  std::vector<QELMRoute> routes;
  mutable std::shared_mutex cache_mutex;
  std::unordered_map<std::string, QELMRoute, KeyedStringHash, std::equal_to<>> cache;  // request paths
};

QELMRouter::QELMRouter() : state_(std::make_unique<State>()) {}
QELMRouter::~QELMRouter() = default;
QELMRouter::QELMRouter(QELMRouter&&) noexcept = default;
QELMRouter& QELMRouter::operator=(QELMRouter&&) noexcept = default;

void QELMRouter::add_route(QELMRoute route) const {
  std::unique_lock routes(state_->routes_mutex);
  state_->routes.push_back(std::move(route));
  std::unique_lock cache(state_->cache_mutex);
  // An entry cached earlier may no longer be the right answer once a route is added, so all go.
  state_->cache.clear();
}

void QELMRouter::clear_all_routes() const {
  // The same lock order as add_route; the reverse could deadlock against it.
  std::unique_lock routes(state_->routes_mutex);
  std::unique_lock cache(state_->cache_mutex);
  state_->routes.clear();
  state_->cache.clear();
}

std::size_t QELMRouter::get_route_count() const {
  std::shared_lock routes(state_->routes_mutex);
  return state_->routes.size();
}

std::vector<QELMRoute> QELMRouter::routes() const {
  std::shared_lock routes(state_->routes_mutex);
  // The copy is complete before the lock is released; copied routes still share their handler and
  // middleware objects.
  return state_->routes;
}

std::size_t QELMRouter::cache_size() const {
  std::shared_lock cache(state_->cache_mutex);
  return state_->cache.size();
}

}  // namespace qelm
