#pragma once
// A strict JSON pull reader for typed records.
//
//   JsonReader r(text);
//   if (auto e = r.begin_object(); !e) return fail(e.error());
//   std::string key;
//   for (;;) {
//     auto more = r.next_member(key);    // reads the key and its ':'
//     if (!more) return fail(more.error());
//     if (!*more) break;                 // '}' read
//     if (key == "id") id = r.read_string();   // a member left unread is skipped
//   }
//   if (auto e = r.finish(); !e) ...     // nothing but white space may follow
//
// The grammar is RFC 8259's: one value, white space only around it, UTF-8
// text (checked in strings), every escape, surrogate pairs joined, nesting
// bounded. Every fault is a Serde error whose text ends with the position of
// the offending byte, " at line L column C" (column: bytes of that line read
// up to and including it; 0 at the start of a line).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qelm {

// Fault texts (the position follows them).
namespace json_fault {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kTrailing = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kDepthLimit = "recursion limit exceeded";
// "invalid type: integer `42`, expected a string"; "invalid value: integer `-1`, expected u64".
inline constexpr std::string_view kInvalidTypePrefix = "invalid type: ";
inline constexpr std::string_view kInvalidValuePrefix = "invalid value: ";
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kMissingField = "missing field `{}`";
}  // namespace json_fault

enum class JsonKind { Null, Bool, Number, String, Array, Object };

// A number in the form its text asks for: a non-negative integer within 64
// unsigned bits, a negative one within 64 signed bits ("-0" is the unsigned
// 0), otherwise a double (a fraction, an exponent, or a larger integer).
struct JsonNumber {
  enum class Form { U64, I64, F64 };
  Form form = Form::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;  // as written
};

class JsonReader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 128;

  // `text` must outlive the reader. Arrays and objects nest at most `max_depth` levels.
  explicit JsonReader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth)
      : text_(text), max_depth_(max_depth) {}

  // The kind of the next value, nothing consumed but white space.
  QELMResult<JsonKind> peek() {
    skip_ws();
    if (pos_ < text_.size()) {
      const char c = text_[pos_];
      switch (c) {
        case '{':
          return JsonKind::Object;
        case '[':
          return JsonKind::Array;
        case '"':
          return JsonKind::String;
        case 't':
        case 'f':
          return JsonKind::Bool;
        case 'n':
          return JsonKind::Null;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) return JsonKind::Number;
      }
    }
    return peek_fault();
  }

  QELMResult<void> begin_object();
  // The next member's key into `key` and its ':' read: true; the closing '}'
  // read: false. A value of the previous member left unread is skipped first.
  QELMResult<bool> next_member(std::string& key);
  QELMResult<void> begin_array();
  // true when an element follows (read it next); false once ']' is read.
  QELMResult<bool> next_element();

  QELMResult<std::string> read_string();
  // Appends the string's content to `out`.
  QELMResult<void> read_string(std::string& out);
  QELMResult<bool> read_bool();
  QELMResult<void> read_null();
  // A null is consumed (true) or the next value is not null (false, nothing consumed).
  QELMResult<bool> take_null();
  QELMResult<std::int64_t> read_i64();
  QELMResult<std::uint64_t> read_u64();
  // Any number as a double.
  QELMResult<double> read_f64();
  QELMResult<JsonNumber> read_number();
  QELMResult<void> skip_value();

  // The document is complete: an unread value is skipped, then only white
  // space may follow.
  QELMResult<void> finish();

  // A fault at the last byte read: "<what> at line L column C".
  // Callers quote with PeerText what they cite of the input.
  QELMError fault(const ErrorText& what) const { return fault_at(what, pos_); }
  // The next value read and refused as another kind than `expected` names:
  // "invalid type: <what it is>, expected <expected>" (a record read from
  // either form of JSON value names itself).
  std::unexpected<QELMError> invalid_type(const ErrorText& expected);
  std::size_t depth() const { return stack_.size(); }

 private:
  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r'))
      ++pos_;
  }
  QELMError fault_at(const ErrorText& what, std::size_t end) const;
  std::unexpected<QELMError> fail_at(const ErrorText& what, std::size_t end) const {
    return std::unexpected<QELMError>(fault_at(what, end));
  }
  // White space skipped, EOF refused.
  QELMResult<void> value_start() {
    skip_ws();
    if (pos_ == text_.size()) return fail_at(json_fault::kEofValue, pos_);
    return {};
  }
  std::unexpected<QELMError> peek_fault() const;
  QELMResult<void> push(bool object);
  QELMResult<void> literal(std::string_view word);
  QELMResult<void> scan_string(std::string* out);
  QELMResult<std::uint32_t> hex4();
  QELMResult<JsonNumber> scan_number();
  QELMResult<void> skip_pending();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::string stack_;    // one byte per open container: '{' or '['
  bool first_ = false;   // nothing read yet in the innermost container
  bool pending_ = true;  // a value is due and has not been read
};

// One known member of a record.
struct JsonField {
  std::string_view name;
  bool required = true;
};

// Reads one object as a record of at most 64 `fields`: `on_field(index)` is
// called with the reader at the value of each known member and must read it;
// unknown members are skipped; a member seen twice fails with "duplicate field
// `name`"; after the '}' the first required field not seen fails with
// "missing field `name`".
template <class OnField>
QELMResult<void> read_record(JsonReader& reader, std::span<const JsonField> fields, OnField&& on_field);

namespace json_detail {
// The index of `key` among `fields` (fields.size() when unknown); a second
// sighting fails.
QELMResult<std::size_t> record_member(JsonReader& reader, std::span<const JsonField> fields, std::string_view key,
                                      std::uint64_t& seen);
QELMResult<void> record_complete(const JsonReader& reader, std::span<const JsonField> fields, std::uint64_t seen);
}  // namespace json_detail

template <class OnField>
QELMResult<void> read_record(JsonReader& reader, std::span<const JsonField> fields, OnField&& on_field) {
  if (auto begun = reader.begin_object(); !begun) return begun;
  std::uint64_t seen = 0;
  std::string key;
  for (;;) {
    auto more = reader.next_member(key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto index = json_detail::record_member(reader, fields, key, seen);
    if (!index) return fail(std::move(index.error()));
    if (*index == fields.size()) continue;
    if (auto read = on_field(*index); !read) return read;
  }
  return json_detail::record_complete(reader, fields, seen);
}

}  // namespace qelm
