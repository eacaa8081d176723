#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_reader.hpp"

namespace qelm {
namespace {

using namespace std::string_view_literals;
using Entries = std::map<std::string, std::string>;

// The text read and flattened as a load does, or the reader's error.
std::expected<Entries, std::string> read(std::string_view text, const ConfigLoadLimits& limits = {}) {
  QELMConfig out;
  if (auto r = read_yaml_documents(text, limits,
                                   [&](const YamlValue& doc) { QELMConfigManager::flatten_yaml_value(doc, "", out); });
      !r) {
    return std::unexpected(r.error().str());
  }
  Entries e;
  const auto keys = out.keys();
  const auto values = out.values();
  for (std::size_t i = 0; i < keys.size(); ++i) e.emplace(keys[i], values[i]);
  return e;
}

std::string value_of(std::string_view text) {
  const auto r = read(text);
  if (!r) return "error: " + r.error();
  const auto it = r->find("k");
  return it == r->end() ? "<absent>" : it->second;
}

std::string error_of(std::string_view text, const ConfigLoadLimits& limits = {}) {
  const auto r = read(text, limits);
  return r ? "<loaded>" : r.error();
}

// Reads `text` in a child: whether it exited normally with the read's
// outcome equal to `want` (a crash fails the case, not the run).
::testing::AssertionResult reads_in_a_child(std::string_view text, const std::string& want) {
  const pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) _exit(error_of(text) == want ? 0 : 1);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status;
}

// Inputs that crashed the process or read memory the file does not hold.
TEST(YamlParser, HostileInputsAreReadOrRefused) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      // %YAML 1.1, NEL, then an explicit key with a tab before '-' and a NEL.
      {"%YAML 1.1\xc2\x85\n---\n? k:\t-\xc2\x85",
       "block sequence entries are not allowed in this context at line 4 column 6"},
      {"%YAML 1.1\xe2\x80\xa8\n---\n? k:\t-\xe2\x80\xa9x: 1",
       "block sequence entries are not allowed in this context at line 4 column 6"},
      {"? p:\t-", "block sequence entries are not allowed in this context at line 1 column 6"},
      {"%YAML 01.01\n---\nx: a\xe2\x80\xa8? k:\t- x",
       "block sequence entries are not allowed in this context at line 4 column 6"},
      {"?\n...\n ::\t- x\n", "did not find expected <document start> at line 3 column 2"},
  };
  for (const auto& c : cases) EXPECT_TRUE(reads_in_a_child(c.text, c.want)) << c.text;
}

// Line breaks beyond LF and CR are text or breaks as the parser reads them,
// under any version: a value holds no byte that is not in the file.
TEST(YamlScalars, ValuesHoldOnlyWhatTheFileHolds) {
  struct Case {
    std::string_view text;
    std::string_view value;
  };
  const Case cases[] = {
      {"%YAML 1.1\n---\nk: a\u2028  b", "a\u2028b"},
      {"%YAML 1.1\n---\nk: a\u2028 b\u2028 c\u2028 d\u2029 e\n", "a\u2028b\u2028c\u2028d\u2029e"},
      {"k: a\u0085  b\n", "a b"},
      {"k: |\n  a\u0085  b\u2028  c\n", "a\nb\u2028c\n"},
      {"%YAML 1.1\n---\nk: \"a\\\u0085  b\"", "ab"},
      {"k: 'a\u2029  b'", "a\u2029b"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.text), c.value) << c.text;
}

TEST(YamlScalars, QuotedAndBlockTextIsTheParsers) {
  struct Case {
    std::string_view text;
    std::string_view value;
  };
  const Case cases[] = {
      {"k: \"pass\\ \n  word\"", "pass  word"},
      {"k: 'a''''b'", "a''b"},
      {"k: \"a\\\n\n  b\"", "a\nb"},
      {"k: 'one\n  two  \n\n\n  three '", "one two\n\nthree "},
      {"k: \"t\\tq\\\"s\\/\\x41\\u00e9\\U0001F600\\N\\_\\L\\P\"", "t\tq\"s/A\u00e9\U0001F600\u0085\u00a0\u2028\u2029"},
      // An escaped NUL is part of the value, not its end.
      {"k: \"\\0\\a\\b\\v\\f\\r\\e\\ \\\t\"", "\0\a\b\v\f\r\x1b \t"sv},
      {"k: \"a\r\n  b\r c\"", "a b c"},
      {"k: |+\n\n\n", "\n\n"},
      {"k: >-\n e\n\n  tw\n x\n", "e\n\n tw\nx"},
      {"k: >\n\n folded\n line\n\n next\n   * bullet\n\n   * list\n last\n",
       "\nfolded line\nnext\n  * bullet\n\n  * list\nlast\n"},
      {"k: |2 # c | d\n   x\n  y\n\n\nj: 1", " x\ny\n"},
      {"k: |+\n  a\n    \n\nj: 1", "a\n  \n\n"},
      {"\"x | #\": >\n  a\n  b\nk: |-\n  a\n\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.text), c.value) << c.text;
}

// Valid files that were refused or lost entries, and invalid ones that loaded.
TEST(YamlDocuments, ReadAsTheParserReadsThem) {
  struct Case {
    std::string_view text;
    Entries entries;
  };
  const Case loaded[] = {
      {"x:\n  a: |\n  b: 1\n", {{"x.a", ""}, {"x.b", "1"}}},
      {"x:\n  - >-\n  - y\n", {{"x.0", ""}, {"x.1", "y"}}},
      {"&a |\n text\n", {{"", "text\n"}}},
      {"!!binary |\n  R0lG\n", {{"", "R0lG\n"}}},
      {"--- |2\n---\nb: 1\n", {{"", ""}, {"b", "1"}}},
      {"[!,a]", {{".0", ""}, {".1", "a"}}},
      {"{a,!,b}", {{"a", ""}, {"", ""}, {"b", ""}}},
      {"servers:\n-\n- b\n", {{"servers.0", ""}, {"servers.1", "b"}}},
  };
  for (const auto& c : loaded) EXPECT_EQ(read(c.text), c.entries) << c.text;
  struct Refused {
    std::string_view text;
    std::string_view error;
  };
  const Refused refused[] = {
      {"k:\nv\n", "could not find expected ':' while scanning a simple key (from line 2 column 1) at line 3 column 1"},
      {"k: : x\n", "mapping values are not allowed in this context at line 1 column 4"},
      {"%YAML 1.2\na: 1\n", "did not find expected <document start> at line 2 column 1"},
      {"%YAML 1.3\n---\na: 1\n", "found incompatible YAML document at line 1 column 1"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// What the README says of byte-order marks, tabs, anchors and the shapes
// libyaml refuses, as the reader reads them.
TEST(YamlDocuments, TheReadmesReadings) {
  struct Case {
    std::string_view text;
    std::string outcome;  // the entries, or the error
  };
  const auto shown = [](const std::expected<Entries, std::string>& r) {
    if (!r) return "error: " + r.error();
    std::string out;
    for (const auto& [k, v] : *r) out += "[" + k + "=" + v + "]";
    return out;
  };
  const std::string tab = "found character that cannot start any token while scanning for the next token at line ";
  const std::string tab_in_block =
      "found a tab character where an indentation space is expected while scanning a block scalar (from line 1 "
      "column 4) at line 2 column ";
  const Case cases[] = {
      // A byte-order mark at the start of a line after "---" is dropped,
      // inside a scalar kept; elsewhere it fails.
      {"a: 1\n---\n\xEF\xBB\xBFk: v\n", "[a=1][k=v]"},
      {"k: v\xEF\xBB\xBF\n", "[k=v\xEF\xBB\xBF]"},
      {"[a, \xEF\xBB\xBF"
       "b]\n",
       "[.0=a][.1=\xEF\xBB\xBF"
       "b]"},
      {"a: 1\n\xEF\xBB\xBF"
       "b: 2\n",
       "error: did not find expected key while parsing a block mapping (from line 1 column 1) at line 2 column 2"},
      {"--- \xEF\xBB\xBFk: v\n", "error: mapping values are not allowed in this context at line 1 column 7"},
      // Tabs after an indicator.
      {"-\tx\n", "error: " + tab + "1 column 2"},
      {"- \tx\n", "error: " + tab + "1 column 3"},
      {"? a\n:\tb\n", "error: " + tab + "2 column 2"},
      {"?\ta\n", "error: " + tab + "1 column 2"},
      {"k: |\n\tx\n", "error: " + tab_in_block + "1"},
      {"k: |\n \tx\n", "error: " + tab_in_block + "2"},
      // Anchors: none across documents; a repeated name means the later one.
      {"a: &x 1\n---\nb: *x\n", "[a=1]"},
      {"a: &x 1\nb: &x 2\nc: *x\n", "[a=1][b=2][c=2]"},
      {"a: &\xC3\xA9 1\n",
       "error: did not find expected alphabetic or numeric character while scanning an anchor (from line 1 column 4) "
       "at line 1 column 5"},
      // Valid YAML 1.2 that libyaml refuses.
      {": v\n", "error: did not find expected key while parsing a block mapping at line 1 column 1"},
      {"{: v}\n", "error: did not find expected node content while parsing a flow node at line 1 column 2"},
      {"{x: :x}\n", "error: did not find expected node content while parsing a flow node at line 1 column 5"},
      {"--- |\nfoo\n", "error: did not find expected <document start> at line 2 column 1"},
      {"a\n...\nb\n", "error: did not find expected <document start> at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(read(c.text)), c.outcome) << c.text;
}

// Where the parser reads a file otherwise than YAML 1.2 has it, its reading holds.
TEST(YamlDocuments, TheParsersReadingOfWhatYaml12ReadsOtherwise) {
  struct Case {
    std::string text;
    std::string outcome;  // the error, or "<loaded>"
  };
  const Case cases[] = {
      {"a: 1\n%YAML 1.2\n---\nb: 2\n", "<loaded>"},
      {"...\n", "did not find expected node content while parsing a block node at line 1 column 1"},
      {"%FOO bar\n---\na: 1\n",
       "found unknown directive name while scanning a directive (from line 1 column 1) at line 1 column 5"},
      {"a: 1\n\xEF\xBB\xBF---\nb: 2\n",
       "did not find expected key while parsing a block mapping (from line 1 column 1) at line 2 column 2"},
      {"k: \"\\ud83d\\ude00\"",
       "found invalid Unicode character escape code while parsing a quoted scalar (from line 1 column 4) at line 1 "
       "column 7"},
      {"k: \"\xc2\x80\"", "non-printable character U+0080 at line 1 column 5"},
      {"k:\n\t- x\n",
       "found character that cannot start any token while scanning for the next token at line 2 column 1"},
      {std::string(1025, 'k') + ": 1\n", "mapping values are not allowed in this context at line 1 column 1026"},
      {"{a\n: 1}",
       "did not find expected ',' or '}' while parsing a flow mapping (from line 1 column 1) at line 2 column 1"},
      // A character the parser refuses is found ahead of a fault before it.
      {"a: [x, , y]\nb: \x01\n", "non-printable character U+0001 at line 2 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.outcome) << c.text.substr(0, 40);
  EXPECT_EQ(read("? " + std::string(1025, 'k') + "\n: 1\n"), (Entries{{std::string(1025, 'k'), "1"}}));
}

// Only the lower-case words are booleans and null, as keys and as values;
// of the float words every spelling YAML gives is a number.
TEST(YamlKeys, BooleanNullAndNumberWords) {
  const auto r = read(
      "true: 1\nfalse: 2\nnull: 3\n~: 4\nTrue: 5\nTRUE: 6\nFalse: 7\nFALSE: 8\nNull: 9\nNULL: 10\n"
      "nan: 11\nINF: 12\n.nan: 13\n.NaN: 14\n-.Inf: 15\n+.INF: 16\n1.5: 17\n0x1F: 18\n"
      "v: [true, True, null, Null, NULL, ~, '']\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Entries{{"True", "5"},
                         {"TRUE", "6"},
                         {"False", "7"},
                         {"FALSE", "8"},
                         {"Null", "9"},
                         {"NULL", "10"},
                         {"nan", "11"},
                         {"INF", "12"},
                         {"v.0", "true"},
                         {"v.1", "True"},
                         {"v.2", ""},
                         {"v.3", "Null"},
                         {"v.4", "NULL"},
                         {"v.5", ""},
                         {"v.6", ""}}));
}

// An integer is no string key whatever its size or base, as a decimal one
// past 64 bits is not; as a value each stays as written.
TEST(YamlKeys, IntegersOfAnySizeAreNoStrings) {
  const auto r = read(
      "0x10000000000000000: a\n0o2000000000000000000000: b\n18446744073709551616: c\n-99999999999999999999: d\n"
      "0xFFFFFFFFFFFFFFFFFFFF: e\n0x: f\n0xG: g\n0o8: h\n"
      "v: [0x10000000000000000, 0o2000000000000000000000, 0x10]\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Entries{{"0x", "f"},
                         {"0xG", "g"},
                         {"0o8", "h"},
                         {"v.0", "0x10000000000000000"},
                         {"v.1", "0o2000000000000000000000"},
                         {"v.2", "16"}}));
}

// Faults are placed in characters, as the parser counts them.
TEST(YamlFaults, PlacedInCharacters) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"k: \"\u00e9\u00e9\x01\"\n", "non-printable character U+0001 at line 1 column 7"},
      {"a: 1\nk: \x01\n", "non-printable character U+0001 at line 2 column 4"},
      {"k: a\0b\n"sv, "non-printable character U+0000 at line 1 column 5"},
      {"k: \"\x7f\"\n", "non-printable character U+007F at line 1 column 5"},
      {"\xEF\xBB\xBFk: \x01\n", "non-printable character U+0001 at line 1 column 4"},
      {"a: b\u0085k: \x01\n", "non-printable character U+0001 at line 2 column 4"},
      {"k: [\u00e9\u00e9, }\n", "did not find expected node content while parsing a flow node at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// What a flow collection opening a line may hold is not bounded by its line.
TEST(YamlFlow, LongCollectionsLoadWhereverTheyStand) {
  std::string items = "[";
  for (int i = 0; i < 12'000; ++i) items += (i ? ", a" : "a") + std::to_string(i);
  items += "]";
  ASSERT_GT(items.size(), 65'537u);
  for (const std::string before : {"", "k:\n  ", "- ", "k: [x, ", "a: 1\n---\n"}) {
    const auto r = read(before + items + (before.ends_with("[x, ") ? "]" : "") + "\n");
    ASSERT_TRUE(r) << before << r.error();
    EXPECT_EQ(r->size(), before.ends_with("[x, ") ? 12'001u : before.starts_with("a:") ? 12'001u : 12'000u) << before;
  }
}

// CPU time of the best of a few reads of `text` (without the store), in ns;
// the read must succeed with a node per `bytes_per_node` of text at least.
double read_cpu_ns(const std::string& text, std::size_t bytes_per_node = 16) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    timespec a{}, b{};
    std::size_t nodes = 0;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    const bool ok = read_yaml_documents(text, {}, [&](const YamlValue& doc) { nodes += doc.nodes.size(); }).has_value();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    EXPECT_TRUE(ok && nodes > text.size() / bytes_per_node);
    best = std::min(best, (b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec));
  }
  return best;
}

std::string repeated(std::string_view head, std::string_view unit, std::size_t bytes) {
  std::string out(head);
  while (out.size() < bytes) out += unit;
  return out;
}

// Sixteen times the text costs about sixteen times the work (more in time,
// as caches miss more, the more so under a sanitizer), not 256: the bound,
// half of quadratic, leaves the verdict to neither the load nor the caches.
TEST(YamlCost, LinearInTheText) {
  struct Shape {
    std::string_view head, unit;
  };
  const Shape shapes[] = {
      {"k:\n", "-\n  x\n"},
      {"", "?\n  key\n: v\n"},
      {"", "k: v\n"},
  };
  // Memory freed by one round is kept for the next, so that the best round
  // measures the reading rather than the kernel's page faults.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  for (const auto& s : shapes) {
    const double large = read_cpu_ns(repeated(s.head, s.unit, 1 << 20));
    const double small = read_cpu_ns(repeated(s.head, s.unit, 64 << 10));
    EXPECT_LT(large, 128 * small) << s.unit << ": " << small << " ns, then " << large << " ns";
  }
  // A document of many anchors, then many documents; and documents of as
  // many %TAG directives as one may hold.
  const auto anchors_then_documents = [](std::size_t bytes) {
    std::string head;
    for (std::size_t i = 0; head.size() < bytes / 2; ++i) head += "- &a" + std::to_string(i) + " x\n";
    return repeated(head, "---\nk: v\n", bytes);
  };
  std::string tags;
  for (std::size_t i = 0; i < kMaxYamlTagDirectives; ++i) tags += "%TAG !t" + std::to_string(i) + "! tag:x,\n";
  tags += "---\nk: v\n";
  const double anchors_large = read_cpu_ns(anchors_then_documents(4 << 20));
  const double anchors_small = read_cpu_ns(anchors_then_documents(256 << 10));
  EXPECT_LT(anchors_large, 128 * anchors_small) << "anchors: " << anchors_small << " ns, then " << anchors_large;
  const double tags_large = read_cpu_ns(repeated("", tags, 4 << 20), 1 << 12);
  const double tags_small = read_cpu_ns(repeated("", tags, 256 << 10), 1 << 12);
  EXPECT_LT(tags_large, 128 * tags_small) << "%TAG: " << tags_small << " ns, then " << tags_large;
}

// At most kMaxYamlTagDirectives %TAG directives stand before one document
// (the parser checks each against all before it); past them the text is
// refused at the first one too many, in time that does not grow with the
// rest of the text, unless a fault comes first.
TEST(YamlDirectives, TagDirectivesBoundedPerDocument) {
  const auto directives = [](std::size_t from, std::size_t n) {
    std::string out;
    for (std::size_t i = from; i < from + n; ++i) out += "%TAG !t" + std::to_string(i) + "! tag:x,\n";
    return out;
  };
  const std::string quoted_lines = [] {
    std::string out = "k: \"";
    for (int i = 0; i < 100; ++i) out += "\n%TAG !t! tag:x,";
    return out + "\"\n";
  }();
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {directives(0, 64) + "---\nk: v\n", "<loaded>"},
      {directives(0, 65) + "---\nk: v\n", "more than 64 %TAG directives in one document at line 65 column 1"},
      {"%YAML 1.1\n" + directives(0, 65) + "---\nk: v\n",
       "more than 64 %TAG directives in one document at line 66 column 1"},
      {directives(0, 40) + "---\na: 1\n" + directives(40, 40) + "---\nb: 2\n", "<loaded>"},
      {"a: \xC3\xA9\xE6\x97\xA5\n...\n" + directives(0, 65) + "---\nk: v\n",
       "more than 64 %TAG directives in one document at line 67 column 1"},
      {"a: [1,\n" + directives(0, 65) + "---\nk: v\n",
       "did not find expected node content while parsing a flow node at line 2 column 1"},
      {quoted_lines, "<loaded>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.outcome) << c.text.substr(0, 60);

  const auto refused_cpu_ns = [&](std::size_t n) {
    const std::string text = directives(0, n) + "---\nk: v\n";
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    EXPECT_EQ(error_of(text), "more than 64 %TAG directives in one document at line 65 column 1");
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return (b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec);
  };
  const double small = refused_cpu_ns(8'000);
  const double large = refused_cpu_ns(128'000);
  EXPECT_LT(large, 128 * small) << small << " ns, then " << large << " ns";
}

// The nesting bound stops the read where the 257th level opens, before the
// parser holds anything for the levels past it.
TEST(YamlNesting, BoundHoldsBeforeTheDepth) {
  const std::string flow(1 << 20, '[');
  EXPECT_EQ(error_of(flow), "nesting deeper than 256 levels at line 1 column 257");
  std::string block;
  for (int i = 0; i < 300; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_EQ(error_of(block), "nesting deeper than 256 levels at line 257 column 257");
  std::string sequences;
  for (int i = 0; i < 300; ++i) sequences += "- ";
  EXPECT_EQ(error_of(sequences + "x\n"), "nesting deeper than 256 levels at line 1 column 513");
}

}  // namespace
}  // namespace qelm
