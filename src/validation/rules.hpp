/*
 * Defines what a text rule looks like to its users, the rules themselves, and the messages and
 * patterns their checks draw on. Users can work through the base class, where check gives the
 * verdict and name a fixed label. A rule with a parameter takes it in its constructor, keeps it as
 * given, and uses it both in the test and in the `{}` of its message, so the two agree.
 */
#pragma once
// The fourteen validation rules. A rule tests one text value: it passes, or
// returns one error with field "value" (the validator that runs it puts its
// own field name there). Rules are immutable and safe to share across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "validation/result.hpp"

namespace qelm {

class ValidationRule {
 public:
  // Virtual so that a rule owned through a base pointer is destroyed as its own class; deleting a
  // Contains that way would otherwise be undefined.
  virtual ~ValidationRule() = default;
  virtual std::optional<QELMValidationError> check(std::string_view value) const = 0;
  // Returns a view, so an override must name text that outlives the call; the rules here return
  // literals.
  virtual std::string_view name() const = 0;
};

namespace rules {

// Messages and codes.
inline constexpr std::string_view kRuleField = "value";
inline constexpr std::string_view kNotEmptyMessage = "Value cannot be empty";
// The check fills `{}` with the rule's bound; the places in a message and the arguments given
// there must stay in step.
inline constexpr std::string_view kMinLengthMessage = "Value must be at least {} characters";
inline constexpr std::string_view kMaxLengthMessage = "Value must be at most {} characters";
inline constexpr std::string_view kEmailMessage = "Invalid email format";
inline constexpr std::string_view kUrlMessage = "Invalid URL format";
inline constexpr std::string_view kIpMessage = "Invalid IP address format";
inline constexpr std::string_view kIpRangeMessage = "IP address octet out of range";
inline constexpr std::string_view kUuidMessage = "Invalid UUID format";
inline constexpr std::string_view kBase64Message = "Invalid Base64 format";
inline constexpr std::string_view kAlphanumericMessage = "Value must contain only alphanumeric characters";
inline constexpr std::string_view kNumericMessage = "Value must be a valid number";
inline constexpr std::string_view kContainsMessage = "Value must contain '{}'";
// Filled with the lower bound first, then the upper.
inline constexpr std::string_view kRangeMessage = "Value must be between {} and {}";
inline constexpr std::string_view kMaxValueMessage = "Value must be at most {}";
inline constexpr std::string_view kMinValueMessage = "Value must be at least {}";

// The patterns as compiled ("\d" is any Unicode decimal digit).
inline constexpr std::string_view kEmailPattern = R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)";
inline constexpr std::string_view kIpv4Pattern = R"(^(\p{Nd}{1,3}\.){3}\p{Nd}{1,3}$)";
// Hexadecimal digits of either case grouped 8-4-4-4-12; text with braces or without the hyphens
// does not match.
inline constexpr std::string_view kUuidPattern =
    R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)";
// At most two `=`, and only at the end; the empty text matches, since both parts may be absent.
inline constexpr std::string_view kBase64Pattern = R"(^[A-Za-z0-9+/]*={0,2}$)";
inline constexpr std::string_view kAlphanumericPattern = R"(^[a-zA-Z0-9]+$)";
// Takes "-1.5" but not "+1", "1." or ".5"; the integer rules do accept a leading plus.
inline constexpr std::string_view kNumericPattern = R"(^-?\p{Nd}+(\.\p{Nd}+)?$)";

class NotEmpty final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "NotEmpty"; }
};

// A bound of 0 lets every text pass.
class MinLength final : public ValidationRule {
 public:
  explicit MinLength(std::uint64_t min) : min_(min) {}
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "MinLength"; }

 private:
  std::uint64_t min_;
};

// A bound of 0 lets just the empty text pass.
class MaxLength final : public ValidationRule {
 public:
  explicit MaxLength(std::uint64_t max) : max_(max) {}
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "MaxLength"; }

 private:
  std::uint64_t max_;
};

class Email final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Email"; }
};

// Has no pattern here; the decision lies with validation::is_absolute_url.
class Url final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Url"; }
};

class IpAddress final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "IpAddress"; }
};

class Uuid final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Uuid"; }
};

class Base64 final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Base64"; }
};

class Alphanumeric final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Alphanumeric"; }
};

// Judges the form and converts nothing, so the number of digits has no limit here.
class Numeric final : public ValidationRule {
 public:
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Numeric"; }
};

// Compares bytes, so case matters: "Error" does not contain "error".
class Contains final : public ValidationRule {
 public:
  explicit Contains(std::string substring) : substring_(std::move(substring)) {}
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Contains"; }

 private:
  // The rule's own string, so it does not depend on the caller's staying alive.
  std::string substring_;
};

// The integer rules fail every value that is not an integer text (an optional
// sign and ASCII digits); integers beyond 64 bits compare by their sign.
class Range final : public ValidationRule {
 public:
  // With min above max no value passes.
  Range(std::int64_t min, std::int64_t max) : min_(min), max_(max) {}
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "Range"; }

 private:
  std::int64_t min_, max_;
};

// A negative integer too long for 64 bits passes whatever the bound: "-99999999999999999999" is
// one.
class MaxValue final : public ValidationRule {
 public:
  explicit MaxValue(std::int64_t max) : max_(max) {}
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "MaxValue"; }

 private:
  std::int64_t max_;
};

class MinValue final : public ValidationRule {
 public:
  explicit MinValue(std::int64_t min) : min_(min) {}
  std::optional<QELMValidationError> check(std::string_view value) const override;
  std::string_view name() const override { return "MinValue"; }

 private:
  std::int64_t min_;
};

}  // namespace rules
}  // namespace qelm
