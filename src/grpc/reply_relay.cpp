#include "grpc/reply_relay.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/standard_descriptors.hpp"

namespace qelm::grpc_relay {

namespace {

using std::chrono::steady_clock;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kPushPromise = 5, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
constexpr std::size_t kPriorityLength = 5;  // a HEADERS frame's stream dependency and weight
constexpr std::size_t kFrameHead = 9;
constexpr std::size_t kPreface = 24;  // the client's "PRI * HTTP/2.0..." before its first frame
// What waits for a side to read before the other is read again (a header
// block may add up to its bound).
constexpr std::size_t kPendingMax = 262144;
constexpr std::size_t kReadChunk = 65536;
// Once a side has ended, how long what it sent before may take to reach the
// other side, and that side's own end.
constexpr auto kDrainWithin = std::chrono::seconds(5);

struct FrameHead {
  std::size_t length;
  std::uint8_t type, flags;
  std::uint32_t stream;
};

FrameHead frame_head(const unsigned char* h) {
  return {(std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2], h[3], h[4],
          ((std::uint32_t{h[5]} & 0x7F) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]};
}

void put_frame_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  const char head[kFrameHead] = {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(head, kFrameHead);
}

// The peer's side of one connection: its frames as they come, handed on to
// libgrpc++ in `out`. A message's length is checked on the streams
// libgrpc++ has open (it opened them and neither side has ended them): one
// record each, so the records are as many as its calls; on any other stream
// libgrpc++ drops the data, which goes on as it came. A header block is
// bounded on every stream: it changes the compression state the whole
// connection shares, so one past its bound ends the connection, noted as a
// refusal only when its stream is still libgrpc++'s.
class PeerFrames {
 public:
  explicit PeerFrames(Bounds b) : bounds_(b) {}

  // libgrpc++ opened `stream` / reset it.
  void opened(std::uint32_t stream) {
    if (stream != 0) streams_.try_emplace(stream);
  }
  void reset(std::uint32_t stream) { streams_.erase(stream); }

  // Reads `n` bytes; false once a bound is passed (`refusal` says which)
  // or the peer breaks the protocol.
  bool feed(const char* p, std::size_t n, std::string& out, Refusal& refusal) {
    while (n > 0) {
      if (head_have_ < kFrameHead) {
        const std::size_t take = std::min(n, kFrameHead - head_have_);
        std::memcpy(head_ + head_have_, p, take);
        head_have_ += take, p += take, n -= take;
        if (head_have_ == kFrameHead && !begin_frame(out)) return false;
        continue;
      }
      const std::size_t take = std::min(n, left_);
      if (!payload(p, take, out, refusal)) return false;
      left_ -= take, p += take, n -= take;
      if (left_ == 0 && !end_frame(out)) return false;
    }
    return true;
  }

 private:
  struct Message {
    unsigned char prefix[5];
    std::size_t have = 0;
    std::uint64_t skip = 0;
  };

  bool block_frame() const { return type_ == kHeaders || (type_ == kContinuation && in_block_); }

  // False for a frame other than its stream's CONTINUATION inside a header
  // block, a CONTINUATION outside one, and a PUSH_PROMISE, which libgrpc++
  // never allows (a broken connection, as libgrpc++ would take it).
  bool begin_frame(std::string& out) {
    const FrameHead h = frame_head(head_);
    length_ = left_ = h.length, type_ = h.type, flags_ = h.flags, stream_ = h.stream;
    if (in_block_ ? type_ != kContinuation || stream_ != block_stream_ : type_ == kContinuation) return false;
    if (type_ == kPushPromise) return false;
    read_ = 0;
    data_end_ = (flags_ & kPadded) ? 0 : length_;
    if (type_ == kHeaders) in_block_ = true, block_.clear(), block_flags_ = flags_, block_stream_ = stream_;
    if (!block_frame()) out.append(reinterpret_cast<const char*>(head_), kFrameHead);
    if (type_ == kRstStream) streams_.erase(stream_);
    return left_ > 0 || end_frame(out);
  }

  bool payload(const char* p, std::size_t n, std::string& out, Refusal& refusal) {
    if (block_frame()) {
      block_.append(p, n);
      if (block_.size() <= bounds_.header_block) return true;
      if (streams_.contains(block_stream_)) refusal = {Refused::Metadata, 0};
      return false;
    }
    out.append(p, n);
    if (type_ != kData || n == 0) return true;
    // The frame's data, less its padding, goes through the stream's messages.
    std::size_t i = 0;
    if ((flags_ & kPadded) && read_ == 0) {
      const std::size_t pad = static_cast<unsigned char>(p[0]);
      data_end_ = length_ > pad ? length_ - pad : 1;
      i = 1;
    }
    const std::size_t end = data_end_ > read_ ? std::min(n, data_end_ - read_) : 0;
    read_ += n;
    const auto open = streams_.find(stream_);
    if (i >= end || open == streams_.end()) return true;
    auto& m = open->second;
    while (i < end) {
      if (m.skip > 0) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(m.skip, end - i));
        m.skip -= k, i += k;
        continue;
      }
      m.prefix[m.have++] = static_cast<unsigned char>(p[i++]);
      if (m.have < 5) continue;
      m.have = 0;
      const std::uint64_t length = (std::uint64_t{m.prefix[1]} << 24) | (std::uint64_t{m.prefix[2]} << 16) |
                                   (std::uint64_t{m.prefix[3]} << 8) | m.prefix[4];
      if (length > bounds_.message) {
        refusal = {Refused::Message, length};
        return false;
      }
      m.skip = length;
    }
    return true;
  }

  // False for padding past its HEADERS frame (a broken connection).
  bool end_frame(std::string& out) {
    head_have_ = 0;
    if (type_ == kData && (flags_ & kEndStream)) streams_.erase(stream_);
    if (!block_frame()) return true;
    if (type_ == kHeaders && (flags_ & kPadded)) {
      // The padding goes: the pad length first, the pad bytes last.
      const std::size_t pad = block_.empty() ? 0 : static_cast<unsigned char>(block_[0]);
      if (block_.size() < 1 + pad + ((flags_ & kPriority) ? kPriorityLength : 0)) return false;
      block_ = block_.substr(1, block_.size() - 1 - pad);
      block_flags_ &= static_cast<std::uint8_t>(~kPadded);
    }
    if (!(flags_ & kEndHeaders)) return true;
    put_frame_head(out, block_.size(), kHeaders, block_flags_ | kEndHeaders, block_stream_);
    out += block_;
    if (block_flags_ & kEndStream) streams_.erase(block_stream_);
    in_block_ = false;
    std::string().swap(block_);
    return true;
  }

  Bounds bounds_;
  unsigned char head_[kFrameHead];
  std::size_t head_have_ = 0;
  // The current frame: its length, what is left of it and read of it.
  std::size_t length_ = 0, left_ = 0, read_ = 0;
  std::size_t data_end_ = 0;  // a DATA frame's end of data, before its padding
  std::uint8_t type_ = 0, flags_ = 0;
  std::uint32_t stream_ = 0;
  // The open header block: its HEADERS frame's flags and stream, and its bytes.
  bool in_block_ = false;
  std::uint8_t block_flags_ = 0;
  std::uint32_t block_stream_ = 0;
  std::string block_;
  std::map<std::uint32_t, Message> streams_;
};

// libgrpc++'s side of one connection, read for its frames' heads only: the
// streams it opens and those it resets.
class LibFrames {
 public:
  void feed(const char* p, std::size_t n, PeerFrames& peer) {
    while (n > 0) {
      std::size_t take;
      if (preface_ > 0) {
        take = std::min(n, preface_);
        preface_ -= take;
      } else if (skip_ > 0) {
        take = static_cast<std::size_t>(std::min<std::size_t>(n, skip_));
        skip_ -= take;
      } else {
        take = std::min(n, kFrameHead - have_);
        std::memcpy(head_ + have_, p, take);
        have_ += take;
        if (have_ == kFrameHead) {
          have_ = 0;
          const FrameHead h = frame_head(head_);
          skip_ = h.length;
          if (h.type == kHeaders) peer.opened(h.stream);
          if (h.type == kRstStream) peer.reset(h.stream);
        }
      }
      p += take, n -= take;
    }
  }

 private:
  std::size_t preface_ = kPreface;
  unsigned char head_[kFrameHead];
  std::size_t have_ = 0, skip_ = 0;
};

// One way through a pair: what its source sent, waiting for its
// destination.
struct Way {
  std::string buf;
  std::size_t off = 0;
  bool ended = false;  // the source's end was read
  bool dead = false;   // the destination takes no more: what comes is dropped
  bool shut = false;   // the destination was told the end

  bool done() const { return ended && (dead || buf.empty()); }
  bool may_read() const { return !ended && (dead || buf.size() < kPendingMax); }
  bool may_write() const { return !dead && !buf.empty(); }
};

struct Pair {
  int lib = -1, peer = -1;
  bool connecting = true;
  std::size_t next_address = 0;              // of the host's, to try should this one fail
  bool lib_gone = false, peer_gone = false;  // hung up or failed: polled for no more
  Way up, down;                              // libgrpc++ to the peer, the peer to libgrpc++
  std::optional<steady_clock::time_point> drain_until;
  PeerFrames frames;
  LibFrames lib_frames;
  explicit Pair(Bounds b) : frames(b) {}
  ~Pair() {
    if (lib >= 0) ::close(lib);
    if (peer >= 0) ::close(peer);
  }
};

// Writes what it can; false on an error.
bool flush(int fd, Way& w) {
  while (w.off < w.buf.size()) {
    const ssize_t n = ::send(fd, w.buf.data() + w.off, w.buf.size() - w.off, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    w.off += static_cast<std::size_t>(n);
  }
  w.buf.clear(), w.off = 0;
  return true;
}

// Reads once from `fd` into `chunk`: the bytes read, 0 for nothing now, -1
// once the source has ended (its end or an error).
ssize_t read_some(int fd, std::vector<char>& chunk) {
  const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

}  // namespace

struct ReplyRelay::State {
  Bounds bounds;
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  int listener = -1;
  int wake = -1;
  std::string target;
  std::thread thread;
  std::mutex m;
  Refusal refusal;
  std::atomic<bool> stopping{false};

  ~State() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  // Starts a connection to the first address from `from` on that takes one;
  // `from` is left past it.
  int connect_peer(std::size_t& from) const {
    for (std::size_t i = from; i < addresses.size(); from = ++i) {
      const int fd = opened_above_standard(
          [&] { return ::socket(addresses[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
      if (fd < 0) continue;
      // Each write goes at once, as libgrpc++'s own sockets do.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addresses[i]), lengths[i]) == 0 || errno == EINPROGRESS) {
        from = i + 1;
        return fd;
      }
      ::close(fd);
    }
    return -1;
  }

  // A side's descriptor in the poll: left out once it hung up and nothing is
  // asked of it (a hung-up descriptor is always ready).
  static pollfd entry(int fd, short events, bool gone) { return {gone && events == 0 ? -1 : fd, events, 0}; }

  void run() {
    std::list<Pair> pairs;
    std::vector<char> chunk(kReadChunk);
    std::vector<pollfd> fds;
    while (!stopping) {
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      int timeout = -1;
      const auto now = steady_clock::now();
      for (auto& p : pairs) {
        short lib_ev = p.up.may_read() ? POLLIN : 0;
        if (p.down.may_write()) lib_ev |= POLLOUT;
        short peer_ev = p.connecting || p.up.may_write() ? POLLOUT : 0;
        if (!p.connecting && p.down.may_read()) peer_ev |= POLLIN;
        fds.push_back(entry(p.lib, lib_ev, p.lib_gone));
        fds.push_back(entry(p.peer, peer_ev, p.peer_gone));
        if (p.drain_until) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*p.drain_until - now).count();
          const int ms = static_cast<int>(std::max<long long>(left, 0));
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (stopping) break;
      if (fds[1].revents & POLLIN) accept_one(pairs);
      std::size_t i = 2;
      for (auto it = pairs.begin(); it != pairs.end(); i += 2) {
        if (i + 1 >= fds.size()) break;  // accepted this round
        if (!serve(*it, fds[i].revents, fds[i + 1].revents, chunk))
          it = pairs.erase(it);
        else
          ++it;
      }
    }
  }

  void accept_one(std::list<Pair>& pairs) {
    const int fd =
        opened_above_standard([&] { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid()) {
      ::close(fd);
      return;
    }
    auto& p = pairs.emplace_back(bounds);
    p.lib = fd;
    p.peer = connect_peer(p.next_address);
    if (p.peer < 0) pairs.pop_back();
  }

  // One round for a pair; false once it is over.
  bool serve(Pair& p, short lib_rev, short peer_rev, std::vector<char>& chunk) {
    constexpr short kHungUp = POLLHUP | POLLERR | POLLNVAL;
    if (lib_rev & kHungUp) p.lib_gone = p.down.dead = true;
    if (p.connecting && p.lib_gone) return false;  // libgrpc++ gave up on this connection
    if (p.connecting) {
      if (peer_rev) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(p.peer, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          // The next address the host has, as libgrpc++ would try it.
          ::close(p.peer);
          p.peer = connect_peer(p.next_address);
          if (p.peer < 0) return false;
        } else {
          p.connecting = false;
        }
      }
      peer_rev = 0;
    }
    if (peer_rev & kHungUp) p.peer_gone = p.up.dead = true;

    if ((lib_rev & (POLLIN | kHungUp)) && p.up.may_read()) {
      const ssize_t n = read_some(p.lib, chunk);
      if (n < 0) {
        p.up.ended = true;
        if (p.connecting) return false;
      } else if (n > 0 && !p.up.dead) {
        p.lib_frames.feed(chunk.data(), static_cast<std::size_t>(n), p.frames);
        p.up.buf.append(chunk.data(), static_cast<std::size_t>(n));
      }
    }
    if ((peer_rev & (POLLIN | kHungUp)) && p.down.may_read()) {
      const ssize_t n = read_some(p.peer, chunk);
      if (n < 0) {
        p.down.ended = true;
      } else if (n > 0 && !p.down.dead) {
        Refusal r;
        if (!p.frames.feed(chunk.data(), static_cast<std::size_t>(n), p.down.buf, r)) {
          std::lock_guard lock(m);
          if (r.what != Refused::None) refusal = r;
          return false;  // noted before the connection ends
        }
      }
    }
    if (!p.connecting && p.up.may_write() && !flush(p.peer, p.up)) p.up.dead = true;
    if (p.down.may_write() && !flush(p.lib, p.down)) p.down.dead = true;
    for (Way* w : {&p.up, &p.down}) {
      if (w->dead) std::string().swap(w->buf), w->off = 0;
      if (w->done() && !w->shut && !w->dead) {
        (void)::shutdown(w == &p.up ? p.peer : p.lib, SHUT_WR);  // the end, after what came before it
        w->shut = true;
      }
    }
    if (p.up.done() && p.down.done()) return false;
    const bool ending = p.up.ended || p.up.dead || p.down.ended || p.down.dead;
    if (ending && !p.drain_until) p.drain_until = steady_clock::now() + kDrainWithin;
    return !p.drain_until || steady_clock::now() < *p.drain_until;
  }
};

ReplyRelay::ReplyRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReplyRelay::~ReplyRelay() {
  state_->stopping = true;
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

const std::string& ReplyRelay::target() const { return state_->target; }

Refusal ReplyRelay::take_refusal() {
  std::lock_guard lock(state_->m);
  return std::exchange(state_->refusal, Refusal{});
}

QELMResult<std::unique_ptr<ReplyRelay>> ReplyRelay::start(const std::string& host, std::uint16_t port, Bounds bounds) {
  auto s = std::make_unique<State>();
  s->bounds = bounds;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return fail(QELMError::other("cannot resolve the host"));
  for (auto* a = found; a; a = a->ai_next) {
    sockaddr_storage st{};
    std::memcpy(&st, a->ai_addr, a->ai_addrlen);
    s->addresses.push_back(st);
    s->lengths.push_back(a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  s->wake = opened_above_standard([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  s->listener = opened_above_standard([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
  if (s->wake < 0 || s->listener < 0) return fail(QELMError::other("relay: " + ErrorText::system_message(errno)));
  // An abstract name the kernel chooses.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (::bind(s->listener, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) != 0 ||
      ::listen(s->listener, 16) != 0)
    return fail(QELMError::other("relay: " + ErrorText::system_message(errno)));
  socklen_t len = sizeof addr;
  if (::getsockname(s->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len <= sizeof(sa_family_t) + 1)
    return fail(QELMError::other("relay: " + ErrorText::system_message(errno)));
  s->target = "unix-abstract:" + std::string(addr.sun_path + 1, len - sizeof(sa_family_t) - 1);
  auto* raw = s.get();
  try {
    s->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(QELMError::other("relay: " + ErrorText::code_message(e.code())));
  }
  return std::unique_ptr<ReplyRelay>(new ReplyRelay(std::move(s)));
}

}  // namespace qelm::grpc_relay
