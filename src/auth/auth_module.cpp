/*
 * Assembles the authentication components from one configuration and answers token calls through
 * them. create builds the JWT manager first, then the session and permission managers, the OAuth
 * manager over its chosen cache, and the revocation list; a failure of the JWT manager or the
 * Redis cache returns early and releases what was built.
 */
#include "auth/auth_module.hpp"

#include <utility>

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"

namespace qelm {

QELMResult<QELMAuthModule> QELMAuthModule::create(QELMAuthConfig config, const QELMAuthModuleOptions& options) {
  auto jwt = QELMJWTManager::create(config.jwt_secret, config.jwt_expiry_secs, options.clock);
  if (!jwt) return std::unexpected(std::move(jwt.error()));
  QELMAuthModule module;
  module.jwt_manager_ = std::make_shared<QELMJWTManager>(std::move(*jwt));
  module.session_manager_ = std::make_shared<QELMSessionManager>(config.session_timeout_secs, options.clock);
  module.permission_manager_ = std::make_shared<QELMPermissionManager>();

  std::shared_ptr<QELMCache> cache;
  if (config.oauth_cache_backend == QELMCacheBackendType::Redis) {
    auto redis = QELMRedisBackend::open(config.oauth_cache_redis_url, options.redis);
    if (!redis)
      return std::unexpected(QELMError::redis_error(kOAuthRedisCacheErrorPrefix + redis.error().message_text()));
    cache = std::move(*redis);
  } else {
    cache = std::make_shared<QELMMemoryBackend>();
  }
  module.oauth_manager_ = std::make_shared<QELMOAuthManager>(std::move(cache));
  // The list receives the JWT manager itself, so jwt_manager_ must already be set at this point.
  module.revocation_list_ = std::make_shared<QELMJWTRevocationList>(QELMJWTRevocationList::kDefaultMaxEntries,
                                                                    options.clock, module.jwt_manager_);

  // Warnings wait until the steps that return errors are past, so a create that returns an error
  // logs none.
  if (options.warn) {
    if (!jwt_secret_from_environment()) options.warn(kAuthLogTarget, kGeneratedSecretWarning);
    if (config.test_tokens_enabled) options.warn(kAuthLogTarget, kTestTokensWarning);
  }
  // Moved last, because the lines above still read the configuration.
  module.config_ = std::move(config);
  return module;
}

bool QELMAuthModule::validate_jwt_token(std::string_view token) const {
  // The revocation list is asked only about tokens that have already validated.
  return jwt_manager_->validate_token(token).has_value() && !revocation_list_->is_revoked(token);
}

QELMResult<std::string> QELMAuthModule::generate_test_token(std::string_view subject,
                                                            std::span<const std::string> roles,
                                                            std::span<const std::string> permissions) const {
  if (!config_.test_tokens_enabled) return std::unexpected(QELMError::other(kTestTokensDisabled));
  return jwt_manager_->generate_token(subject, roles, permissions);
}

}  // namespace qelm
