// The mesh's registry and discovery: validation, discovery of healthy
// endpoints, the cache on an injected clock, health checks started by
// registration, and calls from several threads during checks.
#include "service_mesh/service_mesh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_standin.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::HttpStandin;
using test::StandinReply;

// Turns health checks off so that registering made-up endpoints such as "a" starts no probe.
// Health then changes in these tests through update_service_health alone.
QELMServiceMeshConfig no_checks() {
  QELMServiceMeshConfig c;
  c.enable_health_check = false;
  return c;
}

// A success becomes "<ok>", so a comparison with an expected message fails readably and error() is
// not read from a result that holds a value.
std::string error_of(const QELMResult<std::vector<QELMServiceEndpoint>>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// A failed result also gives an empty list, so tests that care why nothing came back compare
// error_of instead.
std::vector<std::string> endpoints_of(const QELMResult<std::vector<QELMServiceEndpoint>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& e : *r) out.push_back(e.endpoint);
  return out;
}

using Texts = std::vector<std::string>;

TEST(ServiceMesh, RegistrationIsValidatedInOrderAndStoresNothingOnFailure) {
  QELMServiceMesh mesh(no_checks());
  struct Case {
    std::string service, endpoint;
    std::uint32_t weight;
    std::string error;
  };
  // Each row gets past the checks before its own but still breaks the later ones: the first row
  // has all three faults and must report the service name, the second has two and must report the
  // endpoint. Swapping two checks would change one of these messages.
  std::vector<Case> cases = {
      {"", "", 0, "Service mesh error: Service name cannot be empty"},
      {"s", "", 0, "Service mesh error: Endpoint cannot be empty"},
      {"s", "e", 0, "Service mesh error: Weight must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto r = mesh.register_service(c.service, c.endpoint, c.weight);
    // Stops here on an unexpected success, because the next lines read the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QELMErrorKind::ServiceMesh);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Two of the refused calls named "s". Had either left even an empty or unhealthy entry, the
  // answer would be "No healthy endpoints" as in the next test, not "not found".
  EXPECT_EQ(error_of(mesh.discover_service("s")), "Service mesh error: Service 's' not found");
}

TEST(ServiceMesh, DiscoveryReturnsHealthyEndpointsInRegistrationOrder) {
  QELMServiceMesh mesh(no_checks());
  EXPECT_EQ(error_of(mesh.discover_service("orders")), "Service mesh error: Service 'orders' not found");
  for (auto e : {"a", "b", "c", "a"}) ASSERT_TRUE(mesh.register_service("orders", e, 7));
  // The service is known now, so the error differs from the one before registration: a new
  // endpoint is not discoverable until it is marked healthy.
  EXPECT_EQ(error_of(mesh.discover_service("orders")), "Service mesh error: No healthy endpoints for service 'orders'");
  EXPECT_EQ(error_of(mesh.discover_service("Orders")), "Service mesh error: Service 'Orders' not found");

  // "c" is marked before "a", yet the list below is a, c, so the order comes from registration and
  // not from the updates.
  ASSERT_TRUE(mesh.update_service_health("orders", "c", true));
  ASSERT_TRUE(mesh.update_service_health("orders", "a", true));  // the first "a" only
  // Updates for an unknown endpoint or service succeed, and the list below shows that "nope" was
  // not added to "orders".
  ASSERT_TRUE(mesh.update_service_health("orders", "nope", true));
  ASSERT_TRUE(mesh.update_service_health("nope", "a", true));
  auto found = mesh.discover_service("orders");
  EXPECT_EQ(endpoints_of(found), (Texts{"a", "c"}));
  // A failed list comparison does not end the test, so this assertion guards the dereferences that
  // follow.
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0].weight, 7u);
  EXPECT_EQ((*found)[0].health_status, QELMServiceHealthStatus::Healthy);
  EXPECT_EQ((*found)[0].service_name, "orders");

  // With the first "a" down again only "c" is left. The second "a" would show up here had the
  // earlier update marked it too.
  ASSERT_TRUE(mesh.update_service_health("orders", "a", false));
  EXPECT_EQ(endpoints_of(mesh.discover_service("orders")), (Texts{"c"}));  // seen at once
}

TEST(ServiceMesh, DiscoveryDisabled) {
  auto config = no_checks();
  config.enable_service_discovery = false;
  QELMServiceMesh mesh(config);
  // Registration and updates still work with discovery off. A healthy endpoint is in place, so the
  // refusal below can only come from the switch.
  ASSERT_TRUE(mesh.register_service("s", "e", 1));
  ASSERT_TRUE(mesh.update_service_health("s", "e", true));
  EXPECT_EQ(error_of(mesh.discover_service("s")), "Service mesh error: Service discovery is disabled");
  // An unknown service gets the same message and not "not found": the switch takes precedence over
  // the lookup.
  EXPECT_EQ(error_of(mesh.discover_service("never")), "Service mesh error: Service discovery is disabled");
}

TEST(ServiceMesh, CacheIsFreshStrictlyBeforeExpiry) {
  // The mesh reads this variable through the lambda's reference, so adding to it moves the mesh's
  // time. It is declared before the mesh and therefore outlives it.
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  QELMServiceMesh mesh(no_checks(), [&] { return now; });
  ASSERT_TRUE(mesh.register_service("s", "a", 1));
  ASSERT_TRUE(mesh.update_service_health("s", "a", true));

  ASSERT_EQ(endpoints_of(mesh.discover_service("s")), (Texts{"a"}));
  EXPECT_EQ(mesh.registry_reads(), 1u);
  // The entry was made at 1000 s and lasts 30 s; this moves the clock to one nanosecond before
  // 1030 s.
  now += 30s - 1ns;
  ASSERT_TRUE(mesh.register_service("s", "b", 1));  // a registration leaves the cache alone
  ASSERT_EQ(endpoints_of(mesh.discover_service("s")), (Texts{"a"}));
  EXPECT_EQ(mesh.registry_reads(), 1u);
  now += 1ns;  // at expiry exactly the registry is read again
  // "b" is registered but not yet healthy, so the list looks the same whether it comes from the
  // cache or the registry. The read count is what tells them apart, here and in the step before.
  ASSERT_EQ(endpoints_of(mesh.discover_service("s")), (Texts{"a"}));
  EXPECT_EQ(mesh.registry_reads(), 2u);

  // The clock stands still from here on, so the third read can only come from the dropped entry
  // and not from expiry.
  ASSERT_TRUE(mesh.update_service_health("s", "b", true));  // an update drops the entry
  EXPECT_EQ(endpoints_of(mesh.discover_service("s")), (Texts{"a", "b"}));
  EXPECT_EQ(mesh.registry_reads(), 3u);
  // Failures are not cached.
  ASSERT_TRUE(mesh.register_service("t", "x", 1));
  // "x" was never marked healthy, so both lookups fail and both read the registry: 3 + 2 = 5. A
  // cached failure would leave the count at 4.
  EXPECT_FALSE(mesh.discover_service("t"));
  EXPECT_FALSE(mesh.discover_service("t"));
  EXPECT_EQ(mesh.registry_reads(), 5u);
}

TEST(ServiceMesh, ConfigurationAndHeldComponents) {
  QELMServiceMeshConfig config;
  // The interval and timeout differ from the defaults checked at the end (10 s against 30 s, 200
  // ms against 5 s), so a checker built without this configuration would be noticed.
  config.health_check_interval = 10s;
  config.health_check_timeout = 200ms;
  config.enable_traffic_management = false;
  config.load_balancer_strategy = QELMLoadBalancerStrategy::Random;
  config.circuit_breaker_config.failure_threshold = 9;
  QELMServiceMesh mesh(config);
  EXPECT_EQ(mesh.config(), config);
  EXPECT_EQ(mesh.health_checker().check_interval(), 10s);
  EXPECT_EQ(mesh.health_checker().probe_timeout(), 200ms);
  EXPECT_FALSE(mesh.traffic_manager().enabled());
  EXPECT_EQ(mesh.circuit_breaker().config().failure_threshold, 9u);
  EXPECT_EQ(mesh.circuit_breaker().state(), QELMCircuitBreakerState::Closed);
  EXPECT_EQ(mesh.load_balancer().strategy, QELMLoadBalancerStrategy::Random);
  EXPECT_TRUE(mesh.load_balancer().servers.empty());
  EXPECT_TRUE(mesh.service_discovery().enabled);

  QELMServiceMeshConfig defaults;
  EXPECT_EQ(defaults.health_check_interval, 30s);
  EXPECT_EQ(defaults.health_check_timeout, 5s);
  EXPECT_EQ(defaults.max_retries, 3u);
  EXPECT_EQ(defaults.circuit_breaker_config, QELMCircuitBreakerConfig{});
}

// Far above what a probe of a loopback peer needs, even on a loaded machine.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time, so one that becomes true during the last sleep still
  // counts. Running out of time only returns false; the caller has to assert on it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ServiceMesh, RegistrationStartsChecksThatNeverChangeTheRegistry) {
  HttpStandin http;
  http.on("/ok", StandinReply::text(200, ""));
  QELMServiceMeshConfig config;
  // Longer than the 90 s that wait_until allows, so the status awaited below must come from a
  // check made at the start, not from one after the first interval.
  config.health_check_interval = 120s;
  config.health_check_timeout = 60s;
  QELMServiceMesh mesh(config);
  ASSERT_TRUE(mesh.register_service("s", http.url("/ok"), 1));
  ASSERT_TRUE(wait_until([&] { return !mesh.health_checker().get_health_status("s").empty(); }));
  EXPECT_TRUE(mesh.health_checker().get_health_status("s")[0].is_healthy);
  // The checker has just reported the endpoint healthy, yet discovery finds none: its results stay
  // in the checker and do not replace update_service_health.
  EXPECT_EQ(error_of(mesh.discover_service("s")), "Service mesh error: No healthy endpoints for service 's'");

  HttpStandin quiet;
  quiet.on("/ok", StandinReply::text(200, ""));
  QELMServiceMesh unchecked(no_checks());
  ASSERT_TRUE(unchecked.register_service("s", quiet.url("/ok"), 1));
  // Gives a check that was started by mistake time to connect before the counters are read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quiet.connections(), 0u);
  EXPECT_EQ(unchecked.health_checker().running_checks(), 0u);
}

TEST(ServiceMesh, ConcurrentCallsDuringChecks) {
  HttpStandin http;
  http.on("/", StandinReply::text(200, ""));
  QELMServiceMeshConfig config;
  // Short, so that checks can come round again while the threads are still registering.
  config.health_check_interval = 200ms;
  QELMServiceMesh mesh(config);
  constexpr int kThreads = 4, kPerThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // All four threads use the same five services, so they contend for the same entries, while
        // the thread and round numbers keep every endpoint distinct.
        auto service = "svc" + std::to_string(i % 5);
        auto endpoint = http.url("/?" + std::to_string(t) + "-" + std::to_string(i));
        if (!mesh.register_service(service, endpoint, 1)) ++failures;
        if (!mesh.register_service(service, endpoint, 1)) ++failures;  // same pair: still one task
        // Marks the first of the two copies only, which is why the total below is 160 and not 320.
        if (!mesh.update_service_health(service, endpoint, true)) ++failures;
        (void)mesh.discover_service(service);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t found = 0;
  for (int s = 0; s < 5; ++s) {
    // This lookup may be answered from the cache, so the sum is right only if no lookup racing
    // with an update left an outdated list behind.
    auto r = mesh.discover_service("svc" + std::to_string(s));
    ASSERT_TRUE(r);
    found += r->size();
  }
  EXPECT_EQ(found, static_cast<std::size_t>(kThreads * kPerThread));  // one healthy copy per pair
  EXPECT_EQ(mesh.health_checker().running_checks(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace qelm
