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

}  // namespace qelm
