#include "database/server_values.hpp"

#include <cstdint>
#include <cstdlib>
#include <random>

namespace qelm {

namespace {

// Whether the number text (JSON grammar) reads back as the same value.
bool exact_number(std::string_view t) {
  std::size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) ++i;
  std::string digits;  // significant digits of the mantissa
  bool fraction = false;
  long exponent = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      if (!(digits.empty() && c == '0')) digits += c;
      if (fraction && digits.empty()) --exponent;  // leading zeros after the point
    } else if (c == '.') {
      fraction = true;
    } else {
      break;
    }
  }
  long written_exponent = 0;
  bool has_exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    has_exponent = true;
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (written_exponent < 100000) written_exponent = written_exponent * 10 + (t[i] - '0');
    }
    if (neg) written_exponent = -written_exponent;
  }
  if (!fraction && !has_exponent) {
    // An integer: within the signed or unsigned 64-bit range.
    if (digits.size() < 19) return true;
    if (digits.size() > 20) return false;
    if (negative) return digits.size() == 19 && digits <= "9223372036854775808";
    return digits.size() == 19 || digits <= "18446744073709551615";
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.size() > 15) return false;
  const long magnitude = exponent + written_exponent;
  return digits.empty() || (magnitude > -290 && magnitude < 290);
}

// Whether every number of the JSON text is held exactly.
bool numbers_exact(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < text.size() && (text[j] == '-' || text[j] == '+' || text[j] == '.' || text[j] == 'e' ||
                                 text[j] == 'E' || (text[j] >= '0' && text[j] <= '9')))
        ++j;
      if (!exact_number(text.substr(i, j - i))) return false;
      i = j - 1;
    }
  }
  return true;
}

}  // namespace

QELMDBValue db_byte_array(const unsigned char* bytes, std::size_t n) {
  QELMDBValue a = QELMDBValue::array();
  auto& v = a.get_ref<QELMDBValue::array_t&>();
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.emplace_back(static_cast<std::uint64_t>(bytes[i]));
  return a;
}

QELMDBValue db_json_or_text(std::string_view text) {
  if (numbers_exact(text)) {
    auto v = QELMDBValue::parse(text, nullptr, false);
    if (!v.is_discarded()) return v;
  }
  return QELMDBValue(std::string(text));
}

std::string random_name(std::string_view stem) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) | random();
  std::string name(stem);
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xF];
  return name;
}

std::vector<std::string> leading_words(std::string_view sql, std::size_t count, SqlDialect dialect) {
  const bool postgres = dialect == SqlDialect::Postgres;
  std::vector<std::string> words;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  std::size_t i = 0;
  while (words.size() < count && i < sql.size()) {
    const char c = sql[i];
    if (blank(c)) {
      ++i;
    } else if ((c == '#' && !postgres) || sql.substr(i, 2) == "--") {
      // PostgreSQL's lexer ends the line at CR too, MariaDB's at LF only.
      const std::size_t end = sql.find_first_of(postgres ? "\n\r" : "\n", i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      if (!postgres && (sql.substr(i, 3) == "/*!" || sql.substr(i, 4) == "/*M!")) break;
      std::size_t depth = 0;
      while (i < sql.size()) {
        if (sql.substr(i, 2) == "*/") {
          i += 2;
          if (--depth == 0) break;
        } else if (sql.substr(i, 2) == "/*" && (postgres || depth == 0)) {
          i += 2;
          ++depth;
        } else {
          ++i;
        }
      }
      if (depth > 0) break;  // not closed
    } else if (letter(c)) {
      std::string word;
      while (i < sql.size() && (letter(sql[i]) || (sql[i] >= '0' && sql[i] <= '9') || sql[i] == '$')) {
        const char w = sql[i++];
        word += (w >= 'a' && w <= 'z') ? static_cast<char>(w - 'a' + 'A') : w;
      }
      words.push_back(std::move(word));
    } else {
      break;
    }
  }
  return words;
}

bool rolls_back_to_savepoint(std::string_view sql, SqlDialect dialect) {
  const auto words = leading_words(sql, 3, dialect);
  if (words.empty() || words[0] != "ROLLBACK") return false;
  const std::size_t next = words.size() > 1 && (words[1] == "WORK" || words[1] == "TRANSACTION") ? 2 : 1;
  return words.size() > next && words[next] == "TO";
}

namespace {

// The length of the character at `i` in the client's character set: 2
// where a double-byte set's second byte may be an ASCII one (a backslash,
// a backtick), which then quotes or escapes nothing; else 1.
std::size_t character_length(std::string_view sql, std::size_t i, std::string_view charset) {
  if (i + 1 >= sql.size()) return 1;
  const auto a = static_cast<unsigned char>(sql[i]), b = static_cast<unsigned char>(sql[i + 1]);
  const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  bool pair = false;
  if (charset == "sjis" || charset == "cp932")
    pair = (in(a, 0x81, 0x9F) || in(a, 0xE0, 0xFC)) && (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC));
  else if (charset == "gbk")
    pair = in(a, 0x81, 0xFE) && (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE));
  else if (charset == "big5")
    pair = in(a, 0xA1, 0xF9) && (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE));
  return pair ? 2 : 1;
}

// The bytes above ASCII that the server's lexer takes for blanks in a
// character set, and those that, after "--", start a comment (its blanks
// and control characters). In every other set there are none.
struct HighBlanks {
  std::string_view charset, blanks, comment;
};
constexpr HighBlanks kHighBlanks[] = {
    {"armscii8", "\xa0", "\xa0"},
    {"cp1250", "\xa0", "\x80\x81\x83\x88\x90\x98\xa0"},
    {"cp850", "", "\xff"},
    {"cp852", "\xff", "\xff"},
    {"cp866", "\xff", "\xff"},
    {"dec8", "\xa0", "\xa0"},
    {"geostd8", "\xa0", "\xa0"},
    {"greek", "\xa0", "\xa0"},
    {"hebrew", "\xa0", "\xa0\xfd\xfe"},
    {"hp8", "",
     "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a"
     "\x9b\x9c\x9d\x9e\x9f\xa0\xb1\xb2\xf2\xf3\xf4\xf5\xff"},
    {"keybcs2", "\xff", "\xff"},
    {"latin1", "\xa0", "\xa0"},
    {"latin2", "\xa0", "\xa0"},
    {"latin5", "\xa0", "\xa0"},
    {"latin7", "\xa0", "\x81\x83\x88\x8a\x8c\x90\x98\x9a\x9c\x9f\xa0\xa1\xa5"},
    {"macroman", "", "\x80\xcb\xe5"},
};

bool sets_session_tracking(std::string_view sql, unsigned long server_version, std::string_view charset,
                           bool escapes_in_texts, bool escapes_in_double_quotes) {
  constexpr std::string_view kStem = "session_track_";
  HighBlanks high{};
  for (const HighBlanks& h : kHighBlanks)
    if (h.charset == charset) high = h;
  const auto blank = [&](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
           (static_cast<unsigned char>(c) >= 0x80 && high.blanks.find(c) != high.blanks.npos);
  };
  // After "--": a comment where a blank or a control character follows.
  const auto comment_follows = [&](std::size_t at) {
    if (at == sql.size()) return true;
    const auto c = static_cast<unsigned char>(sql[at]);
    return c <= ' ' || c == 0x7F || (c >= 0x80 && high.comment.find(sql[at]) != high.comment.npos);
  };
  const auto name_char = [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           (static_cast<unsigned char>(c) >= 0x80 && !blank(c));
  };
  const auto tracking = [&](std::string_view name) {
    if (name.size() < kStem.size()) return false;
    for (std::size_t k = 0; k < kStem.size(); ++k) {
      const char c = name[k];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kStem[k]) return false;
    }
    return true;
  };
  // The quoted text at `i` (its quote included); `i` moves past it.
  const auto quoted = [&](std::size_t& i) {
    const char q = sql[i];
    std::string text;
    for (++i; i < sql.size(); ++i) {
      if (character_length(sql, i, charset) == 2) {
        text += sql.substr(i++, 2);
      } else if (sql[i] == '\\' && (q == '\'' ? escapes_in_texts : q == '"' && escapes_in_double_quotes) &&
                 i + 1 < sql.size()) {
        text += sql[++i];
      } else if (sql[i] == q) {
        if (i + 1 < sql.size() && sql[i + 1] == q) {
          text += q;
          ++i;
        } else {
          ++i;
          break;
        }
      } else {
        text += sql[i];
      }
    }
    return text;
  };
  bool first = true;
  bool in_set = false;      // inside a SET's settings
  bool compound = false;    // a compound statement: a SET may come after a ';'
  bool in_comment = false;  // inside an executable comment that runs
  bool dot = false;         // a '.' after a name came last: a single-quoted name may follow (@@session.'name')
  bool named_last = false;  // the last token was a name (not a number)
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (blank(c)) {
      ++i;
    } else if (c == '#' || (sql.substr(i, 2) == "--" && comment_follows(i + 2))) {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 3) == "/*!" || sql.substr(i, 4) == "/*M!") {
      // A version of 5 or 6 digits runs only up to the server's own, and a
      // bare one of MySQL 5.7 on not at all; a comment that does not run
      // holds one level of comment inside. Without a version it runs.
      const bool maria = sql[i + 2] == 'M';
      const std::size_t at = i + (maria ? 4 : 3);
      std::size_t n = 0;
      unsigned long version = 0;
      while (n < 6 && at + n < sql.size() && sql[at + n] >= '0' && sql[at + n] <= '9')
        version = version * 10 + static_cast<unsigned long>(sql[at + n++] - '0');
      if (n < 5 || (version <= server_version && (version < 50700 || version > 99999 || maria))) {
        i = at + (n < 5 ? 0 : n);
        in_comment = true;
      } else {
        i = at + n;
        for (int depth = 0; i < sql.size();) {
          if (sql.substr(i, 2) == "*/") {
            i += 2;
            if (depth-- == 0) break;
          } else if (sql.substr(i, 2) == "/*" && depth == 0) {
            i += 2;
            ++depth;
          } else {
            ++i;
          }
        }
      }
    } else if (in_comment && sql.substr(i, 2) == "*/") {
      i += 2;  // a running comment's end (elsewhere two symbols)
      in_comment = false;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      if (first) return false;
      // A double-quoted text is a name under ANSI_QUOTES.
      const bool named = c != '\'' || dot;
      dot = named_last = false;
      if (tracking(quoted(i)) && named && in_set) return true;
    } else if (sql.substr(i, 2) == "@@") {
      if (first) return false;
      dot = named_last = false;
      i += 2;  // a setting's name follows, behind a scope or not
    } else if (c == '@') {
      if (first) return false;
      dot = named_last = false;
      // A user variable: its name is no setting's.
      ++i;
      if (i < sql.size() && (sql[i] == '\'' || sql[i] == '"' || sql[i] == '`'))
        quoted(i);
      else
        while (i < sql.size() && (name_char(sql[i]) || sql[i] == '.')) i += character_length(sql, i, charset);
    } else if (name_char(c)) {
      dot = false;
      named_last = c < '0' || c > '9';
      const std::size_t start = i;
      while (i < sql.size() && name_char(sql[i])) i += character_length(sql, i, charset);
      const std::string_view word = sql.substr(start, i - start);
      const auto is = [&](std::string_view w) {
        if (word.size() != w.size()) return false;
        for (std::size_t k = 0; k < w.size(); ++k)
          if ((word[k] >= 'a' && word[k] <= 'z' ? static_cast<char>(word[k] - 'a' + 'A') : word[k]) != w[k])
            return false;
        return true;
      };
      if (first) {
        // The statements a compound one that runs outside a stored program
        // starts with.
        compound = is("BEGIN") || is("IF") || is("CASE") || is("WHILE") || is("REPEAT") || is("LOOP") || is("FOR");
        in_set = is("SET");
        if (!in_set && !compound) return false;
        first = false;
      } else if (in_set && tracking(word)) {
        return true;
      } else if (compound && is("SET")) {
        in_set = true;
      }
    } else {
      if (first) return false;
      if (compound && c == ';') in_set = false;
      dot = c == '.' && named_last;
      named_last = false;
      ++i;
    }
  }
  return false;
}

}  // namespace

bool sets_session_tracking(std::string_view sql, unsigned long server_version, std::string_view charset) {
  // Backslash escapes in strings or not (NO_BACKSLASH_ESCAPES), and a
  // double-quoted text a name under ANSI_QUOTES, which nothing escapes in.
  return sets_session_tracking(sql, server_version, charset, true, true) ||
         sets_session_tracking(sql, server_version, charset, false, false) ||
         sets_session_tracking(sql, server_version, charset, true, false);
}

}  // namespace qelm
