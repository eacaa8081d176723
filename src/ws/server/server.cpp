#include "ws/server/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/standard_descriptors.hpp"
#include "core/uuid.hpp"
#include "log/console_notice.hpp"
#include "net/accept_backoff.hpp"
#include "ws/mod/corked.hpp"
#include "ws/mod/session_manager.hpp"
#include "ws/mod/session_send.hpp"
#include "ws/mod/ws_error.hpp"

namespace qelm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Bytes = std::vector<std::uint8_t>;

std::uint64_t system_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// "a.b.c.d:port" or "[v6]:port"; nothing else.
QELMResult<tcp::endpoint> parse_socket_address(const std::string& text) {
  const auto invalid = [] { return fail(WSError::server("Invalid address: invalid socket address syntax")); };
  std::string host, port;
  boost::system::error_code ec;
  asio::ip::address address;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
    address = asio::ip::make_address_v6(text.substr(1, close - 1), ec);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return invalid();
    address = asio::ip::make_address_v4(text.substr(0, colon), ec);
    port = text.substr(colon + 1);
  }
  if (ec || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return invalid();
  const unsigned long number = std::stoul(port);
  if (number > 65535) return invalid();
  return tcp::endpoint(address, static_cast<std::uint16_t>(number));
}

std::string address_text(const tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

struct Gate;

// What the server shares with its tasks.
struct Shared {
  QELMWSServerConfig config;
  QELMWSServerOptions options;
  std::shared_ptr<QELMWSSessionManager> manager;
  std::atomic<bool> running{false};
  mutable std::mutex stats_mutex;
  QELMWSServerStats stats;
  // The running start's gate, for broadcasts: one hand-off wakes the writers.
  mutable std::mutex gate_mutex;
  std::shared_ptr<Gate> gate;
  // When the last broadcast began: one after an idle gap writes at once where it can.
  mutable std::atomic<std::chrono::steady_clock::rep> last_broadcast{0};

  template <class F>
  void count(F&& fn) {
    std::lock_guard lock(stats_mutex);
    fn(stats);
  }
  std::uint64_t now() const { return options.clock ? options.clock() : system_now(); }
};

// The server's transport: a tcp_stream whose WebSocket teardown closes the
// connection at once instead of waiting for the peer to finish, so failing a
// connection (RFC 6455 7.1.7) and ending a close handshake free it at once.
struct CloseAtOnce : beast::unlimited_rate_policy {};
using ServerStream = beast::basic_stream<tcp, asio::any_io_executor, CloseAtOnce>;

// The bytes of a frame from `at` on.
struct Tail {
  std::shared_ptr<const Bytes> data;
  std::size_t at = 0;
  asio::const_buffer bytes() const { return asio::buffer(data->data() + at, data->size() - at); }
};

// Lets a broadcast write a frame to the socket from its own thread while the
// connection's writer has nothing on its way (`quiet`, set on the strand).
// Every write of the strand's to the socket claims it first, under the same
// lock, and sends ahead of its own bytes the tail a broadcast left unsent.
struct Wire {
  std::mutex mutex;
  int fd = -1;  // -1 once the socket closes
  bool quiet = false;
  Tail tail;

  Tail claim() {
    std::lock_guard lock(mutex);
    quiet = false;
    return std::exchange(tail, {});
  }
  // The strand is about to write (its queue's next message).
  void busy() {
    std::lock_guard lock(mutex);
    quiet = false;
  }
  enum class Wrote : std::uint8_t { None, Whole, Part };
  // None when the writer is not quiet, its queue holds anything, or the
  // socket takes none of the frame; Part leaves the rest as the tail.
  Wrote write_now(const std::shared_ptr<const Bytes>& frame, const WSOutgoingQueue& queue) {
    std::lock_guard lock(mutex);
    if (!quiet || fd < 0 || queue.size() > 0) return Wrote::None;
    const ssize_t n = ::send(fd, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return Wrote::None;  // full or failed: the queue's path, where the writer meets the failure
    if (static_cast<std::size_t>(n) == frame->size()) return Wrote::Whole;
    quiet = false;
    tail = {frame, static_cast<std::size_t>(n)};
    return Wrote::Part;
  }
  void closing() {
    std::lock_guard lock(mutex);
    quiet = false;
    fd = -1;
  }
};

// The server's transport under Corked, its writes claiming the wire.
struct GatedStream : ServerStream {
  using ServerStream::ServerStream;
  Wire* wire = nullptr;

  // Corked and Beast's operations write here with a completion handler.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    ServerStream& base = *this;
    auto tail = wire ? wire->claim() : Tail{};
    if (!tail.data) return base.async_write_some(buffers, std::forward<Handler>(handler));
    asio::async_write(
        base, tail.bytes(),
        [&base, buffers, tail, h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t) mutable {
          if (ec) return std::move(h)(ec, std::size_t{0});
          base.async_write_some(buffers, std::move(h));
        });
  }
  // Sends the tail without waiting, as far as the socket takes it.
  void send_tail_now() {
    if (!wire) return;
    auto tail = wire->claim();
    if (!tail.data) return;
    boost::system::error_code ec;
    socket().non_blocking(true, ec);
    (void)socket().write_some(tail.bytes(), ec);
  }
};

void close_now(GatedStream& stream) {
  stream.send_tail_now();
  if (stream.wire) stream.wire->closing();
  auto& socket = stream.socket();
  boost::system::error_code ec;
  // Bytes the peer sent that are still unread would turn the close into a reset.
  socket.non_blocking(true, ec);
  char sink[4096];
  for (int i = 0; i < 16 && !ec; ++i) (void)socket.read_some(asio::buffer(sink), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

using CorkedStream = Corked<GatedStream>;

// Found by argument-dependent lookup from Beast's close and fail paths, in
// place of the general teardown: the server closes once the frames it took
// are out (its close last), without waiting for the peer.
[[maybe_unused]] void teardown(beast::role_type, CorkedStream& stream, boost::system::error_code& ec) {
  stream.next_layer().send_tail_now();
  stream.flush_now();
  close_now(stream.next_layer());
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, CorkedStream& stream, Handler&& handler) {
  stream.after_drain([&stream, h = std::forward<Handler>(handler)]() mutable {
    close_now(stream.next_layer());
    std::move(h)(boost::system::error_code{});
  });
}

struct Conn;

// Lets threads outside the io_context post to it only while it runs: closed
// before the io_context ends, so nothing reaches it afterwards.
struct Gate {
  explicit Gate(asio::io_context::executor_type ex) : executor(std::move(ex)) {}
  std::mutex mutex;
  bool open = true;
  const asio::io_context::executor_type executor;  // the io_context's
  template <class F>
  void run(F&& fn) {
    std::lock_guard lock(mutex);
    if (open) fn();
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

// One start's io_context, threads and listener. The task count and the
// connection registry come first: the io_context's end destroys task frames
// (and with them connections) that still use them; they share the gate.
struct Runtime {
  const pid_t owner = ::getpid();  // the process whose threads run it
  std::mutex tasks_mutex;
  std::condition_variable tasks_cv;
  int tasks = 0;
  std::atomic<bool> stopping{false};
  // Every live connection of this start; registration of a session happens
  // under the same lock, so none is added once stopping is set.
  std::mutex conns_mutex;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  asio::io_context ioc;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc.get_executor());
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  // The accept and maintenance loops, and whatever else touches the
  // acceptor or the maintenance timer, run on this strand.
  asio::strand<asio::io_context::executor_type> control = asio::make_strand(ioc);
  tcp::acceptor acceptor{control};
  asio::steady_timer maintenance{control};
  std::vector<std::thread> threads;
};

struct TaskCount {
  Runtime* rt;
  explicit TaskCount(Runtime* r) : rt(r) {
    std::lock_guard lock(rt->tasks_mutex);
    ++rt->tasks;
  }
  ~TaskCount() {
    std::lock_guard lock(rt->tasks_mutex);
    --rt->tasks;
    rt->tasks_cv.notify_all();
  }
};

// A connection; everything on it runs on its strand. Only task frames on
// the io_context own it, so it never outlives the io_context.
struct Conn final : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket socket, Runtime* r)
      : rt(r),
        strand(socket.get_executor()),
        ws(std::move(socket)),
        stall(strand),
        close_deadline(strand),
        read_stop(strand),
        closed(strand) {
    ws.next_layer().next_layer().wire = &wire;
    ws.next_layer().on_sent([this] { settle_wire(); });
  }
  ~Conn() {
    std::lock_guard lock(rt->conns_mutex);
    rt->conns.erase(this);
  }

  void post_shut() {
    asio::post(strand, [self = shared_from_this()] { self->shut(); });
  }
  // A close the peer began ends within handshake_timeout, whether or not
  // the frames before the reply get out.
  void bound_close() {
    close_deadline.expires_after(handshake_timeout);
    close_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->shut();
    });
  }
  void post_ping() {
    asio::post(strand, [self = shared_from_this()] {
      self->ping_due = true;
      self->control();
    });
  }
  // A ping the read took out (Corked::take_pings) is answered after the write in progress.
  void answer_ping() {
    asio::post(strand, [self = shared_from_this()] { self->control(); });
  }
  // The pongs, then the sweep's ping: one at a time, each after the write
  // in progress.
  void control() {
    if (pinging || ended || !ws.is_open()) return;
    auto answer = ws.next_layer().next_pong();
    if (!answer && !ping_due) return settle_wire();
    if (!answer) ping_due = false;
    pinging = true;
    auto done =
        asio::bind_cancellation_slot(ping_cancel.slot(), [self = shared_from_this()](boost::system::error_code) {
          self->pinging = false;
          self->control();
        });
    if (answer)
      ws.async_pong(websocket::ping_data(*answer), std::move(done));
    else
      ws.async_ping({}, std::move(done));
  }
  // Ends the connection: the socket closes, the session's outgoing queue
  // closes (a send waiting for room returns), and every operation on the
  // stream completes, also one that waits inside the stream for another (a
  // read and a close handshake can wait on each other there).
  void shut() {
    if (ended) return;
    ended = true;
    wire.closing();  // no broadcast writes to the socket from here on
    if (outgoing) outgoing->close();
    boost::system::error_code ignored;
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    stall.cancel();
    close_deadline.cancel();
    read_stop.cancel();
    closed.cancel();
    // Later on the strand: a cancelled operation resumes its caller at once.
    asio::post(strand, [self = shared_from_this()] {
      for (auto* signal : {&self->read_cancel, &self->write_cancel, &self->ping_cancel})
        signal->emit(asio::cancellation_type::terminal);
    });
  }
  template <class Token>
  auto on_read(Token token) {
    return asio::bind_cancellation_slot(read_cancel.slot(), std::move(token));
  }
  template <class Token>
  auto on_write(Token token) {
    return asio::bind_cancellation_slot(write_cancel.slot(), std::move(token));
  }
  // The completion of a message's write; the message lives until then.
  auto wrote(WSOutgoingMessage message) {
    return [self = shared_from_this(), message = std::move(message)](boost::system::error_code ec, std::size_t) {
      self->writing = false;
      // Refused during a close handshake: the close ends the connection, once its frame is out.
      if (ec == asio::error::operation_aborted && !self->ws.is_open()) return;
      if (ec) return self->shut();
      self->pump();
    };
  }
  // The writer: writes what the session's queue holds, one message at a
  // time, until it is empty, then sends them (Corked); the queue's wake-up
  // posts this again.
  void pump() {
    if (writing || ended) return;
    wire.busy();  // before the pop: a broadcast's frame never overtakes a message queued before it
    auto message = outgoing->try_pop();
    if (!message) {
      ws.next_layer().uncork();  // what was written leaves now, together
      return settle_wire();
    }
    writing = true;
    if (message->kind == WSOutgoingMessage::Kind::Close) {
      closing = true;  // the close reads the peer's reply: no read starts after it (session_task)
      ws.next_layer().uncork();
      close_deadline.expires_after(handshake_timeout);
      close_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->shut();
      });
      ws.async_close(websocket::close_reason{},
                     on_write([self = shared_from_this()](boost::system::error_code) { self->shut(); }));
      return;  // the connection ends with the close: writing stays set
    }
    begin_write();
    ws.next_layer().cork();
    const auto* bytes = message->data->data();
    const std::size_t size = message->data->size(), header = message->header;
    if (header > 0 && size < CorkedStream::kWhole) {
      // A frame encoded once for every session goes past the WebSocket
      // layer, whole: meanwhile that layer writes only control frames, each
      // whole too, and none once it has sent its close.
      if (!ws.is_open()) return;  // a close is on: it ends the connection once its frame is out
      ws.next_layer().async_write_some(asio::buffer(bytes, size), wrote(std::move(*message)));
      return;
    }
    ws.binary(true);
    ws.async_write(asio::buffer(bytes + header, size - header), on_write(wrote(std::move(*message))));
  }
  void begin_write() {
    write_started = std::chrono::steady_clock::now();
    ++writes;
    if (write_limit.count() > 0 && !stall_armed) watch_stall(writes);
  }
  // Once nothing is on its way, a broadcast may write to the socket at once
  // (Wire); a tail one left goes out first, as a write of the writer's.
  void settle_wire() {
    auto& corked = ws.next_layer();
    if (writing || pinging || ended || closing || !registered_wire || !ws.is_open() || corked.writing() ||
        corked.taken() != corked.sent())
      return;
    Tail tail;
    {
      std::lock_guard lock(wire.mutex);
      tail = std::exchange(wire.tail, {});
      if (!tail.data) {
        wire.quiet = true;
        return;
      }
    }
    writing = true;
    begin_write();
    const auto bytes = tail.bytes();
    corked.async_write_some(bytes, wrote(WSOutgoingMessage{WSOutgoingMessage::Kind::Binary, std::move(tail.data), 0}));
  }
  // A read that stopped inside the WebSocket layer, not for a pong, waits
  // to refuse a frame of the peer: that ends the connection as a close
  // does, within handshake_timeout, however long a blocked write holds it.
  void watch_read_stop() {
    const bool ping = std::exchange(pinged, false);
    if (ping || ended || !in_read) return;
    read_stop.expires_after(handshake_timeout);
    read_stop.async_wait([self = shared_from_this(), reads = ws.next_layer().reads()](boost::system::error_code ec) {
      if (ec || self->ended || !self->in_read || self->ws.next_layer().reading() ||
          self->ws.next_layer().reads() != reads)
        return;
      self->refused = true;
      self->shut();
    });
  }
  // One deadline for the connection's writes, not one per write: a write
  // that has not finished write_limit after it began cuts the connection.
  // Armed by a write when none is armed; on expiry it cuts, or moves on to
  // the write then in progress, or rests until the next write.
  void watch_stall(std::uint64_t write) {
    stall_armed = true;
    stall.expires_at(write_started + write_limit);
    stall.async_wait([self = shared_from_this(), write](boost::system::error_code ec) {
      self->stall_armed = false;
      if (ec || self->ended || !self->writing) return;
      if (self->writes == write) return self->shut();
      self->watch_stall(self->writes);
    });
  }

  Runtime* rt;
  asio::any_io_executor strand;
  websocket::stream<CorkedStream> ws;
  asio::steady_timer stall;           // bounds a write (watch_stall)
  asio::steady_timer close_deadline;  // bounds the close handshake
  asio::steady_timer read_stop;       // bounds a read stopped to refuse a frame
  asio::steady_timer closed;          // cancelled at the connection's end
  asio::cancellation_signal read_cancel, write_cancel, ping_cancel;
  std::shared_ptr<WSOutgoingQueue> outgoing;  // the session's, once there is one
  const std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration write_limit{0};  // heartbeat_timeout; 0: none
  std::chrono::milliseconds handshake_timeout{0};
  std::chrono::steady_clock::time_point write_started;
  Wire wire;
  bool registered_wire = false;  // the session's writer has started
  std::uint64_t writes = 0;      // writes begun
  bool writing = false;
  bool stall_armed = false;
  bool pinging = false;   // a ping or pong is on its way (control)
  bool ping_due = false;  // the sweep's ping waits to be sent
  bool closing = false;   // the server's close handshake has begun
  bool pinged = false;    // the last control frame read was a ping
  bool in_read = false;   // the session reads a message
  bool refused = false;   // cut for a frame it was refusing
  bool ended = false;
  bool registered = false;  // under rt->conns_mutex
  bool handshaking = true;  // under rt->conns_mutex
};

std::shared_ptr<Conn> make_conn(tcp::socket socket, Runtime* rt) {
  auto conn = std::make_shared<Conn>(std::move(socket), rt);
  std::lock_guard lock(rt->conns_mutex);
  rt->conns.emplace(conn.get(), conn);
  return conn;
}

// The session's view of its connection: reaches it through the gate, and
// does not keep it alive.
struct ConnHandle final : WSConnectionHandle {
  ConnHandle(const std::shared_ptr<Conn>& c, std::shared_ptr<Gate> g) : conn(c), gate(std::move(g)) {}
  void cut() noexcept override {
    gate->run([&] {
      if (auto c = conn.lock()) c->post_shut();
    });
  }
  void ping() noexcept override {
    gate->run([&] {
      if (auto c = conn.lock()) c->post_ping();
    });
  }
  bool write_now(const WSOutgoingMessage& m) noexcept override {
    if (m.kind != WSOutgoingMessage::Kind::Binary || m.header == 0 || !m.data || m.data->size() >= CorkedStream::kWhole)
      return false;
    bool wrote = false;
    gate->run([&] {
      auto c = conn.lock();
      if (!c || !c->outgoing) return;
      const auto how = c->wire.write_now(m.data, *c->outgoing);
      wrote = how != Wire::Wrote::None;
      if (how == Wire::Wrote::Part) asio::post(c->strand, [c] { c->settle_wire(); });
    });
    return wrote;
  }
  std::weak_ptr<Conn> conn;
  std::shared_ptr<Gate> gate;
};

bool is_read_error(const boost::system::error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
         ec != websocket::error::closed;
}

asio::awaitable<void> session_task(std::shared_ptr<Shared> sh, Runtime* rt, tcp::socket socket) {
  TaskCount counted(rt);
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string remote = ec ? std::string() : address_text(peer);
  auto conn = make_conn(std::move(socket), rt);
  auto& stream = beast::get_lowest_layer(conn->ws);
  auto connection_error = [&] { sh->count([](QELMWSServerStats& s) { s.connection_errors += 1; }); };

  // The opening handshake, within its own time limit: a timer that ends the
  // connection, not the socket's expiry, which would stay on a write still
  // on its way when the handshake is over and cut it later.
  asio::steady_timer handshake_deadline(conn->strand, sh->options.handshake_timeout);
  handshake_deadline.async_wait([weak = std::weak_ptr<Conn>(conn)](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->shut();
  });
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, rn] = co_await http::async_read(stream, buffer, request, kTuple);
  if (rec) co_return connection_error();
  if (rt->stopping) co_return conn->shut();
  if (sh->manager->get_session_count() >= sh->manager->max_connections()) {
    http::response<http::string_body> busy{http::status::service_unavailable, request.version()};
    busy.set(http::field::content_type, "text/plain");
    busy.body() = "Max connections reached";
    busy.keep_alive(false);
    busy.prepare_payload();
    connection_error();
    auto [wec, wn] = co_await http::async_write(stream, busy, kTuple);
    (void)wec;
    conn->shut();
    co_return;
  }
  auto [aec] = co_await conn->ws.async_accept(request, kTuple);
  if (aec) {
    conn->shut();
    co_return connection_error();
  }
  handshake_deadline.cancel();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = sh->options.handshake_timeout;  // bounds the close handshake too
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn->ws.set_option(timeouts);
  conn->ws.read_message_max(sh->config.max_message_size);
  conn->ws.auto_fragment(false);

  auto session = QELMWSSession::create(new_uuid_v4(), remote, sh->now(), std::make_shared<ConnHandle>(conn, rt->gate));
  conn->outgoing = session->sender;
  if (sh->config.heartbeat_timeout > 0 && sh->config.heartbeat_timeout < 100'000'000)
    conn->write_limit = std::chrono::seconds(sh->config.heartbeat_timeout);
  conn->handshake_timeout = sh->options.handshake_timeout;
  bool added = false;
  {
    // A handshake that completes once stopping has begun is refused.
    std::lock_guard lock(rt->conns_mutex);
    if (rt->stopping) co_return conn->shut();
    added = static_cast<bool>(sh->manager->add_session(session));
    conn->registered = added;
    conn->handshaking = false;
  }
  if (!added) {
    auto [cec] = co_await conn->ws.async_close(websocket::close_code::try_again_later, conn->on_write(kTuple));
    (void)cec;
    conn->shut();
    co_return;
  }
  sh->count([](QELMWSServerStats& s) {
    s.total_connections += 1;
    s.active_connections += 1;
  });
  std::weak_ptr<Conn> weak = conn;
  session->sender->set_wakeup([weak, gate = rt->gate] {
    const auto wake = [&] {
      if (auto c = weak.lock()) asio::post(c->strand, [c] { c->pump(); });
    };
    // On the io_context (a broadcast's hand-off, an echo) it is running:
    // the gate is for threads outside it.
    if (gate->executor.running_in_this_thread())
      wake();
    else
      gate->run(wake);
  });
  auto refresh = [sh, info = session->info] {
    const auto now = sh->now();
    info->update([now](QELMWSSessionInfo& i) { i.last_heartbeat = now; });
  };
  std::weak_ptr<QELMWSSession> weak_session = session;
  // The ping's payload goes back as a binary message (the pong goes too).
  auto echo_ping = [weak_session](std::string_view payload) {
    auto s = weak_session.lock();
    if (!s) return;
    auto data = std::make_shared<const Bytes>(payload.begin(), payload.end());
    bool full = false;
    if (!ws_session_try_send(*s, std::move(data), &full) && !full) s->disconnect();
  };
  conn->ws.control_callback([refresh, echo_ping, weak](websocket::frame_type kind, beast::string_view payload) {
    refresh();
    auto c = weak.lock();
    if (c) c->pinged = kind == websocket::frame_type::ping;
    if (kind == websocket::frame_type::close) {
      if (c) c->bound_close();
      return;
    }
    if (kind == websocket::frame_type::ping) echo_ping(std::string_view(payload.data(), payload.size()));
  });
  // The read goes on behind a ping: its pong waits for the write in progress, not the read.
  conn->ws.next_layer().take_pings(true, false, [refresh, echo_ping, c = conn.get()](std::string_view payload) {
    refresh();
    echo_ping(payload);
    c->answer_ping();
  });
  conn->ws.next_layer().on_read_stop([c = conn.get()] { c->watch_read_stop(); });
  {
    std::lock_guard lock(conn->wire.mutex);
    conn->wire.fd = stream.socket().native_handle();
  }
  conn->registered_wire = true;
  conn->pump();  // what was queued before the wake-up was set

  beast::flat_buffer incoming;
  for (;;) {
    // Once the server's close has begun, the close reads the peer's reply. A
    // read begun then may find that reply already buffered: it waits for the
    // write lock the close holds, while the close waits for the read lock it
    // holds, until the closing handshake's limit cuts both.
    if (conn->closing) {
      if (!conn->ended) {
        conn->closed.expires_at(asio::steady_timer::time_point::max());
        auto [cec] = co_await conn->closed.async_wait(kTuple);
        (void)cec;
      }
      break;
    }
    conn->in_read = true;
    auto [err, n] = co_await conn->ws.async_read(incoming, conn->on_read(kTuple));
    conn->in_read = false;
    if (err) {
      if (is_read_error(err) || conn->refused) sh->count([](QELMWSServerStats& s) { s.message_errors += 1; });
      break;
    }
    refresh();
    const bool text = conn->ws.got_text();
    sh->count([n](QELMWSServerStats& s) {
      s.total_messages_received += 1;
      s.total_bytes_received += n;
    });
    if (!text) {
      const auto* bytes = static_cast<const std::uint8_t*>(incoming.cdata().data());
      auto echo = std::make_shared<const Bytes>(bytes, bytes + incoming.size());
      incoming.consume(incoming.size());
      auto sent = co_await ws_session_send(session, std::move(echo));
      if (!sent) break;
      sh->count([n](QELMWSServerStats& s) {
        s.total_messages_sent += 1;
        s.total_bytes_sent += n;
      });
    }
    incoming.consume(incoming.size());
  }
  session->sender->close();
  conn->shut();
  sh->manager->remove_session(session->session_id, session.get());
  sh->count([](QELMWSServerStats& s) {
    if (s.active_connections > 0) s.active_connections -= 1;
  });
}

// The handshake in progress that has waited longest, taken out of the
// running for that choice; none when there is no handshake.
std::shared_ptr<Conn> oldest_handshake(Runtime* rt) {
  std::shared_ptr<Conn> oldest;  // released after the lock: a connection's end takes it
  std::lock_guard lock(rt->conns_mutex);
  const std::weak_ptr<Conn>* found = nullptr;
  const Conn* found_raw = nullptr;
  for (auto& [raw, weak] : rt->conns)
    if (raw->handshaking && (!found_raw || raw->accepted_at < found_raw->accepted_at)) found = &weak, found_raw = raw;
  if (found) oldest = found->lock();
  if (oldest) oldest->handshaking = false;
  return oldest;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> sh, Runtime* rt) {
  // Out of descriptors an accept fails again at once: pause, logged once an episode.
  AcceptBackoff backoff([sh](const ErrorText& message) {
    if (sh->options.error_log)
      sh->options.error_log(message);
    else
      write_console_notice("WebSocket server: " + message);
  });
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(rt->ioc);
    keep_standard_descriptors();
    auto [ec, socket] = co_await rt->acceptor.async_accept(strand, kTuple);
    if (rt->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !rt->acceptor.is_open()) break;
      sh->count([](QELMWSServerStats& s) { s.connection_errors += 1; });
      // Out of descriptors: the handshake that has waited longest makes room.
      if (AcceptBackoff::out_of_descriptors(ec.value())) {
        if (auto oldest = oldest_handshake(rt)) {
          asio::post(oldest->strand, [oldest] { oldest->shut(); });
          co_await asio::post(oldest->strand, asio::use_awaitable);  // its descriptor is free now
          continue;
        }
      }
      const auto pause = backoff.failed(ec.value(), ErrorText::code_message(ec));
      if (pause.count() > 0) {
        asio::steady_timer timer(rt->control, pause);
        co_await timer.async_wait(kTuple);
      }
      continue;
    }
    backoff.accepted();
    asio::co_spawn(strand, session_task(sh, rt, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> maintenance_loop(std::shared_ptr<Shared> sh, Runtime* rt) {
  const auto interval = sh->config.heartbeat_interval;
  if (interval == 0) co_return;
  const auto period = sh->options.sweep_period.count() > 0
                          ? std::chrono::steady_clock::duration(sh->options.sweep_period)
                          : std::chrono::steady_clock::duration(std::chrono::seconds(interval));
  for (;;) {
    rt->maintenance.expires_after(period);
    auto [ec] = co_await rt->maintenance.async_wait(kTuple);
    if (ec || rt->stopping || !sh->running) break;
    const auto now = sh->now();
    for (const auto& info : sh->manager->get_all_sessions()) {
      auto session = sh->manager->get_session(info.session_id);
      if (!session) continue;
      if (info.last_heartbeat <= now && now - info.last_heartbeat > sh->config.heartbeat_timeout) {
        (void)ws_session_close(*session);
      } else if (session->connection) {
        session->connection->ping();
      }
    }
  }
}

}  // namespace

struct QELMWSServer::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::unique_ptr<Runtime> runtime;
  std::uint16_t port = 0;

  // Stops accepting and refuses handshakes in flight, closes every session
  // (a grace period for the close handshakes, then cut), then ends the loop.
  void shutdown(std::unique_ptr<Runtime> rt) {
    if (!rt) return;
    shared->running = false;
    if (rt->owner != ::getpid()) {
      // A fork's child: the threads are the parent's and do not exist here;
      // joining them would crash. Left as it stands, the parent's to end.
      (void)rt.release();
      port = 0;
      return;
    }
    {
      std::lock_guard lock(rt->conns_mutex);
      rt->stopping = true;
    }
    asio::post(rt->control, [r = rt.get()] {
      boost::system::error_code ignored;
      r->acceptor.close(ignored);
      r->maintenance.cancel();
    });
    cut_connections(*rt, /*registered_too=*/false);
    shared->manager->close_all();
    wait_tasks(*rt, shared->options.stop_grace);
    cut_connections(*rt, /*registered_too=*/true);
    shared->manager->disconnect_all();
    wait_tasks(*rt, std::chrono::seconds(2));
    rt->gate->close();
    rt->guard.reset();
    rt->ioc.stop();
    bool on_own_thread = false;
    for (auto& t : rt->threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        on_own_thread = true;
        t.detach();  // never join the thread that runs this
      } else {
        t.join();
      }
    }
    if (!on_own_thread) {
      // The sockets are closed: what is still queued completes here, with
      // its error (a write held for a connection's buffer holds the
      // connection, which holds it), so no handler is left to the end.
      rt->ioc.restart();
      rt->ioc.poll();
    }
    rt.reset();  // frames still suspended end here, with their connections
    shared->count([](QELMWSServerStats& s) { s.active_connections = 0; });
    port = 0;
  }

  static void wait_tasks(Runtime& rt, std::chrono::milliseconds limit) {
    std::unique_lock lock(rt.tasks_mutex);
    rt.tasks_cv.wait_for(lock, limit, [&] { return rt.tasks == 0; });
  }

  static void cut_connections(Runtime& rt, bool registered_too) {
    std::vector<std::shared_ptr<Conn>> cut;
    {
      std::lock_guard lock(rt.conns_mutex);
      for (auto& [raw, weak] : rt.conns)
        if (registered_too || !raw->registered)
          if (auto c = weak.lock()) cut.push_back(std::move(c));
    }
    for (auto& c : cut) c->post_shut();
    cut.clear();  // may end a connection: outside the lock
  }
};

QELMWSServer::QELMWSServer(QELMWSServerConfig config, QELMWSServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->shared->manager = std::make_shared<QELMWSSessionManager>(config.max_connections);
  impl_->shared->config = std::move(config);
  impl_->shared->options = std::move(options);
}

QELMWSServer::~QELMWSServer() {
  if (impl_) impl_->shutdown(std::move(impl_->runtime));
}
QELMWSServer::QELMWSServer(QELMWSServer&&) noexcept = default;

QELMResult<void> QELMWSServer::start() {
  auto& sh = *impl_->shared;
  // An IPv6 address with or without its brackets: "::1", "[::1]".
  const auto& addr = sh.config.addr;
  const bool bare_v6 = addr.find(':') != std::string::npos && addr.front() != '[';
  auto endpoint = parse_socket_address((bare_v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(sh.config.port));
  if (!endpoint) return fail(endpoint.error());
  auto rt = std::make_unique<Runtime>();
  boost::system::error_code ec;
  keep_standard_descriptors();
  rt->acceptor.open(endpoint->protocol(), ec);
  if (!ec) rt->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) rt->acceptor.bind(*endpoint, ec);
  if (!ec) rt->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(WSError::server("Failed to bind: " + ErrorText::code_message(ec)));
  const auto port = rt->acceptor.local_endpoint(ec).port();
  impl_->shutdown(std::move(impl_->runtime));
  sh.running = true;
  asio::co_spawn(rt->control, accept_loop(impl_->shared, rt.get()), asio::detached);
  asio::co_spawn(rt->control, maintenance_loop(impl_->shared, rt.get()), asio::detached);
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < n; ++i) rt->threads.emplace_back([r = rt.get()] { r->ioc.run(); });
  {
    std::lock_guard lock(sh.gate_mutex);
    sh.gate = rt->gate;
  }
  impl_->runtime = std::move(rt);
  impl_->port = port;
  return {};
}

QELMResult<void> QELMWSServer::stop() {
  impl_->shared->running = false;
  impl_->shutdown(std::move(impl_->runtime));
  return {};
}

std::uint64_t QELMWSServer::broadcast(std::span<const std::uint8_t> data) const {
  auto& sh = *impl_->shared;
  // A queue full for longer than heartbeat_timeout s is a stalled peer; 0: never.
  const auto limit = sh.config.heartbeat_timeout;
  auto full_limit = std::chrono::steady_clock::duration::max();
  if (limit > 0 && limit < 100'000'000) full_limit = std::chrono::seconds(limit);
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(sh.gate_mutex);
    gate = sh.gate;
  }
  // The writers to wake are woken on the io_context, with one hand-off.
  const auto wakes = [&gate](std::vector<std::shared_ptr<QELMWSSession>> sessions) {
    if (!gate) return;  // never started: no writer to wake
    gate->run([&] {
      asio::post(gate->executor, [sessions = std::move(sessions)] {
        for (const auto& s : sessions) s->sender->wake();
      });
    });
  };
  // After a gap the server's threads sleep: waking them costs more than
  // writing to idle sockets from here. Back to back they are awake.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto last = sh.last_broadcast.exchange(now, std::memory_order_relaxed);
  const bool at_once = now - last >= std::chrono::steady_clock::duration(std::chrono::milliseconds(1)).count();
  const std::uint64_t count = sh.manager->broadcast(data, full_limit, wakes, at_once);
  sh.count([&](QELMWSServerStats& s) {
    s.total_messages_sent += 1;
    s.total_bytes_sent += count * data.size();
  });
  return count;
}

bool QELMWSServer::is_running() const { return impl_->shared->running; }
std::uint64_t QELMWSServer::get_active_session_count() const { return impl_->shared->manager->get_session_count(); }
QELMWSServerStats QELMWSServer::get_stats() const {
  std::lock_guard lock(impl_->shared->stats_mutex);
  return impl_->shared->stats;
}
std::uint16_t QELMWSServer::bound_port() const { return impl_->port; }
std::vector<QELMWSSessionInfo> QELMWSServer::get_all_sessions() const {
  return impl_->shared->manager->get_all_sessions();
}

}  // namespace qelm
