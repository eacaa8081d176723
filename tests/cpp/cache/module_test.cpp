// The cache module: the configured backend, or memory with a warning.
#include <gtest/gtest.h>

#include "cache/backends/hybrid_backend.hpp"
#include "cache/cache_module.hpp"
#include "cache_test_support.hpp"
#include "support/services.hpp"

namespace qelm {
namespace {

struct Warnings {
  std::vector<std::pair<std::string, std::string>> seen;
  QELMCacheModuleOptions options() {
    QELMCacheModuleOptions o;
    o.redis.sleep = [](std::chrono::milliseconds) {};
    o.warn = [this](std::string_view target, const ErrorText& message) { seen.emplace_back(target, message.view()); };
    return o;
  }
};

TEST(CacheModule, DefaultConfigurationUsesMemory) {
  Warnings w;
  QELMCacheModule module(QELMCacheConfig{}, w.options());
  EXPECT_EQ(module.get_cache_manager_status(), "Cache manager initialized with backend: Memory");
  EXPECT_NE(dynamic_cast<QELMMemoryBackend*>(module.manager()->backend().get()), nullptr);
  EXPECT_TRUE(w.seen.empty());
}

TEST(CacheModule, ConfiguredRedisAndHybridBackends) {
  QELM_REQUIRE_SETTING(url, "QELM_TEST_REDIS_URL");
  for (auto type : {QELMCacheBackendType::Redis, QELMCacheBackendType::Hybrid}) {
    QELMCacheConfig config;
    config.backend_type = type;
    config.redis_url = url;
    Warnings w;
    QELMCacheModule module(config, w.options());
    EXPECT_EQ(module.get_cache_manager_status(),
              "Cache manager initialized with backend: " + std::string(backend_type_name(type)));
    EXPECT_EQ(module.backend_in_use(), type);
    EXPECT_EQ(module.config(), config);
    EXPECT_TRUE(w.seen.empty());
    const bool is_hybrid = dynamic_cast<QELMHybridBackend*>(module.manager()->backend().get()) != nullptr;
    EXPECT_EQ(is_hybrid, type == QELMCacheBackendType::Hybrid);
  }
}

TEST(CacheModule, UnreachableRedisFallsBackToMemoryWithAWarning) {
  test::PrivateRedisServer nobody;  // a free port, never started
  const struct {
    QELMCacheBackendType type;
    std::string url;
    const char* cause;
  } rows[] = {
      {QELMCacheBackendType::Redis, nobody.url(), "Redis connection error: "},
      {QELMCacheBackendType::Hybrid, nobody.url(), "Redis connection error: "},
      {QELMCacheBackendType::Hybrid, "not a redis url", "Redis client error: "},
  };
  for (const auto& r : rows) {
    QELMCacheConfig config;
    config.backend_type = r.type;
    config.redis_url = r.url;
    Warnings w;
    QELMCacheModule module(config, w.options());
    EXPECT_EQ(module.get_cache_manager_status(), "Cache manager initialized with backend: Memory");
    EXPECT_EQ(module.config().backend_type, r.type);  // the configuration copy is kept as given
    ASSERT_EQ(w.seen.size(), 1u);
    EXPECT_EQ(w.seen[0].first, "QELM.Cache");
    const std::string& message = w.seen[0].second;
    EXPECT_TRUE(message.starts_with(std::string(kCacheFallbackWarningPrefix) + std::string(backend_type_name(r.type)) +
                                    ": " + r.cause))
        << message;
    ASSERT_TRUE(module.manager()->set("k", "v", std::nullopt));
    EXPECT_EQ(module.manager()->get("k").value(), "v");
  }
}

TEST(CacheModule, KeepsItsOwnCopyOfTheConfiguration) {
  QELMCacheConfig config;
  QELMCacheModule module(config);
  config.backend_type = QELMCacheBackendType::Hybrid;
  config.redis_url = "redis://elsewhere";
  EXPECT_EQ(module.config(), QELMCacheConfig{});
  EXPECT_EQ(module.get_cache_manager_status(), "Cache manager initialized with backend: Memory");
}

}  // namespace
}  // namespace qelm
