#pragma once
// The cache module: builds a cache manager over the backend that a cache
// configuration names, falling back to memory (with a warning) when Redis
// cannot be reached.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cache/backends/redis_backend.hpp"
#include "cache/config.hpp"
#include "cache/manager.hpp"

namespace qelm {

inline constexpr std::string_view kCacheStatusPrefix = "Cache manager initialized with backend: ";
inline constexpr std::string_view kCacheLogTarget = "QELM.Cache";
// Followed by the configured backend's name, then ": " and the cause.
inline constexpr std::string_view kCacheFallbackWarningPrefix = "Falling back to the Memory cache backend: cannot use ";

struct QELMCacheModuleOptions {
  QELMRedisOptions redis;
  // Receives the fallback warning (target, message); unset: not logged.
  std::function<void(std::string_view target, const ErrorText& message)> warn;
};

// A backend and the type it really is.
struct QELMCacheBackendChoice {
  std::shared_ptr<QELMCache> backend;
  QELMCacheBackendType type;
};

// The backend that `config` names; memory when that one cannot be built.
QELMCacheBackendChoice build_cache_backend(const QELMCacheConfig& config, const QELMCacheModuleOptions& options = {});

class QELMCacheModule {
 public:
  explicit QELMCacheModule(QELMCacheConfig config, const QELMCacheModuleOptions& options = {});

  // "Cache manager initialized with backend: " and the backend in use.
  std::string get_cache_manager_status() const;

  const QELMCacheConfig& config() const { return config_; }
  QELMCacheBackendType backend_in_use() const { return in_use_; }
  const std::shared_ptr<QELMCacheManager>& manager() const { return manager_; }

 private:
  QELMCacheConfig config_;
  QELMCacheBackendType in_use_;
  std::shared_ptr<QELMCacheManager> manager_;
};

}  // namespace qelm
