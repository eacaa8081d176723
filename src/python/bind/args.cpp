// Matching a call's arguments against a parameter list.

#include <cstring>

#include "python/bind/types.hpp"

namespace qelm::py {

ArgSpec::ArgSpec(std::string class_name, std::string func_name, std::span<const char* const> params) {
  full_name = class_name.empty() ? func_name + "()" : class_name + "." + func_name + "()";
// GCC 12 reports a -Wrestrict false positive in the inlined string assignment.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  signature = "(";
#pragma GCC diagnostic pop
  bool optional_seen = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::string_view item = params[i];
    const auto eq = item.find('=');
    const std::string name(item.substr(0, eq));
    if (eq == std::string_view::npos) {
      if (optional_seen) panic(full_name + ": required parameter '" + name + "' after an optional one");
      ++required;
    } else {
      optional_seen = true;
    }
    if (i) signature += ", ";
    signature.append(item);
    names.push_back(name);
    PyObject* interned = PyUnicode_InternFromString(name.c_str());
    if (!interned) api_failure();
    this->interned.push_back(interned);  // kept for the process
  }
  signature += ")";
}

namespace {

std::unexpected<PyErrSet> too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (spec.required == spec.names.size())
    return (PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", spec.full_name.c_str(),
                         spec.names.size(), given, verb),
            error_set());
  return (PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                       spec.full_name.c_str(), spec.required, spec.names.size(), given, verb),
          error_set());
}

// Index of the parameter named `key`, or -1.
Py_ssize_t find_param(const ArgSpec& spec, PyObject* key) {
  const std::size_t n = spec.interned.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (spec.interned[i] == key) return static_cast<Py_ssize_t>(i);
  }
  if (!PyUnicode_Check(key)) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (PyUnicode_Compare(spec.interned[i], key) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// A keyword value for the parameter named `key`; false with TypeError raised.
bool place_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, PyObject** slots) {
  const Py_ssize_t i = find_param(spec, key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", spec.full_name.c_str(), key);
    return false;
  }
  if (slots[i]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", spec.full_name.c_str(), key);
    return false;
  }
  slots[i] = value;
  return true;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
bool check_missing(const ArgSpec& spec, PyObject* const* slots) {
  std::vector<const std::string*> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (!slots[i]) missing.push_back(&spec.names[i]);
  }
  if (missing.empty()) return true;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) {
      if (missing.size() > 2) list += ",";
      list += i + 1 == missing.size() ? " and " : " ";
    }
    list += "'" + *missing[i] + "'";
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", spec.full_name.c_str(), missing.size(),
               missing.size() == 1 ? "argument" : "arguments", list.c_str());
  return false;
}

}  // namespace

bool parse_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const auto n = static_cast<Py_ssize_t>(spec.names.size());
  if (nargs > n) return (too_many_positional(spec, nargs), false);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  for (Py_ssize_t i = nargs; i < n; ++i) slots[i] = nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  if (static_cast<std::size_t>(nargs) >= spec.required && !kwnames) return true;
  return check_missing(spec, slots);
}

bool parse_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const auto n = static_cast<Py_ssize_t>(spec.names.size());
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > n) return (too_many_positional(spec, nargs), false);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  for (Py_ssize_t i = nargs; i < n; ++i) slots[i] = nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_missing(spec, slots);
}

}  // namespace qelm::py
