#include "ws/client/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "core/standard_descriptors.hpp"
#include "net/tls_error.hpp"
#include "ws/mod/corked.hpp"
#include "ws/mod/ws_error.hpp"

namespace qelm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kNotConnected = "Not connected to WebSocket server";
// A limit in seconds as a clock can hold it: past about three years, none.
std::chrono::seconds seconds_of(std::uint64_t s) {
  return std::chrono::seconds(std::min<std::uint64_t>(s, 100'000'000));
}
// A close handshake, whoever starts it, is bounded by connect_timeout; by
// the default when connect_timeout is 0, which leaves only connecting unbounded.
std::chrono::seconds close_limit(const QELMWSClientConfig& config) {
  return seconds_of(config.connect_timeout > 0 ? config.connect_timeout : QELMWSClientConfig{}.connect_timeout);
}
constexpr std::string_view kConnectFailed = "Failed to connect to WebSocket server: ";
constexpr std::string_view kSendFailed = "Failed to send message: ";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Target {
  bool tls = false;
  std::string host;         // as resolved (IPv6 without brackets)
  std::string port;         // decimal
  std::string host_header;  // host, brackets for IPv6, ":port" when not the scheme's default
  std::string path;         // path and query
};

QELMResult<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(WSError::connection("Invalid WebSocket URL: " + ErrorText::code_message(parsed.error())));
  const auto& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return fail(WSError::connection(
        ErrorText::format("{}unsupported URL scheme \"{}\"", Words(kConnectFailed), PeerText(scheme))));
  }
  const bool ipv6 = u.host_type() == boost::urls::host_type::ipv6;
  t.host = ipv6 ? u.host_ipv6_address().to_string() : std::string(u.host_address());
  if (t.host.empty()) return fail(WSError::connection(kConnectFailed + ErrorText("the URL names no host")));
  const std::uint16_t fallback = t.tls ? 443 : 80;
  const std::uint16_t port = u.has_port() && !u.port().empty() ? u.port_number() : fallback;
  t.port = std::to_string(port);
  t.host_header = ipv6 ? "[" + t.host + "]" : t.host;
  if (port != fallback) t.host_header += ":" + t.port;
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// One result handed from the connection's thread to a waiting caller; the
// caller spins briefly before it sleeps, as most writes finish within that.
template <class T>
class Handoff {
 public:
  void set(T value) {
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    ready_.notify_one();
  }
  T take() {
    for (int i = 0; i < 4000 && !ready_.load(std::memory_order_acquire); ++i) spin_pause();
    ready_.wait(false, std::memory_order_acquire);
    return std::move(*value_);
  }

 private:
  static void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

// The layer under a client's WebSocket stream. The WebSocket layer tears the
// connection down only once it has sent its close frame, for whatever cause
// (the peer's close, a protocol error, our own close): the connection learns
// of it here, before the peer has answered or let go of the socket.
// Once what the client wrote before is out (or failed), it learns that too.
template <class Base>
class Watched : public Base {
 public:
  using Base::Base;
  std::function<void()> on_teardown;
  std::function<void()> on_drained;
};

template <class Base, class Handler>
void async_teardown(beast::role_type role, Watched<Base>& layer, Handler&& handler) {
  if (layer.on_teardown) layer.on_teardown();
  layer.after_drain([&layer, role, h = std::forward<Handler>(handler)]() mutable {
    if (layer.on_drained) layer.on_drained();
    using websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::move(h));
  });
}

// Counters shared by a client and its connections.
struct StatsCell {
  mutable std::mutex mutex;
  QELMWSClientStats stats;
  template <class F>
  void update(F&& fn) {
    std::lock_guard lock(mutex);
    fn(stats);
  }
  QELMWSClientStats get() const {
    std::lock_guard lock(mutex);
    return stats;
  }
};

// One live connection and the thread that drives it. All stream work runs on
// that one thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual QELMResult<void> open(const Target& target) = 0;
  // Queues one message for the connection's writer; returns once it is
  // written or the queue is below kHighWater (failing if the connection
  // ends first). An earlier write's failure is reported here.
  virtual QELMResult<void> write(std::span<const std::uint8_t> data, bool text) = 0;
  virtual void close_and_join() = 0;
  // Once the connection has ended by another cause than close(): what
  // send() had taken and the socket never got, reported once.
  virtual std::optional<WSError> take_loss() = 0;
  bool alive() const { return alive_.load(); }

 protected:
  std::atomic<bool> alive_{false};
};

// Bytes queued for writing above which a send waits for the writer, and
// below which a waiting send goes on.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kLowWater = kHighWater / 2;
constexpr std::string_view kClosedWhileSending = "connection closed";
// Why a connection ended, as a failed send says it: one text a cause.
constexpr std::string_view kPeerClosed = "the peer closed the connection";
constexpr std::string_view kPeerEnded = "the peer ended the connection";
constexpr std::string_view kPeerReset = "the peer reset the connection";
constexpr std::string_view kRefused = "the client refused a frame of the peer";

// The cause a transport error names; empty for others.
ErrorText cause_of(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return kPeerEnded;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return kPeerReset;
  return {};
}

// The bytes of a client's unfragmented frame of `size` payload bytes: the
// header, its length, the mask key and the payload.
constexpr std::uint64_t frame_size(std::uint64_t size) {
  return 2 + (size < 126 ? 0 : size <= 0xffff ? 2 : 8) + 4 + size;
}

struct Outgoing {
  std::vector<std::uint8_t> data;
  bool text = false;
  std::uint64_t seq = 0;
};

template <class Stream>
class ConnectionT final : public Connection {
  static constexpr bool kTls =
      std::is_same_v<Stream, websocket::stream<Watched<Corked<beast::ssl_stream<beast::tcp_stream>>>>>;

 public:
  ConnectionT(const QELMWSClientConfig& config, std::shared_ptr<StatsCell> stats, ssl::context* tls)
      : config_(config), stats_(std::move(stats)), guard_(asio::make_work_guard(ioc_)), heartbeat_(ioc_) {
    if constexpr (kTls)
      ws_.emplace(ioc_, *tls);
    else
      ws_.emplace(ioc_);
    ws_->next_layer().on_teardown = [this] { end(); };
    ws_->next_layer().on_drained = [this] {
      io_over_ = true;
      settle(true);
    };
    ws_->next_layer().on_sent([this] {
      count_sent();
      settle();
    });
    ws_->next_layer().on_read_stop([this] { watch_read_stop(); });
    // A ping is answered after the write in progress; the reads go on meanwhile.
    ws_->next_layer().take_pings(false, true, [this](std::string_view) {
      last_heard_ = steady_clock::now();
      asio::post(ioc_, [this] { control(); });
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ConnectionT() override { close_and_join(); }

  QELMResult<void> open(const Target& target) override {
    auto done = std::make_shared<Handoff<QELMResult<void>>>();
    asio::co_spawn(ioc_, do_open(target, done), asio::detached);
    return done->take();
  }

  QELMResult<void> write(std::span<const std::uint8_t> data, bool text) override {
    std::unique_lock lock(out_mutex_);
    if (failure_ || !alive_ || closing_out_ || settled_) {
      // Ended since the caller looked: a loss is told by this call too.
      const bool failed = failure_.has_value();
      lock.unlock();
      if (auto loss = take_loss()) return fail(std::move(*loss));
      if (!failed) return fail(WSError::connection(kNotConnected));
      lock.lock();
      return fail(WSError::connection(kSendFailed + cause_.value_or(*failure_)));
    }
    const std::uint64_t seq = ++next_seq_;
    ++taken_;  // taken back when this call fails
    out_.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), text, seq});
    out_bytes_ += data.size();
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ioc_, writer(), asio::detached);
    }
    if (out_bytes_ > kHighWater && !failure_ && !closing_out_) {
      // Woken once the queue is down to kLowWater, not for every message written.
      // A failure is told once its cause is known (settle).
      auto settled = [&] {
        return written_seq_ >= seq || closing_out_ || (failure_ ? settled_ : out_bytes_ <= kLowWater);
      };
      waiting_.push_back(seq);
      out_cv_.wait(lock, settled);
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), seq));
    }
    if (written_seq_ >= seq) return {};
    // A failing send takes its message back (taken_) as it leaves waiting_:
    // a loss counted meanwhile sees it once, among the failing ones.
    if (failure_) {
      --taken_;
      return fail(WSError::connection(kSendFailed + cause_.value_or(*failure_)));
    }
    if (closing_out_) {
      // Not written: it must not go out after the caller was told it failed.
      const auto it = std::find_if(out_.begin(), out_.end(), [&](const Outgoing& o) { return o.seq == seq; });
      if (it != out_.end()) {
        --taken_;
        out_bytes_ -= it->data.size();
        out_.erase(it);
        return fail(WSError::connection(kSendFailed + cause_.value_or(ErrorText(kClosedWhileSending))));
      }
      // Under way: the peer gets it unless its write fails, so the call tells
      // how that write ends (within the end's own bound).
      waiting_.push_back(seq);
      out_cv_.wait(lock, [&] { return written_seq_ >= seq || (failure_ && settled_); });
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), seq));
      if (written_seq_ < seq) {
        --taken_;
        return fail(WSError::connection(kSendFailed + cause_.value_or(*failure_)));
      }
    }
    return {};
  }

  std::optional<WSError> take_loss() override {
    std::unique_lock lock(out_mutex_);
    // The count is final once what was written before the end is out: at
    // once, or once the close's own bound has cut it; the wait is twice
    // that, past the bound. close() ends it.
    out_cv_.wait_for(lock, close_limit(config_) * 2, [&] { return settled_ || closed_by_caller_; });
    // A send still waiting whose message was not written fails: not taken.
    const auto failing = static_cast<std::uint64_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [&](std::uint64_t seq) { return seq > written_seq_; }));
    if (!settled_ || reported_ || !cause_ || cause_->view() == kClosedWhileSending || taken_ <= counted_ + failing)
      return std::nullopt;
    reported_ = true;
    return WSError::connection(ErrorText::format("{}{} of the messages sent before were not written: {}",
                                                 Words(kSendFailed), taken_ - counted_ - failing, *cause_));
  }

  void close_and_join() override {
    if (!thread_.joinable()) return;
    {
      // A send waiting for room fails now, whatever the writer does.
      std::lock_guard lock(out_mutex_);
      closing_out_ = true;
      closed_by_caller_ = true;
      // An end the peer or a limit made first keeps its cause, found at settle.
      if (!cause_ && alive_) cause_ = ErrorText(kClosedWhileSending);
    }
    out_cv_.notify_all();
    auto done = std::make_shared<Handoff<bool>>();
    asio::co_spawn(ioc_, do_close(done), asio::detached);
    done->take();
    guard_.reset();
    ioc_.stop();
    thread_.join();
    // The socket is closed: what is still queued completes here, with its
    // error (a write held for the buffer, the writer waiting for it), so no
    // handler is left to the io_context's end.
    ioc_.restart();
    ioc_.poll();
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(*ws_); }

  // A close frame was sent or received: the connection is over for its
  // callers at once, though its socket may stay until the peer lets go. A
  // send waiting for room fails; later ones find the client not connected.
  void end() {
    alive_ = false;
    {
      std::lock_guard lock(out_mutex_);
      closing_out_ = true;
      // Not the peer's close (control_callback) nor ours: a frame the client refused.
      if (!cause_) cause_ = ErrorText(kRefused);
    }
    out_cv_.notify_all();
  }

  // The first cause of the connection's end stays.
  void set_cause(ErrorText why) {
    std::lock_guard lock(out_mutex_);
    if (!cause_) cause_ = std::move(why);
  }

  ErrorText no_progress() const { return ErrorText::format("no progress for {} s", config_.heartbeat_timeout); }

  // Messages whose bytes (and everything written before them) the socket
  // has taken are counted sent.
  void count_sent() {
    const auto sent = ws_->next_layer().sent();
    std::uint64_t messages = 0, bytes = 0;
    while (!unsent_.empty() && unsent_.front().end <= sent) {
      ++messages;
      bytes += unsent_.front().size;
      unsent_.pop_front();
    }
    if (messages == 0) return;
    {
      std::lock_guard lock(out_mutex_);
      counted_ += messages;
    }
    stats_->update([messages, bytes](QELMWSClientStats& s) {
      s.total_messages_sent += messages;
      s.total_bytes_sent += bytes;
    });
  }

  void drop() {
    alive_ = false;
    heartbeat_.cancel();
    stall_.cancel();
    read_stop_.cancel();
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  asio::awaitable<void> do_open(Target target, std::shared_ptr<Handoff<QELMResult<void>>> done) {
    // The deadline's handler may outlive this frame: it touches only members.
    auto expired = std::make_shared<bool>(false);
    const bool& timed_out = *expired;
    asio::steady_timer deadline(ioc_);
    if (config_.connect_timeout > 0) {
      deadline.expires_after(seconds_of(config_.connect_timeout));
      deadline.async_wait([this, expired](boost::system::error_code ec) {
        if (ec) return;
        *expired = true;
        resolver_.cancel();
        lowest().close();
      });
    }
    auto failed = [&](const boost::system::error_code& ec) {
      deadline.cancel();
      lowest().close();
      ErrorText why =
          timed_out ? ErrorText::format("timed out after {} s", config_.connect_timeout) : ErrorText::code_message(ec);
      if constexpr (kTls) {
        if (!timed_out && ec.category() == asio::error::get_ssl_category() &&
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
          // A chain that verified was refused for its name (host_name_verification).
          const long result = SSL_get_verify_result(ws_->next_layer().next_layer().native_handle());
          auto fault = tls_fault_of_verify(result);
          if (!fault && (result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED)) fault = TlsFault::WrongHost;
          if (fault) why += ": " + tls_fault_hint(*fault, target.host, "ws://");
        }
      }
      done->set(fail(WSError::connection(kConnectFailed + why)));
    };
    keep_standard_descriptors();
    boost::system::error_code literal;
    const auto address = asio::ip::make_address(target.host, literal);
    if (!literal) {  // an address: no resolution
      const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(std::stoul(target.port)));
      auto [cec] = co_await lowest().async_connect(endpoint, kTuple);
      if (cec || timed_out) co_return failed(cec);
    } else {
      auto [rec, results] = co_await resolver_.async_resolve(target.host, target.port, kTuple);
      if (rec || timed_out) co_return failed(rec);
      auto [cec, endpoint] = co_await lowest().async_connect(results, kTuple);
      if (cec || timed_out) co_return failed(cec);
      (void)endpoint;
    }
    lowest().socket().set_option(tcp::no_delay(true));
    if constexpr (kTls) {
      auto& tls = ws_->next_layer().next_layer();
      if (!is_ip_literal(target.host)) SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
      tls.set_verify_callback(ssl::host_name_verification(target.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      if (hec || timed_out) co_return failed(hec);
    }
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      req.set(beast::http::field::connection, "Upgrade");
    }));
    ws_->read_message_max(config_.max_message_size);
    ws_->auto_fragment(false);
    auto [wec] = co_await ws_->async_handshake(target.host_header, target.path, kTuple);
    if (wec || timed_out) co_return failed(wec);
    deadline.cancel();
    last_heard_ = steady_clock::now();
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_heard_ = steady_clock::now();
      pinged_ = kind == websocket::frame_type::ping;
      if (kind != websocket::frame_type::close) return;
      if (!closing_) set_cause(kPeerClosed);
      end();
      // A close the peer began is bounded as the client's own: the peer has
      // the close's limit to let go of the socket.
      if (!closing_) {
        peer_close_deadline_.expires_after(close_limit(config_));
        peer_close_deadline_.async_wait([this](boost::system::error_code ec) {
          if (!ec) drop();
        });
      }
    });
    // After a close the peer has the close's limit to let go of the socket.
    ws_->set_option(websocket::stream_base::timeout{close_limit(config_), websocket::stream_base::none(), false});
    alive_ = true;
    const auto now = unix_now();
    stats_->update([now](QELMWSClientStats& s) {
      s.total_connections += 1;
      s.last_connected_at = now;
    });
    asio::co_spawn(ioc_, read_loop(), asio::detached);
    if (config_.heartbeat_interval > 0 || config_.heartbeat_timeout > 0)
      asio::co_spawn(ioc_, heartbeat_loop(), asio::detached);
    done->set({});
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    // Once close() has begun, the close reads the peer's reply itself. A read
    // begun then may find that reply already buffered: it waits for the
    // write lock the close holds, while the close waits for the read lock it
    // holds, and neither ends (the socket's end frees neither).
    while (!closing_) {
      auto [ec, n] = co_await ws_->async_read(buffer, kTuple);
      if (ec) {
        if (ec == websocket::error::message_too_big || ec == websocket::condition::protocol_violation)
          stats_->update([](QELMWSClientStats& s) { s.message_errors += 1; });
        // The transport's cause is told once every read and write is in (settle).
        if (cause_of(ec).empty() && ec != websocket::error::closed && ec != asio::error::operation_aborted)
          set_cause(ErrorText::code_message(ec));
        if (alive_) drop();
        break;
      }
      last_heard_ = steady_clock::now();
      buffer.consume(buffer.size());
      stats_->update([n](QELMWSClientStats& s) {
        s.total_messages_received += 1;
        s.total_bytes_received += n;
      });
    }
    reading_ = false;
    read_done_.cancel();
    peer_close_deadline_.cancel();
    io_over_ = true;
    settle();
  }

  // The count of what the socket took is final, and the loss with it, once
  // the connection's reads are over (or its teardown has drained the
  // buffer), the writer has stopped and no write is on its way to the
  // socket: settled here, on the connection's thread, at the first moment
  // all three hold. No send is taken after.
  // Once the teardown has drained the buffer nothing more reaches the
  // socket: a write of the writer then waits for the teardown, and fails.
  // The transport's cause is the one of the first failed system call on the
  // socket (Corked::first_error), known once every read and write is in.
  void settle(bool drained = false) {
    if (!io_over_ || ws_->next_layer().writing()) return;
    count_sent();
    {
      std::lock_guard lock(out_mutex_);
      if ((writing_ && !drained) || settled_) return;
      settled_ = true;
      if (const auto why = cause_of(ws_->next_layer().first_error()); !why.empty() && !cause_) cause_ = why;
    }
    out_cv_.notify_all();
  }

  asio::awaitable<void> heartbeat_loop() {
    const auto period =
        seconds_of(config_.heartbeat_interval > 0 ? config_.heartbeat_interval : config_.heartbeat_timeout);
    while (alive_) {
      heartbeat_.expires_after(period);
      auto [ec] = co_await heartbeat_.async_wait(kTuple);
      if (ec || !alive_) break;
      if (config_.heartbeat_timeout > 0 && steady_clock::now() - last_heard_ > seconds_of(config_.heartbeat_timeout)) {
        set_cause(no_progress());
        drop();
        break;
      }
      if (config_.heartbeat_interval > 0 && !closing_) {
        ping_due_ = true;
        control();
      }
    }
  }

  // The pongs, then the heartbeat's ping: one at a time, each after the
  // write in progress.
  void control() {
    if (controlling_ || !alive_ || closing_ || !ws_->is_open()) return;
    auto pong = ws_->next_layer().next_pong();
    if (!pong && !ping_due_) return;
    if (!pong) ping_due_ = false;
    controlling_ = true;
    auto done = [this](boost::system::error_code) {
      controlling_ = false;
      control();
    };
    if (pong)
      ws_->async_pong(websocket::ping_data(*pong), done);
    else
      ws_->async_ping({}, done);
  }

  // Writes the queued messages in order until the queue is empty or a write
  // fails, then sends them together; a failure stays for the next send to
  // report.
  asio::awaitable<void> writer() {
    Outgoing m;
    bool done_one = false;  // m was written
    for (;;) {
      bool wake = false;
      {
        std::unique_lock lock(out_mutex_);
        if (done_one) {  // one lock a message: the last one is counted here
          out_bytes_ -= m.data.size();
          written_seq_ = m.seq;
          wake = !waiting_.empty() &&
                 (out_bytes_ <= kLowWater || (closing_out_ && std::ranges::find(waiting_, m.seq) != waiting_.end()));
        }
        if (out_.empty() || failure_) {
          writing_ = false;
          lock.unlock();
          if (wake) out_cv_.notify_all();
          ws_->next_layer().uncork();  // outside the lock: this writes
          drained_.cancel();
          break;
        }
        m = std::move(out_.front());
        out_.pop_front();
      }
      if (wake) out_cv_.notify_all();
      write_started_ = steady_clock::now();
      in_write_ = true;
      ++writes_;
      if (config_.heartbeat_timeout > 0 && !stall_armed_) watch_stall(writes_);
      ws_->next_layer().cork();
      ws_->text(m.text);
      const auto before = ws_->next_layer().taken();
      auto [ec, n] = co_await ws_->async_write(asio::buffer(m.data), kTuple);
      in_write_ = false;
      // A write the connection's end failed after its frame went whole to
      // the layer below is in the stream as much as one that completed.
      const bool whole = !ec || ws_->next_layer().taken() - before >= frame_size(m.data.size());
      if (whole) {
        // Counted once the socket has it (count_sent).
        unsent_.push_back({ws_->next_layer().taken(), m.data.size()});
        count_sent();
      }
      if (ec || stalled_) {
        if (stalled_) set_cause(no_progress());
        if (alive_) drop();
        {
          std::lock_guard lock(out_mutex_);
          if (whole) written_seq_ = m.seq;  // in the stream: counted sent or lost, as the others
          ErrorText why = cause_ ? *cause_ : closing_ ? ErrorText(kClosedWhileSending) : ErrorText::code_message(ec);
          failure_ = std::move(why);
          out_.clear();
          out_bytes_ = 0;
          writing_ = false;
        }
        out_cv_.notify_all();
        drained_.cancel();
        break;
      }
      done_one = true;
    }
    settle();
  }

  // A read that stopped inside the WebSocket layer, not for a pong, waits
  // to refuse a frame of the peer: that ends the connection as a close
  // does, within the close's limit, however long a blocked write holds it.
  void watch_read_stop() {
    const bool ping = std::exchange(pinged_, false);
    if (ping || !alive_) return;
    read_stop_.expires_after(close_limit(config_));
    read_stop_.async_wait([this, reads = ws_->next_layer().reads()](boost::system::error_code ec) {
      if (ec || !alive_ || ws_->next_layer().reading() || ws_->next_layer().reads() != reads) return;
      stats_->update([](QELMWSClientStats& s) { s.message_errors += 1; });
      end();
      drop();
    });
  }

  // One deadline for the connection's writes, not one per write: a write
  // that has not finished heartbeat_timeout after it began ends the
  // connection. Armed by a write when none is armed; on expiry it ends the
  // connection, or moves on to the write then in progress, or rests.
  void watch_stall(std::uint64_t write) {
    stall_armed_ = true;
    stall_.expires_at(write_started_ + seconds_of(config_.heartbeat_timeout));
    stall_.async_wait([this, write](boost::system::error_code ec) {
      stall_armed_ = false;
      if (ec || !in_write_ || !alive_) return;
      if (writes_ != write) return watch_stall(writes_);
      stalled_ = true;
      drop();
    });
  }

  asio::awaitable<void> do_close(std::shared_ptr<Handoff<bool>> done) {
    if (alive_ && !closing_) {
      closing_ = true;
      asio::steady_timer deadline(ioc_);
      deadline.expires_after(close_limit(config_));
      deadline.async_wait([this](boost::system::error_code ec) {
        if (!ec) drop();
      });
      // What was queued before the close goes out first, within the same limit.
      bool busy;
      {
        std::lock_guard lock(out_mutex_);
        busy = writing_;
      }
      if (busy) {
        drained_.expires_at(asio::steady_timer::time_point::max());
        co_await drained_.async_wait(kTuple);
      }
      auto [ec] = co_await ws_->async_close(websocket::close_code::normal, kTuple);
      (void)ec;
      // The pending read sees the peer's close reply; wait for it to finish.
      if (reading_ && alive_) {
        read_done_.expires_at(asio::steady_timer::time_point::max());
        co_await read_done_.async_wait(kTuple);
      }
      deadline.cancel();
    }
    drop();
    done->set(true);
  }

  QELMWSClientConfig config_;
  std::shared_ptr<StatsCell> stats_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<Stream> ws_;
  asio::steady_timer heartbeat_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer read_done_{ioc_};
  asio::steady_timer peer_close_deadline_{ioc_};
  asio::steady_timer read_stop_{ioc_};  // bounds a read stopped to refuse a frame
  bool pinged_ = false;                 // the last control frame read was a ping
  bool ping_due_ = false;               // the heartbeat's ping waits to be sent
  bool controlling_ = false;            // a pong or ping is on its way (control)
  // Messages written to the stream, not yet taken by the socket: where
  // each ends in the stream's bytes, and its size.
  struct Unsent {
    std::uint64_t end;
    std::size_t size;
  };
  std::deque<Unsent> unsent_;
  steady_clock::time_point last_heard_{};
  bool closing_ = false;
  bool reading_ = true;
  asio::steady_timer drained_{ioc_};  // cancelled when the writer stops
  asio::steady_timer stall_{ioc_};    // bounds a write (watch_stall)
  steady_clock::time_point write_started_{};
  std::uint64_t writes_ = 0;  // writes begun
  bool in_write_ = false;
  bool stall_armed_ = false;
  bool stalled_ = false;
  // The outgoing queue, shared by the senders and the writer.
  std::mutex out_mutex_;
  std::condition_variable out_cv_;
  std::deque<Outgoing> out_;
  std::size_t out_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t written_seq_ = 0;
  std::vector<std::uint64_t> waiting_;  // the messages of the sends waiting for room
  bool writing_ = false;
  bool closing_out_ = false;
  bool closed_by_caller_ = false;  // close(): nothing waits for the count after it
  std::optional<ErrorText> failure_;
  std::optional<ErrorText> cause_;  // why the connection ended
  std::uint64_t taken_ = 0;         // messages send() returned for
  std::uint64_t counted_ = 0;       // messages the socket took
  bool io_over_ = false;            // the reads are over, or the teardown drained (connection's thread)
  bool settled_ = false;            // the counts are final (settle)
  bool reported_ = false;           // the loss was reported
  std::thread thread_;
};

// Frames the writer writes while draining its queue leave together (Corked),
// encrypted together over TLS.
using PlainStream = websocket::stream<Watched<Corked<beast::tcp_stream>>>;
using TlsStream = websocket::stream<Watched<Corked<beast::ssl_stream<beast::tcp_stream>>>>;

}  // namespace

struct QELMWSClient::Impl {
  std::string server_url;
  QELMWSClientConfig config;
  std::atomic<pid_t> owner{::getpid()};  // the process whose connection this is
  std::shared_ptr<StatsCell> stats = std::make_shared<StatsCell>();
  std::mutex connect_mutex;  // connect and close, one at a time
  std::shared_ptr<Connection> connection;
  std::unique_ptr<ssl::context> tls;

  std::shared_ptr<Connection> current() const {
    std::lock_guard lock(current_mutex);
    return connection;
  }
  void set_current(std::shared_ptr<Connection> c) {
    std::lock_guard lock(current_mutex);
    connection = std::move(c);
  }
  mutable std::mutex current_mutex;

  // Closes the current connection. A loss its end had left untold is told
  // by the next send, on whatever connection.
  void retire() {
    auto old = current();
    if (!old) return;
    set_current(nullptr);
    old->close_and_join();
    if (auto loss = old->take_loss()) {
      std::lock_guard lock(losses_mutex);
      losses.push_back(std::move(*loss));
      has_loss.store(true, std::memory_order_release);
    }
  }
  std::optional<WSError> take_carried_loss() {
    if (!has_loss.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(losses_mutex);
    if (losses.empty()) return std::nullopt;
    auto loss = std::move(losses.front());
    losses.pop_front();
    has_loss.store(!losses.empty(), std::memory_order_release);
    return loss;
  }
  std::mutex losses_mutex;
  std::deque<WSError> losses;
  std::atomic<bool> has_loss{false};

  // In a fork's child the connection is the parent's, and its thread does
  // not exist here: it is left as it stands, never written nor closed from
  // here (the parent's peer sees nothing of the child), and the next send
  // says so, once. Locks a thread of the parent held at the fork are made
  // anew. Called first by every public call.
  void own() {
    const pid_t pid = ::getpid();
    if (owner.load(std::memory_order_acquire) == pid) return;
    static std::mutex adopting;
    std::lock_guard lock(adopting);
    const pid_t parent = owner.load(std::memory_order_acquire);
    if (parent == pid) return;
    new (&connect_mutex) std::mutex;
    new (&current_mutex) std::mutex;
    new (&losses_mutex) std::mutex;
    const bool had = connection != nullptr;
    // Kept, never ended: their destructors would join threads and take locks of the parent's.
    if (had) new std::shared_ptr<Connection>(std::move(connection));
    (void)tls.release();
    auto fresh = std::make_shared<StatsCell>();
    fresh->stats = stats->stats;
    new std::shared_ptr<StatsCell>(std::move(stats));
    stats = std::move(fresh);
    losses.clear();  // the parent's to tell
    has_loss.store(false);
    if (had) {
      losses.push_back(WSError::connection(
          ErrorText::format("{}the connection belongs to process {}, which made it: connect() opens one here",
                            Words(kSendFailed), parent)));
      has_loss.store(true, std::memory_order_release);
    }
    owner.store(pid, std::memory_order_release);
  }
};

QELMWSClient::QELMWSClient(std::string server_url, QELMWSClientConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->server_url = std::move(server_url);
  impl_->config = config;
}

QELMWSClient::~QELMWSClient() { close(); }
QELMWSClient::QELMWSClient(QELMWSClient&&) noexcept = default;
QELMWSClient& QELMWSClient::operator=(QELMWSClient&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

const std::string& QELMWSClient::server_url() const { return impl_->server_url; }
const QELMWSClientConfig& QELMWSClient::config() const { return impl_->config; }

QELMResult<void> QELMWSClient::connect() {
  impl_->own();
  std::lock_guard lock(impl_->connect_mutex);
  if (auto c = impl_->current(); c && c->alive()) return {};
  auto target = parse_target(impl_->server_url);
  if (!target) return fail(target.error());
  impl_->retire();
  std::shared_ptr<Connection> c;
  if (target->tls) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The roots of every TLS client: default_ca_file(), no directory.
    const std::string roots = default_ca_file();
    boost::system::error_code ec;
    if (auto usable = check_ca_file(roots); !usable)
      return fail(WSError::connection(kConnectFailed + ErrorText("TLS set-up failed: ") + usable.error()));
    tls->load_verify_file(roots, ec);
    ERR_clear_error();
    if (ec)
      return fail(
          WSError::connection(kConnectFailed + ErrorText("TLS set-up failed: ") + tls_roots_unreadable_text(roots)));
    tls->set_verify_mode(ssl::verify_peer);
    impl_->tls = std::move(tls);
    c = std::make_shared<ConnectionT<TlsStream>>(impl_->config, impl_->stats, impl_->tls.get());
  } else {
    c = std::make_shared<ConnectionT<PlainStream>>(impl_->config, impl_->stats, nullptr);
  }
  auto opened = c->open(*target);
  if (!opened) {
    c->close_and_join();
    return opened;
  }
  impl_->set_current(std::move(c));
  return {};
}

namespace {
QELMResult<void> not_connected(const std::shared_ptr<Connection>& c) {
  if (c)
    if (auto loss = c->take_loss()) return fail(std::move(*loss));
  return fail(WSError::connection(kNotConnected));
}
}  // namespace

QELMResult<void> QELMWSClient::send(std::span<const std::uint8_t> data) const {
  impl_->own();
  if (auto loss = impl_->take_carried_loss()) return fail(std::move(*loss));
  auto c = impl_->current();
  if (!c || !c->alive()) return not_connected(c);
  return c->write(data, false);
}

QELMResult<void> QELMWSClient::send_text(std::string_view text) const {
  impl_->own();
  if (auto loss = impl_->take_carried_loss()) return fail(std::move(*loss));
  auto c = impl_->current();
  if (!c || !c->alive()) return not_connected(c);
  return c->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
}

void QELMWSClient::close() const {
  if (!impl_) return;
  impl_->own();
  std::lock_guard lock(impl_->connect_mutex);
  impl_->retire();
}

bool QELMWSClient::is_connected() const {
  impl_->own();
  auto c = impl_->current();
  return c && c->alive();
}

QELMWSClientStats QELMWSClient::get_stats() const {
  impl_->own();
  return impl_->stats->get();
}

}  // namespace qelm
