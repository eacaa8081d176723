/*
 * Reads one JSON text piece by piece at the caller's request, checking its syntax on the way.
 * Beginning an object or array pushes it on stack_, stepping through it yields members or elements
 * until its closing bracket pops it, and the read methods take single values. pending_ says that
 * the value of the current member or element is still due: reading it clears the flag, and
 * stepping on first skips a value left unread, so callers may ignore members they do not know.
 * Finishing walks out of whatever is still open and accepts nothing but whitespace after it.
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/number_text.hpp"
#include "core/peer_text.hpp"
#include "core/utf8.hpp"

namespace qelm {
namespace {

using namespace json_fault;

// Bytes that stand for themselves in a string: no quote, backslash, control byte or non-ASCII.
constexpr auto kPlain = [] {
  // Bytes from 0x80 up stay false so that scan_string stops there and checks them as UTF-8. 0x7F
  // is plain, since only control bytes below 0x20 are refused.
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return t;
}();
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Judges the spelling, not the stored form: 18446744073709551616 is held as a double but still
// counts as an integer here, while 1e2 does not.
bool written_as_integer(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

ErrorText number_description(const JsonNumber& n) {
  return (written_as_integer(n.text) ? ErrorText("integer `") : ErrorText("floating point `")) + PeerText(n.text) + "`";
}

}  // namespace

QELMError JsonReader::fault_at(const ErrorText& what, std::size_t end) const {
  if (end > text_.size()) end = text_.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return QELMError::serde(ErrorText::format("{} at line {} column {}", what, line, end - line_start));
}

std::unexpected<QELMError> JsonReader::peek_fault() const {
  if (pos_ == text_.size()) return fail_at(kEofValue, pos_);
  return fail_at(kExpectedValue, pos_ + 1);
}

// Scans the value found in order to name it, so a malformed value reports its own syntax fault
// instead of the wrong type. Of a container only the bracket is passed. The position has then
// moved while no value was delivered, so reading must not go on after this error.
std::unexpected<QELMError> JsonReader::invalid_type(const ErrorText& expected) {
  auto kind = peek();
  if (!kind) return fail(std::move(kind.error()));
  const std::size_t start = pos_;
  ErrorText what;
  switch (*kind) {
    case JsonKind::Null:
      if (auto e = literal("null"); !e) return fail(std::move(e.error()));
      what = "null";
      break;
    case JsonKind::Bool: {
      const std::string_view word = text_[pos_] == 't' ? "true" : "false";
      if (auto e = literal(word); !e) return fail(std::move(e.error()));
      what = "boolean `" + PeerText(word) + "`";
      break;
    }
    case JsonKind::String:
      if (auto e = scan_string(nullptr); !e) return fail(std::move(e.error()));
      // The slice runs from quote to quote as written, with its escapes not decoded.
      what = "string " + PeerText(text_.substr(start, pos_ - start));
      break;
    case JsonKind::Number: {
      auto n = scan_number();
      if (!n) return fail(std::move(n.error()));
      what = number_description(*n);
      break;
    }
    case JsonKind::Array:
      what = "sequence";
      ++pos_;
      break;
    case JsonKind::Object:
      what = "map";
      ++pos_;
      break;
  }
  // pos_ is already past what was scanned, so it is passed without the + 1 used for a byte still
  // ahead.
  return fail_at(kInvalidTypePrefix + what + ", expected " + expected, pos_);
}

// Expects pos_ on the opening bracket. The depth is tested before anything changes: with a limit
// of 2, a third nested container is refused. pending_ is cleared because the container's own value
// has now begun, and first_ lets its first item come without a comma.
QELMResult<void> JsonReader::push(bool object) {
  if (stack_.size() >= max_depth_) return fail_at(kDepthLimit, pos_ + 1);
  ++pos_;
  stack_.push_back(object ? '{' : '[');
  first_ = true;
  pending_ = false;
  return {};
}

QELMResult<void> JsonReader::begin_object() {
  if (auto e = value_start(); !e) return e;
  if (text_[pos_] != '{') return invalid_type("a map");
  return push(true);
}

QELMResult<void> JsonReader::begin_array() {
  if (auto e = value_start(); !e) return e;
  if (text_[pos_] != '[') return invalid_type("a sequence");
  return push(false);
}

// Returns true with the decoded key in `key` and pos_ just past the colon, or false once the
// closing brace has been consumed and the object popped. Calling it when the innermost open
// container is not an object is a caller's error and throws, unlike faults in the text, which are
// returned.
QELMResult<bool> JsonReader::next_member(std::string& key) {
  // Must come first: until an unread value is skipped, pos_ stands before that value and not at
  // the comma or brace looked for below.
  if (auto e = skip_pending(); !e) return fail(std::move(e.error()));
  if (stack_.empty() || stack_.back() != '{') throw std::logic_error("next_member outside an object");
  skip_ws();
  if (pos_ == text_.size()) return fail_at(kEofObject, pos_);
  if (text_[pos_] == '}') {
    ++pos_;
    stack_.pop_back();
    // first_ is shared by all depths. The container just closed was an item of its parent, so the
    // parent's next item needs a comma, as after the inner array in [[],1].
    first_ = false;
    return false;
  }
  if (!first_) {
    if (text_[pos_] != ',') return fail_at(kExpectedObjectEnd, pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ == text_.size()) return fail_at(kEofValue, pos_);
    // A comma promises another member, so {"a":1,} fails here although a brace alone would have
    // ended the object above.
    if (text_[pos_] == '}') return fail_at(kTrailingComma, pos_ + 1);
  }
  first_ = false;
  if (text_[pos_] != '"') return fail_at(kKeyMustBeString, pos_ + 1);
  // scan_string appends, so the previous key has to go first; the caller's buffer can be reused
  // for each member.
  key.clear();
  if (auto e = scan_string(&key); !e) return fail(std::move(e.error()));
  skip_ws();
  if (pos_ == text_.size()) return fail_at(kEofObject, pos_);
  if (text_[pos_] != ':') return fail_at(kExpectedColon, pos_ + 1);
  ++pos_;
  pending_ = true;
  return true;
}

// Works as next_member does, without a key. True means only that an element is due, not that a
// valid one follows: for [x the fault comes from the call that reads or skips the element.
QELMResult<bool> JsonReader::next_element() {
  if (auto e = skip_pending(); !e) return fail(std::move(e.error()));
  if (stack_.empty() || stack_.back() != '[') throw std::logic_error("next_element outside an array");
  skip_ws();
  if (pos_ == text_.size()) return fail_at(kEofList, pos_);
  if (text_[pos_] == ']') {
    ++pos_;
    stack_.pop_back();
    first_ = false;
    return false;
  }
  if (!first_) {
    if (text_[pos_] != ',') return fail_at(kExpectedListEnd, pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ == text_.size()) return fail_at(kEofValue, pos_);
    if (text_[pos_] == ']') return fail_at(kTrailingComma, pos_ + 1);
  }
  first_ = false;
  pending_ = true;
  return true;
}

// Compares byte by byte so that the fault names the first wrong one: "nul" at the end of the text
// is an early end, "nux" fails at the x. pos_ moves only on a full match, and what follows the
// word is left to the next step, so "nullx" fails there.
QELMResult<void> JsonReader::literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i == text_.size()) return fail_at(kEofValue, pos_ + i);
    if (text_[pos_ + i] != word[i]) return fail_at(kExpectedIdent, pos_ + i + 1);
  }
  pos_ += word.size();
  return {};
}

// Expects pos_ just past the "u" and leaves it past the fourth digit; "00e9" gives 0, 0, 14, then
// 14 * 16 + 9 = 233.
QELMResult<std::uint32_t> JsonReader::hex4() {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ == text_.size()) return fail_at(kEofString, pos_);
    const int d = hex_digit(text_[pos_]);
    if (d < 0) return fail_at(kInvalidEscape, pos_ + 1);
    n = n * 16 + static_cast<std::uint32_t>(d);
    ++pos_;
  }
  return n;
}

// From the opening quote to past the closing one; `out` (when given) receives the content.
QELMResult<void> JsonReader::scan_string(std::string* out) {
  // Read as unsigned, since a byte from 0x80 up could be a negative char and index kPlain out of
  // its range.
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  ++pos_;
  for (;;) {
    // A run of plain ASCII (no quote, backslash or control byte) moves as one block.
    std::size_t end = pos_;
    while (end < size && kPlain[p[end]]) ++end;
    if (end > pos_) {
      if (out) out->append(text_.data() + pos_, end - pos_);
      pos_ = end;
    }
    if (pos_ == size) return fail_at(kEofString, pos_);
    const unsigned char b = p[pos_];
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b < 0x20) return fail_at(kControlCharacter, pos_ + 1);
    if (b >= 0x80) {
      const std::size_t n = utf8_sequence_length(text_, pos_);
      // A raw sequence that is not valid UTF-8 is refused, never replaced, and a valid one is
      // copied unchanged.
      if (n == 0) return fail_at(kInvalidCodePoint, pos_ + 1);
      if (out) out->append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // A backslash.
    ++pos_;
    if (pos_ == size) return fail_at(kEofString, pos_);
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // pos_ has already passed the letter, so it needs no + 1 to point at it.
        return fail_at(kInvalidEscape, pos_);
    }
    if (e != 'u') {
      if (out) out->push_back(plain);
      continue;
    }
    auto n1 = hex4();
    if (!n1) return fail(std::move(n1.error()));
    // A low surrogate has meaning only after a high one, which takes its partner along below; one
    // met here stands alone.
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return fail_at(kLoneSurrogate, pos_);
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
      if (out) append_utf8(*out, *n1);
      continue;
    }
    for (char expected : {'\\', 'u'}) {
      if (pos_ == size) return fail_at(kEofString, pos_);
      if (text_[pos_++] != expected) return fail_at(kEndOfHexEscape, pos_);
    }
    auto n2 = hex4();
    if (!n2) return fail(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail_at(kLoneSurrogate, pos_);
    if (out) append_utf8(*out, 0x10000 + ((*n1 - 0xD800) << 10) + (*n2 - 0xDC00));
  }
}

// Checks the JSON grammar first, then converts the slice. Whole numbers stay exact as U64, or as
// I64 when negative; fractions, exponents and integers too large for either become F64. The scan
// stops at the first byte that cannot belong to the number, so "12x" gives 12 and leaves the x to
// the next step.
QELMResult<JsonNumber> JsonReader::scan_number() {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  // At least one digit is due at pos_.
  auto need_digit = [&]() -> QELMResult<void> {
    if (pos_ == size) return fail_at(kEofValue, pos_);
    if (!is_digit(text_[pos_])) return fail_at(kInvalidNumber, pos_ + 1);
    return {};
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (auto e = need_digit(); !e) return fail(std::move(e.error()));
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused at the 1.
    if (pos_ < size && is_digit(text_[pos_])) return fail_at(kInvalidNumber, pos_ + 1);
  } else {
    digits();
  }
  bool integer = true;
  if (pos_ < size && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (auto e = need_digit(); !e) return fail(std::move(e.error()));
    digits();
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto e = need_digit(); !e) return fail(std::move(e.error()));
    digits();
  }
  JsonNumber n;
  n.text = text_.substr(start, pos_ - start);
  if (integer) {
    const std::string_view magnitude = n.text.substr(negative ? 1 : 0);
    std::uint64_t m = 0;
    const auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), m);
    // A magnitude above 18446744073709551615 fails to convert and falls through to the double
    // below.
    if (ec == std::errc() && end == magnitude.data() + magnitude.size()) {
      constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      // -0 is stored as U64 zero, so I64 holds only numbers below zero.
      if (!negative || m == 0) {
        n.form = JsonNumber::Form::U64;
        n.u = m;
        return n;
      }
      if (m <= kMinMagnitude) {
        n.form = JsonNumber::Form::I64;
        // The lowest value is set directly because its magnitude, 9223372036854775808, does not
        // fit an int64_t to be negated. One further down, the number becomes a double.
        n.i = m == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
        return n;
      }
    }
  }
  const auto f = parse_f64_text(n.text);
  // A number such as 1e400, beyond the finite doubles, is a fault and does not become infinity.
  if (!f || std::isinf(*f)) return fail_at(kNumberOutOfRange, pos_);
  n.form = JsonNumber::Form::F64;
  n.f = *f;
  return n;
}

QELMResult<std::string> JsonReader::read_string() {
  std::string out;
  if (auto e = read_string(out); !e) return fail(std::move(e.error()));
  return out;
}

// Appends to `out` without clearing it, and a fault midway can leave the part already decoded
// there.
QELMResult<void> JsonReader::read_string(std::string& out) {
  if (auto e = value_start(); !e) return e;
  if (text_[pos_] != '"') return invalid_type("a string");
  if (auto e = scan_string(&out); !e) return e;
  pending_ = false;
  return {};
}

QELMResult<bool> JsonReader::read_bool() {
  if (auto e = value_start(); !e) return fail(std::move(e.error()));
  // The first letter alone decides the value; literal then refuses a wrong rest such as "trux".
  const bool value = text_[pos_] == 't';
  if (text_[pos_] != 't' && text_[pos_] != 'f') return invalid_type("a boolean");
  if (auto e = literal(value ? "true" : "false"); !e) return fail(std::move(e.error()));
  pending_ = false;
  return value;
}

QELMResult<void> JsonReader::read_null() {
  if (auto e = value_start(); !e) return e;
  if (text_[pos_] != 'n') return invalid_type("null");
  if (auto e = literal("null"); !e) return e;
  pending_ = false;
  return {};
}

// False means that another kind of value is there and has not been consumed, so an optional value
// can be tested here and then read by the method for its type.
QELMResult<bool> JsonReader::take_null() {
  if (auto e = value_start(); !e) return fail(std::move(e.error()));
  if (text_[pos_] != 'n') return false;
  if (auto e = read_null(); !e) return fail(std::move(e.error()));
  return true;
}

QELMResult<JsonNumber> JsonReader::read_number() {
  if (auto e = value_start(); !e) return fail(std::move(e.error()));
  if (text_[pos_] != '-' && !is_digit(text_[pos_])) return invalid_type("a number");
  auto n = scan_number();
  if (n) pending_ = false;
  return n;
}

QELMResult<std::int64_t> JsonReader::read_i64() {
  if (auto e = value_start(); !e) return fail(std::move(e.error()));
  if (text_[pos_] != '-' && !is_digit(text_[pos_])) return invalid_type("i64");
  auto n = scan_number();
  if (!n) return fail(std::move(n.error()));
  if (n->form == JsonNumber::Form::I64) return pending_ = false, n->i;
  // Numbers from zero up arrive as U64 and need their own range test: 9223372036854775807 passes,
  // one more does not.
  if (n->form == JsonNumber::Form::U64 && n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return pending_ = false, static_cast<std::int64_t>(n->u);
  // An integer out of range is called an invalid value, and a number written with a point or
  // exponent an invalid type. So 1e2 is refused although it is whole.
  const Words prefix = written_as_integer(n->text) ? Words(kInvalidValuePrefix) : Words(kInvalidTypePrefix);
  return fail_at(prefix + number_description(*n) + ", expected i64", pos_);
}

QELMResult<std::uint64_t> JsonReader::read_u64() {
  if (auto e = value_start(); !e) return fail(std::move(e.error()));
  if (text_[pos_] != '-' && !is_digit(text_[pos_])) return invalid_type("u64");
  auto n = scan_number();
  if (!n) return fail(std::move(n.error()));
  // Negative integers have the form I64 and are refused, but -0 passes, being stored as U64 zero.
  if (n->form == JsonNumber::Form::U64) return pending_ = false, n->u;
  const Words prefix = written_as_integer(n->text) ? Words(kInvalidValuePrefix) : Words(kInvalidTypePrefix);
  return fail_at(prefix + number_description(*n) + ", expected u64", pos_);
}

QELMResult<double> JsonReader::read_f64() {
  if (auto e = value_start(); !e) return fail(std::move(e.error()));
  if (text_[pos_] != '-' && !is_digit(text_[pos_])) return invalid_type("f64");
  auto n = scan_number();
  if (!n) return fail(std::move(n.error()));
  pending_ = false;
  switch (n->form) {
    case JsonNumber::Form::U64:
      // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(n->u);
    case JsonNumber::Form::I64:
      return static_cast<double>(n->i);
    case JsonNumber::Form::F64:
      break;
  }
  return n->f;
}

QELMResult<void> JsonReader::skip_pending() {
  if (!pending_) return {};
  return skip_value();
}

// Checks the skipped value as strictly as a read one. It loops over stack_ instead of calling
// itself for nested containers, so deep input does not deepen the call stack, and push still
// applies the depth limit.
QELMResult<void> JsonReader::skip_value() {
  const std::size_t base = stack_.size();
  std::string key;  // keys are checked, not kept
  for (;;) {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    QELMResult<void> done;
    switch (*kind) {
      case JsonKind::Object:
        done = push(true);
        break;
      case JsonKind::Array:
        done = push(false);
        break;
      case JsonKind::String:
        done = scan_string(nullptr);
        break;
      case JsonKind::Number:
        if (auto n = scan_number(); !n) done = fail(std::move(n.error()));
        break;
      case JsonKind::Bool:
        done = literal(text_[pos_] == 't' ? "true" : "false");
        break;
      case JsonKind::Null:
        done = literal("null");
        break;
    }
    if (!done) return done;
    // Has to be cleared before stepping on: next_member and next_element would otherwise try to
    // skip the value just scanned a second time.
    pending_ = false;
    // On to the next value due inside the containers opened here, or out.
    for (;;) {
      // In [1,[2]] skipped from depth 0, the stack grows to 2, the inner bracket brings it back to
      // 1 and the outer one to 0, which ends the skip. A scalar returns here at once.
      if (stack_.size() == base) return {};
      auto more = stack_.back() == '{' ? next_member(key) : next_element();
      if (!more) return fail(std::move(more.error()));
      if (*more) break;
    }
  }
}

// May be called with containers still open. Each step skips the value the step before announced,
// so the rest of the text is fully checked even if the caller stopped early.
QELMResult<void> JsonReader::finish() {
  if (auto e = skip_pending(); !e) return e;
  std::string key;
  while (!stack_.empty()) {
    auto more = stack_.back() == '{' ? next_member(key) : next_element();
    if (!more) return fail(std::move(more.error()));
  }
  skip_ws();
  if (pos_ != text_.size()) return fail_at(kTrailing, pos_ + 1);
  return {};
}

namespace json_detail {

// Returns the index of the field named `key`, or fields.size() for an unknown key, whose repeats
// are not noticed. `seen` must start at 0 for each record and has one bit per field, index 2 being
// bit value 4, so `fields` can hold at most 64 entries.
QELMResult<std::size_t> record_member(JsonReader& reader, std::span<const JsonField> fields, std::string_view key,
                                      std::uint64_t& seen) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != key) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return fail(reader.fault(ErrorText::format(json_fault::kDuplicateField, PeerText(key))));
    seen |= bit;
    return i;
  }
  return fields.size();
}

// Meant for after the last member, with the `seen` that record_member filled. The first gap in
// table order is reported: with fields 0 and 2 required and `seen` equal to 1, field 2 is named.
QELMResult<void> record_complete(const JsonReader& reader, std::span<const JsonField> fields, std::uint64_t seen) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i)))
      return fail(reader.fault(ErrorText::format(json_fault::kMissingField, PeerText(fields[i].name))));
  }
  return {};
}

}  // namespace json_detail
}  // namespace qelm
