/*
 * Maps cache operations onto Redis commands sent through one `RedisConnection` and turns the
 * replies into cache results. Reads of a value go through `lookup`, which decides between hit,
 * miss and error and moves the counters. Writes and deletions check the reply's type and put the
 * operation's own prefix before a failure text. `open` builds a connected Impl before the object
 * exists, so the other methods use the connection without testing for it. `keys` and `clear` share
 * one pattern listing, whereas the single-key operations send the key exactly as given.
 */
#include "cache/backends/redis_backend.hpp"

#include <atomic>
#include <expected>
#include <span>
#include <vector>

#include "cache/json_text.hpp"
#include "core/utf8.hpp"

namespace qelm {
namespace {

using Fault = std::unexpected<ErrorText>;
using Type = RedisReply::Type;

}  // namespace

struct QELMRedisBackend::Impl {
  std::shared_ptr<RedisConnection> connection;

  // Relaxed order is enough because no other data is published through these counters; `stats` may
  // therefore combine counts from slightly different moments.
  std::atomic<std::uint64_t> hit_count{0};
  std::atomic<std::uint64_t> miss_count{0};
  std::atomic<std::uint64_t> error_count{0};

  // An integer reply, or the description of what came instead.
  std::expected<long long, ErrorText> call_integer(RedisCommand cmd) {
    auto r = connection->command(cmd);
    if (!r) return Fault(r.error());
    // The round trip can succeed and still bring a reply of another type, so both are checked
    // before `integer` is read.
    if (r->type != Type::Integer) return Fault(r->error_text());
    return r->integer;
  }

  // KEYS makes the server walk its whole keyspace in one blocking command, so the cost grows with
  // the database and not with the number of matches. One element that is not a string fails the
  // whole listing; callers never get a partial one.
  std::expected<std::vector<std::string>, ErrorText> list_cache_keys() {
    const std::string_view cmd[] = {"KEYS", kRedisCacheKeyPattern};
    auto r = connection->command(cmd);
    if (!r) return Fault(r.error());
    if (r->type != Type::Array) return Fault(r->error_text());
    std::vector<std::string> keys;
    keys.reserve(r->elements.size());
    for (auto& e : r->elements) {
      if (e.type != Type::String) return Fault(e.error_text());
      keys.push_back(std::move(e.str));
    }
    return keys;
  }
};

QELMRedisBackend::QELMRedisBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting through the `unique_ptr` needs the complete Impl.
QELMRedisBackend::~QELMRedisBackend() = default;

namespace {
QELMError redis_fault(const ErrorText& prefix, const ErrorText& text) { return QELMError::other(prefix + text); }
}  // namespace

QELMResult<std::shared_ptr<QELMRedisBackend>> QELMRedisBackend::open(std::string_view url, QELMRedisOptions options) {
  auto endpoint = parse_redis_url(url);
  if (!endpoint) return fail(redis_fault(kRedisClientErrorPrefix, endpoint.error()));
  auto connection = RedisConnection::open(std::move(*endpoint), std::move(options));
  if (!connection) return fail(redis_fault(kRedisConnectionErrorPrefix, connection.error()));
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  // `make_shared` cannot reach the private constructor, hence the explicit `new`.
  return std::shared_ptr<QELMRedisBackend>(new QELMRedisBackend(std::move(impl)));
}

std::optional<QELMRedisBackend::TimedValue> QELMRedisBackend::lookup(std::string_view key, bool with_ttl) {
  const std::string_view get_cmd[] = {"GET", key};
  const std::string_view ttl_cmd[] = {"PTTL", key};
  const RedisCommand cmds[] = {get_cmd, ttl_cmd};
  // The span covers both commands or just GET, so PTTL travels in the same round trip. Replies are
  // taken by position: 0 for GET, 1 for PTTL.
  auto replies = impl_->connection->pipeline(std::span<const RedisCommand>(cmds, with_ttl ? 2 : 1));
  RedisReply* r = replies ? &(*replies)[0] : nullptr;
  // A failed pipeline, the nil reply for an absent key and text that is not UTF-8 all count as
  // misses.
  if (!r || r->type != Type::String || !is_valid_utf8(r->str)) {
    impl_->miss_count.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // A stored 42 or {"a":1} raises the error counter and neither hits nor misses, so it leaves the
  // hit rate alone. A literal such as "abc" goes on as a hit, quotes included.
  if (cache_json::classify(r->str) == cache_json::StoredTextKind::OtherJsonValue) {
    impl_->error_count.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  impl_->hit_count.fetch_add(1, std::memory_order_relaxed);
  TimedValue out{std::move(r->str), std::nullopt, false};
  if (with_ttl) {
    // An answer of 1500 gives `remaining` = 1500 ms, and -1 leaves it empty with `gone` false. In
    // the `gone` case the value GET read is still returned and already counted as a hit.
    const RedisReply& t = (*replies)[1];
    // -1: no expiry; -2 (or anything unexpected): the key is gone by now.
    if (t.type == Type::Integer && t.integer >= 0)
      out.remaining = std::chrono::milliseconds(t.integer);
    else if (!(t.type == Type::Integer && t.integer == -1))
      out.gone = true;
  }
  return out;
}

QELMResult<std::optional<std::string>> QELMRedisBackend::get(std::string_view key) {
  auto v = lookup(key, false);
  if (!v) return std::nullopt;
  return std::move(v->value);
}

std::optional<QELMRedisBackend::TimedValue> QELMRedisBackend::get_with_ttl(std::string_view key) {
  return lookup(key, true);
}

QELMResult<void> QELMRedisBackend::set(std::string_view key, std::string_view value,
                                       std::optional<std::uint64_t> ttl_secs) {
  std::expected<RedisReply, ErrorText> r;
  if (ttl_secs) {
    // Needs a name of its own: the command array only views these digits, which must live until
    // the command returns.
    const std::string secs = std::to_string(*ttl_secs);
    const std::string_view cmd[] = {"SETEX", key, secs, value};
    r = impl_->connection->command(cmd);
  } else {
    const std::string_view cmd[] = {"SET", key, value};
    r = impl_->connection->command(cmd);
  }
  if (!r) return fail(redis_fault(kRedisSetErrorPrefix, r.error()));
  // SET and SETEX answer +OK once the value is stored; anything else stored nothing.
  if (r->type == Type::Status && r->str != "OK")
    return fail(redis_fault(kRedisSetErrorPrefix + "unexpected reply ", redis_text_excerpt(r->str)));
  if (r->type != Type::Status) return fail(redis_fault(kRedisSetErrorPrefix, r->error_text()));
  return {};
}

QELMResult<bool> QELMRedisBackend::delete_key(std::string_view key) {
  const std::string_view cmd[] = {"DEL", key};
  auto n = impl_->call_integer(cmd);
  if (!n) return fail(redis_fault(kRedisDeleteErrorPrefix, n.error()));
  // DEL answers with the number of keys removed, so an absent key gives false and no error.
  return *n != 0;
}

QELMResult<void> QELMRedisBackend::clear() {
  auto keys = impl_->list_cache_keys();
  if (!keys) return fail(redis_fault(kRedisKeysErrorPrefix, keys.error()));
  // DEL without a key is an error in Redis, so an empty listing must end here.
  if (keys->empty()) return {};
  std::vector<std::string_view> cmd;
  cmd.reserve(keys->size() + 1);
  cmd.push_back("DEL");
  // These are views into `keys`, which must stay unchanged until the command has run. A key stored
  // after the listing is not in the command and survives.
  for (const auto& k : *keys) cmd.push_back(k);
  auto n = impl_->call_integer(cmd);
  if (!n) return fail(redis_fault(kRedisClearErrorPrefix, n.error()));
  return {};
}

QELMCacheStats QELMRedisBackend::stats() {
  QELMCacheStats s;
  s.hits = s.hit_count = impl_->hit_count.load(std::memory_order_relaxed);
  s.misses = s.miss_count = impl_->miss_count.load(std::memory_order_relaxed);
  s.eviction_count = impl_->error_count.load(std::memory_order_relaxed);
  s.avg_hit_rate = hit_rate(s.hits, s.misses);
  const std::string_view cmd[] = {"DBSIZE"};
  // DBSIZE counts every key of the selected database, so `entries` can exceed what `keys` lists.
  auto n = impl_->call_integer(cmd);
  s.entries = n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
  return s;
}

bool QELMRedisBackend::exists(std::string_view key) {
  const std::string_view cmd[] = {"EXISTS", key};
  auto n = impl_->call_integer(cmd);
  // A failed command also reads as false, and no counter moves.
  return n && *n != 0;
}

QELMResult<std::vector<std::string>> QELMRedisBackend::keys() {
  auto keys = impl_->list_cache_keys();
  if (!keys) return fail(redis_fault(kRedisKeysErrorPrefix, keys.error()));
  return std::move(*keys);
}

}  // namespace qelm
