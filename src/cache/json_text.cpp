#include "cache/json_text.hpp"

#include "core/json_reader.hpp"
#include "core/utf8.hpp"

namespace qelm::cache_json {

QELMResult<void> encode_string(std::string_view value, std::string& out) {
  out.clear();
  out.reserve(value.size() + 2);
  if (!append_json_string(out, value, InvalidUtf8::Refuse)) {
    return fail(QELMError::invalid_input(std::string(kInvalidUtf8Value)));
  }
  return {};
}

QELMResult<std::string> encode_string(std::string_view value) {
  std::string out;
  if (auto e = encode_string(value, out); !e) return fail(std::move(e.error()));
  return out;
}

QELMResult<void> decode_string(std::string_view text, std::string& out) {
  JsonReader reader(text);
  out.clear();
  // A literal is at least two bytes longer than the text it denotes.
  out.reserve(text.size() >= 2 ? text.size() - 2 : 0);
  auto read = reader.read_string(out);
  if (read) read = reader.finish();
  if (!read) return fail(QELMError::other(std::string(kDeserializationErrorPrefix) + read.error().text()));
  return {};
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
