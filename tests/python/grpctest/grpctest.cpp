// Test extension: a service registry with Python handlers whose requests are
// dispatched from a thread of our own, as the server dispatches them.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/peer_text.hpp"
#include "grpc/grpc_types.hpp"
#include "python/grpc_handler.hpp"

namespace py = qelm::py;

namespace {

qelm::QELMGrpcServiceRegistry make_registry() { return qelm::QELMGrpcServiceRegistry(); }

void register_service(qelm::QELMGrpcServiceRegistry& self, std::string service_name, PyObject* handler) {
  self.register_handler(
      std::make_shared<qelm::pygrpc::PythonHandler>(std::move(service_name), py::PyRef::borrow(handler)));
}

// Looks the service up and calls its handler on another thread, lock released.
qelm::QELMResult<std::vector<std::uint8_t>> dispatch(const qelm::QELMGrpcServiceRegistry& self, std::string service,
                                                     std::string method, std::vector<std::uint8_t> body) {
  return py::allow_threads([&] {
    qelm::QELMResult<std::vector<std::uint8_t>> out;
    std::thread([&] {
      auto handler = self.find(service);
      out = handler ? handler->handle(method, body)
                    : qelm::fail(qelm::GrpcError::service_not_found(qelm::PeerText(service)).to_error());
    }).join();
    return out;
  });
}

// A server over a given registry on 127.0.0.1 and the given port, logging
// handler failures to Python's logging.
qelm::pygrpc::ServerBox make_server(const qelm::QELMGrpcServiceRegistry& registry, std::uint16_t port,
                                    std::uint32_t max_concurrent_requests) {
  qelm::QELMGrpcConfig config;
  config.port = port;
  config.max_concurrent_requests = max_concurrent_requests;
  return qelm::pygrpc::ServerBox(std::make_unique<qelm::QELMGrpcServer>(config, registry, qelm::QELMGrpcServerLimits{},
                                                                        &qelm::pygrpc::log_to_python));
}
qelm::QELMResult<void> start(qelm::pygrpc::ServerBox& self) { return self.start(); }
void stop(qelm::pygrpc::ServerBox& self) { self.stop(); }
// requests_received, requests_completed, requests_failed, active_connections.
std::vector<std::uint64_t> stats(const qelm::pygrpc::ServerBox& self) {
  auto s = self.server->stats();
  return {s.requests_received, s.requests_completed, s.requests_failed, s.active_connections};
}
std::uint16_t port(const qelm::pygrpc::ServerBox& self) { return self.server->local_port(); }

}  // namespace

QELM_PY_CLASS(Server, qelm::pygrpc::ServerBox) {
  c.constructor<&make_server>({"registry", "port", py::arg("max_concurrent_requests", 100)});
  c.method<&start>("start");
  c.method<&stop>("stop");
  c.method<&stats>("get_stats");
  c.method<&port>("port");
}

QELM_PY_CLASS(Registry, qelm::QELMGrpcServiceRegistry) {
  c.constructor<&make_registry>({});
  c.method<&register_service>("register", {"service_name", "handler"});
  c.method<&dispatch>("dispatch", {"service", "method", "body"});
}

namespace {
constexpr const char* kTop[] = {"Registry", "Server"};
PyModuleDef grpctest_module = {PyModuleDef_HEAD_INIT, "qelm_grpctest", "gRPC test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_grpctest(void) {
  static py::ExtensionModule module(grpctest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
