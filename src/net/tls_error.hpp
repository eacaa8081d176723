#pragma once
// The text of OpenSSL's oldest queued error, the trusted roots' file, and
// what to do about a TLS failure, shared by the TLS clients.
//
//   if (auto fault = tls_fault_of_verify(SSL_get_verify_result(ssl)))
//     return fail(tls_fault_text(*fault, host, "ws://"));

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_text.hpp"

namespace qelm {

// OpenSSL's text for the oldest error on this thread's queue, which it
// then clears; `fallback` when the queue holds none.
ErrorText openssl_error_text(ErrorText fallback);

// The certificate file every TLS client verifies servers against unless
// told another: SSL_CERT_FILE, else the file the TLS library was built to use.
std::string default_ca_file();

// Nothing when `ca_file` opens for reading, without waiting, as a regular
// file (a FIFO would hold every reader until a writer came, a directory
// holds no certificates); else tls_roots_unreadable_text(ca_file), or the
// system's text when out of descriptors. Every client checks its roots so
// before its TLS library reads them.
std::expected<void, ErrorText> check_ca_file(std::string_view ca_file);

// This thread's OpenSSL error queue emptied for one scope, at its start and
// its end: libraries that report the queue's oldest error as a failure's
// cause (libpq, libmariadb) report their own, and leave none behind.
struct TlsErrorsCleared {
  TlsErrorsCleared();
  ~TlsErrorsCleared();
  TlsErrorsCleared(const TlsErrorsCleared&) = delete;
  TlsErrorsCleared& operator=(const TlsErrorsCleared&) = delete;
};

// TLS failures that the user mends, not the peer.
enum class TlsFault {
  Untrusted,  // no trusted CA issued the peer's certificate
  WrongHost,  // the peer's certificate is not for the host connected to
  NotTls,     // the peer answered in something other than TLS
};

// The one text of each fault, for every TLS client:
//   "TLS handshake failed: the peer's certificate is not trusted (set
//    SSL_CERT_FILE to a PEM file holding the CA that issued it)"
//   (with `ca_file` given: "... (the PEM file FILE holds no CA that issued it)")
//   "TLS handshake failed: the peer's certificate is not for HOST (connect by a
//    host name the certificate holds)"
//   "TLS handshake failed: the peer does not speak TLS (a plain-text endpoint
//    takes http://)", `plain_scheme` being the scheme named there.
// `host` and `ca_file` are quoted as outside text.
ErrorText tls_fault_text(TlsFault fault, std::string_view host, const ErrorText& plain_scheme,
                         std::string_view ca_file = {});

// The same text without its "TLS handshake failed: ", for a client that has
// said what failed already.
ErrorText tls_fault_hint(TlsFault fault, std::string_view host, const ErrorText& plain_scheme,
                         std::string_view ca_file = {});

// "cannot read the trusted certificates in FILE (set SSL_CERT_FILE to a
// readable PEM file)".
ErrorText tls_roots_unreadable_text(std::string_view ca_file);

// The fault an OpenSSL verify result (X509_V_ERR_*) names; nothing for a
// result no trust setting mends (an expired certificate, say).
std::optional<TlsFault> tls_fault_of_verify(long verify_result);

// The fault a TLS library's own message names, for libraries that give
// nothing else ("certificate verify failed", "is not in peer certificate",
// libmariadb's "Validation of SSL server certificate failed" of a name that
// does not match, "wrong version number").
std::optional<TlsFault> tls_fault_of_text(std::string_view library_text);

}  // namespace qelm
