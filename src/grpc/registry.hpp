#pragma once
// The gRPC server's handlers by service name. Copies of a registry share one
// map; lookups hand out a reference of their own, so a handler replaced while
// a request uses it stays alive until that request ends.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qelm {

class GrpcServiceHandler {
 public:
  virtual ~GrpcServiceHandler() = default;
  // The reply to one request; may block (the server calls it off its I/O threads).
  virtual QELMResult<std::vector<std::uint8_t>> handle(std::string_view method, std::span<const std::uint8_t> body) = 0;
  virtual std::string service_name() const = 0;
  // What a peer is told of a failure of handle; the full text goes to the log.
  virtual std::string reply_text(const QELMError& error) const { return error.message(); }
};

class QELMGrpcServiceRegistry {
 public:
  QELMGrpcServiceRegistry();

  // Adds the handler under its service name, replacing an equal one (keys
  // are compared byte for byte).
  void register_handler(std::shared_ptr<GrpcServiceHandler> handler);
  std::shared_ptr<GrpcServiceHandler> find(std::string_view service) const;
  // In the map's own order.
  std::vector<std::string> list_services() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qelm
