#pragma once
// Validation outcomes: severities, coded errors and results. Outcomes are
// values: nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error_text.hpp"

namespace qelm {

enum class QELMValidationSeverity : std::uint8_t { Error = 0, Warning = 1, Info = 2, Critical = 3 };

struct QELMValidationError {
  std::string field;                 // "value" from a rule, the validator's field name after validation
  std::string message;               // a sentence for people
  std::string code;                  // upper-case words joined by underscores, "MIN_LENGTH"
  std::optional<std::string> value;  // the offending value as JSON text; never set by the system
  QELMValidationSeverity severity = QELMValidationSeverity::Error;

  // No value, severity Error. The message and code are the system's own
  // words, with what they cite of a value or a schema quoted.
  static QELMValidationError create(std::string field, const ErrorText& message, Words code);
  bool operator==(const QELMValidationError&) const = default;
};

struct QELMValidationResult {
  bool is_valid = true;
  std::vector<QELMValidationError> errors;    // Error and Critical entries, in order
  std::vector<QELMValidationError> warnings;  // Warning and Info entries, in order

  static QELMValidationResult success() { return {}; }
  // Sorts `entries` by severity; valid exactly when no Error or Critical entry is among them.
  static QELMValidationResult failure(std::vector<QELMValidationError> entries);
  // Error and Critical entries make the result invalid; the others leave it as it is.
  void add_error(QELMValidationError error);

  // "Validation passed", or "Validation failed with N error(s): field: message, ...".
  std::string to_text() const;
};

}  // namespace qelm
