#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <toml++/toml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <thread>

#include "config/config.hpp"
#include "support/heap.hpp"
#include "support/outside_text.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using Entries = std::map<std::string, std::string>;

Entries entries(const QELMConfig& c) {
  Entries out;
  const auto keys = c.keys();
  const auto values = c.values();
  for (std::size_t i = 0; i < keys.size(); ++i) out.emplace(keys[i], values[i]);
  return out;
}

class ConfigLoad : public ::testing::Test {
 protected:
  std::string write(const std::string& name, std::string_view content) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // What one file alone loads to; the load must succeed.
  Entries load_file(const std::string& name, std::string_view content) {
    QELMConfigManager m;
    m.add_file_source(write(name, content));
    auto r = m.load();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return entries(m.config());
  }

  // What loading one file answers under the bounds: "<loaded>" or the error.
  static std::string answer(const std::string& path, const ConfigLoadLimits& limits = {}) {
    QELMConfigManager m;
    m.set_load_limits(limits);
    m.add_file_source(path);
    const auto r = m.load();
    return r ? "<loaded>" : r.error().message();
  }

  // Loading one file, which must fail: the error and the file's path.
  std::pair<QELMError, std::string> failed_load(const std::string& name, std::string_view content) {
    QELMConfigManager m;
    const std::string path = write(name, content);
    m.add_file_source(path);
    auto r = m.load();
    EXPECT_FALSE(r) << name;
    return {r ? QELMError::other("loaded") : r.error(), path};
  }

  test::TempDir dir_;
};

TEST_F(ConfigLoad, YamlFlattening) {
  const char* const mapping = R"(server:
  host: localhost
  port: 0x1F
  octal: 0o17
  zeros: 007
  quoted_zeros: "007"
  plus: +5
  minus_zero: -0
  ratio: 1.50
  exp: 1e3
  big: 99999999999999999999
  empty:
  tilde: ~
  nul: null
  Nul: Null
  NUL: NULL
  quoted_null: 'null'
  flag: true
  cap: True
  list:
    - a
    - b: c
  "quoted key": v
1: int key
true: bool key
~: null key
1.5: float key
[x]: sequence key
"1": quoted key
Null: kept
base: &b
  x: 1
alias: *b
a.b: first
a:
  b: second
)";
  struct Case {
    std::string_view yaml;
    Entries want;
  };
  const Case cases[] = {
      {mapping,
       {{"server.host", "localhost"},
        {"server.port", "31"},
        {"server.octal", "15"},
        {"server.zeros", "7"},
        {"server.quoted_zeros", "007"},
        {"server.plus", "5"},
        {"server.minus_zero", "0"},
        {"server.ratio", "1.50"},
        {"server.exp", "1e3"},
        {"server.big", "99999999999999999999"},
        {"server.empty", ""},
        {"server.tilde", ""},
        {"server.nul", ""},
        {"server.Nul", "Null"},
        {"server.NUL", "NULL"},
        {"server.quoted_null", "null"},
        {"server.flag", "true"},
        {"server.cap", "True"},
        {"server.list.0", "a"},
        {"server.list.1.b", "c"},
        {"server.quoted key", "v"},
        {"1", "quoted key"},
        {"Null", "kept"},
        {"base.x", "1"},
        {"alias.x", "1"},
        {"a.b", "second"}}},
      {"- x\n- y\n", {{".0", "x"}, {".1", "y"}}},
      {"a: 1\n---\na: 2\nb: 3\n", {{"a", "2"}, {"b", "3"}}},
      {"e:\nNull: 2\n", {{"e", ""}, {"Null", "2"}}},
      {"o:\n  i:\nNULL: x\n", {{"o.i", ""}, {"NULL", "x"}}},
      {"[Null, ~, &n Null, *n, Nullx]", {{".0", "Null"}, {".1", ""}, {".2", "Null"}, {".3", "Null"}, {".4", "Nullx"}}},
      {"k: \xC3\xA9t\xC3\xA9\nn: Null\n", {{"k", "\xC3\xA9t\xC3\xA9"}, {"n", "Null"}}},
      {"\xEF\xBB\xBFk: Null\n", {{"k", "Null"}}},
      {"{a: 1, b: [x, {c: d}]}", {{"a", "1"}, {"b.0", "x"}, {"b.1.c", "d"}}},
      {"k: |\n  007\n", {{"k", "007\n"}}},
      {"42", {{"", "42"}}},
      {"", {}},
      {"k: []\nm: {}\n", {}},
      // A '#' without a space before it starts no comment; the lines fold.
      {"k: word1 word#2\n  word3\n", {{"k", "word1 word#2 word3"}}},
      {"a: 1\n---\nb: 2\n...\n---\nc: 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"--- a\n--- b\n", {{"", "b"}}},
      {"k: >-\n  a\n  b\n\n  c\n", {{"k", "a b\nc"}}},
      {"k: >\n  a\n    b\n  c\n", {{"k", "a\n  b\nc\n"}}},
      {"k: |+\n  a\n\n", {{"k", "a\n\n"}}},
      {"k: |-\n  a\n  b\n", {{"k", "a\nb"}}},
      // An anchored empty node directly before ',', '}' or ']' stays empty.
      {"[&x, NULL]", {{".0", ""}, {".1", "NULL"}}},
      {"{timeout: &t, Null: 1}", {{"timeout", ""}, {"Null", "1"}}},
      {"a: [&x, Null]\nb: *x\n", {{"a.0", ""}, {"a.1", "Null"}, {"b", ""}}},
      // An alias inside the node it names, or to no anchor, inserts nothing.
      {"a: &a [1, *a]\nb: *none\n", {{"a.0", "1"}}},
      {"? &k [x]\n: skipped\nk: *k\ns: &s str\n*s : aliased key\n",
       {{"k.0", "x"}, {"s", "str"}, {"str", "aliased key"}}},
      {"k: !!str 12\nt: !!int 0x10\n", {{"k", "12"}, {"t", "0x10"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(load_file("qlm.yaml", c.yaml), c.want) << c.yaml;
}

// What is not YAML fails naming the file, the line and the column.
// Long scalars (held apart from the short ones) reach every key that names
// them: through aliases of themselves and of the mappings around them, in
// every document.
// What the README says of YAML's edges: an empty document is a null at the
// top; an anchor name ends at ':'; an integer past 64 bits stays as written.
TEST_F(ConfigLoad, YamlEdgesReadAsSaid) {
  const struct {
    std::string yaml;
    Entries want;
  } cases[] = {
      {"---\n", {{"", ""}}},
      {"a: 1\n---\n", {{"a", "1"}, {"", ""}}},
      {"", {}},
      {"a: &an:chor value\nb: *an\n", {{"a", ":chor value"}, {"b", ":chor value"}}},
      {"a: 0x10000000000000000\nb: 0x1F\n", {{"a", "0x10000000000000000"}, {"b", "31"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(load_file("edges.yaml", c.yaml), c.want) << c.yaml;
}

TEST_F(ConfigLoad, LongYamlScalarsReachEveryKey) {
  const std::string x(5000, 'x'), y(5000, 'y'), z(5000, 'z');
  const std::string yaml = "a: &a\n  t: |\n    " + x + "\nb: *a\nc: |\n  " + y + "\n  " + y + "\nd: &d \"" + z +
                           "\"\ne: [*d, *d]\n---\nf: " + z + "\n";
  const Entries want = {{"a.t", x + "\n"}, {"b.t", x + "\n"}, {"c", y + "\n" + y + "\n"}, {"d", z}, {"e.0", z},
                        {"e.1", z},        {"f", z}};
  EXPECT_EQ(load_file("long.yaml", yaml), want);
}

TEST_F(ConfigLoad, MalformedYamlFails) {
  const struct {
    std::string yaml;
    std::string_view text;
  } cases[] = {
      {"db:\n  host: \"db.internal",
       "found unexpected end of stream while scanning a quoted scalar (from line 2 column 9) at line 2 column 21"},
      {"db:\n  host: 'db.internal\n  port: 1\n",
       "found unexpected end of stream while scanning a quoted scalar (from line 2 column 9) at line 4 column 1"},
      {"a: [x, , y]\n", "at line 1 column 8"},
      {"a: {x: 1, , y: 2}\n", "at line 1 column 11"},
      {"[a, b] c\n", "at line 1 column "},
      {"{a: 1} junk: 2\n", "at line 1 column "},
      {"k: \"a\\'b\"\n", "at line 1 column 6"},
      {",", "at line 1 column 1"},
      {"key: line1\n# comment\n  line3\n", "at line 3 column "},
      {std::string("k: a\0b: c\n", 10), "non-printable character U+0000 at line 1 column 5"},
      {"a: 1\nk: \x01\n", "non-printable character U+0001 at line 2 column 4"},
      {"a:\n  - \xC2\x80\n", "non-printable character U+0080 at line 2 column 5"},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load("bad.yaml", c.yaml);
    EXPECT_EQ(error.kind(), QELMErrorKind::YamlError) << c.yaml;
    const std::string message = error.message();
    EXPECT_TRUE(message.starts_with("YAML error: " + path + ": ")) << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << c.yaml << " -> " << message;
  }
}

TEST_F(ConfigLoad, TomlFlattening) {
  const char* const toml = R"(title = "x"
int = 0x1F
oct = 0o17
bin = 0b101
grouped = 1_000
neg = -5
f1 = 2.0
f2 = 1e3
f3 = 0.1
f4 = 1e-7
f5 = -0.0
f6 = nan
f7 = -inf
flag = true
odt = 1979-05-27 07:32:00.500Z
odt2 = 1979-05-27T07:32:00-05:30
ldt = 1979-05-27T07:32:00.123456789
ld = 1979-05-27
lt = 07:32:00.25
arr = [1, "two", [3]]
empty = []
"a.b" = "quoted"
[a]
b = "table"
[[items]]
k = 1
[[items]]
k = 2
)";
  const Entries want = {
      {"title", "x"},
      {"int", "31"},
      {"oct", "15"},
      {"bin", "5"},
      {"grouped", "1000"},
      {"neg", "-5"},
      {"f1", "2"},
      {"f2", "1000"},
      {"f3", "0.1"},
      {"f4", "0.0000001"},
      {"f5", "-0"},
      {"f6", "NaN"},
      {"f7", "-inf"},
      {"flag", "true"},
      {"odt", "1979-05-27T07:32:00.5Z"},
      {"odt2", "1979-05-27T07:32:00-05:30"},
      {"ldt", "1979-05-27T07:32:00.123456789"},
      {"ld", "1979-05-27"},
      {"lt", "07:32:00.25"},
      {"arr.0", "1"},
      {"arr.1", "two"},
      {"arr.2.0", "3"},
      // The table a comes before the entry "a.b" in name order, so the entry wins.
      {"a.b", "quoted"},
      {"items.0.k", "1"},
      {"items.1.k", "2"},
  };
  EXPECT_EQ(load_file("qlm.toml", toml), want);
  EXPECT_EQ(load_file("bom.toml", "\xEF\xBB\xBFk = 1\n"), (Entries{{"k", "1"}}));
}

// The library's descriptions quote the text: a control character there is
// escaped, C1 as C0 and DEL are.
TEST_F(ConfigLoad, TomlFaultTextsEscaped) {
  const struct {
    std::string toml;
    std::string text;
  } cases[] = {
      {"k = \xC2\x85\n", "Error while parsing key-value pair: expected value, saw '\\u0085' at line 1 column 5"},
      {"\xC2\x9B = 1\n",
       "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\\u009b' at line 1 "
       "column 1"},
      {"k = 1\xC2\x85\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\\u0085' at line 1 column 6"},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load("fault.toml", c.toml);
    EXPECT_EQ(error.message(), "TOML error: " + path + ": " + c.text);
  }
}

// A dotted key or table header of too many parts, or keys nested too deep
// through inline tables and arrays, fails naming the file and the line before
// the TOML library sees it; what only looks like a key (in a string, a quoted
// key or a comment) loads as before.
TEST_F(ConfigLoad, TomlKeysAndNestingBounded) {
  const auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  // `n` inline tables each under the key a, the innermost holding an empty one.
  const auto inline_tables = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "{a = ";
    return out + "{}" + std::string(n, '}');
  };
  // [[a]], [[a.a]] and so on: `n` headers, each naming arrays of tables.
  const auto table_arrays = [](std::size_t n, char name = 'a') {
    std::string out, key(1, name);
    for (std::size_t i = 1; i <= n; ++i, key += std::string(".") + name) out += "[[" + key + "]]\n";
    return out;
  };
  // 250 inline tables, each under a key of 250 parts: each bound of its own
  // holds, the depth does not.
  std::string inline_deep = "x = ";
  for (int i = 0; i < 250; ++i) inline_deep += "{" + dotted(250) + " = ";
  inline_deep += "1" + std::string(250, '}') + "\n";
  struct Case {
    std::string name;
    std::string content;
    std::string text;
  };
  const std::string parts = "key has too many parts (more than 256) at line ";
  const std::string nesting = "nesting deeper than 256 levels at line ";
  const Case faults[] = {
      {"key.toml", "k = 1\n" + dotted(40'000) + " = 1\n", parts + "2 column 1"},
      {"header.toml", "# c\nk = 1\n[" + dotted(40'000) + "]\n", parts + "3 column 2"},
      {"aot.toml", "[[" + dotted(40'000) + "]]\n", parts + "1 column 3"},
      {"inline_key.toml", "t = { b = 2, " + dotted(300) + " = 1 }\n", parts + "1 column 14"},
      {"spaced.toml", fmt::format("[{}]\n", fmt::join(std::vector<std::string>(257, "a"), " . ")), parts + "1"},
      {"parts257.toml", dotted(257) + " = 1\n", parts + "1"},
      {"inline_deep.toml", inline_deep, nesting + "1"},
      {"arrays.toml", "a = " + std::string(300, '[') + std::string(300, ']') + "\n", nesting + "1 column 260"},
      // The top table and 256 more levels, the innermost empty.
      {"empty_arrays.toml", "k = " + std::string(256, '[') + std::string(256, ']') + "\n", nesting + "1 column 260"},
      {"empty_header.toml", "[" + dotted(256) + "]\n", nesting + "1 column 2"},
      {"empty_inline.toml", "k = " + inline_tables(255) + "\n", nesting + "1 column 1280"},
      // Each part that names an array of tables is two levels.
      {"table_arrays.toml", table_arrays(128) + "[" + dotted(128) + ".b]\nx = 1\n", nesting + "128 column 3"},
      {"under_header.toml", "[" + dotted(200) + "]\n" + dotted(100) + " = 1\n", nesting + "2 column 1"},
  };
  for (const auto& c : faults) {
    const auto [error, path] = failed_load(c.name, c.content);
    EXPECT_EQ(error.kind(), QELMErrorKind::TomlError) << c.name;
    EXPECT_NE(error.message().find(path + ": " + c.text), std::string::npos)
        << c.name << ": " << error.message().substr(0, 300);
  }

  // Dots, brackets and quotes inside strings and comments are no keys.
  const std::string dots = dotted(400);
  std::string chain127 = "c", chain = "c";
  for (int i = 1; i < 127; ++i) chain127 += ".c", chain += ".0.c";
  const std::string text = "deep = " + std::string(255, '[') + std::string(255, ']') + "\n" +
                           "deep_inline = " + inline_tables(254) + "\n" + "k = 1 # " + dots + "\n" +  //
                           "s = \"" + dots + " \\\" [" + dots + "]\"\n" +                             //
                           "l = '" + dots + " \\'\n" +                                                //
                           "ml = \"\"\"\n[" + dots + "]\n\\\"\"\" = 1 \"\"\"\"\"\n" +                 //
                           "mll = '''\n[[" + dots + "]]\n'''\n" +                                     //
                           "\"" + dots + "\" = 2\n" +                                                 //
                           "'q.q' . \"r\" = 3\n" +                                                    //
                           "when = 1979-05-27 07:32:00Z\n" +                                          //
                           "arr = [ # [[[[ " + dots + "\n  \"]\", { i = [1, 2] }, # ]\n  [ [] ],\n]\n" + "[" +
                           dotted(255) + "]\n" +                     //
                           "[[b.b.b]]\n" + dotted(252) + " = 4\n" +  //
                           table_arrays(127, 'c') + "[" + chain127 + ".b]\nx = 1\n";
  const Entries got = load_file("fine.toml", text);
  EXPECT_EQ(got.at("k"), "1");
  EXPECT_EQ(got.at("s"), dots + " \" [" + dots + "]");
  EXPECT_EQ(got.at("l"), dots + " \\");
  EXPECT_EQ(got.at("ml"), "[" + dots + "]\n\"\"\" = 1 \"\"");
  EXPECT_EQ(got.at("mll"), "[[" + dots + "]]\n");
  EXPECT_EQ(got.at(dots), "2");
  EXPECT_EQ(got.at("q.q.r"), "3");
  EXPECT_EQ(got.at("when"), "1979-05-27T07:32:00Z");
  EXPECT_EQ(got.at("arr.0"), "]");
  EXPECT_EQ(got.at("arr.1.i.1"), "2");
  EXPECT_EQ(got.at("b.b.b.0." + dotted(252)), "4");
  EXPECT_EQ(got.at(chain + ".0.b.x"), "1");
  EXPECT_EQ(got.size(), 13u) << fmt::format("{}", fmt::join(std::views::keys(got), " "));
}

TEST_F(ConfigLoad, JsonFlattening) {
  const char* const json = R"({"a.b": 2, "a": {"b": 1}, "n": -0, "z": 0, "e": 1e3, "f": 2.0, "g": 1e16,
    "h": 0.00000015, "i": -12, "u": 18446744073709551615, "o": 18446744073709551616,
    "m": -9223372036854775809, "t": true, "nul": null, "s": "-0 \"x\" -0", "items": [{"k": 1}, {"k": -0}],
    "empty": [], "eo": {}, "neg0f": -0.0, "E": 1.5E-3})";
  const Entries want = {
      {"a.b", "2"},
      {"n", "-0.0"},
      {"z", "0"},
      {"e", "1000.0"},
      {"f", "2.0"},
      {"g", "1e+16"},
      {"h", "1.5e-7"},
      {"i", "-12"},
      {"u", "18446744073709551615"},
      // Integers past 64 bits stay as written.
      {"o", "18446744073709551616"},
      {"m", "-9223372036854775809"},
      {"t", "true"},
      {"nul", ""},
      {"s", "-0 \"x\" -0"},
      {"items.0.k", "1"},
      {"items.1.k", "-0.0"},
      {"neg0f", "-0.0"},
      {"E", "0.0015"},
  };
  EXPECT_EQ(load_file("qlm.json", json), want);
  EXPECT_EQ(load_file("top.json", "true"), (Entries{{"", "true"}}));
  EXPECT_EQ(load_file("arr.json", "[1, 2.5]"), (Entries{{".0", "1"}, {".1", "2.5"}}));
}

// The one-pass load agrees with the parsed tree flattened in name order: on
// the fixture that the load benchmark reads, where every path is distinct, and
// on documents whose paths meet, where name order decides.
TEST_F(ConfigLoad, JsonLoadAgreesWithTheParsedTree) {
  std::ifstream in(std::string(QELM_CONFIG_FIXTURES) + "/keys_1000.json", std::ios::binary);
  const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(fixture.empty());
  QELMConfig tree;
  QELMConfigManager::flatten_json_value(nlohmann::json::parse(fixture), "", tree);
  const Entries loaded = load_file("keys_1000.json", fixture);
  EXPECT_EQ(loaded.size(), 1000u);
  EXPECT_EQ(loaded, entries(tree));
  EXPECT_EQ(loaded.at("section_00.key_5"), "tab\there \"q\" \\ é 日本 5");
  EXPECT_EQ(loaded.at("section_00.tables.4.port"), "8004");

  const struct {
    const char* json;
    Entries want;
  } meeting[] = {
      {R"({"a": {"x": 1}, "a": {"y": 2}})", {{"a.y", "2"}}},
      {R"({"a": 5, "a": {}})", {}},
      {R"({"a": {}, "a": 5})", {{"a", "5"}}},
      {R"({"k": 1, "k": 2})", {{"k", "2"}}},
      {R"({"x": 2, "": {"x": 1}})", {{"x", "2"}}},
      {R"({"a.0": 1, "a": [2]})", {{"a.0", "1"}}},
      {R"({"b": [1, {"c": null}], "a": {"c": "s"}})", {{"b.0", "1"}, {"b.1.c", ""}, {"a.c", "s"}}},
      {R"({"a": {"x": 123456789012345678901}, "a": {"y": [-123456789012345678902, 1e21, -0]}})",
       {{"a.y.0", "-123456789012345678902"}, {"a.y.1", "1e+21"}, {"a.y.2", "-0.0"}}},
  };
  for (const auto& c : meeting) EXPECT_EQ(load_file("meet.json", c.json), c.want) << c.json;

  // A later file replaces the keys of an earlier one and keeps the rest.
  QELMConfigManager m;
  m.add_file_source(write("first.json", R"({"a": 1, "b": {"c": 1}})"));
  m.add_file_source(write("second.json", R"({"b": {"c": 2}, "d": -0})"));
  ASSERT_TRUE(m.load());
  EXPECT_EQ(entries(m.config()), (Entries{{"a", "1"}, {"b.c", "2"}, {"d", "-0.0"}}));
}

// A repeated name replaces the earlier entry whole, and the same text means
// the same as YAML and as JSON.
TEST_F(ConfigLoad, RepeatedKeyReplacesTheEarlierEntry) {
  std::string many = "{";
  for (int i = 0; i < 10; ++i) many += fmt::format("\"k{}\": {{\"x\": {}}}, ", i, i);
  many += "\"k3\": {\"y\": 3}, \"k3\": {\"z\": 3}}";
  Entries many_want;
  for (int i = 0; i < 10; ++i) many_want.emplace(fmt::format("k{}.x", i), std::to_string(i));
  many_want.erase("k3.x");
  many_want.emplace("k3.z", "3");
  const struct {
    std::string text;
    Entries want;
  } cases[] = {
      {R"({"db": {"host": "a", "user": "x"}, "db": {"host": "b"}})", {{"db.host", "b"}}},
      {R"({"a": 5, "a": {}})", {}},
      {R"({"a": {"x": 1}, "a": {"y": 2}})", {{"a.y", "2"}}},
      {R"({"a": {"x": 1}, "a": 5, "b": [{"c": 1, "c": [2]}]})", {{"a", "5"}, {"b.0.c.0", "2"}}},
      {many, many_want},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_file("repeat.json", c.text), c.want) << c.text;
    EXPECT_EQ(load_file("repeat.yaml", c.text), c.want) << c.text;
  }
  const struct {
    std::string_view yaml;
    Entries want;
  } yaml_only[] = {
      {"db:\n  host: a\n  user: x\ndb:\n  host: b\n", {{"db.host", "b"}}},
      {"&k a: 1\na: 2\nb: {*k : 3}\n", {{"a", "2"}, {"b.a", "3"}}},
      {"m: &m {x: 1, x: 2}\nn: *m\n", {{"m.x", "2"}, {"n.x", "2"}}},
      {"s: &s a\n*s : 1\na: 2\n", {{"s", "a"}, {"a", "2"}}},
      {"a: 1\n'a': 2\n1: x\n1: y\n", {{"a", "2"}}},
  };
  for (const auto& c : yaml_only) EXPECT_EQ(load_file("repeat.yaml", c.yaml), c.want) << c.yaml;
}

// A small document of dotted names, nested mappings, arrays, repeated names
// and paths that meet, written as JSON (which YAML reads too) and, without
// repeated names, as TOML; and what each format's rule makes of it.
struct MeetingDocument {
  struct Node {
    std::string scalar;  // "" for a mapping or an array
    bool array = false;
    std::vector<std::pair<std::string, Node>> entries;  // elements: empty names
  };
  Node root;

  static Node generate(std::mt19937& rng, int depth) {
    static const char* const names[] = {"a", "b", "a.b", "a.a", ""};
    Node n;
    const unsigned kind = depth == 0 ? 0 : rng() % 6;
    if (kind >= 4 || depth > 3) {
      n.scalar = rng() % 2 ? std::to_string(rng() % 10) : fmt::format("\"s{}\"", rng() % 10);
      return n;
    }
    n.array = kind == 3;
    for (unsigned i = 0, count = depth == 0 ? 2 + rng() % 4 : rng() % 4; i < count; ++i) {
      n.entries.emplace_back(n.array ? "" : names[rng() % std::size(names)], generate(rng, depth + 1));
    }
    // Two paths to "a.b", in either order.
    if (!n.array && depth < 3 && rng() % 3 == 0) {
      Node inner;
      inner.entries.emplace_back("b", generate(rng, depth + 2));
      auto at = n.entries.begin() + static_cast<long>(rng() % (n.entries.size() + 1));
      at = n.entries.emplace(at, "a", std::move(inner));
      n.entries.emplace(at + (rng() % 2), "a.b", generate(rng, depth + 2));
    }
    return n;
  }

  static bool has_repeats(const Node& n) {
    std::set<std::string> seen;
    for (const auto& [name, child] : n.entries) {
      if ((!n.array && !seen.insert(name).second) || has_repeats(child)) return true;
    }
    return false;
  }

  // JSON flow text, or with `toml` an inline TOML value.
  static std::string text(const Node& n, bool toml = false) {
    if (!n.scalar.empty()) return n.scalar;
    std::string out = n.array ? "[" : "{";
    for (std::size_t i = 0; i < n.entries.size(); ++i) {
      if (i) out += ", ";
      if (!n.array) out += "\"" + n.entries[i].first + (toml ? "\" = " : "\": ");
      out += text(n.entries[i].second, toml);
    }
    return out + (n.array ? "]" : "}");
  }

  // A repeated name leaves only its last entry. YAML visits the entries in
  // the order of the text, JSON and TOML in ascending name order; a key set
  // again replaces the value (and `met` tells that two paths met).
  static void flatten(const Node& n, const std::string& key, bool name_order, Entries& out, bool& met) {
    if (!n.scalar.empty()) {
      const std::string text = n.scalar.front() == '"' ? n.scalar.substr(1, n.scalar.size() - 2) : n.scalar;
      met |= !out.insert_or_assign(key, text).second;
      return;
    }
    std::vector<std::pair<std::string, const Node*>> visit;
    for (std::size_t i = 0; i < n.entries.size(); ++i) {
      const auto& [name, child] = n.entries[i];
      const bool replaced = !n.array && std::any_of(n.entries.begin() + static_cast<long>(i) + 1, n.entries.end(),
                                                    [&](const auto& later) { return later.first == name; });
      if (replaced) continue;
      const std::string part = n.array ? key + "." + std::to_string(i) : key.empty() ? name : key + "." + name;
      visit.emplace_back(n.array ? std::string() : name, &child);
      visit.back().first = part;
    }
    if (name_order && !n.array) {
      std::stable_sort(visit.begin(), visit.end(), [&](const auto& x, const auto& y) { return x.first < y.first; });
    }
    for (const auto& [part, child] : visit) flatten(*child, part, name_order, out, met);
  }
};

// Where two paths give one key, YAML keeps the later in the text and JSON and
// TOML the one whose name sorts later (`{"a.b": 1, "a": {"b": 2}}` is 2 as
// YAML and 1 as JSON); a repeated name replaces the earlier entry whole in
// both. Generated documents against a model of these rules, and where no two
// paths meet, every format gives the same.
TEST_F(ConfigLoad, PathsThatMeetFollowTheFormatsOrder) {
  EXPECT_EQ(load_file("meet.yaml", R"({"a.b": 1, "a": {"b": 2}})"), (Entries{{"a.b", "2"}}));
  EXPECT_EQ(load_file("meet.json", R"({"a.b": 1, "a": {"b": 2}})"), (Entries{{"a.b", "1"}}));
  EXPECT_EQ(load_file("meet.toml", "\"a.b\" = 1\na = {b = 2}\n"), (Entries{{"a.b", "1"}}));
  std::mt19937 rng(76);
  int met = 0, agreed = 0, toml = 0;
  for (int round = 0; round < 500; ++round) {
    const MeetingDocument::Node doc = MeetingDocument::generate(rng, 0);
    const std::string json = MeetingDocument::text(doc);
    Entries by_name, by_text;
    bool meets = false;
    MeetingDocument::flatten(doc, "", true, by_name, meets);
    MeetingDocument::flatten(doc, "", false, by_text, meets);
    const Entries as_json = load_file("gen.json", json);
    const Entries as_yaml = load_file("gen.yaml", json);
    EXPECT_EQ(as_json, by_name) << json;
    EXPECT_EQ(as_yaml, by_text) << json;
    if (!MeetingDocument::has_repeats(doc)) {
      std::string text;
      for (const auto& [name, child] : doc.entries)
        text += "\"" + name + "\" = " + MeetingDocument::text(child, true) + "\n";
      EXPECT_EQ(load_file("gen.toml", text), by_name) << text;
      ++toml;
    }
    if (!meets) {
      EXPECT_EQ(as_json, as_yaml) << json;
      ++agreed;
    }
    met += meets;
  }
  // The generator reaches every kind.
  EXPECT_GT(met, 50);
  EXPECT_GT(agreed, 50);
  EXPECT_GT(toml, 50);
}

TEST_F(ConfigLoad, ExtensionChoosesFormat) {
  EXPECT_EQ(load_file("upper.JSON", R"({"k": 1})"), (Entries{{"k", "1"}}));
  EXPECT_EQ(load_file("mixed.Yml", "k: 1"), (Entries{{"k", "1"}}));
  EXPECT_EQ(load_file(".json", R"({"k": 1})"), Entries{});
  EXPECT_EQ(load_file("json", R"({"k": 1})"), Entries{});
  EXPECT_EQ(load_file("notes.txt", "k: 1"), Entries{});
  EXPECT_EQ(load_file("trailing.", "k: 1"), Entries{});
}

TEST_F(ConfigLoad, PrecedenceAndFailedLoadKeepsStore) {
  const std::string yaml = write("qlm.yaml", "log:\n  level: info\na: yaml\nonly_yaml: 1\n");
  const std::string toml = write("qlm.toml", "a = \"toml\"\n[log]\nlevel = \"warn\"\n");
  ::setenv("QELM_LOG__LEVEL", "debug", 1);
  QELMConfigManager m;
  m.add_file_source(yaml);
  m.add_file_source(write("missing.json", "") + ".gone");
  m.add_file_source(toml);
  m.add_environment_source();
  ASSERT_TRUE(m.load());
  ::unsetenv("QELM_LOG__LEVEL");
  const QELMConfig loaded = m.config();
  EXPECT_EQ(loaded.get("log.level"), "debug");
  EXPECT_EQ(loaded.get("a"), "toml");
  EXPECT_EQ(loaded.get("only_yaml"), "1");

  // Each broken file fails the load with its kind and name; the store stays.
  ::mkdir((dir_.path() / "dir.yaml").c_str(), 0700);
  struct Case {
    std::string name;
    std::string content;
    QELMErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"bad.yaml", "a: [1,\n", QELMErrorKind::YamlError, "at line "},
      {"bad.toml", "a = \n", QELMErrorKind::TomlError, "at line 1 column "},
      {"bad.json", "{\n\"a\": }", QELMErrorKind::Serde, " at line 2 column 6"},
      {"nul.json", std::string("{\"a\": 1}\0garbage", 16), QELMErrorKind::Serde, " at line 1 column 9"},
      {"deep.json", std::string(300, '[') + std::string(300, ']'), QELMErrorKind::Serde, "nesting"},
      {"deep.yaml", std::string(300, '[') + std::string(300, ']'), QELMErrorKind::YamlError, "nesting"},
      {"latin1.txt", "k: caf\xE9", QELMErrorKind::Io, "stream did not contain valid UTF-8"},
      {"dir.yaml", "", QELMErrorKind::Io, "Is a directory"},
  };
  for (const auto& c : cases) {
    const std::string path = c.name == "dir.yaml" ? (dir_.path() / c.name).string() : write(c.name, c.content);
    QELMConfigManager broken = m;
    broken.add_file_source(path);
    auto r = broken.load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    const std::string message = r.error().message();
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_EQ(entries(m.config()), entries(loaded)) << c.name;
  }
}

TEST_F(ConfigLoad, IoErrorText) {
  ::mkdir((dir_.path() / "d.json").c_str(), 0700);
  QELMConfigManager m;
  m.add_file_source((dir_.path() / "d.json").string());
  auto r = m.load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "IO error: I/O operation failed: " + (dir_.path() / "d.json").string() + ": Is a directory");
}

// A file's path is shown one way in every error: escaped as outside text.
TEST_F(ConfigLoad, PathShownEscapedInEveryError) {
  const std::string raw = "d\x1b[31m\nx\xff";
  const auto folder = dir_.path() / raw;
  std::filesystem::create_directory(folder);
  const std::string shown = dir_.path().string() + "/d\\x1b[31m\\nx\xEF\xBF\xBD/";
  const struct {
    std::string name, content, head;
  } files[] = {
      {"bad.json", "{", "Serialization error: "},
      {"bad.yaml", "a: [", "YAML error: "},
      {"bad.toml", "a = ", "TOML error: "},
      {"bad_utf8.yaml", "a: \xff", "IO error: I/O operation failed: "},
      {"dir.toml", "", "IO error: I/O operation failed: "},
  };
  for (const auto& f : files) {
    const auto path = folder / f.name;
    if (f.name == "dir.toml") {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path, std::ios::binary) << f.content;
    }
    QELMConfigManager m;
    m.add_file_source(path.string());
    const auto r = m.load();
    ASSERT_FALSE(r) << f.name;
    EXPECT_TRUE(r.error().message().starts_with(f.head + shown + f.name + ": ")) << r.error().message();
  }
}

// toml++ quotes a redefined key garbled (part of it twice): the key is shown
// once, as written.
TEST_F(ConfigLoad, TomlRedefinedKeyShownOnce) {
  const struct {
    std::string toml, text;
  } cases[] = {
      {"\"abab\" = 1\n\"abab\" = 2\n", "cannot redefine existing integer '\"abab\"' at line 2 column 10"},
      {"a.\"b\" = 1\na.\"b\" = 2\n", "cannot redefine existing integer 'a.\"b\"' at line 2 column 9"},
      {"'x y' = 1\n'x y' = 2\n", "cannot redefine existing integer ''x y'' at line 2 column 9"},
      {"[\"t\"]\n[\"t\"]\n", "cannot redefine existing table '\"t\"' at line 2 column 1"},
      {"a = 1\n[[ a ]]\n", "cannot redefine existing integer 'a' as array-of-tables at line 2 column 1"},
      {"t = {a = 1, \"a\" = 2}\n", "cannot redefine existing integer '\"a\"' at line 1 column "},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load("redefined.toml", c.toml);
    EXPECT_NE(error.message().find(": " + c.text), std::string::npos) << error.message();
  }
}

// A FIFO, a device behind a link or an oversized file fails at once, naming
// the file; a YAML alias bomb fails once its copies exceed the budget.
TEST_F(ConfigLoad, HostileFilesFail) {
  const std::string fifo = (dir_.path() / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = (dir_.path() / "zero.json").string();
  std::filesystem::create_symlink("/dev/zero", zero);
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev = fmt::format("*{}", static_cast<char>(c - 1));
    bomb += fmt::format("{}: &{} [{}]\n", c, c, fmt::join(std::vector<std::string>(10, prev), ", "));
  }
  struct Case {
    std::string path;
    QELMErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {fifo, QELMErrorKind::Io, "not a regular file"},
      {zero, QELMErrorKind::Io, "not a regular file"},
      {write("big.txt", std::string(2000, 'x')), QELMErrorKind::Io, "file larger than 1000 bytes"},
      {write("bomb.yaml", bomb), QELMErrorKind::YamlError, "aliases expand to too many nodes"},
      {write("comma.yaml", ","), QELMErrorKind::YamlError, "at line 1 column 1"},
  };
  for (const auto& c : cases) {
    QELMConfigManager m;
    m.set_load_limits({.max_file_bytes = 1000, .max_yaml_alias_nodes = 10'000});
    m.add_file_source(c.path);
    auto r = m.load();
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    const std::string message = r.error().message();
    EXPECT_NE(message.find(c.path), std::string::npos) << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
  // Within the limits the same kinds of file load.
  QELMConfigManager m;
  m.set_load_limits({.max_file_bytes = 2000, .max_yaml_alias_nodes = 10'000});
  m.add_file_source(write("fits.json", R"({"k": ")" + std::string(1990, 'x') + R"("})"));
  m.add_file_source(write("alias.yaml", "a: &a [1, 2]\nb: *a\n"));
  m.add_file_source(write("documents.yaml", "---\n---\nc: 3\n"));
  ASSERT_TRUE(m.load());
  EXPECT_EQ(m.config().get("c"), "3");
  EXPECT_EQ(m.config().get("b.1"), "2");
  EXPECT_EQ(m.config().get("k")->size(), 1990u);
}

// One big scalar aliased many times costs its size per copy: the copies stop
// at the text budget, and the memory with them.
TEST_F(ConfigLoad, YamlAliasTextBounded) {
  std::string bomb = "a: &a " + std::string(1 << 20, 'x') + "\nb: [";
  for (int i = 0; i < 1000; ++i) bomb += "*a, ";
  bomb += "*a]\n";
  const std::string path = write("big.yaml", bomb);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  QELMConfigManager m;
  m.add_file_source(path);
  auto r = m.load();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QELMErrorKind::YamlError);
  EXPECT_NE(r.error().message().find(path + ": aliases expand to too many bytes at line 2"), std::string::npos)
      << r.error().message().substr(0, 300);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 400 << 10) << "KiB";

  // The bound counts every text an alias copies, mapping keys included.
  struct Case {
    std::string yaml;
    bool loads;
  };
  const Case cases[] = {
      {"a: &a " + std::string(100, 'x') + "\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n", true},
      {"a: &a " + std::string(100, 'x') + "\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n", false},
      {"a: &a {" + std::string(50, 'k') + ": " + std::string(60, 'v') +
           "}\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n",
       false},
  };
  for (const auto& c : cases) {
    QELMConfigManager small;
    small.set_load_limits({.max_yaml_alias_bytes = 1000});
    small.add_file_source(write("small.yaml", c.yaml));
    auto loaded = small.load();
    EXPECT_EQ(static_cast<bool>(loaded), c.loads) << c.yaml;
    if (c.loads) {
      EXPECT_EQ(small.config().get("b.8"), std::string(100, 'x'));
    }
  }
}

// The nesting bound holds for what aliases bring in, and no step of the load
// recurses deeper than it: a tree thousands of levels deep once expanded
// fails at once, on a thread with a small stack.
TEST_F(ConfigLoad, YamlAliasesNestWithinTheBound) {
  // Anchor i: 255 flow sequences around an alias of anchor i - 1.
  std::string nested = "a0: &a0 x\n";
  for (int i = 1; i < 89; ++i) {
    nested += fmt::format("a{}: &a{} {}*a{}{}\n", i, i, std::string(255, '['), i - 1, std::string(255, ']'));
  }
  // Exactly the bound: the document's mapping, 127 more and the 128 of the alias.
  std::string within = "a: &a ";
  for (int i = 0; i < 128; ++i) within += "{k: ";
  within += "v" + std::string(128, '}') + "\nb:";
  for (int i = 0; i < 127; ++i) within += " {k:";
  within += " *a" + std::string(127, '}') + "\n";
  struct Outcome {
    std::string nested_error;
    std::optional<std::string> deep_value;
  } outcome;
  const std::string nested_path = write("nested.yaml", nested);
  const std::string within_path = write("within.yaml", within);
  const auto run = [&] {
    QELMConfigManager m;
    m.add_file_source(nested_path);
    auto r = m.load();
    outcome.nested_error = r ? "loaded" : r.error().message();
    QELMConfigManager fits;
    fits.add_file_source(within_path);
    if (fits.load()) {
      std::string key = "b";
      for (int i = 0; i < 127 + 128; ++i) key += ".k";
      outcome.deep_value = fits.config().get(key);
    }
  };
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr, [](void* f) -> void* { return (*static_cast<decltype(run)*>(f))(), nullptr; },
                const_cast<void*>(static_cast<const void*>(&run))),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
  EXPECT_EQ(outcome.nested_error,
            "YAML error: " + nested_path + ": nesting deeper than 256 levels at line 3 column 264");
  EXPECT_EQ(outcome.deep_value, "v");
}

// One key of 255 parts of 10 KB, as JSON, YAML and TOML.
struct DeepKeyFiles {
  std::string json;
  std::string yaml;
  std::string toml;
};

DeepKeyFiles deep_key_files() {
  const std::string part(10'000, 'p');
  DeepKeyFiles f{"{", "", ""};
  for (int i = 0; i < 255; ++i) {
    f.json += "\"" + part + "\": {";
    // Keys longer than 1,024 characters are explicit.
    const std::string indent(2 * static_cast<std::size_t>(i), ' ');
    f.yaml += indent + "? " + part + "\n" + indent + ":\n";
    f.toml += (i ? "." : "") + part;
  }
  f.json += "\"v\": 1" + std::string(256, '}');
  f.yaml += std::string(510, ' ') + "v: 1\n";
  f.toml += " = 1\n";
  return f;
}

// A key longer than the bound is refused in every format, naming where it
// starts; so is one that aliases would build.
TEST_F(ConfigLoad, KeysLongerThanTheBoundFail) {
  const auto [json, yaml, toml] = deep_key_files();
  const std::string name(100'000, 'n');
  // Within the bound, a key of a few parts loads; the eighth part exceeds 65536 bytes.
  struct Case {
    std::string name;
    std::string content;
    std::string text;
  };
  const std::string longer = "key longer than 65536 bytes at line ";
  const Case cases[] = {
      {"deep.json", json, longer + "1 column 60032"},
      {"deep.yaml", yaml, longer + "13 column 15"},
      {"deep.toml", toml, longer + "1 column 60007"},
      {"name.json", "{\"x\": 1, \"" + name + "\": {\"a\": 1}}", longer + "1 column 10"},
      {"array.json", "{\"" + std::string(65'534, 'n') + "\": [1, 2, [3]]}", longer + "1 column 65548"},
      {"name.yaml", "x: 1\n? " + name + "\n:\n  a: 1\n", longer + "2 column 3"},
      {"name.toml", "x = 1\n[\"" + name + "\"]\na = 1\n", longer + "2 column 2"},
      // Aliases: each copy of a 10 KB key counts as a key of its own.
      {"alias.yaml", "a: &a {? " + std::string(70'000, 'k') + " : 1}\nb: *a\n", longer + "1 column 10"},
      {"copied.yaml", "a: &a {? " + std::string(65'000, 'k') + " : 1}\n" + std::string(600, 'l') + ": *a\n",
       longer + "2 column 603"},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load(c.name, c.content);
    EXPECT_NE(error.message().find(path + ": " + c.text), std::string::npos)
        << c.name << ": " << error.message().substr(0, 300);
  }
  // A key of exactly the bound loads.
  const std::string exact(65'536, 'e');
  EXPECT_EQ(load_file("exact.yaml", "? " + exact + "\n: 1\n").at(exact), "1");
  EXPECT_EQ(load_file("exact.json", "{\"" + exact + "\": 1}").at(exact), "1");
  EXPECT_EQ(load_file("exact.toml", exact + " = 1\n").at(exact), "1");
}

// A file with several faults reports the first in the text, whichever
// check finds it.
TEST_F(ConfigLoad, FirstFaultInTheTextIsReported) {
  std::string parts = "a";
  for (int i = 1; i < 257; ++i) parts += ".a";
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string longer_key(65'546, 'k');
  const std::string too_long = "key longer than 65536 bytes at line ";
  const struct {
    std::string name;
    std::string content;
    std::string text;
  } cases[] = {
      {"escape.toml", "k = \"\\e\"\n" + parts + " = 1\n",
       "escape sequence '\\e' is not supported in TOML 1.0.0 and earlier at line 1 column 7"},
      {"value.toml", "k = nope\n" + parts + " = 1\n", "at line 1 column 6"},
      {"duplicate.toml", "k = 1\nk = 2\n" + parts + " = 1\n", "cannot redefine existing integer 'k' at line 2 column "},
      {"unicode.toml", "\xC3\xA9 = 1\n" + parts + " = 1\n", "at line 1 column 1"},
      {"parts.toml", "k = 1\n" + parts + " = 1\nk = 2\n", "key has too many parts (more than 256) at line 2 column 1"},
      // A byte that no bare key holds ends the key where it stands, however many parts follow.
      {"key_byte.toml", "k = 1\na*" + parts + " = 1\n", "expected '=', saw '*' at line 2 column 2"},
      {"inline.toml", "t = { b = 2, " + parts + " = 1 }\n",
       "key has too many parts (more than 256) at line 1 column 14"},
      {"value.json", "[nope, " + deep + "]", "invalid literal; last read: '[no' at line 1 column 3"},
      {"deep.json", "[1,\n" + deep + ", nope]", "nesting deeper than 256 levels at line 2 column 256"},
      {"nul.json", std::string("[1, \0", 5) + deep + "]", "unexpected NUL byte at line 1 column 5"},
      {"nul_after.json", std::string("[1, \\x, \0]", 10), "invalid literal; last read: '1, \\' at line 1 column 5"},
      // Columns count characters in every format.
      {"accented.json", "{\"\xC3\xA9\xC3\xA9\": nope}",
       "invalid literal; last read: '\"\xC3\xA9\xC3\xA9\": no' at line 1 column 9"},
      {"accented_deep.json", "[\"\xC3\xA9\", " + deep + "]", "nesting deeper than 256 levels at line 1 column 262"},
      // A key over the length bound comes before a later fault of the reader's.
      {"long_key.toml", longer_key + " = 1\nb = nope\n", too_long + "1 column 1"},
      {"long_then_duplicate.toml", longer_key + " = 1\nk = 1\nk = 2\n", too_long + "1 column 1"},
      {"long_header.toml", "[\"" + longer_key + "\"]\na = 1\nb = nope\n", too_long + "1 column 2"},
      {"header_and_key.toml", "[" + std::string(40'000, 'h') + "]\n" + std::string(30'000, 'k') + " = 1\nb = nope\n",
       too_long + "2 column 1"},
      {"inline.toml", "t = { a = 1, " + longer_key + " = 1 }\nb = nope\n", too_long + "1 column 14"},
      {"element.toml", std::string(65'535, 'e') + " = [1, 2]\nb = nope\n", too_long + "1 column 65540"},
      {"table_array.toml", "[[" + std::string(65'534, 't') + "]]\nk = 1\nb = nope\n", too_long + "2 column 1"},
      {"nope_then_long.toml", "b = nope\n" + longer_key + " = 1\n", "at line 1 column 6"},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load(c.name, c.content);
    EXPECT_NE(error.message().find(path + ": "), std::string::npos) << error.message().substr(0, 300);
    EXPECT_NE(error.message().find(c.text), std::string::npos) << c.name << ": " << error.message().substr(0, 300);
  }
}

// A valid TOML file refused by a bound is refused by ours, where the entry
// stands, whatever line the entry starts: the text cut there ends too soon
// for the library, which is no fault of the file's.
TEST_F(ConfigLoad, TomlBoundsInsideMultilineValuesAreTheirs) {
  // 254 arrays inside k's, in the top table: the next array is one level too deep.
  const std::string deep = "k = [\n" + std::string(254, '[') + "\n[1]" + std::string(254, ']') + "\n]\n";
  const struct {
    std::string name, content;
  } files[] = {
      {"lines.toml", "a = [\n1,\n22,\n333\n]\n"},
      {"crlf.toml", "a = [\r\n1,\r\n22,\r\n333\r\n]\r\n"},
      {"comments.toml", "a = [ # c\n1, # d\n  22, # e\n\n  333 ]\n"},
      {"blank_lines.toml", "a = [\n\n\n1\n\n,\n\n2\n\n]\n"},
      {"trailing_comma.toml", "a = [\n1,\n2,\n]\n"},
      {"values.toml", "b = [\n1979-05-27,\n07:32:00,\n{x = 1},\n'\xC3\xA9'\n]\n"},
  };
  for (const auto& f : files) {
    const std::string path = write(f.name, f.content);
    for (const bool key_bound : {false, true}) {
      for (std::uint64_t bound = 0; bound < 40; ++bound) {
        QELMConfigManager m;
        m.set_load_limits(key_bound ? ConfigLoadLimits{.max_key_bytes = bound}
                                    : ConfigLoadLimits{.max_output_bytes = bound});
        m.add_file_source(path);
        const auto r = m.load();
        if (r) continue;
        const std::string ours = key_bound ? fmt::format("key longer than {} bytes", bound)
                                           : fmt::format("keys and values longer than {} bytes", bound);
        EXPECT_NE(r.error().message().find(ours), std::string::npos)
            << f.name << " " << bound << ": " << r.error().message();
      }
    }
  }
  const std::string path = write("at_line_start.toml", "a = [\n1,\n22]\n");
  QELMConfigManager m;
  m.set_load_limits({.max_output_bytes = 6});
  m.add_file_source(path);
  EXPECT_EQ(m.load().error().message(),
            fmt::format("TOML error: {}: keys and values longer than 6 bytes in all at line 3 column 1", path));
  const auto [nested, deep_path] = failed_load("deep.toml", deep);
  EXPECT_EQ(nested.message(),
            fmt::format("TOML error: {}: nesting deeper than 256 levels at line 3 column 1", deep_path));
}

// Each bound on a valid file, at every value from none to past what the
// file gives: a file refused is refused by the bound, never as a fault of
// its text, and the smallest bound that loads it is the one its JSON and
// YAML writings (the same entries) need.
TEST_F(ConfigLoad, BoundsAtEveryPositionAgreeAcrossFormats) {
  const struct {
    std::string name, toml, json, yaml;
  } docs[] = {
      {"array", "a = [\n1,\n22,\n333\n]\n", R"({"a":[1,22,333]})", "a:\n- 1\n- 22\n- 333\n"},
      {"basic_lines", "s = \"\"\"\nline1\nline2\"\"\"\nt = 1\n", R"({"s":"line1\nline2","t":1})",
       "s: \"line1\\nline2\"\nt: 1\n"},
      {"literal_lines", "s = '''\n x\ny\n'''\nt = 22\n", R"({"s":" x\ny\n","t":22})", "s: \" x\\ny\\n\"\nt: 22\n"},
      {"continued", "s = \"\"\"\na \\\n   b\"\"\"\n", R"({"s":"a b"})", "s: a b\n"},
      {"tables", "[t]\nk = \"v\"\n[[arr]]\nx = 1\n[[arr]]\nx = 22\n", R"({"t":{"k":"v"},"arr":[{"x":1},{"x":22}]})",
       "t:\n  k: v\narr:\n- x: 1\n- x: 22\n"},
      {"inline", "t = { a = 1, b = [ 2,\n 3 ] }\nu = 4\n", R"({"t":{"a":1,"b":[2,3]},"u":4})",
       "t:\n  a: 1\n  b: [2, 3]\nu: 4\n"},
      {"unicode", "\"\xC3\xA9\" = \"\xC3\xBC\xC3\xBC\"\nk = [\n\"\xE2\x82\xAC\",\n]\n",
       "{\"\xC3\xA9\":\"\xC3\xBC\xC3\xBC\",\"k\":[\"\xE2\x82\xAC\"]}",
       "\xC3\xA9: \xC3\xBC\xC3\xBC\nk:\n- \xE2\x82\xAC\n"},
      {"bom",
       "\xEF\xBB\xBF"
       "a = [\n1,\n2]\nb = 3\n",
       R"({"a":[1,2],"b":3})", "a: [1, 2]\nb: 3\n"},
      {"crlf", "a = [\r\n1,\r\n22]\r\n[t]\r\nb = 3\r\n", R"({"a":[1,22],"t":{"b":3}})", "a: [1, 22]\nt:\n  b: 3\n"},
      {"dotted", "a.b.c = 1\na.b.d = [\n[1, 2],\n[3]\n]\n", R"({"a":{"b":{"c":1,"d":[[1,2],[3]]}}})",
       "a:\n  b:\n    c: 1\n    d: [[1, 2], [3]]\n"},
      {"comments", "# c\na = [ # d\n  1, # e\n\n  2 ] # f\n# g\nb = 'x' # h\n", R"({"a":[1,2],"b":"x"})",
       "a: [1, 2]\nb: x\n"},
      {"tabs", "a\t=\t[\n\t1\n\t,\n\t22\n]\n", R"({"a":[1,22]})", "a: [1, 22]\n"},
  };
  const auto smallest = [&](const std::string& path, bool key_bound, std::vector<std::string>& wrong) {
    for (std::uint64_t bound = 0; bound < 400; ++bound) {
      const std::string got = answer(
          path, key_bound ? ConfigLoadLimits{.max_key_bytes = bound} : ConfigLoadLimits{.max_output_bytes = bound});
      if (got == "<loaded>") return bound;
      const std::string ours = key_bound ? fmt::format("key longer than {} bytes", bound)
                                         : fmt::format("keys and values longer than {} bytes", bound);
      if (got.find(ours) == std::string::npos) wrong.push_back(fmt::format("{} {}: {}", path, bound, got));
    }
    return std::uint64_t{999};
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.name);
    const std::string toml = write(d.name + ".toml", d.toml), json = write(d.name + ".json", d.json),
                      yaml = write(d.name + ".yaml", d.yaml);
    for (const bool key_bound : {false, true}) {
      std::vector<std::string> wrong;
      const auto t = smallest(toml, key_bound, wrong), j = smallest(json, key_bound, wrong),
                 y = smallest(yaml, key_bound, wrong);
      EXPECT_EQ(wrong, std::vector<std::string>{});
      EXPECT_LT(t, 400u);
      EXPECT_EQ(t, j) << (key_bound ? "key bound" : "output bound");
      EXPECT_EQ(t, y) << (key_bound ? "key bound" : "output bound");
    }
  }
}

// A key holding any byte, in each place a key is written, before a key of
// too many parts: the fault of the first is toml++'s own, where toml++
// alone puts it, and a key toml++ takes leaves the later one to the bound.
TEST_F(ConfigLoad, TomlKeyBytesAreTheLibrarysFaultsWhereItPutsThem) {
  std::string parts = "a";
  for (int i = 0; i < 300; ++i) parts += ".a";
  const std::string later = "[z]\n" + parts + " = 1\n";
  const std::vector<std::pair<std::string, std::string>> places = {
      {"k", "x = 1\n"},   {"[k", "x]\n"},       {"[[k", "x]]\n"},     {"t = { k", "x = 1 }\n"},
      {"a.k", "x = 1\n"}, {"a . k", "x = 1\n"}, {"\"k\"", "x = 1\n"}, {"[ a . k", "x ]\n"},
  };
  std::vector<std::string> wrong;
  int n = 0;
  // Every ASCII byte, and characters past it (an invalid UTF-8 byte is the
  // reader's own fault, before the library's).
  std::vector<std::string> bytes = {"\xC3\xA9", "\xC2\xA0", "\xE2\x80\xA8", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80"};
  for (int b = 0; b < 128; ++b) bytes.emplace_back(1, static_cast<char>(b));
  for (const std::string& byte : bytes) {
    for (const auto& [head, tail] : places) {
      const std::string first = head + byte + tail;
      std::string expected;
      try {
        (void)toml::parse(first);
        expected = "key has too many parts (more than 256) at line ";
      } catch (const toml::parse_error& e) {
        expected =
            fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column);
      }
      const std::string got = answer(write(fmt::format("key_{}.toml", n++), first + later));
      if (got.find(expected) == std::string::npos)
        wrong.push_back(fmt::format("{:?}: {} (toml++: {})", first, got, expected));
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A NUL byte at every position of JSON texts, valid ones and ones with a
// fault of their own: the first fault in the text is reported, where
// nlohmann, reading the whole text, first stops (the NUL when that is it;
// nlohmann reads a control character in its place).
TEST_F(ConfigLoad, JsonNulAtEveryPositionIsTheFirstFaultOrNone) {
  const std::vector<std::string> texts = {
      R"({"a": [1, 2.5, "x"], "b": {"c": true, "d": null}})",
      "{\n  \"a\": \"t\\u0041\\n\",\n  \"b\": [\n    -1e5\n  ]\n}\n",
      R"({"a": [1, nope], "b": 2})",
      R"({"a": [1, 2], "b": 2,})",
      R"({"a": "x\q", "b": 2})",
      R"({"a" 1, "b": 2})",
      R"([1, 2]])",
      R"({"a": 01})",
  };
  std::vector<std::string> wrong;
  int n = 0;
  for (const std::string& base : texts) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      std::string text = base;
      text.insert(at, 1, '\0');
      // nlohmann takes a NUL for the text's end: a control character
      // stands in for it, refused wherever it stands.
      std::string stand_in = text;
      stand_in[at] = '\x01';
      std::size_t byte = 0;
      try {
        const auto parsed = nlohmann::json::parse(stand_in);
        EXPECT_TRUE(parsed.is_discarded());
      } catch (const nlohmann::json::parse_error& e) {
        byte = e.byte;
      }
      ASSERT_NE(byte, 0u);
      const std::size_t offset = std::min(byte - 1, text.size());
      const std::size_t line = 1 + std::count(text.begin(), text.begin() + offset, '\n');
      const std::size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
      const std::size_t column =
          offset - (line_start == std::string::npos || line_start >= offset ? 0 : line_start + 1) + 1;
      const std::string expected = (offset < text.size() && text[offset] == '\0' ? "unexpected NUL byte " : "") +
                                   fmt::format("at line {} column {}", line, column);
      const std::string got = answer(write(fmt::format("nul_{}.json", n++), text));
      if (got.find(expected) == std::string::npos)
        wrong.push_back(fmt::format("{:?}: {} (nlohmann: {})", text, got, expected));
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A NUL before and after the nesting bound's place: whichever comes first.
TEST_F(ConfigLoad, JsonNulAndTheNestingBoundFirstComesFirst) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  for (const std::size_t at : {0, 1, 100, 255, 256, 257, 299, 300, 450, 600}) {
    std::string text = deep;
    text.insert(at, 1, '\0');
    const auto [e, path] = failed_load(fmt::format("deep_nul_{}.json", at), text);
    const std::string expected = at <= 256 ? fmt::format("unexpected NUL byte at line 1 column {}", at + 1)
                                           : "nesting deeper than 256 levels at line 1 column 257";
    EXPECT_NE(e.message().find(expected), std::string::npos) << at << ": " << e.message();
  }
}

// A faulty TOML file under every output and key bound: the answer is the
// file's own fault as the library alone reports it, or the bound, placed
// before that fault or at it; no other fault (the text's end where a bound
// cut it).
TEST_F(ConfigLoad, TomlBoundsBeforeAFaultComeFirstAndNoneInventsOne) {
  const std::vector<std::string> texts = {
      "a = [\n1,\n22,,\n333\n]\n",
      "a = [\n1,\n\"x\n333]\n",
      "a = [\n1,\n22\n333\n]\n",
      "s = \"\"\"\nline1\nline2\nt = 1\n",
      "a = [\n1,\n22,\n]\nb = \n",
      "[t]\nk = \"v\"\n[[arr]]\nx = 1\n[[arr]\nx = 22\n",
      "t = { a = 1, b = [ 2,\n 3 ] \nu = 4\n",
      "a = [\r\n1,\r\n22\r\nb = 3\r\n",
      "k = 1\na = [\n1,\n2]\nk = 2\n",
      "a = [\n1,\n2]\nb = 'x\n",
  };
  int n = 0;
  for (const std::string& text : texts) {
    const std::string path = write(fmt::format("faulty_{}.toml", n++), text);
    const std::string fault = answer(path);
    ASSERT_NE(fault, "<loaded>") << text;
    const auto place = [](const std::string& message) {
      const std::size_t at = message.rfind(" at line ");
      unsigned line = 0, column = 0;
      if (at != std::string::npos) std::sscanf(message.c_str() + at, " at line %u column %u", &line, &column);
      return std::pair{line, column};
    };
    for (const bool key_bound : {false, true}) {
      for (std::uint64_t bound = 0; bound < 40; ++bound) {
        const std::string got = answer(
            path, key_bound ? ConfigLoadLimits{.max_key_bytes = bound} : ConfigLoadLimits{.max_output_bytes = bound});
        if (got == fault) continue;
        const std::string ours = key_bound ? fmt::format("key longer than {} bytes", bound)
                                           : fmt::format("keys and values longer than {} bytes", bound);
        EXPECT_NE(got.find(ours), std::string::npos) << text << " " << bound << ": " << got;
        EXPECT_LE(place(got), place(fault)) << text << " " << bound << ": " << got << " / " << fault;
      }
    }
  }
}

// The TOML key bound is measured on the key as flattened: escapes decoded,
// indices of arrays of tables and of arrays included; one byte more fails
// where it starts, before a fault that follows it.
TEST_F(ConfigLoad, TomlKeyBoundCountsTheFlattenedKey) {
  constexpr std::size_t kBound = 65'536;
  // Each "\u00e9" is two bytes once decoded.
  const auto escaped = [](std::size_t bytes) {
    std::string key = "\"";
    for (std::size_t i = 0; i < bytes / 2; ++i) key += "\\u00e9";
    return key + (bytes % 2 ? "x\"" : "\"");
  };
  struct Case {
    std::string name;
    std::function<std::string(std::size_t)> text;  // a file whose longest key has this many bytes
    std::size_t keys;                              // that the file loads within the bound
    std::string at;                                // where the key fails one byte longer
  };
  const Case cases[] = {
      {"escaped.toml", [&](std::size_t n) { return "a = 1\n" + escaped(n) + " = 2\n"; }, 2, "2 column 1"},
      // t.1.s.<key>: the second element of the array of tables t.
      {"tables.toml", [](std::size_t n) { return "[[t]]\n[[t]]\nx = 1\n[t.s]\n" + std::string(n - 6, 'k') + " = 1\n"; },
       2, "5 column 1"},
      // u.0.v.2.<key>: arrays of tables nested in an array of tables.
      {"nested_tables.toml",
       [](std::size_t n) {
         return "[[u]]\n[[u.v]]\n[[u.v]]\n[[u.v]]\n" + std::string(n - 8, 'k') + " = 1\n[[u]]\n[[u.v]]\n";
       },
       1, "5 column 1"},
      // d.1.10.<key>: inline arrays and tables.
      {"inline.toml",
       [](std::size_t n) { return "d = [0, [0,1,2,3,4,5,6,7,8,9, {" + std::string(n - 7, 'k') + " = 1}]]\n"; }, 12,
       "1 column 32"},
      {"dotted.toml", [](std::size_t n) { return "[a . \"b\"]\n'c'.d = 1\n" + std::string(n - 6, 'e') + ".f = 1\n"; },
       2, "3 column 65533"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_file(c.name, c.text(kBound)).size(), c.keys) << c.name;
    const auto [error, path] = failed_load(c.name, c.text(kBound + 1) + "b = nope\n");
    EXPECT_NE(error.message().find(path + ": key longer than 65536 bytes at line " + c.at), std::string::npos)
        << c.name << ": " << error.message().substr(0, 300);
  }
}

// Text that is not UTF-8 fails the read, whatever the format, naming its
// first bad byte: the line (LF, CR LF and a lone CR each end one) and the
// column (characters), a byte-order mark not counted.
TEST_F(ConfigLoad, InvalidUtf8FailsTheReadAtItsPlace) {
  const struct {
    std::string name;
    std::string content;
    std::string at;
  } cases[] = {
      {"bad.json", "{\"a\": 1,\n \"\xC3\xA9\xE9\": 2}", "line 2 column 4"},
      {"bad.toml", "a = 1\n\xC3\xA9t\xC3\xA9 = \"\xC3\xA9\xFF\"\n", "line 2 column 9"},
      {"bad.yaml", "a:\n  - \xC3\xA9\xC0\x80\n", "line 2 column 6"},
      {"bad.yml", "\xED\xA0\x80", "line 1 column 1"},
      {"bad.txt", "k: caf\xE9", "line 1 column 7"},
      {"cr.yaml", "a: 1\rb: 2\rc: \xFF\n", "line 3 column 4"},
      {"crlf.yaml", "a: 1\r\nb: 2\r\n\r\nc: \xFF\n", "line 4 column 4"},
      {"bom.yaml", "\xEF\xBB\xBFk: \xFF\n", "line 1 column 4"},
      {"bom.json", "\xEF\xBB\xBF{\"k\": \"\xFF\"}", "line 1 column 8"},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load(c.name, c.content);
    EXPECT_EQ(error.kind(), QELMErrorKind::Io) << c.name;
    EXPECT_EQ(error.message(),
              "IO error: I/O operation failed: " + path + ": stream did not contain valid UTF-8 at " + c.at);
  }
}

// Faults after a byte-order mark are placed as the readers place them, the
// mark not counted as a column.
TEST_F(ConfigLoad, ByteOrderMarkIsNoColumn) {
  std::string parts = "a";
  for (int i = 1; i < 257; ++i) parts += ".a";
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string name;
    std::string content;
    std::string text;
  } cases[] = {
      {"parts.toml", bom + parts + " = 1\n", "key has too many parts (more than 256) at line 1 column 1"},
      {"long.toml", bom + "a = 1, " + std::string(70'000, 'k') + " = 1\n", "at line 1 column 6"},
      {"key.toml", bom + std::string(70'000, 'k') + " = 1\n", "key longer than 65536 bytes at line 1 column 1"},
      {"value.json", bom + "{\"a\": }", "at line 1 column 7"},
      {"deep.json", bom + std::string(300, '['), "nesting deeper than 256 levels at line 1 column 257"},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load(c.name, c.content);
    EXPECT_NE(error.message().find(path + ": "), std::string::npos) << error.message().substr(0, 300);
    EXPECT_NE(error.message().find(c.text), std::string::npos) << c.name << ": " << error.message().substr(0, 300);
  }
}

// Peak memory of a load, less what the process held before it.
long load_peak_growth_kib(QELMConfigManager& m, bool& loaded) {
  return test::peak_growth_kib([&] { loaded = static_cast<bool>(m.load()); });
}

// Loading costs the file plus what it loads: one deep key of long parts no
// longer costs its prefix once per level, aliases are charged for the keys
// they build, and what would be too much is refused before it is built.
TEST_F(ConfigLoad, LoadMemoryStaysLinear) {
  std::ifstream probe("/proc/self/clear_refs");
  if (!probe) GTEST_SKIP() << "no /proc/self/clear_refs";
  const auto [json, yaml, toml] = deep_key_files();
  for (const auto& [name, content] : {std::pair{"deep.json", json}, {"deep.yaml", yaml}, {"deep.toml", toml}}) {
    QELMConfigManager m;
    m.set_load_limits({.max_key_bytes = 4 << 20});
    m.add_file_source(write(name, content));
    bool loaded = false;
    const long growth = load_peak_growth_kib(m, loaded);
    ASSERT_TRUE(loaded) << name << ": " << m.load().error().message().substr(0, 300);
    // The key alone is 2.5 MB, the file as much; quadratic would be 320 MB.
    EXPECT_LT(growth, 40 << 10) << name << " KiB";
    EXPECT_EQ(m.config().len(), 1u);
  }

  // Refused, and cheaply: 40 anchors of 255 mappings each around an alias of
  // the one before; a 10 KB key under 1,000 leaves aliased 40 times; 2,000
  // keys under one 100 KB name.
  std::string nested = "a0: &a0 x\n";
  for (int i = 1; i < 40; ++i) {
    nested += fmt::format("a{}: &a{} ", i, i);
    for (int d = 0; d < 255; ++d) nested += fmt::format("{{{}: ", std::string(30, 'k'));
    nested += fmt::format("*a{}{}\n", i - 1, std::string(255, '}'));
  }
  std::string leaves = "a: &a {? " + std::string(10'000, 'k') + " : {";
  for (int i = 0; i < 1000; ++i) leaves += fmt::format("{}l{}: 1", i ? ", " : "", i);
  leaves += "}}\n";
  for (int i = 0; i < 40; ++i) leaves += fmt::format("b{}: *a\n", i);
  std::string many = "{\"" + std::string(100'000, 'n') + "\": {";
  for (int i = 0; i < 2000; ++i) many += fmt::format("{}\"k{}\": 1", i ? ", " : "", i);
  many += "}}";
  // 8 MiB of documents, each after a directive that is not read.
  std::string directives;
  while (directives.size() < (8u << 20)) directives += "%FOO bar\n---\nk: v\n...\n";
  const struct {
    std::string name;
    std::string content;
    std::string_view text;
  } refused[] = {
      {"nested.yaml", nested, "nesting deeper than 256 levels at line 3 column "},
      {"directives.yaml", directives,
       "found unknown directive name while scanning a directive (from line 1 column 1) at line 1 column 5"},
      {"leaves.yaml", leaves, "aliases expand to too many bytes at line "},
      {"many.json", many, "key longer than 65536 bytes at line 1 column 2"},
  };
  for (const auto& c : refused) {
    QELMConfigManager m;
    m.add_file_source(write(c.name, c.content));
    bool loaded = true;
    const long growth = load_peak_growth_kib(m, loaded);
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_LT(growth, 32 << 10) << c.name << " KiB";
    auto r = m.load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// A fault's text quotes at most the end of the token it stopped in, whole
// characters, escaped, and names the place; a number too large too.
TEST_F(ConfigLoad, JsonFaultTextsBoundedAndPlaced) {
  const std::string big(10 << 20, 'x');
  const std::string tail(40, 'x');
  std::string cjk = "[\"";
  for (int i = 0; i < 14; ++i) cjk += "\xE6\x97\xA5";
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"{\"k\": \"" + big, "syntax error while parsing value - invalid string: missing closing quote; last read: '..." +
                               tail + "' at line 1 column 10485768"},
      {"{\"k\": \"" + big + "\\q\"}",
       "syntax error while parsing value - invalid string: forbidden character after backslash; last read: '..." +
           std::string(38, 'x') + "\\q' at line 1 column 10485769"},
      {"{\"k\": 1" + std::string(10 << 20, '0') + "}",
       "number overflow parsing '..." + std::string(40, '0') + "' at line 1 column 10485767"},
      {"{\"k\":\n 1e999}", "number overflow parsing '1e999' at line 2 column 6"},
      // The reader stops inside a character: the text completes it.
      {"[\xC3\xA9]", "syntax error while parsing value - invalid literal; last read: '[\xC3\xA9' at line 1 column 2"},
      {cjk + "\x01",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001; last read: '..." +
           cjk.substr(cjk.size() - 30) + "<U+0001>' at line 1 column 17"},
      {"[\"a\xC2\x85\x01",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001; last read: '\"a\\u0085<U+0001>' at line 1 column 5"},
  };
  for (const auto& c : cases) {
    const auto [error, path] = failed_load("fault.json", c.json);
    EXPECT_EQ(error.message(), "Serialization error: " + path + ": " + c.text);
  }
}

double load_cpu_ns(QELMConfigManager& m, bool& loaded) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  loaded = static_cast<bool>(m.load());
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return (b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec);
}

// JSON that the one-pass flattener hands over to the tree costs time linear
// in the text, loaded or refused: sixteen times the text, not 256 times the
// time (the bound is half of quadratic).
TEST_F(ConfigLoad, JsonTreePathLinearInTheText) {
  const struct {
    std::string_view head, unit, end;
    bool loads;
  } shapes[] = {
      {R"({"r": 1, "r": 2, "o": [)", R"({"a": 1}, )", "{}]}", true},
      {R"({"v": 1, "v": {"x": [)", R"({"a": 1}, )", "{}]}}", true},
      {R"({"a.b": 1, "a": {"b": 2}, "o": [)", R"({"a": 1}, )", "{}]}", true},
      {R"({"o": [)", R"({"a": 1}, )", "{}]", false},
  };
  for (const auto& s : shapes) {
    const auto cpu_ns = [&](std::size_t bytes) {
      std::string text(s.head);
      while (text.size() < bytes) text += s.unit;
      text += s.end;
      QELMConfigManager m;
      m.add_file_source(write("shape.json", text));
      double best = 1e30;
      for (int round = 0; round < 3; ++round) {
        bool loaded = false;
        best = std::min(best, load_cpu_ns(m, loaded));
        EXPECT_EQ(loaded, s.loads) << s.head;
      }
      return best;
    };
    const double small = cpu_ns(64 << 10);
    const double large = cpu_ns(1 << 20);
    EXPECT_LT(large, 128 * small) << s.head << ": " << small << " ns, then " << large << " ns";
  }
}

// One 60,000-byte key holding `keys` short ones, as YAML, JSON and TOML:
// 60 KB of keys per entry from a few bytes of text.
std::vector<std::pair<std::string, std::string>> long_key_files(int keys) {
  const std::string name(60'000, 'n');
  std::string yaml = "? " + name + "\n:\n", json = "{\"" + name + "\": {", toml = "[" + name + "]\n";
  for (int i = 0; i < keys; ++i) {
    yaml += fmt::format("  k{}: 1\n", i);
    json += fmt::format("{}\"k{}\": 1", i ? ", " : "", i);
    toml += fmt::format("k{} = 1\n", i);
  }
  json += "}}";
  return {{"long.yaml", yaml}, {"long.json", json}, {"long.toml", toml}};
}

// What a file gives, keys and values together, is bounded in every format:
// refused at the entry that passes the bound, which counts what is stored.
TEST_F(ConfigLoad, WhatAFileGivesIsBounded) {
  // 12 bytes: "a" "xyz", "b.0" "1", "b.1" "2" (a YAML hex integer as its decimal).
  const struct {
    std::string name;
    std::string content;
    std::string_view at;
  } files[] = {
      {"given.yaml", "a: xyz\nb: [1, 0x2]\n", "at line 2 column 8"},
      {"given.json", "{\"a\": \"xyz\", \"b\": [1, 2]}", "at line 1 column 23"},
      {"given.toml", "a = \"xyz\"\nb = [1, 0x2]\n", "at line 2 column 9"},
      // 1e-320 is stored as "1e-320"; the repeated name makes the tree path count.
      {"tiny.json", "{\"a\": 10, \"a\": 1e-320, \"b\": 1}", "at line 1 column 29"},
      {"alias.yaml", "a: &x xyz\nb: *x\nc: [1]\n", "at line 3 column 5"},
      // Counted in the order of the text, not of the names.
      {"order.toml", "b = \"xyz\"\na = [1, 0x2]\n", "at line 2 column 9"},
  };
  for (const auto& f : files) {
    const std::string path = write(f.name, f.content);
    for (const std::uint64_t bound : {12, 11}) {
      QELMConfigManager m;
      m.set_load_limits({.max_output_bytes = bound});
      m.add_file_source(path);
      const auto r = m.load();
      EXPECT_EQ(static_cast<bool>(r), bound == 12) << f.name << " " << bound;
      if (!r) {
        EXPECT_EQ(r.error().message().substr(r.error().message().find(": ") + 2),
                  fmt::format("{}: keys and values longer than 11 bytes in all {}", path, f.at));
      }
    }
  }

  // The bound an earlier line passes comes before a later fault of any kind.
  for (const std::string_view later : {"c = \n", "a = 1\n", "cccccccc = 1\n", "d = [[[[[[]]]]]]\n"}) {
    QELMConfigManager m;
    m.set_load_limits({.max_key_bytes = 7, .max_output_bytes = 11});
    const std::string path = write("later.toml", "a = \"xyz\"\nb = [1, 0x2]\n" + std::string(later));
    m.add_file_source(path);
    const auto r = m.load();
    ASSERT_FALSE(r) << later;
    EXPECT_EQ(r.error().message(),
              fmt::format("TOML error: {}: keys and values longer than 11 bytes in all at line 2 column 9", path))
        << later;
  }

  // A value the library refuses is measured without a fault of the measure's own.
  for (const std::string_view value : {"7:32:00", ":", "1979-05-2", "0x", "1e", "--1"}) {
    const auto [error, path] = failed_load("refused_value.toml", "a = " + std::string(value) + "\n");
    EXPECT_EQ(error.kind(), QELMErrorKind::TomlError) << value << ": " << error.message();
  }

  // One long key holding many short ones: 600 MB of keys from a file of 170 KB.
  for (const auto& [file, content] : long_key_files(10'000)) {
    QELMConfigManager m;
    m.add_file_source(write(file, content));
    const auto r = m.load();
    ASSERT_FALSE(r) << file;
    EXPECT_NE(r.error().message().find(": keys and values longer than 134217728 bytes in all at line "),
              std::string::npos)
        << r.error().message();
  }
}

// What would pass the output bound is refused before it is built, in every
// format: the peak is the file and what its reader holds, the same for a file
// that would give 600 MB and one that would give 2.4 GB (not the 128 MiB
// bound's worth of keys first).
TEST_F(ConfigLoad, OutputPastTheBoundRefusedBeforeItIsBuilt) {
  std::ifstream probe("/proc/self/clear_refs");
  if (!probe) GTEST_SKIP() << "no /proc/self/clear_refs";
  for (const int keys : {10'000, 40'000}) {
    for (const auto& [file, content] : long_key_files(keys)) {
      QELMConfigManager m;
      m.add_file_source(write(file, content));
      bool loaded = true;
      const long growth = load_peak_growth_kib(m, loaded);
      EXPECT_FALSE(loaded) << file;
      EXPECT_LT(growth, 24 << 10) << file << ", " << keys << " keys: KiB";
    }
  }  // 6 MB from 60 KB: within the bound, loaded once measured.
  for (const auto& [file, content] : long_key_files(100)) {
    const Entries loaded = load_file(file, content);
    EXPECT_EQ(loaded.size(), 100u) << file;
    EXPECT_EQ(loaded.at(std::string(60'000, 'n') + ".k99"), "1") << file;
  }
}

// A refused file costs its text and its reading, not what it would give:
// four times the text refused at the same place costs about four times the
// text more, not forty (a store or a tree built before the refusal).
TEST_F(ConfigLoad, RefusedFileCostsItsTextAndItsReading) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  std::ifstream probe("/proc/self/clear_refs");
  if (!probe) GTEST_SKIP() << "no /proc/self/clear_refs";
#endif
  const auto ones = [](std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 2);
    while (out.size() < bytes) out += "1,";
    return out + "1";
  };
  const struct {
    std::string name;
    std::function<std::string(std::size_t)> make;
    ConfigLoadLimits limits;
  } shapes[] = {
      {"bound.json", [&](std::size_t n) { return "{\"a\": [" + ones(n) + "]}"; }, {.max_output_bytes = 1 << 20}},
      {"last_byte.json", [&](std::size_t n) { return "{\"a\": [" + ones(n) + "]]"; }, {}},
      {"column3.json", [&](std::size_t n) { return std::string("1 ") + ones(n); }, {}},
      {"bound.toml", [&](std::size_t n) { return "a = [" + ones(n) + "]\n"; }, {.max_output_bytes = 1 << 20}},
      {"bound.yaml", [&](std::size_t n) { return "a: [" + ones(n) + "]\n"; }, {.max_output_bytes = 1 << 20}},
  };
  for (const auto& shape : shapes) {
    long growth[2] = {};
    const std::size_t sizes[2] = {std::size_t{2} << 20, std::size_t{8} << 20};
    for (int i = 0; i < 2; ++i) {
      QELMConfigManager m;
      m.set_load_limits(shape.limits);
      m.add_file_source(write(shape.name, shape.make(sizes[i])));
      bool loaded = true;
      growth[i] = load_peak_growth_kib(m, loaded);
      EXPECT_FALSE(loaded) << shape.name;
    }
    const long text_kib = static_cast<long>((sizes[1] - sizes[0]) >> 10);
    EXPECT_LT(growth[1] - growth[0], 2 * text_kib)
        << shape.name << ": " << growth[0] << " then " << growth[1] << " KiB";
  }
}

// An allocation that fails in a load throws std::bad_alloc in every format
// (the YAML reader once told it as a fault "out of memory"), in a child whose
// address space leaves no room for what the file gives.
TEST_F(ConfigLoad, FailedAllocationThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves the address space";
#else
  std::string items;
  for (int i = 0; i < 4'000'000; ++i) items += "1,";
  items += "1";
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\": 1},";
  objects += "{}";
  const struct {
    std::string name, content;
  } files[] = {
      {"many.yaml", "k: [" + items + "]\n"},
      {"many.json", "{\"k\": [" + items + "]}"},
      {"many.toml", "k = [" + items + "]\n"},
      // A repeated name: the whole tree is built, and torn down as memory runs out.
      {"tree.json", "{\"r\": 1, \"r\": 2, \"k\": [" + items + "]}"},
      {"objects.json", "{\"r\": 1, \"r\": 2, \"k\": [" + objects + "]}"},
  };
  for (const auto& f : files) {
    QELMConfigManager m;
    m.add_file_source(write(f.name, f.content));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ifstream in("/proc/self/status");
      std::string line;
      long vm_kib = 0;
      while (std::getline(in, line)) {
        if (line.starts_with("VmSize:")) vm_kib = std::stol(line.substr(7));
      }
      const rlimit limit{static_cast<rlim_t>(vm_kib + (96 << 10)) << 10, RLIM_INFINITY};
      ::setrlimit(RLIMIT_AS, &limit);
      try {
        _exit(m.load() ? 2 : 3);
      } catch (const std::bad_alloc&) {
        _exit(0);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << f.name << ": status " << status;
  }
#endif
}

// An alias as a mapping key spends the alias budgets as the same alias as a
// value does; the byte budget counts what is stored.
TEST_F(ConfigLoad, YamlAliasKeysSpendTheAliasBudgets) {
  const auto keys = [](int n) {
    std::string out = "a: &k " + std::string(100, 'k') + "\n";
    for (int i = 0; i < n; ++i) out += fmt::format("p{}: {{*k : 1}}\n", i);
    return out;
  };
  const struct {
    std::string yaml;
    ConfigLoadLimits limits;
    std::string_view outcome;
  } cases[] = {
      // Each key "pN.<100 bytes>" is 103 bytes.
      {keys(9), {.max_yaml_alias_bytes = 927}, ""},
      {keys(10), {.max_yaml_alias_bytes = 1029}, "aliases expand to too many bytes at line 11 column 6"},
      {keys(5), {.max_yaml_alias_nodes = 5}, ""},
      {keys(6), {.max_yaml_alias_nodes = 5}, "aliases expand to too many nodes at line 7 column 6"},
      // A key that is not a string spends a node and no byte.
      {"a: &n 12\nb: {*n : 1}\n", {.max_yaml_alias_bytes = 0}, ""},
      // 9223372036854775807, stored: 19 bytes and the key's one.
      {"a: &a 0x7FFFFFFFFFFFFFFF\nb: *a\n", {.max_yaml_alias_bytes = 20}, ""},
      {"a: &a 0x7FFFFFFFFFFFFFFF\nb: *a\n", {.max_yaml_alias_bytes = 19}, "aliases expand to too many bytes at line 2"},
  };
  for (const auto& c : cases) {
    QELMConfigManager m;
    m.set_load_limits(c.limits);
    m.add_file_source(write("alias_keys.yaml", c.yaml));
    const auto r = m.load();
    if (c.outcome.empty()) {
      EXPECT_TRUE(r) << c.yaml << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_NE(r.error().message().find(c.outcome), std::string::npos) << r.error().message();
    }
  }
}

// The store a JSON load leaves, and every copy of it, is sized by what it
// holds: punctuation inside strings reserves no room.
TEST_F(ConfigLoad, JsonStoreSizedByWhatItHolds) {
  std::ifstream probe("/proc/self/status");
  if (!probe) GTEST_SKIP() << "no /proc/self/status";
  const auto rss_kib = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1L;
  };
  // Nor does punctuation that holds nothing: one entry beside 8 MB of "[],".
  {
    std::string empty = "[1";
    while (empty.size() < (8u << 20)) empty += ", []";
    QELMConfigManager m;
    m.add_file_source(write("empty.json", empty + "]"));
    ASSERT_TRUE(m.load());
    const long before = rss_kib();
    const QELMConfig copy = m.config();
    EXPECT_EQ(copy.len(), 1u);
    EXPECT_LT(rss_kib() - before, 1024) << "KiB";
  }
  for (const std::size_t size : {std::size_t{4} << 20, std::size_t{8} << 20}) {
    for (const char filler : {',', ':', '['}) {
      QELMConfigManager m;
      m.add_file_source(write("punctuation.json", "{\"k\": \"" + std::string(size, filler) + "\"}"));
      ASSERT_TRUE(m.load());
      const long before = rss_kib();
      const QELMConfig copy = m.config();
      const long growth = rss_kib() - before;
      ASSERT_EQ(copy.get_str("k")->size(), size);
      // The value itself, and little more.
      EXPECT_LT(growth, static_cast<long>(size * 2 / 1024)) << size << " bytes of " << filler << ": KiB";
    }
  }
}

// Each format, a fault next to outside text wherever it stands (a key, a
// value, a string, after a value, the fault's own token): the error is fit
// to show and bounded.
TEST_F(ConfigLoad, FaultsNextToOutsideTextAreShownEscapedAndBounded) {
  for (const auto& t : test::outside_texts()) {
    const std::string& x = t.bytes;
    const std::string q = test::json_quoted(x);
    const struct {
      std::string name, content;
    } files[] = {
        {"a.json", "{" + q + ": }"},
        {"b.json", "{\"k\": " + q + " x}"},
        {"c.json", "{\"k\": " + x + "}"},
        {"d.json", "{\"k\": \"" + x + "\x01\"}"},
        {"e.json", "[" + q + ", tru" + x + "]"},
        {"a.yaml", "k: [" + x + "\n"},
        {"b.yaml", x + ": {\n"},
        {"c.yaml", "k: \"" + x + "\x01\"\n"},
        {"d.yml", "k: &a " + x + "\nj: *" + x + "\n"},
        {"a.toml", "k = " + x + "\n"},
        {"b.toml", x + " = 1\n"},
        {"c.toml", "k = \"" + x + "\x01\"\n"},
        {"d.toml", "[" + x + "]\n"},
        {"e.toml", "k = 1 " + x + "\n"},
    };
    for (const auto& f : files) {
      SCOPED_TRACE(t.name + ", " + f.name);
      const auto [error, path] = failed_load(f.name, f.content);
      EXPECT_TRUE(test::fit_to_show(error.message(), 4096));
    }
  }
}

TEST_F(ConfigLoad, EmptyAndMissingSources) {
  QELMConfigManager m;
  ASSERT_TRUE(m.load());
  EXPECT_EQ(m.config().len(), 0u);
  m.add_file_source((dir_.path() / "qlm.yaml").string());
  m.add_file_source((dir_.path() / "nodir" / "qlm.json").string());
  ASSERT_TRUE(m.load());
  EXPECT_EQ(m.config().len(), 0u);
}

// A variable of ours that is not UTF-8 fails the load, naming it; others are not read.
TEST_F(ConfigLoad, EnvironmentNotUtf8FailsNamingTheVariable) {
  const std::string file = write("qlm.yaml", "port: 1\n");
  const struct {
    const char* name;
    const char* value;
    std::string error;  // empty: loads
  } cases[] = {
      {"QELM_UTF8_TEST__PORT", "\xC3\xA9t\xE9",
       "environment variable QELM_UTF8_TEST__PORT: value did not contain valid UTF-8 at column 3"},
      {"QELM_UTF8_TEST\xFF", "1",
       "environment variable QELM_UTF8_TEST\uFFFD: name did not contain valid UTF-8 at column 15"},
      {"OTHER_UTF8_TEST", "\xFF", ""},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    QELMConfigManager m;
    m.add_file_source(file);
    m.add_environment_source();
    auto r = m.load();
    ::unsetenv(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), QELMErrorKind::Io);
    EXPECT_EQ(r.error().message(), "IO error: I/O operation failed: " + c.error);
    EXPECT_EQ(m.config().len(), 0u);
  }
}

TEST_F(ConfigLoad, EnvironmentKeys) {
  const std::pair<const char*, const char*> vars[] = {
      {"QELM_", "none"},       {"qelm_lower__x", "none"}, {"QELM_MiXed__Some_Name", "v"}, {"QELM___LEAD", "lead"},
      {"QELM_A___B", "three"}, {"QELM_EMPTY_VALUE", ""},  {"QELM_SPACES", " a b "},       {"QELM_DATABASE__HOST", "db"},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  QELMConfigManager m;
  m.add_environment_source();
  ASSERT_TRUE(m.load());
  for (const auto& [name, value] : vars) ::unsetenv(name);
  const Entries got = entries(m.config());
  const Entries want = {
      {"mixed.some_name", "v"}, {".lead", "lead"},   {"a._b", "three"},
      {"empty_value", ""},      {"spaces", " a b "}, {"database.host", "db"},
  };
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(got.contains(key)) << key;
    EXPECT_EQ(got.at(key), value) << key;
  }
  EXPECT_FALSE(got.contains(""));
  EXPECT_FALSE(got.contains("lower.x"));
  EXPECT_FALSE(got.contains("lower__x"));
}

TEST_F(ConfigLoad, ReadersSeeWholeStores) {
  // Both files hold the same keys, each with its own value.
  auto many = [](char tag) {
    std::string yaml;
    for (int i = 0; i < 200; ++i) yaml += fmt::format("k{}: {}\n", i, tag);
    return yaml;
  };
  QELMConfigManager shared;
  QELMConfigManager a = shared;
  a.add_file_source(write("a.yaml", many('a')));
  QELMConfigManager b = shared;
  b.add_file_source(write("b.yaml", many('b')));
  ASSERT_TRUE(a.load());

  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE((i % 2 ? b : a).load());
    }
    done = true;
  });
  int checked = 0;
  for (int i = 0; i < 100000 && !done; ++i, ++checked) {
    const QELMConfig c = shared.config();
    ASSERT_EQ(c.len(), 200u);
    const std::string tag = *c.get("k0");
    for (const auto& v : c.values()) ASSERT_EQ(v, tag);
    // A single-value read never finds a key missing mid-load.
    const auto one = shared.get(fmt::format("k{}", i % 200));
    ASSERT_TRUE(one == "a" || one == "b") << one.value_or("<absent>");
  }
  writer.join();
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace qelm

namespace qelm {
namespace {

// The output bound at its exact edge, each entry counted once where it is
// written: multibyte keys, replaced entries and containers, aliases of
// aliases, alias keys, `<<` as an ordinary key, CR and CRLF line ends, BOMs.
TEST_F(ConfigLoad, OutputBoundExactInEveryShape) {
  const struct {
    std::string name, content;
    std::uint64_t bytes;
    std::string_view at;
  } files[] = {
      {"mb.yaml", "\xC3\xA9: x\n", 3, "line 1 column 4"},
      {"mb.json", "{\"\xC3\xA9\": \"x\"}", 3, "line 1 column 7"},
      {"mb.toml", "\"\xC3\xA9\" = \"x\"\n", 3, "line 1 column 7"},
      {"rep.yaml", "a: 1\na: 2\n", 4, "line 2 column 4"},
      {"rep.json", "{\"a\": 1, \"a\": 2}", 4, "line 1 column 15"},
      {"repm.yaml", "a: {x: 1}\na: {y: 2}\n", 8, "line 2 column 8"},
      {"repm.json", "{\"a\": {\"x\": 1}, \"a\": {\"y\": 2}}", 8, "line 1 column 28"},
      {"deep.yaml", "a: {b: {c: 1}, b: {d: 2}}\n", 12, "line 1 column 23"},
      {"deep.json", "{\"a\": {\"b\": {\"c\": 1}, \"b\": {\"d\": 2}}}", 12, "line 1 column 34"},
      {"null.json", "{\"a\": null, \"a\": 1}", 3, "line 1 column 18"},
      {"hex.yaml", "a: 0x10\na: 1\n", 5, "line 2 column 4"},
      {"aa.yaml", "a: &x [1]\nb: &y {p: *x}\nc: *y\n", 16, "line 3 column 4"},
      {"merge.yaml", "b: &x {h: 1}\nc: {<<: *x}\n", 11, "line 2 column 9"},
      {"akey.yaml", "a: &k kk\nb: {*k : 1}\n", 8, "line 2 column 10"},
      {"crlf.yaml", "a: 1\r\nb: 2\r\nc: 3\r\n", 6, "line 3 column 4"},
      {"cr.yaml", "a: 1\rb: 2\rc: 3\r", 6, "line 3 column 4"},
      {"crlf.json", "{\"a\": 1,\r\n\"b\": 2,\r\n\"c\": 3}", 6, "line 3 column 6"},
      {"crlf.toml", "a = 1\r\nb = 2\r\nc = 3\r\n", 6, "line 3 column 5"},
      {"bom.yaml",
       "\xEF\xBB\xBF"
       "a: 1\nb: 2\n",
       4, "line 2 column 4"},
      {"bom.json", "\xEF\xBB\xBF{\"a\": 1, \"b\": 2}", 4, "line 1 column 15"},
      {"bom.toml",
       "\xEF\xBB\xBF"
       "a = 1\nb = 2\n",
       4, "line 2 column 5"},
      {"aot.toml", "[[t]]\nx = 1\n[[t]]\nx = 2\n", 12, "line 4 column 5"},
      {"dot.toml", "a.b.c = 1\na.b.d = 2\n", 12, "line 2 column 9"},
      {"inline.toml", "a = {b = {c = 1}}\n", 6, "line 1 column 15"},
  };
  for (const auto& f : files) {
    const std::string path = write(f.name, f.content);
    for (const std::uint64_t bound : {f.bytes, f.bytes - 1}) {
      QELMConfigManager m;
      m.set_load_limits({.max_output_bytes = bound});
      m.add_file_source(path);
      const auto r = m.load();
      EXPECT_EQ(static_cast<bool>(r), bound == f.bytes) << f.name << " " << bound;
      if (!r) {
        EXPECT_EQ(r.error().message().substr(r.error().message().find(": ") + 2),
                  fmt::format("{}: keys and values longer than {} bytes in all at {}", path, bound, f.at));
      }
    }
  }
}

// Shapes the tree paths and the TOML flattening take, each sixteen times
// larger: not 256 times the time (the bound is half of quadratic).
TEST_F(ConfigLoad, MoreShapesLinearInTheText) {
  const std::string long_key(1000, 'k');
  const struct {
    std::string name, head, unit, end;
  } shapes[] = {
      {"aot.toml", "", "[[t]]\nx = 1\n", ""},
      {"aot_nested.toml", "", "[[a]]\n[[a.b]]\nx = 1\n", ""},
      {"aot_names.toml", "", "[[t{0}]]\n[[t{0}.b]]\n[t{0}.b.c]\nx = 1\n", ""},
      {"dotted.toml", "", "a.k{}.b.c = 1\n", ""},
      {"inline.toml", "", "k{} = {{a = {{b = 1}}, c = [1, {{d = 2}}]}}\n", ""},
      {"inline_array.toml", "k = [", "{{a = 1}}, ", "{}]\n"},
      {"tables.toml", "", "[a.k{}]\nx = 1\n", ""},
      {"levels.json", "[", "{{\"r\": 1, \"r\": {{\"r\": 1, \"r\": [2]}}}}, ", "{}]"},
      {"replaced.json", "{", "\"r\": {{\"x{}\": 1}}, ", "\"z\": 1}"},
      {"containers.json", "{", "\"c{}\": {{\"a\": [1]}}, ", "\"z\": 1}"},
      {"long_keys.json", "{", "\"" + long_key + "\": 1, ", "\"z\": 1}"},
      {"long_keys.yaml", "", "? " + long_key + "\n: 1\n", ""},
      {"levels.yaml", "", "- {{r: 1, r: {{r: 1, r: [2]}}, a: 1, b: 2, c: 3}}\n", ""},
      {"replaced.yaml", "", "r: {{x{}: 1}}\n", ""},
      {"aliases.yaml", "b: &b {x: 1, y: 2}\n", "k{}: *b\n", ""},
      {"flow.yaml", "[", "[[[[1]]]], ", "1]\n"},
      {"tags.yaml", "", "%TAG !a! tag:x,2000:\n--- !a!b {{k{}: 1}}\n", ""},
  };
  for (const auto& s : shapes) {
    const auto cpu_ns = [&](std::size_t bytes) {
      std::string text(s.head);
      for (int i = 0; text.size() < bytes; ++i) text += fmt::format(fmt::runtime(s.unit), i);
      text += s.end;
      QELMConfigManager m;
      m.add_file_source(write(s.name, text));
      double best = 1e30;
      for (int round = 0; round < 3; ++round) {
        bool loaded = false;
        best = std::min(best, load_cpu_ns(m, loaded));
        EXPECT_TRUE(loaded) << s.name;
      }
      return best;
    };
    const double small = cpu_ns(64 << 10);
    const double large = cpu_ns(1 << 20);
    EXPECT_LT(large, 128 * small) << s.name << ": " << small << " ns, then " << large << " ns";
  }
}

// Fault texts cut at 40 bytes inside a multibyte character start at the next
// whole one; control, DEL and C1 characters in a TOML fault are escaped.
TEST_F(ConfigLoad, FaultTextsCutAndEscapedInPlace) {
  std::string emoji;
  for (int i = 0; i < 12; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "\xF0\x9F\x98\x80";
  const std::string control =
      "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; "
      "last read: '...";
  const struct {
    std::string name, content, text;
  } files[] = {
      {"a.json", "[\"" + emoji + "\x01\"]", control + eight + "<U+0001>' at line 1 column 15"},
      {"b.json", "[\"x" + emoji + "\x01\"]", control + eight + "<U+0001>' at line 1 column 16"},
      {"c.json", "[\"xxx" + emoji + "\x01\"]", control + eight + "<U+0001>' at line 1 column 18"},
      {"d.json", "[\"" + std::string(37, 'x') + "\xE6\x97\xA5\x01\"]",
       control + std::string(29, 'x') + "\xE6\x97\xA5<U+0001>' at line 1 column 41"},
      {"e.json", "[1, \xF0\x9F\x98\x80]",
       "syntax error while parsing value - invalid literal; last read: '1, \xF0\x9F\x98\x80' at line 1 column 5"},
      {"f.json", "[\"abc\"\xE6\x97\xA5]",
       "syntax error while parsing array - invalid literal; last read: '\"abc\"\xE6\x97\xA5'; expected ']' at line 1 "
       "column 7"},
      {"a.toml", "k = \xC2\x85\n",
       "Error while parsing key-value pair: expected value, saw '\\u0085' at line 1 column 5"},
      {"b.toml", "k = \"\\u\xC2\x85\"\n",
       "Error while parsing unicode scalar sequence: expected hex digit, saw '\\u0085' at line 1 column 8"},
      {"c.toml", "k = 1\r\nk\xC2\x85\r\n",
       "Error while parsing key-value pair: expected '=', saw '\\u0085' at line 2 column 2"},
  };
  for (const auto& f : files) {
    const auto [error, path] = failed_load(f.name, f.content);
    const std::string head = f.name.ends_with(".json") ? "Serialization error: " : "TOML error: ";
    EXPECT_EQ(error.message(), head + path + ": " + f.text);
  }
  // ESC and DEL in TOML, a C1 character in a TOML table name: escaped, whatever the case of the digits.
  for (const std::string content : {"k = 1\x1b\n", "k = 1\x7f\n",
                                    "[\xC2\x9B"
                                    "a]\n"}) {
    const auto [error, path] = failed_load("esc.toml", content);
    EXPECT_TRUE(test::fit_to_show(error.message(), 4096)) << error.message();
    EXPECT_EQ(error.message().find_first_of("\x1b\x7f"), std::string::npos);
    EXPECT_EQ(error.message().find("\xC2\x9B"), std::string::npos);
  }
}

}  // namespace
}  // namespace qelm
