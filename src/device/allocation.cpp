/*
 * Turns clock readings into UTC instants, derives each allocation's expiry from one, and renders
 * instants and pool figures as text. An instant is whole seconds since 1970 plus nanoseconds that
 * count forward, even before 1970; the formatting and the remaining-time arithmetic both rely on
 * that form.
 */
#include "device/allocation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace qelm {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civil_from_days(std::int64_t z) {
  // Moves day zero to 0000-03-01, so a leap day falls at the end of a counted year. Day 0 becomes
  // 719468: era 4, year of era 369, day of year 306, month index 10, which is 1 January, and the
  // year goes from 1969 to 1970.
  z += 719468;
  // Division truncates toward zero, so the shift by 146096 makes negative days round down and
  // keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1500 gives
// ".000001500".
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

std::string date_time(UtcInstant t, char separator) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t secs = t.seconds % 86400;
  // Second -1 becomes day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  std::string year = c.year > 9999 ? fmt::format("+{}", c.year) : fmt::format("{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", year, c.month, c.day, separator, secs / 3600,
                     secs / 60 % 60, secs % 60, fraction(t.nanos));
}

}  // namespace

UtcInstant utc_now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t n = ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return {s, static_cast<std::uint32_t>(n)};
}

std::string utc_rfc3339(UtcInstant t) { return date_time(t, 'T') + "+00:00"; }
std::string utc_display(UtcInstant t) { return date_time(t, ' ') + " UTC"; }

std::optional<QELMResourceAllocation> QELMResourceAllocation::create(std::string allocation_id, std::string device_id,
                                                                     std::string device_name,
                                                                     QELMResourceRequest request, UtcInstant now) {
  // Must come before the subtraction: a negative room cast to unsigned would admit huge timeouts.
  if (now.seconds > kLastUtcSecond) return std::nullopt;
  const auto room = static_cast<std::uint64_t>(kLastUtcSecond - now.seconds);
  // A timeout equal to the room is accepted. The bound also keeps the signed cast and the sum for
  // the expiry from overflowing.
  if (request.timeout_secs > room) return std::nullopt;
  QELMResourceAllocation a;
  a.allocation_id_ = std::move(allocation_id);
  a.device_id_ = std::move(device_id);
  a.device_name_ = std::move(device_name);
  a.allocated_at_ = now;
  a.expires_at_ = {now.seconds + static_cast<std::int64_t>(request.timeout_secs), now.nanos};
  a.request_ = std::move(request);
  return a;
}

std::int64_t QELMResourceAllocation::remaining_time(UtcInstant now) const {
  std::int64_t secs = expires_at_.seconds - now.seconds;
  std::int64_t nanos = static_cast<std::int64_t>(expires_at_.nanos) - static_cast<std::int64_t>(now.nanos);
  // Truncate toward zero: whole seconds and a fraction of the same sign.
  if (secs > 0 && nanos < 0) --secs;
  // A difference of -2 s and +100 ns is -1.9999999 s, so the result is -1. Zero can therefore mean
  // just under a second left or just under a second past expiry.
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

std::string QELMResourceAllocation::text() const {
  return fmt::format("QELMResourceAllocation(id: {}, device: {} ({}), expires: {})", allocation_id_, device_name_,
                     device_id_, utc_display(expires_at_));
}

std::string QELMResourcePoolStatus::text() const {
  // fmt would print a NaN in lower case.
  std::string rate = std::isnan(utilization_rate) ? std::string("NaN") : fmt::format("{:.2f}", utilization_rate);
  return fmt::format("QELMResourcePoolStatus(total: {}, available: {}, allocated: {}, utilization: {}%)",
                     total_capacity, available_capacity, allocated_capacity, rate);
}

}  // namespace qelm
