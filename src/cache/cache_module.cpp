/*
 * Chooses the backend and wraps it in a manager. `build_cache_backend` tries the configured type
 * and, if opening it fails, warns and returns a memory backend, so a connection failure does not
 * reach the caller as an error. The type returned beside the backend is what the module keeps for
 * its status text.
 */
#include "cache/cache_module.hpp"

#include "cache/backends/hybrid_backend.hpp"
#include "cache/backends/memory_backend.hpp"

namespace qelm {
namespace {

// Converts the pointer to its base type inside the result, so that both `open` calls can assign to
// the same variable.
template <class Backend>
QELMResult<std::shared_ptr<QELMCache>> as_cache(QELMResult<std::shared_ptr<Backend>> r) {
  if (!r) return fail(std::move(r.error()));
  return std::shared_ptr<QELMCache>(std::move(*r));
}

}  // namespace

QELMCacheBackendChoice build_cache_backend(const QELMCacheConfig& config, const QELMCacheModuleOptions& options) {
  QELMResult<std::shared_ptr<QELMCache>> built = nullptr;
  switch (config.backend_type) {
    case QELMCacheBackendType::Memory:
      return {std::make_shared<QELMMemoryBackend>(), QELMCacheBackendType::Memory};
    case QELMCacheBackendType::Redis:
      built = as_cache(QELMRedisBackend::open(config.redis_url, options.redis));
      break;
    case QELMCacheBackendType::Hybrid:
      built = as_cache(QELMHybridBackend::open(config.redis_url, options.redis));
      break;
  }
  if (built) return {std::move(*built), config.backend_type};
  if (options.warn) {
    options.warn(kCacheLogTarget,
                 ErrorText::format("{}{}: {}", Words(kCacheFallbackWarningPrefix),
                                   PeerText(backend_type_name(config.backend_type)), built.error().message_text()));
  }
  // Reports Memory and not the configured type, so `backend_in_use` can differ from
  // `config().backend_type`.
  return {std::make_shared<QELMMemoryBackend>(), QELMCacheBackendType::Memory};
}

QELMCacheModule::QELMCacheModule(QELMCacheConfig config, const QELMCacheModuleOptions& options)
    : config_(std::move(config)) {
  // Must read `config_`, since the parameter has been moved from.
  auto choice = build_cache_backend(config_, options);
  in_use_ = choice.type;
  manager_ = std::make_shared<QELMCacheManager>(std::move(choice.backend));
}

std::string QELMCacheModule::get_cache_manager_status() const {
  return std::string(kCacheStatusPrefix) + std::string(backend_type_name(in_use_));
}

}  // namespace qelm
