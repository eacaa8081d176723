#pragma once
// The gRPC client: one peer, one channel (one connection) opened eagerly by
// connect, and unary calls carrying google.protobuf.BytesValue with retries.
// libgrpc++ runs the channel's I/O on threads of its own; every method here
// is synchronous and bounded by the client's time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "grpc/grpc_types.hpp"

namespace qelm {

inline constexpr std::uint32_t kGrpcDefaultRetryCount = 3;
inline constexpr std::uint64_t kGrpcDefaultRetryDelayMs = 100;
inline constexpr std::uint64_t kGrpcDefaultTimeoutSecs = 30;
// Largest reply message accepted.
inline constexpr std::size_t kGrpcMaxReplyBytes = 4194304;
// Largest metadata of a reply (its headers, or its trailers with the status
// message), as HPACK counts it: name, value and 32 bytes per entry. The
// transport's reading of it costs more than linear time.
inline constexpr std::size_t kGrpcMaxReplyMetadataBytes = 2097152;

// A reply's value as the transport received it, copied out once to where
// the caller wants it.
class QELMGrpcReply {
 public:
  QELMGrpcReply();
  ~QELMGrpcReply();
  QELMGrpcReply(QELMGrpcReply&&) noexcept;
  QELMGrpcReply& operator=(QELMGrpcReply&&) noexcept;

  std::size_t size() const;
  // Copies the value to `out`, which has room for size() bytes.
  void copy_to(std::uint8_t* out) const;

 private:
  friend class QELMGrpcClient;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class QELMGrpcClient {
 public:
  // Not checked here: connect refuses a bad endpoint.
  explicit QELMGrpcClient(std::string endpoint);
  ~QELMGrpcClient();
  QELMGrpcClient(QELMGrpcClient&&) noexcept;
  QELMGrpcClient& operator=(QELMGrpcClient&&) noexcept;

  // Opens a channel now (http: plain text; https: TLS verified against the
  // system store, or the PEM file named by SSL_CERT_FILE) and replaces the
  // current one; a failure leaves the client as it was.
  QELMResult<void> connect();
  // Releases the channel, closing its connection. Harmless when not connected.
  void disconnect();

  void with_retry(std::uint32_t count, std::uint64_t delay_ms);
  // Takes effect at the next connect.
  void with_timeout(std::uint64_t timeout_secs);

  bool is_connected() const;
  const std::string& endpoint() const;
  QELMGrpcStats stats() const;
  std::uint32_t retry_count() const;
  std::chrono::milliseconds retry_delay() const;

  // One unary call to "/service/method", retried on the peer's (or the
  // connection's) UNAVAILABLE, DEADLINE_EXCEEDED and RESOURCE_EXHAUSTED
  // with doubling pauses; never on a status the client made itself.
  QELMResult<std::vector<std::uint8_t>> call(std::string_view service, std::string_view method,
                                             std::span<const std::uint8_t> data);
  // The same call, its reply left in the transport's buffers. `data` is
  // copied once, into the request message.
  QELMResult<QELMGrpcReply> call_in_place(std::string_view service, std::string_view method,
                                          std::span<const std::uint8_t> data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm
