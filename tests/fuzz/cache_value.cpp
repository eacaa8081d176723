// The cache's stored form of values: any text decodes or fails cleanly, and
// whatever decodes (or any UTF-8 text) survives encode then decode.
#include <cstdlib>
#include <string>

#include "cache/json_text.hpp"

namespace {

void round_trip(const std::string& value) {
  auto encoded = qelm::cache_json::encode_string(value);
  if (!encoded) return;  // not UTF-8
  std::string text = *encoded;
  if (!qelm::cache_json::decode_string_in_place(text) || text != value) std::abort();
  if (qelm::cache_json::classify(*encoded) != qelm::cache_json::StoredTextKind::StringOrUnreadable) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)qelm::cache_json::classify(input);
  std::string text = input;
  if (qelm::cache_json::decode_string_in_place(text)) {
    // A decoded value is UTF-8 text: it must encode.
    if (!qelm::cache_json::encode_string(text)) std::abort();
    round_trip(text);
  }
  round_trip(input);
  return 0;
}
