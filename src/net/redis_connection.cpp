#include "net/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/url.hpp"

namespace qelm {
namespace {

static_assert(static_cast<int>(RedisReply::Type::String) == REDIS_REPLY_STRING);
static_assert(static_cast<int>(RedisReply::Type::Array) == REDIS_REPLY_ARRAY);
static_assert(static_cast<int>(RedisReply::Type::Integer) == REDIS_REPLY_INTEGER);
static_assert(static_cast<int>(RedisReply::Type::Nil) == REDIS_REPLY_NIL);
static_assert(static_cast<int>(RedisReply::Type::Status) == REDIS_REPLY_STATUS);
static_assert(static_cast<int>(RedisReply::Type::Error) == REDIS_REPLY_ERROR);

constexpr std::string_view kNotARedisUrl = "not a Redis URL (expected redis://host[:port][/db])";
constexpr std::string_view kTlsUnsupported = "TLS connections (rediss://) are not supported";
constexpr std::string_view kMissingSocketPath = "missing socket path";
constexpr std::string_view kMissingHost = "missing host name";
constexpr std::string_view kBadDatabase = "invalid database number";
constexpr std::string_view kBadHost = "invalid host";

using Fault = std::unexpected<std::string>;
using Clock = std::chrono::steady_clock;

std::expected<std::uint64_t, std::string> parse_db(std::string_view s) {
  if (s.empty()) return 0;
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return Fault(std::string(kBadDatabase));
  std::uint64_t db = 0;
  for (char c : s) {
    if (db > (UINT64_MAX - (c - '0')) / 10) return Fault(std::string(kBadDatabase));
    db = db * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return db;
}

// What a URL fault means for a Redis URL.
std::string describe(const UrlError& e) {
  switch (e.part) {
    case UrlPart::Scheme:
      return std::string(kNotARedisUrl);
    case UrlPart::Path:
      return std::string(kBadDatabase);
    default:
      return e.message;
  }
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Replies are built straight into RedisReply trees by the client's reader.
// Counts and lengths a server announces are checked before anything is
// set aside for them: an array takes room only as its elements arrive.
constexpr long long kMaxReplyElements = 1LL << 24;
constexpr long long kMaxReplyBulkBytes = 512LL << 20;

// Why the reader stopped on a reply it would not build.
struct ReaderState {
  std::string refusal;
};

void* place(const redisReadTask* task, RedisReply node) {
  if (!task->parent) return new RedisReply(std::move(node));
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  parent->elements.push_back(std::move(node));
  return &parent->elements.back();
}

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
  RedisReply node;
  node.type = static_cast<RedisReply::Type>(task->type);
  node.str.assign(str, len);
  return place(task, std::move(node));
}

void* create_array(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > kMaxReplyElements) {
    static_cast<ReaderState*>(task->privdata)->refusal =
        "reply refused: an array of " + std::to_string(elements) + " elements";
    return nullptr;
  }
  RedisReply node;
  node.type = RedisReply::Type::Array;
  node.elements.reserve(static_cast<std::size_t>(std::min(elements, 64)));
  return place(task, std::move(node));
}

void* create_integer(const redisReadTask* task, long long value) {
  RedisReply node;
  node.type = RedisReply::Type::Integer;
  node.integer = value;
  return place(task, std::move(node));
}

void* create_nil(const redisReadTask* task) { return place(task, RedisReply{}); }

// Called for the top reply only: its elements go with it.
void free_reply(void* reply) { delete static_cast<RedisReply*>(reply); }

redisReplyObjectFunctions kReplyFunctions = {create_string, create_array, create_integer, create_nil, free_reply};

// True when the reader waits for the bytes of a bulk string whose announced
// length is past the bound: it stands at that length line.
bool oversized_bulk(const redisReader* r) {
  if (r->ridx < 0 || r->rstack[r->ridx].type != REDIS_REPLY_STRING) return false;
  long long len = 0;
  for (std::size_t i = r->pos; i < r->len; ++i) {
    const char ch = r->buf[i];
    if (ch < '0' || ch > '9') return false;  // the end of the line, or the reader's to judge
    len = len * 10 + (ch - '0');
    if (len > kMaxReplyBulkBytes) return true;
  }
  return false;
}

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};

}  // namespace

std::chrono::milliseconds redis_retry_delay(int failed_attempts) {
  return kRedisFirstRetryDelay * (1LL << std::max(0, failed_attempts - 1));
}

std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view text) {
  // The scheme decides first, so that a URL of another kind is named as such
  // whatever else is wrong with it.
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Fault(std::string(kNotARedisUrl));
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool socket = scheme == "unix" || scheme == "redis+unix";
  if (scheme == "rediss") return Fault(std::string(kTlsUnsupported));
  if (!socket && scheme != "redis") return Fault(std::string(kNotARedisUrl));

  auto url = parse_url(text);
  if (!url) return Fault(describe(url.error()));
  RedisEndpoint ep;
  if (socket) {
    if (!url->host.empty() && url->host != "localhost") return Fault(std::string(kBadHost));
    if (url->path.empty()) return Fault(std::string(kMissingSocketPath));
    ep.unix_path = url->path;
    for (const auto& q : url->query)
      if (q.name == "db") {
        auto db = parse_db(q.value);
        if (!db) return Fault(db.error());
        ep.db = *db;
      }
  } else {
    if (url->host.empty()) return Fault(std::string(kMissingHost));
    ep.host = url->host;
    ep.port = url->port_or(kDefaultRedisPort);
    if (!url->path.empty()) {
      auto db = parse_db(std::string_view(url->path).substr(1));
      if (!db) return Fault(db.error());
      ep.db = *db;
    }
  }
  ep.user = std::move(url->user);
  ep.password = std::move(url->password);
  return ep;
}

std::string RedisReply::error_text() const {
  if (type == Type::Error) return str;
  return "unexpected reply type " + std::to_string(static_cast<int>(type));
}

struct RedisConnection::Impl {
  struct Connection {
    std::unique_ptr<redisContext, ContextDeleter> ctx;
    ReaderState reader_state;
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

  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  // One connection attempt: connect, AUTH, SELECT.
  std::expected<ConnectionPtr, std::string> connect_once() const {
    const timeval ctv = to_timeval(options.connect_timeout);
    redisContext* raw = endpoint.unix_path.empty() ? redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, ctv)
                                                   : redisConnectUnixWithTimeout(endpoint.unix_path.c_str(), ctv);
    if (!raw) return Fault("cannot allocate a connection");
    auto conn = std::make_unique<Connection>();
    conn->ctx.reset(raw);
    if (raw->err) return Fault(raw->errstr);
    if (endpoint.unix_path.empty() && redisEnableKeepAlive(raw) != REDIS_OK) return Fault(raw->errstr);
    raw->reader->fn = &kReplyFunctions;
    raw->reader->privdata = &conn->reader_state;
    auto setup = [&](RedisCommand cmd) -> std::expected<void, std::string> {
      auto r = exchange(*conn, std::span<const RedisCommand>(&cmd, 1), Clock::now() + options.reply_timeout);
      if (!r) return Fault(r.error());
      if (r->front().type == RedisReply::Type::Error) return Fault(r->front().str);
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

  // Sends the commands back to back on `conn` and reads their replies in
  // order, all before `deadline`. A failure means the connection is closed,
  // reset, timed out or out of step and cannot be reused.
  static std::expected<std::vector<RedisReply>, std::string> exchange(Connection& conn,
                                                                      std::span<const RedisCommand> cmds,
                                                                      Clock::time_point deadline) {
    std::string out;
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const RedisCommand& cmd : cmds) {
      argv.clear();
      lens.clear();
      for (std::string_view word : cmd) argv.push_back(word.data()), lens.push_back(word.size());
      char* formatted = nullptr;
      const int n = redisFormatCommandArgv(&formatted, static_cast<int>(cmd.size()), argv.data(), lens.data());
      if (n < 0) return Fault("cannot allocate a command");
      out.append(formatted, static_cast<std::size_t>(n));
      redisFreeCommand(formatted);
    }
    const int fd = conn.ctx->fd;
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Fault(std::error_code(errno, std::generic_category()).message());
      } else if (auto ready = wait_for(fd, POLLOUT, deadline); !ready) {
        return Fault(ready.error());
      }
    }
    redisReader* reader = conn.ctx->reader;
    std::vector<RedisReply> replies;
    replies.reserve(cmds.size());
    char buf[16 * 1024];
    while (replies.size() < cmds.size()) {
      void* r = nullptr;
      if (redisReaderGetReply(reader, &r) != REDIS_OK) {
        if (!conn.reader_state.refusal.empty()) return Fault(conn.reader_state.refusal);
        return Fault(std::string(reader->errstr));
      }
      if (r) {
        std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(r));
        replies.push_back(std::move(*reply));
        continue;
      }
      if (oversized_bulk(reader))
        return Fault("reply refused: a string of more than " + std::to_string(kMaxReplyBulkBytes) + " bytes");
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (redisReaderFeed(reader, buf, static_cast<std::size_t>(n)) != REDIS_OK)
          return Fault("cannot allocate a reply");
      } else if (n == 0) {
        return Fault("Server closed the connection");
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Fault(std::error_code(errno, std::generic_category()).message());
      } else if (auto ready = wait_for(fd, POLLIN, deadline); !ready) {
        return Fault(ready.error());
      }
    }
    return replies;
  }

  // Waits until `fd` is ready for `events` or the deadline has passed.
  static std::expected<void, std::string> wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fault("timed out waiting for the reply");
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return Fault(std::error_code(errno, std::generic_category()).message());
    }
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
};

RedisConnection::RedisConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisConnection::~RedisConnection() = default;

std::expected<std::shared_ptr<RedisConnection>, std::string> RedisConnection::open(RedisEndpoint endpoint,
                                                                                   QELMRedisOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->endpoint = std::move(endpoint);
  impl->options = std::move(options);
  for (int attempt = 1;; ++attempt) {
    auto conn = impl->connect_once();
    if (conn) {
      impl->idle.push_back(std::move(*conn));
      break;
    }
    if (attempt == kRedisConnectAttempts) return Fault(conn.error());
    const auto delay = redis_retry_delay(attempt);
    if (impl->options.sleep)
      impl->options.sleep(delay);
    else
      std::this_thread::sleep_for(delay);
  }
  return std::shared_ptr<RedisConnection>(new RedisConnection(std::move(impl)));
}

std::expected<std::vector<RedisReply>, std::string> RedisConnection::run(
    std::span<const RedisCommand> commands, std::optional<std::chrono::milliseconds> reply_timeout) {
  auto conn = impl_->acquire();
  if (!conn) return Fault(conn.error());
  const auto deadline = Clock::now() + reply_timeout.value_or(impl_->options.reply_timeout);
  auto replies = Impl::exchange(**conn, commands, deadline);
  if (!replies) {
    // Every connection opened before this one failed is retired with it.
    std::lock_guard g(impl_->lock);
    if ((*conn)->generation == impl_->generation) ++impl_->generation;
    return replies;
  }
  impl_->release(std::move(*conn));
  return replies;
}

std::expected<std::vector<RedisReply>, std::string> RedisConnection::pipeline(std::span<const RedisCommand> commands) {
  return run(commands, std::nullopt);
}

std::expected<std::vector<RedisReply>, std::string> RedisConnection::pipeline(std::span<const RedisCommand> commands,
                                                                              std::chrono::milliseconds reply_timeout) {
  return run(commands, reply_timeout);
}

std::expected<RedisReply, std::string> RedisConnection::command(RedisCommand words) {
  auto replies = run(std::span<const RedisCommand>(&words, 1), std::nullopt);
  if (!replies) return Fault(replies.error());
  return std::move(replies->front());
}

std::expected<RedisReply, std::string> RedisConnection::command(RedisCommand words,
                                                                std::chrono::milliseconds reply_timeout) {
  auto replies = run(std::span<const RedisCommand>(&words, 1), reply_timeout);
  if (!replies) return Fault(replies.error());
  return std::move(replies->front());
}

}  // namespace qelm
