// The health checker against loopback peers: the probe table over HTTP(S)
// and TCP, the cadence of a check, the result store, stopping (also in the
// middle of a probe), destruction, and the summary arithmetic.
#include "service_mesh/health_checker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_standin.hpp"
#include "support/strict_http.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::HttpStandin;
using test::StandinReply;

// A TCP port on 127.0.0.1 that accepts connections (into its backlog).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that nothing listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A probe against a loopback peer gets far more time than the peer needs,
// even under a sanitizer on a loaded machine; the checks that expect a
// timeout say so with a short one of their own. Waits for results outlast
// the generous timeout, so that a probe that ran into it still shows.
constexpr auto kGenerousTimeout = std::chrono::milliseconds(60s);
constexpr auto kLongInterval = 120s;  // one probe per pair during a test
constexpr auto kResultWait = 90s;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kResultWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<EndpointCheckResult> wait_results(const QELMHealthChecker& c, const std::string& service, std::size_t n,
                                              std::chrono::milliseconds limit = kResultWait) {
  wait_until([&] { return c.get_health_status(service).size() >= n; }, limit);
  return c.get_health_status(service);
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

HealthCheckerSettings with_timeout(std::chrono::milliseconds timeout = kGenerousTimeout) {
  HealthCheckerSettings s;
  s.probe_timeout = timeout;
  return s;
}

struct ProbeCase {
  std::string name;
  std::string endpoint;
  bool healthy;
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;  // exact text; "*" for any text
};

TEST(HealthChecker, ProbeTable) {
  HttpStandin http;
  http.on("/ok", StandinReply::text(200, "fine"));
  http.on("/down", StandinReply::text(503, "no"));
  http.on("/moved", StandinReply::redirect(302, "/ok"));
  http.on("/silent", StandinReply::silence());
  http.on("/endless", StandinReply::endless_body());
  http.on("/auth", StandinReply::text(200, ""));
  http.on("/cut", StandinReply::raw("HTTP/1.1 200 OK\r\n"));
  // Over the client's body limit, which binds no probe: the body is not read.
  http.on("/announced", StandinReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n"));
  // A head at the client's bound, and past it where its empty line or a field line crosses.
  for (std::size_t head : {307'200u, 307'201u, 307'202u, 307'203u})
    http.on("/head" + std::to_string(head), StandinReply::raw(test::reply_with_head_of(head)));
  auto too_long = [&](std::size_t head) {
    return "error sending request for url (" + http.url("/head" + std::to_string(head)) + "): response header too long";
  };
  Listener tcp;
  auto closed = std::to_string(closed_port());
  auto with_credentials = "http://user:secret@127.0.0.1:" + std::to_string(http.port()) + "/auth";

  std::vector<ProbeCase> cases = {
      {"ok", http.url("/ok"), true, 200, std::nullopt},
      {"down", http.url("/down"), false, 503, "Expected status code 200, got 503"},
      {"moved", http.url("/moved"), false, 302, "Expected status code 200, got 302"},
      {"closed", "http://127.0.0.1:" + closed + "/", false, std::nullopt, "*"},
      {"silent", http.url("/silent"), false, std::nullopt, "Health check timed out after 500 ms"},
      // Healthy only if the body is not awaited: it ends only with the probe's timeout.
      {"endless", http.url("/endless"), true, 200, std::nullopt},
      {"credentials", with_credentials, true, 200, std::nullopt},
      {"cut", http.url("/cut"), false, std::nullopt,
       "error sending request for url (" + http.url("/cut") +
           "): connection closed before the end of the response head"},
      {"announced", http.url("/announced"), true, 200, std::nullopt},
      {"head-at-bound", http.url("/head307200"), true, 200, std::nullopt},
      {"head-empty-line-crosses", http.url("/head307201"), false, std::nullopt, too_long(307'201)},
      {"head-empty-line-crosses-2", http.url("/head307202"), false, std::nullopt, too_long(307'202)},
      {"head-field-crosses", http.url("/head307203"), false, std::nullopt, too_long(307'203)},
      {"tcp", tcp.address(), true, std::nullopt, std::nullopt},
      {"tcp-name", "localhost:" + std::to_string(tcp.port()), true, std::nullopt, std::nullopt},
      {"tcp-closed", "127.0.0.1:" + closed, false, std::nullopt, "*"},
      {"tcp-no-port", "127.0.0.1", false, std::nullopt, "invalid socket address"},
      {"grpc", "grpc://127.0.0.1:" + std::to_string(tcp.port()), true, std::nullopt, std::nullopt},
      {"grpcs", "grpcs://127.0.0.1:" + std::to_string(tcp.port()) + "/svc", true, std::nullopt, std::nullopt},
  };
  // Only the silent peer meets a short timeout.
  QELMHealthChecker checker(kLongInterval, with_timeout());
  QELMHealthChecker timing_out(kLongInterval, with_timeout(500ms));
  auto checker_of = [&](const ProbeCase& c) -> QELMHealthChecker& { return c.name == "silent" ? timing_out : checker; };
  for (const auto& c : cases) ASSERT_TRUE(checker_of(c).start_health_check(c.name, c.endpoint));
  ASSERT_TRUE(checker.start_health_check("bad-uri", "http://exa mple/"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = wait_results(checker_of(c), c.name, 1);
    ASSERT_EQ(results.size(), 1u);
    const auto& r = results[0];
    EXPECT_EQ(r.service_name, c.name);
    EXPECT_EQ(r.endpoint, c.endpoint);
    EXPECT_EQ(r.is_healthy, c.healthy);
    EXPECT_EQ(r.status_code, c.status);
    if (c.error == std::optional<std::string>("*")) {
      ASSERT_TRUE(r.error_message.has_value());
      EXPECT_FALSE(r.error_message->empty());
    } else {
      EXPECT_EQ(r.error_message, c.error);
    }
    if (r.error_message) {
      EXPECT_EQ(r.error_message->find("secret"), std::string::npos);
    }
  }
  // The redirect was not followed; no credentials went out.
  std::size_t to_ok = 0, to_moved = 0;
  for (const auto& req : http.requests()) {
    to_ok += req.target == "/ok";
    to_moved += req.target == "/moved";
    EXPECT_FALSE(req.header("Authorization").has_value()) << req.target;
    EXPECT_EQ(req.method, "GET");
  }
  EXPECT_EQ(to_moved, 1u);
  EXPECT_EQ(to_ok, 1u);
  // An invalid URI files nothing, and its task goes on.
  EXPECT_TRUE(checker.get_health_status("bad-uri").empty());
  EXPECT_EQ(checker.running_checks() + timing_out.running_checks(), cases.size() + 1);
}

TEST(HealthChecker, HttpsVerifiesThePeerUnlessTold) {
  HttpStandin https(HttpStandin::Scheme::Https);
  https.on("/", StandinReply::text(200, ""));
  auto with_ca = with_timeout();
  with_ca.ca_file = https.ca_file();
  auto unverified = with_timeout();
  unverified.verify_peer = false;

  QELMHealthChecker trusting(kLongInterval, with_ca);
  QELMHealthChecker system_store(kLongInterval, with_timeout());
  QELMHealthChecker lax(kLongInterval, unverified);
  for (auto* c : {&trusting, &system_store, &lax}) ASSERT_TRUE(c->start_health_check("s", https.url("/")));

  auto trusted = wait_results(trusting, "s", 1);
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_TRUE(trusted[0].is_healthy) << trusted[0].error_message.value_or("");
  auto untrusted = wait_results(system_store, "s", 1);
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_FALSE(untrusted[0].is_healthy);
  EXPECT_FALSE(untrusted[0].status_code.has_value());
  EXPECT_NE(untrusted[0].error_message.value_or("").find("certificate"), std::string::npos)
      << untrusted[0].error_message.value_or("");
  auto unchecked = wait_results(lax, "s", 1);
  ASSERT_EQ(unchecked.size(), 1u);
  EXPECT_TRUE(unchecked[0].is_healthy);
}

TEST(HealthChecker, CadenceAndSharedListDespiteAHungEndpoint) {
  // A probe is due at once and then once per interval, never earlier; load
  // can only make it late. The faults cost a whole interval (a first probe
  // that waits one, a pair held up by the hung probe's timeout, which is the
  // interval), so a probe may be a third of one late.
  constexpr auto kInterval = 12s;
  constexpr auto kLate = kInterval / 3;
  HttpStandin http;
  http.on("/silent", StandinReply::silence());
  Listener tcp;
  QELMHealthChecker checker(kInterval, with_timeout(10 * kInterval));
  EXPECT_EQ(checker.probe_timeout(), kInterval);  // never longer than the interval
  auto started = std::chrono::system_clock::now();
  ASSERT_TRUE(checker.start_health_check("svc", http.url("/silent")));
  ASSERT_TRUE(checker.start_health_check("svc", tcp.address()));

  std::vector<EndpointCheckResult> tcp_results;
  ASSERT_TRUE(wait_until([&] {
    tcp_results.clear();
    for (auto& r : checker.get_health_status("svc"))
      if (r.endpoint == tcp.address()) tcp_results.push_back(r);
    return tcp_results.size() >= 2;
  }));
  // When a probe began, on the wall clock (a few ms for the two clocks).
  auto began = [&](const EndpointCheckResult& r) { return r.timestamp - r.response_time - started; };
  EXPECT_LT(began(tcp_results[0]), kLate);  // at once
  EXPECT_GE(began(tcp_results[1]), kInterval - 5ms);
  EXPECT_LT(began(tcp_results[1]), kInterval + kLate);
  // The hung endpoint's result lands in the same list once it times out.
  EXPECT_TRUE(wait_until([&] {
    for (auto& r : checker.get_health_status("svc"))
      if (r.error_message == std::optional<std::string>("Health check timed out after 12000 ms")) return true;
    return false;
  }));
}

TEST(HealthChecker, KeepsTheNewestHundredPerService) {
  QELMHealthChecker checker(10s);
  for (int i = 1; i <= 101; ++i) {
    EndpointCheckResult r;
    r.service_name = "s";
    r.endpoint = "e" + std::to_string(i);
    checker.file_result(r);
  }
  auto results = checker.get_health_status("s");
  ASSERT_EQ(results.size(), 100u);
  EXPECT_EQ(results.front().endpoint, "e2");
  EXPECT_EQ(results.back().endpoint, "e101");
  EXPECT_TRUE(checker.get_health_status("other").empty());
}

TEST(HealthChecker, RepeatedStartKeepsOneTask) {
  Listener tcp;
  QELMHealthChecker checker(kLongInterval);
  ASSERT_TRUE(checker.start_health_check("s", tcp.address()));
  ASSERT_TRUE(checker.start_health_check("s", tcp.address()));
  ASSERT_TRUE(checker.start_health_check("s", ""));  // empty texts are a pair like any other
  EXPECT_EQ(checker.running_checks(), 2u);
  auto results = wait_results(checker, "s", 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checker.get_health_status("s").size(), 2u);
}

TEST(HealthChecker, StopEndsTheTaskAndDropsTheServiceResults) {
  HttpStandin http;
  http.on("/ok", StandinReply::text(200, ""));
  Listener tcp;
  QELMHealthChecker checker(300ms);
  ASSERT_TRUE(checker.start_health_check("s", http.url("/ok")));
  ASSERT_TRUE(checker.start_health_check("s", tcp.address()));
  ASSERT_GE(wait_results(checker, "s", 2).size(), 2u);

  checker.stop_health_check("s", http.url("/ok"));
  EXPECT_EQ(checker.get_service_health_summary("s").overall_status, QELMHealthStatus::Unknown);
  // The other endpoint's task goes on into a fresh list. The stand-in may
  // accept a probe sent before the stop a little later: it is counted once
  // the other pair has been probed again.
  ASSERT_GE(wait_results(checker, "s", 1).size(), 1u);
  auto seen = http.connections();
  auto later = wait_results(checker, "s", 3);
  ASSERT_GE(later.size(), 3u);
  for (auto& r : later) EXPECT_EQ(r.endpoint, tcp.address());
  EXPECT_EQ(http.connections(), seen);
  EXPECT_EQ(checker.running_checks(), 1u);
  checker.stop_health_check("never", "x");  // nothing to stop
}

TEST(HealthChecker, StopInTheMiddleOfAProbe) {
  HttpStandin http;
  http.on("/silent", StandinReply::silence());
  QELMHealthChecker checker(kLongInterval, with_timeout());
  ASSERT_TRUE(checker.start_health_check("s", http.url("/silent")));
  ASSERT_TRUE(wait_until([&] { return http.requests().size() == 1; }));
  // Stop waits for the task for far less than the probe's timeout: the task
  // has ended when it returns only if the probe was cut short.
  checker.stop_health_check("s", http.url("/silent"));
  EXPECT_EQ(checker.running_checks(), 0u);
  EXPECT_TRUE(checker.get_health_status("s").empty());
  EXPECT_EQ(http.connections(), 1u);
  // Started again, the pair gets a new task.
  ASSERT_TRUE(checker.start_health_check("s", http.url("/silent")));
  EXPECT_EQ(checker.running_checks(), 1u);
}

TEST(HealthChecker, DestructionEndsProbesAndThreads) {
  HttpStandin http;
  http.on("/silent", StandinReply::silence());
  Listener tcp;
  auto threads_before = process_threads();
  // The probe outlasts every wait below: a thread the checker left behind is
  // still there when they end.
  auto checker = std::make_unique<QELMHealthChecker>(kLongInterval, with_timeout(10 * kGenerousTimeout));
  EXPECT_EQ(checker->thread_count(), 0u);  // made at the first start
  ASSERT_TRUE(checker->start_health_check("s", http.url("/silent")));
  ASSERT_TRUE(checker->start_health_check("t", tcp.address()));
  EXPECT_GT(checker->thread_count(), 0u);
  ASSERT_TRUE(wait_until([&] { return http.requests().size() == 1; }));
  auto before = std::chrono::steady_clock::now();
  checker.reset();
  // Well under the probe's timeout, and under the checker's own wait for
  // its tasks, after which it would abandon them.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // The stand-in's own threads end in their own time: the count is waited for.
  EXPECT_TRUE(wait_until([&] { return process_threads() == threads_before; }))
      << process_threads() << " threads, " << threads_before << " before";
}

TEST(HealthChecker, CheckKinds) {
  struct Case {
    std::string endpoint;
    QELMHealthCheckType kind;
  };
  std::vector<Case> cases = {
      {"http://h:1", QELMHealthCheckType::Http}, {"https://h:1", QELMHealthCheckType::Http},
      {"grpc://h:1", QELMHealthCheckType::Grpc}, {"grpcs://h:1", QELMHealthCheckType::Grpc},
      {"http://", QELMHealthCheckType::Http},    {"HTTP://h:1", QELMHealthCheckType::Tcp},
      {"h:1", QELMHealthCheckType::Tcp},         {"ftp://h:1", QELMHealthCheckType::Tcp},
      {"http:/", QELMHealthCheckType::Tcp},      {"", QELMHealthCheckType::Tcp},
  };
  for (const auto& c : cases) EXPECT_EQ(health_check_kind(c.endpoint), c.kind) << c.endpoint;
}

EndpointCheckResult result(bool healthy, std::chrono::nanoseconds took = 0ns) {
  EndpointCheckResult r;
  r.is_healthy = healthy;
  r.response_time = took;
  r.timestamp = std::chrono::system_clock::now();
  return r;
}

TEST(HealthSummary, Arithmetic) {
  struct Case {
    int healthy, total;
    double rate;
    QELMHealthStatus status;
  };
  std::vector<Case> cases = {
      {4, 5, 80.0, QELMHealthStatus::Healthy},
      {1, 2, 50.0, QELMHealthStatus::Degraded},
      {7, 9, 77.77777777777779, QELMHealthStatus::Degraded},
      {2, 5, 40.0, QELMHealthStatus::Unhealthy},
      {0, 3, 0.0, QELMHealthStatus::Unhealthy},
      {5, 5, 100.0, QELMHealthStatus::Healthy},
  };
  for (const auto& c : cases) {
    std::vector<EndpointCheckResult> results;
    for (int i = 0; i < c.total; ++i) results.push_back(result(i < c.healthy));
    auto s = summarize_health("svc", results);
    SCOPED_TRACE(c.healthy);
    EXPECT_EQ(s.service_name, "svc");
    EXPECT_EQ(s.total_checks, static_cast<std::uint64_t>(c.total));
    EXPECT_EQ(s.healthy_checks, static_cast<std::uint64_t>(c.healthy));
    EXPECT_EQ(s.unhealthy_checks, static_cast<std::uint64_t>(c.total - c.healthy));
    EXPECT_EQ(s.success_rate, c.rate);
    EXPECT_EQ(s.overall_status, c.status);
    EXPECT_EQ(s.last_check, results.back().timestamp);
  }
  auto none = summarize_health("empty", {});
  EXPECT_EQ(none.total_checks, 0u);
  EXPECT_EQ(none.success_rate, 0.0);
  EXPECT_EQ(none.average_response_time, 0ns);
  EXPECT_EQ(none.overall_status, QELMHealthStatus::Unknown);
  EXPECT_FALSE(none.last_check.has_value());

  auto mean = summarize_health("t", {result(true, 10ms), result(true, 20ms), result(true, 25ms)});
  EXPECT_EQ(mean.average_response_time, 18333333ns);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(mean.average_response_time), 18ms);
  auto big = summarize_health("b", {result(true, std::chrono::hours(24 * 365 * 200)), result(true, 1ns)});
  EXPECT_EQ(big.average_response_time, (std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 200)) + 1ns) / 2);

  QELMHealthChecker checker(10s);
  EndpointCheckResult r = result(true, 1999900ns);
  r.service_name = "s";
  checker.file_result(r);
  auto one = checker.get_service_health_summary("s");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(one.average_response_time), 1ms);
}

}  // namespace
}  // namespace qelm
