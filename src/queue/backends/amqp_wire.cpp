/*
 * Carries AMQP frames over one non-blocking socket, plain or TLS. connect() tries the resolved
 * addresses and does the TLS handshake; after that put_frame() only appends to an output buffer,
 * which flush() writes out whole. next() cuts frames from an input buffer that read_some() fills,
 * and both directions sleep in wait() until their deadline. A frame's payload points into the
 * input buffer, so it must be used before the following call of next(). There is no locking here,
 * and after a fault the stream cannot be resumed.
 */
#include "queue/backends/amqp_wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/standard_descriptors.hpp"
#include "net/tls_error.hpp"
#include "net/tls_socket_bio.hpp"

namespace qelm {
namespace {

using Fault = std::unexpected<AmqpIoFault>;
using Kind = AmqpIoFault::Kind;
using Clock = AmqpWire::Clock;

constexpr std::size_t kReadChunk = 64 << 10;
// An unfinished frame is shorter than kFrameMax, so once it is moved to the front a full chunk
// still fits behind it.
constexpr std::size_t kInCapacity = kFrameMax + kReadChunk;

AmqpIoFault errno_fault(int e) {
  if (e == ECONNRESET || e == EPIPE) return {Kind::Reset, "the connection was reset"};
  return {Kind::Other, ErrorText::system_message(e)};
}

// What a failed TLS call of error `e` says, `err` the errno it left; none
// for a call that only has to wait. An end without close_notify is a close,
// as over TCP.
std::optional<AmqpIoFault> tls_fault(int e, int err) {
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::nullopt;
  if (e == SSL_ERROR_ZERO_RETURN) return AmqpIoFault{Kind::Closed, "the broker closed the connection"};
  // With errno at 0 this error means the stream just ended. It holds only because each TLS call is
  // made with errno cleared.
  if (e == SSL_ERROR_SYSCALL)
    return err != 0 ? errno_fault(err) : AmqpIoFault{Kind::Closed, "the broker closed the connection"};
  // Newer OpenSSL reports the same bare end as a protocol error with this reason. The error is
  // only peeked at, so openssl_error_text() below still finds it.
  if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return AmqpIoFault{Kind::Closed, "the broker closed the connection"};
  return AmqpIoFault{Kind::Other, openssl_error_text("TLS failure")};
}

AmqpIoFault timed_out() { return {Kind::Timeout, ErrorText(kTimedOut)}; }

std::uint32_t be32(const char* p) {
  // Through plain char a byte above 0x7F could be negative and spoil the sum. The bytes 00 00 01
  // 02 give 258.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

}  // namespace

struct AmqpWire::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

AmqpWire::~AmqpWire() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// True when the socket is ready or poll itself failed; false when the deadline passed or the abort
// descriptor became readable. The abort wins even if the socket is ready too.
bool AmqpWire::wait(short events, Clock::time_point deadline) const {
  for (;;) {
    // Rounded up, so that 0.4 ms left is a wait of 1 ms and not an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd_, events, 0}, {abort_fd_, POLLIN, 0}};
    // Waiting in slices of a minute keeps a distant deadline within the range of int.
    const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return !(p[1].revents & POLLIN);
    if (n < 0 && errno != EINTR) return true;  // the next call reports it
  }
}

std::expected<std::unique_ptr<AmqpWire>, ErrorText> AmqpWire::connect(const AmqpAddress& address,
                                                                      Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (int st = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); st != 0)
    return std::unexpected(ErrorText::format("cannot connect: {}", PeerText(gai_strerror(st))));
  // The wire owns the socket from here on, so the early returns during the TLS set-up close it
  // through the destructor.
  std::unique_ptr<AmqpWire> wire(new AmqpWire());
  wire->abort_fd_ = address.abort_fd;
  wire->in_ = std::make_unique_for_overwrite<char[]>(kInCapacity);
  ErrorText last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = opened_above_standard(
        [&] { return ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol); });
    if (fd < 0) {
      last = ErrorText::system_message(errno);
      continue;
    }
    wire->fd_ = fd;
    int st = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (st != 0 && errno == EINPROGRESS) {
      // The deadline is shared by all addresses, so running out of time ends the search, while a
      // refused address only moves it to the next.
      if (!wire->wait(POLLOUT, deadline)) {
        last = ErrorText(kTimedOut);
        ::close(fd);
        wire->fd_ = -1;
        break;
      }
      // A non-blocking connect leaves its outcome in SO_ERROR. It is copied to errno so that the
      // code below reports both kinds of failure in one way.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      st = err == 0 ? 0 : -1;
      errno = err;
    }
    if (st == 0) break;
    last = ErrorText::system_message(errno);
    ::close(fd);
    // Keeps the destructor from closing the descriptor a second time, and tells the check after
    // the loop that no address answered.
    wire->fd_ = -1;
  }
  ::freeaddrinfo(found);
  if (wire->fd_ < 0) return std::unexpected(ErrorText::format("cannot connect: {}", last));
  // Small frames such as acks go out at once and do not wait for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(wire->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!address.tls) return wire;

  // The thread's error queue holds only what this set-up's failure leaves,
  // and nothing once it is over.
  TlsErrorsCleared cleared;
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) return std::unexpected(ErrorText::format("cannot connect: {}", openssl_error_text("TLS failure")));
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  const std::string ca_file = address.ca_file.empty() ? default_ca_file() : address.ca_file;
  if (auto usable = check_ca_file(ca_file); !usable)
    return std::unexpected(ErrorText::format("cannot connect: TLS set-up failed: {}", usable.error()));
  if (SSL_CTX_load_verify_locations(tls->ctx, ca_file.c_str(), nullptr) != 1)
    return std::unexpected(
        ErrorText::format("cannot connect: TLS set-up failed: {}", tls_roots_unreadable_text(ca_file)));
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
  tls->ssl = SSL_new(tls->ctx);
  if (!tls->ssl) return std::unexpected(ErrorText::format("cannot connect: {}", openssl_error_text("TLS failure")));
  // Partial writes let flush() count its progress piece by piece; the second mode allows a retry
  // from a buffer at another address.
  SSL_set_mode(tls->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!attach_tls_socket(tls->ssl, wire->fd_))
    return std::unexpected(ErrorText::format("cannot connect: {}", openssl_error_text("TLS failure")));
  in6_addr ip6;
  in_addr ip4;
  // An address is matched against the certificate's IP entries and sends no server name, as that
  // extension carries only host names.
  const bool is_ip =
      ::inet_pton(AF_INET, address.host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, address.host.c_str(), &ip6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str());
  } else {
    SSL_set_tlsext_host_name(tls->ssl, address.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0);
  }
  for (;;) {
    // SSL_get_error() also looks at the thread's error queue, so an old entry would be taken for
    // this call's failure. errno is saved right after the call, before anything else can change
    // it.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(tls->ssl);
    if (r == 1) break;
    const int err = errno;
    const int e = SSL_get_error(tls->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wire->wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return std::unexpected(ErrorText::format("cannot connect: {}", Words(kTimedOut)));
      continue;
    }
    // Asked first, since a refused certificate otherwise shows only as a general handshake
    // failure.
    if (const long v = SSL_get_verify_result(tls->ssl); v != X509_V_OK) {
      const auto fault = tls_fault_of_verify(v);
      return std::unexpected(ErrorText::format(
          "cannot connect: the broker's certificate verification failed: {}{}",
          PeerText(X509_verify_cert_error_string(v)),
          fault ? "; " + tls_fault_hint(*fault, address.host, "amqp://", address.ca_file) : ErrorText()));
    }
    // The two waiting cases were handled above, so there is always a value here.
    const AmqpIoFault f = *tls_fault(e, err);
    if (f.kind != Kind::Other) return std::unexpected(ErrorText::format("cannot connect: {}", f.text));
    return std::unexpected(ErrorText::format("cannot connect: TLS handshake failed: {}", f.text));
  }
  // From here write_some() and read_some() go through TLS. A failed handshake never gets this far.
  wire->tls_ = std::move(tls);
  return wire;
}

// Type, channel and size take 7 bytes, then come the payload and the end byte: 5 bytes of payload
// make a frame of 13. The size is not checked here, so the caller must keep to the frame limit.
void AmqpWire::put_frame(std::uint8_t type, std::uint16_t channel, std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  const char head[7] = {static_cast<char>(type),       static_cast<char>(channel >> 8), static_cast<char>(channel),
                        static_cast<char>(size >> 24), static_cast<char>(size >> 16),   static_cast<char>(size >> 8),
                        static_cast<char>(size)};
  out_.append(head, sizeof head);
  out_.append(payload);
  out_.push_back('\xCE');
}

// Zero means that nothing could be written now and the caller has to wait; it is not an error.
std::expected<std::size_t, AmqpIoFault> AmqpWire::write_some(std::string_view bytes) {
  if (tls_) {
    std::size_t n = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &n) == 1) return n;
    const int err = errno;
    auto fault = tls_fault(SSL_get_error(tls_->ssl, 0), err);
    ERR_clear_error();
    if (!fault) return 0;
    return Fault(std::move(*fault));
  }
  for (;;) {
    // Without MSG_NOSIGNAL, a write to a connection the broker has closed could end the process
    // with SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fault(errno_fault(errno));
  }
}

// On failure the rest of the buffer is thrown away, since a frame cut in the middle leaves the
// stream unusable. `nothing_written` turns false with the first byte accepted, so false does not
// mean that a whole frame went out.
std::expected<void, AmqpIoFault> AmqpWire::flush(Clock::time_point deadline, bool* nothing_written) {
  std::size_t& done = flushed_;
  done = 0;
  if (nothing_written) *nothing_written = true;
  while (done < out_.size()) {
    auto n = write_some(std::string_view(out_).substr(done));
    if (!n) {
      out_.clear();
      return Fault(std::move(n.error()));
    }
    if (*n == 0) {
      if (!wait(POLLOUT, deadline)) {
        out_.clear();
        return Fault(timed_out());
      }
      continue;
    }
    done += *n;
    if (nothing_written) *nothing_written = false;
    last_write_ = Clock::now();
  }
  out_.clear();
  return {};
}

// Runs as soon as 7 bytes are there, before the payload: a frame over the limit might never fit
// the buffer and would be waited for in vain.
std::optional<AmqpIoFault> AmqpWire::check_header() const {
  const char* h = in_.get() + consumed_;
  const auto type = static_cast<std::uint8_t>(h[0]);
  const auto channel =
      static_cast<std::uint16_t>(static_cast<unsigned char>(h[1]) << 8 | static_cast<unsigned char>(h[2]));
  // In 64 bits, so that adding the overhead to a size near 0xFFFFFFFF does not wrap round and pass
  // the limit.
  const std::uint64_t size = be32(h + 3);
  if (type != kFrameMethod && type != kFrameHeader && type != kFrameBody && type != kFrameHeartbeat)
    return AmqpIoFault{Kind::Protocol, ErrorText::format("a frame of unknown type {}", type)};
  if (type == kFrameHeartbeat ? channel != 0 : channel > channel_max_)
    return AmqpIoFault{Kind::Protocol, ErrorText::format("a frame of type {} on channel {}", type, channel)};
  if (size + kFrameOverhead > frame_max_)
    return AmqpIoFault{Kind::Protocol,
                       ErrorText::format("a frame of {} bytes is over the frame size of {} bytes", size, frame_max_)};
  return std::nullopt;
}

std::expected<std::size_t, AmqpIoFault> AmqpWire::read_some() {
  if (consumed_ == end_) consumed_ = end_ = 0;
  // The unread bytes move to the front only when less than a chunk is free behind them. This is
  // what invalidates payloads returned earlier.
  if (consumed_ > 0 && kInCapacity - end_ < kReadChunk) {
    std::memmove(in_.get(), in_.get() + consumed_, end_ - consumed_);
    end_ -= consumed_;
    consumed_ = 0;
  }
  const std::size_t old = end_ - consumed_;
  const std::size_t room = std::min(kReadChunk, kInCapacity - end_);
  char* at = in_.get() + end_;
  std::size_t n = 0;
  std::optional<AmqpIoFault> fault;
  if (tls_) {
    ERR_clear_error();
    errno = 0;
    want_write_for_read_ = false;
    if (SSL_read_ex(tls_->ssl, at, room, &n) != 1) {
      n = 0;
      const int err = errno;
      const int e = SSL_get_error(tls_->ssl, 0);
      // TLS may have to send before it can read on, so next() then waits for either direction.
      if (e == SSL_ERROR_WANT_WRITE) want_write_for_read_ = true;
      fault = tls_fault(e, err);
      ERR_clear_error();
    }
  } else {
    for (;;) {
      const ssize_t r = ::recv(fd_, at, room, 0);
      if (r > 0) {
        n = static_cast<std::size_t>(r);
        // A read that fills the room suggests there is more; a shorter one has emptied the socket,
        // and next() polls before it tries again.
        may_read_ = n == room;
        break;
      }
      if (r == 0) {
        fault = AmqpIoFault{Kind::Closed, "the broker closed the connection"};
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fault = errno_fault(errno);
      may_read_ = false;
      break;
    }
  }
  end_ += n;
  if (fault) return Fault(std::move(*fault));
  if (n > 0) {
    last_read_ = Clock::now();
    // The clock starts with a frame's first bytes and later ones do not restart it, so a sender
    // that trickles still runs into the time limit.
    if (old == 0) partial_since_ = last_read_;
  }
  return n;
}

// An empty result means that no whole frame came by the deadline; what has arrived stays buffered
// for a later call. Frames already in the buffer are returned even when the deadline is past.
std::expected<std::optional<AmqpFrame>, AmqpIoFault> AmqpWire::next(Clock::time_point deadline) {
  for (;;) {
    const std::size_t have = end_ - consumed_;
    if (have >= 7) {
      if (!header_checked_) {
        if (auto f = check_header()) return Fault(std::move(*f));
        header_checked_ = true;
      }
      const char* h = in_.get() + consumed_;
      const std::size_t total = 7 + std::size_t{be32(h + 3)} + 1;
      if (have >= total) {
        if (h[total - 1] != '\xCE')
          return Fault(AmqpIoFault{Kind::Protocol, "a frame that does not end with the frame end byte"});
        AmqpFrame f{
            static_cast<std::uint8_t>(h[0]),
            static_cast<std::uint16_t>(static_cast<unsigned char>(h[1]) << 8 | static_cast<unsigned char>(h[2])),
            std::string_view(h + 7, total - 8)};
        consumed_ += total;
        header_checked_ = false;
        // The bytes left over belong to the following frame, whose clock starts at the read that
        // brought them.
        if (consumed_ < end_) partial_since_ = last_read_;
        return f;
      }
    }
    // TLS is tried each time, because decrypted bytes may wait inside the library while the socket
    // shows nothing to read.
    if (may_read_ || tls_) {
      auto n = read_some();
      if (!n) return Fault(std::move(n.error()));
      if (*n > 0) continue;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (!wait(want_write_for_read_ ? POLLIN | POLLOUT : POLLIN, deadline)) return std::nullopt;
    may_read_ = true;
  }
}

// Counts any unread bytes, whole frames included, so it tells of an unfinished frame only after
// next() has come back empty.
std::optional<Clock::time_point> AmqpWire::partial_since() const {
  if (consumed_ < end_) return partial_since_;
  return std::nullopt;
}

}  // namespace qelm
