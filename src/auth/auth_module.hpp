#pragma once
// The authentication module: one application's JWT manager, session manager,
// permission manager, OAuth manager (over the cache the configuration names)
// and token revocation list, assembled from one configuration. Immutable once
// built; every component is shared and synchronised inside itself, so the
// module adds no locks and may be used from any number of threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_config.hpp"
#include "auth/clock.hpp"
#include "auth/jwt.hpp"
#include "auth/oauth.hpp"
#include "auth/permissions.hpp"
#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"
#include "net/redis_connection.hpp"

namespace qelm {

inline constexpr std::string_view kAuthLogTarget = "QELM.Auth";
inline constexpr std::string_view kOAuthRedisCacheErrorPrefix = "Failed to create Redis cache for OAuth: ";
inline constexpr std::string_view kTestTokensDisabled =
    "Security violation: test tokens are disabled (set QELM_AUTH_TEST_TOKENS=true)";
inline constexpr std::string_view kTestTokensWarning =
    "Test tokens are enabled: generate_test_token issues valid tokens for any subject";
inline constexpr std::string_view kGeneratedSecretWarning =
    "QELM_JWT_SECRET is not set: the JWT secret was generated, so tokens of this module will not validate in another "
    "process or after a restart";

struct QELMAuthModuleOptions {
  // Receives the module's warnings (target, message); unset: not logged.
  std::function<void(std::string_view target, const ErrorText& message)> warn;
  // For tests: the clock of the JWT manager, session manager and revocation
  // list (default: the system clock), and the Redis connection's options.
  std::shared_ptr<const QELMAuthClock> clock;
  QELMRedisOptions redis;
};

class QELMAuthModule {
 public:
  // Builds every component on the calling thread; with a Redis OAuth cache
  // this waits for the connection (and its retries). Fails with RedisError
  // "Failed to create Redis cache for OAuth: " + the backend's error.
  static QELMResult<QELMAuthModule> create(QELMAuthConfig config, const QELMAuthModuleOptions& options = {});

  const QELMAuthConfig& config() const { return config_; }
  std::uint64_t jwt_expiry_secs() const { return jwt_manager_->expiry_secs(); }
  std::uint64_t session_timeout_secs() const { return config_.session_timeout_secs; }
  bool is_enabled() const { return config_.auth_enabled; }
  bool is_api_keys_enabled() const { return config_.api_keys_enabled; }
  bool is_session_auth_enabled() const { return config_.session_auth_enabled; }
  const std::vector<std::string>& oauth_providers() const { return config_.oauth_providers; }

  // True when the token validates and the revocation list does not hold it
  // (nor a cut-off of its user covering it); every failure is false.
  bool validate_jwt_token(std::string_view token) const;
  // A token for `subject`; refused unless the configuration enables test tokens.
  QELMResult<std::string> generate_test_token(std::string_view subject, std::span<const std::string> roles,
                                              std::span<const std::string> permissions) const;

  const std::shared_ptr<QELMJWTManager>& jwt_manager() const { return jwt_manager_; }
  const std::shared_ptr<QELMSessionManager>& session_manager() const { return session_manager_; }
  const std::shared_ptr<QELMPermissionManager>& permission_manager() const { return permission_manager_; }
  const std::shared_ptr<QELMOAuthManager>& oauth_manager() const { return oauth_manager_; }
  const std::shared_ptr<QELMJWTRevocationList>& revocation_list() const { return revocation_list_; }

 private:
  QELMAuthModule() = default;

  QELMAuthConfig config_;
  std::shared_ptr<QELMJWTManager> jwt_manager_;
  std::shared_ptr<QELMSessionManager> session_manager_;
  std::shared_ptr<QELMPermissionManager> permission_manager_;
  std::shared_ptr<QELMOAuthManager> oauth_manager_;
  std::shared_ptr<QELMJWTRevocationList> revocation_list_;
};

}  // namespace qelm
