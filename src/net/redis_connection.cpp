#include "net/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"
#include "net/forked_connection.hpp"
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
constexpr std::string_view kNulInSocketPath = "NUL byte in the socket path";

using Fault = std::unexpected<ErrorText>;
using Clock = std::chrono::steady_clock;

std::expected<std::uint64_t, ErrorText> parse_db(std::string_view s) {
  if (s.empty()) return 0;
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return Fault(ErrorText(kBadDatabase));
  std::uint64_t db = 0;
  for (char c : s) {
    if (db > (UINT64_MAX - (c - '0')) / 10) return Fault(ErrorText(kBadDatabase));
    db = db * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return db;
}

// What a URL fault means for a Redis URL: the path of redis:// is its
// database, that of unix:// the socket's path.
ErrorText describe(const UrlError& e, bool socket) {
  switch (e.part) {
    case UrlPart::Scheme:
      return kNotARedisUrl;
    case UrlPart::Path:
      if (socket && e.message.view().starts_with("NUL byte")) return kNulInSocketPath;
      return kBadDatabase;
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

constexpr std::string_view kTimedOut = "timed out waiting for the reply";
constexpr std::string_view kCannotAllocateReply = "cannot allocate a reply";
constexpr std::string_view kUnasked = "the server sent bytes that no command asked for";
constexpr std::string_view kServerClosed = "Server closed the connection";
constexpr std::size_t kExcerptBytes = 256;
// What an idle connection's reader may have read since it was made.
constexpr std::uint64_t kIdleReaderBytes = 64 * 1024;

// Why the reader stopped on a reply it would not build. Set inside the
// reader's callbacks, so it allocates nothing.
struct ReaderState {
  enum class Refusal { None, Elements, Line, LineBreak, BulkEnd, OutOfMemory };
  Refusal refusal = Refusal::None;
  long long elements = 0;
};

ReaderState& state_of(const redisReadTask* task) { return *static_cast<ReaderState*>(task->privdata); }

// Runs one reply callback. No exception crosses the reader: a failed
// allocation is reported to it as out of memory (a null object), and the
// command fails.
template <class Build>
void* guarded(const redisReadTask* task, Build build) noexcept {
  try {
    return build();
  } catch (...) {
    state_of(task).refusal = ReaderState::Refusal::OutOfMemory;
    return nullptr;
  }
}

void* place(const redisReadTask* task, RedisReply node) {
  if (!task->parent) return new RedisReply(std::move(node));
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  parent->elements.push_back(std::move(node));
  return &parent->elements.back();
}

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
  // A status or error line read whole in one go is held to its bound here;
  // one still without its CRLF is refused as it arrives (PendingItem).
  const bool line = task->type == REDIS_REPLY_STATUS || task->type == REDIS_REPLY_ERROR;
  if (line && len >= kRedisMaxLineBytes) {  // its type byte makes one more
    state_of(task).refusal = ReaderState::Refusal::Line;
    return nullptr;
  }
  // The reader takes a line to its first CR LF, a lone CR or LF within it
  // included, and steps over the two bytes after a bulk string unread (they
  // are in its buffer: it calls here only once they have come).
  if (line && (std::memchr(str, '\r', len) != nullptr || std::memchr(str, '\n', len) != nullptr)) {
    state_of(task).refusal = ReaderState::Refusal::LineBreak;
    return nullptr;
  }
  if (task->type == REDIS_REPLY_STRING && (str[len] != '\r' || str[len + 1] != '\n')) {
    state_of(task).refusal = ReaderState::Refusal::BulkEnd;
    return nullptr;
  }
  return guarded(task, [&] {
    RedisReply node;
    node.type = static_cast<RedisReply::Type>(task->type);
    node.str.assign(str, len);
    return place(task, std::move(node));
  });
}

void* create_array(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > kMaxReplyElements) {
    state_of(task).refusal = ReaderState::Refusal::Elements;
    state_of(task).elements = elements;
    return nullptr;
  }
  return guarded(task, [&] {
    RedisReply node;
    node.type = RedisReply::Type::Array;
    node.elements.reserve(static_cast<std::size_t>(std::min(elements, 64)));
    return place(task, std::move(node));
  });
}

void* create_integer(const redisReadTask* task, long long value) {
  return guarded(task, [&] {
    RedisReply node;
    node.type = RedisReply::Type::Integer;
    node.integer = value;
    return place(task, std::move(node));
  });
}

void* create_nil(const redisReadTask* task) {
  return guarded(task, [&] { return place(task, RedisReply{}); });
}

// Called for the top reply only: its elements go with it.
void free_reply(void* reply) { delete static_cast<RedisReply*>(reply); }

redisReplyObjectFunctions kReplyFunctions = {create_string, create_array, create_integer, create_nil, free_reply};

ErrorText line_refusal(std::size_t bound) {
  return ErrorText::format("reply refused: a line of more than {} bytes", bound);
}

// The line the reader waits at (the start of the item it has not finished),
// looked at only once: a line without its CRLF is scanned on from where the
// last look stopped, and the reader is not run again until the line is whole,
// so that no line is rescanned from its start for every read.
struct PendingItem {
  std::uint64_t start = UINT64_MAX;  // offset of the item in the whole stream read
  std::size_t scanned = 0;           // bytes from its start known to hold no CRLF
  bool line_whole = false;

  // Looks at the reader's unread bytes, `fed` bytes having been fed in all.
  // The error refuses the reply; otherwise true when the reader may make
  // progress on them.
  std::expected<bool, ErrorText> look(const redisReader* r, std::uint64_t fed) {
    const std::size_t unread = r->len - r->pos;
    if (unread == 0) return false;
    if (fed - unread != start) *this = PendingItem{fed - unread};
    // The reader steps past an item's type byte once it has read it.
    const char* p = r->buf + r->pos;
    const bool typed = r->ridx >= 0 && r->rstack[r->ridx].type >= 0;
    const int type = typed ? r->rstack[r->ridx].type : type_of(p[0]);
    const std::size_t head = typed ? 1 : 0;  // the type byte, when it is behind `p`
    if (!line_whole) {
      std::size_t i = scanned > 0 ? scanned - 1 : 0;  // a CR at the end may meet its LF now
      while (i + 1 < unread) {
        const void* cr = std::memchr(p + i, '\r', unread - i - 1);
        if (!cr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
        if (p[i + 1] == '\n') {
          line_whole = true;
          break;
        }
        ++i;
      }
      if (!line_whole) {
        scanned = unread;
        const std::size_t line = head + unread - (p[unread - 1] == '\r');
        const bool number = type == REDIS_REPLY_STRING || type == REDIS_REPLY_ARRAY || type == REDIS_REPLY_INTEGER;
        const std::size_t bound = number ? kRedisMaxNumberLineBytes : kRedisMaxLineBytes;
        if (line > bound) return std::unexpected(line_refusal(bound));
        return false;
      }
      scanned = i;
    }
    // A whole line the reader still waits behind is a bulk string's length:
    // refused at once when it announces more than the bound.
    if (typed && type == REDIS_REPLY_STRING) {
      long long len = 0;
      const auto [end, ec] = std::from_chars(p, p + scanned, len);
      if (ec == std::errc() && len > kMaxReplyBulkBytes)
        return std::unexpected(ErrorText::format("reply refused: a string of more than {} bytes", kMaxReplyBulkBytes));
    }
    return true;
  }

  static int type_of(char c) {
    switch (c) {
      case '$':
        return REDIS_REPLY_STRING;
      case '*':
        return REDIS_REPLY_ARRAY;
      case ':':
        return REDIS_REPLY_INTEGER;
      default:
        return REDIS_REPLY_STATUS;  // a status or error line, or a type byte the reader refuses
    }
  }
};

// The commands as the protocol frames them, ready for sendmsg: counts,
// lengths and short words are copied into one buffer, long words are sent
// from where they stand, so that no value is copied on its way out.
class Outgoing {
 public:
  explicit Outgoing(std::span<const RedisCommand> cmds) {
    for (const RedisCommand& cmd : cmds) {
      number('*', cmd.size());
      for (std::string_view word : cmd) {
        number('$', word.size());
        if (word.size() < kCopyBelow) {
          text_.append(word);
        } else {
          end_run();
          pieces_.push_back({word.data(), 0, word.size()});
        }
        text_.append("\r\n");
      }
    }
    end_run();
    for (Piece& piece : pieces_)
      if (!piece.data) piece.data = text_.data() + piece.offset;
  }

  bool done() const { return at_ == pieces_.size(); }

  // Sends what the socket takes now: the bytes sent, or -1 and errno.
  ssize_t send_some(int fd) {
    iovec iov[64];
    std::size_t n = 0;
    for (std::size_t i = at_; i < pieces_.size() && n < std::size(iov); ++i, ++n) {
      const std::size_t skip = i == at_ ? sent_in_piece_ : 0;
      iov[n] = {const_cast<char*>(pieces_[i].data) + skip, pieces_[i].size - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    for (std::size_t left = sent > 0 ? static_cast<std::size_t>(sent) : 0; left > 0;) {
      const std::size_t here = std::min(left, pieces_[at_].size - sent_in_piece_);
      left -= here;
      sent_in_piece_ += here;
      if (sent_in_piece_ == pieces_[at_].size) ++at_, sent_in_piece_ = 0;
    }
    return sent;
  }

 private:
  static constexpr std::size_t kCopyBelow = 16 * 1024;
  struct Piece {
    const char* data;  // null until the buffer is complete: `offset` into it
    std::size_t offset;
    std::size_t size;
  };

  void number(char type, std::size_t n) {
    char digits[24];
    digits[0] = type;
    char* end = std::to_chars(digits + 1, digits + sizeof digits - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    text_.append(digits, static_cast<std::size_t>(end - digits));
  }
  void end_run() {
    if (text_.size() > run_start_) pieces_.push_back({nullptr, run_start_, text_.size() - run_start_});
    run_start_ = text_.size();
  }

  std::string text_;
  std::vector<Piece> pieces_;
  std::size_t run_start_ = 0;
  std::size_t at_ = 0;             // the first piece not sent whole
  std::size_t sent_in_piece_ = 0;  // of that piece
};

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};

}  // namespace

std::chrono::milliseconds redis_retry_delay(int failed_attempts) {
  return kRedisFirstRetryDelay * (1LL << std::max(0, failed_attempts - 1));
}

std::expected<RedisEndpoint, ErrorText> parse_redis_url(std::string_view text) {
  // The scheme decides first, so that a URL of another kind is named as such
  // whatever else is wrong with it.
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Fault(ErrorText(kNotARedisUrl));
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool socket = scheme == "unix" || scheme == "redis+unix";
  if (scheme == "rediss") return Fault(ErrorText(kTlsUnsupported));
  if (!socket && scheme != "redis") return Fault(ErrorText(kNotARedisUrl));

  auto url = parse_url(text);
  if (!url) return Fault(describe(url.error(), socket));
  RedisEndpoint ep;
  if (socket) {
    if (!url->host.empty() && url->host != "localhost") return Fault(ErrorText(kBadHost));
    if (url->path.empty()) return Fault(ErrorText(kMissingSocketPath));
    ep.unix_path = url->path;
    for (const auto& q : url->query)
      if (q.name == "db") {
        auto db = parse_db(q.value);
        if (!db) return Fault(db.error());
        ep.db = *db;
      }
  } else {
    if (url->host.empty()) return Fault(ErrorText(kMissingHost));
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

ErrorText redis_text_excerpt(std::string_view text) {
  // Cut outside a character; bytes that cannot end one (more continuation
  // bytes than a character holds) are cut where they stand, and shown as
  // peer texts show them.
  std::size_t cut = utf8_cut(text, kExcerptBytes);
  if (cut < text.size() && kExcerptBytes - cut > 3) cut = kExcerptBytes;
  ErrorText out = PeerText(text.substr(0, cut), SIZE_MAX);
  if (cut < text.size()) out += ErrorText::format("... ({} bytes)", text.size());
  return out;
}

ErrorText RedisReply::error_text() const {
  switch (type) {
    case Type::Error:
      return redis_text_excerpt(str);
    case Type::Status:
      return "unexpected reply: a simple string";
    case Type::String:
      return "unexpected reply: a bulk string";
    case Type::Integer:
      return "unexpected reply: an integer";
    case Type::Array:
      return "unexpected reply: an array";
    case Type::Nil:
      return "unexpected reply: a null";
  }
  return "unexpected reply";
}

struct RedisConnection::Impl {
  struct Connection {
    std::unique_ptr<redisContext, ContextDeleter> ctx;
    ReaderState reader_state;
    std::uint64_t fed = 0;                  // bytes fed to the reader in all
    std::uint64_t fed_at_reader_start = 0;  // `fed` when the reader was made
    std::uint64_t generation = 0;
    bool closed = false;  // the server ended the stream after the replies asked for

    // True when nothing is left or waiting from the server: no bytes in the
    // reader, none readable and no end of stream on the socket. Any other
    // connection is out of step and is never used again.
    bool in_step() const {
      const redisReader* r = ctx->reader;
      if (r->len != r->pos || r->ridx != -1) return false;
      pollfd p{ctx->fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }

    // After the last reply an exchange asked for: a byte left in the reader
    // or readable on the socket answers nothing that was asked, so the
    // exchange is out of step however many commands it had. An end of stream
    // (or a reset) there is no surplus: the replies stand and the connection
    // counts as closed.
    std::expected<void, ErrorText> end_of_exchange() {
      const redisReader* r = ctx->reader;
      if (r->len != r->pos || r->ridx != -1) return Fault(ErrorText(kUnasked));
      for (;;) {
        char c;
        const ssize_t n = ::recv(ctx->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return Fault(ErrorText(kUnasked));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        return {};
      }
    }

    // The server's error text when what it sent unasked, as far as it has
    // come, is one whole error reply.
    std::optional<ErrorText> unasked_error() {
      char buf[4096];
      const ssize_t n = ::recv(ctx->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 && redisReaderFeed(ctx->reader, buf, static_cast<std::size_t>(n)) != REDIS_OK) return std::nullopt;
      void* r = nullptr;
      if (redisReaderGetReply(ctx->reader, &r) != REDIS_OK || !r) return std::nullopt;
      std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(r));
      if (reply->type != RedisReply::Type::Error) return std::nullopt;
      return reply->error_text();
    }
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  // The connections of one process: a pool made before a fork serves only
  // the process that made it.
  struct Pool {
    std::mutex lock;  // guards the fields below; never held during I/O
    std::vector<ConnectionPtr> idle;
    std::uint64_t generation = 0;  // raised on a connection failure: older connections are dropped
    int failed_attempts = 0;       // in the current round of reconnection attempts
    std::chrono::steady_clock::time_point next_attempt_at{};
    bool connecting = false;  // a spaced reconnection attempt is under way
    ErrorText last_failure;
  };

  RedisEndpoint endpoint;
  QELMRedisOptions options;
  std::atomic<Pool*> current{new Pool};
  const pid_t pid = ::getpid();          // the process that opened it
  std::atomic<pid_t> owner{::getpid()};  // the process `current` serves
  std::atomic<pid_t> renewing{0};        // the process renewing it after a fork

  ~Impl() { delete current.load(); }

  // This process's pool. In a child of the process that made it, the first
  // call renews it: the inherited connections are closed unused (nothing is
  // written on them: the parent's replies stay the parent's) when no thread
  // held the pool at the fork, and left alone otherwise.
  Pool& pool() {
    const pid_t self = ::getpid();
    if (owner.load(std::memory_order_acquire) == self) return *current.load(std::memory_order_acquire);
    pid_t seen = renewing.load();
    if (seen != self && renewing.compare_exchange_strong(seen, self)) {
      Pool* inherited = current.load();
      current.store(new Pool);
      if (inherited->lock.try_lock()) {
        inherited->lock.unlock();
        delete inherited;
      }
      owner.store(self, std::memory_order_release);
    } else {
      while (owner.load(std::memory_order_acquire) != self) std::this_thread::yield();
    }
    return *current.load(std::memory_order_acquire);
  }

  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  // One connection attempt: connect, AUTH, SELECT, all before `deadline`
  // (the connect also within the connect timeout). Without a deadline, the
  // connect has the connect timeout and AUTH and SELECT together the reply
  // timeout.
  std::expected<ConnectionPtr, ErrorText> connect_once(std::optional<Clock::time_point> deadline) const {
    auto connect_for = options.connect_timeout;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Fault(ErrorText(kTimedOut));
      connect_for = std::min(connect_for, left);
    }
    const timeval ctv = to_timeval(connect_for);
    redisContext* raw = nullptr;
    {
      DescriptorsOpened opening;
      raw = endpoint.unix_path.empty() ? redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, ctv)
                                       : redisConnectUnixWithTimeout(endpoint.unix_path.c_str(), ctv);
    }
    if (!raw) return Fault(ErrorText("cannot allocate a connection"));
    auto conn = std::make_unique<Connection>();
    conn->ctx.reset(raw);
    if (raw->err) return Fault(ErrorText(PeerText(raw->errstr)));
    if (endpoint.unix_path.empty() && redisEnableKeepAlive(raw) != REDIS_OK)
      return Fault(ErrorText(PeerText(raw->errstr)));
    raw->reader->fn = &kReplyFunctions;
    raw->reader->privdata = &conn->reader_state;
    const Clock::time_point setup_deadline = deadline.value_or(Clock::now() + options.reply_timeout);
    // Only +OK sets a connection up (+PONG for PING).
    auto setup = [&](Words name, RedisCommand cmd, Words ok = "OK") -> std::expected<void, ErrorText> {
      auto r = exchange(*conn, std::span<const RedisCommand>(&cmd, 1), setup_deadline);
      if (!r) return Fault(r.error());
      const RedisReply& reply = r->front();
      if (reply.type == RedisReply::Type::Error) return Fault(reply.error_text());
      if (reply.type != RedisReply::Type::Status || reply.str != ok.view())
        return Fault(ErrorText::format("unexpected reply to {} (expected +{})", name, ok));
      if (conn->closed) return Fault(ErrorText(kServerClosed));
      return {};
    };
    if (endpoint.password) {
      std::vector<std::string_view> auth{"AUTH"};
      if (!endpoint.user.empty()) auth.push_back(endpoint.user);
      auth.push_back(*endpoint.password);
      if (auto r = setup("AUTH", auth); !r) return Fault(r.error());
    }
    if (endpoint.db != 0) {
      const std::string db = std::to_string(endpoint.db);
      const std::string_view select[] = {"SELECT", db};
      if (auto r = setup("SELECT", select); !r) return Fault(r.error());
    }
    // Without a step of its own, a server that turns the connection away
    // (too many clients, a password required) is heard here, not by the
    // first command.
    if (!endpoint.password && endpoint.db == 0) {
      const std::string_view ping[] = {"PING"};
      if (auto r = setup("PING", ping, "PONG"); !r) return Fault(r.error());
    }
    // Anything sent before a command was asked for answers nothing; a
    // server that turns the connection away (too many clients) says why.
    if (auto rest = conn->end_of_exchange(); !rest) {
      if (auto refusal = conn->unasked_error()) return Fault(std::move(*refusal));
      return Fault(rest.error());
    }
    if (conn->closed) return Fault(ErrorText(kServerClosed));
    return conn;
  }

  // Sends the commands back to back on `conn` and reads their replies in
  // order, all before `deadline`, which is looked at before every write and
  // every read, whether the peer is quiet or not. A failure means the
  // connection is closed, reset, timed out or out of step and cannot be reused.
  static std::expected<std::vector<RedisReply>, ErrorText> exchange(Connection& conn,
                                                                    std::span<const RedisCommand> cmds,
                                                                    Clock::time_point deadline) {
    const int fd = conn.ctx->fd;
    {
      Outgoing out(cmds);
      while (!out.done()) {
        if (Clock::now() >= deadline) return Fault(ErrorText(kTimedOut));
        if (out.send_some(fd) >= 0) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return Fault(ErrorText::code_message(std::error_code(errno, std::generic_category())));
        if (auto ready = wait_for(fd, POLLOUT, deadline); !ready) return Fault(ready.error());
      }
    }
    redisReader* reader = conn.ctx->reader;
    std::vector<RedisReply> replies;
    replies.reserve(cmds.size());
    PendingItem pending;
    bool may_progress = true;
    char buf[64 * 1024];
    while (replies.size() < cmds.size()) {
      if (may_progress) {
        void* r = nullptr;
        if (redisReaderGetReply(reader, &r) != REDIS_OK) return Fault(reader_failure(conn));
        if (r) {
          std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(r));
          replies.push_back(std::move(*reply));
          continue;
        }
        auto looked = pending.look(reader, conn.fed);
        if (!looked) return Fault(std::move(looked.error()));
      }
      if (Clock::now() >= deadline) return Fault(ErrorText(kTimedOut));
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (redisReaderFeed(reader, buf, static_cast<std::size_t>(n)) != REDIS_OK)
          return Fault(ErrorText(kCannotAllocateReply));
        conn.fed += static_cast<std::uint64_t>(n);
        auto looked = pending.look(reader, conn.fed);
        if (!looked) return Fault(std::move(looked.error()));
        may_progress = *looked;
      } else if (n == 0) {
        return Fault(ErrorText(kServerClosed));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Fault(ErrorText::code_message(std::error_code(errno, std::generic_category())));
      } else if (auto ready = wait_for(fd, POLLIN, deadline); !ready) {
        return Fault(ready.error());
      }
    }
    // Bytes past the last reply may mean that a surplus reply stood in for
    // one of them: none of the replies can be trusted.
    if (auto rest = conn.end_of_exchange(); !rest) return Fault(rest.error());
    return replies;
  }

  // Why the reader stopped.
  static ErrorText reader_failure(const Connection& conn) {
    switch (conn.reader_state.refusal) {
      case ReaderState::Refusal::Elements:
        return ErrorText::format("reply refused: an array of {} elements", conn.reader_state.elements);
      case ReaderState::Refusal::Line:
        return line_refusal(kRedisMaxLineBytes);
      case ReaderState::Refusal::LineBreak:
        return "reply refused: a CR or LF inside a status or error line";
      case ReaderState::Refusal::BulkEnd:
        return "reply refused: a bulk string not ended by CR LF";
      case ReaderState::Refusal::OutOfMemory:
        return kCannotAllocateReply;
      case ReaderState::Refusal::None:
        break;
    }
    if (conn.ctx->reader->err == REDIS_ERR_OOM) return kCannotAllocateReply;
    return PeerText(conn.ctx->reader->errstr);
  }

  // Waits until `fd` is ready for `events` or the deadline has passed.
  static std::expected<void, ErrorText> wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fault(ErrorText(kTimedOut));
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR)
        return Fault(ErrorText::code_message(std::error_code(errno, std::generic_category())));
    }
  }

  // An idle connection of the current generation, or a new one set up
  // before `deadline`.
  std::expected<ConnectionPtr, ErrorText> acquire(Pool& p, Clock::time_point deadline) {
    auto& [lock, idle, generation, failed_attempts, next_attempt_at, connecting, last_failure] = p;
    std::vector<ConnectionPtr> stale;  // closed after the lock is released
    bool spaced = false;
    for (;;) {
      ConnectionPtr c;
      {
        std::lock_guard g(lock);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
        if (c->generation != generation) {
          stale.push_back(std::move(c));
          continue;
        }
      }
      // Bytes that came while it was idle answer nothing that was asked.
      if (c->in_step()) return c;
      stale.push_back(std::move(c));
    }
    {
      std::lock_guard g(lock);
      if (failed_attempts > 0) {
        if (connecting || now() < next_attempt_at) return Fault(last_failure);
        connecting = true;
        spaced = true;
      }
    }
    stale.clear();
    auto conn = connect_once(deadline);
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

  // A connection with bytes left after its replies is out of step: closed.
  // One kept idle holds a fresh reader once it has read more than a small
  // buffer's worth: the old reader's buffer grew to its largest reply.
  void release(Pool& p, ConnectionPtr conn) {
    redisReader* r = conn->ctx->reader;
    if (conn->closed || r->len != r->pos || r->ridx != -1) return;
    if (conn->fed - conn->fed_at_reader_start > kIdleReaderBytes) {
      redisReader* fresh = redisReaderCreateWithFunctions(&kReplyFunctions);
      if (!fresh) return;
      fresh->privdata = &conn->reader_state;
      redisReaderFree(r);
      conn->ctx->reader = fresh;
      conn->fed_at_reader_start = conn->fed;
    }
    std::lock_guard g(p.lock);
    if (conn->generation == p.generation && p.idle.size() < options.max_idle_connections)
      p.idle.push_back(std::move(conn));
  }
};

RedisConnection::RedisConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisConnection::~RedisConnection() = default;

std::expected<std::shared_ptr<RedisConnection>, ErrorText> RedisConnection::open(RedisEndpoint endpoint,
                                                                                 QELMRedisOptions options) {
  // The C library takes the names to their first NUL: another place.
  if (endpoint.host.find('\0') != std::string::npos) return Fault(ErrorText("NUL byte in the host"));
  if (endpoint.unix_path.find('\0') != std::string::npos) return Fault(ErrorText(kNulInSocketPath));
  auto impl = std::make_unique<Impl>();
  impl->endpoint = std::move(endpoint);
  impl->options = std::move(options);
  for (int attempt = 1;; ++attempt) {
    auto conn = impl->connect_once(std::nullopt);
    if (conn) {
      impl->pool().idle.push_back(std::move(*conn));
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

bool RedisConnection::of_another_process() const { return impl_->options.fails_after_fork && ::getpid() != impl_->pid; }

std::expected<std::vector<RedisReply>, ErrorText> RedisConnection::run(
    std::span<const RedisCommand> commands, std::optional<std::chrono::milliseconds> reply_timeout) {
  // A forked child shares the parent's sockets: a reply could answer either.
  if (of_another_process()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  // One deadline for the call, opening a connection included.
  const auto deadline = Clock::now() + reply_timeout.value_or(impl_->options.reply_timeout);
  Impl::Pool& pool = impl_->pool();
  auto conn = impl_->acquire(pool, deadline);
  if (!conn) return Fault(conn.error());
  auto replies = Impl::exchange(**conn, commands, deadline);
  if (!replies) {
    // Every connection opened before this one failed is retired with it.
    std::lock_guard g(pool.lock);
    if ((*conn)->generation == pool.generation) ++pool.generation;
    return replies;
  }
  impl_->release(pool, std::move(*conn));
  return replies;
}

std::expected<std::vector<RedisReply>, ErrorText> RedisConnection::pipeline(std::span<const RedisCommand> commands) {
  return run(commands, std::nullopt);
}

std::expected<std::vector<RedisReply>, ErrorText> RedisConnection::pipeline(std::span<const RedisCommand> commands,
                                                                            std::chrono::milliseconds reply_timeout) {
  return run(commands, reply_timeout);
}

std::expected<RedisReply, ErrorText> RedisConnection::command(RedisCommand words) {
  auto replies = run(std::span<const RedisCommand>(&words, 1), std::nullopt);
  if (!replies) return Fault(replies.error());
  return std::move(replies->front());
}

std::expected<RedisReply, ErrorText> RedisConnection::command(RedisCommand words,
                                                              std::chrono::milliseconds reply_timeout) {
  auto replies = run(std::span<const RedisCommand>(&words, 1), reply_timeout);
  if (!replies) return Fault(replies.error());
  return std::move(replies->front());
}

}  // namespace qelm
