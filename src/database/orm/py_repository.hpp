#pragma once
// Table-level access to one table: count, list, fetch, test and delete by id.
// Each operation takes a handle from the pool, runs one fixed statement with
// the table name quoted for the engine and the id bound as a parameter, and
// drops the handle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/pool.hpp"
#include "database/row.hpp"

namespace qelm {

// One identifier, or two joined by a dot; each begins with an ASCII letter
// or "_" and goes on with ASCII letters, digits or "_".
bool is_plain_table_name(std::string_view name);
// The name quoted for the engine: "a"."b" (PostgreSQL: lower-cased first, as
// its server folds unquoted names), `a`.`b` on MySQL.
std::string quote_table_name(DatabaseType engine, std::string_view name);

class QELMPyORMRepository {
 public:
  // InvalidInput when the name is not a plain table name.
  static QELMResult<QELMPyORMRepository> create(QELMDatabasePool pool, std::string table_name);

  const std::string& table_name() const { return table_name_; }
  const QELMDatabasePool& pool() const { return pool_; }
  // The statement of find_by_id, for a look at its plan.
  const std::string& find_by_id_sql() const { return find_by_id_sql_; }

  QELMResult<std::uint64_t> count() const;
  // Hands every row to `sink`, in batches.
  QELMResult<void> find_all(QELMDBCellSink& sink) const;
  QELMResult<std::optional<QELMDBRow>> find_by_id(std::string_view id) const;
  QELMResult<bool> exists(std::string_view id) const;
  QELMResult<void> delete_by_id(std::string_view id) const;

 private:
  QELMPyORMRepository(QELMDatabasePool pool, std::string table_name);

  QELMDatabasePool pool_;
  std::string table_name_;
  std::string count_sql_, find_all_sql_, find_by_id_sql_, exists_sql_, delete_sql_;
};

}  // namespace qelm
