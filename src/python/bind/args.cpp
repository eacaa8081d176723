// Matching a call's arguments against a parameter list.

#include <cstring>

#include "python/bind/types.hpp"

namespace qelm::py {

namespace {

// "text" with backslashes and double quotes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // The backslash goes in before the character it protects: a"b becomes "a\"b" in the signature.
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The default's text in the signature, and its value as a new object.
std::pair<std::string, PyObject*> render_default(const Arg& a) {
  // Catches a failed object creation here, because a null default would otherwise be taken for the
  // mark of a required parameter.
  auto checked = [](PyObject* o) {
    if (!o) api_failure();
    return o;
  };
  switch (a.kind) {
    // A required parameter has no default: it leaves the switch and gets empty text and a null
    // value.
    case Arg::Kind::item:
      break;
    case Arg::Kind::none:
      return {"None", Py_NewRef(Py_None)};
    case Arg::Kind::boolean:
      return {a.boolean ? "True" : "False", Py_NewRef(a.boolean ? Py_True : Py_False)};
    case Arg::Kind::signed_int:
      return {std::to_string(a.signed_int), checked(PyLong_FromLongLong(a.signed_int))};
    case Arg::Kind::unsigned_int:
      return {std::to_string(a.unsigned_int), checked(PyLong_FromUnsignedLongLong(a.unsigned_int))};
    case Arg::Kind::floating: {
      // Format 'r' gives the shortest text that reads back as the same number, and the flag keeps
      // a decimal part, so 5 shows as 5.0. The buffer belongs to Python's allocator, hence the
      // copy and PyMem_Free.
      char* s = PyOS_double_to_string(a.floating, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!s) api_failure();
      std::string text(s);
      PyMem_Free(s);
      return {text, checked(PyFloat_FromDouble(a.floating))};
    }
    case Arg::Kind::text:
      return {quoted(a.text), checked(text_to_py(a.text))};
  }
  return {{}, nullptr};
}

std::vector<Arg> args_of(std::span<const char* const> items) { return {items.begin(), items.end()}; }

}  // namespace

// The temporary vector lives only until the delegated constructor ends, so that constructor must
// copy whatever it keeps of the list.
ArgSpec::ArgSpec(std::string class_name, std::string func_name, std::span<const char* const> params)
    : ArgSpec(std::move(class_name), std::move(func_name), args_of(params)) {}

// Fills names, defaults and interned in step, so one index serves all three. For a required "name"
// and "start" with default 0, the signature becomes "(name, start=0)", required is 1 and defaults
// holds null, then 0.
ArgSpec::ArgSpec(std::string class_name, std::string func_name, std::span<const Arg> params) {
  full_name = class_name.empty() ? func_name + "()" : class_name + "." + func_name + "()";
// GCC 12 reports a -Wrestrict false positive in the inlined string assignment.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  signature = "(";
#pragma GCC diagnostic pop
  bool optional_seen = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Arg& a = params[i];
    const std::string_view name = a.name;
    if (name.find('=') != std::string_view::npos)
      panic(full_name + ": parameter '" + std::string(name) + "': a default is given as py::arg(name, value)");
    if (i) signature += ", ";
    signature += name;
    if (a.kind == Arg::Kind::item) {
      // Required parameters must come first, since check_missing looks only at the first
      // `required` slots.
      if (optional_seen) panic(full_name + ": required parameter '" + std::string(name) + "' after an optional one");
      ++required;
      defaults.push_back(nullptr);
    } else {
      optional_seen = true;
      auto [text, value] = render_default(a);
      signature += "=" + text;
      defaults.push_back(value);  // kept for the process
    }
    // The copy also supplies the terminating NUL that the interning call needs and a string_view
    // does not promise.
    const std::string& kept = names.emplace_back(name);
    PyObject* interned_name = PyUnicode_InternFromString(kept.c_str());
    if (!interned_name) api_failure();
    interned.push_back(interned_name);  // kept for the process
  }
  signature += ")";
}

namespace {

std::unexpected<PyErrSet> too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With no optional parameters the message names one exact count; otherwise it gives the range
  // from required to all.
  if (spec.required == spec.names.size())
    return (PyErr_Format(PyExc_TypeError, kTakesPositional, spec.full_name.c_str(), spec.names.size(), given, verb),
            error_set());
  return (PyErr_Format(PyExc_TypeError, kTakesFromTo, spec.full_name.c_str(), spec.required, spec.names.size(), given,
                       verb),
          error_set());
}

// Index of the parameter named `key`, or -1.
Py_ssize_t find_param(const ArgSpec& spec, PyObject* key) {
  const std::size_t n = spec.interned.size();
  // Tries identity first: keyword names written in Python source are normally interned, so a
  // pointer match usually settles it without comparing text.
  for (std::size_t i = 0; i < n; ++i) {
    if (spec.interned[i] == key) return static_cast<Py_ssize_t>(i);
  }
  // PyUnicode_Compare needs a str, so any other key counts as an unknown name.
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
    PyErr_Format(PyExc_TypeError, kUnexpectedKeyword, spec.full_name.c_str(), key);
    return false;
  }
  // A filled slot means the parameter was already given, by position or by an earlier keyword.
  if (slots[i]) {
    PyErr_Format(PyExc_TypeError, kMultipleValues, spec.full_name.c_str(), key);
    return false;
  }
  // The slot borrows the value; the caller's arguments must keep it alive while the slots are in
  // use.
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
      // For three names, the second is preceded by a comma and a space, the third by a comma and "
      // and "; for two names there is only " and ".
      if (missing.size() > 2) list += ",";
      list += i + 1 == missing.size() ? " and " : " ";
    }
    list += "'" + *missing[i] + "'";
  }
  PyErr_Format(PyExc_TypeError, kMissingRequired, spec.full_name.c_str(), missing.size(),
               missing.size() == 1 ? "argument" : "arguments", list.c_str());
  return false;
}

}  // namespace

// The caller provides one slot per parameter. After success, a null slot stands for an omitted
// optional parameter; its default is not filled in here.
bool parse_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const auto n = static_cast<Py_ssize_t>(spec.names.size());
  if (nargs > n) return (too_many_positional(spec, nargs), false);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  // Must precede the keywords, because place_keyword takes a null slot as still free.
  for (Py_ssize_t i = nargs; i < n; ++i) slots[i] = nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in the same array: for f(1, b=2), nargs is 1 and
      // the value of b is args[1].
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  // Without keywords, enough positional values already fill every required slot, so the scan can
  // be skipped.
  if (static_cast<std::size_t>(nargs) >= spec.required && !kwnames) return true;
  return check_missing(spec, slots);
}

// The same matching for calls that bring a tuple and a dictionary; either may be null, which
// counts as empty.
bool parse_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const auto n = static_cast<Py_ssize_t>(spec.names.size());
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > n) return (too_many_positional(spec, nargs), false);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  for (Py_ssize_t i = nargs; i < n; ++i) slots[i] = nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Key and value are borrowed, and the dictionary must not change size during this loop.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_missing(spec, slots);
}

}  // namespace qelm::py
