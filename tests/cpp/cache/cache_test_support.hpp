#pragma once
// Fixtures of the cache suites: a settable clock and a backend that fails on
// demand; support/redis_server.hpp adds a private redis-server.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "support/redis_server.hpp"

namespace qelm::test {

class ManualClock final : public QELMCacheClock {
 public:
  explicit ManualClock(std::uint64_t start = 1'700'000'000) : now_(start) {}
  std::uint64_t now_secs() const override { return now_.load(); }
  void advance(std::uint64_t secs) { now_ += secs; }

 private:
  std::atomic<std::uint64_t> now_;
};

// A memory backend whose writes, deletes, clear and keys fail for chosen
// keys (or always), and which counts the calls it receives.
class FailingBackend final : public QELMCache {
 public:
  std::set<std::string> failing_keys;
  bool fail_clear = false;
  bool fail_keys = false;
  int calls = 0;
  QELMMemoryBackend inner;

  static QELMError error_for(std::string_view what) { return QELMError::io("failed: " + PeerText(what)); }

  QELMResult<std::optional<std::string>> get(std::string_view key) override {
    ++calls;
    if (failing_keys.contains(std::string(key))) return fail(error_for(key));
    return inner.get(key);
  }
  QELMResult<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl) override {
    ++calls;
    if (failing_keys.contains(std::string(key))) return fail(error_for(key));
    return inner.set(key, value, ttl);
  }
  QELMResult<bool> delete_key(std::string_view key) override {
    ++calls;
    if (failing_keys.contains(std::string(key))) return fail(error_for(key));
    return inner.delete_key(key);
  }
  QELMResult<void> clear() override {
    ++calls;
    if (fail_clear) return fail(error_for("clear"));
    return inner.clear();
  }
  QELMCacheStats stats() override {
    ++calls;
    return inner.stats();
  }
  QELMResult<std::uint64_t> cleanup_expired() override {
    ++calls;
    return inner.cleanup_expired();
  }
  bool exists(std::string_view key) override {
    ++calls;
    return inner.exists(key);
  }
  QELMResult<std::vector<std::string>> keys() override {
    ++calls;
    if (fail_keys) return fail(error_for("keys"));
    return inner.keys();
  }
  bool completes_without_waiting() const override { return true; }
};

}  // namespace qelm::test
