#include "validation/module.hpp"

#include <string>

#include "validation/validator.hpp"

namespace qelm {

QELMValidationResult QELMValidationModule::validate_email(std::string_view value) {
  return QELMValidatorBuilder("email").email().max_length(255).build().validate(value);
}

QELMValidationResult QELMValidationModule::validate_username(std::string_view value) {
  return QELMValidatorBuilder("username")
      .not_empty()
      .min_length(3)
      .max_length(32)
      .alphanumeric()
      .build()
      .validate(value);
}

QELMValidationResult QELMValidationModule::validate_password(std::string_view value) {
  return QELMValidatorBuilder("password").not_empty().min_length(8).build().validate(value);
}

QELMValidationResult QELMValidationModule::validate_url(std::string_view value) {
  QELMValidatorBuilder builder("url");
  builder.add_url();
  return std::move(builder).build().validate(value);
}

QELMValidationResult QELMValidationModule::validate_ip(std::string_view value) {
  QELMValidatorBuilder builder("ip");
  builder.add_ip();
  return std::move(builder).build().validate(value);
}

QELMValidationResult QELMValidationModule::validate_not_empty(std::string_view field_name, std::string_view value) {
  return QELMValidatorBuilder(std::string(field_name)).not_empty().build().validate(value);
}

QELMValidationResult QELMValidationModule::validate_length(std::string_view field_name, std::string_view value,
                                                           std::uint64_t min, std::uint64_t max) {
  return QELMValidatorBuilder(std::string(field_name)).min_length(min).max_length(max).build().validate(value);
}

}  // namespace qelm
