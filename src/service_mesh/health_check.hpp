#pragma once
// What the service mesh's health checker reports: the probe kinds and the
// summary of the results filed for one service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/health.hpp"

namespace qelm {

enum class QELMHealthCheckType : std::uint8_t { Http, Tcp, Grpc, Custom };

// A snapshot of the results filed for one service.
struct QELMHealthSummary {
  std::string service_name;
  std::uint64_t total_checks = 0;
  std::uint64_t healthy_checks = 0;
  std::uint64_t unhealthy_checks = 0;
  double success_rate = 0.0;  // percent, 0 to 100
  std::chrono::nanoseconds average_response_time{0};
  QELMHealthStatus overall_status = QELMHealthStatus::Unknown;
  std::optional<std::chrono::system_clock::time_point> last_check;
};

}  // namespace qelm
