/*
 * Checks that the default authentication configuration takes its signing secret from the
 * environment, replaces an unusable one with a generated secret, and fills the other settings with
 * fixed values.
 */
#include "auth/auth_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace qelm {
namespace {

// Accepts exactly 128 lowercase hex digits, the text form of 64 bytes; an upper-case digit fails
// it.
bool is_random_secret(const std::string& s) {
  return s.size() == 128 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AuthConfig, DefaultsAndTheSecretFromTheEnvironment) {
  ::setenv("QELM_JWT_SECRET", "abc", 1);
  QELMAuthConfig c = QELMAuthConfig::default_config();
  EXPECT_EQ(c.jwt_secret, "abc");
  EXPECT_TRUE(c.oauth_providers.empty());
  EXPECT_EQ(c.oauth_cache_redis_url, "redis://127.0.0.1:6379");
  EXPECT_EQ(c.jwt_expiry_secs, 3600u);
  EXPECT_EQ(c.session_timeout_secs, 86400u);
  EXPECT_TRUE(c.auth_enabled && c.api_keys_enabled && c.session_auth_enabled);
  EXPECT_EQ(c.oauth_cache_backend, QELMCacheBackendType::Memory);

  // Unset, empty or not UTF-8: a fresh random secret on every call.
  for (const char* value : {static_cast<const char*>(nullptr), "", "\xff"}) {
    if (value)
      ::setenv("QELM_JWT_SECRET", value, 1);
    else
      ::unsetenv("QELM_JWT_SECRET");
    // Both calls run under the same environment, so a generated secret that was kept and reused
    // would fail the last comparison.
    const std::string a = QELMAuthConfig::default_config().jwt_secret;
    const std::string b = QELMAuthConfig::default_config().jwt_secret;
    EXPECT_TRUE(is_random_secret(a)) << a;
    EXPECT_TRUE(is_random_secret(b)) << b;
    EXPECT_NE(a, b);
  }
  ::unsetenv("QELM_JWT_SECRET");
}

}  // namespace
}  // namespace qelm
