#pragma once
// A granted allocation (the request it serves, when it was made and when it
// expires) and a snapshot of a pool's capacity figures.

#include <cstdint>
#include <optional>
#include <string>

#include "device/requests.hpp"

namespace qelm {

// A UTC instant: whole seconds since the Unix epoch and nanoseconds (0 to
// 999999999). Dates run to the end of the year 262142.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  auto operator<=>(const UtcInstant&) const = default;
};

// The last second of the year 262142.
inline constexpr std::int64_t kLastUtcSecond = 8210266876799;

UtcInstant utc_now();
// 2026-01-01T00:00:00.250+00:00 (fraction of 3, 6 or 9 digits, none when 0;
// years past 9999 written with "+" and all their digits).
std::string utc_rfc3339(UtcInstant t);
// 2026-01-01 00:00:00.250 UTC
std::string utc_display(UtcInstant t);

class QELMResourceAllocation {
 public:
  // Empty when the expiry lies past the end of the year 262142.
  static std::optional<QELMResourceAllocation> create(std::string allocation_id, std::string device_id,
                                                      std::string device_name, QELMResourceRequest request,
                                                      UtcInstant now = utc_now());

  const std::string& allocation_id() const { return allocation_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  const QELMResourceRequest& request() const { return request_; }
  UtcInstant allocated_at() const { return allocated_at_; }
  UtcInstant expires_at() const { return expires_at_; }

  // Strictly after the expiry.
  bool is_expired(UtcInstant now = utc_now()) const { return now > expires_at_; }
  // Whole seconds to the expiry, truncated toward zero.
  std::int64_t remaining_time(UtcInstant now = utc_now()) const;

  // QELMResourceAllocation(id: a1, device: gpu0 (d1), expires: 2026-01-01 00:01:00 UTC)
  std::string text() const;

 private:
  QELMResourceAllocation() = default;
  std::string allocation_id_;
  std::string device_id_;
  std::string device_name_;
  QELMResourceRequest request_;
  UtcInstant allocated_at_;
  UtcInstant expires_at_;
};

struct QELMResourcePoolStatus {
  std::uint64_t total_capacity = 0;
  std::uint64_t available_capacity = 0;
  std::uint64_t allocated_capacity = 0;
  std::uint64_t pending_requests = 0;
  double utilization_rate = 0.0;

  // QELMResourcePoolStatus(total: 0, available: 0, allocated: 0, utilization: 0.76%)
  std::string text() const;
};

}  // namespace qelm
