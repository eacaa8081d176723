#include "database/mysql/mysql_database.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/keyed_table.hpp"
#include "core/sigpipe_held.hpp"
#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"
#include "database/server_values.hpp"
#include "net/tls_error.hpp"

namespace qelm {

namespace {

constexpr std::size_t kStatementCacheCapacity = 100;
constexpr unsigned kBinaryCharset = 63;
constexpr const char* kCharset = "utf8mb4";
constexpr std::uint64_t kLongestConnectSecs = 24 * 3600;
// The server reports the transaction's state and characteristics with each
// OK reply (a characteristics item whenever a transaction begins or ends),
// and a change of the settings that turn these reports off; the list keeps
// the server's own, and character_set_client (libmariadb reads the
// character set from it, which the lexer of SET statements needs). A change
// of the list drops from the report what the statement set before it: the
// character set is set after it.
constexpr std::string_view kTrackedVariable = "session_track_transaction_info";
constexpr std::string_view kCharsetVariable = "character_set_client";
constexpr const char* kSessionSettings =
    "SET session_track_transaction_info = 'CHARACTERISTICS', session_track_system_variables = "
    "CONCAT_WS(',', NULLIF(@@session_track_system_variables, ''), "
    "'session_track_system_variables,session_track_transaction_info,character_set_client'), NAMES utf8mb4";
// An error reply carries no report: this brings what the failed statement
// changed, its own setting back with ours in it while tracking holds, and
// the character set the statement may have changed (after the list, which
// drops it otherwise).
constexpr const char* kTrackingProbe =
    "SET session_track_system_variables = @@session_track_system_variables, character_set_client = "
    "@@character_set_client";
// The exchanges that prove the password without sending it.
constexpr const char* kHashedAuth = "mysql_native_password,client_ed25519";
constexpr std::string_view kNoRowsReturned = "no rows returned by a query that expected to return at least one row";

using Failure = std::unexpected<ErrorText>;

bool is_client_error(unsigned code) { return code >= 2000 && code < 3000; }

// The client library's message, which it cuts at its buffer's end, maybe
// inside a character.
ErrorText client_text(const char* message) {
  return buffered_library_text(message, MYSQL_ERRMSG_SIZE, kDatabaseTextMax);
}

ErrorText server_error(unsigned code, const char* message) {
  return ErrorText::format("error returned from database: (code: {}) {}", code, client_text(message));
}

// One result column: its metadata and the buffer its values are fetched into.
struct Column {
  enum class Kind { Integer, Float, Time, Bytes, Null };
  std::string name;
  enum_field_types type = MYSQL_TYPE_NULL;
  unsigned flags = 0;
  unsigned charsetnr = 0;
  unsigned long length = 0;  // display width; bits for BIT
  unsigned decimals = 0;
  Kind kind = Kind::Null;
  long long integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::vector<unsigned char> bytes;
  unsigned long got = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
};

Column::Kind kind_of(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return Column::Kind::Integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Column::Kind::Float;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      return Column::Kind::Time;
    case MYSQL_TYPE_NULL:
      return Column::Kind::Null;
    default:
      return Column::Kind::Bytes;
  }
}

std::string time_text(const Column& c) {
  const MYSQL_TIME& t = c.time;
  char buf[64];
  int n = 0;
  if (c.type == MYSQL_TYPE_DATE || c.type == MYSQL_TYPE_NEWDATE) {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
  } else if (c.type == MYSQL_TYPE_TIME) {
    n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute, t.second);
  } else {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
  }
  std::string out(buf, static_cast<std::size_t>(std::max(n, 0)));
  const unsigned digits = std::min(c.decimals, 6u);
  if (c.type != MYSQL_TYPE_DATE && c.type != MYSQL_TYPE_NEWDATE && digits > 0) {
    std::snprintf(buf, sizeof buf, "%06lu", t.second_part % 1000000);
    out += '.';
    out.append(buf, digits);
  }
  return out;
}

QELMDBCell bytes_cell(const Column& c, const unsigned char* p, std::size_t n) {
  std::string_view s(reinterpret_cast<const char*>(p), n);
  switch (c.type) {
    case MYSQL_TYPE_BIT: {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < n && i < 8; ++i) v = (v << 8) | p[i];
      if (c.length <= 8) return QELMDBValue(v != 0);
      return QELMDBValue(v);
    }
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return QELMDBValue(std::string(s));
    case MYSQL_TYPE_GEOMETRY:
      return db_byte_array(p, n);
    case MYSQL_TYPE_JSON:
      if (is_valid_utf8(s)) return db_json_or_text(s);
      return db_byte_array(p, n);
    default:
      if (c.charsetnr != kBinaryCharset && is_valid_utf8(s)) return QELMDBValue(std::string(s));
      return db_byte_array(p, n);
  }
}

QELMDBCell convert_value(const Column& c, const std::vector<unsigned char>* longer) {
  if (c.is_null) return std::nullopt;
  switch (c.kind) {
    case Column::Kind::Integer:
      if (c.flags & UNSIGNED_FLAG) return QELMDBValue(static_cast<std::uint64_t>(c.integer));
      return db_integer(c.integer);
    case Column::Kind::Float:
      return db_float(c.real);
    case Column::Kind::Time:
      return QELMDBValue(time_text(c));
    case Column::Kind::Bytes:
      if (longer) return bytes_cell(c, longer->data(), longer->size());
      return bytes_cell(c, c.bytes.data(), std::min<std::size_t>(c.got, c.bytes.size()));
    case Column::Kind::Null:
      return std::nullopt;
  }
  return std::nullopt;
}

// The parameters as MySQL binds, with the storage they point into.
struct Bound {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> integers;
  std::vector<double> reals;
  std::vector<signed char> tiny;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
};

void bind_params(const QELMDBParams& params, Bound& b) {
  const std::size_t n = params.size();
  b.binds.assign(n, MYSQL_BIND{});
  b.integers.assign(n, 0);
  b.reals.assign(n, 0);
  b.tiny.assign(n, 0);
  b.texts.resize(n);
  b.lengths.assign(n, 0);
  using T = QELMDBValue::value_t;
  for (std::size_t i = 0; i < n; ++i) {
    const QELMDBValue& v = params[i];
    MYSQL_BIND& m = b.binds[i];
    const std::string* text = nullptr;
    switch (v.type()) {
      case T::boolean:
        b.tiny[i] = v.get<bool>() ? 1 : 0;
        m.buffer_type = MYSQL_TYPE_TINY;
        m.buffer = &b.tiny[i];
        break;
      case T::number_integer:
        b.integers[i] = v.get<std::int64_t>();
        m.buffer_type = MYSQL_TYPE_LONGLONG;
        m.buffer = &b.integers[i];
        break;
      case T::number_unsigned:
        b.integers[i] = static_cast<long long>(v.get<std::uint64_t>());
        m.buffer_type = MYSQL_TYPE_LONGLONG;
        m.is_unsigned = 1;
        m.buffer = &b.integers[i];
        break;
      case T::number_float:
        b.reals[i] = v.get<double>();
        m.buffer_type = MYSQL_TYPE_DOUBLE;
        m.buffer = &b.reals[i];
        break;
      case T::string:
        text = &v.get_ref<const std::string&>();
        break;
      case T::array:
      case T::object:
        b.texts[i] = value_text(v);
        text = &b.texts[i];
        break;
      default:
        m.buffer_type = MYSQL_TYPE_NULL;
        break;
    }
    if (text) {
      m.buffer_type = MYSQL_TYPE_STRING;
      m.buffer = const_cast<char*>(text->data());
      m.buffer_length = text->size();
      b.lengths[i] = text->size();
      m.length = &b.lengths[i];
    }
  }
}

struct StatementDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementDeleter>;

struct MetadataDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// What one statement gave: rows (when it yields any) or a rows-affected figure.
struct Outcome {
  bool has_rows = false;
  std::vector<QELMDBRow> rows;
  std::uint64_t affected = 0;
};

// One server connection with its prepared statements. Connector/C writes
// to its socket with write() (TLS records too): every call that may write
// holds SIGPIPE on the calling thread.
class MySQLConnection final : public PoolConnection {
 public:
  MySQLConnection(MYSQL* m, std::string database) : m_(m), database_(std::move(database)) {}
  ~MySQLConnection() override {
    SigpipeHeld held;  // COM_STMT_CLOSE, COM_QUIT and TLS's close on a socket the server may have closed
    cache_.clear();
    mysql_close(m_);
  }

  MYSQL* handle() const { return m_; }
  bool broken() const { return broken_; }

  bool check() override {
    SigpipeHeld held;
    return !broken_ && mysql_ping(m_) == 0;
  }

  bool socket_open() override { return !broken_ && idle_socket_open(static_cast<int>(mysql_get_socket(m_))); }

  bool disown() override {
    detach_socket(static_cast<int>(mysql_get_socket(m_)));  // COM_QUIT and TLS's close go nowhere
    broken_ = true;
    return true;
  }

  // A connection that comes back inside a transaction is rolled back first;
  // one that ran foreign SQL has its session reset (which rolls back too,
  // and drops the session's statements) and its fixed settings set again,
  // the configured database among them: the reset keeps the one a USE
  // chose. Without a configured database none can be chosen again, so the
  // connection is not kept.
  bool reset() override {
    if (broken_) return false;
    SigpipeHeld held;
    if (foreign_sql_) {
      cache_.clear();
      use_.clear();
      if (database_.empty() || mysql_reset_connection(m_) != 0 || !set_session() ||
          mysql_select_db(m_, database_.c_str()) != 0)
        return false;
      foreign_sql_ = false;
      return !in_transaction();
    }
    if (!in_transaction()) return true;
    return simple("ROLLBACK") && !in_transaction();
  }

  // The character set and, where the server has it, the tracking of
  // transactions: one round trip either way. The tracking holds only where
  // its reports come: a server (or a relay in front of it) that takes the
  // settings without announcing session tracking in its greeting reports
  // nothing, and the settings' own report is missing then.
  bool set_session() {
    SigpipeHeld held;
    if (tracks_ && simple(kSessionSettings)) {
      if (!tracked().tracking_echoed) tracks_ = false;
      // The character set as the client library holds it follows the
      // reports; a reset leaves the one before it.
      if (client_charset() == kCharset) return true;
      return !broken_ && mysql_set_character_set(m_, kCharset) == 0;
    }
    tracks_ = false;
    return !broken_ && mysql_set_character_set(m_, kCharset) == 0;
  }

  // Whether the server reports the transaction's state with its replies.
  bool tracks() const { return tracks_; }
  // Whether the last statement ran, or waited for a lock when prepared (a
  // table's metadata lock: a deadlock or a timeout there may have acted on
  // the transaction); one refused otherwise when prepared never ran.
  bool executed() const { return executed_; }
  void track(bool on) { tracks_ = on; }

  // What the server reported with its last reply, an OK one (a result set's
  // end carries none; libmariadb keeps the previous items then).
  struct Tracked {
    bool began_or_ended = false;    // a transaction's characteristics: one began or ended
    bool tracking_changed = false;  // a session_track_* setting changed
    bool tracking_echoed = false;   // the probe's own setting came back, ours in it
    char state = 0;                 // the state's first letter: T, I or _ (none)
  };
  Tracked tracked() const {
    Tracked t;
    unsigned status = 0;
    mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    if (!last_reply_ok_ || !(status & SERVER_SESSION_STATE_CHANGED)) return t;
    const char* d = nullptr;
    std::size_t n = 0;
    t.began_or_ended = mysql_session_track_get_first(m_, SESSION_TRACK_TRANSACTION_CHARACTERISTICS, &d, &n) == 0;
    if (mysql_session_track_get_first(m_, SESSION_TRACK_TRANSACTION_STATE, &d, &n) == 0 && n > 0) t.state = d[0];
    // The items come as name, value, name, value ...
    for (int rc = mysql_session_track_get_first(m_, SESSION_TRACK_SYSTEM_VARIABLES, &d, &n); rc == 0;
         rc = mysql_session_track_get_next(m_, SESSION_TRACK_SYSTEM_VARIABLES, &d, &n)) {
      const std::string_view name(d, n);
      std::string_view value;
      if (mysql_session_track_get_next(m_, SESSION_TRACK_SYSTEM_VARIABLES, &d, &n) == 0) value = {d, n};
      if (name.starts_with("session_track_")) {
        // The list with ours in it: the transaction's reports, and the
        // character set's, without which the library keeps a stale one.
        if (name == "session_track_system_variables" && (value == "*" || (value.find(kTrackedVariable) != value.npos &&
                                                                          value.find(kCharsetVariable) != value.npos)))
          t.tracking_echoed = true;
        else
          t.tracking_changed = true;
      }
    }
    return t;
  }

  // The server's version as its lexer compares it with executable comments.
  unsigned long server_version() const { return mysql_get_server_version(m_); }
  // The client's character set as the server last reported it.
  std::string_view client_charset() const { return mysql_character_set_name(m_); }

  bool in_transaction() const {
    unsigned status = 0;
    mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }

  // A statement in the text protocol; false on failure (see last_error).
  bool simple(const char* sql) {
    SigpipeHeld held;
    last_reply_ok_ = false;
    if (mysql_query(m_, sql) == 0) {
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
      last_reply_ok_ = mysql_field_count(m_) == 0;
      return true;
    }
    note(mysql_errno(m_));
    return false;
  }

  ErrorText last_error() const {
    const unsigned code = mysql_errno(m_);
    if (is_client_error(code)) return client_text(mysql_error(m_));
    return server_error(code, mysql_error(m_));
  }

  // Without the server's reports the client library does not learn of a
  // change of the character set: the statements prepared before one that may
  // have changed it are prepared anew on their next use.
  void forget_statements() {
    cache_.clear();
    use_.clear();
  }

  // Runs the statement once. A changed table changes a cached statement's
  // columns, which the client library finds once the statement ran: the
  // failure stands and the statement is prepared anew on its next use. Only
  // the library's own reads (`own`: the repository's, a ping) run again at
  // once, prepared anew. One whose columns were moved, renamed or retyped
  // is prepared anew on its next use too (see fetch_rows).
  std::expected<Outcome, ErrorText> run(std::string_view sql, const QELMDBParams& params, bool first_only,
                                        bool own = false) {
    SigpipeHeld held;
    auto r = run_once(sql, params, first_only);
    if (!r && metadata_changed_) {
      metadata_changed_ = false;
      forget(sql);
      if (own) r = run_once(sql, params, first_only);
    }
    if (columns_changed_) {
      columns_changed_ = false;
      forget(sql);
    }
    return r;
  }

 private:
  struct Entry {
    Statement stmt;
    std::list<std::string>::iterator use;  // position in use_, most recent first
    std::string_view charset;              // the client's when prepared (the library's own table's name)
  };

  std::expected<Outcome, ErrorText> run_once(std::string_view sql, const QELMDBParams& params, bool first_only) {
    last_reply_ok_ = false;
    executed_ = false;
    auto st = prepared(sql);
    if (!st) return Failure(std::move(st.error()));
    MYSQL_STMT* s = *st;
    const unsigned long expected = mysql_stmt_param_count(s);
    if (expected != params.size())
      return Failure(ErrorText::format("the statement takes {} parameters but {} were given", expected, params.size()));
    Bound bound;
    bind_params(params, bound);
    if (expected > 0 && mysql_stmt_bind_param(s, bound.binds.data())) return statement_failure(s);
    executed_ = true;
    if (mysql_stmt_execute(s)) return statement_failure(s);
    Outcome out;
    if (mysql_stmt_field_count(s) == 0) {
      out.affected = mysql_stmt_affected_rows(s);
    } else {
      out.has_rows = true;
      if (auto r = fetch_rows(s, out.rows, first_only); !r) return Failure(std::move(r.error()));
    }
    // Further result sets (a procedure's) are read and dropped.
    while (mysql_stmt_more_results(s)) {
      if (mysql_stmt_next_result(s) > 0) return statement_failure(s);
      mysql_stmt_free_result(s);
    }
    last_reply_ok_ = mysql_stmt_field_count(s) == 0;
    return out;
  }

  void forget(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) return;
    use_.erase(it->second.use);
    cache_.erase(it);
  }

  void note(unsigned code) {
    if (code == ER_LOCK_WAIT_TIMEOUT || code == ER_LOCK_DEADLOCK || code == ER_CONNECTION_KILLED) executed_ = true;
    if (code == CR_NEW_STMT_METADATA)
      metadata_changed_ = true;
    else if (is_client_error(code))
      broken_ = true;
  }

  Failure statement_failure(MYSQL_STMT* s) {
    const unsigned code = mysql_stmt_errno(s);
    note(code);
    ErrorText text = is_client_error(code) ? client_text(mysql_stmt_error(s)) : server_error(code, mysql_stmt_error(s));
    mysql_stmt_free_result(s);
    mysql_stmt_reset(s);
    return Failure(std::move(text));
  }

  std::expected<MYSQL_STMT*, ErrorText> prepared(std::string_view sql) {
    std::string key(sql);
    auto it = cache_.find(key);
    // The server runs a statement as it read it when prepared: one prepared
    // in another character set is prepared anew, read as its text reads now.
    if (it != cache_.end() && it->second.charset != client_charset()) {
      forget(key);
      it = cache_.end();
    }
    if (it != cache_.end()) {
      use_.splice(use_.begin(), use_, it->second.use);
      return it->second.stmt.get();
    }
    Statement s(mysql_stmt_init(m_));
    if (!s) return Failure(ErrorText("out of memory"));
    if (mysql_stmt_prepare(s.get(), sql.data(), sql.size())) {
      const unsigned code = mysql_stmt_errno(s.get());
      note(code);
      return Failure(is_client_error(code) ? client_text(mysql_stmt_error(s.get()))
                                           : server_error(code, mysql_stmt_error(s.get())));
    }
    const my_bool update_max = 1;
    mysql_stmt_attr_set(s.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (cache_.size() >= kStatementCacheCapacity) {
      cache_.erase(use_.back());
      use_.pop_back();
    }
    use_.push_front(key);
    MYSQL_STMT* raw = s.get();
    cache_.emplace(std::move(key), Entry{std::move(s), use_.begin(), client_charset()});
    return raw;
  }

  // The columns the last execution reported, as the connection holds them
  // until its next command (none when it holds another count).
  struct Reported {
    std::vector<std::string> names;
    std::vector<enum_field_types> types;
  };
  Reported reported(MYSQL_STMT* s) const {
    Reported r;
    const unsigned n = mysql_stmt_field_count(s);
    if (m_->fields == nullptr || m_->field_count != n) return r;
    r.names.reserve(n);
    r.types.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      r.names.emplace_back(m_->fields[i].name, m_->fields[i].name_length);
      r.types.push_back(m_->fields[i].type);
    }
    return r;
  }

  // Receives every row, then converts them by the columns this execution
  // reported. The client library takes only their types into a cached
  // statement and keeps the names it was prepared with, wrong once columns
  // were moved or renamed with their number kept: the names are taken from
  // the connection's copy of this execution's columns, whose types the
  // statement's then equal. The server sends the columns again only when
  // they changed since it last sent them, and the library puts the
  // statement's own in that copy otherwise: a statement whose columns
  // differ from its own is prepared anew after this run.
  std::expected<void, ErrorText> fetch_rows(MYSQL_STMT* s, std::vector<QELMDBRow>& rows, bool first_only) {
    Reported execution = reported(s);
    if (mysql_stmt_store_result(s)) return statement_failure(s);
    std::unique_ptr<MYSQL_RES, MetadataDeleter> meta(mysql_stmt_result_metadata(s));
    if (!meta) return statement_failure(s);
    const unsigned n = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    const bool reported_names =
        execution.names.size() == n && std::equal(execution.types.begin(), execution.types.end(), fields,
                                                  [](enum_field_types t, const MYSQL_FIELD& f) { return t == f.type; });
    std::vector<Column> cols(n);
    std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
    std::vector<std::string> names;
    if (reported_names) {
      columns_changed_ = !std::equal(execution.names.begin(), execution.names.end(), fields,
                                     [](const std::string& name, const MYSQL_FIELD& f) {
                                       return name == std::string_view(f.name, f.name_length);
                                     });
      names = std::move(execution.names);
    } else {
      columns_changed_ = !execution.names.empty();
    }
    for (unsigned i = 0; i < n; ++i) {
      Column& c = cols[i];
      const MYSQL_FIELD& f = fields[i];
      if (!reported_names) names.emplace_back(f.name, f.name_length);
      c.type = f.type;
      c.flags = f.flags;
      c.charsetnr = f.charsetnr;
      c.length = f.length;
      c.decimals = f.decimals;
      c.kind = kind_of(f.type);
      MYSQL_BIND& b = binds[i];
      b.is_null = &c.is_null;
      b.error = &c.truncated;
      b.length = &c.got;
      switch (c.kind) {
        case Column::Kind::Integer:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.integer;
          b.is_unsigned = (c.flags & UNSIGNED_FLAG) ? 1 : 0;
          break;
        case Column::Kind::Float:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.real;
          break;
        case Column::Kind::Time:
          b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
          b.buffer = &c.time;
          b.buffer_length = sizeof c.time;
          break;
        case Column::Kind::Bytes:
          c.bytes.resize(std::max<unsigned long>(f.max_length, 1));
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = c.bytes.data();
          b.buffer_length = c.bytes.size();
          break;
        case Column::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
      }
    }
    if (n > 0 && mysql_stmt_bind_result(s, binds.data())) return statement_failure(s);
    rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(s)));
    int rc;
    while ((rc = mysql_stmt_fetch(s)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      QELMDBRow row;
      row.columns = names;
      row.values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        const Column& c = cols[i];
        std::optional<std::vector<unsigned char>> longer;
        if (c.kind == Column::Kind::Bytes && !c.is_null && c.got > c.bytes.size()) {
          longer.emplace(c.got);
          MYSQL_BIND b{};
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = longer->data();
          b.buffer_length = longer->size();
          if (mysql_stmt_fetch_column(s, &b, i, 0)) return statement_failure(s);
        }
        row.values.push_back(convert_value(c, longer ? &*longer : nullptr));
      }
      rows.push_back(std::move(row));
      if (first_only) break;
    }
    if (rc == 1) return statement_failure(s);
    mysql_stmt_free_result(s);
    return {};
  }

  MYSQL* m_;
  std::string database_;  // the configured one
  bool broken_ = false;
  bool metadata_changed_ = false;
  bool columns_changed_ = false;  // the last execution's differ from the statement's own
  bool tracks_ = false;           // session_track_transaction_info is on
  bool last_reply_ok_ = false;    // the last reply was an OK packet
  bool executed_ = false;         // the last statement ran, or waited for a lock
  KeyedMap<Entry> cache_;
  std::list<std::string> use_;
};

const QELMDBParams kNoParams;

// Without the server's reports: whether a statement may end the
// transaction and begin the next one in the same breath (COMMIT AND CHAIN,
// a COMMIT under completion_type CHAIN, START TRANSACTION, a procedure's
// COMMIT ...), which leaves the server's status as it was: all but reads,
// writes, savepoints and plain settings, and any text holding an
// executable comment, whose text the server runs.
bool may_end_transaction(std::string_view sql) {
  static constexpr std::string_view kStaying[] = {"SELECT",   "INSERT",  "UPDATE", "DELETE",    "REPLACE",
                                                  "WITH",     "VALUES",  "TABLE",  "SHOW",      "DESC",
                                                  "DESCRIBE", "EXPLAIN", "DO",     "SAVEPOINT", "RELEASE"};
  if (sql.find("/*!") != sql.npos || sql.find("/*M!") != sql.npos || sql.find("/*m!") != sql.npos) return true;
  const auto words = leading_words(sql, 2, SqlDialect::MariaDB);
  if (words.empty()) return true;
  if (words[0] == "SET") return words.size() < 2 || words[1] == "STATEMENT";  // SET STATEMENT ... FOR <statement>
  if (words[0] == "ROLLBACK") return !rolls_back_to_savepoint(sql, SqlDialect::MariaDB);
  return std::find(std::begin(kStaying), std::end(kStaying), words[0]) == std::end(kStaying);
}

struct TransactionHolder : TransactionSlot {
  bool ended = false;                                  // and the server began another
  const std::string marker = random_name("qelm_tx_");  // a savepoint name no caller uses
};

class QELMMySQLTransaction final : public QELMDatabaseTransaction {
 public:
  explicit QELMMySQLTransaction(PoolLease lease) : inner_(std::make_shared<TransactionHolder>()) {
    inner_->lease.emplace(std::move(lease));
  }

  QELMResult<std::uint64_t> execute(std::string_view sql) override {
    return run<std::uint64_t>("MySQL transaction execute error: ", sql, [](Outcome& o) { return o.affected; });
  }

  QELMResult<QELMDBResult> query(std::string_view sql) override {
    return run<QELMDBResult>("MySQL transaction query error: ", sql,
                             [](Outcome& o) { return QELMDBResult::from_rows(std::move(o.rows)); });
  }

  QELMResult<void> commit() override { return finish("COMMIT", "MySQL transaction commit error: "); }
  QELMResult<void> rollback() override { return finish("ROLLBACK", "MySQL transaction rollback error: "); }

 private:
  template <class R, class F>
  QELMResult<R> run(Words prefix, std::string_view sql, F&& make) {
    if (inner_->inherited()) return fail(database_error(prefix, kLeaseOfAnotherProcess));
    std::lock_guard lk(inner_->mutex);
    if (!inner_->lease) return fail(QELMError::other(kMySQLTransactionClosed));
    auto& c = inner_->lease->as<MySQLConnection>();
    // Once the server ended the transaction (a deadlock, an implicit
    // commit, a chained end), a statement would run on its own outside it
    // or in the next one.
    if (inner_->ended || !c.in_transaction()) return fail(database_error(prefix, kMySQLTransactionEnded));
    if (c.tracks()) {
      // The server's word: a transaction began or ended in the statement, or
      // its reports were turned off or came back inconsistent. A SET of a
      // session_track_ setting is taken for an end: the server does not
      // report every change of those (one that takes
      // session_track_system_variables off its own list goes unsaid). The
      // statement is read in the character set the server read it in, before
      // the statement may change it.
      const std::string_view charset = c.client_charset();
      auto r = c.run(sql, kNoParams, false);
      if (!r && !c.executed() && !c.broken()) return fail(database_error(prefix, r.error()));
      if (!r && !c.broken() && !c.simple(kTrackingProbe)) inner_->ended = true;
      const auto t = c.tracked();
      if (c.broken() || !c.in_transaction() || t.began_or_ended || t.tracking_changed || t.state == '_' ||
          (!r && !t.tracking_echoed) || sets_session_tracking(sql, c.server_version(), charset))
        inner_->ended = true;
      if (!r) return fail(database_error(prefix, r.error()));
      if (r->has_rows) r->affected = 0;
      return make(*r);
    }
    // Otherwise a transaction's savepoints end with it: one set before the
    // statement and still there after it tells that the transaction is the
    // same.
    const bool may_end = may_end_transaction(sql);
    if (may_end && !c.simple(("SAVEPOINT " + inner_->marker).c_str()))
      return fail(database_error(prefix, c.last_error()));
    auto r = c.run(sql, kNoParams, false);
    // A SET or a statement that may end the transaction may set the
    // character set too.
    if (const auto words = leading_words(sql, 1, SqlDialect::MariaDB); may_end || (!words.empty() && words[0] == "SET"))
      c.forget_statements();
    if (may_end) {
      if (!c.simple(("RELEASE SAVEPOINT " + inner_->marker).c_str())) inner_->ended = true;
    } else if (!r && !c.broken()) {
      c.simple("DO 0");  // an error reply carries no status: ask whether the transaction lives on
    }
    if (!r) return fail(database_error(prefix, r.error()));
    if (r->has_rows) r->affected = 0;
    return make(*r);
  }

  QELMResult<void> finish(const char* statement, Words prefix) {
    if (inner_->inherited()) return fail(database_error(prefix, kLeaseOfAnotherProcess));
    std::lock_guard lk(inner_->mutex);
    if (!inner_->lease) return fail(QELMError::other(kMySQLTransactionClosed));
    PoolLease lease = std::move(*inner_->lease);
    inner_->lease.reset();
    auto& c = lease.as<MySQLConnection>();
    // Neither COMMIT nor ROLLBACK would act on the work done before the end.
    if (inner_->ended || !c.in_transaction()) return fail(database_error(prefix, kMySQLTransactionEnded));
    if (!c.simple(statement)) return fail(database_error(prefix, c.last_error()));
    // The end is reported while the reports are on; without it the caller's
    // SQL turned them off (a function, a procedure), and an end before this
    // one may have gone unseen.
    if (c.tracks()) {
      const auto t = c.tracked();
      if (!t.began_or_ended || t.tracking_changed) return fail(database_error(prefix, kMySQLTransactionEnded));
    }
    return {};
  }

  std::shared_ptr<TransactionHolder> inner_;
};

std::expected<std::unique_ptr<PoolConnection>, ErrorText> open_connection(const QELMDatabaseConfig& c) {
  if (auto nul = setting_holding_nul(c)) return Failure(std::move(*nul));
  // The client library would take port 0 for its default port.
  if (c.port == 0) return Failure(ErrorText("invalid port number: \"0\""));
  // The library's initialisation ignores SIGPIPE for the whole process: the
  // host's disposition is put back as it was. A function-local static, not
  // std::call_once, which needs thread-local state of the C++ runtime.
  [[maybe_unused]] static const bool library = [] {
    struct sigaction host {};
    sigaction(SIGPIPE, nullptr, &host);
    mysql_library_init(0, nullptr, nullptr);
    sigaction(SIGPIPE, &host, nullptr);
    return true;
  }();
  SigpipeHeld held;
  // Closed on every way out until the connection holds it, a failed
  // allocation's too.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> owned(mysql_init(nullptr), mysql_close);
  MYSQL* m = owned.get();
  if (!m) return Failure(ErrorText("out of memory"));
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, kCharset);
  const auto timeout = static_cast<unsigned>(std::min(c.connection_timeout_secs, kLongestConnectSecs));
  if (timeout > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Every request to upload a local file is refused: none is announced.
  const unsigned no_local_files = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // The password goes only to a server TLS verified where an exchange would
  // send it in clear (mysql_clear_password, dialog) or to a key the server
  // chose (sha256_password, caching_sha2_password's full exchange).
  if (c.ssl_mode != SslMode::Require) mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kHashedAuth);
  std::string ca;
  if (c.ssl_mode == SslMode::Prefer) mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (c.ssl_mode == SslMode::Require) {
    ca = default_ca_file();
    if (auto roots = check_ca_file(ca); !roots) return Failure(std::move(roots.error()));
    const my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca.c_str());
  }
  MYSQL* connected = nullptr;
  {
    DescriptorsOpened opening;
    // libmariadb reports the queue's oldest error as a TLS failure's cause.
    TlsErrorsCleared cleared;
    connected = mysql_real_connect(m, c.host.c_str(), c.username.c_str(), c.password.c_str(), c.database.c_str(),
                                   c.port, nullptr, 0);
  }
  if (!connected) {
    if (mysql_errno(m) == CR_PLUGIN_NOT_ALLOWED) return Failure(ErrorText(kPasswordInClearRefused));
    return Failure(with_trust_hint(client_text(mysql_error(m)), c));
  }
  auto conn = std::make_unique<MySQLConnection>(m, c.database);
  owned.release();
  // A server without the tracking refuses the settings, or takes them and
  // reports nothing: its transactions are followed by their statements' words.
  conn->track(true);
  if (!conn->set_session()) return Failure(conn->last_error());
  return std::unique_ptr<PoolConnection>(std::move(conn));
}

class QELMMySQLDatabase final : public QELMOwnStatementsBackend<QELMMySQLDatabase> {
 public:
  QELMMySQLDatabase(QELMDatabaseConfig config, std::shared_ptr<ConnectionPool> pool)
      : config_(std::move(config)), pool_(std::move(pool)) {}
  ~QELMMySQLDatabase() override { pool_->close(false); }

  DatabaseType database_type() const override { return DatabaseType::MySQL; }

  QELMResult<std::uint64_t> execute(std::string_view sql) override {
    return with_outcome<std::uint64_t>("MySQL execute error: ", sql, kNoParams, false, affected);
  }
  QELMResult<bool> ping() override {
    constexpr Words prefix = "MySQL ping error: ";
    auto n = with_outcome<std::size_t>(
        prefix, "SELECT 1", kNoParams, true, [](Outcome& o) { return o.rows.size(); }, true);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(database_error(prefix, kNoRowsReturned));
    return true;
  }
  bool is_connected() const override { return !pool_->is_closed(); }
  void close() override { pool_->close(); }

  QELMResult<std::unique_ptr<QELMDatabaseTransaction>> transaction() override {
    constexpr Words prefix = "MySQL transaction begin error: ";
    auto lease = pool_->acquire();
    if (!lease) return fail(database_error(prefix, lease.error()));
    auto& c = lease->as<MySQLConnection>();
    c.note_foreign_sql();
    if (!c.simple("BEGIN")) return fail(database_error(prefix, c.last_error()));
    return std::unique_ptr<QELMDatabaseTransaction>(std::make_unique<QELMMySQLTransaction>(std::move(*lease)));
  }

 private:
  friend class QELMOwnStatementsBackend<QELMMySQLDatabase>;

  // A statement that yields rows changed none.
  static std::uint64_t affected(Outcome& o) { return o.has_rows ? 0 : o.affected; }
  static QELMDBResult all_rows(Outcome& o) { return QELMDBResult::from_rows(std::move(o.rows)); }

  QELMResult<std::uint64_t> execute_params(std::string_view sql, const QELMDBParams& params, bool own) {
    return with_outcome<std::uint64_t>("MySQL execute_with_params error: ", sql, params, false, affected, own);
  }
  QELMResult<QELMDBResult> query_text(std::string_view sql, bool own) {
    return with_outcome<QELMDBResult>("MySQL query error: ", sql, kNoParams, false, all_rows, own);
  }
  QELMResult<QELMDBResult> query_params(std::string_view sql, const QELMDBParams& params, bool own) {
    return with_outcome<QELMDBResult>("MySQL query_with_params error: ", sql, params, false, all_rows, own);
  }
  QELMResult<std::optional<QELMDBRow>> first_row(std::string_view sql, bool own) {
    return with_outcome<std::optional<QELMDBRow>>(
        "MySQL query_one error: ", sql, kNoParams, true,
        [](Outcome& o) -> std::optional<QELMDBRow> {
          if (o.rows.empty()) return std::nullopt;
          return std::move(o.rows.front());
        },
        own);
  }

  // `own`: the library's own statement, which leaves the session as it was.
  template <class R, class F>
  QELMResult<R> with_outcome(Words prefix, std::string_view sql, const QELMDBParams& params, bool first_only, F&& make,
                             bool own = false) {
    auto lease = pool_->acquire();
    if (!lease) return fail(database_error(prefix, lease.error()));
    if (!own) lease->connection().note_foreign_sql();
    auto r = lease->as<MySQLConnection>().run(sql, params, first_only, own);
    lease->release();
    if (!r) return fail(database_error(prefix, r.error()));
    return make(*r);
  }

  QELMDatabaseConfig config_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

QELMResult<std::shared_ptr<QELMDatabase>> open_mysql_database(const QELMDatabaseConfig& config,
                                                              ConnectionPoolSettings settings,
                                                              std::shared_ptr<ConnectionPoolCounters> counters) {
  auto first = open_connection(config);
  if (!first) return fail(QELMError::other(std::move(first.error())));
  auto pool = ConnectionPool::create(
      std::move(settings), [config] { return open_connection(config); }, std::move(counters));
  pool->add_idle(std::move(*first));
  return std::shared_ptr<QELMDatabase>(std::make_shared<QELMMySQLDatabase>(config, std::move(pool)));
}

}  // namespace qelm
