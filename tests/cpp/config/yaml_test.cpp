#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_reader.hpp"

namespace qelm {
namespace {

using Entries = std::map<std::string, std::string>;

// The text read and flattened as a load does, or the reader's error.
std::expected<Entries, std::string> read(std::string_view text, const ConfigLoadLimits& limits = {}) {
  QELMConfig out;
  if (auto r = read_yaml_documents(text, limits,
                                   [&](const YamlValue& doc) { QELMConfigManager::flatten_yaml_value(doc, "", out); });
      !r) {
    return std::unexpected(r.error());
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

// The text of every scalar in document order, or the reader's error.
std::expected<std::vector<std::string>, std::string> scalars(std::string_view text) {
  std::vector<std::string> out;
  if (auto r = read_yaml_documents(text, {},
                                   [&](const YamlValue& doc) {
                                     for (const auto& n : doc.nodes)
                                       if (n.kind == YamlValue::Kind::Null || n.kind == YamlValue::Kind::Plain ||
                                           n.kind == YamlValue::Kind::Quoted)
                                         out.emplace_back(doc.text(n));
                                   });
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::string error_of(std::string_view text, const ConfigLoadLimits& limits = {}) {
  const auto r = read(text, limits);
  return r ? "<loaded>" : r.error();
}

TEST(YamlQuoted, TextIsDecodedFromTheSource) {
  struct Case {
    std::string_view text;
    std::string_view value;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"k: \"pass\\ \n  word\"", "pass  word"},
      {"k: 'a''''b'", "a''b"},
      {"k: ''''''''''''''''", "'''''''"},
      {"k: \"a\\\\\\\n  b\"", "a\\b"},
      {"k: \"a \\\n   b\"", "a b"},
      {"k: \"a\\\n\n  b\"", "a\nb"},
      {"k: \" x \"", " x "},
      {"k: 'one\n  two  \n\n\n  three '", "one two\n\nthree "},
      {"k: \"t\\tq\\\"s\\/\\x41\\u00e9\\U0001F600\\N\\_\\L\\P\"", "t\tq\"s/A\u00e9\U0001F600\u0085\u00a0\u2028\u2029"},
      {"k: \"\\ud83d\\ude00\"", "\U0001F600"},
      {"k: \"\\0\\a\\b\\v\\f\\r\\e\\ \\\t\"", "\0\a\b\v\f\r\x1b \t"sv},
      {"k: \"a\r\n  b\r c\"", "a b c"},
      {"k: \"\t\"\nj: ''", "\t"},
      {"k: \"a \t\n \t b\"", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.text), c.value) << c.text;
}

TEST(YamlBlock, TextIsDecodedFromTheSource) {
  struct Case {
    std::string_view text;
    std::string_view value;
  };
  const Case cases[] = {
      {"k: |+\n", ""},
      {"k: |+\n\n\n", "\n\n"},
      {"k: >\n  folde", "folde"},
      {"k: |\n  a\n  b", "a\nb"},
      {"k: >-\n e\n\n  tw\n x\n", "e\n\n tw\nx"},
      {"k: >\n\n folded\n line\n\n next\n   * bullet\n\n   * list\n last\n",
       "\nfolded line\nnext\n  * bullet\n\n  * list\nlast\n"},
      {"k: |2 # c | d\n   x\n  y\n\n\nj: 1", " x\ny\n"},
      {"k: |+\n  a\n    \n\nj: 1", "a\n  \n\n"},
      {"k: |-\n  a\n\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.text), c.value) << c.text;
  EXPECT_EQ(read("\"a | b\": |\n  t\n"), (Entries{{"a | b", "t\n"}}));
  // The header is the scalar's own, not one inside a quoted key before it.
  const Case headers[] = {
      {"\"x | #\": >\n  a\n  b\n", "a b\n"},     {"\"y |2 #\": >\n     c\n", "c\n"},
      {"'x > #': |\n  a\n  b\n", "a\nb\n"},      {"\"x |- #\": |+\n  a\n\n", "a\n\n"},
      {"? \"x | #\"\n: >\n  a\n  b\n", "a b\n"}, {"- \"x >1 #\": |-\n    a\n", "a"},
  };
  for (const auto& c : headers) {
    const auto r = read(c.text);
    ASSERT_TRUE(r && r->size() == 1) << c.text << (r ? "" : r.error());
    EXPECT_EQ(r->begin()->second, c.value) << c.text;
  }
  // Lines indented less than an indicator that starts its line are
  // content when they are indented below the parent (at the top: at all),
  // comment-like or not.
  const Case under_key[] = {
      {"k:\n   >\n  #\n", "#\n"},
      {"k:\n  !t >\n   # a\n   # b\nj: 1\n", "# a # b\n"},
      {"k:\n   >\n #\n  # x\n", "#\n # x\n"},
      {"k: >\n #\n", "#\n"},
      {"k:\n   >\n#\n", ""},
  };
  for (const auto& c : under_key) EXPECT_EQ(value_of(c.text), c.value) << c.text;
  const Case top[] = {
      {"- !t\n  >\n #\n", "#\n"},
      {"  >\n # z\n", "# z\n"},
      {"---\n  >\n # z\n # y\n", "# z # y\n"},
      {"   |+\n  # z\n\n # y\n", "# z\n\n"},
      {"&a  >\n # z\n", "# z\n"},
      {"  |-\n\n # z\n  # y\n\n", "\n# z\n # y"},
      {"  >\n  # z\n", "# z\n"},
      {"  >\n# z\n", ""},
      {"  >\n # z\n---\n x\n", "# z\n"},
      {"  >\n # z\n \t\n", "# z\n\t\n"},
      // Content in column 0 goes on past a line of spaces.
      {"--- >\na\n \n#x\n", "a\n \n#x\n"},
      {"--- |\na\n  \n\n# x\n...\n", "a\n  \n\n# x\n"},
      {"---\n|-\na\n \n#x\n--- b\n", "a\n \n#x"},
      {"--- |\na\n b\n#c\n", "a\n b\n#c\n"},
      {"--- |\na\n  b\n #c\n", "a\n  b\n #c\n"},
      {"--- |\na\n \n \n   b\n #c\n", "a\n \n \n   b\n #c\n"},
      {"--- |\na\n b\n    c\n #d\n", "a\n b\n    c\n #d\n"},
      // Where an empty line before has more spaces, the parser's reading.
      {"  >\n   \n ## \n", ""},
  };
  for (const auto& c : top) {
    const auto r = scalars(c.text);
    ASSERT_TRUE(r && !r->empty()) << c.text << (r ? "" : r.error());
    EXPECT_EQ(r->front(), c.value) << c.text;
  }
  // Where the parser takes such a line for a directive, the file is refused.
  EXPECT_EQ(error_of("--- |\na\n \n%x\n--- b\n"),
            "missing explicit document end marker before directive(s) at line 4 column 1");
  // Lines of the parent are no content, whatever the parser makes of them.
  EXPECT_TRUE(error_of(" a: 1\n b: |\n c: d\n  e\n").starts_with("block scalar content not indented below its parent"));
}

TEST(YamlQuoted, DelAndC1LoadInsideQuotesOnly) {
  EXPECT_EQ(value_of("k: \"a\x7f\xc2\x80\xc2\x9f\"\n"), "a\x7f\xc2\x80\xc2\x9f");
  EXPECT_EQ(value_of("k: 'a\x7f'\n"), "a\x7f");
  EXPECT_EQ(error_of("k: a\x7f b\n"), "non-printable character U+007F at line 1 column 5");
  EXPECT_EQ(error_of("# \xc2\x80\nk: \"\x7f\"\n"), "non-printable character U+0080 at line 1 column 3");
}

TEST(YamlQuoted, ControlCharactersAreNamed) {
  using namespace std::string_view_literals;
  EXPECT_EQ(error_of("a: 1\nk: \"x\x01y\"\n"), "non-printable character U+0001 at line 2 column 6");
  EXPECT_EQ(error_of("k: \"x\0y\"\n"sv), "non-printable character U+0000 at line 1 column 6");
  EXPECT_EQ(error_of("k: 'x\x1f'"), "non-printable character U+001F at line 1 column 6");
  // A fault of the parser's that comes first is still the one reported.
  EXPECT_EQ(error_of("k: [}\nj: \"\x01\"\n").find("line 1 column"), error_of("k: [}\n").find("line 1 column"));
}

// The reader once crashed inside the parser on these; in a child so that a
// crash fails the test rather than the run.
TEST(YamlParser, TabBeforeBlockEntryIsRefused) {
  constexpr std::string_view kFault = "cannot use tab for indentation of block entry at line ";
  struct Case {
    std::string_view text;
    std::string_view position;
  };
  const Case cases[] = {
      {"? p:\t-", "1 column 5"},
      {"? -:\t-", "1 column 5"},
      {"? a: \t-", "1 column 6"},
      {"? [p]:\t- x", "1 column 7"},
      {"- ? p:\t\t-\n", "1 column 7"},
      {"? p:\t:t", "1 column 5"},
      {"? p:\t|\n  x", "1 column 5"},
      {"? p:\t?", "1 column 5"},
      {"k: 1\n? p:\t- \n", "2 column 5"},
      // After a leading byte order mark, and at the breaks YAML 1.1 adds.
      {"\xEF\xBB\xBF? k:\t- x", "1 column 5"},
      {"%YAML 1.1\n---\n? k:\t-\u0085x: 1", "3 column 5"},
      {"%YAML 1.1\n---\n? k:\t-\u2028x: 1", "3 column 5"},
      {"%YAML 1.1\n---\nx: a\u2028? k:\t- x", "4 column 5"},
      {"%YAML 01.01\n---\nx: a\u2028? k:\t- x", "4 column 5"},
      {"%YAML 001.1\n---\n? k:\t-\u0085x: 1", "3 column 5"},
      // The parser keeps a key's state across documents.
      {"?\n...\n ::\t- x\n", "3 column 4"},
      {"? x\n---\n ::\t-\n", "3 column 4"},
  };
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(error_of(c.text) == std::string(kFault) + std::string(c.position) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text << " status " << status;
  }
  // '-' or '?' alone after a tab is neither an entry nor text in YAML.
  const Case lone[] = {
      {":\t-\n", "1 column 2"},
      {"&a\n:\t-\n", "2 column 2"},
      {"k: 1\n: \t?", "2 column 3"},
  };
  for (const auto& c : lone) EXPECT_EQ(error_of(c.text), std::string(kFault) + std::string(c.position)) << c.text;
  EXPECT_EQ(value_of("k:\t-x\n"), "-x");
  // The same characters inside scalars and comments, and outside explicit keys, are read as ever.
  EXPECT_EQ(value_of("k: \"? p:\t-\"\n# ? p:\t-\n"), "? p:\t-");
  EXPECT_EQ(value_of("k: |\n  ? p:\t-\n"), "? p:\t-\n");
  EXPECT_EQ(value_of("k:\t|\n  x\n"), "x\n");
  EXPECT_EQ(value_of("k:\t:x\n"), ":x");
  // A "?" that opens no key (in a comment, a scalar) leaves the tab forms to the parser.
  for (const std::string before : {"# is it ? yes\n", "a: is it ? yes\n", "a: 'x\n  ? y'\n"}) {
    EXPECT_EQ(read(before + "k:\t|\n  x\nj:\t>\n  y\nl:\t:x\nm:\t?x\n").value_or(Entries{}).count("m"), 1u) << before;
  }
}

TEST(YamlKeys, NanAndInfWordsAreStrings) {
  const auto r = read("nan: 1\nNaN: 2\n-inf: 3\n+Infinity: 4\nINF: 5\n.nan: 6\n-.inf: 7\n1.5: 8\n1e3: 9\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Entries{{"nan", "1"}, {"NaN", "2"}, {"-inf", "3"}, {"+Infinity", "4"}, {"INF", "5"}}));
}

TEST(YamlDocuments, ByteOrderMarkBeforeALaterDocument) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(read(bom + "a: 1\n...\n" + bom + "b: 2\n"), (Entries{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read("a: 1\n" + bom + "---\nb: 2\n"), (Entries{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read("a: 1\n" + bom + "# c\n\n---\nb: 2\n"), (Entries{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read("a: x\n" + bom + "---\nb: |\n  y\n" + bom + "--- # c\nc: 3\n"),
            (Entries{{"a", "x"}, {"b", "y\n"}, {"c", "3"}}));
  // Inside a document it is no document prefix.
  EXPECT_EQ(error_of("a: 1\n" + bom + "b: 2\n"), "byte order mark inside a document at line 2 column 1");
}

TEST(YamlDocuments, DirectivesNeedADocumentStart) {
  EXPECT_EQ(error_of("%YAML 1.2\na: 1\n"), "directives must be followed by \"---\" at line 2 column 1");
  EXPECT_EQ(error_of("%TAG !e! tag:e.com,2000:\n# c\na: 1\n"),
            "directives must be followed by \"---\" at line 3 column 1");
  EXPECT_EQ(read("%YAML 1.2\n---\na: 1\n...\nb: 2\n"), (Entries{{"a", "1"}, {"b", "2"}}));
  // A directive the parser does not know needs one too.
  EXPECT_EQ(error_of("%FOO bar\na: 1\n"), "directives must be followed by \"---\" at line 2 column 1");
  EXPECT_EQ(error_of("a: 1\n...\n%FOO bar # c\n\nb: 1\n"), "directives must be followed by \"---\" at line 5 column 1");
  EXPECT_EQ(read("%FOO bar\n---\na: 1\n"), (Entries{{"a", "1"}}));
  EXPECT_EQ(error_of("a: 1\n...\n%FOO\n"), "directives must be followed by \"---\" at line 4 column 1");

  // A directive ends no document: one inside a document is refused, whether
  // the parser would take it for text or for a directive ending it.
  const std::string_view inner = "missing explicit document end marker before directive(s)";
  for (const auto& [text, at] : std::vector<std::pair<std::string, std::string>>{
           {"a: 1\n%YAML 1.2\n---\nb: 2\n", "line 2 column 1"},
           {"---\n%FOO\n---\nb: 2\n", "line 2 column 1"},
           {"%YAML 1.1\n---\nx\n%YL 1\n---\ny\n", "line 4 column 1"},
           {"a #%F1\n...\n%YAML 1.1\n---\n..#\n%YL 1YAML 1.1\n---\n..#d", "line 6 column 1"},
           // An empty line of spaces sets a block scalar's indentation for the parser.
           {"---\n|\n \n%b x\n", "line 4 column 1"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(text), std::string(inner) + " at " + at);
  }
  // Text of a scalar that starts with '%' on a line of its own stays text.
  EXPECT_EQ(read("k: \"a\n  %b\"\n"), (Entries{{"k", "a %b"}}));
  EXPECT_EQ(read("k: x\n  %y\n"), (Entries{{"k", "x %y"}}));
}

// The parser refuses an empty entry of a sequence at its key's indentation;
// it loads as the null it is, wherever it stands.
TEST(YamlSequence, EmptyEntryAtItsKeysIndentation) {
  struct Case {
    std::string_view text;
    Entries entries;
  } cases[] = {
      {"servers:\n-\n- b\n", {{"servers.0", ""}, {"servers.1", "b"}}},
      {"k:\n- a\n-\n", {{"k.0", "a"}, {"k.1", ""}}},
      {"k:\n- a\n-", {{"k.0", "a"}, {"k.1", ""}}},
      {"- a:\n  -\n", {{".0.a.0", ""}}},
      {"k:\n- # c\n-  \t\n# c\n- 'x'\nj: 1\n", {{"k.0", ""}, {"k.1", ""}, {"k.2", "x"}, {"j", "1"}}},
      {"k:\r\n-\r\nj:\n  -\n  - ~\n", {{"k.0", ""}, {"j.0", ""}, {"j.1", ""}}},
      {"k:\n-\n  a\n", {{"k.0", "a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.entries) << c.text;
  // What follows on the line keeps its place.
  EXPECT_EQ(error_of("k:\n-\n- a\x01\n"), "non-printable character U+0001 at line 3 column 4");
  EXPECT_EQ(error_of("k:\n- # \x01\n- a\n"), "non-printable character U+0001 at line 2 column 5");
}

TEST(YamlFlow, FaultsComeInFileOrder) {
  ConfigLoadLimits limits;
  limits.max_key_bytes = 4;
  EXPECT_EQ(error_of("{kkkkk: 1, x: \"unterminated}", limits), "key longer than 4 bytes at line 1 column 2");
  EXPECT_EQ(error_of("[a, {kkkkk: 1}, 'x]", limits), "key longer than 4 bytes at line 1 column 6");
  // The parser's fault stays the one when it comes first.
  EXPECT_EQ(error_of("{a: \"x, kkkkk: 1}", limits), "double-quoted scalar without closing quote at line 1 column 6");
  // A collection that opens the text can still be a key.
  EXPECT_EQ(read("[a]: b\nc: d\n"), (Entries{{"c", "d"}}));
}

// The peak of a child that reads `text`, in KiB.
long peak_kib(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const bool ok = read(text).has_value();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long peak = ok ? usage.ru_maxrss : -1;
    _exit(write(fds[1], &peak, sizeof peak) == sizeof peak ? 0 : 1);
  }
  close(fds[1]);
  long peak = -1;
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return peak;
}

std::string flow_items(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", a" : "a") + std::to_string(i);
  return out + "]\n";
}

// A flow collection that opens the file costs about what the same one as a
// mapping's value costs, rather than twice that and more.
TEST(YamlFlow, RootCollectionGrowsLikeANestedOne) {
  const std::string small = flow_items(60'000);
  const std::string large = flow_items(120'000);
  const long peaks[] = {peak_kib(small), peak_kib(large), peak_kib("k: " + small), peak_kib("k: " + large)};
  for (const long p : peaks) ASSERT_GT(p, 0) << "a read failed";
  const long root = peaks[1] - peaks[0];
  const long nested = peaks[3] - peaks[2];
  ASSERT_GT(nested, 0);
  EXPECT_LT(2 * root, 3 * nested) << "root " << root << " KiB, nested " << nested << " KiB";
}

// Where a flow collection may be a key, the parser holds its line: a line
// of one past the bound is refused where it opens, one within it loads, and
// so does a longer collection split over lines.
TEST(YamlFlow, OverlongLineOfAPossibleKeyIsRefused) {
  const std::string fault = "flow collection that may be a key runs on past 65536 bytes on its line at line ";
  struct Case {
    std::string before, after, position;
  } cases[] = {
      {"- ", "", "1 column 3"},         {"k:\n  ", "", "2 column 3"},       {"a: 1\n---\n", "", "3 column 1"},
      {"k: [x, ", "]\n", "1 column 8"}, {"k:\n  - ? ", "\n", "2 column 7"}, {"[\n", "\n]", "2 column 1"},
      {"- &a ", "", "1 column 6"},
  };
  const auto line = [](std::size_t n) { return flow_items(n).substr(0, flow_items(n).size() - 1); };
  const std::string over = line(12'000), within = line(7'000);
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.before + over + c.after), fault + c.position) << c.before;
    EXPECT_TRUE(read(c.before + within + c.after).has_value()) << c.before;
    std::string split = over;
    for (std::size_t at = split.find(", a", 50'000); at != std::string::npos; at = split.find(", a", at + 50'000))
      split.replace(at + 1, 1, "\n        ");
    EXPECT_TRUE(read(c.before + split + c.after).has_value()) << c.before;
  }
  // After ':' or "--- " on its line, also behind an anchor or a tag, or
  // inside a block scalar, it is no key.
  for (const std::string& text : {"k: " + over, "--- " + over, "k: {a: " + over + "}", "k: |\n  " + over,
                                  "k: &a " + over, "--- !!seq " + over, "k: &a !!seq " + over})
    EXPECT_TRUE(read(text).has_value()) << text.substr(0, 8);
  // Opening the file (also after a byte order mark) it is no key either, nor
  // is text of a plain scalar that starts with '['.
  const std::string x(66'000, 'x');
  for (const std::string& text :
       {"[" + x + "]", "\xEF\xBB\xBF[" + x + "]\n", "{k: " + x + "}", "k: a\n  [" + x + "\n", "- a\n  [" + x + "]\n"})
    EXPECT_TRUE(read(text).has_value()) << text.substr(0, 8);
  // A quote inside a plain scalar opens nothing.
  for (const std::string before : {"k: a 'b\n", "k: a \"b\n", "k: a 'b\n  c\n"})
    EXPECT_EQ(error_of(before + "j:\n  - " + over), fault + (before.size() > 9 ? "4" : "3") + " column 5") << before;
  // A short collection that opens the file is still a key, however long its line.
  EXPECT_EQ(read("[a]: x #" + std::string(2000, 'c') + "\nb: 1\n"), (Entries{{"b", "1"}}));
  EXPECT_EQ(read("{a: 1}: x #" + std::string(2000, 'c') + "\nb: 1\n"), (Entries{{"b", "1"}}));
}

}  // namespace
}  // namespace qelm
