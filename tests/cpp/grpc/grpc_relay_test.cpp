// The relay between libgrpc++ and a plain-text peer, driven from both sides:
// a loopback listener stands for the peer, connections to the relay's
// socket for libgrpc++.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grpc/client.hpp"
#include "grpc/reply_relay.hpp"
#include "tcp_states.hpp"

namespace qelm {
namespace {

using grpc_relay::Bounds;
using grpc_relay::Refused;
using grpc_relay::ReplyRelay;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kPushPromise = 5, kPing = 6, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
  const std::size_t n = payload.size();
  const char head[9] = {
      static_cast<char>(n >> 16),      static_cast<char>(n >> 8),      static_cast<char>(n),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return std::string(head, 9) + std::string(payload);
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What `fd` gives until `n` bytes (at most; 0: until its end) or its end,
// waiting at most 60 s for each read; with `keep` false only counted.
struct Read {
  std::string bytes;
  std::size_t count = 0;
  bool ended = false;
};
Read read_from(int fd, std::size_t n = 0, bool keep = true) {
  Read r;
  std::vector<char> buf(65536);
  while (n == 0 || r.count < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) break;
    const std::size_t want = n == 0 ? buf.size() : std::min(buf.size(), n - r.count);
    const ssize_t got = ::recv(fd, buf.data(), want, 0);
    if (got <= 0) {
      r.ended = true;
      break;
    }
    if (keep) r.bytes.append(buf.data(), static_cast<std::size_t>(got));
    r.count += static_cast<std::size_t>(got);
  }
  return r;
}

// A frame read whole from `fd`; none once it ends.
struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
std::optional<Frame> next_frame(int fd) {
  const Read head = read_from(fd, 9);
  if (head.count < 9) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(head.bytes.data());
  const std::size_t n = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
  Frame f{h[3],
          h[4],
          ((std::uint32_t{h[5]} & 0x7F) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8],
          {}};
  if (n > 0) {
    Read body = read_from(fd, n);
    if (body.count < n) return std::nullopt;
    f.payload = std::move(body.bytes);
  }
  return f;
}

// A listener on a loopback port of the kernel's choosing, given in `port`.
int loopback_listener(int backlog, std::uint16_t& port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen");
  port = ntohs(a.sin_port);
  return fd;
}

// A peer's listener and a relay to it.
class Rig {
 public:
  explicit Rig(Bounds bounds, int backlog = 16, int peer_receive_buffer = 0) {
    listener_ = loopback_listener(backlog, port_, peer_receive_buffer);
    auto r = ReplyRelay::start("127.0.0.1", port_, bounds);
    if (!r) throw std::runtime_error(r.error().message());
    relay_ = std::move(*r);
  }
  ~Rig() {
    relay_.reset();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  // A connection as libgrpc++ makes one.
  int lib() {
    const int fd = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string name = relay_->target().substr(std::string_view("unix-abstract:").size());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("connect");
    return fd;
  }
  // The relay's connection at the peer.
  int peer() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) throw std::runtime_error("no connection");
    return keep(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // A descriptor of the test's own closed before the rig is done with.
  void closed(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  ReplyRelay& relay() { return *relay_; }

 private:
  int keep(int fd) {
    if (fd < 0) throw std::runtime_error("socket");
    fds_.push_back(fd);
    return fd;
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<ReplyRelay> relay_;
  std::vector<int> fds_;
};

constexpr Bounds kBounds{1000, 1000};

// `from` sends `bytes` on a thread of its own while `to` reads them: true
// once `to` has them all.
bool carried(int from, const std::string& bytes, int to) {
  if (bytes.empty()) return true;
  std::thread sender([&] { send_all(from, bytes); });
  const Read got = read_from(to, bytes.size(), false);
  sender.join();
  return got.count == bytes.size();
}

// Whichever side ends first, what it sent before its end reaches the other
// side whole, and then the end: the side sends until neither the relay nor
// the other side (which reads nothing yet) takes more, then ends.
TEST(ReplyRelay, WhatASideSentBeforeItsEndArrivesWhole) {
  for (bool lib_ends : {true, false}) {
    SCOPED_TRACE(lib_ends ? "libgrpc++ ends" : "the peer ends");
    Rig rig(kBounds);
    const int lib = rig.lib(), peer = rig.peer();
    const int from = lib_ends ? lib : peer, to = lib_ends ? peer : lib;
    // DATA frames on a stream libgrpc++ never opened go on as they are.
    std::string frames;
    for (int i = 0; i < 26; ++i) frames += frame(kData, 0, 1, std::string(1000, static_cast<char>('a' + i)));
    std::string sent = lib_ends ? kPreface : "";
    ASSERT_TRUE(send_all(from, sent));
    for (pollfd p{from, POLLOUT, 0}; ::poll(&p, 1, 500) == 1; p.revents = 0) {
      const ssize_t n = ::send(from, frames.data(), frames.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent.append(frames, 0, static_cast<std::size_t>(n));
      ASSERT_LT(sent.size(), 256u << 20);
    }
    rig.closed(from);
    const Read got = read_from(to);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.count, sent.size());
    EXPECT_TRUE(got.bytes == sent);
  }
}

// A connection libgrpc++ gives up on while the relay still connects to the
// peer (a host that does not answer) is let go at once, its handshake with
// it too.
TEST(ReplyRelay, AConnectionLibgrpcLeavesWhileThePeerIsConnectedToIsLetGo) {
  Rig rig(kBounds, 0);
  // The peer's accept queue is full: later handshakes get no answer.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(rig.port());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto connecting_when = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (test::connecting_to(rig.port()) != n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test::connecting_to(rig.port());
  };
  const int lib = rig.lib();
  ASSERT_EQ(connecting_when(1), 1);
  const std::clock_t cpu_before = std::clock();
  rig.closed(lib);
  EXPECT_EQ(connecting_when(0), 0);
  // Nothing is done meanwhile: no turn of the relay's loop while it waits.
  EXPECT_LT(std::clock() - cpu_before, CLOCKS_PER_SEC / 2);
  ::close(filler);
}

std::size_t resident_kib() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// The relay keeps a record only of a stream libgrpc++ has open: a peer that
// starts messages on streams libgrpc++ never opened, or on streams either
// side then ends, leaves nothing behind; and the bound still holds on the
// streams open afterwards.
TEST(ReplyRelay, StreamRecordsLastWhileLibgrpcHasTheStreamOpen) {
  constexpr std::uint32_t kStreams = 300000;
  using Bytes = std::function<std::string(std::uint32_t)>;
  const auto none = [](std::uint32_t) { return std::string(); };
  const auto open = [](std::uint32_t s) { return frame(kHeaders, kEndHeaders, s, "h"); };
  const auto started = [](std::uint32_t s) { return frame(kData, 0, s, std::string(1, '\0')); };
  const std::string cancel("\0\0\0\x08", 4);
  struct Case {
    const char* name;
    Bytes lib_opens, peer_sends, lib_ends;
  };
  const Case cases[] = {
      {"never opened", none, started, none},
      {"ended by its data", open, [&](std::uint32_t s) { return started(s) + frame(kData, kEndStream, s); }, none},
      {"ended by trailers", open,
       [&](std::uint32_t s) { return started(s) + frame(kHeaders, kEndHeaders | kEndStream, s, "t"); }, none},
      {"reset by the peer", open, [&](std::uint32_t s) { return started(s) + frame(kRstStream, 0, s, cancel); }, none},
      {"reset by libgrpc++", open, started, [&](std::uint32_t s) { return frame(kRstStream, 0, s, cancel); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kBounds);
    const int lib = rig.lib(), peer = rig.peer();
    // In rounds of 1000 streams, as calls come and go; each side's frames
    // are through before the other side's come.
    constexpr std::uint32_t kRound = 1000;
    std::vector<std::string> opens(kStreams / kRound), sends(opens.size()), ends(opens.size());
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      opens[i / kRound] += c.lib_opens(2 * i + 1);
      sends[i / kRound] += c.peer_sends(2 * i + 1);
      ends[i / kRound] += c.lib_ends(2 * i + 1);
    }
    ASSERT_TRUE(carried(lib, kPreface, peer));
    const std::size_t before = resident_kib();
    for (std::size_t r = 0; r < opens.size(); ++r) {
      ASSERT_TRUE(carried(lib, opens[r], peer));
      ASSERT_TRUE(carried(peer, sends[r], lib));
      ASSERT_TRUE(carried(lib, ends[r], peer));
    }
    const std::size_t grown = resident_kib() - std::min(before, resident_kib());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A record is some 80 bytes: 24 MB for these streams.
    EXPECT_LT(grown, 8u * 1024) << "KiB";
#else
    (void)grown;  // a sanitizer's allocator holds what is freed
#endif
    const std::uint32_t last = 2 * kStreams + 1;
    ASSERT_TRUE(carried(lib, open(last), peer));
    ASSERT_TRUE(send_all(peer, frame(kData, 0, last, std::string("\0\0\0\x13\x89", 5))));  // 5001 bytes
    EXPECT_TRUE(read_from(lib).ended);
    const auto refusal = rig.relay().take_refusal();
    EXPECT_EQ(refusal.what, Refused::Message);
    EXPECT_EQ(refusal.found, 5001u);
  }
}

// Past a bound on a stream libgrpc++ has reset: a message goes on to
// libgrpc++ as it came (it drops the data of a stream it has closed) and the
// connection goes on; a header block, which changes the compression state
// the connection shares, ends the connection, but is no call's refusal. On
// an open stream either ends the connection, the refusal noted.
TEST(ReplyRelay, PastABoundOnAStreamLibgrpcResetIsNoCallsRefusal) {
  enum class Reset { Before, InsideTheBlock, Never };
  const std::string block(3000, 'h');  // past the bound of 1000
  const std::string padded = std::string(1, '\x0a') + block.substr(0, 800) + std::string(10, '\xff');
  const std::string block_frames =
      frame(kHeaders, kPadded, 1, padded) + frame(kContinuation, 0, 1, block.substr(800, 700)) +
      frame(kContinuation, 0, 1, block.substr(1500, 800)) + frame(kContinuation, kEndHeaders, 1, block.substr(2300));
  const std::string message = frame(kData, 0, 1, std::string("\0\0\0\x13\x88", 5) + std::string(100, 'm'));
  const struct {
    const char* name;
    std::string sent;  // on stream 1
    Reset reset;
    bool ends;
    Refused refused;
  } cases[] = {
      {"block, reset before", block_frames, Reset::Before, true, Refused::None},
      {"block, reset inside it", block_frames, Reset::InsideTheBlock, true, Refused::None},
      {"block, open", block_frames, Reset::Never, true, Refused::Metadata},
      {"message, reset before", message, Reset::Before, false, Refused::None},
      {"message, open", message, Reset::Never, true, Refused::Message},
  };
  const std::string reset = frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4));
  const std::string ping = frame(kPing, 0, 0, std::string(8, 'p'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kBounds);
    const int lib = rig.lib(), peer = rig.peer();
    ASSERT_TRUE(carried(lib, kPreface + frame(kHeaders, kEndHeaders | kEndStream, 1, "request"), peer));
    if (c.reset == Reset::Before) {
      ASSERT_TRUE(carried(lib, reset, peer));
    }
    std::string to_send = c.sent;
    if (c.reset == Reset::InsideTheBlock) {
      // Its first frame (800 bytes, within the bound) is held; then the reset.
      const std::size_t first = 9 + padded.size();
      ASSERT_TRUE(send_all(peer, to_send.substr(0, first)));
      ASSERT_TRUE(carried(lib, reset, peer));
      to_send.erase(0, first);
    }
    ASSERT_TRUE(send_all(peer, to_send + ping));
    if (c.ends) {
      EXPECT_TRUE(read_from(lib).ended);
      EXPECT_EQ(rig.relay().take_refusal().what, c.refused);
      continue;
    }
    // Everything up to the ping, and the connection still there.
    std::string got;
    while (!got.ends_with(ping)) {
      const Read more = read_from(lib, 1);
      ASSERT_EQ(more.count, 1u) << got.size();
      got += more.bytes;
    }
    EXPECT_EQ(rig.relay().take_refusal().what, Refused::None);
    EXPECT_TRUE(got == c.sent + ping);
  }
}

// A header block the peer breaks (a frame of another stream inside it, its
// padding past its frame) ends the connection, as libgrpc++ would take it,
// with nothing of the block handed on; padding that fills its frame exactly
// leaves an empty block, which goes on.
TEST(ReplyRelay, AHeaderBlockThePeerBreaksEndsTheConnection) {
  constexpr std::uint8_t kPriority = 0x20;
  const std::string priority("\0\0\0\0\x10", 5);
  const struct {
    const char* name;
    std::string sent;
    std::string handed_on;  // empty: the connection ends, the block not handed on
  } cases[] = {
      {"continuation of another stream", frame(kHeaders, 0, 1, "ab") + frame(kContinuation, kEndHeaders, 3, "cd"), ""},
      {"continuation of stream 0", frame(kHeaders, 0, 1, "ab") + frame(kContinuation, kEndHeaders, 0, "cd"), ""},
      {"data inside the block", frame(kHeaders, 0, 1, "ab") + frame(kData, 0, 1, "cd"), ""},
      // libgrpc++ never allows a push, and a block outside HEADERS would go
      // on unbounded.
      {"a push promise", frame(kPushPromise, kEndHeaders, 1, std::string("\0\0\0\x02", 4) + "ab"), ""},
      {"a push promise past the bound, continued",
       frame(kPushPromise, 0, 1, std::string("\0\0\0\x02", 4) + std::string(kBounds.header_block + 1, 'a')) +
           frame(kContinuation, kEndHeaders, 1, "cd"),
       ""},
      {"a continuation with no block open", frame(kContinuation, kEndHeaders, 1, "cd"), ""},
      {"padding as long as its frame",
       frame(kHeaders, kPadded | kEndHeaders, 1,
             "\x05"
             "abcd"),
       ""},
      {"padding past its frame",
       frame(kHeaders, kPadded | kEndHeaders, 1,
             "\x09"
             "abcd"),
       ""},
      {"padding over the priority", frame(kHeaders, kPadded | kPriority | kEndHeaders, 1, "\x02" + priority), ""},
      {"padding filling its frame",
       frame(kHeaders, kPadded | kEndHeaders, 1,
             "\x04"
             "abcd"),
       frame(kHeaders, kEndHeaders, 1)},
      {"padding filling its frame after the priority",
       frame(kHeaders, kPadded | kPriority | kEndHeaders, 1, "\x02" + priority + "xx"),
       frame(kHeaders, kPriority | kEndHeaders, 1, priority)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kBounds);
    const int lib = rig.lib(), peer = rig.peer();
    ASSERT_TRUE(carried(lib, kPreface + frame(kHeaders, kEndHeaders | kEndStream, 1, "request"), peer));
    const std::string ping = frame(kPing, 0, 0, std::string(8, 'p'));
    ASSERT_TRUE(send_all(peer, c.sent + ping));
    ::shutdown(peer, SHUT_WR);  // what was handed on is then told at once
    if (c.handed_on.empty()) {
      const Read got = read_from(lib);
      EXPECT_TRUE(got.ended);
      EXPECT_EQ(got.bytes.size(), 0u);
      EXPECT_EQ(rig.relay().take_refusal().what, Refused::None);
      continue;
    }
    const Read got = read_from(lib, c.handed_on.size() + ping.size());
    EXPECT_FALSE(got.ended);
    EXPECT_TRUE(got.bytes == c.handed_on + ping);
  }
}

// One unary call on `stub`, its time limited; its status, and the reply's
// bytes.
std::pair<grpc::Status, std::string> unary(grpc::GenericStub& stub, std::chrono::milliseconds limit) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  grpc::Slice slice(std::string("request"));
  grpc::ByteBuffer request(&slice, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/t/m", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  const grpc::Status status = done.get_future().get();
  std::string out;
  std::vector<grpc::Slice> slices;
  if (status.ok() && response.Dump(&slices).ok())
    for (const auto& piece : slices) out.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
  return {status, out};
}

// HPACK's integer with an N-bit prefix, its first byte's other bits `first`.
std::string hpack_int(std::size_t n, int bits, std::uint8_t first = 0) {
  const std::size_t max = (std::size_t{1} << bits) - 1;
  if (n < max) return std::string(1, static_cast<char>(first | n));
  std::string out(1, static_cast<char>(first | max));
  for (n -= max; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
  return out + static_cast<char>(n);
}

// A header not indexed, its name new.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_int(name.size(), 7) + std::string(name) + hpack_int(value.size(), 7) +
         std::string(value);
}

// libgrpc++ itself behind the relay: a call it gave up on (its deadline
// reset the stream), then a message past the bound on that stream; the next
// call on the same connection is answered, and nothing was refused.
TEST(ReplyRelay, LibgrpcGoesOnAfterAMessagePastTheBoundOnAStreamItReset) {
  Rig rig(kBounds);
  std::atomic<bool> late_sent{false};
  std::atomic<int> connections{0};
  std::thread peer_side([&] {
    const int peer = rig.peer();
    ++connections;
    if (read_from(peer, kPreface.size()).bytes != kPreface) return;
    send_all(peer, frame(4, 0, 0));  // SETTINGS
    std::uint32_t first = 0;
    std::string pending;
    for (;;) {
      const auto f = next_frame(peer);
      if (!f) return;
      const std::uint8_t type = f->type, flags = f->flags;
      const std::uint32_t stream = f->stream;
      if (type == 4 && !(flags & 1)) send_all(peer, frame(4, 1, 0));  // its SETTINGS acknowledged
      if (type == 6 && !(flags & 1)) send_all(peer, frame(6, 1, 0, std::string(8, '\0')));
      if (type == kHeaders && first == 0) first = stream;  // left unanswered
      if (type == kRstStream && stream == first && !late_sent) {
        const std::string late =
            frame(kHeaders, kEndHeaders, first, "\x88" + literal("content-type", "application/grpc")) +
            frame(kData, 0, first, std::string("\0\0\0\x13\x88", 5) + std::string(100, 'm'));
        send_all(peer, late);
        late_sent = true;
      }
      if (stream != first && stream != 0 && (flags & kEndStream) && (type == kHeaders || type == kData)) {
        const std::string headers = "\x88" + literal("content-type", "application/grpc");
        const std::string reply = std::string("\0\0\0\0\x02", 5) + "ok";
        send_all(peer, frame(kHeaders, kEndHeaders, stream, headers) + frame(kData, 0, stream, reply) +
                           frame(kHeaders, kEndHeaders | kEndStream, stream, literal("grpc-status", "0")));
      }
    }
  });
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "peer");
  {
    auto channel = grpc::CreateCustomChannel(rig.relay().target(), grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(channel);
    const auto [given_up, none] = unary(stub, std::chrono::milliseconds(500));
    EXPECT_EQ(given_up.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!late_sent && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(late_sent);
    const auto [answered, reply] = unary(stub, std::chrono::seconds(20));
    EXPECT_TRUE(answered.ok()) << answered.error_message();
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(rig.relay().take_refusal().what, Refused::None);
  }
  peer_side.join();
  EXPECT_EQ(connections, 1);
}

// A header block within its bound, in the peer's frames of 16 KiB, costs
// the relay time in proportion to its size (also under a sanitizer).
TEST(ReplyRelay, AHeaderBlockCostsInProportionToItsSize) {
  auto cpu = [](std::size_t n) {
    Rig rig({8u << 20, 1000});
    const int lib = rig.lib(), peer = rig.peer();
    if (!carried(lib, kPreface + frame(kHeaders, kEndHeaders | kEndStream, 1, "request"), peer)) return -1.0;
    const std::string block(n, 'h');
    std::string sent;
    for (std::size_t i = 0; i < n; i += 16384)
      sent += frame(i == 0 ? kHeaders : kContinuation, i + 16384 >= n ? kEndHeaders : 0, 1, block.substr(i, 16384));
    const std::clock_t start = std::clock();
    std::thread sender([&] { send_all(peer, sent); });
    const Read got = read_from(lib, n + 9, false);  // the block in one frame
    sender.join();
    const double spent = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    return got.count == n + 9 ? spent : -1.0;
  };
  cpu(100000);
  double small = 1e9, large = 1e9;
  for (int i = 0; i < 3; ++i) small = std::min(small, cpu(1u << 20));
  for (int i = 0; i < 3; ++i) large = std::min(large, cpu(4u << 20));
  ASSERT_GE(small, 0.0);
  ASSERT_GE(large, 0.0);
  // Four times the bytes: about four times the work; read again from its start at each read, sixteen.
  EXPECT_LT(large, 8 * small + 0.05) << small << " " << large;
}

// A peer that answers the client's calls, in turn, in the manners given, on
// every connection it is given; a manner that cuts closes its connection.
class AnsweringPeer {
 public:
  struct Manner {
    std::string name;
    std::function<std::string(std::uint32_t)> answer;
    bool cut = false, dripped = false;
  };
  explicit AnsweringPeer(std::vector<Manner> manners) : manners_(std::move(manners)) {
    listener_ = loopback_listener(64, port_);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<std::size_t> manner{0};  // the one the next request meets

 private:
  void accept_all() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    if (read_from(fd, kPreface.size()).bytes == kPreface && send_all(fd, frame(4, 0, 0))) {
      while (const auto f = next_frame(fd)) {
        if (f->type == 4 && !(f->flags & 1)) send_all(fd, frame(4, 1, 0));
        if (f->type == kPing && !(f->flags & 1)) send_all(fd, frame(kPing, 1, 0, f->payload));
        if (!((f->type == kHeaders || f->type == kData) && (f->flags & kEndStream))) continue;
        const Manner& m = manners_[manner % manners_.size()];
        const std::string bytes = m.answer(f->stream);
        // Dripped: its first bytes one at a time.
        const std::size_t drip = m.dripped ? std::min<std::size_t>(bytes.size(), 2048) : 0;
        bool sent = true;
        for (std::size_t i = 0; i < drip && sent; ++i) sent = send_all(fd, bytes.substr(i, 1));
        if (sent) send_all(fd, std::string_view(bytes).substr(drip));
        if (m.cut) break;
      }
    }
    ::close(fd);
  }
  std::vector<Manner> manners_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's alone until it is joined
};

std::size_t entries(const char* dir) {
  const std::filesystem::directory_iterator it(dir);
  return static_cast<std::size_t>(std::distance(begin(it), end(it)));
}

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The client through its relay, against a peer that resets, goes away or
// cuts at each phase of its answer, breaks the protocol or sends past the
// end, each whole and dripped: every call ends with its status, and over
// some 250 calls (a fresh connection and relay after the client's own
// refusals) no descriptor or thread is left behind.
TEST(ReplyRelay, TheClientsCallsEndAtEveryPhaseOfAHostilePeersAnswer) {
  const std::string headers = "\x88" + literal("content-type", "application/grpc");
  const std::string message = std::string("\0\0\0\0\x04", 5) + "\x0a\x02ok";
  auto start = [&](std::uint32_t s) { return frame(kHeaders, kEndHeaders, s, headers); };
  auto reply = [&](std::uint32_t s) {
    return start(s) + frame(kData, 0, s, message) +
           frame(kHeaders, kEndHeaders | kEndStream, s, literal("grpc-status", "0"));
  };
  auto rst = [](std::uint32_t s) { return frame(kRstStream, 0, s, be32(8)); };
  auto half_headers = [&](std::uint32_t s) { return frame(kHeaders, 0, s, headers.substr(0, 5)); };
  auto half_message = [&](std::uint32_t s) { return start(s) + frame(kData, 0, s, message.substr(0, 6)); };
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t)> answer;
    bool cut;
    int ok;                 // 1 answered, 0 failed, -1 either (libgrpc++'s choice)
    const char* says = "";  // in the failure's text
  };
  const std::vector<Case> cases = {
      {"answered", reply, false, true},
      {"continued headers",
       [&](std::uint32_t s) {
         return frame(kHeaders, 0, s, headers.substr(0, 5)) + frame(kContinuation, 0, s, headers.substr(5, 3)) +
                frame(kContinuation, kEndHeaders, s, headers.substr(8)) + frame(kData, 0, s, message) +
                frame(kHeaders, kEndHeaders | kEndStream, s, literal("grpc-status", "0"));
       },
       false, true},
      {"reset before its headers", rst, false, false},
      {"reset inside its headers", [&](std::uint32_t s) { return half_headers(s) + rst(s); }, false, false},
      {"reset inside its message", [&](std::uint32_t s) { return half_message(s) + rst(s); }, false, false},
      {"reset after its trailers", [&](std::uint32_t s) { return reply(s) + rst(s); }, false, -1},
      {"gone away below it", [](std::uint32_t) { return frame(7, 0, 0, be32(0) + be32(0)); }, false, -1},
      {"cut before its headers", [](std::uint32_t) { return std::string(); }, true, false},
      {"cut inside its headers", half_headers, true, false},
      {"cut inside its message", half_message, true, false},
      {"promised a push", [&](std::uint32_t s) { return frame(5, kEndHeaders, s, be32(2) + headers) + reply(s); },
       false, -1},
      {"padding past its headers",
       [](std::uint32_t s) {
         return frame(kHeaders, kPadded | kEndHeaders, s,
                      "\x09"
                      "ab");
       },
       false, false},
      {"data past its end",
       [&](std::uint32_t s) {
         std::string out = reply(s);
         for (int i = 0; i < 64; ++i) out += frame(kData, 0, s, std::string(16000, 'x'));
         return out;
       },
       false, true},
      {"a message past the bound",
       [&](std::uint32_t s) {
         return start(s) + frame(kData, 0, s, std::string("\0\0\x40\0\x01", 5) + std::string(1000, 'm'));
       },
       false, false, "decoded message length too large: found 4194305 bytes"},
  };
  std::vector<AnsweringPeer::Manner> manners;
  for (bool dripped : {false, true})
    for (const auto& c : cases) manners.push_back({c.name, c.answer, c.cut, dripped});
  AnsweringPeer peer(manners);
  std::size_t fds = 0, threads = 0;
  {
    QELMGrpcClient client(peer.endpoint());
    client.with_timeout(60);
    client.with_retry(0, 0);
    ASSERT_TRUE(client.connect().has_value());
    const std::vector<std::uint8_t> request{'r'};
    for (int round = 0; round < 9; ++round) {
      for (std::size_t i = 0; i < manners.size(); ++i) {
        const Case& c = cases[i % cases.size()];
        SCOPED_TRACE(std::string(c.name) + (manners[i].dripped ? ", dripped" : ""));
        peer.manner = i;
        const auto got = client.call("t", "m", request);
        if (c.ok >= 0) {
          ASSERT_EQ(got.has_value(), c.ok == 1) << (got ? "" : got.error().message());
        }
        if (got) {
          EXPECT_EQ(std::string(got->begin(), got->end()), "ok");
        } else {
          EXPECT_NE(got.error().message().find(c.says), std::string::npos) << got.error().message();
        }
      }
      if (round == 0) fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
    }
    // What the last calls' connections leave goes within a bound far past the
    // work; a few may still be closing (a lost descriptor a round is 8).
    constexpr std::size_t kClosing = 4;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((entries("/proc/self/fd") > fds + kClosing || entries("/proc/self/task") > threads + kClosing) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(entries("/proc/self/fd"), fds + kClosing);
    EXPECT_LE(entries("/proc/self/task"), threads + kClosing);
  }
}

}  // namespace
}  // namespace qelm
