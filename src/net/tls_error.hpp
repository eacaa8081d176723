#pragma once
// The text of OpenSSL's oldest queued error, and the trusted roots' file,
// shared by the TLS clients.

#include <string>
#include <string_view>

namespace qelm {

// OpenSSL's text for the oldest error on this thread's queue, which it
// then clears; `fallback` when the queue holds none.
std::string openssl_error_text(std::string_view fallback);

// The certificate file every TLS client verifies servers against unless
// told another: SSL_CERT_FILE, else the file the TLS library was built to use.
std::string default_ca_file();

// What a TLS client tells its caller to do about a server certificate it
// refused: "the peer's certificate is not trusted (set SSL_CERT_FILE to a PEM
// file holding the CA that issued it)", or, for one that is trusted but not
// for `host`, "the peer's certificate is not for <host> (connect by a host
// name the certificate holds)". One text for every TLS client.
std::string certificate_refusal_text(bool trusted, std::string_view host);

}  // namespace qelm
