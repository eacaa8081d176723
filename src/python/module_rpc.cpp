// Python classes of module RPC: the call and response records, the endpoint
// and the two classes that Python cannot create.

#include "module_rpc/module_rpc.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "python/bind/bind.hpp"

namespace {

qelm::QELMMethodCall make_call(std::string method_name, std::vector<std::uint8_t> params) {
  return qelm::QELMMethodCall{.method_name = std::move(method_name), .params = std::move(params)};
}
qelm::QELMMethodResponse make_response() { return qelm::QELMMethodResponse{}; }
qelm::QELMModuleEndpoint make_endpoint(std::string module_name) {
  return qelm::QELMModuleEndpoint(std::move(module_name));
}

}  // namespace

QELM_PY_CLASS(QELMModuleRPC, qelm::QELMModuleRPC) {}

QELM_PY_CLASS(QELMModuleClient, qelm::QELMModuleClient) {}

QELM_PY_CLASS(QELMModuleEndpoint, qelm::QELMModuleEndpoint) {
  c.constructor<&make_endpoint>({"module_name"});
  c.method<&qelm::QELMModuleEndpoint::get_module_name>("get_module_name");
  c.method<&qelm::QELMModuleEndpoint::list_methods>("list_methods");
}

QELM_PY_CLASS(QELMMethodCall, qelm::QELMMethodCall) { c.constructor<&make_call>({"method_name", "params"}); }

QELM_PY_CLASS(QELMMethodResponse, qelm::QELMMethodResponse) { c.constructor<&make_response>({}); }
