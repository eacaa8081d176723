#pragma once
// The gRPC server: a TCP listener in the server's own line-based framing.
// The server owns one I/O thread and its io_context; handlers run on the
// process-wide blocking pool, so a slow handler delays only its connection.
//
// At most max_concurrent_requests connections are open at once. When every
// place is taken, a new connection closes the one that has waited longest
// for its peer (one idle between requests first, else one still receiving
// its request); a connection whose request is being handled or answered
// keeps its place, and while all are such the new one waits unread.
// Out of file descriptors, accepting pauses (10 ms doubling to 1 s) and the
// error log gets one line per episode.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "grpc/grpc_types.hpp"
#include "grpc/registry.hpp"

namespace qelm {

inline constexpr std::string_view kGrpcLogTarget = "QELM.Grpc";
inline constexpr std::size_t kGrpcMaxHeaderBytes = 65536;

struct QELMGrpcServerLimits {
  // Header block and body together.
  std::size_t max_request_bytes = 4194304;
  // No byte of a next request for this long closes the connection.
  std::chrono::milliseconds idle_timeout{60000};
  // Receiving one request, or writing one reply, takes at most this long.
  std::chrono::milliseconds transfer_timeout{30000};
  // stop() waits this long for running handlers before it returns.
  std::chrono::milliseconds stop_grace{5000};
};

// Called on a pool thread with the text to log when a handler fails, and on
// the I/O thread when accepting pauses for want of file descriptors.
using GrpcErrorLog = std::function<void(const ErrorText& message)>;

class QELMGrpcServer {
 public:
  // 127.0.0.1:50051, 100 permits, an empty registry of its own.
  QELMGrpcServer();
  QELMGrpcServer(QELMGrpcConfig config, QELMGrpcServiceRegistry registry, QELMGrpcServerLimits limits = {},
                 GrpcErrorLog error_log = {});
  // Stops as stop() does; on a thread of the server's own it does not wait.
  ~QELMGrpcServer();
  QELMGrpcServer(const QELMGrpcServer&) = delete;
  QELMGrpcServer& operator=(const QELMGrpcServer&) = delete;

  // Binds now. Fails with "Invalid address: ...", "TLS is not supported" or
  // "Failed to bind: ..." (as "gRPC error: Server error: ...") and leaves the
  // server as it was.
  QELMResult<void> start();
  // Stops accepting and reading at once, closing every connection that is
  // not inside a handler call. Handlers that end within the limits'
  // stop_grace get their replies written; then everything is closed and
  // stop returns. A handler still running then finishes on the blocking
  // pool, its reply dropped. Harmless when not running.
  void stop();

  bool is_running() const;
  QELMGrpcStats stats() const;
  std::vector<std::string> list_services() const;
  const QELMGrpcServiceRegistry& registry() const;
  // The bound port while running (the chosen one for port 0), else 0.
  std::uint16_t local_port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qelm
