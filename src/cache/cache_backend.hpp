#pragma once
// QELMCache: the one interface behind which every cache backend sits.
//
// Operations complete on the calling thread: a memory backend never waits,
// a Redis backend waits for its server's reply. Coroutines reach the same
// operations through cache/async.hpp, which keeps a waiting backend off the
// io_context thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cache/records.hpp"
#include "core/error.hpp"

namespace qelm {

inline constexpr std::string_view kInvalidPatternPrefix = "Invalid pattern: ";

// A borrowed callable that reads a stored value text where it lies; its
// error ends the lookup. It must outlive the call it is passed to.
class QELMStoredTextReader {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, QELMStoredTextReader>)
      QELMStoredTextReader(F&& f)  // NOLINT(google-explicit-constructor)
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* t, std::string_view text) -> QELMResult<void> {
          return (*static_cast<std::remove_reference_t<F>*>(t))(text);
        }) {}
  QELMResult<void> operator()(std::string_view text) const { return call_(target_, text); }

 private:
  void* target_;
  QELMResult<void> (*call_)(void*, std::string_view);
};

class QELMCache {
 public:
  virtual ~QELMCache() = default;

  // Supplied by each backend.
  virtual QELMResult<std::optional<std::string>> get(std::string_view key) = 0;
  virtual QELMResult<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_secs) = 0;
  // True when an entry was removed.
  virtual QELMResult<bool> delete_key(std::string_view key) = 0;
  virtual QELMResult<void> clear() = 0;
  virtual QELMCacheStats stats() = 0;
  virtual QELMResult<std::uint64_t> cleanup_expired() = 0;
  virtual bool exists(std::string_view key) = 0;
  virtual QELMResult<std::vector<std::string>> keys() = 0;

  // False when an operation may wait on a peer (a server round trip).
  virtual bool completes_without_waiting() const = 0;

  // get, with the stored text handed to `use` instead of copied out: true
  // when a live entry was read, or the error of `use`. Counted as get counts.
  // The memory backend calls `use` under the entry's shard lock.
  virtual QELMResult<bool> read(std::string_view key, QELMStoredTextReader use);
  // The same lookup for a caller that must not wait: its result when the
  // backend has it without waiting on a peer, else nothing, and read_rest
  // finishes the lookup (the hybrid backend: after a miss of its memory).
  virtual std::optional<QELMResult<bool>> read_at_hand(std::string_view key, QELMStoredTextReader use);
  virtual QELMResult<bool> read_rest(std::string_view key, QELMStoredTextReader use);

  // Written once here in terms of the operations above, strictly one key at
  // a time; the first error ends the operation and earlier changes stay.
  QELMResult<std::vector<std::optional<std::string>>> get_many(const std::vector<std::string>& keys);
  QELMResult<void> set_many(const std::vector<std::pair<std::string, std::string>>& entries,
                            std::optional<std::uint64_t> ttl_secs);
  QELMResult<std::uint64_t> delete_many(const std::vector<std::string>& keys);
  QELMResult<std::vector<bool>> exists_many(const std::vector<std::string>& keys);
  // Deletes the listed keys in which the regular expression (RE2 syntax,
  // unanchored search) finds a match.
  QELMResult<std::uint64_t> delete_pattern(std::string_view pattern);
};

}  // namespace qelm
