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

// MySQL compares a numeric key with text by truncating the text ('5x' is 5,
// 'abc' is 0): its id also has to equal the key's own text.
constexpr std::string_view kMySQLIdMatch = "id = ? AND CAST(id AS CHAR) = ?";

QELMDBParams id_param(DatabaseType engine, std::string_view id) {
  QELMDBParams p{QELMDBValue(std::string(id))};
  if (engine == DatabaseType::MySQL) p.push_back(p.front());
  return p;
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
  const std::string id = engine == DatabaseType::Postgres ? "id = $1"
                         : engine == DatabaseType::MySQL  ? std::string(kMySQLIdMatch)
                                                          : "id = ?";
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

QELMResult<QELMDBResult> QELMPyORMRepository::find_all() const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  return conn->query(find_all_sql_);
}

QELMResult<std::optional<QELMDBRow>> QELMPyORMRepository::find_by_id(std::string_view id) const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  auto r = conn->query_with_params(find_by_id_sql_, id_param(pool_.config().database_type, id));
  if (!r) return fail(std::move(r.error()));
  auto rows = std::move(*r).take_rows();
  if (rows.empty()) return std::optional<QELMDBRow>();
  return std::optional<QELMDBRow>(std::move(rows.front()));
}

QELMResult<bool> QELMPyORMRepository::exists(std::string_view id) const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  auto r = conn->query_with_params(exists_sql_, id_param(pool_.config().database_type, id));
  if (!r) return fail(std::move(r.error()));
  return r->row_count != 0;
}

QELMResult<void> QELMPyORMRepository::delete_by_id(std::string_view id) const {
  auto conn = connect_database_pool(pool_);
  if (!conn) return fail(std::move(conn.error()));
  auto r = conn->execute_with_params(delete_sql_, id_param(pool_.config().database_type, id));
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace qelm
