// Python classes of the gRPC server side: the service registry and the
// handler that calls a Python object for a request.

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "grpc/registry.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "python/grpc_handler.hpp"

namespace {

namespace py = qelm::py;
using qelm::QELMError;
using qelm::QELMGrpcServiceRegistry;
using qelm::QELMResult;

QELMGrpcServiceRegistry make_registry() { return QELMGrpcServiceRegistry(); }

void register_service(QELMGrpcServiceRegistry& self, std::string service_name, PyObject* handler) {
  auto h = std::make_shared<qelm::pygrpc::PythonHandler>(std::move(service_name), py::PyRef::borrow(handler));
  self.register_handler(std::move(h));
}

std::vector<std::string> list_services(const QELMGrpcServiceRegistry& self) { return self.list_services(); }

}  // namespace

QELM_PY_CLASS(QELMGrpcServiceRegistryPy, qelm::QELMGrpcServiceRegistry) {
  c.constructor<&make_registry>({});
  c.method<&register_service>("register", {"service_name", "handler"});
  c.method<&list_services>("list_services");
}
