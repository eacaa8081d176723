/*
 * Feeds short JSON texts to a pull-style reader and checks the values it yields or the exact fault
 * text and position. The record tests go through one helper that maps members to a struct and then
 * requires the end of input, while the depth, number and peek tests drive the reader call by call.
 * A reader keeps its position between calls, so the order of calls must follow the order of the
 * text. Each case builds its own reader and shares no state with the others.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qelm {
namespace {

// A small typed record: {"id": str, "attempts": u64, "delay": i64?, "tags": [str], "ok": bool}.
struct Message {
  std::string id;
  std::uint64_t attempts = 0;
  // Stays empty both when the member is absent and when it is written as null, so the two cases
  // can't be told apart afterwards.
  std::optional<std::int64_t> delay;
  std::vector<std::string> tags;
  bool ok = false;
};

// Reads one whole text as a record and returns the first fault met, in which case the partly
// filled record is dropped.
QELMResult<Message> read_message(std::string_view text) {
  // The position of each entry is the index handed to the callback below, so reordering this table
  // means renumbering the switch. A false second value lets the member be absent; the others must
  // appear.
  static constexpr JsonField kFields[] = {
      {"id"}, {"attempts"}, {"delay", false}, {"tags", false}, {"ok"},
  };
  JsonReader r(text);
  Message m;
  // Runs with the reader standing at the value of a known member, and each case has to consume
  // exactly that value or return a fault. Unknown members are skipped without reaching it.
  auto read = read_record(r, kFields, [&](std::size_t field) -> QELMResult<void> {
    switch (field) {
      case 0:
        return r.read_string(m.id);
      case 1: {
        auto v = r.read_u64();
        if (!v) return fail(v.error());
        m.attempts = *v;
        return {};
      }
      case 2: {
        // A null has to be tried first because read_i64 expects a number. When the value is
        // something else, take_null yields false and leaves it in place for the read that follows.
        auto null = r.take_null();
        if (!null) return fail(null.error());
        if (*null) return {};
        auto v = r.read_i64();
        if (!v) return fail(v.error());
        m.delay = *v;
        return {};
      }
      case 3: {
        if (auto e = r.begin_array(); !e) return e;
        for (;;) {
          // Must come before every element read. It yields false once the closing bracket is
          // reached, which also covers an empty array.
          auto more = r.next_element();
          if (!more) return fail(more.error());
          if (!*more) return {};
          auto s = r.read_string();
          if (!s) return fail(s.error());
          m.tags.push_back(*s);
        }
      }
      // Index 4, the last table entry.
      default: {
        auto v = r.read_bool();
        if (!v) return fail(v.error());
        m.ok = *v;
        return {};
      }
    }
  });
  // Text after the closing brace is a fault too. The check runs only after a good read, so an
  // earlier fault is never replaced by a later one.
  if (read) read = r.finish();
  if (!read) return fail(read.error());
  return m;
}

TEST(JsonReaderRecord, ReadsKnownMembersAndSkipsUnknownOnes) {
  const auto m = read_message(R"( {"x": {"deep": [1, {"y": null}], "s": "}"}, "id": "a\u00e9\ud83d\ude00",
      "attempts": 18446744073709551615, "delay": -9223372036854775808, "tags": ["t1", "t\"2"],
      "ok": true, "z": [[], {}, -0.5e-3, false]} )");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "a\u00e9\U0001F600");
  EXPECT_EQ(m->attempts, 18446744073709551615u);
  EXPECT_EQ(m->delay, INT64_MIN);
  EXPECT_EQ(m->tags, (std::vector<std::string>{"t1", "t\"2"}));
  EXPECT_TRUE(m->ok);

  const auto optional_absent = read_message(R"({"ok":false,"attempts":0,"id":"","delay":null})");
  ASSERT_TRUE(optional_absent) << optional_absent.error().message();
  EXPECT_FALSE(optional_absent->delay);
}

TEST(JsonReaderRecord, FaultsNameTheFaultAndItsPosition) {
  const struct {
    std::string in, message;
  } rows[] = {
      // record checks
      {R"({"id":"a","id":"b","attempts":1,"ok":true})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","ok":true})", "missing field `attempts` at line 1 column 20"},
      {"{\n\"id\":\"a\",\n\"attempts\":1}", "missing field `ok` at line 3 column 13"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","attempts":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"id":"a","attempts":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 24"},
      {R"({"id":"a","attempts":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 24"},
      {R"({"id":"a","attempts":1,"delay":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50"},
      {R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"ok":nul})", "expected ident at line 1 column 10"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      // structure
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "ok":true})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"tags":["a" "b"]})", "expected `,` or `]` at line 1 column 14"},
      {R"({"tags":["a",]})", "trailing comma at line 1 column 14"},
      {R"({"tags":["a")", "EOF while parsing a list at line 1 column 12"},
      {R"({"id":"a","attempts":1,"ok":true} x)", "trailing characters at line 1 column 35"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1e999})", "number out of range at line 1 column 10"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      // strings
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u12x4"})", "invalid escape at line 1 column 11"},
      {R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"x":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"x":"\ud800x"})", "unexpected end of hex escape at line 1 column 13"},
      {"{\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"x\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 7"},  // an encoded surrogate
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 3"},
      {R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
  };
  for (const auto& r : rows) {
    const auto m = read_message(r.in);
    ASSERT_FALSE(m) << r.in;
    EXPECT_EQ(m.error().kind(), QELMErrorKind::Serde) << r.in;
    EXPECT_EQ(m.error().text(), r.message) << r.in;
  }
}

std::string nested(char open, char close, std::size_t levels) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonReaderDepth, NestingIsBoundedWhenSkippedAndWhenRead) {
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // Objects nest through a member: {"a":{"a":...}}.
    auto text = [&](std::size_t levels) {
      if (open == '[') return nested('[', ']', levels);
      std::string s;
      // Adds one level fewer than asked, since the final {} is the innermost one: three levels
      // give {"a":{"a":{}}}.
      for (std::size_t i = 1; i < levels; ++i) s += "{\"a\":";
      return s + "{}" + std::string(levels - 1, '}');
    };
    // The deepest nesting accepted by default and the first one refused.
    const std::string deepest = text(128), too_deep = text(129);
    JsonReader ok(deepest);
    // Nothing has been read yet, so finish has to walk the whole value itself before it looks for
    // the end of input.
    EXPECT_TRUE(ok.finish()) << open;
    JsonReader deep(too_deep);
    const auto e = deep.finish();
    ASSERT_FALSE(e) << open;
    // Only the prefix is compared because the column depends on the shape: the 129th opener is at
    // column 129 for arrays but at 128 * 5 + 1 = 641 for objects.
    EXPECT_TRUE(e.error().text().starts_with("recursion limit exceeded at line 1 column ")) << e.error().text();
  }
  const std::string four = nested('[', ']', 4);
  // The second argument replaces the default limit, so three arrays may be open at once and the
  // fourth bracket faults.
  JsonReader limited(four, 3);
  ASSERT_TRUE(limited.begin_array());
  ASSERT_TRUE(limited.next_element());
  ASSERT_TRUE(limited.begin_array());
  ASSERT_TRUE(limited.next_element());
  ASSERT_TRUE(limited.begin_array());
  ASSERT_TRUE(limited.next_element());
  EXPECT_EQ(limited.begin_array().error().text(), "recursion limit exceeded at line 1 column 4");
  // A million levels cost no stack: the limit stops the reader first.
  const std::string million(1'000'000, '[');
  JsonReader huge(million);
  EXPECT_FALSE(huge.skip_value());
}

TEST(JsonReaderNumbers, FormFollowsTheWrittenText) {
  using F = JsonNumber::Form;
  // Only the one of u, i and f that matches the form is compared; the others are zero fillers.
  // Integers outside both 64-bit ranges fall back to F64, as 18446744073709551616 does, one past
  // the unsigned maximum. A fraction or exponent gives F64 even for a whole value such as 1e3, and
  // -0 counts as unsigned zero.
  const struct {
    std::string_view in;
    F form;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } rows[] = {
      {"0", F::U64, 0, 0, 0},
      {"-0", F::U64, 0, 0, 0},
      {"18446744073709551615", F::U64, 18446744073709551615u, 0, 0},
      {"18446744073709551616", F::F64, 0, 0, 18446744073709551616.0},
      {"-1", F::I64, 0, -1, 0},
      {"-9223372036854775808", F::I64, 0, INT64_MIN, 0},
      {"-9223372036854775809", F::F64, 0, 0, -9223372036854775809.0},
      {"1.0", F::F64, 0, 0, 1.0},
      {"1e3", F::F64, 0, 0, 1000.0},
      {"-2.5E-3", F::F64, 0, 0, -0.0025},
  };
  for (const auto& r : rows) {
    JsonReader reader(r.in);
    auto n = reader.read_number();
    ASSERT_TRUE(n) << r.in;
    EXPECT_EQ(n->form, r.form) << r.in;
    EXPECT_EQ(n->text, r.in);
    if (r.form == F::U64) {
      EXPECT_EQ(n->u, r.u) << r.in;
    } else if (r.form == F::I64) {
      EXPECT_EQ(n->i, r.i) << r.in;
    } else {
      // Exact equality is intended: the reader must round to the same double as the compiler does
      // for the literal.
      EXPECT_EQ(n->f, r.f) << r.in;
    }
    EXPECT_TRUE(reader.finish());
  }
  JsonReader reader("[7, -7, 7.5]");
  ASSERT_TRUE(reader.begin_array());
  // The star tests the bool inside the result; without it the check would only say that the call
  // did not fault.
  ASSERT_TRUE(*reader.next_element());
  // An integer in the text is accepted where a double is asked for.
  EXPECT_EQ(reader.read_f64(), 7.0);
  ASSERT_TRUE(*reader.next_element());
  EXPECT_EQ(reader.read_i64(), -7);
  ASSERT_TRUE(*reader.next_element());
  EXPECT_EQ(reader.read_f64(), 7.5);
  // Reaching the end also consumes the bracket, which is why finish succeeds next.
  EXPECT_FALSE(*reader.next_element());
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReaderPeek, NamesEachKindAndConsumesNothing) {
  const struct {
    std::string_view in;
    JsonKind kind;
  } rows[] = {
      {" null", JsonKind::Null},   {"true", JsonKind::Bool}, {"-1", JsonKind::Number},
      {"\"s\"", JsonKind::String}, {"[]", JsonKind::Array},  {"\n{}", JsonKind::Object},
  };
  for (const auto& r : rows) {
    JsonReader reader(r.in);
    EXPECT_EQ(reader.peek(), r.kind) << r.in;
    // The second peek must give the same answer, and finish must then still find the complete
    // value. Leading whitespace does not affect the kind.
    EXPECT_EQ(reader.peek(), r.kind) << r.in;
    EXPECT_TRUE(reader.finish()) << r.in;
  }
  JsonReader reader("1");
  // A false answer must leave the 1 unread, which optional members rely on when they try null
  // first.
  EXPECT_EQ(reader.take_null(), false);
  EXPECT_EQ(reader.read_u64(), 1u);
}

}  // namespace
}  // namespace qelm
