/*
 * Turns an error kind and its payload into text through a table of prefixes.
 */
#include "grpc/grpc_types.hpp"

#include <array>

namespace qelm {

namespace {

struct KindText {
  Words prefix;
  bool has_payload;
};

// By GrpcErrorKind.
constexpr std::array<KindText, 5> kKindTexts{{
    {"Server error: ", true},
    {"Client error: ", true},
    {"Service not found: ", true},
    {"Connection failed: ", true},
    {"Request timeout", false},
}};

}  // namespace

ErrorText GrpcError::display() const {
  // The kind is used directly as the row index, so the rows must stay in the enumerators' order.
  const auto& t = kKindTexts[static_cast<std::size_t>(kind)];
  ErrorText out = t.prefix;
  if (t.has_payload) out += payload;
  return out;
}

QELMError GrpcError::to_error() const { return QELMError::other(kGrpcErrorPrefix + display()); }

}  // namespace qelm
