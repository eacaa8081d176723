#pragma once
// The Python methods of QELMDBRow and QELMDBResult, written once for qelm
// (src/python/database.cpp) and for the test extension that hands out filled
// rows and results (tests/python/dbtest), and the conversion of database
// values to Python objects.

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/row.hpp"
#include "python/bind/bind.hpp"

QELM_PY_DECLARE(qelm::QELMDBRow)
QELM_PY_DECLARE(qelm::QELMDBResult)

namespace qelm::py::detail {
// The interpreter lock taken inside a call that released it (bind/runtime.cpp).
PyGILState_STATE ensure_lock_in_call();
}  // namespace qelm::py::detail

namespace qelm::pydb {

// The Python form of a value: None, bool, int (exact, also above the signed
// 64-bit range), float, str, a list of the elements, a dict of the entries.
// Null with a Python error raised (MemoryError when the interpreter is out of
// memory); never throws for one.
PyObject* value_to_py(const QELMDBValue& value);

// Stores the Python form of `value` in `dict` under `key`; false with the
// Python error raised when that fails (MemoryError): a row is never handed
// out short.
[[nodiscard]] bool insert_value_into_dict(std::string_view key, const QELMDBValue& value, PyObject* dict);

// One dict per row: the columns sorted by name (a repeated name keeps its
// last column), NULL cells and JSON nulls as None. Null with the Python
// error raised when any part of it cannot be made.
PyObject* row_to_value_dict(const QELMDBRow& row);
// Collects the rows of a query as these dicts in a Python list, batch by
// batch; the keys are made once, at the first batch. Made and destroyed
// holding the interpreter lock; `take` runs without it and takes it, and
// gives it back on every path: a failure inside (a C++ one too, or a cell
// that cannot be made) leaves its Python error raised for release() and
// ends the query.
class DictListSink final : public QELMDBCellSink {
 public:
  DictListSink() = default;
  DictListSink(const DictListSink&) = delete;
  DictListSink& operator=(const DictListSink&) = delete;
  ~DictListSink() override;

  bool take(const QELMDBCells& batch) override;
  // The list (a new reference), or null with the Python error raised.
  PyObject* release();

 private:
  bool append(const QELMDBCells& batch);

  PyObject* list_ = nullptr;
  bool failed_ = false;
  std::vector<std::size_t> order_;
  std::vector<PyObject*> keys_;
};

inline bool row_has_column(const QELMDBRow& r, std::string_view name) { return r.find_column(name).has_value(); }
// Column name to the JSON text of its cell, None for NULL.
PyObject* row_text_dict(const QELMDBRow& r);

inline std::vector<QELMDBRow> result_rows(const QELMDBResult& r) { return *r.rows; }

template <class Builder>
void define_row(Builder& c) {
  c.template constructor<&py::construct<QELMDBRow>>({});
  c.template method<&QELMDBRow::size>("get_length");
  c.template method<&QELMDBRow::empty>("is_empty_row");
  c.template method<&row_has_column>("check_has_column", {"name"});
  c.template method<&QELMDBRow::get_string_value>("get_string_value", {"name"});
  c.template member_getter<&QELMDBRow::columns>("get_column_names");
  c.template method<&row_text_dict>("to_dict");
}

template <class Builder>
void define_result(Builder& c) {
  c.template constructor<&py::construct<QELMDBResult>>({});
  c.template member_getter<&QELMDBResult::affected_rows>("get_affected_rows");
  c.template member_getter<&QELMDBResult::last_insert_id>("get_last_insert_id");
  c.template method<&QELMDBResult::is_empty>("is_empty_result");
  c.template member_getter<&QELMDBResult::row_count>("get_length");
  c.template member_getter<&QELMDBResult::row_count>("get_row_count");
  c.template method<&result_rows>("to_rows");
}

// ---- definitions ------------------------------------------------------------

inline PyObject* value_to_py(const QELMDBValue& value) {
  using T = QELMDBValue::value_t;
  switch (value.type()) {
    case T::boolean:
      return py::to_py(value.get<bool>());
    case T::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case T::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case T::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case T::string: {
      // Held as UTF-8 already; a stray byte becomes U+FFFD rather than an error.
      return py::text_to_py(value.get_ref<const std::string&>());
    }
    case T::array: {
      const auto& items = value.get_ref<const QELMDBValue::array_t&>();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = value_to_py(items[i]);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case T::object: {
      PyObject* dict = PyDict_New();
      if (!dict) return nullptr;
      for (const auto& [k, v] : value.items()) {
        if (!insert_value_into_dict(k, v, dict)) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
    default:
      return py::none();
  }
}

// Stores `v` (a new reference, or null with the error raised) under `k`
// (the same); both are released.
inline bool store_new(PyObject* dict, PyObject* k, PyObject* v) {
  const bool ok = k && v && PyDict_SetItem(dict, k, v) == 0;
  Py_XDECREF(k);
  Py_XDECREF(v);
  return ok;
}

inline PyObject* key_to_py(std::string_view key) { return py::text_to_py(key); }

inline bool insert_value_into_dict(std::string_view key, const QELMDBValue& value, PyObject* dict) {
  PyObject* k = key_to_py(key);
  return store_new(dict, k, k ? value_to_py(value) : nullptr);
}

// Positions of each name's last column, sorted by name byte by byte.
inline std::vector<std::size_t> dict_order(const std::vector<std::string>& columns) {
  std::vector<std::size_t> order;
  order.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    bool repeated = false;
    for (std::size_t j = i + 1; j < columns.size() && !repeated; ++j) repeated = columns[j] == columns[i];
    if (!repeated) order.push_back(i);
  }
  for (std::size_t a = 1; a < order.size(); ++a)  // a few columns: insertion sort
    for (std::size_t b = a; b > 0 && columns[order[b]] < columns[order[b - 1]]; --b) std::swap(order[b], order[b - 1]);
  return order;
}

inline PyObject* row_to_value_dict(const QELMDBRow& row) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (std::size_t i : dict_order(row.columns)) {
    const QELMDBCell& cell = row.values[i];
    const bool ok = cell ? insert_value_into_dict(row.columns[i], *cell, dict)
                         : store_new(dict, key_to_py(row.columns[i]), Py_NewRef(Py_None));
    if (!ok) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// The Python form of one cell, as value_to_py gives it for the JSON form.
inline PyObject* cell_to_py(const QELMDBCells& cells, const QELMDBCells::Cell& c) {
  using Kind = QELMDBCells::Kind;
  switch (c.kind) {
    case Kind::Integer:
      return PyLong_FromLongLong(c.integer);
    case Kind::Float:
      return PyFloat_FromDouble(c.real);
    case Kind::Text: {
      const std::string_view t = cells.span(c);
      return PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), nullptr);
    }
    case Kind::Bytes: {
      const std::string_view b = cells.span(c);
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(b.size()));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < b.size(); ++i) {
        PyObject* item = PyLong_FromLong(static_cast<unsigned char>(b[i]));
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case Kind::Value:
      return value_to_py(cells.values[c.offset]);
    default:
      return Py_NewRef(Py_None);
  }
}

inline DictListSink::~DictListSink() {  // may run without the lock (a thread ended mid-call)
  py::release(list_);
  for (PyObject* k : keys_) py::release(k);
}

inline bool DictListSink::take(const QELMDBCells& batch) {
  struct Held {
    PyGILState_STATE state = py::detail::ensure_lock_in_call();
    ~Held() { PyGILState_Release(state); }
  } held;
  try {
    return append(batch);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    py::detail::raise_current_as_panic();
  }
  failed_ = true;
  return false;
}

inline bool DictListSink::append(const QELMDBCells& batch) {
  if (failed_) return false;
  if (!list_) {
    order_ = dict_order(batch.columns);
    keys_.assign(order_.size(), nullptr);
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const std::string& name = batch.columns[order_[k]];
      keys_[k] = key_to_py(name);
      if (!keys_[k]) return !(failed_ = true);  // no row may lack the column
    }
    list_ = PyList_New(0);
    if (!list_) return !(failed_ = true);
  }
  for (std::size_t r = 0; r < batch.row_count; ++r) {
    PyObject* dict = PyDict_New();
    if (!dict) return !(failed_ = true);
    const QELMDBCells::Cell* row = batch.row(r);
    for (std::size_t k = 0; k < order_.size(); ++k) {
      if (!store_new(dict, Py_NewRef(keys_[k]), cell_to_py(batch, row[order_[k]]))) {
        Py_DECREF(dict);
        return !(failed_ = true);
      }
    }
    const int appended = PyList_Append(list_, dict);
    Py_DECREF(dict);
    if (appended < 0) return !(failed_ = true);
  }
  return true;
}

inline PyObject* DictListSink::release() {
  if (failed_) return nullptr;
  if (!list_) return PyList_New(0);
  return std::exchange(list_, nullptr);
}

inline PyObject* row_text_dict(const QELMDBRow& r) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < r.size(); ++i) {
    PyObject* k = py::to_py(std::string_view(r.columns[i]));
    PyObject* v = !k ? nullptr : r.values[i] ? py::to_py(value_text(*r.values[i])) : py::none();
    const bool ok = v && PyDict_SetItem(dict, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!ok) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

}  // namespace qelm::pydb
