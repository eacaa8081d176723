/*
 * Pins the exact wording of errors, so a changed prefix, separator or escape fails here. Tables
 * pair each constructed value with its expected text, and loops compare them. Two kinds of quoting
 * are covered: the one that makes outside bytes fit for a message, and the debug form with its
 * surrounding quote marks. The rest checks conversions into the common error type and the result
 * type that carries either a value or an error.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/debug_text.hpp"

namespace qelm {
namespace {

// One error with both of its texts; the debug text also labels the row when the message comparison
// fails.
struct Case {
  QELMError error;
  const char* message;
  const char* debug;
};

TEST(QELMError, MessagesAndDebugTextsOfEveryVariant) {
  // Kinds with named fields print them in braces in the debug form, the others print one quoted
  // string in parentheses. The circular dependency rows cover no, one and three names: the
  // separator stands between names only, so a, b, a gives two arrows and an empty list leaves the
  // bare prefix.
  const Case cases[] = {
      {QELMError::io("disk full"), "IO error: disk full", R"(Io("disk full"))"},
      {QELMError::serde("x"), "Serialization error: x", R"(Serde("x"))"},
      {QELMError::config("x"), "Configuration error: x", R"(Config("x"))"},
      {QELMError::hook("x"), "Hook error: x", R"(Hook("x"))"},
      {QELMError::prometheus("x"), "Prometheus error: x", R"(Prometheus("x"))"},
      {QELMError::service_mesh("x"), "Service mesh error: x", R"(ServiceMesh("x"))"},
      {QELMError::invalid_state("x"), "Invalid state: x", R"(InvalidState("x"))"},
      {QELMError::invalid_input("x"), "Invalid input: x", R"(InvalidInput("x"))"},
      {QELMError::security_violation("x"), "Security violation: x", R"(SecurityViolation("x"))"},
      {QELMError::device_not_found("d1"), "Device not found: d1", R"(DeviceNotFound { device_id: "d1" })"},
      {QELMError::device_allocation_failed("d1", "busy"), "Device allocation failed for d1: busy",
       R"(DeviceAllocationFailed { device_id: "d1", reason: "busy" })"},
      {QELMError::allocation_not_found("a1"), "Allocation not found: a1",
       R"(AllocationNotFound { allocation_id: "a1" })"},
      {QELMError::module_not_found("m"), "Module not found: m", R"(ModuleNotFound { module_name: "m" })"},
      {QELMError::module_init_failed("m", "r"), "Module initialization failed for m: r",
       R"(ModuleInitFailed { module_name: "m", reason: "r" })"},
      {QELMError::module_start_failed("m", "r"), "Module start failed for m: r",
       R"(ModuleStartFailed { module_name: "m", reason: "r" })"},
      {QELMError::module_shutdown_failed("m", "r"), "Module shutdown failed for m: r",
       R"(ModuleShutdownFailed { module_name: "m", reason: "r" })"},
      {QELMError::circular_dependency({}), "Circular dependency detected: ", R"(CircularDependency { modules: [] })"},
      {QELMError::circular_dependency({"a"}), "Circular dependency detected: a",
       R"(CircularDependency { modules: ["a"] })"},
      {QELMError::circular_dependency({"a", "b", "a"}), "Circular dependency detected: a -> b -> a",
       R"(CircularDependency { modules: ["a", "b", "a"] })"},
      {QELMError::missing_dependency("api", "db"), "Module api depends on missing module: db",
       R"(MissingDependency { module_name: "api", dependency: "db" })"},
      {QELMError::other(""), "", R"(Other(""))"},
      {QELMError::other("plain"), "plain", R"(Other("plain"))"},
      {QELMError::external_error("x"), "External error: x", R"(ExternalError("x"))"},
      {QELMError::pool_error("x"), "Pool error: x", R"(PoolError("x"))"},
      {QELMError::device_error("x"), "Device error: x", R"(DeviceError("x"))"},
      {QELMError::redis_error("x"), "Redis error: x", R"(RedisError("x"))"},
      {QELMError::http_client_error("x"), "HTTP client error: x", R"(HttpClientError("x"))"},
      {QELMError::toml_error("x"), "TOML error: x", R"(TomlError("x"))"},
      {QELMError::yaml_error("x"), "YAML error: x", R"(YamlError("x"))"},
      {QELMError::queue("x"), "Queue error: x", R"(Queue("x"))"},
      {QELMError::frame_error("x"), "Frame error: x", R"(FrameError("x"))"},
      {QELMError::database("x"), "Database error: x", R"(Database("x"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.debug;
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
  // Every variant's name appears in the table above, in order.
  for (size_t i = 0; i < kQELMErrorVariantCount; ++i) {
    // The cast takes the kinds as numbered from 0 without gaps, so a number below the count that
    // has no name fails here.
    EXPECT_FALSE(variant_info(static_cast<QELMErrorKind>(i)).name.empty());
  }
  EXPECT_EQ(variant_info(QELMErrorKind::Io).name, "Io");
  EXPECT_EQ(variant_info(QELMErrorKind::Database).name, "Database");
  // Fixes the numbering: the table above holds 29 different kinds, which counted from 0 puts
  // Database at 28. A kind inserted before it shifts this number.
  EXPECT_EQ(static_cast<int>(QELMErrorKind::Database), 28);
}

TEST(QELMError, ConversionsFromLibraryErrors) {
  EXPECT_EQ(QELMError::from_json_error("unexpected end", 0, 0).message(), "Serialization error: unexpected end");
  EXPECT_EQ(QELMError::from_json_error("expected value", 3, 7).message(),
            "Serialization error: expected value at line 3 column 7");
}

TEST(QELMLockError, Messages) {
  QELMLockError plain{"metrics registry for count", false};
  QELMLockError poisoned{"metrics registry for count", true};
  EXPECT_EQ(plain.message(), "Lock acquisition failed: metrics registry for count");
  EXPECT_EQ(poisoned.message(), "Lock poisoned during acquisition: metrics registry for count");
  // The lock error's whole message becomes the detail of an InvalidState error, so the two
  // prefixes nest, outermost first.
  EXPECT_EQ(poisoned.to_error().message(),
            "Invalid state: Lock error: Lock poisoned during acquisition: metrics registry for count");
}

// What each part of an error's text adds: words as they are, numbers in
// decimal, outside bytes escaped and bounded, an earlier error's text as it
// was made.
TEST(ErrorText, PartsJoinAsTheyAreMadeAndOutsideBytesAreQuoted) {
  constexpr std::string_view kPrefix = "cannot open ";
  // Holds an escape character, a line end and a byte that is not valid UTF-8, which are three
  // separate paths through the quoting.
  const std::string outside = "a\x1b[31m\nforged\xff";
  struct Row {
    ErrorText text;
    std::string_view want;
  };
  // In the bounded row the limit of 8 covers the quoted form: "a" is 1 character, the escape
  // written as \x1b is 4 and the dots are 3. The byte 0xff becomes U+FFFD, the bytes ef bf bd. In
  // the joined row first_text() gives the bare detail "x", without the "IO error: " prefix. In the
  // last row 1.25 is an exact tie and rounds to the even digit, 1.2, and the unsigned char prints
  // as the number 65, not as a letter.
  const Row rows[] = {
      {"literal", "literal"},
      {kPrefix + PeerText(outside), "cannot open a\\x1b[31m\\nforged\xef\xbf\xbd"},
      {ErrorText::format("{} of {} ({})", 3, PeerText(outside, 8), 1.5), "3 of a\\x1b... (1.5)"},
      {Words("table") + " entry " + ErrorText::format("{}", std::uint64_t{18446744073709551615U}),
       "table entry 18446744073709551615"},
      {QELMError::other(kPrefix + PeerText("f")).message_text() + "; " + QELMError::io("x").first_text(),
       "cannot open f; x"},
      {ErrorText(), ""},
      // Numbers keep their presentations (a character's is refused when compiled).
      {ErrorText::format("{:x} {:.1f} {} {:>3} {:#o} {}", 255, 1.25, true, 7, 8u, static_cast<unsigned char>(65)),
       "ff 1.2 true   7 010 65"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text.view(), row.want);
  EXPECT_EQ(ErrorText::system_message(ENOENT).view(), std::strerror(ENOENT));
  ErrorText grown = "a";
  grown += PeerText("\r");
  grown += grown;
  EXPECT_EQ(grown.str(), "a\\ra\\r");
  EXPECT_EQ(fmt::format("[{}]", grown), "[a\\ra\\r]");
}

// An application's own lock name with a line end does not break the log line
// the error becomes.
TEST(QELMLockError, ContextIsQuotedInTheError) {
  // The quoting happens in to_error(): message() on the lock error itself returns the context with
  // its line end unchanged.
  QELMLockError lock{"registry\n2026-01-01 INFO forged", true};
  EXPECT_EQ(lock.to_error().message(),
            "Invalid state: Lock error: Lock poisoned during acquisition: registry\\n2026-01-01 INFO forged");
}

TEST(DebugText, QuotedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a \"q\" \\ b\n", R"("a \"q\" \\ b\n")"},
      {"it's", R"("it's")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\t\r", R"("\t\r")"},
      {"\x07", R"("\u{7}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // U+00E9 unchanged
      {"e\xcc\x81", R"("e\u{301}")"},      // combining acute accent
      {"a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},                  // no-break space
      {"\xe2\x80\xa8", R"("\u{2028}")"},  // line separator
      {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space (format)
      {"\xee\x80\x80", R"("\u{e000}")"},  // private use
      {"\x7f", R"("\u{7f}")"},
      {"\xff"
       "a",
       R"("\xffa")"},  // not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_debug(in), out);
}

TEST(QELMError, ResultCarriesValueOrError) {
  QELMResult<int> ok = 3;
  // fail() yields an error that converts to the result type on the left, while a bare value
  // converts directly, as above.
  QELMResult<int> bad = fail(QELMError::other("no"));
  EXPECT_EQ(*ok, 3);
  // ASSERT ends the test here if a value is present, so error() is read only when there is an
  // error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no");
}

}  // namespace
}  // namespace qelm
