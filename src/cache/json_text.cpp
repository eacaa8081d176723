#include "cache/json_text.hpp"

#include "core/json_reader.hpp"
#include "core/utf8.hpp"

namespace qelm::cache_json {

QELMResult<std::string> encode_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  if (!append_json_string(out, value, InvalidUtf8::Refuse)) {
    return fail(QELMError::invalid_input(std::string(kInvalidUtf8Value)));
  }
  return out;
}

QELMResult<void> decode_string_in_place(std::string& text) {
  JsonReader reader(text);
  std::string value;
  value.reserve(text.size());
  auto read = reader.read_string(value);
  if (read) read = reader.finish();
  if (!read) return fail(QELMError::other(std::string(kDeserializationErrorPrefix) + read.error().text()));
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
