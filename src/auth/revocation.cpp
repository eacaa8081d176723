#include "auth/revocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/jwt.hpp"
#include "auth/text_map.hpp"
#include "core/hash_mix.hpp"
#include "core/uuid.hpp"

namespace qelm {
namespace {

using auth_detail::TextMap;

// What the filters and the shards go by: the keyed hash of the token's last
// 16 bytes, the end of a JWT's signature, which differs from token to token.
// Tokens that share them cost a locked lookup, no more: the records
// themselves are keyed by the keyed hash of the whole token.
std::uint64_t probe_hash(std::string_view token) {
  constexpr std::size_t kTail = 16;
  return fast_keyed_hash(token.size() > kTail ? token.substr(token.size() - kTail) : token);
}

// Three bits of one word of a shard's filter.
std::uint64_t filter_bits(std::uint64_t h) {
  return (std::uint64_t{1} << ((h >> 40) & 63)) | (std::uint64_t{1} << ((h >> 46) & 63)) |
         (std::uint64_t{1} << ((h >> 52) & 63));
}

void lower_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

struct QELMJWTRevocationList::State {
  // A shard's records under its lock, and a filter that a lookup reads
  // without one: every stored token's bits are set in it (before the record
  // is stored), so a token whose bits are not all set is not stored. Bits of
  // removed tokens stay until the shard rebuilds the filter, word by word,
  // each word going to a subset that keeps every stored token's bits.
  // A record and the steady-clock second from which it may go; `verified`
  // when its time comes from the token's own checked exp.
  struct Entry {
    QELMRevokedTokenInfo info;
    std::uint64_t steady_expiry;
    bool verified = false;
  };

  struct alignas(64) Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, Entry, FastKeyedStringHash, std::equal_to<>> records;
    std::unique_ptr<std::atomic<std::uint64_t>[]> filter;
    std::size_t filter_mask = 0;
    std::size_t stale = 0;  // removals since the filter was last rebuilt

    std::atomic<std::uint64_t>& word(std::uint64_t h) const { return filter[(h >> 16) & filter_mask]; }
    bool may_hold(std::uint64_t h) const {
      const std::uint64_t bits = filter_bits(h);
      return (word(h).load(std::memory_order_acquire) & bits) == bits;
    }
    // The caller holds the lock exclusively.
    void mark(std::uint64_t h) {
      auto& w = word(h);
      w.store(w.load(std::memory_order_relaxed) | filter_bits(h), std::memory_order_release);
    }
    void erase(decltype(records)::iterator it) {
      records.erase(it);
      if (++stale <= records.size() + 16) return;
      std::vector<std::uint64_t> words(filter_mask + 1, 0);
      for (const auto& entry : records) {
        const std::uint64_t h = probe_hash(entry.first);
        words[(h >> 16) & filter_mask] |= filter_bits(h);
      }
      for (std::size_t i = 0; i <= filter_mask; ++i) filter[i].store(words[i], std::memory_order_release);
      stale = 0;
    }
  };

  std::size_t max_entries;
  std::shared_ptr<const QELMAuthClock> clock;
  std::shared_ptr<const QELMJWTManager> verifier;
  std::size_t shard_mask;
  std::unique_ptr<Shard[]> shards;
  std::atomic<std::size_t> stored{0};
  // Every record not yet expired waits for the wall clock to reach the first
  // or the steady clock the second (a record may wait for both); passes are
  // skipped until one is reached.
  std::atomic<std::uint64_t> next_expiry{UINT64_MAX};
  std::atomic<std::uint64_t> next_steady_expiry{UINT64_MAX};

  mutable std::shared_mutex cutoff_lock;
  TextMap<std::uint64_t> cutoffs;
  std::atomic<bool> any_cutoff{false};

  State(std::size_t max, std::shared_ptr<const QELMAuthClock> c, std::shared_ptr<const QELMJWTManager> v)
      : max_entries(max),
        clock(c ? std::move(c) : system_auth_clock()),
        verifier(std::move(v)),
        shard_mask(std::bit_ceil(std::max<std::size_t>(1, std::thread::hardware_concurrency()) * 4) - 1),
        shards(std::make_unique<Shard[]>(shard_mask + 1)) {
    // About 16 bits per revocation the list can hold, at most 32 KiB a shard.
    const std::size_t words =
        std::bit_ceil(std::clamp<std::size_t>(max_entries / (4 * (shard_mask + 1)), 8, std::size_t{1} << 12));
    for (std::size_t i = 0; i <= shard_mask; ++i) {
      shards[i].filter = std::make_unique<std::atomic<std::uint64_t>[]>(words);
      shards[i].filter_mask = words - 1;
    }
  }

  std::uint64_t now() const { return secs_or_zero(*clock); }
  bool purge_due(std::uint64_t t, std::uint64_t steady) const {
    return t >= next_expiry.load(std::memory_order_relaxed) ||
           steady >= next_steady_expiry.load(std::memory_order_relaxed);
  }
  Shard& shard_for(std::uint64_t h) const { return shards[h & shard_mask]; }
  Shard& shard_for(std::string_view token) const { return shard_for(probe_hash(token)); }

  bool reserve_slot() {
    std::size_t n = stored.load(std::memory_order_relaxed);
    while (n < max_entries)
      if (stored.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
  }

  // A moment on both clocks.
  struct Moment {
    std::uint64_t wall, steady;
  };
  static bool expired(const Entry& e, Moment at) {
    return e.info.expires_at <= at.wall && e.steady_expiry <= at.steady;
  }

  // Removes the token's record when `expired_by` is absent or the record is
  // expired at it (a record replaced since a pass saw it stays).
  bool remove(std::string_view token, std::optional<Moment> expired_by) {
    Shard& shard = shard_for(token);
    std::unique_lock lock(shard.lock);
    auto it = shard.records.find(token);
    if (it == shard.records.end() || (expired_by && !expired(it->second, *expired_by))) return false;
    shard.erase(it);
    stored.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // Every record expired at `at` removed; their count.
  std::uint64_t purge(Moment at) {
    // Records stored from here on lower the marks themselves.
    next_expiry.store(UINT64_MAX, std::memory_order_relaxed);
    next_steady_expiry.store(UINT64_MAX, std::memory_order_relaxed);
    std::vector<std::string> gone;
    std::uint64_t earliest = UINT64_MAX, earliest_steady = UINT64_MAX;
    for (std::size_t i = 0; i <= shard_mask; ++i) {
      std::shared_lock lock(shards[i].lock);
      for (const auto& [token, entry] : shards[i].records) {
        if (expired(entry, at)) {
          gone.push_back(token);
        } else {
          // Each mark counts only the records that clock still holds back.
          if (entry.info.expires_at > at.wall) earliest = std::min(earliest, entry.info.expires_at);
          if (entry.steady_expiry > at.steady) earliest_steady = std::min(earliest_steady, entry.steady_expiry);
        }
      }
    }
    lower_to(next_expiry, earliest);
    lower_to(next_steady_expiry, earliest_steady);
    std::uint64_t removed = 0;
    for (const auto& token : gone) removed += remove(token, at) ? 1 : 0;
    return removed;
  }
};

QELMJWTRevocationList::QELMJWTRevocationList(std::size_t max_entries, std::shared_ptr<const QELMAuthClock> clock,
                                             std::shared_ptr<const QELMJWTManager> verifier)
    : state_(std::make_unique<State>(max_entries, std::move(clock), std::move(verifier))) {}
QELMJWTRevocationList::~QELMJWTRevocationList() = default;
QELMJWTRevocationList::QELMJWTRevocationList(QELMJWTRevocationList&&) noexcept = default;
QELMJWTRevocationList& QELMJWTRevocationList::operator=(QELMJWTRevocationList&&) noexcept = default;

std::size_t QELMJWTRevocationList::max_entries() const { return state_->max_entries; }

QELMResult<void> QELMJWTRevocationList::revoke_token(std::string_view token, std::string_view user_id,
                                                     std::optional<std::string> reason, std::uint64_t ttl_secs) const {
  State& s = *state_;
  const State::Moment at{s.now(), s.clock->steady_secs()};
  const std::uint64_t t = at.wall;
  std::uint64_t expires_at = saturating_add(t, ttl_secs);
  bool verified = false;
  // A verified token validates up to and including the second exp + 60.
  if (s.verifier)
    if (auto claims = s.verifier->validate_token(token)) {
      expires_at = std::max(expires_at, saturating_add(claims->exp, kJwtLeewaySecs + 1));
      verified = true;
    }
  if (s.purge_due(at.wall, at.steady)) s.purge(at);
  const std::uint64_t steady_expiry = expires_at <= t ? at.steady : saturating_add(at.steady, expires_at - t);
  State::Entry entry{{new_uuid_v4(), std::string(user_id), t, expires_at, std::move(reason)}, steady_expiry, verified};
  const std::uint64_t h = probe_hash(token);
  State::Shard& shard = s.shard_for(h);
  for (int attempt = 0;; ++attempt) {
    {
      std::unique_lock lock(shard.lock);
      auto it = shard.records.find(token);
      // A verified record not yet expired is never shortened: the clock that
      // reads now may be wrong (a token that looks expired may validate again).
      if (it != shard.records.end() && it->second.verified && !State::expired(it->second, at)) {
        entry.info.expires_at = std::max(entry.info.expires_at, it->second.info.expires_at);
        entry.steady_expiry = std::max(entry.steady_expiry, it->second.steady_expiry);
        entry.verified = true;
      } else if (expires_at <= t) {
        // A record that expires at once is not kept, nor is an earlier one.
        if (it != shard.records.end()) {
          shard.erase(it);
          s.stored.fetch_sub(1, std::memory_order_relaxed);
        }
        return {};
      }
      if (it != shard.records.end()) {
        it->second = std::move(entry);
        break;
      }
      if (s.reserve_slot()) {
        shard.mark(h);
        shard.records.emplace(std::string(token), std::move(entry));
        break;
      }
    }
    // Full: expired records may still make room.
    if (attempt == 1)
      return fail(QELMError::invalid_state(
          ErrorText::format("token revocation list is full ({} live revocations)", s.max_entries)));
    s.purge(at);
  }
  lower_to(s.next_expiry, expires_at);
  lower_to(s.next_steady_expiry, steady_expiry);
  return {};
}

bool QELMJWTRevocationList::is_revoked(std::string_view token) const {
  State& s = *state_;
  const std::uint64_t h = probe_hash(token);
  if (State::Shard& shard = s.shard_for(h); shard.may_hold(h)) {
    std::shared_lock lock(shard.lock);
    if (shard.records.contains(token)) return true;
  }
  if (!s.any_cutoff.load(std::memory_order_acquire)) return false;
  auto claims = peek_token_claims(token);
  return claims && claims->sub && claims->iat && is_revoked_by_user(*claims->sub, *claims->iat);
}

bool QELMJWTRevocationList::is_revoked_by_user(std::string_view user_id, std::uint64_t iat) const {
  State& s = *state_;
  if (!s.any_cutoff.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.cutoff_lock);
  auto it = s.cutoffs.find(user_id);
  return it != s.cutoffs.end() && iat <= it->second;
}

bool QELMJWTRevocationList::revoke_by_user(std::string_view user_id) const {
  State& s = *state_;
  const std::uint64_t t = saturating_add(s.clock->latest_secs(), kJwtLeewaySecs);
  {
    std::unique_lock lock(s.cutoff_lock);
    auto it = s.cutoffs.find(user_id);
    if (it == s.cutoffs.end())
      s.cutoffs.emplace(std::string(user_id), t);
    else
      it->second = std::max(it->second, t);
    s.any_cutoff.store(true, std::memory_order_release);
  }
  for (std::size_t i = 0; i <= s.shard_mask; ++i) {
    std::shared_lock lock(s.shards[i].lock);
    for (const auto& entry : s.shards[i].records)
      if (entry.second.info.user_id == user_id) return true;
  }
  return false;
}

std::uint64_t QELMJWTRevocationList::cleanup() const {
  return state_->purge({state_->now(), state_->clock->steady_secs()});
}

std::uint64_t QELMJWTRevocationList::get_revoked_count() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i <= state_->shard_mask; ++i) {
    std::shared_lock lock(state_->shards[i].lock);
    n += state_->shards[i].records.size();
  }
  return n;
}

void QELMJWTRevocationList::remove_token(std::string_view token) const { state_->remove(token, std::nullopt); }

std::optional<QELMRevokedTokenInfo> QELMJWTRevocationList::record(std::string_view token) const {
  State::Shard& shard = state_->shard_for(token);
  std::shared_lock lock(shard.lock);
  auto it = shard.records.find(token);
  if (it == shard.records.end()) return std::nullopt;
  return it->second.info;
}

}  // namespace qelm
