#include "cache/json_text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_reader.hpp"
#include "core/utf8.hpp"

namespace qelm::cache_json {
namespace {

// Whether `text` is printable ASCII without '"' and '\\', as most values
// are: as a JSON literal it stands between quotes unchanged. Many bytes at a
// time; a doubtful word sends the text to the full writer or reader.
bool is_plain_text(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below ' ' also finds the bytes
  // from 0x80 up.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i bad =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    const std::uint64_t doubtful = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) |
                                   has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'));
    if (doubtful != 0) return false;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Quotes around plain text: the literal denotes the bytes between them.
bool is_plain_literal(std::string_view text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
         is_plain_text(text.substr(1, text.size() - 2));
}

}  // namespace

QELMResult<void> encode_string(std::string_view value, std::string& out) {
  out.clear();
  out.reserve(value.size() + 2);
  if (is_plain_text(value)) {
    out += '"';
    out += value;
    out += '"';
    return {};
  }
  if (!append_json_string(out, value, InvalidUtf8::Refuse)) {
    return fail(QELMError::invalid_input(kInvalidUtf8Value));
  }
  return {};
}

std::optional<std::string_view> encode_plain_string(std::string_view value, std::span<char> room) {
  if (value.size() + 2 > room.size() || !is_plain_text(value)) return std::nullopt;
  room[0] = '"';
  std::memcpy(room.data() + 1, value.data(), value.size());
  room[value.size() + 1] = '"';
  return std::string_view(room.data(), value.size() + 2);
}

QELMResult<std::string> encode_string(std::string_view value) {
  std::string out;
  if (auto e = encode_string(value, out); !e) return fail(std::move(e.error()));
  return out;
}

QELMResult<void> decode_string(std::string_view text, std::string& out) {
  if (const auto plain = plain_literal_text(text)) {
    out.assign(*plain);
    return {};
  }
  JsonReader reader(text);
  out.clear();
  // A literal is at least two bytes longer than the text it denotes.
  out.reserve(text.size() >= 2 ? text.size() - 2 : 0);
  auto read = reader.read_string(out);
  if (read) read = reader.finish();
  if (!read) return fail(QELMError::other(kDeserializationErrorPrefix + read.error().first_text()));
  return {};
}

std::optional<std::string_view> plain_literal_text(std::string_view text) {
  if (!is_plain_literal(text)) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

QELMResult<void> decode_string_in_place(std::string& text) {
  std::string value;
  if (auto e = decode_string(text, value); !e) return e;
  text = std::move(value);
  return {};
}

StoredTextKind classify(std::string_view text) {
  JsonReader reader(text, kMaxStoredDepth);
  auto kind = reader.peek();
  // A string literal and unreadable text are both returned as stored.
  if (!kind || *kind == JsonKind::String) return StoredTextKind::StringOrUnreadable;
  return reader.finish() ? StoredTextKind::OtherJsonValue : StoredTextKind::StringOrUnreadable;
}

}  // namespace qelm::cache_json
