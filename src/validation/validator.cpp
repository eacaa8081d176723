/*
 * Runs a field's rules over a present value and gathers all their errors; an absent value is
 * settled by the two flags alone.
 */
#include "validation/validator.hpp"

namespace qelm {

QELMValidationResult QELMValidator::validate(std::optional<std::string_view> value) const {
  if (!value) {
    if (optional_ || nullable_) return QELMValidationResult::success();
    return QELMValidationResult::failure({QELMValidationError::create(field_name_, kRequiredMessage, kRequiredCode)});
  }
  std::vector<QELMValidationError> errors;
  for (const auto& rule : rules_) {
    if (auto error = rule->check(*value)) {
      // The error is filed under this validator's field, whatever name the rule gave it.
      error->field = field_name_;
      errors.push_back(std::move(*error));
    }
  }
  if (errors.empty()) return QELMValidationResult::success();
  return QELMValidationResult::failure(std::move(errors));
}

}  // namespace qelm
