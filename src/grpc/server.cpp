#include "grpc/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime.hpp"
#include "grpc/framing.hpp"

namespace qelm {

namespace {

namespace ip = asio::ip;
using ip::tcp;
using std::chrono::milliseconds;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kRequestTooLarge = "Request too large";
constexpr std::string_view kInvalidContentLength = "Invalid content-length";
constexpr std::size_t kReadChunk = 65536;

QELMError server_error(std::string text) { return GrpcError::server(std::move(text)).to_error(); }

// The pool thread's current handler call, by the run it serves.
thread_local const void* tl_serving_run = nullptr;

std::optional<tcp::endpoint> parse_endpoint(const std::string& text, std::string& why) {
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

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;

  // Closes the socket when `d` passes before the next arm or disarm.
  void arm(milliseconds d) {
    timer.expires_after(d);
    timer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignore;
      socket.close(ignore);
    });
  }
  void disarm() { timer.cancel(); }
  void close() {
    boost::system::error_code ignore;
    timer.cancel();
    socket.close(ignore);
  }
};

}  // namespace

// One started server: everything its I/O thread touches. Only that thread
// uses the acceptor, the connections and the permits.
struct Run {
  std::shared_ptr<void> owner;  // the server's state, while the thread runs
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  asio::steady_timer permit_wait{ctx};
  std::uint32_t permits = 0;
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;
  std::thread thread;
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
  asio::awaitable<std::string> reply_to(const std::shared_ptr<Run>& run, std::string_view head,
                                        std::span<const std::uint8_t> body, bool& close_silently);
  void end_run(std::shared_ptr<Run> run);
};

asio::awaitable<void> QELMGrpcServer::Impl::accept_loop(std::shared_ptr<Run> run) {
  for (;;) {
    // A permit and the stop signal are waited for together.
    while (run->permits == 0 && !run->stopping) {
      run->permit_wait.expires_at(asio::steady_timer::time_point::max());
      co_await run->permit_wait.async_wait(kTuple);
    }
    if (run->stopping) co_return;
    auto [ec, socket] = co_await run->acceptor.async_accept(kTuple);
    if (run->stopping || !run->acceptor.is_open()) co_return;
    if (ec) continue;
    --run->permits;
    update([](QELMGrpcStats& s) { ++s.active_connections; });
    auto conn = std::make_shared<Connection>(std::move(socket));
    run->connections.push_back(conn);
    asio::co_spawn(run->ctx, serve(run, conn), asio::detached);
  }
}

asio::awaitable<void> QELMGrpcServer::Impl::serve(std::shared_ptr<Run> run, std::shared_ptr<Connection> conn) {
  std::string buf;
  std::vector<char> chunk(kReadChunk);
  auto read_more = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec || n == 0) co_return false;
    buf.append(chunk.data(), n);
    co_return true;
  };
  auto send = [&](const std::string& reply) -> asio::awaitable<bool> {
    conn->arm(limits.transfer_timeout);
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(reply), kTuple);
    conn->disarm();
    co_return !ec;
  };
  while (!run->stopping) {
    // The header block: up to the first CR LF CR LF or LF LF.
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
      co_await send(grpc_frame::error_response(kRequestTooLarge));
      break;
    }
    const std::string_view head(buf.data(), head_len);
    const auto body_len = content_length(head);
    if (!body_len) {
      co_await send(grpc_frame::error_response(kInvalidContentLength));
      break;
    }
    if (*body_len > limits.max_request_bytes || head_end + *body_len > limits.max_request_bytes) {
      co_await send(grpc_frame::error_response(kRequestTooLarge));
      break;
    }
    while (buf.size() < head_end + *body_len)
      if (!co_await read_more()) goto done;
    conn->disarm();
    bool close_silently = false;
    const std::string reply =
        co_await reply_to(run, std::string_view(buf.data(), head_len),
                          {reinterpret_cast<const std::uint8_t*>(buf.data()) + head_end, *body_len}, close_silently);
    if (close_silently || run->stopping) break;
    if (!co_await send(reply)) break;
    buf.erase(0, head_end + *body_len);
  }
done:
  conn->close();
  run->connections.remove(conn);
  lower_active();
  ++run->permits;
  run->permit_wait.cancel();
}

asio::awaitable<std::string> QELMGrpcServer::Impl::reply_to(const std::shared_ptr<Run>& run, std::string_view head,
                                                            std::span<const std::uint8_t> body, bool& close_silently) {
  auto target = grpc_frame::find_path_line(grpc_frame::lossy_utf8(head));
  if (!target) {
    close_silently = true;
    co_return std::string();
  }
  auto handler = registry.find(target->service);
  if (!handler) {
    update([](QELMGrpcStats& s) { ++s.requests_failed; });
    co_return grpc_frame::error_response(GrpcError::service_not_found(target->service).display());
  }
  update([&](QELMGrpcStats& s) {
    ++s.requests_received;
    s.bytes_received += body.size();
    ++s.active_connections;
  });
  // The reply, or the text for the peer.
  using Outcome = std::pair<bool, std::vector<std::uint8_t>>;
  // Named before co_await: g++ 12 mishandles captures of a temporary lambda there.
  auto job = [this, handler, method = target->method, service = target->service, body,
              key = static_cast<const void*>(run.get())]() -> Outcome {
    tl_serving_run = key;
    QELMResult<std::vector<std::uint8_t>> r = fail(QELMError::other("handler threw"));
    try {
      r = handler->handle(method, body);
    } catch (const std::exception& e) {
      r = fail(QELMError::other(std::string("handler threw: ") + e.what()));
    }
    tl_serving_run = nullptr;
    if (r) return {true, std::move(*r)};
    const std::string peer = handler->reply_text(r.error());
    if (error_log)
      error_log("gRPC handler failed (service " + service + ", method " + method + "): " + r.error().message());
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

// Closes everything of the run on its thread and waits for the thread,
// unless called from the run's own threads.
void QELMGrpcServer::Impl::end_run(std::shared_ptr<Run> run) {
  asio::post(run->ctx, [run] {
    run->stopping = true;
    boost::system::error_code ignore;
    run->acceptor.close(ignore);
    run->permit_wait.cancel();
    for (auto& c : run->connections) c->close();
  });
  if (run->thread.get_id() == std::this_thread::get_id() || tl_serving_run == run.get())
    run->thread.detach();  // the thread keeps its run alive
  else
    run->thread.join();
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
  std::string why;
  auto endpoint = parse_endpoint(text, why);
  if (!endpoint) return fail(server_error("Invalid address: " + why));
  if (s.config.enable_tls) return fail(server_error("TLS is not supported"));
  auto run = std::make_shared<Run>();
  boost::system::error_code ec;
  run->acceptor.open(endpoint->protocol(), ec);
  if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) run->acceptor.bind(*endpoint, ec);
  if (!ec) run->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(server_error("Failed to bind: " + ec.message()));
  const auto port = run->acceptor.local_endpoint(ec).port();
  run->permits = s.config.max_concurrent_requests;
  run->owner = impl_;
  asio::co_spawn(run->ctx, s.accept_loop(run), asio::detached);
  run->thread = std::thread([run] { run->ctx.run(); });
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
