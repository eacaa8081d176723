#pragma once
// User sessions: the session record, and the session manager that keeps them
// in memory, at most five live ones per user, expiring them lazily.
//
// Times are whole seconds since the Unix epoch (0 before it). A session is
// expired at time t when t > expires_at: one whose expires_at equals now is
// live.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/clock.hpp"
#include "core/keyed_table.hpp"

namespace qelm {

// Lifetime of a record built without an expiry.
inline constexpr std::uint64_t kDefaultSessionLifetimeSecs = 28800;

struct QELMSession {
  std::string id;
  std::string user_id;
  std::uint64_t created_at = 0;
  std::uint64_t last_accessed = 0;
  std::uint64_t expires_at = 0;
  KeyedMap<std::string> data;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;

  // Absent values: a new UUID v4 id, now for both times, now + 28800 for the
  // expiry (whatever created_at is), no data. Given values stand as given.
  static QELMSession create(std::optional<std::string> id, std::string user_id, std::optional<std::uint64_t> created_at,
                            std::optional<std::uint64_t> last_accessed, std::optional<std::uint64_t> expires_at,
                            std::optional<KeyedMap<std::string>> data, std::optional<std::string> ip_address,
                            std::optional<std::string> user_agent, std::uint64_t now);

  bool operator==(const QELMSession&) const = default;
};

// The session store. Every operation is synchronous, runs on the calling
// thread and may be called from any number of threads: one lock guards the
// sessions and the per-user index, held for each whole operation. Sessions
// are copied out; no caller holds a reference into the store.
class QELMSessionManager {
 public:
  static constexpr std::size_t kMaxSessionsPerUser = 5;

  // `clock` is for tests; by default the system clock is read.
  explicit QELMSessionManager(std::uint64_t timeout_secs, std::shared_ptr<const QELMAuthClock> clock = nullptr);
  ~QELMSessionManager();
  QELMSessionManager(QELMSessionManager&&) noexcept;
  QELMSessionManager& operator=(QELMSessionManager&&) noexcept;
  QELMSessionManager(const QELMSessionManager&) = delete;
  QELMSessionManager& operator=(const QELMSessionManager&) = delete;

  // A new session (new UUID v4 id, created_at = last_accessed = now,
  // expires_at = now + timeout at most 2^64 - 1, no data); its id. When the
  // user already has five or more live sessions (more: the clock stepped
  // back), the least recently accessed of them (ties: the oldest, then the
  // smallest id) are removed until four remain. Expired sessions are neither
  // counted nor removed. Costs the user's live sessions and a logarithm of
  // the stored ones.
  std::string create_session(std::string user_id, std::optional<std::string> ip_address,
                             std::optional<std::string> user_agent) const;
  // A copy of a live session, its last_accessed set to now first; an expired
  // one is removed and nothing is returned.
  std::optional<QELMSession> get_session(std::string_view session_id) const;
  // True when a session (live or expired) was stored under the id and is removed.
  bool destroy_session(std::string_view session_id) const;
  // A live session expires at now + timeout (last_accessed unchanged): true.
  // False for an unknown id, and for an expired session, which is removed.
  bool extend_session(std::string_view session_id) const;
  // The pairs merged into a live session's data (a key present takes the new
  // value), then last_accessed = now: true. False as for extend_session;
  // `data` is then dropped.
  bool update_session(std::string_view session_id, KeyedMap<std::string> data) const;
  // Every expired session removed; their count. Costs the expired ones only.
  std::size_t cleanup_expired() const;

  std::uint64_t get_timeout() const { return timeout_secs_; }
  std::size_t max_sessions_per_user() const { return kMaxSessionsPerUser; }

 private:
  struct Store;
  std::uint64_t timeout_secs_;
  std::unique_ptr<Store> store_;
};

}  // namespace qelm
