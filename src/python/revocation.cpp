// Python classes of the token revocation list and its record. Nothing here
// waits: every method runs on the calling thread under the interpreter lock.

#include "auth/revocation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/bind/bind.hpp"

namespace {

using qelm::QELMJWTRevocationList;
namespace py = qelm::py;
using qelm::QELMRevokedTokenInfo;

}  // namespace

// Python makes the list without arguments, so a script has no way to set its limits. The strings
// are the names scripts use, while the template arguments are the C++ members behind them, and
// either side can be renamed without the other.
QELM_PY_CLASS(QELMJWTRevocationList, qelm::QELMJWTRevocationList) {
  c.doc(
      "JWT token revocation list for managing invalidated tokens.\n\n"
      "A revocation lasts at least as long as its token can validate. Validation does not consult the list: "
      "ask is_revoked.");
  c.constructor<&py::construct<QELMJWTRevocationList>>({});
  c.method<&QELMJWTRevocationList::revoke_token>("revoke_token", {"token", "user_id", "reason", "ttl_secs"},
                                                 "A new token beyond 10000 live revocations raises RuntimeError.");
  c.method<&QELMJWTRevocationList::is_revoked>("is_revoked", {"token"});
  // The cut-off is the moment of the call. A token issued to the same user afterwards is not
  // covered, so this call does not lock the user out.
  c.method<&QELMJWTRevocationList::revoke_by_user>(
      "revoke_by_user", {"user_id"},
      "Revokes every token of the user issued until now; True when revocations of the user are stored.");
  c.method<&QELMJWTRevocationList::cleanup>("cleanup");
  c.method<&QELMJWTRevocationList::get_revoked_count>("get_revoked_count");
}

QELM_PY_CLASS(QELMRevokedTokenInfo, qelm::QELMRevokedTokenInfo) {
  c.doc("Information about a revoked JWT token.");
  // The types and the names must keep the same order. Two neighbours are strings and two are
  // 64-bit numbers, so swapping a pair still compiles and only exchanges the values.
  c.constructor<&py::construct<QELMRevokedTokenInfo, std::string, std::string, std::uint64_t, std::uint64_t,
                               std::optional<std::string>>>(
      {"token_id", "user_id", "revoked_at", "expires_at", "reason"});
  // These members are registered as fields, so a script can assign to them as well as read them.
  c.field<&QELMRevokedTokenInfo::token_id>("token_id", "Unique identifier for the revocation record");
  c.field<&QELMRevokedTokenInfo::user_id>("user_id", "User ID associated with the revoked token");
  c.field<&QELMRevokedTokenInfo::revoked_at>("revoked_at", "Unix timestamp when the token was revoked");
  c.field<&QELMRevokedTokenInfo::expires_at>(
      "expires_at", "Unix timestamp when the token expires (may differ from original token expiry)");
  c.field<&QELMRevokedTokenInfo::reason>("reason",
                                         "Optional reason for revocation (e.g., \"user_logout\", \"security_breach\")");
}
