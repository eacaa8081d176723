#pragma once
// The Redis connection layer: a managed connection to one server, made of a
// small pool of hiredis connections. A command takes an idle connection (or
// opens one), runs on the calling thread with a reply timeout and hands the
// connection back. The timeout is a deadline for the whole exchange, sending
// included, not for each read: it is looked at before every write and read,
// however fast the peer sends; opening a connection for the command (connect,
// AUTH, SELECT) is part of it. A reply that announces more than 2^24 array
// elements or a string of more than 512 MiB is refused at once, and so is a
// line longer than its bound, however it arrives. An exchange of any length
// (one command, a pipeline, each step of a connection's set-up) that ends
// with bytes left over fails out of step and its connection is closed: a
// surplus reply may have stood in for one of its own. An end of stream after
// the last reply is no surplus: the replies stand and the connection is
// closed; a server that turns a new connection away (too many clients)
// fails the opening with its own error text. A
// connection that turns readable or ends while idle is closed too;
// the next command takes a fresh one. AUTH and SELECT succeed only on +OK;
// a connection with neither sends PING in their place and takes only +PONG.
// After a connection failure every older connection is dropped and the next
// command connects again; failed attempts are spaced 200 ms, 400 ms, ...
// apart (7 attempts in a round), and commands in between fail at once
// instead of waiting. A connection serves only the process that opened it:
// in a forked child every command fails at once, writing nothing on the
// parent's sockets.
//
//   auto endpoint = parse_redis_url(url);               // error: a description without the URL
//   auto redis = RedisConnection::open(*endpoint);       // connects now, with back-off
//   const std::string_view cmd[] = {"LPUSH", "jobs", payload};
//   auto reply = (*redis)->command(cmd);                 // error: the connection failed
//   if (reply && reply->type == RedisReply::Type::Integer) ...

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_text.hpp"

namespace qelm {

inline constexpr std::uint16_t kDefaultRedisPort = 6379;
inline constexpr int kRedisConnectAttempts = 7;
inline constexpr std::chrono::milliseconds kRedisFirstRetryDelay{200};

// The longest line a reply may hold before its CRLF: a status or error line,
// and an integer or length line (its type byte, sign and leading zeros
// included).
inline constexpr std::size_t kRedisMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kRedisMaxNumberLineBytes = 32;

// A server's text as error texts carry it: cut after 256 bytes, with a mark
// giving the whole length, and shown as peer_text shows a peer's text.
ErrorText redis_text_excerpt(std::string_view text);

// The wait after failed attempt `n` (1-based): 200 ms doubled n - 1 times.
std::chrono::milliseconds redis_retry_delay(int failed_attempts);

// Where and how to connect. No text built from an endpoint shows the password.
struct RedisEndpoint {
  std::string host;
  std::uint16_t port = kDefaultRedisPort;
  std::string unix_path;  // set: connect to this socket instead of host and port
  std::string user;
  std::optional<std::string> password;  // set: AUTH [user] password on every connection
  std::uint64_t db = 0;                 // not 0: SELECT db on every connection
};

// redis://[user][:password@]host[:port][/db], or unix:///path[?db=n] (also
// redis+unix://). The error describes the fault without quoting the URL.
std::expected<RedisEndpoint, ErrorText> parse_redis_url(std::string_view url);

struct QELMRedisOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds reply_timeout{5000};  // for all the replies of one command or pipeline
  // Idle connections kept for reuse; more are opened while commands overlap.
  std::size_t max_idle_connections = 10;
  // In a forked child every command fails with kConnectionOfAnotherProcess
  // (net/forked_connection.hpp), for a user whose state on the server
  // belongs to the process that made it (a queue consumer's); otherwise the
  // child opens connections of its own.
  bool fails_after_fork = false;
  // Injected by tests: the wait between connection attempts in `open`, and
  // the clock that spaces reconnection attempts later on.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// One reply, copied out of the client's buffers.
struct RedisReply {
  enum class Type { String = 1, Array = 2, Integer = 3, Nil = 4, Status = 5, Error = 6 };
  Type type = Type::Nil;
  std::string str;  // String, Status and Error
  long long integer = 0;
  std::vector<RedisReply> elements;  // Array

  // The server's error text (an excerpt of a long one), or, for a reply of
  // any other type, a note naming that type ("unexpected reply: a simple
  // string"): for a caller that expected something else.
  ErrorText error_text() const;
};

// One command's words; each is sent as one binary-safe argument.
using RedisCommand = std::span<const std::string_view>;

class RedisConnection {
 public:
  // Connects now; every failed attempt is retried after redis_retry_delay,
  // up to kRedisConnectAttempts in all. The error describes the last failure.
  static std::expected<std::shared_ptr<RedisConnection>, ErrorText> open(RedisEndpoint endpoint,
                                                                         QELMRedisOptions options = {});
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // An error reply is a reply; the error here means the command could not be
  // sent or its reply did not arrive (closed, reset, timed out, or no
  // connection during the back-off). Such a command is not retried. One whose
  // reply timed out may still be carried out by the server: its connection is
  // closed, so that the late reply never answers another command.
  std::expected<RedisReply, ErrorText> command(RedisCommand words);
  // The commands back to back on one connection (one round trip); the
  // replies in order.
  std::expected<std::vector<RedisReply>, ErrorText> pipeline(std::span<const RedisCommand> commands);
  // The same, waiting up to `reply_timeout` for the replies instead of the
  // options' reply timeout: for blocking commands (BLMOVE with its own wait).
  std::expected<RedisReply, ErrorText> command(RedisCommand words, std::chrono::milliseconds reply_timeout);
  std::expected<std::vector<RedisReply>, ErrorText> pipeline(std::span<const RedisCommand> commands,
                                                             std::chrono::milliseconds reply_timeout);
  // True in a forked child when every command fails here (fails_after_fork):
  // a user that holds a lock across its commands asks before taking it.
  bool of_another_process() const;

 private:
  struct Impl;
  explicit RedisConnection(std::unique_ptr<Impl> impl);
  std::expected<std::vector<RedisReply>, ErrorText> run(std::span<const RedisCommand> commands,
                                                        std::optional<std::chrono::milliseconds> reply_timeout);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm
