// Compiled once per CASE by error_text_compile.cmake: case 0 must compile,
// every other case must be refused, each being a way outside bytes could
// reach an error's text without being quoted.
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_reader.hpp"
#include "database/backend.hpp"
#include "database/connection_pool.hpp"
#include "grpc/grpc_types.hpp"
#include "log/logger.hpp"
#include "net/redis_connection.hpp"
#include "net/tls_error.hpp"
#include "net/url.hpp"
#include "queue/backends/amqp_connection.hpp"
#include "validation/result.hpp"
#include "ws/mod/ws_error.hpp"

namespace qelm {

inline constexpr std::string_view kPrefix = "prefix: ";
inline constexpr Words kTableEntry = "a table's entry";

void cases(std::string s, std::string_view v, const char* p, const std::exception& e, int n, char c,
           const QELMLogger& log) {
  (void)s, (void)v, (void)p, (void)e, (void)n, (void)c, (void)log;
#if CASE == 0
  // What is allowed: the system's words, numbers, quoted text, and joins of them.
  (void)QELMError::other("a literal");
  (void)QELMError::other(kPrefix);
  (void)QELMError::other(kTableEntry);
  (void)QELMError::other(kPrefix + PeerText(s));
  (void)QELMError::other(ErrorText::format("{} of {}", n, PeerText(v)));
  (void)QELMError::io(kPrefix + ErrorText::system_message(n));
  (void)QELMError::device_allocation_failed(PeerText(s), kTableEntry + " in use");
  (void)UrlError{UrlPart::Host, kPrefix + PeerText(v)};
  (void)tls_fault_text(TlsFault::NotTls, v, "http://");
  (void)std::expected<RedisReply, ErrorText>(std::unexpect, kPrefix + PeerText(p));
  (void)database_error(kTableEntry, database_text(p));
  (void)ConnectionPool::Opener([] { return std::unexpected(ErrorText("cannot open")); });
  (void)AmqpPublishFailure{0, kPrefix + PeerText(v)};
  (void)GrpcError::client(kPrefix + PeerText(s)).to_error();
  (void)JsonReader(v).fault(ErrorText::format("unknown field `{}`", PeerText(v)));
  (void)WSError::connection(ErrorText::format("timed out after {} s", n)).to_error();
  (void)QELMValidationError::create(s, ErrorText::format("Value must contain '{}'", PeerText(v)), "CONTAINS");
  log.error("QELM.Runtime", ErrorText::format("module={} error={}", PeerText(v), n));
  log.log_application(QELMLogLevel::Info, v, s);
#elif CASE == 1
  (void)QELMError::other(s);
#elif CASE == 2
  (void)QELMError::other(v);
#elif CASE == 3
  (void)QELMError::other(p);
#elif CASE == 4
  char buf[32] = "from a library";
  (void)QELMError::other(buf);
#elif CASE == 5
  (void)QELMError::other(e.what());
#elif CASE == 6
  (void)QELMError::other(kPrefix + s);
#elif CASE == 7
  (void)QELMError::other(std::string(kPrefix) + PeerText(s).str());
#elif CASE == 8
  (void)QELMError::other(ErrorText::format("{}", s));
#elif CASE == 9
  (void)QELMError::other(ErrorText::format("{}", v));
#elif CASE == 10
  (void)QELMError::other(ErrorText::format("{}", c));
#elif CASE == 11
  (void)QELMError::module_init_failed("m", s);
#elif CASE == 12
  (void)QELMError::device_not_found(s);
#elif CASE == 13
  (void)UrlError{UrlPart::Host, s};
#elif CASE == 14
  ErrorText t = kPrefix;
  t += s;
#elif CASE == 15
  (void)tls_fault_text(TlsFault::NotTls, v, v);
#elif CASE == 16
  (void)QELMError::other(Words(v));
#elif CASE == 17
  // A library's own message (hiredis' errstr) as the Redis connection's error.
  (void)std::expected<RedisReply, ErrorText>(std::unexpect, p);
#elif CASE == 18
  // A driver's own message (mysql_error, PQerrorMessage, sqlite3_errmsg).
  (void)database_error(kPrefix, p);
#elif CASE == 19
  (void)database_error(kPrefix, s);
#elif CASE == 20
  (void)ConnectionPool::Opener(
      [p] { return std::expected<std::unique_ptr<PoolConnection>, ErrorText>(std::unexpect, p); });
#elif CASE == 21
  // A broker's reply text as a failure's reason.
  (void)AmqpPublishFailure{0, v};
#elif CASE == 22
  (void)AmqpSettleFailure{AmqpSettleFailure::Kind::Failed, s};
#elif CASE == 23
  (void)GrpcError::server(s);
#elif CASE == 24
  (void)GrpcError::connection(e.what());
#elif CASE == 25
  (void)JsonReader(v).fault(v);
#elif CASE == 26
  (void)WSError::connection(s);
#elif CASE == 27
  (void)WSError::session_not_found(v);
#elif CASE == 28
  (void)QELMValidationError::create("f", s, "CODE");
#elif CASE == 29
  (void)QELMValidationError::create("f", "message", v);
#elif CASE == 30
  log.error("QELM.Runtime", s);
#elif CASE == 31
  log.log(QELMLogLevel::Warn, "QELM.Runtime", e.what());
#elif CASE == 32
  // A format string known only at run time.
  (void)QELMError::other(ErrorText::format(fmt::runtime(s)));
#elif CASE == 33
  (void)QELMError::other(ErrorText::format(fmt::runtime(v), n));
#elif CASE == 34
  // A buffer a library fills at run time, its address and length being constants.
  static char filled[64];
  (void)QELMError::other(std::string_view(filled, sizeof filled));
#elif CASE == 35
  static char filled[64];
  constexpr std::string_view words(filled, sizeof filled);
  (void)QELMError::other(Words(words));
#elif CASE == 36
  static char filled[64];
  (void)QELMError::other(ErrorText::format(std::string_view(filled, sizeof filled)));
#elif CASE == 37
  // A number shown as the character it codes (a peer's byte, raw).
  (void)QELMError::other(ErrorText::format("byte {:c}", n));
#elif CASE == 38
  (void)QELMError::other(ErrorText::format("byte {:>4c}", static_cast<unsigned>(n)));
#endif
}

}  // namespace qelm
