// JSON values as plain Python data.

#include "python/bind/json.hpp"

#include <nlohmann/json.hpp>

#include "python/bind/convert.hpp"

namespace qelm::py {

// Turns a JSON value into a new Python object by recursion: scalars go straight through to_py,
// while arrays and objects convert each child before storing it. A null from a child passes up
// through the enclosing calls.
PyObject* json_to_py(const nlohmann::ordered_json& j) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case Kind::boolean:
      return to_py(j.get<bool>());
    // Kept apart from signed integers so that 18446744073709551615 arrives whole; read as int64 it
    // would become -1.
    case Kind::number_unsigned:
      return to_py(j.get<std::uint64_t>());
    case Kind::number_integer:
      return to_py(j.get<std::int64_t>());
    case Kind::number_float:
      return to_py(j.get<double>());
    case Kind::string:
      return to_py(j.get_ref<const std::string&>());
    case Kind::array: {
      PyRef list = PyRef::steal(detail::new_list(static_cast<Py_ssize_t>(j.size())));
      Py_ssize_t i = 0;
      for (const auto& item : j) {
        PyObject* o = json_to_py(item);
        if (!o) return nullptr;
        PyList_SET_ITEM(list.get(), i++, o);
      }
      return list.take();
    }
    case Kind::object: {
      PyRef dict = PyRef::steal(detail::new_dict());
      for (const auto& [key, value] : j.items()) {
        PyObject* k = to_py(key);
        PyObject* v = json_to_py(value);
        if (!v) {
          // The key is not in the dict yet and needs its own release; the PyRef drops the dict.
          Py_DECREF(k);
          return nullptr;
        }
        if (!detail::dict_set(dict.get(), k, v)) return nullptr;
      }
      return dict.take();
    }
    default:
      return none();
  }
}

}  // namespace qelm::py
