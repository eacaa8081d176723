#pragma once
// An extension module built from registration data: classes are added in a
// fixed order, each one whose declaration exists; submodules are attributes
// of the module only (not entered in sys.modules).

#include <span>

#include "python/bind/types.hpp"

namespace qelm::py {

struct SubmoduleLayout {
  const char* name;
  std::span<const char* const> classes;  // class keys in registration order
};

struct ModuleLayout {
  std::span<const char* const> top_level;  // class keys in registration order
  std::span<const SubmoduleLayout> submodules;
  // Refuse the import when a declared class has no place in the order (a
  // misspelt or missing name); off for modules that show only some classes.
  bool every_class_placed = true;
};

// Adds `value` to `module` under `name` and appends `name` to `__all__`.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value);
// Adds a class under its Python name; false with its creation error raised.
bool add_class_to_module(PyObject* module, TypeCell& cell);

// The state behind one PyInit_<name>: created once per process, first
// importing interpreter only.
class ExtensionModule {
 public:
  ExtensionModule(PyModuleDef& def, ModuleLayout layout) : def_(def), layout_(layout) {}
  ExtensionModule(const ExtensionModule&) = delete;
  ExtensionModule& operator=(const ExtensionModule&) = delete;

  // The body of PyInit_<name>: a new reference to the module, or null with
  // the error raised.
  PyObject* init() noexcept;

 private:
  bool fill(PyObject* module);

  PyModuleDef& def_;
  ModuleLayout layout_;
  std::atomic<std::int64_t> interpreter_{-1};
  std::mutex create_mu_;
  std::atomic<PyObject*> module_{nullptr};
};

}  // namespace qelm::py
