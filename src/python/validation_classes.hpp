/*
 * Attaches the validation methods to a class builder supplied by the caller and turns a schema
 * text into a validator object. Builder methods are bound to an object that a script configures
 * step by step, whereas the ready-made validations are static and need no object. Neither template
 * registers a constructor, so the including file adds one where the class should have it.
 */
#pragma once
// Declarations shared by the validation glue and its test extension: the
// builder's methods, the ready-made validations and the schema constructor.

#include <string_view>

#include "python/bind/bind.hpp"
#include "validation/module.hpp"
#include "validation/schema.hpp"
#include "validation/validator.hpp"

namespace qelm::pyvalidation {

// Needs a builder for a class that wraps QELMValidatorBuilder, because the members are bound by
// pointer to that type.
template <class Builder>
void define_builder_methods(Builder& c) {
  using B = QELMValidatorBuilder;
  c.template method<&B::set_nullable>("set_nullable", {"nullable"});
  c.template method<&B::set_optional>("set_optional", {"optional"});
  c.template method<&B::add_not_empty>("add_not_empty");
  c.template method<&B::add_email>("add_email");
  c.template method<&B::add_url>("add_url");
  c.template method<&B::add_ip>("add_ip");
  c.template method<&B::add_uuid>("add_uuid");
  c.template method<&B::add_base64>("add_base64");
  c.template method<&B::add_min_length>("add_min_length", {"min"});
  c.template method<&B::add_max_length>("add_max_length", {"max"});
  c.template method<&B::add_min_value>("add_min_value", {"min"});
  c.template method<&B::add_max_value>("add_max_value", {"max"});
  // The names follow the C++ order, lower bound first. Scripts may pass them as keywords, so min
  // and max are part of the interface.
  c.template method<&B::add_range>("add_range", {"min", "max"});
  c.template method<&B::add_alphanumeric>("add_alphanumeric");
  c.template method<&B::add_numeric>("add_numeric");
  c.template method<&B::add_contains>("add_contains", {"substring"});
}

template <class Builder>
void define_module_functions(Builder& c) {
  using M = QELMValidationModule;
  c.template static_method<&M::validate_email>("validate_email", {"value"});
  c.template static_method<&M::validate_username>("validate_username", {"value"});
  c.template static_method<&M::validate_password>("validate_password", {"value"});
  c.template static_method<&M::validate_url>("validate_url", {"value"});
  c.template static_method<&M::validate_ip>("validate_ip", {"value"});
  // The general checks take the field name first, because unlike validate_email and its kind they
  // are not tied to one sort of field.
  c.template static_method<&M::validate_not_empty>("validate_not_empty", {"field_name", "value"});
  c.template static_method<&M::validate_length>("validate_length", {"field_name", "value", "min", "max"});
}

// ValueError "Invalid schema: <reason>".
inline py::PyResult<QELMSchemaValidator> new_schema_validator(std::string_view schema) {
  // Creation reports failure through its result, so it must be tested before the value is taken
  // out.
  auto made = QELMSchemaValidator::create(schema);
  // The error's text is used as it stands. No prefix is added here, so the wording has to come
  // from the schema code.
  if (!made) return py::raise(PyExc_ValueError, made.error().text());
  // The dereferenced result is an lvalue, so the explicit move is what avoids copying the
  // validator.
  return std::move(*made);
}

}  // namespace qelm::pyvalidation
