// Test extension: cache managers over the Redis and hybrid backends, with the
// same method bodies as qelm.QELMCacheManager.

#include <memory>
#include <string>

#include "cache/backends/hybrid_backend.hpp"
#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"
#include "python/cache_manager.hpp"

namespace py = qelm::py;

namespace {

// `backend` is "memory", "redis" or "hybrid"; the Redis URL is unused for memory.
py::PyResult<qelm::QELMCacheManager> open_manager(std::string backend, std::string redis_url) {
  // The memory backend has nothing to open, so it returns at once and never reads redis_url.
  if (backend == "memory") return qelm::QELMCacheManager(std::make_shared<qelm::QELMMemoryBackend>());
  // Unknown names stop here, which lets the lambda below treat everything that is not redis as
  // hybrid.
  if (backend != "redis" && backend != "hybrid") return py::raise(PyExc_ValueError, "unknown backend: " + backend);
  // Opening a backend can wait on the network, so it runs with the Python lock released. Failures
  // therefore travel back as a QELMResult, and no Python exception is raised inside the lambda.
  auto built = py::allow_threads([&]() -> qelm::QELMResult<std::shared_ptr<qelm::QELMCache>> {
    if (backend == "redis") {
      auto r = qelm::QELMRedisBackend::open(redis_url);
      if (!r) return qelm::fail(std::move(r.error()));
      return std::shared_ptr<qelm::QELMCache>(std::move(*r));
    }
    auto h = qelm::QELMHybridBackend::open(redis_url);
    if (!h) return qelm::fail(std::move(h.error()));
    return std::shared_ptr<qelm::QELMCache>(std::move(*h));
  });
  // The lock is held again here, so the error can become a Python exception.
  if (!built) return qelm::pycache::cache_error_to_py_err(built.error());
  return qelm::QELMCacheManager(std::move(*built));
}

}  // namespace

QELM_PY_CLASS(CacheManager, qelm::QELMCacheManager) {
  c.destroyed_without_lock();
  c.doc("A cache manager over the named backend.");
  c.constructor<&open_manager>({"backend", "redis_url"});
  qelm::pycache::define_manager_methods(c);
}

QELM_PY_CLASS(CacheStats, qelm::QELMCacheStats) { qelm::pycache::define_stats(c); }

namespace {
constexpr const char* kTop[] = {"CacheManager", "CacheStats"};
PyModuleDef cachetest_module = {PyModuleDef_HEAD_INIT, "qelm_cachetest", "Cache test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_cachetest(void) {
  // The function-local static is built on the first import and lives until the process ends.
  static py::ExtensionModule module(cachetest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
