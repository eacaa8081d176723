/*
 * Gives every backend the derived operations, built on its own `get`, `set`, `delete_key`,
 * `exists` and `keys`. The three borrowed-text lookups all lead to `read`, so a backend that
 * overrides `read` changes the other two as well. The batch operations are plain loops without
 * rollback or atomicity.
 */
#include "cache/cache_backend.hpp"

#include <re2/re2.h>

namespace qelm {

QELMResult<bool> QELMCache::read(std::string_view key, QELMStoredTextReader use) {
  auto v = get(key);
  if (!v) return fail(std::move(v.error()));
  // A miss returns false without calling `use`. On a hit the text lives in `v`, so the view is
  // valid only during the call.
  if (!*v) return false;
  if (auto r = use(**v); !r) return fail(std::move(r.error()));
  return true;
}

std::optional<QELMResult<bool>> QELMCache::read_at_hand(std::string_view key, QELMStoredTextReader use) {
  // The empty result means "not known without waiting", which is different from a miss.
  if (!completes_without_waiting()) return std::nullopt;
  return read(key, use);
}

QELMResult<bool> QELMCache::read_rest(std::string_view key, QELMStoredTextReader use) { return read(key, use); }

QELMResult<std::vector<std::optional<std::string>>> QELMCache::get_many(const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  for (const auto& key : keys) {
    auto v = get(key);
    if (!v) return fail(std::move(v.error()));
    // Results line up with `keys` by position; a miss keeps its place as an empty optional.
    values.push_back(std::move(*v));
  }
  return values;
}

QELMResult<void> QELMCache::set_many(const std::vector<std::pair<std::string, std::string>>& entries,
                                     std::optional<std::uint64_t> ttl_secs) {
  for (const auto& [key, value] : entries) {
    if (auto r = set(key, value, ttl_secs); !r) return r;
  }
  return {};
}

QELMResult<std::uint64_t> QELMCache::delete_many(const std::vector<std::string>& keys) {
  std::uint64_t removed = 0;
  for (const auto& key : keys) {
    auto r = delete_key(key);
    if (!r) return fail(std::move(r.error()));
    removed += *r ? 1 : 0;
  }
  return removed;
}

QELMResult<std::vector<bool>> QELMCache::exists_many(const std::vector<std::string>& keys) {
  std::vector<bool> flags;
  flags.reserve(keys.size());
  for (const auto& key : keys) flags.push_back(exists(key));
  return flags;
}

QELMResult<std::uint64_t> QELMCache::delete_pattern(std::string_view pattern) {
  auto listed = keys();
  if (!listed) return fail(std::move(listed.error()));
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  // The listing comes first, so its error wins over an invalid pattern.
  if (!re.ok()) return fail(QELMError::other(kInvalidPatternPrefix + PeerText(re.error())));
  std::uint64_t removed = 0;
  for (const auto& key : *listed) {
    // The pattern "user" also matches "my_user_1"; "^user" does not.
    if (!RE2::PartialMatch(key, re)) continue;
    auto r = delete_key(key);
    if (!r) return fail(std::move(r.error()));
    // A key that vanished since the listing adds nothing.
    removed += *r ? 1 : 0;
  }
  return removed;
}

}  // namespace qelm
