#include "cache/json_text.hpp"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace qelm::cache_json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& s, std::size_t& w, std::uint32_t cp) {
  if (cp < 0x80) {
    s[w++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    s[w++] = static_cast<char>(0xC0 | (cp >> 6));
    s[w++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s[w++] = static_cast<char>(0xE0 | (cp >> 12));
    s[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s[w++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s[w++] = static_cast<char>(0xF0 | (cp >> 18));
    s[w++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s[w++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one string literal in place. Lines are tracked where a raw line feed
// can be read without fault: in the whitespace around the literal.
class StringReader {
 public:
  explicit StringReader(std::string& s) : s_(s) {}

  QELMResult<void> run() {
    skip_ws();
    if (r_ == s_.size()) return fault(kEofValue, r_);
    if (s_[r_] != '"') return not_a_string();
    ++r_;
    std::size_t w = 0;
    for (;;) {
      if (r_ == s_.size()) return fault(kEofString, r_);
      // A run of plain ASCII (no quote, backslash or control byte) moves as one block.
      if (const std::size_t end = plain_ascii_end(r_); end > r_) {
        std::memmove(s_.data() + w, s_.data() + r_, end - r_);
        w += end - r_;
        r_ = end;
        continue;
      }
      const auto b = static_cast<unsigned char>(s_[r_]);
      if (b == '"') {
        ++r_;
        break;
      }
      if (b < 0x20) {
        if (b == '\n') {  // the offending line feed starts a new line
          ++line_;
          line_start_ = r_ + 1;
        }
        return fault(kControlCharacter, r_ + 1);
      }
      if (b == '\\') {
        if (auto e = escape(w); !e) return e;
        continue;
      }
      const std::size_t n = utf8_sequence_length(s_, r_);
      if (n == 0) return fault(kInvalidCodePoint, r_ + 1);
      for (std::size_t i = 0; i < n; ++i) s_[w++] = s_[r_++];
    }
    skip_ws();
    if (r_ != s_.size()) return fault(kTrailing, r_ + 1);
    s_.resize(w);
    return {};
  }

 private:
  std::size_t plain_ascii_end(std::size_t from) const {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    std::size_t i = from;
    while (i < s_.size() && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
    return i;
  }

  void skip_ws() {
    while (r_ < s_.size() && is_ws(s_[r_])) {
      if (s_[r_] == '\n') {
        ++line_;
        line_start_ = r_ + 1;
      }
      ++r_;
    }
  }

  // `end`: bytes read up to and including the offending one.
  std::unexpected<QELMError> fault(std::string_view what, std::size_t end) const {
    return fail(QELMError::other(
        fmt::format("{}{} at line {} column {}", kDeserializationErrorPrefix, what, line_, end - line_start_)));
  }

  QELMResult<std::uint32_t> hex4() {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      if (r_ == s_.size()) return fault(kEofString, r_);
      const int d = hex_digit(s_[r_]);
      if (d < 0) return fault(kInvalidEscape, r_ + 1);
      n = n * 16 + static_cast<std::uint32_t>(d);
      ++r_;
    }
    return n;
  }

  QELMResult<void> escape(std::size_t& w) {
    ++r_;  // the backslash
    if (r_ == s_.size()) return fault(kEofString, r_);
    const char e = s_[r_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        s_[w++] = e;
        return {};
      case 'b':
        s_[w++] = '\b';
        return {};
      case 'f':
        s_[w++] = '\f';
        return {};
      case 'n':
        s_[w++] = '\n';
        return {};
      case 'r':
        s_[w++] = '\r';
        return {};
      case 't':
        s_[w++] = '\t';
        return {};
      case 'u':
        break;
      default:
        return fault(kInvalidEscape, r_);
    }
    auto n1 = hex4();
    if (!n1) return fail(std::move(n1.error()));
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return fault(kLoneSurrogate, r_);
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
      append_utf8(s_, w, *n1);
      return {};
    }
    for (char expected : {'\\', 'u'}) {
      if (r_ == s_.size()) return fault(kEofString, r_);
      if (s_[r_++] != expected) return fault(kEndOfHexEscape, r_);
    }
    auto n2 = hex4();
    if (!n2) return fail(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fault(kLoneSurrogate, r_);
    append_utf8(s_, w, 0x10000 + ((*n1 - 0xD800) << 10) + (*n2 - 0xDC00));
    return {};
  }

  // Another JSON value where a string was due: name its kind.
  QELMResult<void> not_a_string() {
    const std::string_view rest(s_.data() + r_, s_.size() - r_);
    auto invalid_type = [&](std::string_view kind, std::size_t end) {
      return fault(fmt::format("{}{}{}", kInvalidTypePrefix, kind, kExpectedString), end);
    };
    for (std::string_view word : {"null", "true", "false"}) {
      if (rest.starts_with(word)) {
        const std::string kind = word == "null" ? std::string("null") : fmt::format("boolean `{}`", word);
        return invalid_type(kind, r_ + word.size());
      }
    }
    if (rest[0] == '[') return invalid_type("sequence", r_ + 1);
    if (rest[0] == '{') return invalid_type("map", r_ + 1);
    if (const std::size_t len = number_length(rest); len > 0) {
      const std::string_view num = rest.substr(0, len);
      const bool integer = num.find_first_of(".eE") == std::string_view::npos;
      return invalid_type(fmt::format("{} `{}`", integer ? "integer" : "floating point", num), r_ + len);
    }
    return fault(kExpectedValue, r_ + 1);
  }

  // Length of the JSON number at the start of `t`, 0 when there is none.
  static std::size_t number_length(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
      const std::size_t from = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      return i - from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0')
      ++i;
    else if (digits() == 0)
      return 0;
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (digits() == 0) return 0;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (digits() == 0) return 0;
    }
    return i;
  }

  std::string& s_;
  std::size_t r_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Recognises any JSON value, refusing nesting deeper than 128 levels.
class DepthLimitedSax {
 public:
  using json = nlohmann::json;
  static constexpr std::size_t kMaxDepth = 128;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_ <= kMaxDepth; }
  bool key(json::string_t&) { return true; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return ++depth_ <= kMaxDepth; }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::size_t depth_ = 0;
};

}  // namespace

QELMResult<std::string> encode_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  if (!append_json_string(out, value, InvalidUtf8::Refuse)) {
    return fail(QELMError::invalid_input(std::string(kInvalidUtf8Value)));
  }
  return out;
}

QELMResult<void> decode_string_in_place(std::string& text) { return StringReader(text).run(); }

StoredTextKind classify(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  // A string literal and unreadable text are both returned as stored.
  if (i == text.size() || text[i] == '"') return StoredTextKind::StringOrUnreadable;
  DepthLimitedSax sax;
  const bool ok = nlohmann::json::sax_parse(text.substr(i), &sax, nlohmann::json::input_format_t::json, true);
  return ok ? StoredTextKind::OtherJsonValue : StoredTextKind::StringOrUnreadable;
}

}  // namespace qelm::cache_json
