#include "database/orm/py_repository.hpp"

#include <limits>
#include <utility>

namespace qelm {

namespace {

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// An id matches a row when the key's value, as text, equals it byte for
// byte. Each engine first compares the key with the id in the key's own type,
// so that an index on the key serves the lookup, then compares the texts:
// the typed comparison alone matches "01" to 1 and, under a case-insensitive
// collation, "ABC" to "abc".
// PostgreSQL: an id the key's type cannot hold fails the statement before it
// runs (22P02 and its kin below), which finds nothing.
constexpr std::string_view kPostgresIdMatch = "id = $1 AND id::text = $2";
// MySQL also truncates text it compares with a number ('5x' is 5, 'abc' is 0).
constexpr std::string_view kMySQLIdMatch = "id = ? AND BINARY CAST(id AS CHAR) = ?";
// SQLite: an untyped column keeps a number as a number, which the text id
// alone never equals; the id as a number finds it.
constexpr std::string_view kSQLiteIdMatch = "id IN (?1, CAST(?1 AS NUMERIC)) AND CAST(id AS TEXT) = ?1 COLLATE BINARY";

// SQLSTATEs of text that does not convert to the key's type: invalid text,
// out of range, bad date or time, zone, or characters the server cannot hold.
constexpr std::string_view kPostgresInputErrors[] = {"22P02", "22003", "22007", "22008", "22009", "22021", "22P05"};
// How the PostgreSQL backend writes the server's SQLSTATE in its errors.
constexpr std::string_view kPostgresCodeMark = "error returned from database: (code: ";

std::string_view id_match(DatabaseType engine) {
  switch (engine) {
    case DatabaseType::Postgres:
      return kPostgresIdMatch;
    case DatabaseType::MySQL:
      return kMySQLIdMatch;
    default:
      return kSQLiteIdMatch;
  }
}

QELMDBParams id_param(DatabaseType engine, std::string_view id) {
  QELMDBParams p{QELMDBValue(std::string(id))};
  if (engine == DatabaseType::Postgres || engine == DatabaseType::MySQL) p.push_back(p.front());
  return p;
}

// PostgreSQL text cannot hold a NUL: an id holding one finds nothing, on
// every engine alike, and is never sent.
bool can_match(std::string_view id) { return id.find('\0') == std::string_view::npos; }

// True when a failed statement only says that the id is no value of the key's type.
bool is_unmatchable_id(DatabaseType engine, const QELMError& e) {
  if (engine != DatabaseType::Postgres || e.kind() != QELMErrorKind::Other) return false;
  const std::string& text = e.text();
  const auto at = text.find(kPostgresCodeMark);
  if (at == std::string::npos) return false;
  const std::string_view code = std::string_view(text).substr(at + kPostgresCodeMark.size(), 6);
  for (std::string_view c : kPostgresInputErrors)
    if (code.size() == 6 && code.substr(0, 5) == c && code[5] == ')') return true;
  return false;
}

}  // namespace

bool is_plain_table_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return is_identifier(name);
  return is_identifier(name.substr(0, dot)) && is_identifier(name.substr(dot + 1));
}

std::string quote_table_name(DatabaseType engine, std::string_view name) {
  const char q = engine == DatabaseType::MySQL ? '`' : '"';
  std::string out;
  out += q;
  for (char c : name) {
    if (c == '.') {
      out += q;
      out += '.';
      out += q;
      continue;
    }
    if (engine == DatabaseType::Postgres && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  out += q;
  return out;
}

QELMResult<QELMPyORMRepository> QELMPyORMRepository::create(QELMDatabasePool pool, std::string table_name) {
  if (!is_plain_table_name(table_name))
    return fail(QELMError::invalid_input("table name must be an identifier or two joined by a dot"));
  return QELMPyORMRepository(std::move(pool), std::move(table_name));
}

QELMPyORMRepository::QELMPyORMRepository(QELMDatabasePool pool, std::string table_name)
    : pool_(std::move(pool)), table_name_(std::move(table_name)) {
  const DatabaseType engine = pool_.config().database_type;
  const std::string t = quote_table_name(engine, table_name_);
  const std::string id(id_match(engine));
  count_sql_ = "SELECT COUNT(*) as total FROM " + t;
  find_all_sql_ = "SELECT * FROM " + t;
  find_by_id_sql_ = "SELECT * FROM " + t + " WHERE " + id;
  exists_sql_ = "SELECT 1 FROM " + t + " WHERE " + id + " LIMIT 1";
  delete_sql_ = "DELETE FROM " + t + " WHERE " + id;
}

QELMResult<std::uint64_t> QELMPyORMRepository::count() const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  auto row = conn->query_one(count_sql_);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return 0;
  const QELMDBCell* cell = (*row)->get_value("total");
  if (!cell || !*cell) return 0;
  const QELMDBValue& v = **cell;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? u : 0;
  }
  return 0;  // negative, float or any other kind
}

QELMResult<void> QELMPyORMRepository::find_all(QELMDBCellSink& sink) const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  return conn->query_cells(find_all_sql_, sink);
}

QELMResult<std::optional<QELMDBRow>> QELMPyORMRepository::find_by_id(std::string_view id) const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  if (!can_match(id)) return std::optional<QELMDBRow>();
  const DatabaseType engine = pool_.config().database_type;
  auto r = conn->query_with_params(find_by_id_sql_, id_param(engine, id));
  if (!r && is_unmatchable_id(engine, r.error())) return std::optional<QELMDBRow>();
  if (!r) return fail(std::move(r.error()));
  auto rows = std::move(*r).take_rows();
  if (rows.empty()) return std::optional<QELMDBRow>();
  return std::optional<QELMDBRow>(std::move(rows.front()));
}

QELMResult<bool> QELMPyORMRepository::exists(std::string_view id) const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  if (!can_match(id)) return false;
  const DatabaseType engine = pool_.config().database_type;
  auto r = conn->query_with_params(exists_sql_, id_param(engine, id));
  if (!r && is_unmatchable_id(engine, r.error())) return false;
  if (!r) return fail(std::move(r.error()));
  return r->row_count != 0;
}

QELMResult<void> QELMPyORMRepository::delete_by_id(std::string_view id) const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  if (!can_match(id)) return {};
  const DatabaseType engine = pool_.config().database_type;
  auto r = conn->execute_with_params(delete_sql_, id_param(engine, id));
  if (!r && is_unmatchable_id(engine, r.error())) return {};
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace qelm
