// Gateway configuration defaults.
#include "gateway/gateway_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelm {
namespace {

TEST(GatewayConfig, Defaults) {
  QELMGatewayConfig c;
  EXPECT_EQ(c.listen_address, "0.0.0.0");
  EXPECT_EQ(c.listen_port, 8080);
  EXPECT_EQ(c.max_connections, 10000u);
  EXPECT_EQ(c.request_timeout_seconds, 30u);
  EXPECT_TRUE(c.enable_rate_limiting && c.enable_circuit_breaker && c.enable_load_balancing && c.cors_enabled &&
              c.enable_logging);
  EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"*"}));
  EXPECT_EQ(c.cors_methods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS"}));
  EXPECT_EQ(c.cors_headers, (std::vector<std::string>{"Content-Type", "Authorization", "X-Requested-With"}));
  EXPECT_EQ(c.log_level, "info");
}

TEST(GatewayConfig, WithAddressChangesOnlyAddressAndPort) {
  auto c = QELMGatewayConfig::with_address("127.0.0.1", 9000);
  EXPECT_EQ(c.listen_address, "127.0.0.1");
  EXPECT_EQ(c.listen_port, 9000);
  c.listen_address = QELMGatewayConfig{}.listen_address;
  c.listen_port = QELMGatewayConfig{}.listen_port;
  // With address and port put back to their defaults, one comparison of the whole object shows
  // that with_address left the other fields alone, including those no line here names.
  EXPECT_EQ(c, QELMGatewayConfig{});

  QELMGatewayConfig a, b;
  a.cors_methods.push_back("PATCH");
  // Each configuration holds lists of its own: a now has six methods while b keeps the default
  // five, so changing one gateway's settings does not alter another's.
  EXPECT_EQ(b.cors_methods.size(), 5u);
}

}  // namespace
}  // namespace qelm
