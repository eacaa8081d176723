#include "database/postgres/postgres_database.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/keyed_table.hpp"
#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"
#include "database/server_values.hpp"
#include "net/tls_error.hpp"

namespace qelm {

namespace {

constexpr std::size_t kStatementCacheCapacity = 100;
constexpr std::uint64_t kLongestConnectSecs = 24 * 3600;
constexpr std::string_view kTimeoutExpired = "timeout expired";
// A start-up request whose announced length is not what its code carries.
constexpr std::string_view kMalformedRequest = "the server sent a malformed authentication request";
constexpr std::string_view kNoRowsReturned = "no rows returned by a query that expected to return at least one row";
constexpr std::string_view kCachedPlanChanged = "cached plan must not change result type";
constexpr std::string_view kUndefinedStatement = "26000";
// Whatever another user may have changed in the session, undone as pooling
// proxies do: the session's role and settings, temporary tables, sequences'
// state, prepared statements, cursors, listening channels and advisory
// locks. The cached statements go with it and are prepared again on use.
constexpr const char* kRestoreSession = "DISCARD ALL";
// Run first, so that the reset does not run under the timeouts another user
// set. It runs under them itself; a cancellation they raise, also one the
// server delivers after the statement ended, fails this or the DISCARD ALL,
// and a connection whose reset fails is closed.
constexpr const char* kLiftTimeouts = "SET statement_timeout = 0; SET lock_timeout = 0";

// Type OIDs.
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kJsonb = 3802,
  kNumeric = 1700,
};

using Failure = std::unexpected<ErrorText>;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The driver's description of a failed result: the server's message, or
// the connection's when the server sent none.
ErrorText describe(PGconn* conn, const PGresult* r) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) {
    ErrorText text = database_text(trimmed(PQerrorMessage(conn)));
    return text.empty() ? ErrorText("the server sent no reply") : text;
  }
  ErrorText text = "error returned from database: ";
  if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE)) text += "(code: " + database_text(state) + ") ";
  text += database_text(primary);
  return text;
}

bool has_state(const PGresult* r, std::string_view code) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state && code == state;
}

bool is_cached_plan_change(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return state && primary && std::strcmp(state, "0A000") == 0 && std::string_view(primary) == kCachedPlanChanged;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

QELMDBCell text_cell(std::string_view s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  return QELMDBValue(std::string(s));
}

QELMDBCell convert_value(Oid type, std::string_view s) {
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
      if (auto v = parse_number<std::int64_t>(s)) return db_integer(*v);
      return std::nullopt;
    case kFloat4:
    case kFloat8: {
      if (s == "NaN" || s == "Infinity" || s == "-Infinity") return QELMDBValue(nullptr);
      if (auto v = parse_number<double>(s)) return db_float(*v);
      return std::nullopt;
    }
    case kBool:
      if (s == "t") return QELMDBValue(true);
      if (s == "f") return QELMDBValue(false);
      return std::nullopt;
    case kBytea: {
      if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return std::nullopt;
      std::vector<unsigned char> bytes;
      bytes.reserve((s.size() - 2) / 2);
      for (std::size_t i = 2; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
      }
      return db_byte_array(bytes.data(), bytes.size());
    }
    case kJson:
    case kJsonb:
      return db_json_or_text(s);
    default:
      // numeric, dates and times, uuid, arrays, enums, intervals ... as the server writes them.
      return text_cell(s);
  }
}

std::vector<std::string> column_names(const PGresult* r) {
  std::vector<std::string> names;
  const int n = PQnfields(r);
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names.emplace_back(PQfname(r, i));
  return names;
}

QELMDBRow convert_with_names(const PGresult* r, int row, const std::vector<std::string>& names) {
  QELMDBRow out;
  out.columns = names;
  out.values.reserve(names.size());
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    if (PQgetisnull(r, row, i)) {
      out.values.emplace_back();
      continue;
    }
    std::string_view s(PQgetvalue(r, row, i), static_cast<std::size_t>(PQgetlength(r, row, i)));
    out.values.push_back(convert_value(PQftype(r, i), s));
  }
  return out;
}

// The parameters in libpq's text form, each with the type its kind binds as.
// libpq takes them as C strings and PostgreSQL text cannot hold NUL, so a
// parameter holding one is refused before anything is sent.
struct Encoded {
  std::vector<Oid> types;
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::string signature;  // the types, part of the statement cache key
};

// Whether a string of an array or object (a key too) holds a NUL: it would
// reach the server as \u0000, which a text parameter cannot carry.
bool value_holds_nul(const QELMDBValue& v) {
  if (v.is_string()) return holds_nul(v.get_ref<const std::string&>());
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const QELMDBValue& e) { return value_holds_nul(e); });
  if (v.is_object())
    for (const auto& [k, e] : v.items())
      if (holds_nul(k) || value_holds_nul(e)) return true;
  return false;
}

std::expected<void, ErrorText> encode(const QELMDBParams& params, Encoded& e) {
  const std::size_t n = params.size();
  e.types.resize(n);
  e.texts.resize(n);
  e.values.resize(n);
  e.lengths.resize(n);
  using T = QELMDBValue::value_t;
  for (std::size_t i = 0; i < n; ++i) {
    const QELMDBValue& v = params[i];
    Oid type = 0;
    const std::string* text = &e.texts[i];
    switch (v.type()) {
      case T::null:
      case T::discarded:
        e.values[i] = nullptr;
        e.lengths[i] = 0;
        e.types[i] = 0;
        e.signature += "0,";
        continue;
      case T::boolean:
        type = kBool;
        e.texts[i] = v.get<bool>() ? "t" : "f";
        break;
      case T::number_integer:
        type = kInt8;
        e.texts[i] = std::to_string(v.get<std::int64_t>());
        break;
      case T::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        type = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? kInt8 : kNumeric;
        e.texts[i] = std::to_string(u);
        break;
      }
      case T::number_float:
        type = kFloat8;
        e.texts[i] = value_text(v);
        break;
      case T::string:
        text = &v.get_ref<const std::string&>();
        break;
      default:  // arrays and objects
        e.texts[i] = value_text(v);
        break;
    }
    if (holds_nul(*text) || (!v.is_string() && value_holds_nul(v))) return Failure(ErrorText(kPostgresNulParameter));
    e.types[i] = type;
    e.values[i] = text->c_str();
    e.lengths[i] = static_cast<int>(text->size());
    e.signature += std::to_string(type);
    e.signature += ',';
  }
  return {};
}

// "qelm_<16 random hex digits>_": the prefix of one connection's statement
// names, so that a user's PREPARE inside a transaction (where no reset runs
// between statements) cannot take a name the library holds.
std::string statement_prefix() { return random_name("qelm_") + '_'; }

// One server connection with its prepared statements.
class PgConnection final : public PoolConnection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn), prefix_(statement_prefix()) {}
  ~PgConnection() override { PQfinish(conn_); }

  PGconn* conn() const { return conn_; }

  bool check() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    Result r(PQexec(conn_, ""));
    return PQresultStatus(r.get()) == PGRES_EMPTY_QUERY;
  }

  bool socket_open() override { return PQstatus(conn_) == CONNECTION_OK && idle_socket_open(PQsocket(conn_)); }

  bool disown() override {
    detach_socket(PQsocket(conn_));  // PQfinish's Terminate and TLS's close go nowhere
    return true;
  }

  // A connection that comes back inside a transaction is rolled back first;
  // one that ran foreign SQL gets the session's settings back.
  bool reset() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE:
        break;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR: {
        Result r(PQexec(conn_, "ROLLBACK"));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return false;
        break;
      }
      default:
        return false;
    }
    if (foreign_sql_) {
      for (const char* statement : {kLiftTimeouts, kRestoreSession}) {
        Result r(PQexec(conn_, statement));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return false;
      }
      forget_all();
      foreign_sql_ = false;
    }
    return PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  bool in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  // Runs one statement as a prepared statement: the library's own
  // (`cache`) outside a transaction as a cached named one, anything else
  // as the unnamed statement in the same round trip, as the server runs
  // it. Foreign SQL may change tables under a cached statement or drop
  // statements, and a user's prepared statements are never touched. The
  // result holds tuples, a command completion or no statement at all.
  std::expected<Result, ErrorText> run(std::string_view sql, const QELMDBParams& params, bool cache) {
    if (holds_nul(sql)) return Failure(ErrorText(kSqlTextHoldsNul));
    Encoded e;
    if (auto ok = encode(params, e); !ok) return Failure(std::move(ok.error()));
    if (!cache || in_transaction()) {
      const std::string text(sql);
      Result r(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), e.types.data(), e.values.data(),
                            e.lengths.data(), nullptr, 0));
      if (is_copy(r.get())) return end_copy(r.get());
      if (!completed(r.get())) return Failure(describe(conn_, r.get()));
      return r;
    }
    std::string key(sql);
    key += '\0';
    key += e.signature;
    for (int attempt = 0;; ++attempt) {
      bool cached = false;
      auto name = prepared(key, sql, e, cached);
      if (!name) return Failure(std::move(name.error()));
      Result r(PQexecPrepared(conn_, (*name)->c_str(), static_cast<int>(params.size()), e.values.data(),
                              e.lengths.data(), nullptr, 0));
      if (completed(r.get())) return r;
      if (is_copy(r.get())) return end_copy(r.get());
      if (attempt == 0 && r && cached) {
        // A changed table changes a cached statement's columns: prepare it anew, once.
        if (is_cached_plan_change(r.get())) {
          forget(key);
          continue;
        }
        // The server dropped the cached statements (the statement never
        // ran): start the cache again and run once more.
        if (has_state(r.get(), kUndefinedStatement)) {
          forget_all();
          continue;
        }
      }
      return Failure(describe(conn_, r.get()));
    }
  }

 private:
  // Whether the statement ran.
  static bool completed(const PGresult* r) {
    const auto status = PQresultStatus(r);
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY;
  }

  static bool is_copy(const PGresult* r) {
    const auto status = PQresultStatus(r);
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT;
  }

  // A COPY that wants data from us or sends it: the one coming in is failed
  // on the server, the one going out read to its end and dropped, so that
  // the connection is back in step for the next statement.
  Failure end_copy(const PGresult* r) {
    if (PQresultStatus(r) == PGRES_COPY_OUT) {
      char* data = nullptr;
      while (PQgetCopyData(conn_, &data, 0) > 0) PQfreemem(data);
    } else {
      PQputCopyEnd(conn_, std::string(kPostgresCopyUnsupported).c_str());
    }
    while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
    return Failure(ErrorText(kPostgresCopyUnsupported));
  }

  struct Entry {
    std::string name;
    std::list<std::string>::iterator use;  // position in use_, most recent first
  };

  std::expected<const std::string*, ErrorText> prepared(const std::string& key, std::string_view sql, const Encoded& e,
                                                        bool& cached) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      use_.splice(use_.begin(), use_, it->second.use);
      cached = true;
      return &it->second.name;
    }
    if (cache_.size() >= kStatementCacheCapacity) forget(use_.back());
    std::string name = prefix_ + std::to_string(next_name_++);
    const std::string text(sql);
    Result r(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(e.types.size()), e.types.data()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return Failure(describe(conn_, r.get()));
    use_.push_front(key);
    auto& entry = cache_.emplace(key, Entry{std::move(name), use_.begin()}).first->second;
    return &entry.name;
  }

  // Forgets every cached statement, here only: the server dropped them, or
  // the reset did. Names are never reused, so one the server still holds
  // stays unused until the next reset or the connection's end.
  void forget_all() {
    cache_.clear();
    use_.clear();
  }

  void forget(const std::string& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    Result r(PQexec(conn_, ("DEALLOCATE " + it->second.name).c_str()));
    use_.erase(it->second.use);
    cache_.erase(it);
  }

  PGconn* conn_;
  std::string prefix_;  // of the statements' names
  KeyedMap<Entry> cache_;
  std::list<std::string> use_;
  std::uint64_t next_name_ = 0;
};

std::uint64_t affected(const PGresult* r) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(r));
  return parse_number<std::uint64_t>(n ? n : "").value_or(0);
}

std::vector<QELMDBRow> rows_of(const PGresult* r, bool first_only) {
  std::vector<QELMDBRow> rows;
  const int n = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : 0;
  if (n == 0) return rows;
  const auto names = column_names(r);
  const int count = first_only ? 1 : n;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) rows.push_back(convert_with_names(r, i, names));
  return rows;
}

const QELMDBParams kNoParams;

struct TransactionHolder : TransactionSlot {
  bool ended = false;  // by a statement: what follows would run outside it
};

std::string_view command_tag(const PGresult* r) { return PQcmdStatus(const_cast<PGresult*>(r)); }

// Whether the statement `sql`, which gave `r` (none when it failed), ended
// the transaction: the server is out of it (the caller's COMMIT, ROLLBACK,
// PREPARE TRANSACTION), or a chained end began the next one (COMMIT AND
// CHAIN reads COMMIT; ROLLBACK AND CHAIN, and a COMMIT AND CHAIN after a
// failure, read ROLLBACK). ROLLBACK TO SAVEPOINT reads ROLLBACK too and
// stays in it: only there are the statement's words read.
bool ends_transaction(PGconn* conn, const PGresult* r, std::string_view sql) {
  if (PQtransactionStatus(conn) == PQTRANS_IDLE) return true;
  if (!r) return false;
  const std::string_view tag = command_tag(r);
  return tag == "COMMIT" || (tag == "ROLLBACK" && !rolls_back_to_savepoint(sql, SqlDialect::Postgres));
}

// Whether the server answered a statement that asked for no rollback (the
// caller's COMMIT, END or PREPARE TRANSACTION after a failure) with
// ROLLBACK. A healthy transaction (`before`) answers only a rollback so;
// after a failure, the words tell a COMMIT from a ROLLBACK.
bool rolled_back_instead(PGTransactionStatusType before, const PGresult* r, std::string_view sql) {
  if (command_tag(r) != "ROLLBACK" || before != PQTRANS_INERROR) return false;
  const auto words = leading_words(sql, 1, SqlDialect::Postgres);
  return words.empty() || (words[0] != "ROLLBACK" && words[0] != "ABORT");
}

class QELMPostgresTransaction final : public QELMDatabaseTransaction {
 public:
  explicit QELMPostgresTransaction(PoolLease lease) : inner_(std::make_shared<TransactionHolder>()) {
    inner_->lease.emplace(std::move(lease));
  }

  QELMResult<std::uint64_t> execute(std::string_view sql) override {
    return run<std::uint64_t>("PostgreSQL transaction execute error: ", sql,
                              [](const PGresult* r) { return affected(r); });
  }

  QELMResult<QELMDBResult> query(std::string_view sql) override {
    return run<QELMDBResult>("PostgreSQL transaction query error: ", sql,
                             [](const PGresult* r) { return QELMDBResult::from_rows(rows_of(r, false)); });
  }

  QELMResult<void> commit() override { return finish("COMMIT", "PostgreSQL transaction commit error: "); }
  QELMResult<void> rollback() override { return finish("ROLLBACK", "PostgreSQL transaction rollback error: "); }

 private:
  template <class R, class F>
  QELMResult<R> run(Words prefix, std::string_view sql, F&& make) {
    if (inner_->inherited()) return fail(database_error(prefix, kLeaseOfAnotherProcess));
    std::lock_guard lk(inner_->mutex);
    if (!inner_->lease) return fail(QELMError::other(kPostgresTransactionClosed));
    if (inner_->ended) return fail(database_error(prefix, kTransactionEnded));
    auto& c = inner_->lease->as<PgConnection>();
    const auto before = PQtransactionStatus(c.conn());
    auto r = c.run(sql, kNoParams, false);
    if (ends_transaction(c.conn(), r ? r->get() : nullptr, sql)) inner_->ended = true;
    if (!r) return fail(database_error(prefix, r.error()));
    if (rolled_back_instead(before, r->get(), sql)) return fail(database_error(prefix, kPostgresCommitRolledBack));
    return make(r->get());
  }

  QELMResult<void> finish(const char* statement, Words prefix) {
    if (inner_->inherited()) return fail(database_error(prefix, kLeaseOfAnotherProcess));
    std::lock_guard lk(inner_->mutex);
    if (!inner_->lease) return fail(QELMError::other(kPostgresTransactionClosed));
    PoolLease lease = std::move(*inner_->lease);
    inner_->lease.reset();
    // Neither COMMIT nor ROLLBACK would act on the work done before the end.
    if (inner_->ended) return fail(database_error(prefix, kTransactionEnded));
    PGconn* conn = lease.as<PgConnection>().conn();
    Result r(PQexec(conn, statement));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(database_error(prefix, describe(conn, r.get())));
    // The server answers COMMIT with ROLLBACK when a statement had failed.
    if (std::strcmp(statement, "COMMIT") == 0 && command_tag(r.get()) != "COMMIT")
      return fail(database_error(prefix, kPostgresCommitRolledBack));
    return {};
  }

  std::shared_ptr<TransactionHolder> inner_;
};

// A protocol message's 32-bit word (a length, a request's code).
std::uint32_t word_at(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The longest authentication request libpq 15 reads, its length field's.
constexpr std::uint32_t kLongestRequest = 2000;
// How many times slower than measured libpq may work through a SCRAM
// iteration count and still end by the deadline.
constexpr double kScramRateMargin = 2;

// libpq's own PBKDF2-SHA256 rate in iterations a second, measured on the
// secret libpq derives for a password (the best of a few); zero if it could
// not be measured.
double measure_scram_rate() {
  // A connection that never opens: its options are refused.
  const char* keys[] = {"user", "password", "sslmode", nullptr};
  const char* values[] = {"-", "-", "none", nullptr};
  PGconn* conn = PQconnectStartParams(keys, values, 0);
  if (!conn) return 0.0;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    char* secret = PQencryptPasswordConn(conn, "", "", "scram-sha-256");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // "SCRAM-SHA-256$<iterations>:<salt>$<keys>"
    const std::string_view text = secret ? secret : "";
    const auto at = text.find('$') + 1;
    unsigned long count = 0;
    const bool read = at > 0 && std::from_chars(text.data() + at, text.data() + text.size(), count).ec == std::errc{};
    if (secret) PQfreemem(secret);
    if (read && count > 0 && took.count() > 0) best = std::max(best, static_cast<double>(count) / took.count());
  }
  PQfinish(conn);
  return best;
}

// The rate, measured once per process (by each thread that asks before the
// first measurement ends). No static's guard: a child forked while a
// thread measured would wait on it for good.
double scram_iterations_per_sec() {
  static std::atomic<double> rate{-1};
  double r = rate.load();
  if (r < 0) rate.store(r = measure_scram_rate());
  return r;
}

// Whether libpq, given a SASL continue's or final's data (SCRAM's server-first-message),
// would work through its iteration count past the deadline. A count is judged
// by its digits' magnitude whatever surrounds them: libpq refuses the
// malformed ones itself, and a count past its int wraps.
bool scram_ends_past(std::string_view data, std::uint64_t secs, std::chrono::steady_clock::time_point deadline) {
  if (secs == 0) return false;
  std::uint64_t count = 0;
  for (std::size_t at = 0; at <= data.size();) {
    const std::size_t end = std::min(data.find(',', at), data.size());
    std::string_view attribute = data.substr(at, end - at);
    at = end + 1;
    if (attribute.substr(0, 2) != "i=") continue;
    attribute.remove_prefix(2);
    while (!attribute.empty() && (std::isspace(static_cast<unsigned char>(attribute[0])) != 0))
      attribute.remove_prefix(1);
    if (!attribute.empty() && (attribute[0] == '+' || attribute[0] == '-')) attribute.remove_prefix(1);
    constexpr std::uint64_t kMost = std::uint64_t{1} << 62;
    std::uint64_t digits = 0;
    for (const char ch : attribute) {
      if (ch < '0' || ch > '9') break;
      digits = digits > kMost / 10 ? kMost : digits * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    count = std::max(count, digits);
  }
  const double rate = count > 0 ? scram_iterations_per_sec() : 0;
  if (rate <= 0) return false;
  const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
  return static_cast<double>(count) / rate * kScramRateMargin > left.count();
}

// A SASL continue or final: libpq works through a server-first-message in
// either (it refuses the final only after).
bool is_sasl_data(std::uint32_t code) { return code == 11 || code == 12; }

// A request's announced length against what its code carries: libpq 15
// reads a request by its code, not by its length, so bytes past a short
// request's end (an MD5 salt's, say) would be its next message.
bool request_framed(std::uint32_t code, const unsigned char* body, std::size_t size) {
  switch (code) {
    case 5:  // MD5: the salt
      return size == 8;
    case 10: {  // SASL: names, each NUL-ended, then an empty one
      std::size_t at = 4;
      while (at < size && body[at] != '\0') {
        const void* end = std::memchr(body + at, '\0', size - at);
        if (!end) return false;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - body) + 1;
      }
      return at + 1 == size;
    }
    case 8:   // GSS continue: its token
    case 11:  // SASL continue and final: their data
    case 12:
      return true;
    default:  // the code alone
      return size == 4;
  }
}

enum class Ahead { Nothing, Cleartext, Malformed, PastTheDeadline };

// What the decrypted bytes libpq has yet to read say in the start-up state
// awaiting the server's requests (TLS in use): libpq 15
// answers every method it knows, so each request is read here before libpq
// reads it. libpq reads the TLS record SSL_peek shows, and a server sends
// its requests whole in a record each: one cut across records is refused,
// as is one whose length is not what its code carries, and a SCRAM
// iteration count libpq would work through past the deadline.
Ahead read_ahead(PGconn* conn, std::uint64_t secs, std::chrono::steady_clock::time_point deadline) {
  if (PQstatus(conn) != CONNECTION_AWAITING_RESPONSE) return Ahead::Nothing;
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  unsigned char buf[16384];  // a record's largest plaintext
  const int n = ssl ? SSL_peek(ssl, buf, sizeof buf) : 0;
  if (n <= 0) return Ahead::Nothing;
  const auto count = static_cast<std::size_t>(n);
  // Each message: its type, its length (itself included), its body.
  for (std::size_t at = 0; at < count;) {
    if (buf[at] != 'R') return Ahead::Nothing;  // libpq takes no request behind it
    if (count - at < 9) return Ahead::Malformed;
    const std::uint32_t length = word_at(buf + at + 1), code = word_at(buf + at + 5);
    if (code == 3) return Ahead::Cleartext;
    if (length < 8 || length > kLongestRequest) return Ahead::Nothing;  // libpq refuses it
    if (length > count - at - 1) return Ahead::Malformed;
    if (code == 0) return Ahead::Nothing;  // authenticated: no request follows
    if (!request_framed(code, buf + at + 5, length - 4)) return Ahead::Malformed;
    if (is_sasl_data(code) &&
        scram_ends_past({reinterpret_cast<const char*>(buf) + at + 9, length - 8}, secs, deadline))
      return Ahead::PastTheDeadline;
    at += 1 + length;
  }
  return Ahead::Nothing;
}

// Waits until the socket is ready for `events`; false at the deadline
// (`secs` zero: none).
bool wait_socket(int fd, short events, std::uint64_t secs, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int n;
  do {
    int ms = -1;
    if (secs > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

// While a start-up exchange in plain text awaits the server's requests,
// libpq's socket is one end of a socket pair and the relay carries the bytes
// between its other end and the server: the server's as they come, each
// time libpq has read the last ones (a request's head and a SASL continue or
// final whole, which is read first), and libpq's a whole message at a time, its
// password in clear never, nothing past the deadline. Once libpq is
// connected its socket is the server's again, with nothing of either side's
// left in the pair.
class StartUpRelay {
 public:
  StartUpRelay() = default;
  StartUpRelay(const StartUpRelay&) = delete;
  StartUpRelay& operator=(const StartUpRelay&) = delete;
  ~StartUpRelay() { drop(); }

  bool active() const { return near_ >= 0; }

  std::expected<void, ErrorText> put_between(PGconn* conn) {
    libpq_ = PQsocket(conn);
    password_ = PQpass(conn) ? PQpass(conn) : "";
    password_.push_back('\0');
    server_ = above_standard(::fcntl(libpq_, F_DUPFD_CLOEXEC, 3));
    int pair[2];
    if (server_ < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
      return std::unexpected("could not create socket: " + ErrorText::system_message(errno));
    const int far = above_standard(pair[0]);
    near_ = above_standard(pair[1]);
    struct stat pair_end {};
    const bool put = far >= 0 && near_ >= 0 && ::fstat(far, &pair_end) == 0 && ::dup3(far, libpq_, O_CLOEXEC) == libpq_;
    const int err = errno;
    pair_end_ = {pair_end.st_dev, pair_end.st_ino};
    if (far >= 0) ::close(far);
    if (!put) return std::unexpected("could not create socket: " + ErrorText::system_message(err));
    return {};
  }

  // Whether libpq still talks through the pair: it drops a connection and
  // opens the next host's, whose socket may take the same number.
  bool carries(PGconn* conn) const {
    struct stat now {};
    return PQsocket(conn) == libpq_ && ::fstat(libpq_, &now) == 0 && std::pair{now.st_dev, now.st_ino} == pair_end_;
  }

  // Forgets a connection libpq dropped; the next one gets a relay of its own.
  void drop() {
    if (server_ >= 0) ::close(server_);
    if (near_ >= 0) ::close(near_);
    server_ = near_ = libpq_ = -1;
    server_ended_ = false;
    inspecting_ = true;
    passing_ = 0;
    in_.clear();
    out_.clear();
  }

  // Carries what can be carried, waiting (until the deadline) for the
  // server only when libpq waits to read and has read all it was given.
  std::expected<void, ErrorText> carry(bool libpq_reads, std::uint64_t secs,
                                       std::chrono::steady_clock::time_point deadline) {
    if (auto sent = forward_libpqs(secs, deadline); !sent) return sent;
    if (!libpq_reads || server_ended_ || unread_by_libpq() > 0) return {};
    if (!wait_socket(server_, POLLIN, secs, deadline)) return std::unexpected(ErrorText(kTimeoutExpired));
    // Less than libpq takes in one read (with a request held whole), and few
    // enough requests that its answers to all of them fit in the pair (it
    // writes them blocking).
    char buf[1024];
    ssize_t n;
    do n = ::recv(server_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    auto whole = n > 0 ? passable(secs, deadline) : in_.size();
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!send_all(near_, std::string_view(in_).substr(0, *whole), secs, deadline))
      return std::unexpected(ErrorText(kTimeoutExpired));
    in_.erase(0, *whole);
    if (n <= 0) {
      server_ended_ = true;
      ::shutdown(near_, SHUT_WR);  // libpq reads the end
    }
    return {};
  }

  // libpq's socket is the server's again.
  std::expected<void, ErrorText> take_away(std::uint64_t secs, std::chrono::steady_clock::time_point deadline) {
    if (auto sent = forward_libpqs(secs, deadline); !sent) return sent;
    if (!out_.empty() || !in_.empty() || unread_by_libpq() != 0 || server_ended_)
      return std::unexpected(ErrorText("the server sent bytes out of step with the start-up exchange"));
    if (::dup3(server_, libpq_, O_CLOEXEC) != libpq_)
      return std::unexpected("could not create socket: " + ErrorText::system_message(errno));
    return {};
  }

 private:
  // How many of the server's bytes held libpq may read: up to a request's
  // head not yet whole or a SASL continue or final not yet whole, whose
  // iteration count is judged first. Once a message other than a request comes,
  // libpq takes no request behind it.
  std::expected<std::size_t, ErrorText> passable(std::uint64_t secs, std::chrono::steady_clock::time_point deadline) {
    const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
    std::size_t whole = 0;
    while (whole < in_.size()) {
      const std::size_t held = in_.size() - whole;
      if (passing_ > 0 || !inspecting_) {
        const std::size_t part = inspecting_ ? std::min(passing_, held) : held;
        passing_ -= inspecting_ ? part : 0;
        whole += part;
        continue;
      }
      if (b[whole] != 'R') {
        inspecting_ = false;
        continue;
      }
      if (held < 9) break;
      const std::uint32_t length = word_at(b + whole + 1), code = word_at(b + whole + 5);
      if (length < 8 || length > kLongestRequest) {  // libpq refuses it
        inspecting_ = false;
        continue;
      }
      if (is_sasl_data(code)) {
        if (held < 1 + std::size_t{length}) break;
        if (scram_ends_past(std::string_view(in_).substr(whole + 9, length - 8), secs, deadline))
          return std::unexpected(ErrorText(kTimeoutExpired));
      }
      passing_ = 1 + std::size_t{length};
    }
    return whole;
  }

  std::size_t unread_by_libpq() const {
    int n = 0;
    return ::ioctl(libpq_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  std::expected<void, ErrorText> forward_libpqs(std::uint64_t secs, std::chrono::steady_clock::time_point deadline) {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(near_, buf, sizeof buf, 0);
      if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Each message of libpq's: its type, its length (itself included), its body.
    std::size_t whole = 0;
    while (out_.size() - whole >= 5) {
      const auto* b = reinterpret_cast<const unsigned char*>(out_.data() + whole);
      const std::size_t length = word_at(b + 1);
      if (out_.size() - whole - 1 < length) break;
      if (b[0] == 'p' && length >= 4 && std::string_view(out_).substr(whole + 5, length - 4) == password_)
        return std::unexpected(ErrorText(kPasswordInClearRefused));
      whole += 1 + length;
    }
    if (whole > 0 && secs > 0 && std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(ErrorText(kTimeoutExpired));
    if (whole > 0 && !send_all(server_, std::string_view(out_).substr(0, whole), secs, deadline))
      return std::unexpected(ErrorText(kTimeoutExpired));
    out_.erase(0, whole);
    return {};
  }

  // False at the deadline; a peer gone is left for libpq to read.
  static bool send_all(int fd, std::string_view bytes, std::uint64_t secs,
                       std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_socket(fd, POLLOUT, secs, deadline)) return false;
      } else if (!(n < 0 && errno == EINTR)) {
        return true;
      }
    }
    return true;
  }

  int libpq_ = -1, server_ = -1, near_ = -1;
  std::pair<dev_t, ino_t> pair_end_{};
  bool server_ended_ = false;
  bool inspecting_ = true;   // the server's messages so far are requests
  std::size_t passing_ = 0;  // of the message being passed, bytes to come
  std::string password_, in_, out_;
};

// libpq's start-up steps under one deadline, which libpq leaves to the
// caller on this path. Unless TLS verified the server, a request for the
// password in clear ends the connection before libpq answers it.
std::expected<void, ErrorText> start_up(PGconn* conn, bool verified, std::uint64_t timeout_secs) {
  const auto secs = std::min(timeout_secs, kLongestConnectSecs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  auto state = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  StartUpRelay relay;
  bool record_read = false;
  while (state == PGRES_POLLING_READING || state == PGRES_POLLING_WRITING) {
    const bool reading = state == PGRES_POLLING_READING;
    const bool tls = PQsslInUse(conn);
    if (!verified && !tls && !relay.active() && PQstatus(conn) == CONNECTION_AWAITING_RESPONSE)
      if (auto put = relay.put_between(conn); !put) return put;
    if (relay.active()) {
      if (auto carried = relay.carry(reading, secs, deadline); !carried) return carried;
    } else {
      auto* ssl = tls ? static_cast<SSL*>(PQsslStruct(conn, "OpenSSL")) : nullptr;
      // Bytes TLS already holds are read without waiting for the socket.
      if ((!reading || !ssl || SSL_pending(ssl) == 0) &&
          !wait_socket(PQsocket(conn), reading ? POLLIN : POLLOUT, secs, deadline))
        return std::unexpected(ErrorText(kTimeoutExpired));
      // A record's rest that libpq left was read with the record. A server
      // TLS verified may ask for the password in clear, not for a count
      // worked through past the deadline.
      if (reading && tls && !record_read) {
        const Ahead ahead = read_ahead(conn, secs, deadline);
        if (ahead == Ahead::PastTheDeadline) return std::unexpected(ErrorText(kTimeoutExpired));
        if (!verified && ahead == Ahead::Cleartext) return std::unexpected(ErrorText(kPasswordInClearRefused));
        if (!verified && ahead == Ahead::Malformed) return std::unexpected(ErrorText(kMalformedRequest));
      }
    }
    state = PQconnectPoll(conn);
    if (relay.active() && !relay.carries(conn)) relay.drop();
    const auto* ssl = PQsslInUse(conn) ? static_cast<SSL*>(PQsslStruct(conn, "OpenSSL")) : nullptr;
    record_read = ssl && SSL_pending(ssl) > 0;
  }
  if (relay.active() && state == PGRES_POLLING_OK)
    if (auto taken = relay.take_away(secs, deadline); !taken) return taken;
  if (state == PGRES_POLLING_FAILED || PQstatus(conn) != CONNECTION_OK) {
    ErrorText text = database_text(trimmed(PQerrorMessage(conn)));
    return std::unexpected(text.empty() ? ErrorText("the server sent no reply") : std::move(text));
  }
  return {};
}

std::expected<std::unique_ptr<PoolConnection>, ErrorText> open_connection(const QELMDatabaseConfig& c) {
  if (auto nul = setting_holding_nul(c)) return Failure(std::move(*nul));
  const std::string port = std::to_string(c.port);
  const std::string timeout = std::to_string(std::min(c.connection_timeout_secs, kLongestConnectSecs));
  const char* ssl = "prefer";
  std::string root_cert;
  if (c.ssl_mode == SslMode::Disable) ssl = "disable";
  if (c.ssl_mode == SslMode::Require) {
    ssl = "verify-full";
    root_cert = default_ca_file();
    if (auto roots = check_ca_file(root_cert); !roots) return Failure(std::move(roots.error()));
  }
  std::vector<const char*> keys = {
      "host", "port", "dbname", "user", "password", "sslmode", "connect_timeout", "client_encoding", "options"};
  std::vector<const char*> values = {c.host.c_str(),     port.c_str(), c.database.c_str(), c.username.c_str(),
                                     c.password.c_str(), ssl,          timeout.c_str(),    "UTF8",
                                     "-c DateStyle=ISO"};
  if (!root_cert.empty()) {
    keys.push_back("sslrootcert");
    values.push_back(root_cert.c_str());
  }
  // No GSS encryption (nothing configures it): trying it takes a global lock
  // of the GSS library, which a fork beside another opening leaves held in
  // the child for good.
  keys.push_back("gssencmode");
  values.push_back("disable");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The start-up exchange opens the connection's socket.
  DescriptorsOpened opening;
  // libpq reports the oldest error on this thread's OpenSSL queue as a TLS
  // failure's cause, and leaves errors there (a handshake cut short): the
  // queue is empty before the start-up and after it, when the connection
  // is finished too.
  TlsErrorsCleared cleared;
  // Finished on every way out until the connection holds it, a failed
  // allocation's too.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(keys.data(), values.data(), 0), PQfinish);
  if (!conn) return Failure(ErrorText("out of memory"));
  // Notices are not failures and nothing logs them, those of the start-up
  // exchange too: libpq's own processor would write them to standard error.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  if (auto done = start_up(conn.get(), c.ssl_mode == SslMode::Require, c.connection_timeout_secs); !done)
    return Failure(with_trust_hint(std::move(done.error()), c));
  auto connection = std::make_unique<PgConnection>(conn.get());
  conn.release();
  return std::unique_ptr<PoolConnection>(std::move(connection));
}

class QELMPostgresDatabase final : public QELMOwnStatementsBackend<QELMPostgresDatabase> {
 public:
  QELMPostgresDatabase(QELMDatabaseConfig config, std::shared_ptr<ConnectionPool> pool)
      : config_(std::move(config)), pool_(std::move(pool)) {}
  ~QELMPostgresDatabase() override { pool_->close(false); }

  DatabaseType database_type() const override { return DatabaseType::Postgres; }

  QELMResult<std::uint64_t> execute(std::string_view sql) override {
    return with_result<std::uint64_t>("PostgreSQL execute error: ", sql, kNoParams,
                                      [](const PGresult* r) { return affected(r); });
  }
  QELMResult<bool> ping() override {
    constexpr Words prefix = "PostgreSQL ping error: ";
    auto n = with_result<int>(
        prefix, "SELECT 1", kNoParams, [](const PGresult* r) { return PQntuples(r); }, true);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(database_error(prefix, kNoRowsReturned));
    return true;
  }
  bool is_connected() const override { return !pool_->is_closed(); }
  void close() override { pool_->close(); }

  QELMResult<std::unique_ptr<QELMDatabaseTransaction>> transaction() override {
    constexpr Words prefix = "PostgreSQL transaction begin error: ";
    auto lease = pool_->acquire();
    if (!lease) return fail(database_error(prefix, lease.error()));
    lease->connection().note_foreign_sql();
    PGconn* conn = lease->as<PgConnection>().conn();
    // BEGIN alone: the caller's first statement may be one that must come
    // first (SET TRANSACTION, SET TRANSACTION SNAPSHOT).
    Result r(PQexec(conn, "BEGIN"));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(database_error(prefix, describe(conn, r.get())));
    return std::unique_ptr<QELMDatabaseTransaction>(std::make_unique<QELMPostgresTransaction>(std::move(*lease)));
  }

 private:
  friend class QELMOwnStatementsBackend<QELMPostgresDatabase>;

  static QELMDBResult all_rows(const PGresult* r) { return QELMDBResult::from_rows(rows_of(r, false)); }

  QELMResult<std::uint64_t> execute_params(std::string_view sql, const QELMDBParams& params, bool own) {
    return with_result<std::uint64_t>(
        "PostgreSQL execute_with_params error: ", sql, params, [](const PGresult* r) { return affected(r); }, own);
  }
  QELMResult<QELMDBResult> query_text(std::string_view sql, bool own) {
    return with_result<QELMDBResult>("PostgreSQL query error: ", sql, kNoParams, all_rows, own);
  }
  QELMResult<QELMDBResult> query_params(std::string_view sql, const QELMDBParams& params, bool own) {
    return with_result<QELMDBResult>("PostgreSQL query_with_params error: ", sql, params, all_rows, own);
  }
  QELMResult<std::optional<QELMDBRow>> first_row(std::string_view sql, bool own) {
    return with_result<std::optional<QELMDBRow>>(
        "PostgreSQL query_one error: ", sql, kNoParams,
        [](const PGresult* r) -> std::optional<QELMDBRow> {
          auto rows = rows_of(r, true);
          if (rows.empty()) return std::nullopt;
          return std::move(rows.front());
        },
        own);
  }

  // `own`: the library's own statement, which leaves the session as it was.
  template <class R, class F>
  QELMResult<R> with_result(Words prefix, std::string_view sql, const QELMDBParams& params, F&& make,
                            bool own = false) {
    Result result;
    {
      auto lease = pool_->acquire();
      if (!lease) return fail(database_error(prefix, lease.error()));
      if (!own) lease->connection().note_foreign_sql();
      auto r = lease->as<PgConnection>().run(sql, params, own);
      if (!r) return fail(database_error(prefix, r.error()));
      result = std::move(*r);
    }  // the connection goes back before the rows are converted
    return make(result.get());
  }

  QELMDatabaseConfig config_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

QELMDBRow convert_postgres_row(const PGresult* result, int row) {
  return convert_with_names(result, row, column_names(result));
}

QELMResult<std::shared_ptr<QELMDatabase>> open_postgres_database(const QELMDatabaseConfig& config,
                                                                 ConnectionPoolSettings settings,
                                                                 std::shared_ptr<ConnectionPoolCounters> counters) {
  auto first = open_connection(config);
  if (!first) return fail(QELMError::other(std::move(first.error())));
  auto pool = ConnectionPool::create(
      std::move(settings), [config] { return open_connection(config); }, std::move(counters));
  pool->add_idle(std::move(*first));
  return std::shared_ptr<QELMDatabase>(std::make_shared<QELMPostgresDatabase>(config, std::move(pool)));
}

}  // namespace qelm
