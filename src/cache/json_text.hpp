#pragma once
// The stored form of cache values: one JSON string literal per value.
// Internal to the cache.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qelm::cache_json {

inline constexpr std::string_view kDeserializationErrorPrefix = "Deserialization error: ";
inline constexpr std::string_view kInvalidUtf8Value = "Cache value is not valid UTF-8 text";

// `value` as a JSON string literal: quotes, \" \\ \b \t \n \f \r, other
// control characters as \u00xx, everything else (non-ASCII included) as is.
// Fails with InvalidInput when `value` is not UTF-8.
QELMResult<std::string> encode_string(std::string_view value);
// The same into `out`, which is cleared first.
QELMResult<void> encode_string(std::string_view value, std::string& out);
// The literal of `value` written into `room` when `value` is printable ASCII
// without '"' and '\\' and fits, else nothing.
std::optional<std::string_view> encode_plain_string(std::string_view value, std::span<char> room);
// Reused encoding buffers larger than this are given back.
inline constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// Replaces `text`, one JSON string literal with optional JSON whitespace
// around it, by the string it denotes. On failure `text` is unspecified and
// the error is Other("Deserialization error: <fault> at line L column C")
// with the shared JSON reader's fault texts.
QELMResult<void> decode_string_in_place(std::string& text);
// The same, decoding `text` into `out` (replaced; unspecified on failure).
QELMResult<void> decode_string(std::string_view text, std::string& out);
// What `text` denotes when it is quotes around printable ASCII without '"'
// and '\\' (a view into `text`), else nothing.
std::optional<std::string_view> plain_literal_text(std::string_view text);

inline constexpr std::size_t kMaxStoredDepth = 128;

enum class StoredTextKind { StringOrUnreadable, OtherJsonValue };
// What a text read back from a server is: a JSON value other than a string
// (at most 128 levels deep), or anything else.
StoredTextKind classify(std::string_view text);

}  // namespace qelm::cache_json
