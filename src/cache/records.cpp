/*
 * Holds the clock reading and the small calculations behind cached entries and their statistics.
 * Times are passed in as `now`, so an entry must be created and checked against the same clock.
 */
#include "cache/records.hpp"

#include <time.h>

namespace qelm {
namespace {

class SystemCacheClock final : public QELMCacheClock {
 public:
  std::uint64_t now_secs() const override { return system_now_secs(); }
};

}  // namespace

std::uint64_t system_now_secs() {
  // Whole seconds are all the cache needs; the coarse clock avoids the
  // fine-grained read on every lookup.
  timespec ts{};
  // `ts` starts at zero, so if both clocks fail the result is 0.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) clock_gettime(CLOCK_REALTIME, &ts);
  // A negative time cast to unsigned would become huge and make entries with a TTL look expired.
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

const std::shared_ptr<const QELMCacheClock>& system_cache_clock() {
  static const std::shared_ptr<const QELMCacheClock> clock = std::make_shared<SystemCacheClock>();
  return clock;
}

QELMCachedValue QELMCachedValue::create(std::string value, std::optional<std::uint64_t> ttl_secs, std::uint64_t now) {
  QELMCachedValue v;
  v.value = std::move(value);
  v.last_accessed = now;
  // With now 1000 and a TTL of 60 the entry expires at 1060; a TTL of 0 is expired at once.
  if (ttl_secs) v.expires_at = expiry_after(now, *ttl_secs);
  return v;
}

QELMCachedValue QELMCachedValue::default_value(std::uint64_t now) { return create(std::string(), std::nullopt, now); }

double hit_rate(std::uint64_t hits, std::uint64_t misses) {
  const double total = static_cast<double>(hits) + static_cast<double>(misses);
  return total == 0.0 ? 0.0 : static_cast<double>(hits) / total;
}

}  // namespace qelm
