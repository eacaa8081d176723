#pragma once
// QELMCache: the one interface behind which every cache backend sits.
//
// Operations complete on the calling thread: a memory backend never waits,
// a Redis backend waits for its server's reply. Coroutines reach the same
// operations through cache/async.hpp, which keeps a waiting backend off the
// io_context thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/records.hpp"
#include "core/error.hpp"

namespace qelm {

inline constexpr std::string_view kInvalidPatternPrefix = "Invalid pattern: ";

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
