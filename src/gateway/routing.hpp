#pragma once
// Routes and the router. A route holds an HTTP method and a path pattern as
// given (no case change, no check), a shared handler and its middleware.
// The router keeps its routes in the order added, duplicates included, and a
// route cache that every change empties; nothing matches a request against
// the routes or fills the cache yet.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qelm {

struct QELMGatewayRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct QELMGatewayResponse {
  std::uint16_t status = 200;
  std::map<std::string, std::string> headers;
  std::string body;  // bytes

  bool operator==(const QELMGatewayResponse&) const = default;
};

using QELMRouteHandler = std::function<boost::asio::awaitable<QELMGatewayResponse>(QELMGatewayRequest)>;

// A step run around a handler; the chain keeps its order.
class QELMMiddleware {
 public:
  virtual ~QELMMiddleware() = default;
};
using QELMMiddlewareList = std::vector<std::shared_ptr<QELMMiddleware>>;

inline constexpr std::string_view kDefaultRouteBody = "Hello from QELM Python!";

// Ignores the request; completes at once with 200, no headers and kDefaultRouteBody.
boost::asio::awaitable<QELMGatewayResponse> default_route_handler(QELMGatewayRequest request);
// One shared handler object calling default_route_handler.
const std::shared_ptr<const QELMRouteHandler>& default_route_handler_object();

struct QELMRoute {
  std::string method;
  std::string path;
  std::shared_ptr<const QELMRouteHandler> handler;
  QELMMiddlewareList middlewares;

  // default_route_handler and no middleware.
  QELMRoute(std::string method, std::string path);
};

// Safe to share and call from any number of threads: the route list and the
// cache each sit behind their own reader-writer lock, taken in that order.
// A moved-from router may only be destroyed or assigned to.
class QELMRouter {
 public:
  QELMRouter();
  ~QELMRouter();
  QELMRouter(QELMRouter&&) noexcept;
  QELMRouter& operator=(QELMRouter&&) noexcept;

  void add_route(QELMRoute route) const;
  void clear_all_routes() const;
  std::size_t get_route_count() const;
  // Copies of the routes in the order added.
  std::vector<QELMRoute> routes() const;
  std::size_t cache_size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qelm
