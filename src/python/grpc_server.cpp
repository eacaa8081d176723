// Python classes of the gRPC server side: the service registry and the
// handler that calls a Python object for a request.

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "grpc/grpc_types.hpp"
#include "grpc/registry.hpp"
#include "grpc/server.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "python/grpc_handler.hpp"

QELM_PY_DECLARE(qelm::QELMGrpcStats)

namespace {

namespace py = qelm::py;
using qelm::QELMError;
using qelm::QELMGrpcServiceRegistry;
using qelm::QELMResult;

void register_service(QELMGrpcServiceRegistry& self, std::string service_name, PyObject* handler) {
  // borrow takes a reference of its own, so the Python object lives as long as its handler.
  // Whether it can be called shows only when a request arrives.
  auto h = std::make_shared<qelm::pygrpc::PythonHandler>(std::move(service_name), py::PyRef::borrow(handler));
  self.register_handler(std::move(h));
}

using qelm::pygrpc::ServerBox;

ServerBox make_server() { return ServerBox(std::make_unique<qelm::QELMGrpcServer>()); }
bool server_running(const ServerBox& self) { return self.server->is_running(); }
std::vector<std::string> server_services(const ServerBox& self) { return self.server->list_services(); }
qelm::QELMGrpcStats server_stats(const ServerBox& self) { return self.server->stats(); }

}  // namespace

QELM_PY_CLASS(QELMGrpcServiceRegistryPy, qelm::QELMGrpcServiceRegistry) {
  c.constructor<&py::construct<QELMGrpcServiceRegistry>>({});
  c.method<&register_service>("register", {"service_name", "handler"});
  c.method<&QELMGrpcServiceRegistry::list_services>("list_services");
}

QELM_PY_CLASS(QELMGrpcServerPy, qelm::pygrpc::ServerBox) {
  c.destroyed_without_lock();
  c.constructor<&make_server>({});
  c.method<&ServerBox::start>("start");
  c.method<&ServerBox::stop>("stop");
  c.method<&server_running>("is_running");
  c.method<&server_services>("list_services");
  c.method<&server_stats>("get_stats");
}
