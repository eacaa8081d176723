// Python classes of the gRPC component: the settings, the counters and the
// client. connect and call wait on the network with the interpreter lock
// released; libgrpc++ runs the channel on its own threads, so no runtime is
// made or kept here.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grpc/client.hpp"
#include "grpc/grpc_types.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

namespace {

namespace py = qelm::py;
using qelm::QELMGrpcClient;
using qelm::QELMGrpcConfig;
using qelm::QELMGrpcStats;
using qelm::QELMResult;

QELMResult<void> client_connect(QELMGrpcClient& self) {
  return qelm::py::allow_threads([&] { return self.connect(); });
}

void client_disconnect(QELMGrpcClient& self) {
  qelm::py::allow_threads([&] { self.disconnect(); });
}

// None, like an omitted argument, is the default.
void with_retry(QELMGrpcClient& self, std::optional<std::uint32_t> count, std::optional<std::uint64_t> delay_ms) {
  self.with_retry(count.value_or(qelm::kGrpcDefaultRetryCount), delay_ms.value_or(qelm::kGrpcDefaultRetryDelayMs));
}

void with_timeout(QELMGrpcClient& self, std::optional<std::uint64_t> timeout_secs) {
  self.with_timeout(timeout_secs.value_or(qelm::kGrpcDefaultTimeoutSecs));
}

}  // namespace

namespace qelm::py {

// A call's data: a bytes object is read where it is (it cannot change and
// the reference keeps it); a bytearray or a sequence of integers is copied,
// as any byte argument is.
struct CallData {
  PyRef keep;
  std::vector<std::uint8_t> copy;
  std::span<const std::uint8_t> bytes;
};

template <>
struct FromPy<CallData> {
  static bool extract(PyObject* o, std::optional<CallData>& out) {
    if (PyBytes_Check(o)) {
      auto& d = out.emplace();
      d.keep = PyRef::borrow(o);
      d.bytes = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
      return true;
    }
    std::optional<std::vector<std::uint8_t>> v;
    if (!FromPy<std::vector<std::uint8_t>>::extract(o, v)) return false;
    auto& d = out.emplace();
    d.copy = std::move(*v);
    d.bytes = d.copy;
    return true;
  }
};

}  // namespace qelm::py

namespace {

// Above this size the reply is copied into its bytes object with the
// interpreter lock released (the object is not yet shared).
constexpr std::size_t kCopyWithoutLock = 262144;

// The reply is copied once, from the transport's buffers into the result.
QELMResult<PyObject*> client_call(QELMGrpcClient& self, std::string service_name, std::string method,
                                  const py::CallData& data) {
  auto reply = py::allow_threads([&] { return self.call_in_place(service_name, method, data.bytes); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(reply->size()));
  if (!out) return out;  // MemoryError
  auto* to = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
  if (reply->size() > kCopyWithoutLock)
    py::allow_threads([&] { reply->copy_to(to); });
  else
    reply->copy_to(to);
  return out;
}

}  // namespace

QELM_PY_CLASS(QELMGrpcConfig, qelm::QELMGrpcConfig) {
  c.constructor<&py::construct<QELMGrpcConfig>>({});
  c.field<&QELMGrpcConfig::addr>("addr");
  c.field<&QELMGrpcConfig::port>("port");
  c.field<&QELMGrpcConfig::max_concurrent_requests>("max_concurrent_requests");
  c.field<&QELMGrpcConfig::enable_tls>("enable_tls");
  c.field<&QELMGrpcConfig::cert_path>("cert_path");
  c.field<&QELMGrpcConfig::key_path>("key_path");
}

QELM_PY_CLASS(QELMGrpcStats, qelm::QELMGrpcStats) {
  c.readonly_field<&QELMGrpcStats::requests_received>("requests_received");
  c.readonly_field<&QELMGrpcStats::requests_completed>("requests_completed");
  c.readonly_field<&QELMGrpcStats::requests_failed>("requests_failed");
  c.readonly_field<&QELMGrpcStats::bytes_received>("bytes_received");
  c.readonly_field<&QELMGrpcStats::bytes_sent>("bytes_sent");
  c.readonly_field<&QELMGrpcStats::active_connections>("active_connections");
}

QELM_PY_CLASS(QELMGrpcClientPy, qelm::QELMGrpcClient) {
  c.destroyed_without_lock();
  c.constructor<&py::construct<QELMGrpcClient, std::string>>({"endpoint"});
  c.method<&client_connect>("connect");
  c.method<&client_disconnect>("disconnect");
  c.method<&with_retry>("with_retry", {py::arg("count", qelm::kGrpcDefaultRetryCount),
                                       py::arg("delay_ms", qelm::kGrpcDefaultRetryDelayMs)});
  c.method<&with_timeout>("with_timeout", {py::arg("timeout_secs", qelm::kGrpcDefaultTimeoutSecs)});
  c.method<&QELMGrpcClient::is_connected>("is_connected");
  c.method<&QELMGrpcClient::endpoint>("get_endpoint");
  c.method<&QELMGrpcClient::stats>("get_stats");
  c.method<&client_call>("call", {"service_name", "method", "data"});
}
