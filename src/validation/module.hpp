#pragma once
// Ready-made validations of common fields, and the sanitising placeholders.

#include <cstdint>
#include <string_view>

#include "validation/result.hpp"

namespace qelm {

struct QELMValidationModule {
  static QELMValidationResult validate_email(std::string_view value);     // "email": Email, MaxLength 255
  static QELMValidationResult validate_username(std::string_view value);  // NotEmpty, MinLength 3, MaxLength 32,
                                                                          // Alphanumeric
  static QELMValidationResult validate_password(std::string_view value);  // NotEmpty, MinLength 8
  static QELMValidationResult validate_url(std::string_view value);       // Url
  static QELMValidationResult validate_ip(std::string_view value);        // IpAddress
  static QELMValidationResult validate_not_empty(std::string_view field_name, std::string_view value);
  static QELMValidationResult validate_length(std::string_view field_name, std::string_view value, std::uint64_t min,
                                              std::uint64_t max);
};

// Sanitising is not offered: these hold nothing and nothing uses them.
struct QELMSanitizer {};
struct QELMSanitizationConfig {};

}  // namespace qelm
