// The authentication module: assembly from a configuration, the OAuth cache
// it picks (a real Redis server where one is named), its token checks
// against the revocation list and its warnings.

#include "auth/auth_module.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "support/services.hpp"

namespace qelm {
namespace {

using Warnings = std::vector<std::pair<std::string, std::string>>;

// The secret is written over whatever default_config found, so tests built on this do not depend
// on QELM_JWT_SECRET. Test tokens are switched on because generate_test_token refuses to work
// without them.
QELMAuthConfig test_config(std::string secret = "module secret") {
  QELMAuthConfig c = QELMAuthConfig::default_config();
  c.jwt_secret = std::move(secret);
  c.test_tokens_enabled = true;
  return c;
}

// The callback holds a reference to `out`, so the vector must outlive whatever keeps these
// options. Target and message are copied into strings, which lets the entries be read after the
// callback has returned.
QELMAuthModuleOptions recording(Warnings& out) {
  QELMAuthModuleOptions o;
  o.warn = [&out](std::string_view target, const ErrorText& message) { out.emplace_back(target, message.view()); };
  return o;
}

// The back-off of `open` counted instead of slept.
QELMAuthModuleOptions no_sleep(int& sleeps) {
  QELMAuthModuleOptions o;
  // `sleeps` is captured by reference and must outlive the options and their copies.
  o.redis.sleep = [&sleeps](std::chrono::milliseconds) { ++sleeps; };
  o.redis.connect_timeout = std::chrono::milliseconds(200);
  return o;
}

// Hybrid is expected to end up with the plain memory backend, just as Memory does; the cast below
// tells the backends apart.
TEST(AuthModule, DefaultConfigurationAndMemoryCaches) {
  for (auto backend : {QELMCacheBackendType::Memory, QELMCacheBackendType::Hybrid}) {
    QELMAuthConfig c = QELMAuthConfig::default_config();
    c.oauth_cache_backend = backend;
    c.oauth_cache_redis_url = "redis://127.0.0.1:1";  // never dialled
    int sleeps = 0;
    auto m = QELMAuthModule::create(c, no_sleep(sleeps));
    ASSERT_TRUE(m) << m.error().message();
    // An unreachable Redis runs the back-off hook, as
    // UnreachableRedisFailsWithoutShowingThePassword shows, so a count of zero means the url was
    // left alone.
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(m->jwt_expiry_secs(), 3600u);
    EXPECT_EQ(m->session_timeout_secs(), 86400u);
    EXPECT_TRUE(m->is_enabled() && m->is_api_keys_enabled() && m->is_session_auth_enabled());
    EXPECT_TRUE(m->oauth_providers().empty());
    EXPECT_EQ(m->config(), c);
    EXPECT_NE(std::dynamic_pointer_cast<QELMMemoryBackend>(m->oauth_manager()->cache_backend()), nullptr);
    EXPECT_EQ(m->revocation_list()->max_entries(), 10000u);
    EXPECT_EQ(m->revocation_list()->get_revoked_count(), 0u);
    // No role is added here, so the ones listed come with the permission manager.
    EXPECT_FALSE(m->permission_manager()->list_roles()->empty());
  }
}

TEST(AuthModule, OAuthProvidersAreOnlyReported) {
  QELMAuthConfig c = test_config();
  c.oauth_providers = {"github", "google"};
  auto m = QELMAuthModule::create(c);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->oauth_providers(), (std::vector<std::string>{"github", "google"}));
}

// The clients the server lists on database `db`.
std::size_t clients_on_db(RedisConnection& server, int db) {
  const std::string_view cmd[] = {"CLIENT", "LIST"};
  auto reply = server.command(cmd);
  // EXPECT and not ASSERT, because ASSERT can be used only in functions returning void; after a
  // failure is recorded the function goes on to return 0.
  EXPECT_TRUE(reply);
  if (!reply) return 0;
  // The spaces on both sides keep the match exact: " db=1 " is not found in " db=10 ".
  const std::string needle = " db=" + std::to_string(db) + " ";
  std::size_t n = 0;
  // CLIENT LIST prints one line with one db field per client, so the number of hits is the number
  // of clients. Each search resumes one past the last hit.
  for (std::size_t at = reply->str.find(needle); at != std::string::npos; at = reply->str.find(needle, at + 1)) ++n;
  return n;
}

TEST(AuthModule, RedisCacheConnectsAndHybridDoesNot) {
  QELM_REQUIRE_SETTING(host, "QELM_TEST_REDIS_HOST");
  QELM_REQUIRE_SETTING(port, "QELM_TEST_REDIS_PORT");
  constexpr int kDb = 9;  // a database no other suite uses
  const std::string url = "redis://" + host + ":" + port + "/" + std::to_string(kDb);
  // This observer is open before the baseline is counted, so it cannot be the cause of a later
  // rise.
  auto server = RedisConnection::open(*parse_redis_url("redis://" + host + ":" + port));
  ASSERT_TRUE(server) << server.error();
  const std::size_t before = clients_on_db(**server, kDb);

  QELMAuthConfig c = test_config();
  c.oauth_cache_redis_url = url;
  c.oauth_cache_backend = QELMCacheBackendType::Hybrid;
  auto hybrid = QELMAuthModule::create(c);
  ASSERT_TRUE(hybrid);
  // `hybrid` is still alive here, so a connection it held would show up in the count.
  EXPECT_EQ(clients_on_db(**server, kDb), before);

  c.oauth_cache_backend = QELMCacheBackendType::Redis;
  auto m = QELMAuthModule::create(c);
  ASSERT_TRUE(m) << m.error().message();
  auto redis = std::dynamic_pointer_cast<QELMRedisBackend>(m->oauth_manager()->cache_backend());
  ASSERT_NE(redis, nullptr);
  // Greater than, not equal to a number, as the test does not fix how many connections a Redis
  // cache holds.
  EXPECT_GT(clients_on_db(**server, kDb), before);
}

TEST(AuthModule, UnreachableRedisFailsWithoutShowingThePassword) {
  QELMAuthConfig c = test_config();
  c.oauth_cache_backend = QELMCacheBackendType::Redis;
  c.oauth_cache_redis_url = "redis://:hunter2secret@127.0.0.1:1";
  int sleeps = 0;
  auto m = QELMAuthModule::create(c, no_sleep(sleeps));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), QELMErrorKind::RedisError);
  EXPECT_TRUE(
      m.error().message().starts_with("Redis error: Failed to create Redis cache for OAuth: Redis connection error: "))
      << m.error().message();
  // The password is part of the url given to the cache, so a message quoting that url in full
  // would show it.
  EXPECT_EQ(m.error().message().find("hunter2secret"), std::string::npos);
  EXPECT_GT(sleeps, 0);  // the back-off ran

  // A scheme that is not Redis fails as a client error, not as a connection error: the second
  // cause text sets the two apart.
  c.oauth_cache_redis_url = "http://127.0.0.1:6379";
  auto bad = QELMAuthModule::create(c, no_sleep(sleeps));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("Redis error: Failed to create Redis cache for OAuth: Redis client error: "))
      << bad.error().message();
}

// Both modules share one clock and differ in their secret alone, so `other` refuses the token
// because of its signature and not its age.
TEST(AuthModule, TokensAgainstSecretClockAndRevocations) {
  auto clock = std::make_shared<ManualAuthClock>(1'700'000'000);
  QELMAuthModuleOptions o;
  o.clock = clock;
  auto m = QELMAuthModule::create(test_config(), o);
  auto other = QELMAuthModule::create(test_config("another secret"), o);
  ASSERT_TRUE(m && other);
  const std::vector<std::string> roles{"admin"}, none;

  auto token = m->generate_test_token("alice", roles, none);
  ASSERT_TRUE(token);
  EXPECT_TRUE(m->validate_jwt_token(*token));
  EXPECT_FALSE(other->validate_jwt_token(*token));
  for (const char* bad : {"", "not.a.token", "a.b", "\xff\xfe.x.y"}) EXPECT_FALSE(m->validate_jwt_token(bad)) << bad;

  // Stored in the list.
  auto revoked = m->generate_test_token("bob", none, none);
  ASSERT_TRUE(m->revocation_list()->revoke_token(*revoked, "bob", std::nullopt, 3600));
  EXPECT_FALSE(m->validate_jwt_token(*revoked));
  EXPECT_TRUE(m->validate_jwt_token(*token));

  // Cut off by user: earlier tokens are out, those issued past the leeway count.
  m->revocation_list()->revoke_by_user("alice");
  EXPECT_FALSE(m->validate_jwt_token(*token));
  // Moves the issue time of the next token to 1'700'000'061, 61 seconds after the cut-off and so
  // one second past the 60-second leeway.
  clock->advance(61);
  auto later = m->generate_test_token("alice", roles, none);
  EXPECT_TRUE(m->validate_jwt_token(*later));

  // The list keeps a revocation of the module's own token while it validates.
  ASSERT_TRUE(m->revocation_list()->revoke_token(*later, "alice", std::nullopt, 0));
  // A lifetime of 0 was asked for, yet the record lasts until the token is dead by itself: issued
  // at 1'700'000'061, plus 3600 to its expiry, plus 61 to get past the leeway, gives
  // 1'700'003'722.
  EXPECT_EQ(m->revocation_list()->record(*later)->expires_at, 1'700'000'061u + 3600 + 61);

  // Expired beyond the leeway.
  clock->advance(3600 + 61);
  // The clock now reads 1'700'003'722, while the token's expiry of 1'700'003'661 with 60 seconds
  // of leeway ends at 1'700'003'721.
  EXPECT_FALSE(m->validate_jwt_token(*later));
}

TEST(AuthModule, TestTokensOnlyWhenEnabled) {
  QELMAuthConfig c = test_config();
  c.test_tokens_enabled = false;
  auto m = QELMAuthModule::create(c);
  ASSERT_TRUE(m);
  auto t = m->generate_test_token("alice", {}, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), kTestTokensDisabled);
}

TEST(AuthModule, DefaultTakesTestTokenSwitchAndWarns) {
  struct Case {
    const char* secret;  // nullptr: unset
    const char* test_tokens;
    bool enabled;
    Warnings warnings;
  };
  const std::string t(kAuthLogTarget);
  // Only the exact text "true" turns test tokens on; "TRUE" and "1" leave them off. An empty
  // secret counts as unset and brings the generated-secret warning. The last row also fixes the
  // order, with the secret's warning ahead of the one on test tokens.
  const std::vector<Case> cases{
      {"env secret value", nullptr, false, {}},
      {"env secret value", "true", true, {{t, std::string(kTestTokensWarning)}}},
      {"env secret value", "TRUE", false, {}},
      {"env secret value", "1", false, {}},
      {nullptr, nullptr, false, {{t, std::string(kGeneratedSecretWarning)}}},
      {"", "true", true, {{t, std::string(kGeneratedSecretWarning)}, {t, std::string(kTestTokensWarning)}}},
  };
  // Each round sets or clears both variables, so nothing is carried over from the row before.
  for (const Case& k : cases) {
    k.secret ? setenv("QELM_JWT_SECRET", k.secret, 1) : unsetenv("QELM_JWT_SECRET");
    k.test_tokens ? setenv("QELM_AUTH_TEST_TOKENS", k.test_tokens, 1) : unsetenv("QELM_AUTH_TEST_TOKENS");
    QELMAuthConfig c = QELMAuthConfig::default_config();
    EXPECT_EQ(c.test_tokens_enabled, k.enabled) << (k.test_tokens ? k.test_tokens : "unset");
    Warnings w;
    ASSERT_TRUE(QELMAuthModule::create(c, recording(w)));
    EXPECT_EQ(w, k.warnings) << (k.secret ? k.secret : "unset") << " " << (k.test_tokens ? k.test_tokens : "unset");
    // `c` also holds the secret when it was generated, so this covers the random ones as well as
    // the one from the environment.
    for (const auto& [target, message] : w) EXPECT_EQ(message.find(c.jwt_secret), std::string::npos);
  }
  unsetenv("QELM_JWT_SECRET");
  unsetenv("QELM_AUTH_TEST_TOKENS");
}

}  // namespace
}  // namespace qelm
