// Python classes of the database: the configuration and its two
// enumerations, rows and results, the pool, the repository and the names of
// the query model.
//
// A repository call runs the driver on the calling thread with the
// interpreter lock released (also inside py_run's callback): no runtime and
// no thread of its own.

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/config.hpp"
#include "database/orm/py_repository.hpp"
#include "database/pool.hpp"
#include "database/query_model.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "python/database_rows.hpp"

// Lets Python configure a database, open a pool and work with the rows of a table through a
// repository. The repository functions share one shape: the driver runs inside allow_threads, and
// its result is turned into a Python object or exception once the interpreter lock is held again.
// A wrapper around each of them turns a failed C++ allocation into MemoryError. The remaining code
// is registration, which ties C++ members and enumerators to the names Python sees.
QELM_PY_DECLARE(qelm::DatabaseType)
QELM_PY_DECLARE(qelm::SslMode)

namespace {

namespace py = qelm::py;
namespace pydb = qelm::pydb;
using qelm::DatabaseType;
using qelm::QELMDatabaseConfig;
using qelm::QELMDatabasePool;
using qelm::QELMPyORMRepository;
using qelm::SslMode;

// ---- QELMDatabaseConfig ----------------------------------------------------------------

using std::uint32_t;
using std::uint64_t;
// The constructor's fields, in order.
constexpr auto kMakeConfig =
    &py::construct<QELMDatabaseConfig, DatabaseType, std::string, std::uint16_t, std::string, std::string, std::string,
                   uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, SslMode, uint32_t>;

// ---- QELMDatabasePool ------------------------------------------------------------------

// ---- QELMPyORMRepository ---------------------------------------------------------------

// A repository call that runs out of memory (C++ allocations included)
// raises MemoryError; the connection it held has gone back to the pool.
template <class F>
auto memory_error_on_bad_alloc(F&& body) -> decltype(body()) {
  // PyErr_NoMemory needs the interpreter lock, so allow_threads must have taken it back by the
  // time an exception thrown inside it arrives here. Other exception types pass through.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return py::error_set();
  }
}

// Turns a driver result into a binding result. It creates the Python exception, so it must run
// with the lock held; callers ensure this by passing the finished result of allow_threads as its
// argument.
template <class T>
py::PyResult<T> raised(qelm::QELMResult<T> r) {
  if (!r) return py::qelm_error_to_py_err(r.error());
  // A void result has no value to move out, so that case needs a branch of its own at compile
  // time.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The sink receives the rows during the query and then gives up one list, owned by this function
// until it is returned.
py::PyResult<PyObject*> find_all(const QELMPyORMRepository& r) {
  return memory_error_on_bad_alloc([&]() -> py::PyResult<PyObject*> {
    pydb::DictListSink sink;
    auto done = py::allow_threads([&] { return r.find_all(sink); });
    PyObject* list = sink.release();
    // A null list means that a Python exception is already pending. It is checked before the
    // driver's result, so that no second exception is raised over it.
    if (!list) return py::error_set();
    if (!done) {
      // The query failed, perhaps after some rows had arrived; the list is released and the caller
      // gets the error, not a partial result.
      Py_DECREF(list);
      return py::qelm_error_to_py_err(done.error());
    }
    return list;
  });
}

// Separates three outcomes: a driver error raises, an absent row gives None, and a found row gives
// a dict.
py::PyResult<PyObject*> find_by_id(const QELMPyORMRepository& r, std::string_view id) {
  return memory_error_on_bad_alloc([&]() -> py::PyResult<PyObject*> {
    auto row = py::allow_threads([&] { return r.find_by_id(id); });
    if (!row) return py::qelm_error_to_py_err(row.error());
    if (!*row) return py::none();
    // Built only after allow_threads has returned, because creating Python objects needs the lock.
    // The first star unwraps the result, the second the optional row.
    PyObject* d = pydb::row_to_value_dict(**row);
    if (!d) return py::error_set();
    return d;
  });
}

py::PyResult<std::uint64_t> count(const QELMPyORMRepository& r) {
  return memory_error_on_bad_alloc([&] { return raised(py::allow_threads([&] { return r.count(); })); });
}

// The id is only a view and is read while the lock is released, so the text behind it must stay
// alive and unchanged for the whole call.
py::PyResult<bool> exists(const QELMPyORMRepository& r, std::string_view id) {
  return memory_error_on_bad_alloc([&] { return raised(py::allow_threads([&] { return r.exists(id); })); });
}

// Bound as "delete", which is a keyword in C++ and cannot name the function. Success carries no
// value, so Python is not told whether a row was removed.
py::PyResult<void> delete_row(const QELMPyORMRepository& r, std::string_view id) {
  return memory_error_on_bad_alloc([&] { return raised(py::allow_threads([&] { return r.delete_by_id(id); })); });
}

}  // namespace

QELM_PY_CLASS(QELMDatabaseConfig, qelm::QELMDatabaseConfig) {
  using T = QELMDatabaseConfig;
  c.doc(
      "Configuration for database connections in QELM.\n\n"
      "create_postgres() and create_mysql() read QELM_DB_HOST, QELM_DB_PORT, QELM_DB_NAME, QELM_DB_USER and\n"
      "QELM_DB_PASSWORD; create_sqlite() gives an in-memory SQLite database.");
  // These thirteen names pair by position with the types in kMakeConfig. Swapping neighbours of
  // one type, such as max_connections and min_idle_connections, would still compile but would mix
  // up the values.
  c.constructor<kMakeConfig>({"database_type", "host", "port", "database", "username", "password", "max_connections",
                              "min_idle_connections", "connection_timeout_secs", "idle_timeout_secs",
                              "max_lifetime_secs", "ssl_mode", "statement_cache_size"});
  c.static_method<&QELMDatabaseConfig::postgres>("create_postgres");
  c.static_method<&QELMDatabaseConfig::mysql>("create_mysql");
  c.static_method<&QELMDatabaseConfig::sqlite>("create_sqlite");
  c.member_getter<&T::database_type>("get_database_type");
  // This argument's name has a leading underscore, unlike those of the other setters, which are
  // named after their field.
  c.member_setter<&T::database_type>("set_database_type", "_database_type");
  c.member_getter<&T::host>("get_host");
  c.member_setter<&T::host>("set_host", "host");
  c.member_getter<&T::port>("get_port");
  c.member_setter<&T::port>("set_port", "port");
  c.member_getter<&T::database>("get_database");
  c.member_setter<&T::database>("set_database", "database");
  c.member_getter<&T::username>("get_username");
  c.member_setter<&T::username>("set_username", "username");
  c.member_getter<&T::password>("get_password");
  c.member_setter<&T::password>("set_password", "password");
  c.member_getter<&T::max_connections>("get_max_connections");
  c.member_setter<&T::max_connections>("set_max_connections", "max_connections");
  c.member_getter<&T::min_idle_connections>("get_min_idle_connections");
  // The five remaining constructor fields, from connection_timeout_secs to statement_cache_size,
  // have no getter or setter here, so Python can choose them only when constructing.
  c.member_setter<&T::min_idle_connections>("set_min_idle_connections", "min_idle_connections");
}

QELM_PY_CLASS(DatabaseType, qelm::DatabaseType) {
  c.doc("Enumeration of supported database engine types.");
  // Each pair ties a Python name to an enumerator explicitly, so reordering the C++ enumeration
  // cannot attach a name to the wrong one.
  c.enum_values({{"Postgres", DatabaseType::Postgres},
                 {"MySQL", DatabaseType::MySQL},
                 {"SQLite", DatabaseType::SQLite},
                 {"MongoDB", DatabaseType::MongoDB},
                 {"Redis", DatabaseType::Redis}});
}

QELM_PY_CLASS(SslMode, qelm::SslMode) {
  c.doc("SSL/TLS connection mode for database connections.");
  c.enum_values({{"Disable", SslMode::Disable}, {"Prefer", SslMode::Prefer}, {"Require", SslMode::Require}});
}

QELM_PY_CLASS(QELMDBRow, qelm::QELMDBRow) { pydb::define_row(c); }
QELM_PY_CLASS(QELMDBResult, qelm::QELMDBResult) { pydb::define_result(c); }

QELM_PY_CLASS(QELMDatabasePool, qelm::QELMDatabasePool) {
  // The destructor runs with the interpreter lock released, so nothing that the pool owns may
  // touch Python objects while being destroyed.
  c.destroyed_without_lock();
  c.constructor<&py::construct<QELMDatabasePool, QELMDatabaseConfig>>({"config"});
  c.method<&QELMDatabasePool::status>("status");
  c.method<&QELMDatabasePool::config>("get_config");
}

QELM_PY_CLASS(QELMPyORMRepository, qelm::QELMPyORMRepository) {
  c.destroyed_without_lock();
  // A factory function stands in for the constructor, taking the pool and the table name in this
  // order.
  c.constructor<&QELMPyORMRepository::create>({"pool", "table_name"});
  c.method<&QELMPyORMRepository::table_name>("get_table_name");
  c.method<&find_all>("find_all");
  c.method<&find_by_id>("find_by_id", {"id"});
  c.method<&count>("count");
  c.method<&exists>("exists", {"id"});
  c.method<&delete_row>("delete", {"id"});
}

QELM_PY_CLASS(LogicalOperator, qelm::LogicalOperator) {
  using E = qelm::LogicalOperator;
  c.enum_values({{"And", E::And}, {"Or", E::Or}, {"Not", E::Not}});
}

QELM_PY_CLASS(ComparisonOperator, qelm::ComparisonOperator) {
  using E = qelm::ComparisonOperator;
  c.enum_values({{"Equal", E::Equal},
                 {"NotEqual", E::NotEqual},
                 {"GreaterThan", E::GreaterThan},
                 {"GreaterThanOrEqual", E::GreaterThanOrEqual},
                 {"LessThan", E::LessThan},
                 {"LessThanOrEqual", E::LessThanOrEqual},
                 {"Like", E::Like},
                 {"ILike", E::ILike},
                 {"In", E::In},
                 {"NotIn", E::NotIn},
                 {"IsNull", E::IsNull},
                 {"IsNotNull", E::IsNotNull},
                 {"Between", E::Between}});
}

QELM_PY_CLASS(JoinType, qelm::JoinType) {
  using E = qelm::JoinType;
  c.enum_values({{"Inner", E::Inner}, {"Left", E::Left}, {"Right", E::Right}, {"Full", E::Full}});
}

// From here on the bodies are empty: the types get a Python name, with no constructor, method or
// doc registered.
QELM_PY_CLASS(QueryBuilder, qelm::QueryBuilder) {}
QELM_PY_CLASS(Criteria, qelm::Criteria) {}
QELM_PY_CLASS(Pagination, qelm::Pagination) {}
QELM_PY_CLASS(SortOrder, qelm::SortOrder) {}
QELM_PY_CLASS(JoinClause, qelm::JoinClause) {}
QELM_PY_CLASS(TableDefinition, qelm::TableDefinition) {}
QELM_PY_CLASS(ColumnDefinition, qelm::ColumnDefinition) {}
QELM_PY_CLASS(IndexDefinition, qelm::IndexDefinition) {}
QELM_PY_CLASS(ForeignKeyDefinition, qelm::ForeignKeyDefinition) {}
QELM_PY_CLASS(QELMDatabaseMigration, qelm::QELMDatabaseMigration) {}
