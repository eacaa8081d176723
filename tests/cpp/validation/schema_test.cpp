#include "validation/schema.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8.hpp"
#include "support/heap.hpp"
#include "support/outside_text.hpp"

namespace qelm {
namespace {

using Errors = std::vector<std::vector<std::string>>;  // field, message, code

Errors errors_of(const QELMValidationResult& r) {
  Errors out;
  for (const auto& e : r.errors) out.push_back({e.field, e.message, e.code});
  return out;
}

QELMSchemaValidator schema(std::string_view text) {
  auto made = QELMSchemaValidator::create(text);
  if (!made) throw std::runtime_error(made.error().text());
  return std::move(*made);
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// {"m0":0,...,"m<n-1>":0} followed by `extra` members.
std::string many_members(int n, std::string_view extra = "") {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  return s + std::string(extra) + "}";
}

TEST(SchemaValidator, KeywordsTable) {
  const std::string root = "root";
  auto type_error = [&](std::string message) { return std::vector<std::string>{root, message, "TYPE_MISMATCH"}; };
  const std::vector<std::string> kEnum = {root, "Value must be one of the allowed values", "ENUM"};
  const struct {
    std::string schema, doc;
    Errors errors;
  } rows[] = {
      {R"({"type":"string"})", R"("abc")", {}},
      {R"({"type":"string"})", "42", {type_error("Expected string, got 42")}},
      {R"({"type":"object"})", R"({"b":1,"a":[true]})", {}},
      {R"({"type":"object"})", "[1, 2]", {type_error("Expected object, got [1,2]")}},
      {R"({"type":"array"})",
       R"({ "b" : "x\n\u00e9", "a" : [ 1.50, -2, null ] })",
       {type_error("Expected array, got {\"a\":[1.50,-2,null],\"b\":\"x\\n\u00e9\"}")}},
      {R"({"type":"integer"})", "5", {}},
      {R"({"type":"integer"})", "-9223372036854775808", {}},
      {R"({"type":"integer"})", "-0", {}},
      {R"({"type":"integer"})", "5.0", {type_error("Expected integer, got 5.0")}},
      {R"({"type":"integer"})", "1e3", {type_error("Expected integer, got 1e3")}},
      {R"({"type":"integer"})", "9223372036854775808", {type_error("Expected integer, got 9223372036854775808")}},
      {R"({"type":"number"})", "-0", {}},
      {R"({"type":"boolean"})", "-0", {type_error("Expected boolean, got -0")}},
      // Numbers as written, also past what a 64-bit number holds.
      {R"({"type":"string"})", "-9223372036854775809", {type_error("Expected string, got -9223372036854775809")}},
      {R"({"type":"string"})",
       "[1E+300,0.1000000000000000000001]",
       {type_error("Expected string, got [1E+300,0.1000000000000000000001]")}},
      // Control characters escaped, C1 too.
      {R"({"type":"string"})", R"(["\u0085\u001b"])", {type_error("Expected string, got [\"\\u0085\\u001b\"]")}},
      {R"({"required":["a","b","a"]})", R"({"a":null})", {{"b", "Field is required", "REQUIRED"}}},
      {R"({"required":["a","b","a"]})",
       "{}",
       {{"a", "Field is required", "REQUIRED"},
        {"b", "Field is required", "REQUIRED"},
        {"a", "Field is required", "REQUIRED"}}},
      {R"({"required":["a"]})", "[1]", {}},
      {R"({"required":["a"]})", R"("a")", {}},
      {R"({"minLength":3,"maxLength":5})", R"("ab")", {{root, "String must be at least 3 characters", "MIN_LENGTH"}}},
      {R"({"minLength":3,"maxLength":5})", R"("ééé")", {{root, "String must be at most 5 characters", "MAX_LENGTH"}}},
      {R"({"minLength":3,"maxLength":5})", "12", {}},
      {R"({"pattern":"^a"})", R"("ba")", {{root, "String does not match required pattern", "PATTERN"}}},
      {R"({"pattern":"b"})", R"("abc")", {}},
      {R"({"pattern":"^\\d$"})", "\"\u0663\"", {}},
      {R"({"pattern":"^\\D$"})", "\"\u0663\"", {{root, "String does not match required pattern", "PATTERN"}}},
      {R"({"pattern":"^\\\\d$"})", R"("\\d")", {}},  // an escaped backslash and a "d"
      {R"({"enum":[1,"a",{"x":[1]}]})", "1", {}},
      {R"({"enum":[1,"a",{"x":[1]}]})", R"("a")", {}},
      {R"({"enum":[1,"a",{"x":[1]}]})", R"({"x":[1]})", {}},
      {R"({"enum":[1,"a",{"x":[1]}]})", "1.0", {kEnum}},
      {R"({"enum":[1,"a",{"x":[1]}]})", R"({"x":[1,2]})", {kEnum}},
      {R"({"enum":[{"a":1,"b":2}]})", R"({"b":2,"a":1})", {}},  // member order does not matter
      {R"({"enum":[0]})", "-0", {}},
      {R"({"enum":[-1]})", "-1.0", {kEnum}},
      {R"({"enum":[]})", "1", {kEnum}},
      {R"({"enum":[null]})", "null", {}},
      {R"({"enum":[null]})", "0", {kEnum}},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":1})", {}},
      {R"({"type":"string","minLength":5,"pattern":"^x","enum":["xyz"]})",
       R"("abc")",
       {{root, "String must be at least 5 characters", "MIN_LENGTH"},
        {root, "String does not match required pattern", "PATTERN"},
        kEnum}},
      {R"({"type":"array"})", nested_arrays(127), {}},
      // Large objects are searched through their sorted names.
      {R"({"required":["m0","m29","m30"]})", many_members(30), {{"m30", "Field is required", "REQUIRED"}}},
      {R"({"required":["m0","m3","m4"]})", many_members(4), {{"m4", "Field is required", "REQUIRED"}}},
  };
  for (const auto& r : rows) {
    const auto result = schema(r.schema).validate_json(r.doc);
    EXPECT_EQ(errors_of(result), r.errors) << r.schema << " / " << r.doc;
    EXPECT_EQ(result.is_valid, r.errors.empty());
  }
}

// A type error shows an excerpt of the document, bounded, whatever its size.
TEST(SchemaValidator, ATypeErrorShowsABoundedExcerpt) {
  std::string doc = "[";
  for (int i = 0; i < 2'000'000; ++i) doc += i ? ",1" : "1";
  doc += "]";
  const auto r = schema(R"({"type":"string"})").validate_json(doc);
  ASSERT_EQ(r.errors.size(), 1u);
  const std::string& m = r.errors[0].message;
  EXPECT_TRUE(m.starts_with("Expected string, got [1,1,1,")) << m.substr(0, 40);
  EXPECT_TRUE(m.ends_with("...")) << m.substr(m.size() - 10);
  EXPECT_LE(m.size(), std::string_view("Expected string, got ").size() + 1024);
  // Cut at a character, never inside one.
  std::string accents = "[\"";
  for (int i = 0; i < 1000; ++i) accents += "\u00e9";
  accents += "\"]";
  const auto e = schema(R"({"type":"number"})").validate_json(accents);
  ASSERT_EQ(e.errors.size(), 1u);
  EXPECT_TRUE(is_valid_utf8(e.errors[0].message));
  EXPECT_TRUE(e.errors[0].message.ends_with("..."));
}

// The excerpt as written, key order aside, cut between characters and
// escapes: its own ("\u0001") and the peer-text escaper's (DEL as "\x7f").
TEST(SchemaValidator, TypeErrorExcerptsAsWritten) {
  const std::string a1017(1017, 'a');
  const struct {
    std::string doc, shown;
  } rows[] = {
      {R"({"b":1,"a":{"d":-0.0e-0,"c":[1E+3,-9223372036854775809,18446744073709551616]}})",
       R"({"a":{"c":[1E+3,-9223372036854775809,18446744073709551616],"d":-0.0e-0},"b":1})"},
      {R"(["\u0000\u001f\u0080\u009f"])", "[\"\\u0000\\u001f\\u0080\\u009f\"]"},
      {std::string(127, '[') + "true" + std::string(127, ']'), std::string(127, '[') + "true" + std::string(127, ']')},
      {"[\"" + std::string(1020, 'a') + "\"]", "[\"" + std::string(1020, 'a') + "\"]"},  // 1,024 bytes: whole
      {"[\"" + std::string(1021, 'a') + "\"]", "[\"" + std::string(1019, 'a') + "..."},
      {"[\"" + a1017 + "\\u0001\"]", "[\"" + a1017 + "..."},
      {"[\"" + a1017 + "\x7f\"]", "[\"" + a1017 + "..."},
      {"[\"" + a1017 + "\\n\"]", "[\"" + a1017 + "\\n\"]"},
      {"[\"" + std::string(1018, 'a') + "\\n\",1]", "[\"" + std::string(1018, 'a') + "..."},
  };
  const auto v = schema(R"({"type":"string"})");
  for (const auto& r : rows) {
    const auto result = v.validate_json(r.doc);
    ASSERT_EQ(result.errors.size(), 1u) << r.doc.substr(0, 60);
    EXPECT_EQ(result.errors[0].message, "Expected string, got " + r.shown) << r.doc.substr(0, 60);
  }
}

// An excerpt costs as much at a depth of 120 as at the top: a large string
// deep inside objects is read once, not copied at every level.
TEST(SchemaValidator, AnExcerptCostsNoMoreForDepth) {
  const auto v = schema(R"({"type":"string"})");
  const std::string big = "\"" + std::string(4 << 20, 'x') + "\"";
  auto cost = [&](int depth) {
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += "{\"k\":";
    doc += big + std::string(depth, '}');
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(v.validate_json(doc).is_valid);
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    return best;
  };
  const auto shallow = cost(1), deep = cost(120);
  // Copied at every level the deep one costs about 40 times as much.
  EXPECT_LT(deep, shallow * 8) << std::chrono::duration<double>(shallow).count() << " s against "
                               << std::chrono::duration<double>(deep).count() << " s";
}

// `enum` compares the document as it reads it: four times the document costs
// about four times its text more, not a tree of it (once 72 times the text).
TEST(SchemaValidator, EnumCostsNoMoreThanTheDocument) {
  if (!std::ifstream("/proc/self/clear_refs")) GTEST_SKIP() << "no /proc/self/clear_refs";
  const auto v = schema(R"({"enum":[[0, 0], {"a": [0]}, "x"]})");
  long growth[2] = {};
  const std::size_t sizes[2] = {std::size_t{2} << 20, std::size_t{8} << 20};
  for (int i = 0; i < 2; ++i) {
    std::string doc = "[0";
    while (doc.size() < sizes[i]) doc += ",0";
    doc += "]";
    growth[i] = test::peak_resident_growth_kib([&] { EXPECT_FALSE(v.validate_json(doc).is_valid); });
  }
  EXPECT_LT(growth[1] - growth[0], 2 * static_cast<long>((sizes[1] - sizes[0]) >> 10))
      << growth[0] << " then " << growth[1] << " KiB";
  // Equal documents still match, whatever their member order.
  const auto objects = schema(R"({"enum":[{"a":[1,{"b":null}],"c":"x"}]})");
  EXPECT_TRUE(objects.validate_json(R"({"c":"x","a":[1,{"b":null}]})").is_valid);
  EXPECT_FALSE(objects.validate_json(R"({"c":"x","a":[1,{"b":null}],"d":1})").is_valid);
  EXPECT_FALSE(objects.validate_json(R"({"c":"x"})").is_valid);
}

// Nothing of a document stays allocated once its validation returns.
TEST(SchemaValidator, KeepsNothingOfADocumentAfterTheCall) {
  const auto v = schema(R"({"minLength":1,"required":["a"]})");
  const std::string text = "\"" + std::string(32 << 20, 'x') + "\"";
  std::string object = "{";
  for (int i = 0; i < 200'000; ++i) object += "\"key" + std::to_string(i) + "\":0,";
  object += "\"a\":1}";
  const auto before = mallinfo2().uordblks;
  EXPECT_TRUE(v.validate_json(text).is_valid);
  EXPECT_TRUE(v.validate_json(object).is_valid);
  EXPECT_LT(mallinfo2().uordblks, before + (1u << 20));
}

// Also on threads still alive after their call, with every keyword failing.
TEST(SchemaValidator, ThreadsKeepNothingOfTheirDocuments) {
  const auto v = schema(R"({"type":"number","minLength":1,"pattern":"^\\d+$","enum":[1],"required":["a"]})");
  std::string doc = "{";
  for (int i = 0; i < 30'000; ++i) doc += "\"key" + std::to_string(i) + "\":[\"" + std::string(40, 'v') + "\"],";
  doc += "\"a\":1}";
  constexpr int kThreads = 8;
  std::latch done(kThreads), finish(1);
  std::vector<std::jthread> threads;
  const auto before = mallinfo2().uordblks;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      EXPECT_FALSE(v.validate_json(doc).is_valid);
      done.count_down();
      finish.wait();
    });
  done.wait();
  EXPECT_LT(mallinfo2().uordblks, before + (1u << 20)) << doc.size() << " bytes a document";
  finish.count_down();
}

TEST(SchemaValidator, ADocumentThatIsNotJsonGivesOneError) {
  const struct {
    std::string doc, message;
  } rows[] = {
      {"abc", "Invalid JSON: expected value at line 1 column 1"},
      {"", "Invalid JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,\n\"a\":2}", "Invalid JSON: duplicate field `a` at line 2 column 6"},
      {nested_arrays(128), "Invalid JSON: recursion limit exceeded at line 1 column 128"},
      {"[1] [2]", "Invalid JSON: trailing characters at line 1 column 5"},
      {"[" + many_members(3, R"(,"m1":1)") + "]", "Invalid JSON: duplicate field `m1` at line 1 column 30"},
      {"[" + many_members(30, R"(,"m17":1)") + "]", "Invalid JSON: duplicate field `m17` at line 1 column 240"},
      // A key is shown escaped and bounded.
      {R"({"\u001b[31m\n\u0085":1,"\u001b[31m\n\u0085":2})",
       "Invalid JSON: duplicate field `\\x1b[31m\\n\\u0085` at line 1 column 47"},
      {"{\"" + std::string(100000, 'k') + "\":1,\"" + std::string(100000, 'k') + "\":2}",
       "Invalid JSON: duplicate field `" + std::string(253, 'k') + "...` at line 1 column 200011"},
  };
  // Every keyword would object to null; none runs.
  const auto v = schema(R"({"type":"array","required":["a"],"minLength":1,"enum":[1]})");
  for (const auto& r : rows) {
    EXPECT_EQ(errors_of(v.validate_json(r.doc)), (Errors{{"root", r.message, "INVALID_JSON"}})) << r.doc;
  }
}

TEST(SchemaValidator, SchemasThatCannotBeEvaluatedAreRefused) {
  const struct {
    std::string schema, reason;
  } rows[] = {
      {"{type: \"string\"}", "key must be a string at line 1 column 2"},
      {"[]", "the schema is not a JSON object"},
      {"\"x\"", "the schema is not a JSON object"},
      {"null", "the schema is not a JSON object"},
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 13"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {R"({"type":"null"})", R"(`type` must be one of "string", "number", "integer", "boolean", "array", "object")"},
      {R"({"type":["string","null"]})",
       R"(`type` must be one of "string", "number", "integer", "boolean", "array", "object")"},
      {R"({"required":"a"})", "`required` must be an array of strings"},
      {R"({"required":["a",5]})", "`required` must be an array of strings"},
      {R"({"minLength":3.0})", "`minLength` must be a non-negative integer"},
      {R"({"minLength":-1})", "`minLength` must be a non-negative integer"},
      {R"({"maxLength":"5"})", "`maxLength` must be a non-negative integer"},
      {R"({"enum":{}})", "`enum` must be an array"},
      {R"({"pattern":1})", "`pattern` must be a string"},
      {R"({"pattern":"("})", "`pattern` does not compile: missing ): ("},
      {R"x({"pattern":"(?=a)"})x", "`pattern` does not compile: invalid perl operator: (?="},
      {R"x({"pattern":"(a)\\1"})x", "`pattern` does not compile: invalid escape sequence: \\1"},
      // The fault as the caller wrote it, \d is no \p{Nd} to them.
      {R"x({"pattern":"[a-\\d]"})x", "`pattern` does not compile: invalid escape sequence: \\d"},
      {R"({"pattern":"((a{100}){100}){100}"})", "`pattern` does not compile: invalid repetition size: {100}"},
      {R"({"pattern":"\\pL{1000}"})", "`pattern` does not compile: pattern too large - compile failed"},
  };
  for (const auto& r : rows) {
    const auto made = QELMSchemaValidator::create(r.schema);
    ASSERT_FALSE(made) << r.schema;
    EXPECT_EQ(made.error().kind(), QELMErrorKind::InvalidInput);
    EXPECT_EQ(made.error().text(), "Invalid schema: " + r.reason) << r.schema;
  }
}

// The regex library quotes the pattern in its fault: shown as a peer text,
// bounded, whatever the pattern holds.
TEST(SchemaValidator, APatternFaultQuotesThePatternEscapedAndBounded) {
  for (const auto& t : test::outside_texts()) {
    for (const std::string& pattern : {"(" + t.bytes, "[" + t.bytes, "a{2,1}" + t.bytes}) {
      SCOPED_TRACE(t.name + ", " + pattern.substr(0, 8));
      const auto made = QELMSchemaValidator::create("{\"pattern\":" + test::json_quoted(pattern) + "}");
      ASSERT_FALSE(made);
      const std::string text = made.error().text();
      // Bytes that are not UTF-8 are refused by the JSON reader before.
      EXPECT_TRUE(text.starts_with(t.name == "invalid_utf8" ? "Invalid schema: "
                                                            : "Invalid schema: `pattern` does not compile: "))
          << text.substr(0, 200);
      EXPECT_TRUE(test::fit_to_show(text, 400));
    }
  }
}

TEST(SchemaValidator, PatternsMatchInLinearTime) {
  const auto v = schema(R"({"pattern":"(a+)+$"})");
  const std::string doc = "\"" + std::string(100'000, 'a') + "!\"";
  const auto start = std::chrono::steady_clock::now();
  const auto result = v.validate_json(doc);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.is_valid);
  // Linear, this is milliseconds; backtracking, it never ends.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qelm
