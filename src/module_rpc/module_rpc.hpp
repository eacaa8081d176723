#pragma once
// Records of calls by name between modules: a call, its response, an
// endpoint with its method table, the table of endpoints and a client of it.
// Nothing fills the tables: they are the data model of such calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/keyed_table.hpp"

namespace qelm {

inline constexpr std::uint64_t kDefaultMethodTimeoutMs = 5000;
inline constexpr std::chrono::nanoseconds kDefaultModuleRpcTimeout = std::chrono::seconds(5);

struct QELMMethodCall {
  std::string method_name;
  std::vector<std::uint8_t> params;
  std::uint64_t timeout_ms = kDefaultMethodTimeoutMs;
};

struct QELMMethodResponse {
  std::vector<std::uint8_t> result;
  std::vector<std::uint8_t> error;
  std::uint16_t status = 0;
};

// What a method entry refers to; no operation calls one.
class QELMMethodHandler {
 public:
  virtual ~QELMMethodHandler() = default;
};

struct QELMMethodEntry {
  std::string name;
  std::shared_ptr<QELMMethodHandler> handler;
};

struct QELMMethodTable {
  mutable std::shared_mutex mu;
  KeyedMap<QELMMethodEntry> methods;
};

class QELMModuleEndpoint {
 public:
  explicit QELMModuleEndpoint(std::string module_name);

  const std::string& get_module_name() const { return module_name_; }
  // The names in the table, in its iteration order.
  std::vector<std::string> list_methods() const;

 private:
  std::string module_name_;
  std::shared_ptr<QELMMethodTable> methods_;
};

struct QELMEndpointTable {
  mutable std::shared_mutex mu;
  KeyedMap<std::shared_ptr<QELMModuleEndpoint>> endpoints;
};

struct QELMModuleRPC {
  std::shared_ptr<QELMEndpointTable> endpoints = std::make_shared<QELMEndpointTable>();
  std::chrono::nanoseconds default_timeout = kDefaultModuleRpcTimeout;
};

struct QELMModuleClient {
  std::shared_ptr<const QELMModuleRPC> rpc;
};

}  // namespace qelm
