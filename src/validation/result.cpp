/*
 * Builds validation results by sorting entries by severity. add_error is the one place here that
 * files an entry and clears is_valid, and failure sends its list through it, so a list of warnings
 * alone, or an empty one, still gives a valid result.
 */
#include "validation/result.hpp"

#include <fmt/format.h>

namespace qelm {
namespace {

bool is_error(QELMValidationSeverity s) {
  return s == QELMValidationSeverity::Error || s == QELMValidationSeverity::Critical;
}

}  // namespace

QELMValidationError QELMValidationError::create(std::string field, const ErrorText& message, Words code) {
  return QELMValidationError{std::move(field), message.str(), std::string(code.view()), std::nullopt,
                             QELMValidationSeverity::Error};
}

QELMValidationResult QELMValidationResult::failure(std::vector<QELMValidationError> entries) {
  QELMValidationResult result;
  for (auto& e : entries) result.add_error(std::move(e));
  return result;
}

void QELMValidationResult::add_error(QELMValidationError error) {
  if (is_error(error.severity)) {
    is_valid = false;
    errors.push_back(std::move(error));
  } else {
    warnings.push_back(std::move(error));
  }
}

// Warnings are left out of the text. Two errors read as: Validation failed with 2 error(s): name:
// too short, email: malformed.
std::string QELMValidationResult::to_text() const {
  if (is_valid) return "Validation passed";
  std::string out = fmt::format("Validation failed with {} error(s): ", errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += errors[i].field;
    out += ": ";
    out += errors[i].message;
  }
  return out;
}

}  // namespace qelm
