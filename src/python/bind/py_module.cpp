// Extension module creation and class registration.

#include "python/bind/py_module.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace qelm::py {

// Builds an extension module once per process and hands out new references to it. init compares
// interpreter versions, ties the process to the first interpreter that imports, then creates the
// module under create_mu_ and publishes it in module_ only after fill succeeds, so a failed import
// can be tried again. fill checks the registered cells against the layout before it adds classes,
// and classes and submodules alike go through add_to_module, which lists their names in __all__.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  static PyObject* all_name = PyUnicode_InternFromString("__all__");
  if (!all_name) api_failure();
  PyRef all = PyRef::steal(PyObject_GetAttr(module, all_name));
  if (!all) {
    // Only a missing __all__ is expected here; any other lookup error stays set for the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    return (raise(PyExc_TypeError, kAllNotAList), false);
  }
  if (PyList_Append(all.get(), name) < 0) api_failure();
  return PyObject_SetAttr(module, name, value) == 0;
}

bool add_class_to_module(PyObject* module, TypeCell& cell) {
  PyTypeObject* type = cell.get_or_error();
  if (!type) return false;
  PyRef name = PyRef::steal(PyUnicode_FromString(cell.name()));
  if (!name) api_failure();
  return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

namespace {

// "3.13" of "3.13.0 (main, ...)", as a C string.
struct MajorMinor {
  char text[16] = {};
  explicit MajorMinor(std::string_view version) {
    const std::size_t dot = version.find('.');
    // For "3.13.0 (main" the dot is at 1 and the scan from 2 stops at 4, so "3.13" is kept.
    // Without a dot, end is npos and the copy is capped at 15 characters, which leaves the last
    // zero as terminator.
    const std::size_t end = dot == std::string_view::npos ? dot : version.find_first_not_of("0123456789", dot + 1);
    version.substr(0, std::min(end, sizeof text - 1)).copy(text, sizeof text - 1);
  }
  bool operator==(const MajorMinor& o) const { return std::string_view(text) == std::string_view(o.text); }
};

}  // namespace

PyObject* ExtensionModule::init() noexcept {
  // Another interpreter's objects do not have the layout this module was
  // built against: refuse it before anything else of its API is called.
  // Py_GetVersion, PyErr_Format and PyExc_ImportError are the running
  // interpreter's own in every version.
  const MajorMinor built(PY_VERSION), running(Py_GetVersion());
  if (!(built == running)) {
    PyErr_Format(PyExc_ImportError, kOtherInterpreter, def_.m_name, built.text, running.text);
    return nullptr;
  }
  return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoExceptionSet.data());
      return nullptr;
    }
    std::int64_t expected = -1;
    // The first import stores its id. Later ones fail the exchange, which loads the stored id into
    // expected: with 0 stored, interpreter 0 goes on and interpreter 1 is refused.
    if (!interpreter_.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_Format(PyExc_ImportError, kNoSubinterpreters, def_.m_name);
      return nullptr;
    }
    if (PyObject* m = module_.load(std::memory_order_acquire)) return Py_NewRef(m);

    // Wait for a creation under way without the interpreter lock.
    PyThreadState* ts = PyEval_SaveThread();
    // The thread that owns this mutex needs the interpreter lock to finish, so blocking here with
    // that lock held would deadlock both.
    std::unique_lock lock(create_mu_);
    PyEval_RestoreThread(ts);
    // Another thread may have published the module during the wait.
    if (PyObject* m = module_.load(std::memory_order_acquire)) return Py_NewRef(m);

    PyObject* m = PyModule_Create2(&def_, 1013);
    if (!m) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoExceptionSet.data());
      return nullptr;
    }
    bool ok = false;
    try {
      ok = fill(m);
    } catch (...) {
      // Drops the half-filled module before entry_frame turns the exception into a Python error.
      Py_DECREF(m);
      throw;
    }
    if (!ok) {
      Py_DECREF(m);
      return nullptr;
    }
    module_.store(m, std::memory_order_release);  // kept for the process
    return Py_NewRef(m);
  });
}

bool ExtensionModule::fill(PyObject* module) {
  if (!duplicate_cell_keys().empty())
    return (raise(PyExc_ImportError, std::string(kClassKeyTwice) + duplicate_cell_keys().front()), false);
  std::set<std::string_view> placed(layout_.top_level.begin(), layout_.top_level.end());
  for (const auto& sub : layout_.submodules) placed.insert(sub.classes.begin(), sub.classes.end());
  for (const auto& [key, cell] : registered_cells()) {
    // Catches a registered class that the layout forgot. The opposite case, a layout key without a
    // cell, is skipped during registration.
    if (layout_.every_class_placed && cell->placement() == Placement::registered && !placed.contains(key))
      return (raise(PyExc_ImportError, std::string(kNoPlaceOpen) + std::string(key) + std::string(kNoPlaceClose)),
              false);
  }

  const auto& cells = registered_cells();
  auto register_all = [&](PyObject* target, std::span<const char* const> keys) {
    for (const char* key : keys) {
      auto it = cells.find(key);
      if (it == cells.end()) continue;  // not built yet
      if (!add_class_to_module(target, *it->second)) return false;
    }
    return true;
  };
  if (!register_all(module, layout_.top_level)) return false;
  for (const auto& sub : layout_.submodules) {
    PyRef name = PyRef::steal(PyUnicode_FromString(sub.name));
    if (!name) api_failure();
    PyRef submodule = PyRef::steal(PyModule_NewObject(name.get()));
    if (!submodule) return false;
    // The submodule is filled before it is attached, so a failure here leaves no partial submodule
    // on the parent.
    if (!register_all(submodule.get(), sub.classes)) return false;
    PyRef own_name = PyRef::steal(PyModule_GetNameObject(submodule.get()));
    if (!own_name || !add_to_module(module, own_name.get(), submodule.get())) return false;
  }
  return true;
}

}  // namespace qelm::py
