/*
 * Collects rules for a field in a builder, then moves them into a validator that applies them. The
 * builder appends each rule as a shared pointer to const, and build() hands over the name, the
 * list and the flags. Rules run in the order they were added, which is also the order of their
 * errors.
 */
#pragma once
// Field validators: a field name, an ordered list of shared rules and two
// flags that let an absent value pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "validation/result.hpp"
#include "validation/rules.hpp"

namespace qelm {

using ValidationRulePtr = std::shared_ptr<const ValidationRule>;

// What validate() reports for an absent value when neither flag is set.
inline constexpr std::string_view kRequiredMessage = "Value is required";
inline constexpr std::string_view kRequiredCode = "REQUIRED";

// Has no setters: name, rules and flags are fixed at construction, and validate() is const.
class QELMValidator {
 public:
  QELMValidator(std::string field_name, std::vector<ValidationRulePtr> rules, bool nullable, bool optional)
      : field_name_(std::move(field_name)), rules_(std::move(rules)), nullable_(nullable), optional_(optional) {}

  // Absent: "Value is required" unless nullable or optional. Present (the
  // empty text included): every rule in order, each error under this field.
  QELMValidationResult validate(std::optional<std::string_view> value) const;

  // The references returned here and by rules() last only as long as the validator.
  const std::string& field_name() const { return field_name_; }
  const std::vector<ValidationRulePtr>& rules() const { return rules_; }
  bool nullable() const { return nullable_; }
  bool optional() const { return optional_; }

 private:
  std::string field_name_;
  std::vector<ValidationRulePtr> rules_;
  bool nullable_;
  bool optional_;
};

// The set_ and add_ methods change the builder in place; the chaining forms need an rvalue and
// return a builder moved from it, so the old one must not be used afterwards.
class QELMValidatorBuilder {
 public:
  explicit QELMValidatorBuilder(std::string field_name) : field_name_(std::move(field_name)) {}

  void set_nullable(bool nullable) { nullable_ = nullable; }
  void set_optional(bool optional) { optional_ = optional; }
  // Nothing looks for duplicates: a rule added twice runs twice and can report its error twice.
  void add_not_empty() { add(std::make_shared<rules::NotEmpty>()); }
  void add_email() { add(std::make_shared<rules::Email>()); }
  void add_url() { add(std::make_shared<rules::Url>()); }
  void add_ip() { add(std::make_shared<rules::IpAddress>()); }
  void add_uuid() { add(std::make_shared<rules::Uuid>()); }
  void add_base64() { add(std::make_shared<rules::Base64>()); }
  void add_min_length(std::uint64_t min) { add(std::make_shared<rules::MinLength>(min)); }
  void add_max_length(std::uint64_t max) { add(std::make_shared<rules::MaxLength>(max)); }
  void add_min_value(std::int64_t min) { add(std::make_shared<rules::MinValue>(min)); }
  void add_max_value(std::int64_t max) { add(std::make_shared<rules::MaxValue>(max)); }
  void add_range(std::int64_t min, std::int64_t max) { add(std::make_shared<rules::Range>(min, max)); }
  void add_alphanumeric() { add(std::make_shared<rules::Alphanumeric>()); }
  void add_numeric() { add(std::make_shared<rules::Numeric>()); }
  void add_contains(std::string substring) { add(std::make_shared<rules::Contains>(std::move(substring))); }

  // Chaining forms.
  QELMValidatorBuilder not_empty() && { return (add_not_empty(), std::move(*this)); }
  // The comma operator runs the add first, so the builder moved out already holds the new rule.
  QELMValidatorBuilder email() && { return (add_email(), std::move(*this)); }
  QELMValidatorBuilder min_length(std::uint64_t min) && { return (add_min_length(min), std::move(*this)); }
  QELMValidatorBuilder max_length(std::uint64_t max) && { return (add_max_length(max), std::move(*this)); }
  QELMValidatorBuilder alphanumeric() && { return (add_alphanumeric(), std::move(*this)); }

  // Moves the name and the rules out, so a builder gives one validator; a named builder needs
  // std::move to call it.
  QELMValidator build() && { return QELMValidator(std::move(field_name_), std::move(rules_), nullable_, optional_); }

  const std::string& field_name() const { return field_name_; }
  const std::vector<ValidationRulePtr>& rules() const { return rules_; }
  bool nullable() const { return nullable_; }
  bool optional() const { return optional_; }

 private:
  void add(ValidationRulePtr rule) { rules_.push_back(std::move(rule)); }

  std::string field_name_;
  std::vector<ValidationRulePtr> rules_;
  // With both flags left false, an absent value fails as required.
  bool nullable_ = false;
  bool optional_ = false;
};

}  // namespace qelm
