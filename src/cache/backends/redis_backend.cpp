#include "cache/backends/redis_backend.hpp"

#include <hiredis/hiredis.h>

#include <atomic>
#include <charconv>
#include <expected>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "cache/json_text.hpp"
#include "core/utf8.hpp"

namespace qelm {
namespace {

inline constexpr int kDefaultRedisPort = 6379;

// Where and how to connect. The password stays here: no text built from an
// endpoint ever shows it.
struct RedisEndpoint {
  std::string host;
  int port = kDefaultRedisPort;
  std::string unix_path;
  std::string user;
  std::optional<std::string> password;
  std::uint64_t db = 0;
};

using Fault = std::unexpected<std::string>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> percent_decode(std::string_view s, std::string_view what) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fault("invalid percent-encoding in the " + std::string(what));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_db(std::string_view s) {
  std::uint64_t db = 0;
  if (s.empty()) return db;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), db);
  if (ec != std::errc() || end != s.data() + s.size()) return Fault("invalid database number");
  return db;
}

// redis://[user][:password@]host[:port][/db] and unix:///path[?db=n]
std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view url) {
  RedisEndpoint ep;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return Fault("not a Redis URL (expected redis://host[:port][/db])");
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  if (scheme == "unix" || scheme == "redis+unix") {
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    if (rest.empty()) return Fault("missing socket path");
    ep.unix_path = std::string(rest);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (item.starts_with("db=")) {
        auto db = parse_db(item.substr(3));
        if (!db) return Fault(db.error());
        ep.db = *db;
      }
    }
    return ep;
  }
  if (scheme == "rediss") return Fault("TLS connections (rediss://) are not supported");
  if (scheme != "redis") return Fault("not a Redis URL (expected redis://host[:port][/db])");

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view path = rest.substr(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t sep = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, sep), "user name");
    if (!user) return Fault(user.error());
    ep.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(sep + 1), "password");
      if (!password) return Fault(password.error());
      ep.password = std::move(*password);
    }
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fault("invalid IPv6 host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Fault("invalid host");
    if (!after.empty()) port = after.substr(1);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return Fault("missing host name");
  ep.host = std::string(host);
  if (!port.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p <= 0 || p > 65535) return Fault("invalid port");
    ep.port = p;
  }
  if (path.starts_with('/')) {
    auto db = parse_db(path.substr(1, path.find_first_of("?#") - 1));
    if (!db) return Fault(db.error());
    ep.db = *db;
  }
  return ep;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};

// One command's words; views stay valid for the call.
using Command = std::span<const std::string_view>;

std::string reply_error(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) return std::string(r->str, r->len);
  return "unexpected reply type " + std::to_string(r->type);
}

}  // namespace

std::chrono::milliseconds redis_retry_delay(int failed_attempts) {
  return kRedisFirstRetryDelay * (1LL << std::max(0, failed_attempts - 1));
}

struct QELMRedisBackend::Impl {
  struct Connection {
    std::unique_ptr<redisContext, ContextDeleter> ctx;
    std::uint64_t generation = 0;
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  RedisEndpoint endpoint;
  QELMRedisOptions options;

  std::mutex lock;  // guards the fields below; never held during I/O
  std::vector<ConnectionPtr> idle;
  std::uint64_t generation = 0;  // raised on a connection failure: older connections are dropped
  int failed_attempts = 0;       // in the current round of reconnection attempts
  std::chrono::steady_clock::time_point next_attempt_at{};
  bool connecting = false;  // a spaced reconnection attempt is under way
  std::string last_failure;

  std::atomic<std::uint64_t> hit_count{0};
  std::atomic<std::uint64_t> miss_count{0};
  std::atomic<std::uint64_t> error_count{0};

  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  // One connection attempt: connect, set the reply timeout, AUTH, SELECT.
  std::expected<ConnectionPtr, std::string> connect_once() const {
    const timeval ctv = to_timeval(options.connect_timeout);
    redisContext* raw = endpoint.unix_path.empty() ? redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, ctv)
                                                   : redisConnectUnixWithTimeout(endpoint.unix_path.c_str(), ctv);
    if (!raw) return Fault("cannot allocate a connection");
    auto conn = std::make_unique<Connection>();
    conn->ctx.reset(raw);
    if (raw->err) return Fault(raw->errstr);
    if (redisSetTimeout(raw, to_timeval(options.reply_timeout)) != REDIS_OK) return Fault(raw->errstr);
    redisEnableKeepAlive(raw);
    auto setup = [&](Command cmd) -> std::expected<void, std::string> {
      auto r = exchange(*conn, std::span<const Command>(&cmd, 1));
      if (!r) return Fault(r.error());
      if (r->front()->type == REDIS_REPLY_ERROR) return Fault(reply_error(r->front().get()));
      return {};
    };
    if (endpoint.password) {
      std::vector<std::string_view> auth{"AUTH"};
      if (!endpoint.user.empty()) auth.push_back(endpoint.user);
      auth.push_back(*endpoint.password);
      if (auto r = setup(auth); !r) return Fault(r.error());
    }
    if (endpoint.db != 0) {
      const std::string db = std::to_string(endpoint.db);
      const std::string_view select[] = {"SELECT", db};
      if (auto r = setup(select); !r) return Fault(r.error());
    }
    return conn;
  }

  // Sends the commands back to back on `conn` (one round trip) and reads
  // their replies in order. A failure means the connection is closed, reset
  // or timed out and cannot be reused.
  static std::expected<std::vector<Reply>, std::string> exchange(Connection& conn, std::span<const Command> cmds) {
    redisContext* c = conn.ctx.get();
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const Command& cmd : cmds) {
      argv.clear();
      lens.clear();
      for (std::string_view word : cmd) argv.push_back(word.data()), lens.push_back(word.size());
      if (redisAppendCommandArgv(c, static_cast<int>(cmd.size()), argv.data(), lens.data()) != REDIS_OK)
        return Fault(conn_error(conn));
    }
    std::vector<Reply> replies;
    replies.reserve(cmds.size());
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      void* r = nullptr;
      if (redisGetReply(c, &r) != REDIS_OK || !r) return Fault(conn_error(conn));
      replies.emplace_back(static_cast<redisReply*>(r));
    }
    return replies;
  }

  static std::string conn_error(const Connection& conn) {
    const redisContext* c = conn.ctx.get();
    if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) return "timed out waiting for the reply";
    return c->err ? std::string(c->errstr) : std::string("connection failed");
  }

  // An idle connection of the current generation, or a new one.
  std::expected<ConnectionPtr, std::string> acquire() {
    std::vector<ConnectionPtr> stale;  // closed after the lock is released
    bool spaced = false;
    {
      std::lock_guard g(lock);
      while (!idle.empty()) {
        ConnectionPtr c = std::move(idle.back());
        idle.pop_back();
        if (c->generation == generation) return c;
        stale.push_back(std::move(c));
      }
      if (failed_attempts > 0) {
        if (connecting || now() < next_attempt_at) return Fault(last_failure);
        connecting = true;
        spaced = true;
      }
    }
    stale.clear();
    auto conn = connect_once();
    std::lock_guard g(lock);
    if (spaced) connecting = false;
    if (conn) {
      failed_attempts = 0;
      (*conn)->generation = generation;
      return conn;
    }
    last_failure = conn.error();
    if (++failed_attempts >= kRedisConnectAttempts)
      failed_attempts = 0;  // the round is over: start afresh
    else
      next_attempt_at = now() + redis_retry_delay(failed_attempts);
    return conn;
  }

  void release(ConnectionPtr conn) {
    std::lock_guard g(lock);
    if (conn->generation == generation && idle.size() < options.max_idle_connections) idle.push_back(std::move(conn));
  }

  // Runs the commands on one connection; a connection failure retires every
  // connection opened before it, so the next operation connects afresh.
  std::expected<std::vector<Reply>, std::string> pipeline(std::span<const Command> cmds) {
    auto conn = acquire();
    if (!conn) return Fault(conn.error());
    auto replies = exchange(**conn, cmds);
    if (!replies) {
      std::lock_guard g(lock);
      if ((*conn)->generation == generation) ++generation;
      return replies;
    }
    release(std::move(*conn));
    return replies;
  }

  std::expected<Reply, std::string> call(Command cmd) {
    auto replies = pipeline(std::span<const Command>(&cmd, 1));
    if (!replies) return Fault(replies.error());
    return std::move(replies->front());
  }

  // An integer reply, or the description of what came instead.
  std::expected<long long, std::string> call_integer(Command cmd) {
    auto r = call(cmd);
    if (!r) return Fault(r.error());
    if ((*r)->type != REDIS_REPLY_INTEGER) return Fault(reply_error(r->get()));
    return (*r)->integer;
  }

  std::expected<std::vector<std::string>, std::string> list_cache_keys() {
    const std::string_view cmd[] = {"KEYS", kRedisCacheKeyPattern};
    auto r = call(cmd);
    if (!r) return Fault(r.error());
    if ((*r)->type != REDIS_REPLY_ARRAY) return Fault(reply_error(r->get()));
    std::vector<std::string> keys;
    keys.reserve((*r)->elements);
    for (std::size_t i = 0; i < (*r)->elements; ++i) {
      const redisReply* e = (*r)->element[i];
      if (e->type != REDIS_REPLY_STRING) return Fault(reply_error(e));
      keys.emplace_back(e->str, e->len);
    }
    return keys;
  }
};

QELMRedisBackend::QELMRedisBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QELMRedisBackend::~QELMRedisBackend() = default;

QELMResult<std::shared_ptr<QELMRedisBackend>> QELMRedisBackend::open(std::string_view url, QELMRedisOptions options) {
  auto endpoint = parse_redis_url(url);
  if (!endpoint) return fail(QELMError::other(std::string(kRedisClientErrorPrefix) + endpoint.error()));
  auto impl = std::make_unique<Impl>();
  impl->endpoint = std::move(*endpoint);
  impl->options = std::move(options);
  for (int attempt = 1;; ++attempt) {
    auto conn = impl->connect_once();
    if (conn) {
      impl->idle.push_back(std::move(*conn));
      break;
    }
    if (attempt == kRedisConnectAttempts)
      return fail(QELMError::other(std::string(kRedisConnectionErrorPrefix) + conn.error()));
    const auto delay = redis_retry_delay(attempt);
    if (impl->options.sleep)
      impl->options.sleep(delay);
    else
      std::this_thread::sleep_for(delay);
  }
  return std::shared_ptr<QELMRedisBackend>(new QELMRedisBackend(std::move(impl)));
}

std::optional<QELMRedisBackend::TimedValue> QELMRedisBackend::lookup(std::string_view key, bool with_ttl) {
  const std::string_view get_cmd[] = {"GET", key};
  const std::string_view ttl_cmd[] = {"PTTL", key};
  const Command cmds[] = {get_cmd, ttl_cmd};
  auto replies = impl_->pipeline(std::span<const Command>(cmds, with_ttl ? 2 : 1));
  const redisReply* r = replies ? (*replies)[0].get() : nullptr;
  if (!r || r->type != REDIS_REPLY_STRING || !is_valid_utf8(std::string_view(r->str, r->len))) {
    impl_->miss_count.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::string_view text(r->str, r->len);
  if (cache_json::classify(text) == cache_json::StoredTextKind::OtherJsonValue) {
    impl_->error_count.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  impl_->hit_count.fetch_add(1, std::memory_order_relaxed);
  TimedValue out{std::string(text), std::nullopt, false};
  if (with_ttl) {
    const redisReply* t = (*replies)[1].get();
    // -1: no expiry; -2 (or anything unexpected): the key is gone by now.
    if (t->type == REDIS_REPLY_INTEGER && t->integer >= 0)
      out.remaining = std::chrono::milliseconds(t->integer);
    else if (!(t->type == REDIS_REPLY_INTEGER && t->integer == -1))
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
  std::expected<Reply, std::string> r;
  if (ttl_secs) {
    const std::string secs = std::to_string(*ttl_secs);
    const std::string_view cmd[] = {"SETEX", key, secs, value};
    r = impl_->call(cmd);
  } else {
    const std::string_view cmd[] = {"SET", key, value};
    r = impl_->call(cmd);
  }
  if (!r) return fail(QELMError::other(std::string(kRedisSetErrorPrefix) + r.error()));
  if ((*r)->type == REDIS_REPLY_ERROR)
    return fail(QELMError::other(std::string(kRedisSetErrorPrefix) + reply_error(r->get())));
  return {};
}

QELMResult<bool> QELMRedisBackend::delete_key(std::string_view key) {
  const std::string_view cmd[] = {"DEL", key};
  auto n = impl_->call_integer(cmd);
  if (!n) return fail(QELMError::other(std::string(kRedisDeleteErrorPrefix) + n.error()));
  return *n != 0;
}

QELMResult<void> QELMRedisBackend::clear() {
  auto keys = impl_->list_cache_keys();
  if (!keys) return fail(QELMError::other(std::string(kRedisKeysErrorPrefix) + keys.error()));
  if (keys->empty()) return {};
  std::vector<std::string_view> cmd;
  cmd.reserve(keys->size() + 1);
  cmd.push_back("DEL");
  for (const auto& k : *keys) cmd.push_back(k);
  auto n = impl_->call_integer(cmd);
  if (!n) return fail(QELMError::other(std::string(kRedisClearErrorPrefix) + n.error()));
  return {};
}

QELMCacheStats QELMRedisBackend::stats() {
  QELMCacheStats s;
  s.hits = s.hit_count = impl_->hit_count.load(std::memory_order_relaxed);
  s.misses = s.miss_count = impl_->miss_count.load(std::memory_order_relaxed);
  s.eviction_count = impl_->error_count.load(std::memory_order_relaxed);
  s.avg_hit_rate = hit_rate(s.hits, s.misses);
  const std::string_view cmd[] = {"DBSIZE"};
  auto n = impl_->call_integer(cmd);
  s.entries = n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
  return s;
}

bool QELMRedisBackend::exists(std::string_view key) {
  const std::string_view cmd[] = {"EXISTS", key};
  auto n = impl_->call_integer(cmd);
  return n && *n != 0;
}

QELMResult<std::vector<std::string>> QELMRedisBackend::keys() {
  auto keys = impl_->list_cache_keys();
  if (!keys) return fail(QELMError::other(std::string(kRedisKeysErrorPrefix) + keys.error()));
  return std::move(*keys);
}

}  // namespace qelm
