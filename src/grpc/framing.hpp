#pragma once
// The gRPC server's own line-based framing: the path line of a request's
// headers and the two replies, byte for byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qelm::grpc_frame {

// Payloads of this many bytes or more do not fit the 3-byte length.
inline constexpr std::size_t kMaxPayload = 16777216;
inline constexpr std::string_view kResponseTooLarge = "Response too large";

// "HTTP/2.0 200 OK", content type, 0x00, the 3-byte length, the payload,
// "grpc-status: 0"; a payload too large for the length gets the error reply
// "Response too large" instead.
std::string ok_response(std::span<const std::uint8_t> payload);
// "grpc-status: 2" and "grpc-message: " with the message, CR and LF in it
// turned into spaces so that no text can end the line.
std::string error_response(std::string_view message);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

struct PathTarget {
  std::string service;  // never empty
  std::string method;   // may be empty or hold "/"
};

// The first line holding ":path" whose second white-space field, less its
// leading "/"s, holds a "/". `text` is the header block's text view.
std::optional<PathTarget> find_path_line(std::string_view text);

}  // namespace qelm::grpc_frame
