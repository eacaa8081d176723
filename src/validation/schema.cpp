/*
 * Turns a JSON schema into a compiled form once, then tests JSON texts against it. The schema is
 * parsed into a value tree, from which each supported keyword is checked and taken over; other
 * keywords are passed by. A document is never built as a tree: it is read from its text by a fresh
 * reader for each purpose, first to scan it whole, then if needed to quote it in a type error and
 * to compare it with the allowed values. The scan has to come first, because the later passes rely
 * on its having found valid JSON with no member named twice.
 */
#include "validation/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/number_text.hpp"
#include "core/peer_text.hpp"
#include "core/utf8.hpp"
#include "validation/regex.hpp"

namespace qelm {
namespace schema_detail {

// Reasons a schema is refused.
constexpr std::string_view kSchemaNotObject = "the schema is not a JSON object";
constexpr std::string_view kTypeNotKnown =
    "`type` must be one of \"string\", \"number\", \"integer\", \"boolean\", \"array\", \"object\"";
constexpr std::string_view kRequiredNotStrings = "`required` must be an array of strings";
// The place takes the keyword at fault, "minLength" or "maxLength".
constexpr std::string_view kLengthNotCount = "`{}` must be a non-negative integer";
constexpr std::string_view kEnumNotArray = "`enum` must be an array";
constexpr std::string_view kPatternNotString = "`pattern` must be a string";
// A beginning only: the regex library's own error text is appended to it.
constexpr std::string_view kPatternRefused = "`pattern` does not compile: ";

// Errors of documents.
constexpr std::string_view kRoot = "root";
// The second place takes an excerpt of the value, not the name of its kind: "Expected string, got
// 5".
constexpr std::string_view kTypeMismatch = "Expected {}, got {}";
// Reported under the name of the absent member, where the other document errors use kRoot.
constexpr std::string_view kFieldRequired = "Field is required";
constexpr std::string_view kStringTooShort = "String must be at least {} characters";
constexpr std::string_view kStringTooLong = "String must be at most {} characters";
constexpr std::string_view kNoPatternMatch = "String does not match required pattern";
constexpr std::string_view kNotInEnum = "Value must be one of the allowed values";
// The most of a document a type error shows.
constexpr std::size_t kExcerptBytes = 1024;

// A parsed value: objects hold their members ordered by key, each key once.
struct JsonValue {
  // Says which of the fields below holds the content; the others keep their defaults.
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  JsonNumber number;  // its text is not kept
  std::string string;
  std::vector<JsonValue> items;
  // Sorted and free of duplicates only once parse_value has finished the object; member() and
  // deep_equal depend on both.
  std::vector<std::pair<std::string, JsonValue>> members;

  // Finds a key by binary search and returns null when it is absent. The pointer leads into
  // `members` and lasts as long as that vector is left unchanged.
  const JsonValue* member(std::string_view key) const {
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const auto& m, std::string_view k) { return m.first < k; });
    return it != members.end() && it->first == key ? &it->second : nullptr;
  }
};

// Reads one value and recurses for what it contains. `out` must be fresh, because items and
// members are appended to whatever it already holds. On an error it stays half filled, and
// parse_document then drops it.
QELMResult<void> parse_value(JsonReader& r, JsonValue& out) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  out.kind = *kind;
  switch (*kind) {
    case JsonKind::Null:
      return r.read_null();
    case JsonKind::Bool: {
      auto b = r.read_bool();
      if (!b) return fail(std::move(b.error()));
      out.boolean = *b;
      return {};
    }
    case JsonKind::Number: {
      auto n = r.read_number();
      if (!n) return fail(std::move(n.error()));
      out.number = *n;
      // The tree can outlive the schema text, and comparisons need only the form and the numeric
      // value.
      out.number.text = {};
      return {};
    }
    case JsonKind::String:
      return r.read_string(out.string);
    case JsonKind::Array: {
      if (auto e = r.begin_array(); !e) return e;
      for (;;) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        // The reference to the new element stays valid during the recursion, which grows that
        // element's own vectors and not this one.
        if (auto e = parse_value(r, out.items.emplace_back()); !e) return e;
      }
    }
    case JsonKind::Object:
      break;
  }
  if (auto e = r.begin_object(); !e) return e;
  std::string key;
  for (;;) {
    auto more = r.next_member(key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    // The key is moved out, and next_member fills the emptied string again on the next turn.
    auto& member = out.members.emplace_back(std::move(key), JsonValue{});
    if (auto e = parse_value(r, member.second); !e) return e;
  }
  // Sorting serves two ends: the binary search in member(), and bringing equal names side by side
  // so that one pass over neighbours finds them.
  std::sort(out.members.begin(), out.members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Two members of one name would let readers see different values.
  for (std::size_t i = 1; i < out.members.size(); ++i) {
    if (out.members[i].first == out.members[i - 1].first)
      return fail(r.fault(ErrorText::format(json_fault::kDuplicateField, PeerText(out.members[i].first))));
  }
  return {};
}

QELMResult<JsonValue> parse_document(std::string_view text) {
  JsonReader reader(text, kMaxJsonDepth);
  JsonValue value;
  if (auto e = parse_value(reader, value); !e) return fail(std::move(e.error()));
  // A value that parses is not enough; the reader must also accept the end of the text.
  if (auto e = reader.finish(); !e) return fail(std::move(e.error()));
  return value;
}

// Enough of `text` for `out` to pass `limit` (whole when it fits): a string
// or a number deep in objects is copied at each level, so only its head.
std::string_view excerpt_head(std::string_view text, const std::string& out, std::size_t limit) {
  // The room is what is left up to `limit` plus 8 bytes, so a longer text carries `out` over the
  // limit even if the cut falls back to a character boundary. With limit 1024 and 1000 bytes
  // written it is 32. The size test comes first because the unsigned subtraction would wrap once
  // `out` is past the limit.
  const std::size_t room = out.size() > limit ? 0 : limit - out.size() + 8;
  return text.substr(0, utf8_cut(text, room));
}

void append_excerpt_string(std::string& out, std::string_view text, std::size_t limit) {
  // Cutting before escaping keeps a very long string from being escaped whole only to be thrown
  // away.
  append_json_string(out, excerpt_head(text, out, limit), InvalidUtf8::Replace);
}

// Compact JSON text of the reader's next value: object members in key
// order, numbers as written. Past `limit` bytes the rest is read, not
// written, so a value costs no more than its text.
QELMResult<void> write_excerpt(JsonReader& r, std::string& out, std::size_t limit) {
  // The value must still be consumed, or the enclosing array or object could not go on to its next
  // entry.
  if (out.size() > limit) return r.skip_value();
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::Null:
      out += "null";
      return r.read_null();
    case JsonKind::Bool: {
      auto b = r.read_bool();
      if (!b) return fail(std::move(b.error()));
      out += *b ? "true" : "false";
      return {};
    }
    case JsonKind::Number: {
      auto n = r.read_number();
      if (!n) return fail(std::move(n.error()));
      out += excerpt_head(n->text, out, limit);
      return {};
    }
    case JsonKind::String: {
      std::string text;
      if (auto e = r.read_string(text); !e) return e;
      append_excerpt_string(out, text, limit);
      return {};
    }
    case JsonKind::Array: {
      if (auto e = r.begin_array(); !e) return e;
      out += '[';
      for (bool first = true;; first = false) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        // The comma is left out once past the limit, since the element after it will not be
        // written either.
        if (!first && out.size() <= limit) out += ',';
        if (auto e = write_excerpt(r, out, limit); !e) return e;
      }
      // Closed even past the limit, which costs one byte for each open level.
      out += ']';
      return {};
    }
    case JsonKind::Object:
      break;
  }
  if (auto e = r.begin_object(); !e) return e;
  // The order of the members is known only after the last one is read, so each value goes into a
  // string of its own first. Each of these starts empty and has the full limit to itself.
  std::vector<std::pair<std::string, std::string>> members;  // key, excerpt of the value
  std::string key;
  for (;;) {
    auto more = r.next_member(key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto& member = members.emplace_back(std::move(key), std::string());
    if (auto e = write_excerpt(r, member.second, limit); !e) return e;
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  // Stops adding members once `out` is past the limit; the closing brace is still written.
  for (std::size_t i = 0; i < members.size() && out.size() <= limit; ++i) {
    if (i > 0) out += ',';
    append_excerpt_string(out, members[i].first, limit);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return {};
}

// The excerpt as shown, through the peer-text escaper: past kExcerptBytes
// cut with "..." between characters and escapes, never inside one.
PeerText shown_excerpt(std::string_view written) {
  constexpr auto kWhole = std::numeric_limits<std::size_t>::max();
  // Escaped in full first, because escaping can lengthen the text and the limit applies to what is
  // shown. Exactly 1024 bytes are kept whole; from 1025 on, at most 1021 remain in front of the
  // dots.
  PeerText whole(written, kWhole);
  if (whole.size() <= kExcerptBytes) return whole;
  constexpr std::string_view kMore = "...";
  std::string out;
  for (std::size_t i = 0; i < written.size();) {
    // Outside strings JSON has no backslash: each one starts an escape.
    std::size_t n = written[i] != '\\' ? utf8_sequence_length(written, i) : written.substr(i + 1, 1) == "u" ? 6 : 2;
    n = std::clamp<std::size_t>(n, 1, written.size() - i);
    const std::string unit = peer_text(written.substr(i, n), kWhole);
    // Room for the dots is set aside on every turn, so they fit wherever the loop stops.
    if (out.size() + unit.size() + kMore.size() > kExcerptBytes) break;
    out += unit;
    i += n;
  }
  // Escaped once already: the escaper leaves its own output as it is.
  return PeerText(out.append(kMore), kWhole);
}

// Same kind and content; numbers only in the same form (1 is not 1.0).
bool deep_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.boolean == b.boolean;
    case JsonKind::Number:
      // The form decides which of u, i and f holds the value, so it must agree before one of them
      // is read.
      if (a.number.form != b.number.form) return false;
      switch (a.number.form) {
        case JsonNumber::Form::U64:
          return a.number.u == b.number.u;
        case JsonNumber::Form::I64:
          return a.number.i == b.number.i;
        case JsonNumber::Form::F64:
          // Compared as doubles, so 1.5 and 1.50 are equal although their texts differ.
          return a.number.f == b.number.f;
      }
      return false;
    case JsonKind::String:
      return a.string == b.string;
    case JsonKind::Array:
      // The sizes must be compared first: std::equal takes its length from `a` and would run past
      // the end of a shorter `b`.
      return a.items.size() == b.items.size() &&
             std::equal(a.items.begin(), a.items.end(), b.items.begin(), deep_equal);
    case JsonKind::Object:
      return a.members.size() == b.members.size() &&
             std::equal(a.members.begin(), a.members.end(), b.members.begin(), [](const auto& x, const auto& y) {
               // Both member lists are sorted by key, so a pairwise walk ignores the order in
               // which the members were written.
               return x.first == y.first && deep_equal(x.second, y.second);
             });
  }
  return false;
}

// Whether the reader's next value equals `v` (as deep_equal has it), read as
// it streams: nothing of the document is kept but the text in hand. A text
// that differs is left where it differs.
bool streams_equal(JsonReader& r, const JsonValue& v) {
  auto kind = r.peek();
  // A read error counts as not equal, here and in the cases below.
  if (!kind || *kind != v.kind) return false;
  switch (v.kind) {
    case JsonKind::Null:
      return static_cast<bool>(r.read_null());
    case JsonKind::Bool: {
      auto b = r.read_bool();
      return b && *b == v.boolean;
    }
    case JsonKind::Number: {
      auto n = r.read_number();
      if (!n) return false;
      // Wrapped as a JsonValue so that the number rule of deep_equal holds here too.
      JsonValue read{.kind = JsonKind::Number, .number = *n};
      return deep_equal(read, v);
    }
    case JsonKind::String: {
      std::string text;
      return r.read_string(text) && text == v.string;
    }
    case JsonKind::Array: {
      if (!r.begin_array()) return false;
      for (std::size_t i = 0;; ++i) {
        auto more = r.next_element();
        if (!more) return false;
        // The document's array has ended; it is equal only if no allowed items are left over.
        // [1,2] against [1,2,3] ends with i at 2 and fails.
        if (!*more) return i == v.items.size();
        // The index is tested before it is used, so a document with more items than the allowed
        // value fails without reading past them.
        if (i >= v.items.size() || !streams_equal(r, v.items[i])) return false;
      }
    }
    case JsonKind::Object: {
      if (!r.begin_object()) return false;
      std::string key;
      // The document names no member twice (checked first): as many names, each found, is the same set.
      for (std::size_t n = 0;; ++n) {
        auto more = r.next_member(key);
        if (!more) return false;
        if (!*more) return n == v.members.size();
        // Looked up by name, as the document may give its members in another order than the sorted
        // ones of `v`.
        const JsonValue* member = v.member(key);
        if (!member || !streams_equal(r, *member)) return false;
      }
    }
  }
  return false;
}

enum class TypeName { String, Number, Integer, Boolean, Array, Object };
// Names must match exactly, case included. The matched entry is kept in Compiled, where its text
// also serves the type error.
constexpr std::array<std::pair<std::string_view, TypeName>, 6> kTypeNames{{
    {"string", TypeName::String},
    {"number", TypeName::Number},
    {"integer", TypeName::Integer},
    {"boolean", TypeName::Boolean},
    {"array", TypeName::Array},
    {"object", TypeName::Object},
}};

bool has_type(JsonKind kind, const JsonNumber& number, TypeName t) {
  switch (t) {
    case TypeName::String:
      return kind == JsonKind::String;
    case TypeName::Number:
      return kind == JsonKind::Number;
    case TypeName::Integer:
      // An integer must be written as one and fit int64: 9223372036854775807 qualifies, while
      // 9223372036854775808 and 1.0 are numbers only.
      return kind == JsonKind::Number &&
             (number.form == JsonNumber::Form::I64 ||
              (number.form == JsonNumber::Form::U64 &&
               number.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    case TypeName::Boolean:
      return kind == JsonKind::Bool;
    case TypeName::Array:
      return kind == JsonKind::Array;
    case TypeName::Object:
      return kind == JsonKind::Object;
  }
  return false;
}

// What the keywords but `enum` read of a document: its top-level kind,
// number, string and member names (sorted). The document is checked whole,
// duplicate names at every level included, without being kept.
struct TopLevel {
  JsonKind kind = JsonKind::Null;
  JsonNumber number;
  std::string string;
  // Member names of every object open at the moment; at the end, those of a top-level object.
  std::string chars;
  // Offsets and not views, because `chars` may move to new memory as names are added.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> names;  // offset and length in `chars`
  // One buffer shared by all levels of the scan; a nested object overwrites it, so a name must be
  // copied to `chars` before going deeper.
  std::string key;

  // The view points into `chars` and is void once that string changes.
  std::string_view name(const std::pair<std::uint32_t, std::uint32_t>& n) const {
    return std::string_view(chars).substr(n.first, n.second);
  }
  bool sorted = false;  // the top-level names; a few are searched in place

  // Names are ordered by length, then bytes: cheap to compare, enough to find one.
  bool before(const std::pair<std::uint32_t, std::uint32_t>& a, std::string_view b) const {
    // By this order "zz" comes before "age", as the shorter name goes first. The sort in
    // scan_value and the search in has_member must both use it.
    return a.second != b.size() ? a.second < b.size() : name(a) < b;
  }
  // Answers for the top-level object, and only after its scan has ended; until then `names` also
  // holds members of objects still open inside it.
  bool has_member(std::string_view wanted) const {
    if (!sorted) {
      return std::any_of(names.begin(), names.end(), [&](const auto& n) { return name(n) == wanted; });
    }
    auto it = std::lower_bound(names.begin(), names.end(), wanted,
                               [&](const auto& n, std::string_view w) { return before(n, w); });
    return it != names.end() && name(*it) == wanted;
  }
};

// Objects of at most this many members are checked for twice-named members pair by pair.
constexpr std::size_t kFewNames = 16;

// Uses `names` and `chars` as stacks: an object pushes its names from `first` on, and each nested
// object removes its own before it returns. When the loop over the members ends, everything from
// `first` to the end therefore belongs to this object, which the duplicate check relies on.
QELMResult<void> scan_value(JsonReader& r, TopLevel& t, bool top) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (top) t.kind = *kind;
  switch (*kind) {
    case JsonKind::Object:
      break;
    case JsonKind::Array: {
      if (auto e = r.begin_array(); !e) return e;
      for (;;) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto e = scan_value(r, t, false); !e) return e;
      }
    }
    case JsonKind::String:
      // The text is kept just for a string that is the whole document; nested ones are only passed
      // over.
      if (top) return r.read_string(t.string);
      return r.skip_value();
    case JsonKind::Number:
      if (top) {
        auto n = r.read_number();
        if (!n) return fail(std::move(n.error()));
        t.number = *n;
        return {};
      }
      return r.skip_value();
    default:
      return r.skip_value();
  }
  if (auto e = r.begin_object(); !e) return e;
  const std::size_t first = t.names.size(), chars_mark = t.chars.size();
  for (;;) {
    auto more = r.next_member(t.key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    t.names.emplace_back(static_cast<std::uint32_t>(t.chars.size()), static_cast<std::uint32_t>(t.key.size()));
    // Copied before the recursion below, which may refill t.key.
    t.chars += t.key;
    if (auto e = scan_value(r, t, false); !e) return e;
  }
  const auto begin = t.names.begin() + static_cast<std::ptrdiff_t>(first);
  auto dup = t.names.end();
  // Sixteen names need at most 120 comparisons and no reordering; from seventeen on, the names are
  // sorted.
  if (t.names.size() - first <= kFewNames) {
    for (auto a = begin; a != t.names.end() && dup == t.names.end(); ++a) {
      if (std::any_of(a + 1, t.names.end(), [&](const auto& b) { return t.name(b) == t.name(*a); })) dup = a;
    }
  } else {
    std::sort(begin, t.names.end(), [&](const auto& a, const auto& b) { return t.before(a, t.name(b)); });
    // Equal names have the same length and bytes, so after the sort they are neighbours.
    dup =
        std::adjacent_find(begin, t.names.end(), [&](const auto& a, const auto& b) { return t.name(a) == t.name(b); });
  }
  if (dup != t.names.end())
    return fail(r.fault(ErrorText::format(json_fault::kDuplicateField, PeerText(t.name(*dup)))));
  // At the top `first` is 0, so this repeats the test that chose the branch above; if the two
  // disagreed, has_member would run a binary search over unsorted names.
  if (top) t.sorted = t.names.size() > kFewNames;
  if (!top) {
    // Takes off this object's names so that those of the enclosing object are at the end again.
    // The top-level ones stay for has_member.
    t.names.resize(first);
    t.chars.resize(chars_mark);
  }
  return {};
}

QELMResult<void> scan_document(std::string_view text, TopLevel& t) {
  // Leftovers of an earlier scan would pass for members of this document; clearing them lets a
  // TopLevel be used again.
  t.string.clear();
  t.chars.clear();
  t.names.clear();
  JsonReader reader(text, kMaxJsonDepth);
  if (auto e = scan_value(reader, t, true); !e) return e;
  return reader.finish();
}

// Gives every refusal of a schema the same prefix and error kind.
QELMError refused(const ErrorText& reason) { return QELMError::invalid_input(kInvalidSchemaPrefix + reason); }

QELMValidationError root_error(const ErrorText& message, Words code) {
  return QELMValidationError::create(std::string(kRoot), message, code);
}

}  // namespace schema_detail

using namespace schema_detail;

// The schema ready for use. An empty optional, a null pattern or an empty `required` means that
// there is nothing to test for that keyword. validate_json only reads it.
struct QELMSchemaValidator::Compiled {
  // The view leads into kTypeNames, whose texts are literals, so it outlasts the parsed schema.
  std::optional<std::pair<std::string_view, TypeName>> type;
  std::vector<std::string> required;
  std::optional<std::uint64_t> min_length, max_length;
  std::unique_ptr<RE2> pattern;
  // An empty list is not the same as none: with "enum": [] no document is allowed.
  std::optional<std::vector<JsonValue>> allowed;
};

// Checks the keywords one after another and stops at the first it has to refuse, so the caller
// learns of one reason at a time.
QELMResult<QELMSchemaValidator> QELMSchemaValidator::create(std::string_view schema) {
  auto parsed = parse_document(schema);
  if (!parsed) return fail(refused(parsed.error().first_text()));
  JsonValue& root = *parsed;
  if (root.kind != JsonKind::Object) return fail(refused(kSchemaNotObject));
  auto compiled = std::make_shared<Compiled>();

  if (const JsonValue* type = root.member("type")) {
    // A `type` that is not a string matches no entry, so ["string"] is refused with the same
    // message as an unknown name.
    const auto known = std::find_if(kTypeNames.begin(), kTypeNames.end(), [&](const auto& t) {
      return type->kind == JsonKind::String && t.first == type->string;
    });
    if (known == kTypeNames.end()) return fail(refused(kTypeNotKnown));
    compiled->type = *known;
  }
  if (const JsonValue* required = root.member("required")) {
    if (required->kind != JsonKind::Array) return fail(refused(kRequiredNotStrings));
    for (const JsonValue& name : required->items) {
      if (name.kind != JsonKind::String) return fail(refused(kRequiredNotStrings));
      // Names are kept in schema order, repeats included, and missing ones are reported in that
      // order.
      compiled->required.push_back(name.string);
    }
  }
  // Both bounds follow one path; `bound` points at the field that receives the number, which stays
  // empty when the keyword is absent.
  for (const auto& [keyword, bound] :
       {std::pair{"minLength", &compiled->min_length}, std::pair{"maxLength", &compiled->max_length}}) {
    const JsonValue* count = root.member(keyword);
    if (!count) continue;
    // Only the unsigned form is taken, so -1 and 2.0 are both refused.
    if (count->kind != JsonKind::Number || count->number.form != JsonNumber::Form::U64)
      return fail(refused(ErrorText::format(kLengthNotCount, PeerText(keyword))));
    *bound = count->number.u;
  }
  if (const JsonValue* pattern = root.member("pattern")) {
    if (pattern->kind != JsonKind::String) return fail(refused(kPatternNotString));
    // Compiled here once, so that a bad pattern is refused with the schema and documents need only
    // be matched.
    auto re = std::make_unique<RE2>(validation::with_unicode_digits(pattern->string), validation::regex_options());
    if (!re->ok()) {
      // The fault as the caller wrote it, not in the digits' rewriting.
      const RE2 as_written(pattern->string, validation::regex_options());
      // The library's text quotes the pattern.
      return fail(refused(kPatternRefused + PeerText(as_written.ok() ? re->error() : as_written.error())));
    }
    // Stored only after ok(), so a pattern that is present can be used without another test.
    compiled->pattern = std::move(re);
  }
  // The cast is sound because the tree was made in this call and is not const. It allows the items
  // to be moved instead of copied, after which the tree's `enum` is no longer usable.
  if (JsonValue* allowed = const_cast<JsonValue*>(root.member("enum"))) {
    if (allowed->kind != JsonKind::Array) return fail(refused(kEnumNotArray));
    compiled->allowed = std::move(allowed->items);
  }
  return QELMSchemaValidator(std::move(compiled));
}

// Collects errors instead of stopping at the first, except for text that is not valid JSON. Each
// keyword looks at the kind the document has, whatever `type` asks for: with type "object" and
// minLength 3, the text "ab" in quotes gets both TYPE_MISMATCH and MIN_LENGTH.
QELMValidationResult QELMSchemaValidator::validate_json(std::string_view data) const {
  QELMValidationResult result = QELMValidationResult::success();
  TopLevel doc;
  if (auto scanned = scan_document(data, doc); !scanned) {
    result.add_error(root_error(kInvalidJsonPrefix + scanned.error().first_text(), "INVALID_JSON"));
    return result;
  }
  const Compiled& s = *schema_;
  if (s.type && !has_type(doc.kind, doc.number, s.type->second)) {
    std::string written;
    JsonReader reader(data, kMaxJsonDepth);
    // A failed write may leave half a value behind, which is replaced as a whole.
    if (!write_excerpt(reader, written, kExcerptBytes)) written = "null";
    result.add_error(
        root_error(ErrorText::format(kTypeMismatch, PeerText(s.type->first), shown_excerpt(written)), "TYPE_MISMATCH"));
  }
  if (doc.kind == JsonKind::Object) {
    for (const std::string& name : s.required) {
      // Presence is what counts, not the value: {"id":null} satisfies a required "id".
      if (!doc.has_member(name)) result.add_error(QELMValidationError::create(name, kFieldRequired, "REQUIRED"));
    }
  }
  if (doc.kind == JsonKind::String) {
    // Sizes are in bytes of the string as read, without its quotes, and both bounds are inclusive.
    if (s.min_length && doc.string.size() < *s.min_length)
      result.add_error(root_error(ErrorText::format(kStringTooShort, *s.min_length), "MIN_LENGTH"));
    if (s.max_length && doc.string.size() > *s.max_length)
      result.add_error(root_error(ErrorText::format(kStringTooLong, *s.max_length), "MAX_LENGTH"));
    // Tested apart from the lengths, so a string that is too short and does not match gets both
    // errors.
    if (s.pattern && !validation::search(*s.pattern, doc.string))
      result.add_error(root_error(kNoPatternMatch, "PATTERN"));
  }
  // The document read again against each allowed value, not built.
  if (s.allowed && std::none_of(s.allowed->begin(), s.allowed->end(), [&](const JsonValue& v) {
        // A new reader for each allowed value, because a failed comparison leaves the last one in
        // the middle of the text. The search ends at the first equal value.
        JsonReader reader(data, kMaxJsonDepth);
        return streams_equal(reader, v);
      }))
    result.add_error(root_error(kNotInEnum, "ENUM"));
  return result;
}

}  // namespace qelm
