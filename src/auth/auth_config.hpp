#pragma once
// The authentication module's configuration: the JWT secret and lifetimes,
// the OAuth settings and three reported switches. A plain value; copies are
// deep.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cache/config.hpp"

namespace qelm {

// The environment variable that supplies the default JWT secret.
inline constexpr std::string_view kJwtSecretVariable = "QELM_JWT_SECRET";
inline constexpr std::string_view kDefaultOAuthCacheRedisUrl = "redis://127.0.0.1:6379";

struct QELMAuthConfig {
  std::string jwt_secret;
  std::vector<std::string> oauth_providers;
  std::string oauth_cache_redis_url{kDefaultOAuthCacheRedisUrl};
  std::uint64_t jwt_expiry_secs = 3600;
  std::uint64_t session_timeout_secs = 86400;
  bool auth_enabled = true;
  bool api_keys_enabled = true;
  bool session_auth_enabled = true;
  QELMCacheBackendType oauth_cache_backend = QELMCacheBackendType::Memory;

  // jwt_secret: QELM_JWT_SECRET when it is set to a non-empty UTF-8 value,
  // else 64 fresh random bytes as 128 lower-case hex digits.
  static QELMAuthConfig default_config();

  bool operator==(const QELMAuthConfig&) const = default;
};

// 64 bytes from OpenSSL's CSPRNG as 128 lower-case hex digits.
std::string random_jwt_secret();

}  // namespace qelm
