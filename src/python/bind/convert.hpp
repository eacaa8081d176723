#pragma once
// Conversions between Python objects and C++ values.
//
// FromPy<T>::extract(object, std::optional<T>& out) converts an argument or a
// value assigned to an attribute; false means a Python error is raised (the
// caller relabels a TypeError with the parameter's name).
// to_py(value) makes a new reference; null means a Python error is raised.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "python/bind/types.hpp"

namespace qelm::py {

// ---- bound classes -----------------------------------------------------------

template <class T>
struct Tag {
  using type = T;
};

// Only a declaration; each bound class adds an overload through
// QELM_PY_DECLARE / QELM_PY_CLASS (bind.hpp).
void bound_cell() = delete;

// A C++ type that is the value of a Python class.
template <class T>
concept Bound = requires {
  { bound_cell(Tag<T>{}) } -> std::same_as<TypeCell&>;
};

template <Bound T>
TypeCell& cell_of() {
  return bound_cell(Tag<T>{});
}

// Allocates an instance of `tp` (the class or a Python subclass) and moves
// `value` into it. Null with the allocator's error raised (SystemError when
// it raised none); `value` is then left to its owner to destroy.
template <class T>
PyObject* create_object_of_type(PyTypeObject* tp, T&& value) {
  using V = std::remove_cvref_t<T>;
  allocfunc alloc = tp->tp_alloc ? tp->tp_alloc : PyType_GenericAlloc;
  PyObject* o = alloc(tp, 0);
  if (!o) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoExceptionSet.data());
    return nullptr;
  }
  new (&borrow_counter(o)) std::atomic<std::int64_t>(0);
  try {
    new (value_of<V>(o)) V(std::forward<T>(value));
  } catch (...) {
    PyTypeObject* t = Py_TYPE(o);
    t->tp_free(o);
    Py_DECREF(t);
    throw;
  }
  return o;
}

// A new object of the value's own class (for a data-carrying enumeration, of
// the value's variant class).
template <Bound T>
PyObject* into_py_object(T value) {
  TypeCell& cell = cell_of<T>();
  PyTypeObject* tp = cell.get();
  if (auto pick = cell.def()->variant_of) tp = pick(&value);
  return create_object_of_type(tp, std::move(value));
}

inline bool is_instance(PyObject* o, PyTypeObject* tp) { return Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp); }

// ---- errors --------------------------------------------------------------------

// RuntimeError carrying the error's message text.
std::unexpected<PyErrSet> qelm_error_to_py_err(const QELMError& error);
// `type` raised with `prefix` followed by the error's message text.
std::unexpected<PyErrSet> raise_prefixed(PyObject* type, std::string_view prefix, const QELMError& error);

// A result handed on to Python: its value, or RuntimeError with `prefix`
// followed by the error's text.
template <class T>
PyResult<T> checked(QELMResult<T>&& r, std::string_view prefix = {}) {
  if (!r) return raise_prefixed(PyExc_RuntimeError, prefix, r.error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// ---- FromPy --------------------------------------------------------------------

template <class T>
struct FromPy;  // no conversion for this type

template <class T>
concept Extractable = requires(PyObject* o, std::optional<T>& out) {
  { FromPy<T>::extract(o, out) } -> std::same_as<bool>;
};

template <Bound T>
struct FromPy<T> {
  // A copy of the object's value, taken under a shared borrow.
  static bool extract(PyObject* o, std::optional<T>& out) {
    TypeCell& cell = cell_of<T>();
    if (!is_instance(o, cell.get())) return (raise_cast_error(o, cell.name()), false);
    if (!try_borrow_shared(o)) return (raise_mutably_borrowed(), false);
    try {
      out.emplace(*value_of<T>(o));
    } catch (...) {
      release_shared(o);
      throw;
    }
    release_shared(o);
    return true;
  }
};

template <>
struct FromPy<bool> {
  static bool extract(PyObject* o, std::optional<bool>& out);
};

namespace detail {
bool extract_i64(PyObject* o, long long& out);           // interpreter's conversion
bool extract_u64(PyObject* o, unsigned long long& out);  // interpreter's conversion
bool extract_long(PyObject* o, long& out);               // interpreter's C long conversion
}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool>) struct FromPy<T> {
  static bool extract(PyObject* o, std::optional<T>& out) {
    if constexpr (sizeof(T) == 8 && std::is_unsigned_v<T>) {
      unsigned long long v;
      if (!detail::extract_u64(o, v)) return false;
      out = static_cast<T>(v);
    } else if constexpr (sizeof(T) == 8) {
      long long v;
      if (!detail::extract_i64(o, v)) return false;
      out = static_cast<T>(v);
    } else {
      long v;
      if (!detail::extract_long(o, v)) return false;
      if (v < static_cast<long>(std::numeric_limits<T>::min()) || v > static_cast<long>(std::numeric_limits<T>::max()))
        return (raise(PyExc_OverflowError, kOutOfRangeIntegral), false);
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <std::floating_point T>
struct FromPy<T> {
  static bool extract(PyObject* o, std::optional<T>& out) {
    double d;
    if (PyFloat_CheckExact(o)) {
      d = PyFloat_AS_DOUBLE(o);
    } else {
      d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return false;
    }
    out = static_cast<T>(d);  // single precision: rounded, beyond its range infinite
    return true;
  }
};

template <>
struct FromPy<std::string_view> {
  // Valid while the argument object lives (the whole call). An ASCII str is
  // its own UTF-8 text, read in place.
  static bool extract(PyObject* o, std::optional<std::string_view>& out) {
    if (PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
      out.emplace(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
      return true;
    }
    return extract_other(o, out);
  }
  static bool extract_other(PyObject* o, std::optional<std::string_view>& out);
};
template <>
struct FromPy<std::string> {
  static bool extract(PyObject* o, std::optional<std::string>& out);
};

namespace detail {
// Calls `item(obj)` for each item of a sequence that is not a str; the
// `str` refusal and the Sequence cast error as for lists of texts.
bool for_each_sequence_item(PyObject* o, bool (*item)(PyObject*, void*), void* ctx);
bool for_each_set_item(PyObject* o, bool (*item)(PyObject*, void*), void* ctx);
bool for_each_dict_item(PyObject* o, bool (*item)(PyObject*, PyObject*, void*), void* ctx);
bool extract_bytes(PyObject* o, std::vector<std::uint8_t>& out);
}  // namespace detail

template <class T>
requires(!std::same_as<T, std::uint8_t>) struct FromPy<std::vector<T>> {
  static bool extract(PyObject* o, std::optional<std::vector<T>>& out) {
    std::vector<T> v;
    auto add = [](PyObject* item, void* ctx) {
      std::optional<T> x;
      if (!FromPy<T>::extract(item, x)) return false;
      static_cast<std::vector<T>*>(ctx)->push_back(std::move(*x));
      return true;
    };
    if (!detail::for_each_sequence_item(o, add, &v)) return false;
    out.emplace(std::move(v));
    return true;
  }
};

// Bytes: a bytes or bytearray object, or a sequence of integers 0 to 255.
template <>
struct FromPy<std::vector<std::uint8_t>> {
  static bool extract(PyObject* o, std::optional<std::vector<std::uint8_t>>& out) {
    std::vector<std::uint8_t> v;
    if (!detail::extract_bytes(o, v)) return false;
    out.emplace(std::move(v));
    return true;
  }
};

template <class S>
struct FromPySet {
  static bool extract(PyObject* o, std::optional<S>& out) {
    S s;
    auto add = [](PyObject* item, void* ctx) {
      std::optional<typename S::value_type> x;
      if (!FromPy<typename S::value_type>::extract(item, x)) return false;
      static_cast<S*>(ctx)->insert(std::move(*x));
      return true;
    };
    if (!detail::for_each_set_item(o, add, &s)) return false;
    out.emplace(std::move(s));
    return true;
  }
};
template <class T, class C, class A>
struct FromPy<std::set<T, C, A>> : FromPySet<std::set<T, C, A>> {};
template <class T, class H, class E, class A>
struct FromPy<std::unordered_set<T, H, E, A>> : FromPySet<std::unordered_set<T, H, E, A>> {};

template <class M>
struct FromPyMap {
  static bool extract(PyObject* o, std::optional<M>& out) {
    M m;
    auto add = [](PyObject* k, PyObject* v, void* ctx) {
      std::optional<typename M::key_type> key;
      if (!FromPy<typename M::key_type>::extract(k, key)) return false;
      std::optional<typename M::mapped_type> value;
      if (!FromPy<typename M::mapped_type>::extract(v, value)) return false;
      static_cast<M*>(ctx)->insert_or_assign(std::move(*key), std::move(*value));
      return true;
    };
    if (!detail::for_each_dict_item(o, add, &m)) return false;
    out.emplace(std::move(m));
    return true;
  }
};
template <class K, class V, class C, class A>
struct FromPy<std::map<K, V, C, A>> : FromPyMap<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct FromPy<std::unordered_map<K, V, H, E, A>> : FromPyMap<std::unordered_map<K, V, H, E, A>> {};

// None is the absent value.
template <class T>
struct FromPy<std::optional<T>> {
  static bool extract(PyObject* o, std::optional<std::optional<T>>& out) {
    if (o == Py_None) {
      out.emplace(std::nullopt);
      return true;
    }
    std::optional<T> v;
    if (!FromPy<T>::extract(o, v)) return false;
    out.emplace(std::move(v));
    return true;
  }
};

namespace detail {
// Fields of a datetime.timedelta (cast error naming `timedelta` otherwise).
bool timedelta_fields(PyObject* o, int& days, int& seconds, int& microseconds);
// ValueError beyond 2147483647 days; the interpreter's OverflowError beyond its limit.
PyObject* new_timedelta(long long days, int seconds, int microseconds);
}  // namespace detail

// A timedelta as whole seconds and the nanoseconds below one; a negative one
// is refused with ValueError. False with the error raised.
bool extract_timedelta(PyObject* o, std::uint64_t& seconds, std::uint32_t& nanoseconds);
// A new timedelta of `seconds` and `nanoseconds` (below a microsecond dropped).
PyObject* timedelta_to_py(std::uint64_t seconds, std::uint32_t nanoseconds);

// A datetime.timedelta; a negative one is refused with ValueError.
template <class R, class P>
requires std::integral<R>
struct FromPy<std::chrono::duration<R, P>> {
  using D = std::chrono::duration<R, P>;
  static bool extract(PyObject* o, std::optional<D>& out) {
    int days, secs, us;
    if (!detail::timedelta_fields(o, days, secs, us)) return false;
    if (days < 0) return (raise(PyExc_ValueError, kNegativeTimedelta), false);
    const __int128 total_secs = static_cast<__int128>(days) * 86400 + secs;
    const __int128 count = total_secs * P::den / P::num + static_cast<__int128>(us) * P::den / (P::num * 1000000);
    if (count > static_cast<__int128>(std::numeric_limits<R>::max()))
      return (raise(PyExc_OverflowError, kOutOfRangeIntegral), false);
    out.emplace(static_cast<R>(count));
    return true;
  }
};

// A file system path: a str without NUL characters (the system calls would
// cut the path at the first one and act on another file). Every path
// parameter takes this type.
template <>
struct FromPy<std::filesystem::path> {
  static bool extract(PyObject* o, std::optional<std::filesystem::path>& out);
};

// The borrowed object itself.
template <>
struct FromPy<PyObject*> {
  static bool extract(PyObject* o, std::optional<PyObject*>& out) {
    out = o;
    return true;
  }
};
template <>
struct FromPy<PyRef> {
  static bool extract(PyObject* o, std::optional<PyRef>& out) {
    out.emplace(PyRef::borrow(o));
    return true;
  }
};

// ---- to_py -----------------------------------------------------------------------

inline PyObject* to_py(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
PyObject* to_py(std::string_view v);
inline PyObject* to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyObject* to_py(const char* v) { return to_py(std::string_view(v)); }
PyObject* to_py_i64(long long v);
PyObject* to_py_u64(unsigned long long v);
PyObject* to_py_f64(double v);
PyObject* none();

template <std::integral T>
requires(!std::same_as<T, bool>) PyObject* to_py(T v) {
  if constexpr (std::is_unsigned_v<T>)
    return to_py_u64(v);
  else
    return to_py_i64(v);
}
template <std::floating_point T>
PyObject* to_py(T v) {
  return to_py_f64(static_cast<double>(v));
}
inline PyObject* to_py(PyRef v) { return v.take(); }
// A path as str; bytes that are not UTF-8 become U+FFFD.
PyObject* to_py(const std::filesystem::path& p);

template <Bound T>
PyObject* to_py(T&& v) {
  return into_py_object<T>(std::move(v));
}
template <Bound T>
PyObject* to_py(const T& v) {
  return into_py_object<T>(T(v));
}

template <class T>
PyObject* to_py(const std::optional<T>& v);
template <class T>
PyObject* to_py(std::optional<T>&& v);
template <class T>
requires(!std::same_as<T, std::uint8_t>) PyObject* to_py(const std::vector<T>& v);
template <class T>
requires(!std::same_as<T, std::uint8_t>) PyObject* to_py(std::vector<T>&& v);  // items moved into their objects
PyObject* to_py(const std::vector<std::uint8_t>& v);                           // bytes
template <class T, class C, class A>
PyObject* to_py(const std::set<T, C, A>& v);
template <class T, class H, class E, class A>
PyObject* to_py(const std::unordered_set<T, H, E, A>& v);
template <class K, class V, class C, class A>
PyObject* to_py(const std::map<K, V, C, A>& v);
template <class K, class V, class H, class E, class A>
PyObject* to_py(const std::unordered_map<K, V, H, E, A>& v);
template <class A, class B>
PyObject* to_py(const std::pair<A, B>& v);
template <class R, class P>
requires std::integral<R> PyObject* to_py(std::chrono::duration<R, P> d);

namespace detail {
PyObject* new_list(Py_ssize_t n);  // see api_failure() when it cannot
PyObject* new_set();
PyObject* new_dict();                                     // see api_failure() when it cannot
bool set_add(PyObject* set, PyObject* item);              // steals item
bool dict_set(PyObject* dict, PyObject* k, PyObject* v);  // steals k and v
}  // namespace detail

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : none();
}
template <class T>
PyObject* to_py(std::optional<T>&& v) {
  return v ? to_py(std::move(*v)) : none();
}

template <class V>
PyObject* list_to_py(V&& v) {
  PyObject* list = detail::new_list(static_cast<Py_ssize_t>(v.size()));
  Py_ssize_t i = 0;
  for (auto&& item : v) {
    PyObject* o;
    if constexpr (std::is_rvalue_reference_v<V&&>)
      o = to_py(std::move(item));
    else
      o = to_py(item);
    if (!o) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, o);
  }
  return list;
}
template <class T>
requires(!std::same_as<T, std::uint8_t>) PyObject* to_py(const std::vector<T>& v) { return list_to_py(v); }
template <class T>
requires(!std::same_as<T, std::uint8_t>) PyObject* to_py(std::vector<T>&& v) { return list_to_py(std::move(v)); }

template <class S>
PyObject* set_to_py(const S& v) {
  PyObject* set = detail::new_set();
  if (!set) return nullptr;
  for (const auto& item : v) {
    PyObject* o = to_py(item);
    if (!o || !detail::set_add(set, o)) {
      Py_DECREF(set);
      return nullptr;
    }
  }
  return set;
}
template <class T, class C, class A>
PyObject* to_py(const std::set<T, C, A>& v) {
  return set_to_py(v);
}
template <class T, class H, class E, class A>
PyObject* to_py(const std::unordered_set<T, H, E, A>& v) {
  return set_to_py(v);
}

template <class M>
PyObject* map_to_py(const M& m) {
  PyObject* dict = detail::new_dict();
  for (const auto& [k, v] : m) {
    PyObject* key = to_py(k);
    if (!key) {
      Py_DECREF(dict);
      return nullptr;
    }
    PyObject* value = to_py(v);
    if (!value) {
      Py_DECREF(key);
      Py_DECREF(dict);
      return nullptr;
    }
    if (!detail::dict_set(dict, key, value)) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}
template <class K, class V, class C, class A>
PyObject* to_py(const std::map<K, V, C, A>& v) {
  return map_to_py(v);
}
template <class K, class V, class H, class E, class A>
PyObject* to_py(const std::unordered_map<K, V, H, E, A>& v) {
  return map_to_py(v);
}

template <class A, class B>
PyObject* to_py(const std::pair<A, B>& v) {
  PyObject* a = to_py(v.first);
  if (!a) return nullptr;
  PyObject* b = to_py(v.second);
  if (!b) {
    Py_DECREF(a);
    return nullptr;
  }
  PyObject* t = PyTuple_Pack(2, a, b);
  Py_DECREF(a);
  Py_DECREF(b);
  if (!t) api_failure();
  return t;
}

// Whole days, the remaining seconds and microseconds (nanoseconds below a
// microsecond are dropped).
template <class R, class P>
requires std::integral<R> PyObject* to_py(std::chrono::duration<R, P> d) {
  using namespace std::chrono;
  auto secs = floor<seconds>(d);
  auto rest = duration_cast<microseconds>(d - secs);
  long long s = secs.count();
  long long days = s / 86400, rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  return detail::new_timedelta(days, static_cast<int>(rem), static_cast<int>(rest.count()));
}

// ---- results -----------------------------------------------------------------------

template <class T>
struct IsQELMResult : std::false_type {};
template <class T>
struct IsQELMResult<QELMResult<T>> : std::true_type {};
template <class T>
struct IsPyResult : std::false_type {};
template <class T>
struct IsPyResult<PyResult<T>> : std::true_type {};

// Converts what a body returned: void is None; a QELMError becomes
// RuntimeError; a PyResult error is already raised; PyObject* is a new reference.
template <class R>
PyObject* result_to_py(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsQELMResult<D>::value) {
    if (!r) return (qelm_error_to_py_err(r.error()), nullptr);
    if constexpr (std::is_void_v<typename D::value_type>)
      return none();
    else
      return result_to_py(std::move(*r));
  } else if constexpr (IsPyResult<D>::value) {
    if (!r) return nullptr;
    if constexpr (std::is_void_v<typename D::value_type>)
      return none();
    else
      return result_to_py(std::move(*r));
  } else if constexpr (std::is_same_v<D, PyObject*>) {
    return r;
  } else if constexpr (std::is_lvalue_reference_v<R>) {
    return to_py(static_cast<const D&>(r));
  } else {
    return to_py(std::move(r));
  }
}

}  // namespace qelm::py
