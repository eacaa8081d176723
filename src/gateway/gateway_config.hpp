/*
 * Gives each setting a default, so a record built with no arguments is already a full
 * configuration. with_address starts from those defaults and replaces just the address and port.
 * No value is checked here.
 */
#pragma once
// The API gateway's configuration record and its defaults.

#include <cstdint>
#include <string>
#include <vector>

namespace qelm {

// The IPv4 wildcard address: a listener bound to it accepts connections on every IPv4 interface.
inline constexpr const char* kGatewayDefaultListenAddress = "0.0.0.0";
inline constexpr std::uint16_t kGatewayDefaultListenPort = 8080;
inline constexpr std::uint64_t kGatewayDefaultMaxConnections = 10000;
inline constexpr std::uint64_t kGatewayDefaultRequestTimeoutSeconds = 30;
inline constexpr const char* kGatewayDefaultLogLevel = "info";

struct QELMGatewayConfig {
  std::string listen_address = kGatewayDefaultListenAddress;
  std::uint16_t listen_port = kGatewayDefaultListenPort;
  std::uint64_t max_connections = kGatewayDefaultMaxConnections;
  std::uint64_t request_timeout_seconds = kGatewayDefaultRequestTimeoutSeconds;
  bool enable_rate_limiting = true;
  bool enable_circuit_breaker = true;
  bool enable_load_balancing = true;
  bool cors_enabled = true;
  // In CORS the asterisk stands for any origin.
  std::vector<std::string> cors_origins{"*"};
  std::vector<std::string> cors_methods{"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  std::vector<std::string> cors_headers{"Content-Type", "Authorization", "X-Requested-With"};
  bool enable_logging = true;
  std::string log_level = kGatewayDefaultLogLevel;

  // The defaults with another listening address and port.
  static QELMGatewayConfig with_address(std::string address, std::uint16_t port) {
    QELMGatewayConfig c;
    c.listen_address = std::move(address);
    c.listen_port = port;
    return c;
  }

  // Compares the lists element by element, so the same methods in another order make two
  // configurations unequal.
  bool operator==(const QELMGatewayConfig&) const = default;
};

}  // namespace qelm
