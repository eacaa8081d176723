/*
 * Builds the default authentication configuration from the process environment, falling back to a
 * random secret from OpenSSL when the environment supplies no usable one.
 */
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
    // High nibble first: byte 0x3F becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  // A plain memset here could be optimised away, as bytes is not read again.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

bool jwt_secret_from_environment() {
  const char* value = std::getenv(kJwtSecretVariable.data());
  return value && *value && is_valid_utf8(value);
}

QELMAuthConfig QELMAuthConfig::default_config() {
  QELMAuthConfig config;
  if (jwt_secret_from_environment())
    config.jwt_secret = std::getenv(kJwtSecretVariable.data());
  else
    config.jwt_secret = random_jwt_secret();
  const char* test_tokens = std::getenv(kTestTokensVariable.data());
  // The null test comes first, because a string_view must not be built from a null pointer.
  config.test_tokens_enabled = test_tokens && std::string_view(test_tokens) == "true";
  return config;
}

}  // namespace qelm
