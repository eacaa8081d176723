// The traffic manager's route table, its settings records, the disabled
// manager and calls from several threads.
#include "service_mesh/traffic_management.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qelm {
namespace {

// The default destination serves tests in which only the name and the source matter.
QELMTrafficRoute route(std::string name, std::string source, std::string destination = "dest") {
  return QELMTrafficRoute(std::move(name), std::move(source), std::move(destination));
}

// For an enabled manager only: the routes are read straight from the result, and EXPECT does not
// stop on a refusal.
std::vector<std::string> names(const TrafficManager& m, std::string_view service) {
  auto routes = m.get_traffic_routes(service);
  EXPECT_TRUE(routes.has_value());
  std::vector<std::string> out;
  for (const auto& r : *routes) out.push_back(r.name);
  return out;
}

using Names = std::vector<std::string>;

TEST(TrafficManager, RoutesPerSourceInOrderWithDuplicates) {
  TrafficManager m(true);
  ASSERT_TRUE(m.add_traffic_route(route("a", "orders", "billing")));
  ASSERT_TRUE(m.add_traffic_route(route("b", "orders")));
  // Same name and source as the first route but another destination: it is added as a third entry
  // and does not replace the first.
  ASSERT_TRUE(m.add_traffic_route(route("a", "orders", "other")));
  ASSERT_TRUE(m.add_traffic_route(route("a", "Orders")));
  ASSERT_TRUE(m.add_traffic_route(route("", "")));

  EXPECT_EQ(names(m, "orders"), (Names{"a", "b", "a"}));
  EXPECT_EQ(names(m, "Orders"), (Names{"a"}));  // case matters
  EXPECT_EQ(names(m, ""), (Names{""}));         // "" is a service like any other
  EXPECT_EQ(names(m, "billing"), Names{});      // filed under the source only
  EXPECT_EQ(names(m, "never"), Names{});

  // Both same-named routes go, the rest keep their order.
  ASSERT_TRUE(m.remove_traffic_route("orders", "a"));
  EXPECT_EQ(names(m, "orders"), (Names{"b"}));
  // "orders", "Orders" and "" remain. Asking for "billing" and "never" created no entries, and
  // "orders" still counts because "b" is left.
  EXPECT_EQ(m.source_service_count(), 3u);
}

TEST(TrafficManager, LastRouteTakesItsServiceAlong) {
  TrafficManager m(true);
  ASSERT_TRUE(m.add_traffic_route(route("only", "s")));
  ASSERT_TRUE(m.remove_traffic_route("s", "only"));
  // An emptied list kept under "s" would still count as one service, so zero shows that the key
  // went too.
  EXPECT_EQ(m.source_service_count(), 0u);
  ASSERT_TRUE(m.add_traffic_route(route("new", "s")));
  EXPECT_EQ(names(m, "s"), (Names{"new"}));

  // No match is no failure and changes nothing.
  EXPECT_TRUE(m.remove_traffic_route("s", "missing"));
  // "new" does exist under "s", so this call and the next would remove it if the source were
  // ignored or compared without regard to case.
  EXPECT_TRUE(m.remove_traffic_route("unknown", "new"));
  EXPECT_TRUE(m.remove_traffic_route("S", "new"));
  EXPECT_EQ(names(m, "s"), (Names{"new"}));
}

TEST(TrafficManager, StoresAndReturnsWholeCopies) {
  TrafficManager m(true);
  QELMTrafficRoute r = route("r", "s", "d");
  // The criteria and the action are filled in so that the comparison below covers the nested parts
  // and not just the three names.
  r.match_criteria.path_prefix = "/api";
  r.action = QELMRouteActionRoute{{{"d", 0}, {"e", 7}}};
  ASSERT_TRUE(m.add_traffic_route(r));
  auto first = m.get_traffic_routes("s");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front(), r);
  // Renaming the returned route and adding another must not reach the manager: the second read
  // still gives exactly one route, equal to the one stored.
  first->front().name = "changed";
  first->push_back(r);
  EXPECT_EQ(*m.get_traffic_routes("s"), std::vector<QELMTrafficRoute>{r});
}

TEST(TrafficManager, SettingsReplacePerService) {
  TrafficManager m(true);
  // Before anything is set the answer is empty, not a default record.
  EXPECT_FALSE(m.circuit_breaker_config("s"));
  ASSERT_TRUE(m.set_circuit_breaker_config("s", {3, 250.0}));
  // Replaces {3, 250.0} as a whole. Zero and a negative number are stored as given, so the manager
  // does no range check here.
  ASSERT_TRUE(m.set_circuit_breaker_config("s", {0, -1.0}));
  ASSERT_TRUE(m.set_circuit_breaker_config("S", {9, 10.0}));
  EXPECT_EQ(m.circuit_breaker_config("s"), (MeshCircuitBreakerConfig{0, -1.0}));
  EXPECT_EQ(m.circuit_breaker_config("S"), (MeshCircuitBreakerConfig{9, 10.0}));

  ASSERT_TRUE(m.set_rate_limit_config("", {1, 2}));
  ASSERT_TRUE(m.set_rate_limit_config("", {5, 6}));
  EXPECT_EQ(m.rate_limit_config(""), (MeshRateLimitConfig{5, 6}));
  EXPECT_FALSE(m.rate_limit_config("s"));  // the two maps are apart
}

TEST(TrafficManager, DisabledRefusesEverythingAndStaysEmpty) {
  TrafficManager m(false);
  const QELMError expected = QELMError::service_mesh("Traffic management is disabled");
  std::vector<QELMResult<void>> results;
  // On an enabled manager the removal and both settings calls would succeed, so their failure here
  // is due to the switch alone.
  results.push_back(m.add_traffic_route(route("a", "s")));
  results.push_back(m.remove_traffic_route("s", "a"));
  results.push_back(m.set_rate_limit_config("s", {}));
  results.push_back(m.set_circuit_breaker_config("s", {}));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
  auto get = m.get_traffic_routes("s");
  ASSERT_FALSE(get);
  // message() puts the kind's prefix in front of the text that the error was built with.
  EXPECT_EQ(get.error().message(), "Service mesh error: Traffic management is disabled");
  // These three readers have no error to return; on a disabled manager they simply report nothing
  // stored.
  EXPECT_EQ(m.source_service_count(), 0u);
  EXPECT_FALSE(m.rate_limit_config("s"));
  EXPECT_FALSE(m.circuit_breaker_config("s"));
}

TEST(TrafficManager, ThreadsLoseNothingAndKeepTheirOrder) {
  TrafficManager m(true);
  constexpr int kThreads = 6, kRoutes = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two threads per service; each also reads and removes a route of its own.
      const std::string service = "svc" + std::to_string(t % 3);
      // A failed ASSERT in here leaves this thread's lambda only, not the test. The routes it then
      // does not add are missed by the counts after the join.
      for (int i = 0; i < kRoutes; ++i) {
        ASSERT_TRUE(m.add_traffic_route(route(std::to_string(t) + ":" + std::to_string(i), service)));
        // True for i = 0, 50, ... 350, so eight times per thread. The name carries the thread
        // number because removal takes every route of that name, including one added by the other
        // thread on this service.
        if (i % 50 == 0) {
          ASSERT_TRUE(m.add_traffic_route(route("gone" + std::to_string(t), service)));
          ASSERT_TRUE(m.get_traffic_routes(service));
          ASSERT_TRUE(m.remove_traffic_route(service, "gone" + std::to_string(t)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int s = 0; s < 3; ++s) {
    auto got = names(m, "svc" + std::to_string(s));
    // Two threads with 400 routes each make 800, which also shows that no "gone" route was left
    // over.
    ASSERT_EQ(got.size(), 2u * kRoutes);
    // The threads that t % 3 sent to this service: "svc1", for example, was filled by threads 1
    // and 4.
    for (int t : {s, s + 3}) {
      const std::string prefix = std::to_string(t) + ":";
      int next = 0;
      for (const auto& n : got) {
        // The two threads may interleave in any way, but the routes of one must appear as 0, 1, 2
        // and so on. Skipping the other thread's names checks just that.
        if (n.starts_with(prefix)) {
          EXPECT_EQ(n, prefix + std::to_string(next++));
        }
      }
      EXPECT_EQ(next, kRoutes);
    }
  }
}

}  // namespace
}  // namespace qelm
