#include "net/tls_error.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace qelm {

std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string default_ca_file() {
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) return f;
  return X509_get_default_cert_file();
}

std::string certificate_refusal_text(bool trusted, std::string_view host) {
  if (trusted)
    return "the peer's certificate is not for " + std::string(host) + " (connect by a host name the certificate holds)";
  return std::string("the peer's certificate is not trusted (set ") + X509_get_default_cert_file_env() +
         " to a PEM file holding the CA that issued it)";
}

}  // namespace qelm
