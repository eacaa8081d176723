#include "auth/auth_config.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

#include "core/utf8.hpp"

namespace qelm {

std::string random_jwt_secret() {
  unsigned char bytes[64];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

QELMAuthConfig QELMAuthConfig::default_config() {
  QELMAuthConfig config;
  const char* value = std::getenv(kJwtSecretVariable.data());
  if (value && *value && is_valid_utf8(value))
    config.jwt_secret = value;
  else
    config.jwt_secret = random_jwt_secret();
  return config;
}

}  // namespace qelm
