#pragma once
// What a test of a TLS client's trust needs: a certificate for a peer of
// its own, and SSL_CERT_FILE set for one scope.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qelm::test {

// A key and a certificate it signs itself for 127.0.0.1 (its common name).
struct SelfSigned {
  SelfSigned() : key(EVP_EC_gen("P-256")), cert(X509_new()) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  std::string pem() const {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(out);
    return text;
  }

  EVP_PKEY* key;
  X509* cert;
};

// SSL_CERT_FILE for one scope: set or unset, and as it was at the end.
class CertFileScope {
 public:
  CertFileScope() {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
  }
  ~CertFileScope() { set(saved_); }
  CertFileScope(const CertFileScope&) = delete;
  CertFileScope& operator=(const CertFileScope&) = delete;
  void set(const std::optional<std::string>& value) {
    value ? ::setenv("SSL_CERT_FILE", value->c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace qelm::test
