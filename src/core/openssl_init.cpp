// OpenSSL is set up once, when the library is loaded, before any library we
// drive (libcurl, libpq, MariaDB Connector/C, gRPC, librabbitmq) can set it up
// its own way: without OpenSSL's atexit cleanup. That cleanup frees state
// that calls on other threads still use when a process exits while they run;
// left in place, the state goes with the process.

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace {

[[gnu::constructor]] void init_openssl_without_atexit_cleanup() {
  // The first call decides whether the cleanup is registered; later calls
  // by other libraries only add what they ask for.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace
