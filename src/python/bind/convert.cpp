// Non-template conversions between Python objects and C++ values.

#include "python/bind/convert.hpp"

#include <datetime.h>

#include <cstring>

namespace qelm::py {

// Turns Python arguments into C++ values and C++ results into new Python objects, for the types
// whose conversion needs no template. Extractors return false with a Python exception set, and
// those taking an optional fill it only on success. The collection walkers take a plain function
// pointer and a context pointer, so the header's templates supply just the per-item conversion and
// share these loops. The makers return a reference the caller owns.
std::unexpected<PyErrSet> qelm_error_to_py_err(const QELMError& error) {
  return raise(PyExc_RuntimeError, error.message());
}

std::unexpected<PyErrSet> raise_prefixed(PyObject* type, std::string_view prefix, const QELMError& error) {
  if (prefix.empty()) return raise(type, error.message());
  std::string message(prefix);
  message += error.message();
  return raise(type, message);
}

// ---- scalars ---------------------------------------------------------------------

bool FromPy<bool>::extract(PyObject* o, std::optional<bool>& out) {
  // True and False are singletons, so identity is enough. Other truthy or falsy objects such as 1
  // or None fall through to the cast error.
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  // numpy.bool_ (or numpy.bool) through its truth value
  PyTypeObject* t = Py_TYPE(o);
  const char* tp_name = t->tp_name;
  // Matching the type's name recognises numpy scalars without importing numpy or needing its
  // headers.
  if (std::strcmp(tp_name, "numpy.bool_") == 0 || std::strcmp(tp_name, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return (raise_cast_error(o, kExpectBool), false);
}

namespace detail {

bool extract_i64(PyObject* o, long long& out) {
  out = PyLong_AsLongLong(o);
  // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
  // An exception left over from earlier would make a genuine -1 look like a failure.
  return !(out == -1 && PyErr_Occurred());
}

bool extract_long(PyObject* o, long& out) {
  out = PyLong_AsLong(o);
  return !(out == -1 && PyErr_Occurred());
}

bool extract_u64(PyObject* o, unsigned long long& out) {
  if (PyLong_Check(o)) {
    out = PyLong_AsUnsignedLongLong(o);
    return !(out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
  }
  // PyLong_AsUnsignedLongLong accepts only int objects, unlike the signed conversions, so anything
  // else goes through __index__ first. The result is a new reference and is released below.
  PyObject* index = PyNumber_Index(o);
  if (!index) return false;
  out = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  return !(out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

}  // namespace detail

// Reached when the header's compact ASCII shortcut does not apply: o is not a str, or its text
// needs encoding.
bool FromPy<std::string_view>::extract_other(PyObject* o, std::optional<std::string_view>& out) {
  if (!PyUnicode_Check(o)) return (raise_cast_error(o, kExpectStr), false);
  Py_ssize_t n = 0;
  // The encoded text is cached inside the str object, so the view needs no freeing and stays valid
  // as long as o does. A lone surrogate cannot be encoded and gives null with the error raised.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out.emplace(s, static_cast<std::size_t>(n));
  return true;
}

bool FromPy<std::string>::extract(PyObject* o, std::optional<std::string>& out) {
  std::optional<std::string_view> view;
  if (!FromPy<std::string_view>::extract(o, view)) return false;
  out.emplace(*view);
  return true;
}

bool FromPy<std::filesystem::path>::extract(PyObject* o, std::optional<std::filesystem::path>& out) {
  std::optional<std::string_view> text;
  if (!FromPy<std::string_view>::extract(o, text)) return false;
  if (text->find('\0') != std::string_view::npos) return (raise(PyExc_ValueError, kEmbeddedNul), false);
  out.emplace(*text);
  return true;
}

PyObject* to_py(const std::filesystem::path& p) {
  const std::string& s = p.native();
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) api_failure();
  return o;
}

PyObject* to_py(std::string_view v) {
  PyObject* s = text_to_py(v);
  if (!s) api_failure();
  return s;
}

PyObject* to_py_i64(long long v) {
  PyObject* o = PyLong_FromLongLong(v);
  if (!o) api_failure();
  return o;
}

PyObject* to_py_u64(unsigned long long v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (!o) api_failure();
  return o;
}

PyObject* to_py_f64(double v) {
  PyObject* o = PyFloat_FromDouble(v);
  if (!o) api_failure();
  return o;
}

PyObject* none() { return Py_NewRef(Py_None); }

// ---- collections -------------------------------------------------------------------

namespace detail {

namespace {
bool for_each_iterated(PyObject* o, bool (*item)(PyObject*, void*), void* ctx) {
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) return false;
  while (PyObject* x = PyIter_Next(it.get())) {
    // PyIter_Next gives a new reference; this holder drops it after the callback, also on the
    // early return. A callback that keeps the item needs its own reference.
    PyRef held = PyRef::steal(x);
    if (!item(x, ctx)) return false;
  }
  // PyIter_Next returns null both at the end and on an error, so the pending exception decides.
  return !PyErr_Occurred();
}
}  // namespace

bool for_each_sequence_item(PyObject* o, bool (*item)(PyObject*, void*), void* ctx) {
  // A str would pass the sequence check below, and "abc" would become three one-letter items.
  if (PyUnicode_Check(o)) return (raise(PyExc_TypeError, kStrToVec), false);
  // Subclasses of list and tuple may define their own iteration, so they take the iterator path
  // instead.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // the items are converted without running Python code, so the list cannot change meanwhile
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!item(items[i], ctx)) return false;
    }
    return true;
  }
  if (!PySequence_Check(o)) return (raise_cast_error(o, kExpectSequence), false);
  return for_each_iterated(o, item, ctx);
}

bool for_each_set_item(PyObject* o, bool (*item)(PyObject*, void*), void* ctx) {
  if (!PyAnySet_Check(o)) return (raise_cast_error(o, kExpectSet), false);
  return for_each_iterated(o, item, ctx);
}

// Keys and values reach the callback as borrowed references. Entries are read straight from the
// dict's storage, so a subclass's overridden items() is not consulted.
bool for_each_dict_item(PyObject* o, bool (*item)(PyObject*, PyObject*, void*), void* ctx) {
  if (!PyDict_Check(o)) return (raise_cast_error(o, kExpectDict), false);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(o, &pos, &k, &v)) {
    if (!item(k, v, ctx)) return false;
  }
  return true;
}

bool extract_bytes(PyObject* o, std::vector<std::uint8_t>& out) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    out.assign(p, p + PyByteArray_GET_SIZE(o));
    return true;
  }
  // This path appends while the two above replace, so out should arrive empty. For [1, 256], 1 is
  // stored, then 256 fails the range check with OverflowError and the 1 stays in out.
  return for_each_sequence_item(
      o,
      [](PyObject* x, void* c) {
        std::optional<std::uint8_t> b;
        if (!FromPy<std::uint8_t>::extract(x, b)) return false;
        static_cast<std::vector<std::uint8_t>*>(c)->push_back(*b);
        return true;
      },
      &out);
}

PyObject* new_list(Py_ssize_t n) {
  PyObject* l = PyList_New(n);
  if (!l) api_failure();
  return l;
}

// Null is passed on with the error raised; set_to_py tests for it.
PyObject* new_set() { return PySet_New(nullptr); }

PyObject* new_dict() {
  PyObject* d = PyDict_New();
  if (!d) api_failure();
  return d;
}

bool set_add(PyObject* set, PyObject* item) {
  // PySet_Add takes its own reference, so the caller's is released whether or not the add
  // succeeded. The caller must not use item afterwards.
  const int rc = PySet_Add(set, item);
  Py_DECREF(item);
  return rc == 0;
}

bool dict_set(PyObject* dict, PyObject* k, PyObject* v) {
  // PyDict_SetItem does not steal references, unlike PyList_SET_ITEM, so both are released here on
  // success and failure alike.
  const int rc = PyDict_SetItem(dict, k, v);
  Py_DECREF(k);
  Py_DECREF(v);
  return rc == 0;
}

}  // namespace detail

PyObject* to_py(const std::vector<std::uint8_t>& v) {
  PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
  if (!b) api_failure();
  return b;
}

// ---- timedelta -----------------------------------------------------------------------

namespace detail {

namespace {
// The datetime C interface, imported once and kept; a failed import is retried.
PyDateTime_CAPI* datetime_api() {
  static PyDateTime_CAPI* api = nullptr;
  if (!api) api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return api;
}
}  // namespace

bool timedelta_fields(PyObject* o, int& days, int& seconds, int& microseconds) {
  PyDateTime_CAPI* api = datetime_api();
  if (!api) return false;
  // The type comes from the imported interface because PyDelta_Check relies on a global that this
  // code does not set.
  if (!PyObject_TypeCheck(o, api->DeltaType)) return (raise_cast_error(o, kExpectTimedelta), false);
  days = PyDateTime_DELTA_GET_DAYS(o);
  seconds = PyDateTime_DELTA_GET_SECONDS(o);
  microseconds = PyDateTime_DELTA_GET_MICROSECONDS(o);
  return true;
}

PyObject* new_timedelta(long long days, int seconds, int microseconds) {
  // Delta_FromDelta takes days as an int, so a larger count must be refused before the cast
  // narrows it.
  if (days > 2147483647LL || days < -2147483648LL) return (raise(PyExc_ValueError, kOutOfRangeIntegral), nullptr);
  PyDateTime_CAPI* api = datetime_api();
  if (!api) return nullptr;
  // The 0 turns normalisation off: seconds must already be 0 to 86399 and microseconds 0 to
  // 999999.
  return api->Delta_FromDelta(static_cast<int>(days), seconds, microseconds, 0, api->DeltaType);
}

}  // namespace detail

bool extract_timedelta(PyObject* o, std::uint64_t& seconds, std::uint32_t& nanoseconds) {
  int days, secs, us;
  if (!detail::timedelta_fields(o, days, secs, us)) return false;
  // Python keeps seconds and microseconds non-negative and puts the sign in days: minus one
  // microsecond is -1 day, 86399 s, 999999 us. Testing days therefore catches every negative
  // value.
  if (days < 0) return (raise(PyExc_ValueError, kNegativeTimedelta), false);
  // One day, 2 s and 3 us give 86402 seconds and 3000 nanoseconds.
  seconds = static_cast<std::uint64_t>(days) * 86400 + static_cast<std::uint64_t>(secs);
  nanoseconds = static_cast<std::uint32_t>(us) * 1000;
  return true;
}

PyObject* timedelta_to_py(std::uint64_t seconds, std::uint32_t nanoseconds) {
  // 90061 s and 1500 ns become 1 day, 3661 s and 1 us. Nanoseconds must be below one second, since
  // nothing carries over into the seconds.
  return detail::new_timedelta(static_cast<long long>(seconds / 86400), static_cast<int>(seconds % 86400),
                               static_cast<int>(nanoseconds / 1000));
}

}  // namespace qelm::py
