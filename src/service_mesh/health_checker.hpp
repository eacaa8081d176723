#pragma once
// The health checker: one periodic check task per (service, endpoint) on an
// io_context and threads of its own, made at the first start; the newest
// results of each service; summaries over them.
//
//   QELMHealthChecker checker(std::chrono::seconds(10));
//   checker.start_health_check("orders", "http://127.0.0.1:8080/health");
//   auto summary = checker.get_service_health_summary("orders");
//
// A probe is bounded by the probe timeout (never longer than the interval);
// one that runs out files an unhealthy result without a status. Stopping a
// check, or destroying the checker, ends its task and the probe in flight.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "service_mesh/health_check.hpp"

namespace qelm {

// The outcome of one probe of one endpoint.
struct EndpointCheckResult {
  std::string service_name;
  std::string endpoint;
  bool is_healthy = false;
  std::optional<std::uint16_t> status_code;
  std::chrono::nanoseconds response_time{0};  // on the monotonic clock
  std::optional<std::string> error_message;
  std::chrono::system_clock::time_point timestamp;
};

inline constexpr std::size_t kHealthResultsPerService = 100;
inline constexpr std::uint16_t kHealthExpectedStatus = 200;
inline constexpr std::chrono::milliseconds kDefaultProbeTimeout{5000};

struct HealthCheckerSettings {
  std::chrono::milliseconds probe_timeout = kDefaultProbeTimeout;
  bool verify_peer = true;  // https probes check the certificate and the host name
  std::string ca_file;      // PEM roots for https probes; empty: SSL_CERT_FILE, else the TLS library's
  std::size_t threads = 2;  // of the checker's io_context
};

// The probe kind of an endpoint text, by its prefix (case-sensitive).
QELMHealthCheckType health_check_kind(std::string_view endpoint);

// The summary of a service's results, oldest first.
QELMHealthSummary summarize_health(std::string service_name, const std::vector<EndpointCheckResult>& results);

class QELMHealthChecker {
 public:
  // A zero interval is taken as one millisecond.
  explicit QELMHealthChecker(std::chrono::nanoseconds check_interval, HealthCheckerSettings settings = {});
  ~QELMHealthChecker();  // ends every task and joins the threads
  QELMHealthChecker(QELMHealthChecker&&) noexcept;
  QELMHealthChecker& operator=(QELMHealthChecker&&) noexcept;

  std::chrono::nanoseconds check_interval() const;
  // The settings' probe timeout, at most the interval.
  std::chrono::milliseconds probe_timeout() const;

  // Starts the periodic check of the pair unless one is running already.
  QELMResult<void> start_health_check(std::string_view service_name, std::string_view endpoint) const;
  // Ends the pair's task and its probe, waits until it has ended, then drops
  // every result filed for the service.
  void stop_health_check(std::string_view service_name, std::string_view endpoint) const;
  // Copies of the service's results, oldest first.
  std::vector<EndpointCheckResult> get_health_status(std::string_view service_name) const;
  QELMHealthSummary get_service_health_summary(std::string_view service_name) const;

  // Files a result as a check task does (keeping the newest 100).
  void file_result(EndpointCheckResult result) const;
  // Check tasks running now.
  std::size_t running_checks() const;
  // Threads the checker owns now.
  std::size_t thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm
