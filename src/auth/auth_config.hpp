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
// "true" (exactly) in this variable enables test tokens in the default.
inline constexpr std::string_view kTestTokensVariable = "QELM_AUTH_TEST_TOKENS";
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
  // Lets the authentication module issue tokens for any subject.
  bool test_tokens_enabled = false;

  // jwt_secret: QELM_JWT_SECRET when it is set to a non-empty UTF-8 value,
  // else 64 fresh random bytes as 128 lower-case hex digits.
  // test_tokens_enabled: QELM_AUTH_TEST_TOKENS is exactly "true".
  static QELMAuthConfig default_config();

  bool operator==(const QELMAuthConfig&) const = default;
};

// True when QELM_JWT_SECRET holds a secret that default_config takes.
bool jwt_secret_from_environment();

// 64 bytes from OpenSSL's CSPRNG as 128 lower-case hex digits.
std::string random_jwt_secret();

}  // namespace qelm
