#pragma once
// Corked: the layer under a WebSocket stream (server and client, plain and
// TLS) that lets the frames a writer writes while draining its queue leave
// together. What is written goes to a buffer that leaves with one write to
// the next layer once the writer uncorks (its queue is empty) or the buffer
// passes kHigh. Every write past kHigh, whoever makes it (the writer's
// frames, the WebSocket layer's control frames and close), completes only
// once the buffer before it is on its way: a peer that stops reading holds
// every writer, so the bytes held for a connection stay under about
// 2 * kHigh plus one write of each writer. The peer's pings can be taken out
// of what is read (take_pings), so that the reads go on meanwhile. A
// large write into an empty buffer goes to the next layer as it is. Used from
// one strand or thread only. Pulls in Asio and Beast: include it from implementation files.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelm {

template <class Next>
class Corked {
 public:
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t kHigh = 64 * 1024;
  static constexpr std::size_t kKeep = 8 * 1024;  // room a buffer keeps between bursts
  // A write of fewer bytes is copied into the buffer whole: never split,
  // whatever is written before or after it.
  static constexpr std::size_t kWhole = kHigh / 4;

  template <class... Args>
  explicit Corked(Args&&... args) : next_(std::forward<Args>(args)...) {}
  ~Corked() { *alive_ = false; }
  Corked(const Corked&) = delete;
  Corked& operator=(const Corked&) = delete;
  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, alive = std::shared_ptr<bool>(), into = boost::asio::mutable_buffer(), filtering = false](
            auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!alive) {
            alive = alive_;
            reading_ = true;
            pings_.release();  // the layer above read on: it took every frame before them
            if (!pings_.on_ping || (!pings_.on && pings_.held_size == 0))
              return next_.async_read_some(buffers, std::move(self));
            into = first_of(buffers);
            filtering = into.size() > pings_.held_size;
            if (filtering) return read_after_held(into, std::move(self));
            // No room past the held bytes: they go up as they are, and pings with them from here on.
            pings_.on = false;
            n = pings_.give_held(into);
            return boost::asio::post(next_.get_executor(),
                                     boost::beast::bind_front_handler(std::move(self), boost::system::error_code{}, n));
          }
          if (*alive && filtering) {
            n = pings_.filter(static_cast<std::uint8_t*>(into.data()), pings_.held_size + n);
            // Only a ping, or a header not yet whole: the layer above waits for more.
            if (n == 0 && !ec) return read_after_held(into, std::move(self));
          }
          auto live = std::move(alive);  // the operation's state ends with complete()
          if (*live) {
            note(ec);
            reading_ = false;
            ++reads_;
          }
          self.complete(ec, n);
          // The layer above has read on, delivered, or stopped to wait for a write.
          if (*live && !reading_ && !ec && on_read_stop_) on_read_stop_();
        },
        token, next_);
  }

  // The peer's pings are taken out of what the layer above reads, from the
  // first frame on, and told to `on_ping` with their payload (one behind
  // other bytes of the same read once the layer above reads on: it took
  // the frames before it): a read never waits for a write to answer one;
  // the caller sends the answers
  // (next_pong) after the write in progress. Past kMaxPongs answers not yet
  // taken, the newest ping's payload replaces the last waiting answer's
  // (RFC 6455 5.5.3): the pongs keep their order and the last ping is
  // answered. `masked`: the peer masks its frames (it is a client);
  // `after_headers`: its frames follow the HTTP headers read through here.
  // Ends at the peer's close and at any frame the layer above refuses: what
  // follows is its own.
  static constexpr std::size_t kMaxPongs = 64;
  void take_pings(bool masked, bool after_headers, std::function<void(std::string_view)> on_ping) {
    pings_.masked = masked;
    pings_.on = true;
    pings_.headers = after_headers;
    pings_.on_ping = std::move(on_ping);
  }
  // The payload of the oldest ping taken out and not yet answered.
  std::optional<std::string> next_pong() {
    if (pings_.answers.empty()) return std::nullopt;
    auto payload = std::move(pings_.answers.front());
    pings_.answers.pop_front();
    return payload;
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { write(b, Handler(std::move(handler))); }, token, buffers);
  }

  // Bytes taken by writes so far, and bytes the next layer has written;
  // `on_sent` runs after each write to the next layer completes (its bytes
  // counted in sent()), once the buffer has gone on: writing() tells
  // whether a write to the next layer is still on its way.
  std::uint64_t taken() const noexcept { return taken_; }
  std::uint64_t sent() const noexcept { return sent_; }
  bool writing() const noexcept { return flushing_; }
  // Reads completed so far, and whether one is on its way. `on_read_stop`
  // runs when a read completed and the layer above made no other: it has
  // a whole message, or waits for the write lock to answer a frame (the
  // close that refuses a frame, a pong when pings are not taken out), which
  // a writer blocked on a peer that stopped reading holds for as long as it
  // is blocked.
  std::uint64_t reads() const noexcept { return reads_; }
  bool reading() const noexcept { return reading_; }
  void on_read_stop(std::function<void()> fn) { on_read_stop_ = std::move(fn); }
  void on_sent(std::function<void()> fn) { on_sent_ = std::move(fn); }
  // The error the first failed read or write of the next layer completed
  // with; a reset wins over the transport's end or a broken pipe, and an end
  // over a broken pipe, whichever completed first: the system tells a reset
  // to one call only (the others see an end or a broken pipe), and a reset
  // after the peer's end as a broken pipe. A TLS close_notify wins over all:
  // it came before any reset.
  boost::system::error_code first_error() const noexcept { return first_error_; }

  // While corked, writes wait in the buffer for uncork() (or kHigh).
  void cork() noexcept { corked_ = true; }
  void uncork() {
    corked_ = false;
    flush();
  }

  // Sends what the buffer holds without waiting, as far as the socket takes
  // it. Only over a plain socket: nothing here encrypts.
  void flush_now() requires requires(Next& n) { n.socket(); }
  {
    if (flushing_ || pending_.empty()) return;
    boost::system::error_code ec;
    next_.socket().non_blocking(true, ec);
    (void)next_.socket().write_some(boost::asio::buffer(pending_), ec);
    pending_.clear();
  }

  // Uncorks, and once what the buffer holds has gone to the next layer (or
  // a write of it failed) runs `then` on the next layer's executor: a
  // connection that ends this way writes out every frame it took, and no
  // write of ours is still on its way when it closes.
  template <class Then>
  void after_drain(Then&& then) {
    corked_ = false;
    drain_.emplace([alive = alive_, t = std::forward<Then>(then)]() mutable {
      if (*alive) std::move(t)();
    });
    flush();
    settle();
  }

  // after_drain, then the next layer's teardown (a TLS layer writes its own
  // close then).
  template <class Handler>
  void async_teardown_after_drain(boost::beast::role_type role, Handler&& handler) {
    after_drain([this, role, h = std::forward<Handler>(handler)]() mutable {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, next_, std::move(h));
    });
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Drained = boost::asio::any_completion_handler<void()>;

  // The frames the peer sends, as far as finding its pings needs: each
  // frame's header, then its payload passed up, or a ping's taken out.
  struct Pings {
    std::function<void(std::string_view)> on_ping;
    std::deque<std::string> answers;  // the payloads of the pings taken out, to answer
    // Pings behind bytes passed up in the same read: a frame there the layer
    // above refuses ends the reading before them, so they wait for its next read.
    std::deque<std::string> later;
    bool masked = false;
    bool on = false;
    bool headers = false;       // the HTTP headers are not yet over
    int line_ends = 0;          // of "\r\n\r\n", the bytes seen so far
    std::uint64_t pass = 0;     // payload bytes of the current frame still to pass up
    std::size_t ping_left = 0;  // payload bytes of the current ping still to take
    std::uint8_t key[4] = {};   // the current ping's mask key
    std::size_t key_at = 0;
    std::string payload;         // the current ping's
    std::uint8_t held[14] = {};  // a header not yet whole
    std::size_t held_size = 0;

    // Each ping is told to on_ping; those behind bytes passed up are as
    // many as one read of the layer above holds.
    void taken(bool behind) {
      if (behind) return later.push_back(std::move(payload));
      on_ping(keep(std::move(payload)));
    }
    void release() {
      while (!later.empty()) {
        auto p = std::move(later.front());
        later.pop_front();
        on_ping(keep(std::move(p)));
      }
    }
    // A ping's answer waits; past kMaxPongs it replaces the last one waiting.
    const std::string& keep(std::string p) {
      if (answers.size() < kMaxPongs)
        answers.push_back(std::move(p));
      else
        answers.back() = std::move(p);
      return answers.back();
    }
    std::size_t give_held(boost::asio::mutable_buffer into) {
      const std::size_t n = std::min(into.size(), held_size);
      std::memcpy(into.data(), held, n);
      std::memmove(held, held + n, held_size - n);
      held_size -= n;
      return n;
    }
    // [p, p + size) holds the held bytes, then the bytes just read; the bytes
    // for the layer above are moved to its front, and their count returned.
    std::size_t filter(std::uint8_t* p, std::size_t size) {
      held_size = 0;
      std::size_t in = 0, out = 0;
      const auto up = [&](std::size_t k) {
        if (out != in) std::memmove(p + out, p + in, k);
        in += k, out += k;
      };
      while (in < size && headers) {
        const std::uint8_t c = p[in];
        line_ends = c == (line_ends % 2 == 0 ? '\r' : '\n') ? line_ends + 1 : c == '\r' ? 1 : 0;
        headers = line_ends < 4;
        up(1);
      }
      while (in < size) {
        if (pass > 0) {
          const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(pass, size - in));
          pass -= k;
          up(k);
          continue;
        }
        if (ping_left > 0) {
          const std::size_t k = std::min(ping_left, size - in);
          for (std::size_t i = 0; i < k; ++i)
            payload.push_back(static_cast<char>(p[in + i] ^ (masked ? key[key_at++ % 4] : 0)));
          in += k;
          ping_left -= k;
          if (ping_left == 0) taken(out > 0);
          continue;
        }
        if (!on) {
          up(size - in);
          break;
        }
        const std::size_t avail = size - in;
        std::size_t header = 2;
        if (avail >= 2) {
          const int len = p[in + 1] & 0x7f;
          header += (len == 126 ? 2 : len == 127 ? 8 : 0) + ((p[in + 1] & 0x80) ? 4 : 0);
        }
        if (avail < header) {  // whole once more comes
          std::memcpy(held, p + in, avail);
          held_size = avail;
          break;
        }
        const int b0 = p[in], b1 = p[in + 1], op = b0 & 0x0f, len = b1 & 0x7f;
        const bool fin = (b0 & 0x80) != 0, rsv = (b0 & 0x70) != 0, mask = (b1 & 0x80) != 0;
        if (op == 0x9 && fin && !rsv && len <= 125 && mask == masked) {
          if (mask) std::memcpy(key, p + in + 2, 4);
          key_at = 0;
          payload.clear();
          ping_left = static_cast<std::size_t>(len);
          in += header;
          if (len == 0) taken(out > 0);
          continue;
        }
        std::uint64_t size_of = static_cast<std::uint64_t>(len);
        if (len >= 126) {
          size_of = 0;
          for (std::size_t i = 0; i < (len == 126 ? 2u : 8u); ++i) size_of = (size_of << 8) | p[in + 2 + i];
        }
        const bool control = op >= 0x8;
        if (op == 0x8 || rsv || (op > 0x2 && op != 0x9 && op != 0xa) || (control && (!fin || len > 125)) ||
            mask != masked)
          on = false;
        pass = size_of;
        up(header);
      }
      return out;
    }
  };

  template <class Buffers>
  static boost::asio::mutable_buffer first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }
  // The held bytes first, then what the next layer reads behind them.
  template <class Self>
  void read_after_held(boost::asio::mutable_buffer into, Self&& self) {
    std::memcpy(into.data(), pings_.held, pings_.held_size);
    next_.async_read_some(into + pings_.held_size, std::forward<Self>(self));
  }

  template <class Buffers>
  void write(const Buffers& buffers, Handler handler) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (failed_) return complete(std::move(handler), failed_, 0);
    taken_ += n;
    if (pending_.empty() && !flushing_ && n >= kWhole) {
      flushing_ = true;
      next_.async_write_some(buffers, [this, alive = alive_, h = std::move(handler)](boost::system::error_code ec,
                                                                                     std::size_t written) mutable {
        if (!*alive) return;  // the connection went first, and its handler with it
        flushing_ = false;
        note(ec);
        if (ec) failed_ = ec;
        sent_ += written;
        complete(std::move(h), ec, written);
        if (!failed_) flush();
        if (failed_) release_held();  // no flush will: the writes held behind this one fail with it
        settle();
        if (on_sent_) on_sent_();
      });
      return;
    }
    const auto at = pending_.size();
    pending_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, n), buffers);
    if (pending_.size() >= kHigh) {
      held_.emplace_back(std::move(handler), n);
      flush();
      return;
    }
    complete(std::move(handler), {}, n);
    if (!corked_ || pending_.size() >= kHigh) flush();
  }

  void flush() {
    if (flushing_ || pending_.empty() || failed_) return;
    flushing_ = true;
    inflight_.swap(pending_);
    boost::asio::async_write(next_, boost::asio::buffer(inflight_),
                             [this, alive = alive_](boost::system::error_code ec, std::size_t written) {
                               if (!*alive) return;  // the connection went first (an aborted write)
                               flushing_ = false;
                               note(ec);
                               sent_ += written;
                               inflight_.clear();
                               if (inflight_.capacity() > kKeep)
                                 std::vector<std::uint8_t>().swap(inflight_);  // a burst's room goes back
                               if (ec) failed_ = ec;
                               if (!failed_ && (!corked_ || pending_.size() >= kHigh || !held_.empty())) flush();
                               release_held();
                               settle();
                               if (on_sent_) on_sent_();
                             });
  }

  // The writes held past kHigh complete: their bytes are on their way, or
  // the write failed. A held handler may keep its writer (and this) alive.
  void release_held() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& [h, size] : held) complete(std::move(h), failed_, failed_ ? 0 : size);
  }

  void note(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (!kPlain && ec == error::eof) {  // a TLS close_notify came before any reset
      first_error_ = ec;
      return;
    }
    if (!ec || first_error_ == error::connection_reset || (!kPlain && first_error_ == error::eof)) return;
    const bool ended = ec == boost::asio::ssl::error::stream_truncated || (kPlain && ec == error::eof);
    if (!first_error_ ||
        (ec == error::connection_reset && (ended_by_transport() || first_error_ == error::broken_pipe)) ||
        (ended && first_error_ == error::broken_pipe))
      first_error_ = ec;
  }
  bool ended_by_transport() const noexcept {
    return first_error_ == boost::asio::ssl::error::stream_truncated ||
           (kPlain && first_error_ == boost::asio::error::eof);
  }
  // A plain socket's end is the transport's; over TLS it is the peer's close_notify.
  static constexpr bool kPlain = requires(Next & n) { n.socket(); };

  // A teardown waiting for the buffer goes on once nothing is on its way.
  void settle() {
    if (!drain_ || flushing_ || (!pending_.empty() && !failed_)) return;
    Drained go(std::move(*drain_));
    drain_.reset();
    boost::asio::post(next_.get_executor(), std::move(go));
  }

  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    boost::asio::post(next_.get_executor(), [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  Next next_;
  std::vector<std::uint8_t> pending_, inflight_;
  std::vector<std::pair<Handler, std::size_t>> held_;  // the writes past kHigh, and their sizes
  std::uint64_t taken_ = 0, sent_ = 0;
  std::function<void()> on_sent_, on_read_stop_;
  std::uint64_t reads_ = 0;
  bool reading_ = false;
  Pings pings_;
  std::optional<Drained> drain_;  // a teardown waiting for the buffer
  boost::system::error_code failed_, first_error_;
  // A write's completion may come after the connection's end: it looks here
  // first, since it does not keep the connection.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool corked_ = false;
  bool flushing_ = false;
};

// Found by argument-dependent lookup from Beast's close and fail paths.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Corked<Next>& stream, Handler&& handler) {
  stream.async_teardown_after_drain(role, std::forward<Handler>(handler));
}

}  // namespace qelm
