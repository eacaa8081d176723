// Test extension: validators, ready-made validations and schemas whose
// outcomes expose their errors as tuples (field, message, code, severity
// number, value), with the same declarations as qelm's classes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/validation_classes.hpp"

namespace py = qelm::py;

namespace {

using qelm::QELMValidationError;
using qelm::QELMValidationResult;

// Returns a new list with one tuple per error, or null with a Python exception set. An empty
// vector gives an empty list.
PyObject* entries(const std::vector<QELMValidationError>& list) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(list.size()));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    // The last element tells only whether the error has a value: True if it has, None if not,
    // never the value itself. "O" adds a reference to that shared constant, so none has to be
    // taken beforehand. The explicit lengths keep text with embedded null characters whole.
    PyObject* item =
        Py_BuildValue("(s#s#s#iO)", e.field.data(), static_cast<Py_ssize_t>(e.field.size()), e.message.data(),
                      static_cast<Py_ssize_t>(e.message.size()), e.code.data(), static_cast<Py_ssize_t>(e.code.size()),
                      static_cast<int>(e.severity), e.value ? Py_True : Py_None);
    // The tuples stored so far belong to the list and are freed with it.
    if (!item) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

bool is_valid(const QELMValidationResult& r) { return r.is_valid; }
PyObject* errors(const QELMValidationResult& r) { return entries(r.errors); }
PyObject* warnings(const QELMValidationResult& r) { return entries(r.warnings); }
std::string text(const QELMValidationResult& r) { return r.to_text(); }

qelm::QELMValidatorBuilder new_builder(std::string field_name) {
  return qelm::QELMValidatorBuilder(std::move(field_name));
}
// Builds a validator from a copy of the builder and runs it.
QELMValidationResult validate(const qelm::QELMValidatorBuilder& b, std::optional<std::string_view> value) {
  // The builder is const here, and building from a copy lets Python extend the same Builder and
  // validate with it again. A value of None arrives as an empty optional, distinct from an empty
  // string.
  return qelm::QELMValidatorBuilder(b).build().validate(value);
}

}  // namespace

QELM_PY_CLASS(Outcome, qelm::QELMValidationResult) {
  c.getter<&is_valid>("is_valid");
  // Each access to errors or warnings builds a fresh list, so changing that list in Python leaves
  // the outcome as it was.
  c.getter<&errors>("errors");
  c.getter<&warnings>("warnings");
  c.str<&text>();
}

QELM_PY_CLASS(Builder, qelm::QELMValidatorBuilder) {
  c.constructor<&new_builder>({"field_name"});
  qelm::pyvalidation::define_builder_methods(c);
  c.method<&validate>("validate", {"value"});
}

QELM_PY_CLASS(Ready, qelm::QELMValidationModule) { qelm::pyvalidation::define_module_functions(c); }

QELM_PY_CLASS(Schema, qelm::QELMSchemaValidator) {
  c.constructor<&qelm::pyvalidation::new_schema_validator>({"schema"});
  // Binds the member function directly, with no wrapper.
  c.method<&qelm::QELMSchemaValidator::validate_json>("validate_json", {"data"});
}

namespace {
constexpr const char* kTop[] = {"Outcome", "Builder", "Ready", "Schema"};
PyModuleDef validationtest_module = {PyModuleDef_HEAD_INIT, "qelm_validationtest", "Validation test module", 0,
                                     nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_validationtest(void) {
  static py::ExtensionModule module(validationtest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
