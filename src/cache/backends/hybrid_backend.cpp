/*
 * Reads try the memory level first and ask Redis only on a miss. The stripes tie readers to
 * writers: a reader notes its stripe's generation before asking Redis and stores its copy only if
 * no change has touched the stripe since. Single-key changes go through changing, while clear
 * marks all the stripes itself. No stripe mutex is held during a Redis call, so a slow server does
 * not block other keys of the stripe.
 */
#include "cache/backends/hybrid_backend.hpp"

#include <functional>
#include <unordered_set>

#include "core/hash_mix.hpp"

namespace qelm {

// A null clock makes the memory level use system time.
QELMResult<std::shared_ptr<QELMHybridBackend>> QELMHybridBackend::open(std::string_view redis_url,
                                                                       QELMRedisOptions options,
                                                                       std::shared_ptr<const QELMCacheClock> clock) {
  auto memory = std::make_shared<QELMMemoryBackend>(std::move(clock));
  auto redis = QELMRedisBackend::open(redis_url, std::move(options));
  if (!redis) return fail(std::move(redis.error()));
  return std::make_shared<QELMHybridBackend>(std::move(memory), std::move(*redis));
}

QELMHybridBackend::QELMHybridBackend(std::shared_ptr<QELMMemoryBackend> memory, std::shared_ptr<QELMRedisBackend> redis)
    : memory_(std::move(memory)), redis_(std::move(redis)) {}

QELMHybridBackend::Stripe& QELMHybridBackend::stripe_of(std::string_view key) {
  // Keys that share a stripe can only cost each other a dropped copy, never a wrong value.
  return stripes_[FastKeyedStringHash{}(key) % kStripes];
}

void QELMHybridBackend::start_change(Stripe& s) {
  std::lock_guard lk(s.mutex);
  ++s.generation;
  ++s.in_flight;
}

void QELMHybridBackend::end_change(Stripe& s) {
  std::lock_guard lk(s.mutex);
  ++s.generation;
  --s.in_flight;
}

// `change` starts under the stripe lock, so its memory step comes after any
// copy being written; the change counts as going on until Redis answered.
template <class F>
auto QELMHybridBackend::changing(std::string_view key, F&& change) {
  Stripe& s = stripe_of(key);
  std::unique_lock lk(s.mutex);
  ++s.generation;
  ++s.in_flight;
  // `change` must unlock lk before it returns: end_change locks the same mutex, which is not
  // recursive. From generation 4 the stripe goes to 5 with one change in flight, then to 6 with
  // none, so a reader that saw 4 or 5 does not store its copy.
  auto r = std::forward<F>(change)(lk);
  end_change(s);
  return r;
}

QELMResult<std::optional<std::string>> QELMHybridBackend::get(std::string_view key) {
  if (auto local = memory_->get(key); local && *local) return local;
  return get_from_redis(key);
}

QELMResult<bool> QELMHybridBackend::read(std::string_view key, QELMStoredTextReader use) {
  if (auto local = read_at_hand(key, use)) return std::move(*local);
  return read_rest(key, use);
}

std::optional<QELMResult<bool>> QELMHybridBackend::read_at_hand(std::string_view key, QELMStoredTextReader use) {
  // The memory level itself never fails: an error here is the reader's.
  auto local = memory_->read(key, use);
  // A hit or an error is the final answer; only a miss yields nullopt, which sends the caller on
  // to read_rest.
  if (!local || *local) return local;
  return std::nullopt;
}

QELMResult<bool> QELMHybridBackend::read_rest(std::string_view key, QELMStoredTextReader use) {
  auto remote = get_from_redis(key);
  if (!remote) return false;
  if (auto r = use(*remote); !r) return fail(std::move(r.error()));
  return true;
}

std::optional<std::string> QELMHybridBackend::get_from_redis(std::string_view key) {
  Stripe& s = stripe_of(key);
  std::uint64_t seen = 0;
  {
    std::lock_guard lk(s.mutex);
    seen = s.generation;
  }
  auto remote = redis_->get_with_ttl(key);
  // A Redis error looks like a missing key to the callers, so get and read report a miss rather
  // than fail.
  if (!remote) return std::nullopt;
  if (!remote->gone) {
    // Whole seconds, rounded down: the copy never outlives the Redis key.
    std::optional<std::uint64_t> ttl;
    // 2999 ms left gives 2 seconds; with no remaining time, ttl stays empty and the copy does not
    // expire.
    if (remote->remaining) ttl = static_cast<std::uint64_t>(remote->remaining->count() / 1000);
    std::lock_guard lk(s.mutex);
    // The generation alone would miss a change that began before `seen` was read and is still
    // going on; in_flight catches it. A skipped copy costs only another Redis lookup later.
    if (s.generation == seen && s.in_flight == 0) (void)memory_->set(key, remote->value, ttl);
  }
  return std::move(remote->value);
}

QELMResult<void> QELMHybridBackend::set(std::string_view key, std::string_view value,
                                        std::optional<std::uint64_t> ttl_secs) {
  return changing(key, [&](std::unique_lock<std::mutex>& lk) -> QELMResult<void> {
    auto r = memory_->set(key, value, ttl_secs);
    lk.unlock();
    if (!r) return r;
    return redis_->set(key, value, ttl_secs);
  });
}

QELMResult<bool> QELMHybridBackend::delete_key(std::string_view key) {
  return changing(key, [&](std::unique_lock<std::mutex>& lk) -> QELMResult<bool> {
    auto local = memory_->delete_key(key);
    lk.unlock();
    if (!local) return local;
    auto remote = redis_->delete_key(key);
    if (!remote) return remote;
    // Both levels have been asked by now, so a key found in just one still counts as deleted.
    return *local || *remote;
  });
}

QELMResult<void> QELMHybridBackend::clear() {
  // Every stripe is marked before either level is emptied, or a reader could put an old Redis
  // value back into memory.
  for (auto& s : stripes_) start_change(s);
  auto r = memory_->clear();
  if (r) r = redis_->clear();
  // Runs after a failure too, since a stripe left in flight would refuse copies from then on.
  for (auto& s : stripes_) end_change(s);
  return r;
}

QELMCacheStats QELMHybridBackend::stats() {
  const QELMCacheStats m = memory_->stats();
  const QELMCacheStats r = redis_->stats();
  QELMCacheStats s;
  s.hits = m.hits + r.hits;
  s.misses = m.misses + r.misses;
  s.entries = m.entries + r.entries;
  s.memory_usage_bytes = m.memory_usage_bytes + r.memory_usage_bytes;
  s.hit_count = m.hit_count + r.hit_count;
  s.miss_count = m.miss_count + r.miss_count;
  s.eviction_count = m.eviction_count + r.eviction_count;
  // Rates of 0.9 and 0.1 give 0.5, however many lookups each level had.
  s.avg_hit_rate = (hit_rate(m.hits, m.misses) + hit_rate(r.hits, r.misses)) * 0.5;
  return s;
}

QELMResult<std::uint64_t> QELMHybridBackend::cleanup_expired() {
  auto local = memory_->cleanup_expired();
  if (!local) return local;
  auto remote = redis_->cleanup_expired();
  if (!remote) return remote;
  return *local + *remote;
}

bool QELMHybridBackend::exists(std::string_view key) { return memory_->exists(key) || redis_->exists(key); }

QELMResult<std::vector<std::string>> QELMHybridBackend::keys() {
  auto merged = memory_->keys();
  if (!merged) return merged;
  auto remote = redis_->keys();
  if (!remote) return remote;
  std::vector<std::size_t> unseen;  // Redis keys not listed yet, in Redis order
  {
    // The set holds views into both lists, so no string may move while it lives; hence the indices
    // first and the moves after this block. Memory keys a, b and Redis keys b, c give unseen = {1}
    // and the result a, b, c.
    std::unordered_set<std::string_view, KeyedStringHash> seen(merged->begin(), merged->end());
    for (std::size_t i = 0; i < remote->size(); ++i)
      if (seen.insert((*remote)[i]).second) unseen.push_back(i);
  }
  merged->reserve(merged->size() + unseen.size());
  for (std::size_t i : unseen) merged->push_back(std::move((*remote)[i]));
  return merged;
}

}  // namespace qelm
