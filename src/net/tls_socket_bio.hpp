#pragma once
// The socket under an OpenSSL connection: a BIO that writes with
// send(MSG_NOSIGNAL) and reads with recv, so that no TLS record written on a
// socket whose peer has gone (an alert written from inside a read included)
// raises SIGPIPE in the host. OpenSSL's own socket BIO writes with write().
// The descriptor stays the caller's: freeing the connection does not close it.
//
//   SSL* ssl = SSL_new(ctx);
//   if (!attach_tls_socket(ssl, fd)) ...;   // in place of SSL_set_fd

#include <openssl/ssl.h>

namespace qelm {

// Reads and writes of `ssl` go through a BIO of `fd`; false when OpenSSL
// could not make one.
bool attach_tls_socket(SSL* ssl, int fd);

}  // namespace qelm
