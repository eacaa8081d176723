// Python classes of validation: errors, results, severities, the builder,
// the runner, the schema validator, the ready-made validations and the two
// sanitising placeholders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/bind.hpp"
#include "validation/module.hpp"
#include "validation/result.hpp"
#include "validation/schema.hpp"
#include "validation/validator.hpp"

namespace {

namespace py = qelm::py;
using qelm::QELMSchemaValidator;
using qelm::QELMValidationError;
using qelm::QELMValidationModule;
using qelm::QELMValidationResult;
using qelm::QELMValidationSeverity;
using qelm::QELMValidator;
using qelm::QELMValidatorBuilder;

// Python can pass errors to `failure` only through this one: empty texts, no value, Error.
QELMValidationError new_error() { return QELMValidationError::create("", "", ""); }

QELMValidationResult new_result(bool is_valid) {
  QELMValidationResult result = QELMValidationResult::success();
  result.is_valid = is_valid;
  return result;
}
std::string result_text(const QELMValidationResult& r) { return r.to_text(); }

QELMValidatorBuilder new_builder(std::string field_name) { return QELMValidatorBuilder(std::move(field_name)); }

QELMValidator new_runner(std::string field_name) { return QELMValidator(std::move(field_name), {}, false, false); }
QELMValidationResult run(const QELMValidator& v, std::string_view value) { return v.validate(value); }
QELMValidationResult run_optional(const QELMValidator& v, std::optional<std::string_view> value) {
  return v.validate(value);
}

py::PyResult<QELMSchemaValidator> new_schema_validator(std::string_view schema) {
  auto made = QELMSchemaValidator::create(schema);
  if (!made) return py::raise(PyExc_ValueError, made.error().text());
  return std::move(*made);
}

}  // namespace

QELM_PY_CLASS(QELMValidationError, qelm::QELMValidationError) { c.constructor<&new_error>({}); }

QELM_PY_CLASS(QELMValidationResult, qelm::QELMValidationResult) {
  c.constructor<&new_result>({"is_valid"});
  c.static_method<&QELMValidationResult::success>("success");
  c.static_method<&QELMValidationResult::failure>("failure", {"errors"});
  c.str<&result_text>();
}

QELM_PY_CLASS(QELMValidationSeverity, qelm::QELMValidationSeverity) {
  c.enum_values({{"Error", QELMValidationSeverity::Error},
                 {"Warning", QELMValidationSeverity::Warning},
                 {"Info", QELMValidationSeverity::Info},
                 {"Critical", QELMValidationSeverity::Critical}});
}

QELM_PY_CLASS(QELMValidatorBuilder, qelm::QELMValidatorBuilder) {
  using B = QELMValidatorBuilder;
  c.constructor<&new_builder>({"field_name"});
  c.method<&B::set_nullable>("set_nullable", {"nullable"});
  c.method<&B::set_optional>("set_optional", {"optional"});
  c.method<&B::add_not_empty>("add_not_empty");
  c.method<&B::add_email>("add_email");
  c.method<&B::add_url>("add_url");
  c.method<&B::add_ip>("add_ip");
  c.method<&B::add_uuid>("add_uuid");
  c.method<&B::add_base64>("add_base64");
  c.method<&B::add_min_length>("add_min_length", {"min"});
  c.method<&B::add_max_length>("add_max_length", {"max"});
  c.method<&B::add_min_value>("add_min_value", {"min"});
  c.method<&B::add_max_value>("add_max_value", {"max"});
  c.method<&B::add_range>("add_range", {"min", "max"});
  c.method<&B::add_alphanumeric>("add_alphanumeric");
  c.method<&B::add_numeric>("add_numeric");
  c.method<&B::add_contains>("add_contains", {"substring"});
}

QELM_PY_CLASS(QELMValidationRunner, qelm::QELMValidator) {
  c.constructor<&new_runner>({"field_name"});
  c.method<&run>("validate", {"value"});
  c.method<&run_optional>("validate_optional", {"value"});
}

QELM_PY_CLASS(QELMSanitizer, qelm::QELMSanitizer) {}

QELM_PY_CLASS(QELMSanitizationConfig, qelm::QELMSanitizationConfig) {}

QELM_PY_CLASS(QELMSchemaValidator, qelm::QELMSchemaValidator) {
  c.constructor<&new_schema_validator>({"schema"});
  c.method<&QELMSchemaValidator::validate_json>("validate_json", {"data"});
}

QELM_PY_CLASS(QELMValidationModule, qelm::QELMValidationModule) {
  using M = QELMValidationModule;
  c.static_method<&M::validate_email>("validate_email", {"value"});
  c.static_method<&M::validate_username>("validate_username", {"value"});
  c.static_method<&M::validate_password>("validate_password", {"value"});
  c.static_method<&M::validate_url>("validate_url", {"value"});
  c.static_method<&M::validate_ip>("validate_ip", {"value"});
  c.static_method<&M::validate_not_empty>("validate_not_empty", {"field_name", "value"});
  c.static_method<&M::validate_length>("validate_length", {"field_name", "value", "min", "max"});
}
