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

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qelm::grpc_relay {

namespace {

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
constexpr std::size_t kFrameHead = 9;
// What waits for libgrpc++ to read before the peer is read again (a header
// block may add up to its bound).
constexpr std::size_t kPendingMax = 262144;
constexpr std::size_t kReadChunk = 65536;

void put_frame_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  const char head[kFrameHead] = {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(head, kFrameHead);
}

// The peer's side of one connection: its frames as they come, handed on to
// libgrpc++ in `out`.
class PeerFrames {
 public:
  explicit PeerFrames(Bounds b) : bounds_(b) {}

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
      if (left_ == 0) end_frame(out);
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

  // False for a frame other than CONTINUATION inside a header block (a
  // broken connection, as libgrpc++ would take it).
  bool begin_frame(std::string& out) {
    const auto* h = head_;
    length_ = left_ = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    type_ = h[3], flags_ = h[4];
    stream_ = ((std::uint32_t{h[5]} & 0x7F) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
    if (in_block_ && type_ != kContinuation) return false;
    read_ = 0;
    data_end_ = (flags_ & kPadded) ? 0 : length_;
    if (type_ == kHeaders) in_block_ = true, block_.clear(), block_flags_ = flags_, block_stream_ = stream_;
    if (!block_frame()) out.append(reinterpret_cast<const char*>(head_), kFrameHead);
    if (type_ == kRstStream) messages_.erase(stream_);
    if (left_ == 0) end_frame(out);
    return true;
  }

  bool payload(const char* p, std::size_t n, std::string& out, Refusal& refusal) {
    if (block_frame()) {
      block_.append(p, n);
      if (block_.size() <= bounds_.header_block) return true;
      refusal = {Refused::Metadata, 0};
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
    if (i >= end) return true;
    auto& m = messages_[stream_];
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

  void end_frame(std::string& out) {
    head_have_ = 0;
    if (type_ == kData && (flags_ & kEndStream)) messages_.erase(stream_);
    if (!block_frame()) return;
    if (type_ == kHeaders && (flags_ & kPadded) && !block_.empty()) {
      // The padding goes: the pad length first, the pad bytes last.
      const std::size_t pad = static_cast<unsigned char>(block_[0]);
      block_ = block_.size() > pad + 1 ? block_.substr(1, block_.size() - 1 - pad) : std::string();
      block_flags_ &= static_cast<std::uint8_t>(~kPadded);
    }
    if (!(flags_ & kEndHeaders)) return;
    put_frame_head(out, block_.size(), kHeaders, block_flags_ | kEndHeaders, block_stream_);
    out += block_;
    if (block_flags_ & kEndStream) messages_.erase(block_stream_);
    in_block_ = false;
    std::string().swap(block_);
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
  std::map<std::uint32_t, Message> messages_;
};

struct Pair {
  int lib = -1, peer = -1;
  bool connecting = true;
  std::size_t next_address = 0;  // of the host's, to try should this one fail
  bool peer_done = false;        // the peer ended: what is pending goes, then the pair
  std::string to_lib, to_peer;
  std::size_t to_lib_off = 0, to_peer_off = 0;
  PeerFrames frames;
  explicit Pair(Bounds b) : frames(b) {}
  ~Pair() {
    if (lib >= 0) ::close(lib);
    if (peer >= 0) ::close(peer);
  }
};

// Writes what it can; false on an error.
bool flush(int fd, std::string& buf, std::size_t& off) {
  while (off < buf.size()) {
    const ssize_t n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    off += static_cast<std::size_t>(n);
  }
  buf.clear(), off = 0;
  return true;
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
      const int fd = ::socket(addresses[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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

  void run() {
    std::list<Pair> pairs;
    std::vector<char> chunk(kReadChunk);
    std::vector<pollfd> fds;
    while (!stopping) {
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (auto& p : pairs) {
        short lib_ev = p.to_lib.empty() ? 0 : POLLOUT;
        if (!p.connecting && p.to_peer.size() < kPendingMax) lib_ev |= POLLIN;
        short peer_ev = p.connecting || !p.to_peer.empty() ? POLLOUT : 0;
        if (!p.connecting && !p.peer_done && p.to_lib.size() < kPendingMax) peer_ev |= POLLIN;
        fds.push_back({p.lib, lib_ev, 0});
        fds.push_back({p.peer, peer_ev, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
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
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    if (p.connecting) {
      if (!peer_rev) return true;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(p.peer, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        // The next address the host has, as libgrpc++ would try it.
        ::close(p.peer);
        p.peer = connect_peer(p.next_address);
        return p.peer >= 0;
      }
      p.connecting = false;
    }
    if (lib_rev & POLLIN) {
      const ssize_t n = ::recv(p.lib, chunk.data(), chunk.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) p.to_peer.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (lib_rev & (POLLERR | POLLHUP | POLLNVAL)) {
      return false;
    }
    if (peer_rev & POLLIN) {
      const ssize_t n = ::recv(p.peer, chunk.data(), chunk.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        p.peer_done = true;
      } else if (n > 0) {
        Refusal r;
        if (!p.frames.feed(chunk.data(), static_cast<std::size_t>(n), p.to_lib, r)) {
          std::lock_guard lock(m);
          if (r.what != Refused::None) refusal = r;
          return false;  // noted before the connection ends
        }
      }
    } else if (peer_rev & (POLLERR | POLLHUP | POLLNVAL)) {
      p.peer_done = true;
    }
    if (!flush(p.peer, p.to_peer, p.to_peer_off)) return false;
    if (!flush(p.lib, p.to_lib, p.to_lib_off)) return false;
    return !(p.peer_done && p.to_lib.empty());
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
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
