/*
 * Checks common fields by building a QELMValidator from a set of rules and running it on the
 * value. The fixed-rule functions keep their validator in a local static, which C++ initialises
 * once even when threads make the first call together; the last two functions take the field name
 * from the caller and build a validator for each call.
 */
#include "validation/module.hpp"

#include <string>

#include "validation/validator.hpp"

namespace qelm {

// The validators of fixed rules are built once: they are immutable and their
// rules shareable, so every call sees the same validator a fresh build gives.
QELMValidationResult QELMValidationModule::validate_email(std::string_view value) {
  static const QELMValidator validator = QELMValidatorBuilder("email").email().max_length(255).build();
  return validator.validate(value);
}

QELMValidationResult QELMValidationModule::validate_username(std::string_view value) {
  static const QELMValidator validator =
      QELMValidatorBuilder("username").not_empty().min_length(3).max_length(32).alphanumeric().build();
  return validator.validate(value);
}

QELMValidationResult QELMValidationModule::validate_password(std::string_view value) {
  static const QELMValidator validator = QELMValidatorBuilder("password").not_empty().min_length(8).build();
  return validator.validate(value);
}

QELMValidationResult QELMValidationModule::validate_url(std::string_view value) {
  // The lambda keeps the named builder and its steps inside the one-time initialisation of the
  // static.
  static const QELMValidator validator = [] {
    QELMValidatorBuilder builder("url");
    builder.add_url();
    return std::move(builder).build();
  }();
  return validator.validate(value);
}

QELMValidationResult QELMValidationModule::validate_ip(std::string_view value) {
  static const QELMValidator validator = [] {
    QELMValidatorBuilder builder("ip");
    builder.add_ip();
    return std::move(builder).build();
  }();
  return validator.validate(value);
}

QELMValidationResult QELMValidationModule::validate_not_empty(std::string_view field_name, std::string_view value) {
  // A static validator would keep the field name of the first call, so this one is built anew.
  return QELMValidatorBuilder(std::string(field_name)).not_empty().build().validate(value);
}

QELMValidationResult QELMValidationModule::validate_length(std::string_view field_name, std::string_view value,
                                                           std::uint64_t min, std::uint64_t max) {
  // Nothing here compares min with max; both go to the rules as given.
  return QELMValidatorBuilder(std::string(field_name)).min_length(min).max_length(max).build().validate(value);
}

}  // namespace qelm
