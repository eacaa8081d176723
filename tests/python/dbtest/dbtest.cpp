// Test extension: a pooled database of one SQLite file (or ":memory:"), or of
// a PostgreSQL or MySQL server, that runs any statement with parameters, and
// rows and results with the same method bodies as qelm.QELMDBRow and
// qelm.QELMDBResult.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "python/database_rows.hpp"

namespace py = qelm::py;

namespace {

// A Python value as a parameter: None, bool, int, float, str, list, dict.
py::PyResult<qelm::QELMDBValue> to_value(PyObject* o) {
  if (o == Py_None) return qelm::QELMDBValue(nullptr);
  // Python's bool is a subclass of int, so this test must come before PyLong_Check; otherwise True
  // would be bound as the integer 1.
  if (PyBool_Check(o)) return qelm::QELMDBValue(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    // Overflow is reported through the flag, without a Python exception, which leaves room for a
    // second try as unsigned.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) return qelm::db_integer(v);
    // Reached only outside the signed 64-bit range. 9223372036854775808 (2^63) still fits here and
    // is kept as unsigned, while a negative value or one of 2^64 and above sets OverflowError.
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred()) return py::error_set();
    return qelm::QELMDBValue(static_cast<std::uint64_t>(u));
  }
  if (PyFloat_Check(o)) return qelm::db_float(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return py::error_set();
    // The explicit length keeps text with embedded NUL characters whole.
    return qelm::QELMDBValue(std::string(s, static_cast<std::size_t>(n)));
  }
  if (PyList_Check(o)) {
    qelm::QELMDBValue a = qelm::QELMDBValue::array();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      // Elements convert recursively, so lists and dicts may nest. The first element that fails
      // ends the whole conversion, and its error is passed up unchanged.
      auto v = to_value(PyList_GET_ITEM(o, i));
      if (!v) return v;
      a.push_back(std::move(*v));
    }
    return a;
  }
  if (PyDict_Check(o)) {
    qelm::QELMDBValue obj = qelm::QELMDBValue::object();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      // Keys are checked, not converted: {1: "a"} raises TypeError and does not become {"1": "a"}.
      if (!PyUnicode_Check(k)) return py::raise(PyExc_TypeError, "object keys must be str");
      auto value = to_value(v);
      if (!value) return value;
      obj[PyUnicode_AsUTF8(k)] = std::move(*value);
    }
    return obj;
  }
  return py::raise(PyExc_TypeError, "unsupported parameter type");
}

// Converts the positional parameters in list order. Only a real list (or a subclass) is accepted,
// so a tuple raises TypeError; an empty list gives no parameters.
py::PyResult<qelm::QELMDBParams> to_params(PyObject* list) {
  if (!PyList_Check(list)) return py::raise(PyExc_TypeError, "params must be a list");
  qelm::QELMDBParams out;
  out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto v = to_value(PyList_GET_ITEM(list, i));
    // The exception was set by to_value; only the fact of failure is passed on, because the two
    // result types differ.
    if (!v) return py::error_set();
    out.push_back(std::move(*v));
  }
  return out;
}

qelm::QELMDatabasePool open_database(std::string path) {
  auto config = qelm::QELMDatabaseConfig::sqlite();
  config.database = std::move(path);
  return qelm::QELMDatabasePool(std::move(config));
}

py::PyResult<std::uint64_t> execute(const qelm::QELMDatabasePool& pool, std::string_view sql, PyObject* params) {
  // Parameters are converted while the Python lock is still held, since this reads Python objects.
  // The lambda below then works on the C++ copies alone.
  auto p = to_params(params);
  if (!p) return py::error_set();
  // Connecting and running the statement may block, so both happen with the lock released. The
  // connection is local to the lambda and is let go before the lock is taken back.
  auto r = py::allow_threads([&]() -> qelm::QELMResult<std::uint64_t> {
    auto conn = qelm::connect_database_pool(pool);
    if (!conn) return qelm::fail(std::move(conn.error()));
    return conn->backend()->execute_with_params(sql, *p);  // foreign SQL
  });
  if (!r) return py::qelm_error_to_py_err(r.error());
  return *r;
}

// Follows the same steps as execute, but brings back the rows instead of a count.
py::PyResult<qelm::QELMDBResult> query(const qelm::QELMDatabasePool& pool, std::string_view sql, PyObject* params) {
  auto p = to_params(params);
  if (!p) return py::error_set();
  auto r = py::allow_threads([&]() -> qelm::QELMResult<qelm::QELMDBResult> {
    auto conn = qelm::connect_database_pool(pool);
    if (!conn) return qelm::fail(std::move(conn.error()));
    return conn->backend()->query_with_params(sql, *p);  // foreign SQL
  });
  if (!r) return py::qelm_error_to_py_err(r.error());
  return std::move(*r);
}

// A pooled database on a server: engine "postgres" or "mysql", TLS off.
py::PyResult<qelm::QELMDatabasePool> open_server(std::string engine, std::string host, std::uint16_t port,
                                                 std::string database, std::string user, std::string password) {
  qelm::QELMDatabaseConfig config;
  // An unknown engine is refused before any field is filled in. Each factory supplies that
  // engine's defaults, and the assignments below then replace the connection fields.
  if (engine == "postgres")
    config = qelm::QELMDatabaseConfig::postgres();
  else if (engine == "mysql")
    config = qelm::QELMDatabaseConfig::mysql();
  else
    return py::raise(PyExc_ValueError, "engine must be postgres or mysql");
  config.host = std::move(host);
  config.port = port;
  config.database = std::move(database);
  config.username = std::move(user);
  config.password = std::move(password);
  config.ssl_mode = qelm::SslMode::Disable;
  return qelm::QELMDatabasePool(std::move(config));
}

std::string status(const qelm::QELMDatabasePool& pool) { return pool.status(); }

// A row of the named columns; each cell is a JSON text, or None for NULL.
py::PyResult<qelm::QELMDBRow> make_row(std::vector<std::string> columns,
                                       std::vector<std::optional<std::string>> cells) {
  // Cells and columns pair up by position, so unequal lengths are refused before the row is built.
  if (columns.size() != cells.size()) return py::raise(PyExc_ValueError, "one cell per column");
  qelm::QELMDBRow row;
  row.columns = std::move(columns);
  for (auto& cell : cells) {
    if (!cell) {
      // A None cell still takes a slot; skipping it would shift the later values under the wrong
      // column names.
      row.values.emplace_back();
      continue;
    }
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
    // The cell "7" gives the number 7 and "\"a\"" gives the string a, while a bare a raises
    // ValueError.
    auto v = qelm::QELMDBValue::parse(*cell, nullptr, false);
    if (v.is_discarded()) return py::raise(PyExc_ValueError, "not JSON: " + *cell);
    row.values.emplace_back(std::move(v));
  }
  return row;
}

// A result of the given rows, as a query builds it.
qelm::QELMDBResult make_result(std::vector<qelm::QELMDBRow> rows) {
  return qelm::QELMDBResult::from_rows(std::move(rows));
}

// The repository's dict of a row (sorted names, nulls as None).
PyObject* value_dict(const qelm::QELMDBRow& row) { return qelm::pydb::row_to_value_dict(row); }

}  // namespace

QELM_PY_CLASS(Database, qelm::QELMDatabasePool) {
  c.destroyed_without_lock();
  c.doc("A pooled SQLite database of one file, or \":memory:\"; Database.server opens one on a server.");
  c.constructor<&open_database>({"path"});
  // This returns the same class as the constructor, so execute, query and status work alike on a
  // file and on a server.
  c.static_method<&open_server>("server", {"engine", "host", "port", "database", "user", "password"});
  c.method<&execute>("execute", {"sql", "params"});
  c.method<&query>("query", {"sql", "params"});
  c.method<&status>("status");
  // row and result build their objects from plain data and use no database.
  c.static_method<&make_row>("row", {"columns", "cells"});
  c.static_method<&make_result>("result", {"rows"});
}

QELM_PY_CLASS(QELMDBRow, qelm::QELMDBRow) {
  qelm::pydb::define_row(c);
  c.method<&value_dict>("value_dict");
}
QELM_PY_CLASS(QELMDBResult, qelm::QELMDBResult) { qelm::pydb::define_result(c); }

namespace {
// These names repeat the ones given to QELM_PY_CLASS above; keep the two in step when adding a
// class.
constexpr const char* kTop[] = {"Database", "QELMDBRow", "QELMDBResult"};
PyModuleDef dbtest_module = {PyModuleDef_HEAD_INIT, "qelm_dbtest", "Database test module", 0, nullptr};
}  // namespace

// Python looks this function up as PyInit_ followed by the module name, so it must change together
// with the import name.
PyMODINIT_FUNC PyInit_qelm_dbtest(void) {
  static py::ExtensionModule module(dbtest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
