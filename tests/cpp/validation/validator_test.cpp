/*
 * Exercises field validators built from rules, the result object that gathers their findings, and
 * the ready-made checks for common inputs. A builder collects rules and flags, `build()` turns it
 * into a validator, and `validate()` returns a result with separate error and warning lists. The
 * tests compare lists of codes in order, so both the content and the sequence of findings are
 * pinned. Messages and the one-line text form are checked as exact strings, so a change of wording
 * in the validators has to be matched here.
 */
#include "validation/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validation/module.hpp"

namespace qelm {
namespace {

using Sev = QELMValidationSeverity;

// Keeps the order of `errors`, so a comparison with a literal list also fails when findings are
// merely reordered.
std::vector<std::string> codes(const std::vector<QELMValidationError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.code);
  return out;
}

// Field and message are fixed fillers; code and severity are overwritten after `create()`, so the
// sorting tests can tell entries apart by code alone.
QELMValidationError entry(std::string code, Sev severity) {
  auto e = QELMValidationError::create("f", "m", "");
  e.code = std::move(code);
  e.severity = severity;
  return e;
}

TEST(Validator, AbsentValueIsRequiredUnlessNullableOrOptional) {
  const auto plain = QELMValidatorBuilder("age").build();
  const auto r = plain.validate(std::nullopt);
  EXPECT_FALSE(r.is_valid);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], QELMValidationError::create("age", "Value is required", "REQUIRED"));
  EXPECT_TRUE(r.warnings.empty());
  // An empty string is a present value: with no rules added nothing rejects it, unlike
  // `std::nullopt` above.
  EXPECT_TRUE(plain.validate("").is_valid);

  // Each flag is set alone, which shows that either one is enough to accept an absent value.
  for (const auto& [nullable, optional] : {std::pair{true, false}, std::pair{false, true}}) {
    QELMValidatorBuilder b("age");
    b.set_nullable(nullable);
    b.set_optional(optional);
    EXPECT_TRUE(std::move(b).build().validate(std::nullopt).is_valid);
  }
}

TEST(Validator, EveryRuleRunsOnAPresentValueUnderTheFieldName) {
  QELMValidatorBuilder b = QELMValidatorBuilder("username").not_empty().min_length(3).max_length(32).alphanumeric();
  // Nullable excuses only an absent value; the empty string below still goes through the rules.
  b.set_nullable(true);
  const auto v = std::move(b).build();
  EXPECT_TRUE(v.nullable());
  EXPECT_FALSE(v.optional());
  ASSERT_EQ(v.rules().size(), 4u);
  EXPECT_EQ(v.rules()[1]->name(), "MinLength");
  const auto r = v.validate("");
  EXPECT_FALSE(r.is_valid);
  // Three of the four rules fail on "": a failure does not stop the later ones, and only the
  // 32-character maximum is met.
  EXPECT_EQ(codes(r.errors), (std::vector<std::string>{"NOT_EMPTY", "MIN_LENGTH", "ALPHANUMERIC"}));
  for (const auto& e : r.errors) EXPECT_EQ(e.field, "username");
  EXPECT_EQ(r.errors[1].message, "Value must be at least 3 characters");

  // Rules are not deduplicated: "ab" has 2 characters, under the minimum of 3, so the same rule
  // added twice reports two equal errors.
  QELMValidatorBuilder twice("code");
  twice.add_min_length(3);
  twice.add_min_length(3);
  const auto two = std::move(twice).build().validate("ab");
  ASSERT_EQ(two.errors.size(), 2u);
  EXPECT_EQ(two.errors[0], two.errors[1]);
}

TEST(ValidationResult, FailureAndAddErrorSortBySeverity) {
  // Error and Critical go to `errors`, Warning and Info to `warnings`, each list keeping the input
  // order although the severities are interleaved.
  const auto r = QELMValidationResult::failure(
      {entry("E1", Sev::Error), entry("W", Sev::Warning), entry("I", Sev::Info), entry("E2", Sev::Critical)});
  EXPECT_FALSE(r.is_valid);
  EXPECT_EQ(codes(r.errors), (std::vector<std::string>{"E1", "E2"}));
  EXPECT_EQ(codes(r.warnings), (std::vector<std::string>{"W", "I"}));

  // Validity follows from the errors alone, so an empty list, or one holding just warnings, gives
  // a valid result.
  EXPECT_TRUE(QELMValidationResult::failure({}).is_valid);
  const auto warnings_only = QELMValidationResult::failure({entry("W1", Sev::Warning), entry("W2", Sev::Warning)});
  EXPECT_TRUE(warnings_only.is_valid);
  EXPECT_EQ(codes(warnings_only.warnings), (std::vector<std::string>{"W1", "W2"}));

  auto added = QELMValidationResult::success();
  added.add_error(entry("W", Sev::Warning));
  added.add_error(entry("I", Sev::Info));
  EXPECT_TRUE(added.is_valid);
  // The first entry of error rank turns the result invalid; the warnings added earlier stay where
  // they are.
  added.add_error(entry("C", Sev::Critical));
  EXPECT_FALSE(added.is_valid);
  EXPECT_EQ(codes(added.warnings), (std::vector<std::string>{"W", "I"}));
  EXPECT_EQ(codes(added.errors), (std::vector<std::string>{"C"}));
}

TEST(ValidationModule, ReadyMadeValidations) {
  using M = QELMValidationModule;
  // Passing rows leave `field` empty, since with no errors there is nothing to compare it with.
  // Whitespace counts as empty: seven spaces break both password rules, eight meet the length and
  // fail only NOT_EMPTY. The last row has a minimum above its maximum, so four characters are
  // under 5 and over 2 at once.
  const struct {
    QELMValidationResult result;
    std::string field;
    std::vector<std::string> codes;
  } rows[] = {
      {M::validate_email(std::string(244, 'a') + "@example.com"), "email", {"MAX_LENGTH"}},
      {M::validate_email("no-at-sign"), "email", {"EMAIL"}},
      {M::validate_email("a@example.com"), "", {}},
      {M::validate_username(""), "username", {"NOT_EMPTY", "MIN_LENGTH", "ALPHANUMERIC"}},
      {M::validate_username("ab"), "username", {"MIN_LENGTH"}},
      {M::validate_username("user_1"), "username", {"ALPHANUMERIC"}},
      {M::validate_username(std::string(33, 'a')), "username", {"MAX_LENGTH"}},
      {M::validate_password("       "), "password", {"NOT_EMPTY", "MIN_LENGTH"}},
      {M::validate_password("        "), "password", {"NOT_EMPTY"}},
      {M::validate_password("éééééééé"), "", {}},
      {M::validate_url(""), "url", {"URL"}},
      {M::validate_ip("300.1.1.1"), "ip", {"IP_ADDRESS_RANGE"}},
      {M::validate_not_empty("title", "  "), "title", {"NOT_EMPTY"}},
      {M::validate_length("code", "abcd", 5, 2), "code", {"MIN_LENGTH", "MAX_LENGTH"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(codes(r.result.errors), r.codes) << r.field;
    EXPECT_EQ(r.result.is_valid, r.codes.empty());
    for (const auto& e : r.result.errors) EXPECT_EQ(e.field, r.field);
  }
  // 244 letters plus the 12 characters of "@example.com" make 256, one past the limit.
  EXPECT_EQ(M::validate_email(std::string(244, 'a') + "@example.com").errors[0].message,
            "Value must be at most 255 characters");
  EXPECT_EQ(M::validate_url("").errors[0].message, "Invalid URL format");
  EXPECT_EQ(M::validate_ip("300.1.1.1").errors[0].message, "IP address octet out of range");
}

TEST(ValidationResult, Text) {
  EXPECT_EQ(QELMValidationResult::success().to_text(), "Validation passed");
  EXPECT_EQ(QELMValidationModule::validate_username("ab").to_text(),
            "Validation failed with 1 error(s): username: Value must be at least 3 characters");
  // Invalid without any error can only be set by hand here; the text then counts 0 and ends after
  // the colon and space.
  QELMValidationResult invalid;
  invalid.is_valid = false;
  EXPECT_EQ(invalid.to_text(), "Validation failed with 0 error(s): ");
  auto with_warning = QELMValidationModule::validate_username("");
  // The warning is neither counted nor printed: the text still reports the three errors, joined by
  // commas.
  with_warning.add_error(entry("W", Sev::Warning));
  EXPECT_EQ(with_warning.to_text(),
            "Validation failed with 3 error(s): username: Value cannot be empty, username: Value must be at least 3 "
            "characters, username: Value must contain only alphanumeric characters");
}

}  // namespace
}  // namespace qelm
