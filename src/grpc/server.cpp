#include "grpc/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/peer_text.hpp"
#include "core/runtime.hpp"
#include "core/standard_descriptors.hpp"
#include "grpc/framing.hpp"
#include "net/accept_backoff.hpp"

namespace qelm {

namespace {

namespace ip = asio::ip;
using ip::tcp;
using std::chrono::milliseconds;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kRequestTooLarge = "Request too large";
constexpr std::string_view kInvalidContentLength = "Invalid content-length";
constexpr std::size_t kReadChunk = 65536;

QELMError server_error(ErrorText text) { return GrpcError::server(std::move(text)).to_error(); }

// The pool thread's current handler call, by the run it serves.
thread_local const void* tl_serving_run = nullptr;

std::optional<tcp::endpoint> parse_endpoint(const std::string& text, ErrorText& why) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return why = "invalid socket address syntax", std::nullopt;
    host = text.substr(1, close - 1), port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return why = "invalid socket address syntax", std::nullopt;
    host = text.substr(0, colon), port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto a = ip::make_address(host, ec);
  unsigned p = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec || perr != std::errc() || end != port.data() + port.size() || p > 65535 || port.empty() ||
      (text.front() == '[') != a.is_v6())
    return why = "invalid socket address syntax", std::nullopt;
  return tcp::endpoint(a, static_cast<std::uint16_t>(p));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The body length the header block names: 0 without a content-length line,
// nullopt when a line's value is not one decimal number or lines disagree.
std::optional<std::size_t> content_length(std::string_view head) {
  std::optional<std::size_t> found;
  while (!head.empty()) {
    auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), "content-length")) continue;
    std::string_view v = trim(line.substr(colon + 1));
    std::size_t n = 0;
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || err != std::errc() || end != v.data() + v.size() || v.front() == '+' || v.front() == '-')
      return std::nullopt;
    if (found && *found != n) return std::nullopt;
    found = n;
  }
  return found.value_or(0);
}

// Where a connection's task is: waiting for the first byte of a request,
// reading one, or handling it and writing the reply.
enum class Phase { Idle, Reading, Handling };

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t armed = 0;  // the current wait's number; an expiry of an older one is stale
  Phase phase = Phase::Idle;
  bool listed = false;  // in the run's list, at `place`
  std::list<std::shared_ptr<Connection>>::iterator place;

  // Closes the socket when `d` passes before the next arm or disarm. The
  // wait holds the connection weakly: its end cancels the wait.
  void arm(milliseconds d) {
    timer.expires_after(d);
    timer.async_wait([self = weak_from_this(), n = ++armed](boost::system::error_code ec) {
      auto c = self.lock();
      if (ec || !c || c->armed != n) return;
      boost::system::error_code ignore;
      c->socket.close(ignore);
    });
  }
  void disarm() {
    ++armed;
    timer.cancel();
  }
  void close() {
    boost::system::error_code ignore;
    disarm();
    socket.close(ignore);
  }
};

}  // namespace

// One started server: everything its I/O thread touches. Only that thread
// uses the acceptor, the connections and the backoff.
struct Run {
  std::shared_ptr<void> owner;  // the server's state, while the thread runs
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  asio::steady_timer slot_wait{ctx};
  asio::steady_timer accept_pause{ctx};
  std::optional<AcceptBackoff> backoff;
  std::uint32_t slots = 0;
  bool stopping = false;   // accepting and reading have ended
  bool abandoned = false;  // the grace is over: replies are dropped
  // Open connections, each in a slot, in the order they last began to wait
  // for a request (oldest first).
  std::list<std::shared_ptr<Connection>> connections;
  std::thread thread;

  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;  // the thread's loop has run out of work

  void unlist(Connection& c) {
    if (c.listed) connections.erase(c.place), c.listed = false;
  }
  // Closes the connection that has waited longest for its peer: an idle one
  // first, else one still reading its request. False when every slot is
  // handling a request.
  bool make_room() {
    for (Phase wanted : {Phase::Idle, Phase::Reading})
      for (auto& c : connections)
        if (c->phase == wanted) {
          auto victim = c;
          unlist(*victim);
          victim->close();
          return true;
        }
    return false;
  }
};

struct QELMGrpcServer::Impl {
  QELMGrpcConfig config;
  QELMGrpcServiceRegistry registry;
  QELMGrpcServerLimits limits;
  GrpcErrorLog error_log;

  mutable std::mutex stats_mutex;
  QELMGrpcStats stats;

  mutable std::mutex run_mutex;  // start, stop and the queries of `run`
  std::shared_ptr<Run> run;
  std::uint16_t port = 0;

  template <class F>
  void update(F f) {
    std::lock_guard lock(stats_mutex);
    f(stats);
  }
  void lower_active() {
    update([](QELMGrpcStats& s) {
      if (s.active_connections > 0) --s.active_connections;
    });
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Run> run);
  asio::awaitable<void> serve(std::shared_ptr<Run> run, std::shared_ptr<Connection> conn);
  asio::awaitable<std::string> reply_to(const std::shared_ptr<Run>& run, std::shared_ptr<const std::string> keep,
                                        std::string_view head, std::span<const std::uint8_t> body,
                                        bool& close_silently);
  void end_run(std::shared_ptr<Run> run);
};

asio::awaitable<void> QELMGrpcServer::Impl::accept_loop(std::shared_ptr<Run> run) {
  for (;;) {
    keep_standard_descriptors();
    auto [ec, socket] = co_await run->acceptor.async_accept(kTuple);
    if (run->stopping || !run->acceptor.is_open()) co_return;
    if (ec) {
      const int value = ec.category() == boost::system::system_category() ? ec.value() : 0;
      if (auto pause = run->backoff->failed(value, ErrorText::code_message(ec)); pause.count() > 0) {
        run->accept_pause.expires_after(pause);
        co_await run->accept_pause.async_wait(kTuple);
        if (run->stopping) co_return;
      }
      continue;
    }
    run->backoff->accepted();
    // Every slot taken: an idle connection makes room, or the new one waits
    // unread until a handling one ends (the stop signal ends the wait too).
    while (run->connections.size() >= run->slots && !run->make_room() && !run->stopping) {
      run->slot_wait.expires_at(asio::steady_timer::time_point::max());
      co_await run->slot_wait.async_wait(kTuple);
    }
    if (run->stopping) co_return;
    update([](QELMGrpcStats& s) { ++s.active_connections; });
    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->place = run->connections.insert(run->connections.end(), conn);
    conn->listed = true;
    asio::co_spawn(run->ctx, serve(run, conn), asio::detached);
  }
}

asio::awaitable<void> QELMGrpcServer::Impl::serve(std::shared_ptr<Run> run, std::shared_ptr<Connection> conn) {
  // Shared with a handler call, which may outlive this task after a stop.
  auto shared_buf = std::make_shared<std::string>();
  std::string& buf = *shared_buf;
  std::vector<char> chunk(kReadChunk);
  auto read_more = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec || n == 0 || run->stopping) co_return false;
    buf.append(chunk.data(), n);
    conn->phase = Phase::Reading;
    co_return true;
  };
  auto send = [&](const std::string& reply) -> asio::awaitable<bool> {
    conn->arm(limits.transfer_timeout);
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(reply), kTuple);
    conn->disarm();
    co_return !ec;
  };
  // A refused request's reply, then the end of the connection: the peer's
  // bytes still coming are read and dropped until it closes or the transfer
  // limit passes, so that the close resets nothing the peer has not read.
  auto refuse = [&](std::string_view text) -> asio::awaitable<void> {
    if (!co_await send(grpc_frame::error_response(text))) co_return;
    boost::system::error_code ec;
    conn->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    conn->arm(limits.transfer_timeout);
    for (;;) {
      auto [rec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), kTuple);
      if (rec || n == 0 || run->stopping) break;
    }
  };
  while (!run->stopping) {
    // The header block: up to the first CR LF CR LF or LF LF.
    conn->phase = buf.empty() ? Phase::Idle : Phase::Reading;
    conn->arm(buf.empty() ? limits.idle_timeout : limits.transfer_timeout);
    std::size_t head_len = 0, head_end = 0;
    bool started = !buf.empty();
    for (;;) {
      auto crlf = buf.find("\r\n\r\n"), lflf = buf.find("\n\n");
      if (crlf != std::string::npos && (lflf == std::string::npos || crlf < lflf)) {
        head_len = crlf, head_end = crlf + 4;
        break;
      }
      if (lflf != std::string::npos) {
        head_len = lflf, head_end = lflf + 2;
        break;
      }
      if (buf.size() > kGrpcMaxHeaderBytes) break;
      if (!co_await read_more()) goto done;
      if (!started) conn->arm(limits.transfer_timeout), started = true;
    }
    if (head_end == 0 || head_end > kGrpcMaxHeaderBytes) {
      co_await refuse(kRequestTooLarge);
      break;
    }
    const std::string_view head(buf.data(), head_len);
    const auto body_len = content_length(head);
    if (!body_len) {
      co_await refuse(kInvalidContentLength);
      break;
    }
    if (*body_len > limits.max_request_bytes || head_end + *body_len > limits.max_request_bytes) {
      co_await refuse(kRequestTooLarge);
      break;
    }
    while (buf.size() < head_end + *body_len)
      if (!co_await read_more()) goto done;
    conn->disarm();
    conn->phase = Phase::Handling;
    bool close_silently = false;
    const std::string reply =
        co_await reply_to(run, shared_buf, std::string_view(buf.data(), head_len),
                          {reinterpret_cast<const std::uint8_t*>(buf.data()) + head_end, *body_len}, close_silently);
    if (close_silently || run->abandoned) break;
    if (!co_await send(reply)) break;
    buf.erase(0, head_end + *body_len);
    // Waiting for the peer again: the newest waiter.
    if (conn->listed) run->connections.splice(run->connections.end(), run->connections, conn->place);
    run->slot_wait.cancel();  // a newcomer may take this place
  }
done:
  conn->close();
  run->unlist(*conn);
  lower_active();
  run->slot_wait.cancel();
}

asio::awaitable<std::string> QELMGrpcServer::Impl::reply_to(const std::shared_ptr<Run>& run,
                                                            std::shared_ptr<const std::string> keep,
                                                            std::string_view head, std::span<const std::uint8_t> body,
                                                            bool& close_silently) {
  auto target = grpc_frame::find_path_line(grpc_frame::lossy_utf8(head));
  if (!target) {
    close_silently = true;
    co_return std::string();
  }
  auto handler = registry.find(target->service);
  if (!handler) {
    update([](QELMGrpcStats& s) { ++s.requests_failed; });
    co_return grpc_frame::error_response(GrpcError::service_not_found(PeerText(target->service)).display().view());
  }
  update([&](QELMGrpcStats& s) {
    ++s.requests_received;
    s.bytes_received += body.size();
    ++s.active_connections;
  });
  // The reply, or the text for the peer.
  using Outcome = std::pair<bool, std::vector<std::uint8_t>>;
  // Named before co_await: g++ 12 mishandles captures of a temporary lambda there.
  // It owns what it reads: after a stop's grace it may outlive the server.
  auto job = [self = std::static_pointer_cast<Impl>(run->owner), handler, method = target->method,
              service = target->service, body, keep = std::move(keep),
              key = static_cast<const void*>(run.get())]() -> Outcome {
    tl_serving_run = key;
    QELMResult<std::vector<std::uint8_t>> r = fail(QELMError::other("handler threw"));
    try {
      r = handler->handle(method, body);
    } catch (const std::exception& e) {
      r = fail(QELMError::other("handler threw: " + PeerText(e.what())));
    }
    tl_serving_run = nullptr;
    if (r) return {true, std::move(*r)};
    const std::string peer = handler->reply_text(r.error());
    if (self->error_log)
      self->error_log(ErrorText::format("gRPC handler failed (service {}, method {}): {}", PeerText(service),
                                        PeerText(method), r.error().message_text()));
    return {false, std::vector<std::uint8_t>(peer.begin(), peer.end())};
  };
  Outcome outcome = co_await run_blocking(std::move(job));
  if (outcome.first) {
    update([&](QELMGrpcStats& s) {
      ++s.requests_completed;
      s.bytes_sent += outcome.second.size();
      if (s.active_connections > 0) --s.active_connections;
    });
    co_return grpc_frame::ok_response(outcome.second);
  }
  update([](QELMGrpcStats& s) {
    ++s.requests_failed;
    if (s.active_connections > 0) --s.active_connections;
  });
  co_return grpc_frame::error_response(
      std::string_view(reinterpret_cast<const char*>(outcome.second.data()), outcome.second.size()));
}

// Stops accepting and reading at once; waits up to the grace for running
// handlers, whose replies are still written; then closes everything. The
// thread is joined when it has ended, else left to end with the last
// handler (it keeps its run alive). From the run's own threads, no wait.
void QELMGrpcServer::Impl::end_run(std::shared_ptr<Run> run) {
  asio::post(run->ctx, [run] {
    run->stopping = true;
    boost::system::error_code ignore;
    run->acceptor.close(ignore);
    run->slot_wait.cancel();
    run->accept_pause.cancel();
    for (auto it = run->connections.begin(); it != run->connections.end();) {
      auto c = *it++;
      if (c->phase != Phase::Handling) run->unlist(*c), c->close();
    }
  });
  const bool own_thread = run->thread.get_id() == std::this_thread::get_id() || tl_serving_run == run.get();
  bool ended = false;
  if (!own_thread) {
    std::unique_lock lock(run->done_mutex);
    ended = run->done_cv.wait_for(lock, limits.stop_grace, [&] { return run->done; });
  }
  if (ended) return run->thread.join();
  asio::post(run->ctx, [run] {
    run->abandoned = true;
    for (auto& c : run->connections) c->listed = false, c->close();
    run->connections.clear();
  });
  run->thread.detach();
}

QELMGrpcServer::QELMGrpcServer() : QELMGrpcServer(QELMGrpcConfig{}, QELMGrpcServiceRegistry()) {}

QELMGrpcServer::QELMGrpcServer(QELMGrpcConfig config, QELMGrpcServiceRegistry registry, QELMGrpcServerLimits limits,
                               GrpcErrorLog error_log)
    : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  impl_->registry = std::move(registry);
  impl_->limits = limits;
  impl_->error_log = std::move(error_log);
}

QELMGrpcServer::~QELMGrpcServer() { stop(); }

QELMResult<void> QELMGrpcServer::start() {
  auto& s = *impl_;
  const std::string text = s.config.addr + ":" + std::to_string(s.config.port);
  ErrorText why;
  auto endpoint = parse_endpoint(text, why);
  if (!endpoint) return fail(server_error("Invalid address: " + why));
  if (s.config.enable_tls) return fail(server_error("TLS is not supported"));
  std::shared_ptr<Run> run;
  try {
    run = std::make_shared<Run>();
  } catch (const std::runtime_error& e) {  // no descriptor for the I/O context
    return fail(server_error(PeerText(e.what())));
  }
  boost::system::error_code ec;
  keep_standard_descriptors();
  run->acceptor.open(endpoint->protocol(), ec);
  if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) run->acceptor.bind(*endpoint, ec);
  if (!ec) run->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(server_error("Failed to bind: " + ErrorText::code_message(ec)));
  const auto port = run->acceptor.local_endpoint(ec).port();
  run->slots = s.config.max_concurrent_requests;
  run->owner = impl_;
  run->backoff.emplace([impl = impl_.get()](const ErrorText& m) {
    if (impl->error_log) impl->error_log(m);
  });
  // The thread first: without one, nothing was spawned and the run goes with its acceptor.
  auto waiting = asio::make_work_guard(run->ctx);
  try {
    run->thread = std::thread([run] {
      run->ctx.run();
      std::lock_guard lock(run->done_mutex);
      run->done = true;
      run->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(server_error(PeerText(e.what())));
  }
  asio::co_spawn(run->ctx, s.accept_loop(run), asio::detached);
  waiting.reset();
  std::shared_ptr<Run> previous;
  {
    std::lock_guard lock(s.run_mutex);
    previous = std::exchange(s.run, run);
    s.port = port;
  }
  if (previous) s.end_run(std::move(previous));
  return {};
}

void QELMGrpcServer::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(impl_->run_mutex);
    run = std::exchange(impl_->run, nullptr);
    impl_->port = 0;
  }
  if (run) impl_->end_run(std::move(run));
}

bool QELMGrpcServer::is_running() const {
  std::lock_guard lock(impl_->run_mutex);
  return impl_->run != nullptr;
}

QELMGrpcStats QELMGrpcServer::stats() const {
  std::lock_guard lock(impl_->stats_mutex);
  return impl_->stats;
}

std::vector<std::string> QELMGrpcServer::list_services() const { return impl_->registry.list_services(); }
const QELMGrpcServiceRegistry& QELMGrpcServer::registry() const { return impl_->registry; }

std::uint16_t QELMGrpcServer::local_port() const {
  std::lock_guard lock(impl_->run_mutex);
  return impl_->port;
}

}  // namespace qelm
