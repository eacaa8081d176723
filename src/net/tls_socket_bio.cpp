#include "net/tls_socket_bio.hpp"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace qelm {
namespace {

struct Socket {
  int fd;
  bool eof = false;
};

Socket* socket_of(BIO* b) { return static_cast<Socket*>(BIO_get_data(b)); }

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int socket_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(socket_of(b)->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && would_block(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int socket_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(socket_of(b)->fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0 && would_block(errno)) BIO_set_retry_read(b);
  if (n == 0 && len > 0) socket_of(b)->eof = true;
  return static_cast<int>(n);
}

int socket_puts(BIO* b, const char* text) { return socket_write(b, text, static_cast<int>(std::strlen(text))); }

long socket_ctrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = socket_of(b)->fd;
      return socket_of(b)->fd;
    case BIO_CTRL_EOF:
      return socket_of(b)->eof ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int socket_create(BIO* b) {
  BIO_set_init(b, 0);
  return 1;
}

int socket_destroy(BIO* b) {
  delete socket_of(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qelm socket");
    if (!made) return made;
    BIO_meth_set_write(made, socket_write);
    BIO_meth_set_read(made, socket_read);
    BIO_meth_set_puts(made, socket_puts);
    BIO_meth_set_ctrl(made, socket_ctrl);
    BIO_meth_set_create(made, socket_create);
    BIO_meth_set_destroy(made, socket_destroy);
    return made;
  }();
  return m;
}

}  // namespace

bool attach_tls_socket(SSL* ssl, int fd) {
  BIO_METHOD* m = method();
  if (!m) return false;
  auto* socket = new (std::nothrow) Socket{fd};
  BIO* b = socket ? BIO_new(m) : nullptr;
  if (!b) {
    delete socket;
    return false;
  }
  BIO_set_data(b, socket);
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b);  // one BIO both ways: the connection owns it once
  return true;
}

}  // namespace qelm
