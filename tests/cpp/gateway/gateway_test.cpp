// The gateway as built, the circuit breaker's first state, the default route
// handler and the router's route list.
#include "gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace qelm {
namespace {

TEST(Gateway, BuiltFromTheDefaultConfiguration) {
  QELMGateway g;
  EXPECT_EQ(g.config(), QELMGatewayConfig{});
  EXPECT_EQ(g.router()->get_route_count(), 0u);
  EXPECT_TRUE(g.middleware_chain()->empty());

  ASSERT_TRUE(g.rate_limiter());
  EXPECT_EQ(g.rate_limiter()->config(), (QELMRateLimitConfig{10, 20, 60}));
  EXPECT_EQ(g.rate_limiter()->bucket_count(), 0u);

  ASSERT_TRUE(g.circuit_breaker());
  const QELMCircuitBreaker& b = *g.circuit_breaker();
  EXPECT_EQ(b.config().timeout_seconds, 60u);
  EXPECT_EQ(b.config().monitoring_period_seconds, 30u);
  EXPECT_EQ(b.config().failure_threshold, 5u);
  EXPECT_EQ(b.config().success_threshold, 3u);
  EXPECT_EQ(b.state(), QELMCircuitBreakerState::Closed);
  // The counters are summed so that one check covers all four: any one of them starting above zero
  // shows up in the total.
  EXPECT_EQ(b.failure_count() + b.success_count() + b.consecutive_failures() + b.consecutive_successes(), 0u);
  EXPECT_FALSE(b.last_failure_time());
}

TEST(Gateway, SwitchesDecideLimiterAndBreaker) {
  for (bool limit : {false, true}) {
    for (bool breaker : {false, true}) {
      QELMGatewayConfig c;
      c.enable_rate_limiting = limit;
      c.enable_circuit_breaker = breaker;
      QELMGateway g(c);
      // Each part follows its own switch alone: with limit false and breaker true, the limiter's
      // handle is null and the breaker's is set. Code using a gateway must test these handles
      // first.
      EXPECT_EQ(static_cast<bool>(g.rate_limiter()), limit);
      EXPECT_EQ(static_cast<bool>(g.circuit_breaker()), breaker);
      EXPECT_EQ(g.config(), c);
    }
  }
}

TEST(CircuitBreaker, KeepsItsSettingsAndStartsItsWindowWhenBuilt) {
  // A zero and the largest 64-bit unsigned number must come back as given: building a breaker
  // neither clamps nor rejects them.
  const QELMCircuitBreakerConfig settings{0, 7, 18446744073709551615u, 1};
  const auto before = QELMCircuitBreaker::Clock::now();
  QELMCircuitBreaker b(settings);
  const auto after = QELMCircuitBreaker::Clock::now();
  EXPECT_EQ(b.config(), settings);
  // The exact start time cannot be known, so it is bracketed by readings of the breaker's own
  // clock taken just before and just after construction.
  EXPECT_GE(b.window_start(), before);
  EXPECT_LE(b.window_start(), after);
  EXPECT_EQ(b.state(), QELMCircuitBreakerState::Closed);

  QELMCircuitBreaker copy = b;  // one shared state
  EXPECT_EQ(copy.window_start(), b.window_start());
}

// The handler is taken by value so that the coroutine's frame owns a share of it until the reply
// is in; a reference could dangle while the coroutine is suspended.
asio::awaitable<QELMResult<QELMGatewayResponse>> call(std::shared_ptr<const QELMRouteHandler> handler) {
  QELMGatewayRequest request;
  request.method = "POST";
  request.path = "/anything";
  request.headers.emplace("X", "y");
  request.body = "body";
  co_return co_await (*handler)(std::move(request));
}

TEST(Routing, DefaultHandlerAnswersHello) {
  QELMRoute r("GET", "/");
  ASSERT_TRUE(r.handler);
  EXPECT_EQ(r.handler, default_route_handler_object());  // one shared handler
  EXPECT_TRUE(r.middlewares.empty());
  auto response = fresh_runtime_block_on(call(r.handler));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->headers.empty());
  EXPECT_EQ(response->body, "Hello from QELM Python!");
  EXPECT_EQ(response->body.size(), 23u);
}

std::vector<std::pair<std::string, std::string>> listing(const QELMRouter& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& route : r.routes()) out.emplace_back(route.method, route.path);
  return out;
}

TEST(Routing, RouterKeepsRoutesAsAddedAndClears) {
  QELMRouter r;
  EXPECT_EQ(r.get_route_count(), 0u);
  r.add_route(QELMRoute("GET", "/a"));
  r.add_route(QELMRoute("get", "/a"));
  r.add_route(QELMRoute("GET", "/a"));
  r.add_route(QELMRoute("", ""));
  using L = std::vector<std::pair<std::string, std::string>>;
  // Nothing is merged, normalised or refused: the exact duplicate, the lower-case method and the
  // empty pair stay as separate entries in the order they were added.
  EXPECT_EQ(listing(r), (L{{"GET", "/a"}, {"get", "/a"}, {"GET", "/a"}, {"", ""}}));
  EXPECT_EQ(r.get_route_count(), 4u);
  EXPECT_EQ(r.cache_size(), 0u);

  r.clear_all_routes();
  EXPECT_EQ(r.get_route_count(), 0u);
  r.add_route(QELMRoute("PUT", "/b"));
  EXPECT_EQ(listing(r), (L{{"PUT", "/b"}}));
}

TEST(Routing, ThreadsLoseNoRoute) {
  QELMRouter r;
  constexpr int kThreads = 6, kRoutes = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::size_t last = 0;
      for (int i = 0; i < kRoutes; ++i) {
        r.add_route(QELMRoute(std::to_string(t), std::to_string(i)));
        const std::size_t now = r.get_route_count();
        // The other threads only add, and this one has just added a route itself, so the count
        // must rise by at least one between two of its readings.
        EXPECT_GT(now, last);  // never 0, never going back
        last = now;
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto all = listing(r);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRoutes));
  std::vector<int> next(kThreads, 0);
  // The method holds the thread's number and the path its loop index, so next[t] is the index due
  // from thread t. Threads may interleave freely, but each one's routes must read 0, 1, 2 and so
  // on up to 499.
  for (const auto& [method, path] : all) EXPECT_EQ(path, std::to_string(next[std::stoi(method)]++));
}

}  // namespace
}  // namespace qelm
