#pragma once
// What the gRPC client and server share: the server's settings, the request
// and byte counters, and the component's own error kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/error_text.hpp"
#include "core/peer_text.hpp"

namespace qelm {

inline constexpr std::string_view kGrpcDefaultAddr = "127.0.0.1";
inline constexpr std::uint16_t kGrpcDefaultPort = 50051;
inline constexpr std::uint32_t kGrpcDefaultMaxConcurrentRequests = 100;

struct QELMGrpcConfig {
  std::string addr{kGrpcDefaultAddr};
  std::uint16_t port = kGrpcDefaultPort;
  std::uint32_t max_concurrent_requests = kGrpcDefaultMaxConcurrentRequests;
  bool enable_tls = false;
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
};

struct QELMGrpcStats {
  std::uint64_t requests_received = 0;
  std::uint64_t requests_completed = 0;
  std::uint64_t requests_failed = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t active_connections = 0;
};

enum class GrpcErrorKind : std::uint8_t { Server, Client, ServiceNotFound, Connection, Timeout };

struct GrpcError {
  GrpcErrorKind kind;
  ErrorText payload;  // unused by Timeout

  static GrpcError server(ErrorText t) { return {GrpcErrorKind::Server, std::move(t)}; }
  static GrpcError client(ErrorText t) { return {GrpcErrorKind::Client, std::move(t)}; }
  // The name as a request gave it: a peer's text.
  static GrpcError service_not_found(const PeerText& name) { return {GrpcErrorKind::ServiceNotFound, name}; }
  static GrpcError connection(ErrorText t) { return {GrpcErrorKind::Connection, std::move(t)}; }
  static GrpcError timeout() { return {GrpcErrorKind::Timeout, {}}; }

  // "Client error: ...", "Request timeout", ...
  ErrorText display() const;
  // QELMError::Other with "gRPC error: " and the display text.
  QELMError to_error() const;
};

inline constexpr std::string_view kGrpcErrorPrefix = "gRPC error: ";

}  // namespace qelm
