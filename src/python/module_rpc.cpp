// Python classes of module RPC: the call and response records, the endpoint
// and the two classes that Python cannot create.

#include "module_rpc/module_rpc.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "python/bind/bind.hpp"

namespace {
namespace py = qelm::py;
}  // namespace

QELM_PY_CLASS(QELMModuleRPC, qelm::QELMModuleRPC) {}

QELM_PY_CLASS(QELMModuleClient, qelm::QELMModuleClient) {}

QELM_PY_CLASS(QELMModuleEndpoint, qelm::QELMModuleEndpoint) {
  c.constructor<&py::construct<qelm::QELMModuleEndpoint, std::string>>({"module_name"});
  c.method<&qelm::QELMModuleEndpoint::get_module_name>("get_module_name");
  c.method<&qelm::QELMModuleEndpoint::list_methods>("list_methods");
}

QELM_PY_CLASS(QELMMethodCall, qelm::QELMMethodCall) {
  c.constructor<&py::construct<qelm::QELMMethodCall, std::string, std::vector<std::uint8_t>>>(
      {"method_name", "params"});
}

QELM_PY_CLASS(QELMMethodResponse, qelm::QELMMethodResponse) {
  c.constructor<&py::construct<qelm::QELMMethodResponse>>({});
}
