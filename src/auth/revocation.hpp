#pragma once
// The token revocation list: withdrawn tokens with whose they were and why,
// each kept until its record expires, and per-user cut-offs that revoke every
// token of a user issued up to a moment.
//
// Nothing consults the list by itself: token validation accepts a revoked
// token; a caller that wants revocation to count asks is_revoked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/clock.hpp"
#include "core/error.hpp"

namespace qelm {

class QELMJWTManager;

// One revocation record (also a plain value for Python code's own use).
struct QELMRevokedTokenInfo {
  std::string token_id;
  std::string user_id;
  std::uint64_t revoked_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> reason;

  bool operator==(const QELMRevokedTokenInfo&) const = default;
};

// Every operation may be called from any number of threads. Records live in
// a sharded map keyed by the token text, one lock per shard, held for one
// lookup, insertion or removal (a lookup of a token that is not stored
// mostly takes none: a filter per shard tells); passes over all records take each shard's
// lock in turn and only collect, and removals follow once the pass is over.
// The cut-offs have a lock of their own, never held with a shard's.
class QELMJWTRevocationList {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 10000;

  // `clock` is for tests; by default the system clock is read (0 before the
  // epoch). `verifier`, when given, is the manager whose tokens the list
  // revokes: a token it validates keeps its record for as long as it validates.
  explicit QELMJWTRevocationList(std::size_t max_entries = kDefaultMaxEntries,
                                 std::shared_ptr<const QELMAuthClock> clock = nullptr,
                                 std::shared_ptr<const QELMJWTManager> verifier = nullptr);
  ~QELMJWTRevocationList();
  QELMJWTRevocationList(QELMJWTRevocationList&&) noexcept;
  QELMJWTRevocationList& operator=(QELMJWTRevocationList&&) noexcept;
  QELMJWTRevocationList(const QELMJWTRevocationList&) = delete;
  QELMJWTRevocationList& operator=(const QELMJWTRevocationList&) = delete;

  // Stores a fresh record for `token` (a new token_id, revoked_at = now,
  // expires_at = now + ttl_secs), replacing the token's earlier one, after
  // expired records are purged. When the verifier validates the token,
  // expires_at is at least its exp + 61, so the revocation outlasts every
  // validation of it; the claims of a token nobody verified extend nothing.
  // A record that expires at once is not kept (nor is an earlier one), but a
  // record kept for a token the verifier validated is never shortened before
  // its time has passed (the clock may read wrong when it is revoked again). A new
  // token beyond max_entries live revocations is refused with InvalidState
  // "token revocation list is full (N live revocations)"; nothing is evicted.
  QELMResult<void> revoke_token(std::string_view token, std::string_view user_id, std::optional<std::string> reason,
                                std::uint64_t ttl_secs) const;

  // True for a stored token (expired records count until they are purged)
  // and for a token whose payload names a user with a cut-off in `sub` and an
  // `iat` at or before it.
  bool is_revoked(std::string_view token) const;

  // Records the user's cut-off: every token of the user issued before the
  // call counts as revoked, whatever the clocks. The cut-off is the latest
  // time the clock has read, stepped back or not, plus the validation leeway
  // (60 s), so tokens of a clock up to that far ahead are caught, and tokens
  // issued within that leeway after the call count as revoked too. A later
  // call moves it on; cut-offs last as long as the list. Stored records stay.
  // True when records of the user are stored.
  bool revoke_by_user(std::string_view user_id) const;

  // True when the user has a cut-off at or after `iat`: a token of that user
  // issued then counts as revoked.
  bool is_revoked_by_user(std::string_view user_id, std::uint64_t iat) const;

  // Removes the records whose expires_at is at or before now and whose time
  // has really passed (a clock stepped forward purges nothing early); their
  // count.
  std::uint64_t cleanup() const;
  // Stored records (cut-offs are not counted).
  std::uint64_t get_revoked_count() const;
  // Removes the token's record, if any.
  void remove_token(std::string_view token) const;
  // A copy of the token's record.
  std::optional<QELMRevokedTokenInfo> record(std::string_view token) const;

  std::size_t max_entries() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qelm
