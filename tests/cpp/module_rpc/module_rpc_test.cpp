// The module RPC records as the C interface and the Python classes build them.

#include "module_rpc/module_rpc.hpp"

#include <gtest/gtest.h>

namespace qelm {
namespace {

TEST(ModuleRpc, RecordsHoldTheirDefaults) {
  const QELMMethodCall call{.method_name = "m", .params = {1, 2}};
  EXPECT_EQ(call.timeout_ms, 5000u);
  QELMModuleRPC rpc;
  ASSERT_NE(rpc.endpoints, nullptr);
  EXPECT_TRUE(rpc.endpoints->endpoints.empty());
  EXPECT_EQ(rpc.default_timeout, std::chrono::seconds(5));
  EXPECT_EQ(std::chrono::milliseconds(call.timeout_ms), rpc.default_timeout);
  // A client refers to the same table.
  const auto shared = std::make_shared<QELMModuleRPC>();
  const QELMModuleClient client{shared};
  EXPECT_EQ(client.rpc->endpoints, shared->endpoints);
}

TEST(ModuleRpc, EndpointNameAndMethodTable) {
  const QELMModuleEndpoint endpoint("caf\xC3\xA9");
  EXPECT_EQ(endpoint.get_module_name(), "caf\xC3\xA9");
  EXPECT_TRUE(endpoint.list_methods().empty());
  EXPECT_EQ(QELMModuleEndpoint("").get_module_name(), "");
}

}  // namespace
}  // namespace qelm
