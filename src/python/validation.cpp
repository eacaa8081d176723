// Python classes of validation: errors, results, severities, the builder,
// the runner, the schema validator, the ready-made validations and the two
// sanitising placeholders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/validation_classes.hpp"
#include "validation/result.hpp"

namespace {

namespace py = qelm::py;
using qelm::QELMSchemaValidator;
using qelm::QELMValidationError;
using qelm::QELMValidationResult;
using qelm::QELMValidationSeverity;
using qelm::QELMValidator;
using qelm::QELMValidatorBuilder;

// Python can pass errors to `failure` only through this one: empty texts, no value, Error.
QELMValidationError new_error() { return QELMValidationError::create("", "", ""); }

QELMValidationResult new_result(bool is_valid) {
  // Starting from success() fills the other members, and then only the flag is replaced.
  // QELMValidationResult(False) is therefore a failed result to which no error has been added.
  QELMValidationResult result = QELMValidationResult::success();
  result.is_valid = is_valid;
  return result;
}
// A runner made this way knows just its field name: the second argument is empty and both flags
// are off.
QELMValidator new_runner(std::string field_name) { return QELMValidator(std::move(field_name), {}, false, false); }
// `validate` takes a str only; `validate_optional` also None.
QELMValidationResult run(const QELMValidator& v, std::string_view value) { return v.validate(value); }

}  // namespace

// Errors have no readable members in Python. A script can only make one and pass it on.
QELM_PY_CLASS(QELMValidationError, qelm::QELMValidationError) { c.constructor<&new_error>({}); }

QELM_PY_CLASS(QELMValidationResult, qelm::QELMValidationResult) {
  c.constructor<&new_result>({"is_valid"});
  c.static_method<&QELMValidationResult::success>("success");
  c.static_method<&QELMValidationResult::failure>("failure", {"errors"});
  // str(result) gives the text built by to_text.
  c.str<&QELMValidationResult::to_text>();
}

QELM_PY_CLASS(QELMValidationSeverity, qelm::QELMValidationSeverity) {
  // The order listed is no ranking, since Critical comes after Info.
  c.enum_values({{"Error", QELMValidationSeverity::Error},
                 {"Warning", QELMValidationSeverity::Warning},
                 {"Info", QELMValidationSeverity::Info},
                 {"Critical", QELMValidationSeverity::Critical}});
}

QELM_PY_CLASS(QELMValidatorBuilder, qelm::QELMValidatorBuilder) {
  c.constructor<&py::construct<QELMValidatorBuilder, std::string>>({"field_name"});
  qelm::pyvalidation::define_builder_methods(c);
}

QELM_PY_CLASS(QELMValidationRunner, qelm::QELMValidator) {
  c.constructor<&new_runner>({"field_name"});
  // The Python and C++ names cross here. Python's validate goes through run, whose string_view
  // parameter refuses None, while validate_optional is bound straight to the C++ member called
  // validate.
  c.method<&run>("validate", {"value"});
  c.method<&QELMValidator::validate>("validate_optional", {"value"});
}

// Registered by name alone, with no constructor or method, as is the configuration class below.
QELM_PY_CLASS(QELMSanitizer, qelm::QELMSanitizer) {}

QELM_PY_CLASS(QELMSanitizationConfig, qelm::QELMSanitizationConfig) {}

QELM_PY_CLASS(QELMSchemaValidator, qelm::QELMSchemaValidator) {
  // A schema that create refuses raises in the constructor, so validate_json runs only on an
  // object whose schema was accepted.
  c.constructor<&qelm::pyvalidation::new_schema_validator>({"schema"});
  c.method<&QELMSchemaValidator::validate_json>("validate_json", {"data"});
}

QELM_PY_CLASS(QELMValidationModule, qelm::QELMValidationModule) { qelm::pyvalidation::define_module_functions(c); }
