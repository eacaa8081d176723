#include "validation/rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qelm {
namespace {

using namespace rules;

struct Case {
  std::shared_ptr<const ValidationRule> rule;
  std::string value;
  const char* message;  // nullptr: passes
  const char* code = nullptr;
};

template <class R, class... A>
std::shared_ptr<const ValidationRule> make(A... a) {
  return std::make_shared<R>(a...);
}

// First in this binary (gtest runs in declaration order): sixteen threads
// meet each pattern's first compilation.
TEST(ValidationRulesConcurrency, FreshRulesFromSixteenThreads) {
  const struct {
    std::shared_ptr<const ValidationRule> rule;
    std::string value;
    bool passes;
  } checks[] = {
      {make<Email>(), "a@example.com", true},
      {make<Email>(), "a@example", false},
      {make<Uuid>(), "abcdef01-ABCD-4ef0-a1b2-c3d4e5f6a7b8", true},
      {make<Numeric>(), "1.5", true},
      {make<IpAddress>(), "10.0.0.256", false},
      {make<Alphanumeric>(), "abc1", true},
      {make<Base64>(), "YQ==", true},
  };
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        for (const auto& c : checks) {
          if (!c.rule->check(c.value) != c.passes) ++wrong;
        }
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ValidationRules, Table) {
  const auto not_empty = make<NotEmpty>();
  const auto email = make<Email>();
  const auto uuid = make<Uuid>();
  const auto base64 = make<Base64>();
  const auto alnum = make<Alphanumeric>();
  const auto numeric = make<Numeric>();
  const auto ip = make<IpAddress>();
  const auto range = make<Range>(1, 10);
  const auto reversed = make<Range>(10, 1);
  const char* const kEmpty = "Value cannot be empty";
  const char* const kEmail = "Invalid email format";
  const char* const kRange = "Value must be between 1 and 10";
  const Case cases[] = {
      {not_empty, "", kEmpty, "NOT_EMPTY"},
      {not_empty, "  \t\n", kEmpty, "NOT_EMPTY"},
      {not_empty, "\u3000", kEmpty, "NOT_EMPTY"},
      {not_empty, " a ", nullptr},
      {not_empty, "\u200B", nullptr},  // zero width space is not white space
      {make<MinLength>(3), "ab", "Value must be at least 3 characters", "MIN_LENGTH"},
      {make<MinLength>(5), "ééé", nullptr},  // six bytes
      {make<MaxLength>(5), "ééé", "Value must be at most 5 characters", "MAX_LENGTH"},
      {make<MinLength>(0), "", nullptr},
      {make<MaxLength>(0), "", nullptr},
      {make<MaxLength>(0), "a", "Value must be at most 0 characters", "MAX_LENGTH"},
      {email, "first.last+tag@example.io", nullptr},
      {email, "a@b..example.com", nullptr},
      {email, "a@example.c", kEmail, "EMAIL"},
      {email, "a@localhost", kEmail, "EMAIL"},
      {email, "@example.com", kEmail, "EMAIL"},
      {email, "a b@example.com", kEmail, "EMAIL"},
      {email, "a@example.com\n", kEmail, "EMAIL"},  // "$" is the very end
      {uuid, "abcdef01-ABCD-4ef0-a1b2-c3d4e5f6a7b8", nullptr},
      {uuid, "{abcdef01-ABCD-4ef0-a1b2-c3d4e5f6a7b8}", "Invalid UUID format", "UUID"},
      {uuid, "abcdef01ABCD4ef0a1b2c3d4e5f6a7b8", "Invalid UUID format", "UUID"},
      {base64, "", nullptr},
      {base64, "abc", nullptr},
      {base64, "YQ==", nullptr},
      {base64, "YQ===", "Invalid Base64 format", "BASE64"},
      {base64, "ab-_", "Invalid Base64 format", "BASE64"},
      {alnum, "", "Value must contain only alphanumeric characters", "ALPHANUMERIC"},
      {alnum, "Xy70", nullptr},
      {alnum, "Xy_70", "Value must contain only alphanumeric characters", "ALPHANUMERIC"},
      {alnum, "héllo", "Value must contain only alphanumeric characters", "ALPHANUMERIC"},
      {numeric, "-12.50", nullptr},
      {numeric, "007", nullptr},
      {numeric, "\u0663", nullptr},  // ARABIC-INDIC DIGIT THREE
      {numeric, "+5", "Value must be a valid number", "NUMERIC"},
      {numeric, "5.", "Value must be a valid number", "NUMERIC"},
      {numeric, ".5", "Value must be a valid number", "NUMERIC"},
      {numeric, "1e3", "Value must be a valid number", "NUMERIC"},
      {numeric, " 5", "Value must be a valid number", "NUMERIC"},
      {ip, "192.168.0.1", nullptr},
      {ip, "0.0.0.0", nullptr},
      {ip, "256.1.1.1", "IP address octet out of range", "IP_ADDRESS_RANGE"},
      {ip, "256.010.0.1", "IP address octet out of range", "IP_ADDRESS_RANGE"},
      // Forms that network software reads in more than one way, or not at all.
      {ip, "010.0.0.255", "Invalid IP address format", "IP_ADDRESS"},  // 8.0.0.255 to inet_aton
      {ip, "0300.0.0.1", "Invalid IP address format", "IP_ADDRESS"},
      {ip, "1.2.3.04", "Invalid IP address format", "IP_ADDRESS"},
      {ip, "00.1.1.1", "Invalid IP address format", "IP_ADDRESS"},
      {ip, "1.2.3.\u0663\u0660\u0660", "Invalid IP address format", "IP_ADDRESS"},  // Arabic-Indic digits
      {ip, "1.2.3.\u0662\u0665\u0665", "Invalid IP address format", "IP_ADDRESS"},
      {ip, "1.2.3.\uff11", "Invalid IP address format", "IP_ADDRESS"},  // fullwidth one
      {ip, "1.2.3", "Invalid IP address format", "IP_ADDRESS"},
      {ip, "1.2.3.4.5", "Invalid IP address format", "IP_ADDRESS"},
      {ip, "::1", "Invalid IP address format", "IP_ADDRESS"},
      {make<Contains>("#"), "a#b", nullptr},
      {make<Contains>("#"), "ab", "Value must contain '#'", "CONTAINS"},
      {make<Contains>(""), "", nullptr},
      // The substring is quoted as outside text is: escaped, in at most 256 bytes.
      {make<Contains>("\x1b[31m\n"), "ab", "Value must contain '\\x1b[31m\\n'", "CONTAINS"},
      {range, "0", kRange, "RANGE"},
      {range, "10", nullptr},
      {range, "+7", nullptr},
      {range, "007", nullptr},
      {range, "-0", kRange, "RANGE"},
      // Not an integer text: fails closed.
      {range, "", kRange, "RANGE"},
      {range, " 5", kRange, "RANGE"},
      {range, "5.5", kRange, "RANGE"},
      {range, "abc", kRange, "RANGE"},
      {range, "+", kRange, "RANGE"},
      {range, "--5", kRange, "RANGE"},
      {range, "\u0665", kRange, "RANGE"},
      {range, "99999999999999999999", kRange, "RANGE"},
      {reversed, "5", "Value must be between 10 and 1", "RANGE"},
      {reversed, "x", "Value must be between 10 and 1", "RANGE"},
      {make<MaxValue>(-5), "-4", "Value must be at most -5", "MAX_VALUE"},
      {make<MaxValue>(-5), "-9223372036854775808", nullptr},
      {make<MaxValue>(10), "99999999999999999999", "Value must be at most 10", "MAX_VALUE"},
      {make<MaxValue>(10), "-99999999999999999999", nullptr},
      {make<MaxValue>(10), "5.5", "Value must be at most 10", "MAX_VALUE"},
      {make<MinValue>(0), "-1", "Value must be at least 0", "MIN_VALUE"},
      {make<MinValue>(0), "99999999999999999999", nullptr},
      {make<MinValue>(0), "-99999999999999999999", "Value must be at least 0", "MIN_VALUE"},
      {make<MinValue>(0), "", "Value must be at least 0", "MIN_VALUE"},
  };
  for (const auto& c : cases) {
    const auto error = c.rule->check(c.value);
    SCOPED_TRACE(std::string(c.rule->name()) + " '" + c.value + "'");
    if (!c.message) {
      EXPECT_FALSE(error) << error->message;
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->field, "value");
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->code, c.code);
    EXPECT_FALSE(error->value);
    EXPECT_EQ(error->severity, QELMValidationSeverity::Error);
  }
}

TEST(ValidationRules, Names) {
  const std::pair<std::shared_ptr<const ValidationRule>, std::string_view> rows[] = {
      {make<NotEmpty>(), "NotEmpty"},
      {make<MinLength>(1), "MinLength"},
      {make<MaxLength>(1), "MaxLength"},
      {make<Email>(), "Email"},
      {make<Url>(), "Url"},
      {make<IpAddress>(), "IpAddress"},
      {make<Uuid>(), "Uuid"},
      {make<Base64>(), "Base64"},
      {make<Alphanumeric>(), "Alphanumeric"},
      {make<Numeric>(), "Numeric"},
      {make<Contains>("x"), "Contains"},
      {make<Range>(1, 2), "Range"},
      {make<MaxValue>(1), "MaxValue"},
      {make<MinValue>(1), "MinValue"},
  };
  for (const auto& [rule, name] : rows) EXPECT_EQ(rule->name(), name);
}

}  // namespace
}  // namespace qelm
