#include "queue/backends/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

// rabbitmq-c's own tuning step of amqp_login: exported, not in its public headers.
extern "C" int amqp_tune_connection(amqp_connection_state_t state, int channel_max, int frame_max, int heartbeat);

namespace qelm {
namespace {

using Fault = std::unexpected<std::string>;
using Clock = std::chrono::steady_clock;

constexpr amqp_channel_t kSession = 1;
constexpr amqp_channel_t kInspect = 2;
constexpr int kConnectAttempts = 7;
constexpr std::chrono::milliseconds kFirstRetryDelay{200};
constexpr std::string_view kRequeued = "the channel closed since the delivery: the broker requeued it";
constexpr std::string_view kTimedOut = "timed out waiting for the broker";

std::string text_of(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }
amqp_bytes_t bytes_of(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

struct Endpoint {
  std::string host;
  int port = 5672;
  std::string user;
  std::string password;
  std::string vhost;
  bool ssl = false;
};

// amqp_parse_url reads a copy; a URI without user info takes the defaults.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view uri, const QELMAmqpOptions& options) {
  std::string copy(uri);
  amqp_connection_info info{};
  if (int st = amqp_parse_url(copy.data(), &info); st != AMQP_STATUS_OK)
    return Fault(fmt::format("invalid AMQP URI: {}", amqp_error_string2(st)));
  Endpoint ep{info.host, info.port, info.user, info.password, info.vhost, info.ssl != 0};
  const std::size_t start = uri.find("://");
  const std::string_view rest = start == std::string_view::npos ? uri : uri.substr(start + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') == std::string_view::npos) {
    ep.user = options.default_user;
    ep.password = options.default_password;
  }
  return ep;
}

std::string close_text(std::string_view what, std::uint16_t code, amqp_bytes_t text) {
  return fmt::format("{} closed by the broker: {} {}", what, code, text_of(text));
}

std::string describe(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return close_text("connection", m->reply_code, m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return close_text("channel", m->reply_code, m->reply_text);
      }
      return fmt::format("unexpected method {:#x}", r.reply.id);
  }
  return "unknown reply";
}

// A publish batch that callers wait on.
struct Batch {
  std::mutex lock;
  std::condition_variable done_cv;
  std::vector<bool> done;
  std::size_t remaining;
  std::optional<AmqpPublishFailure> failure;

  explicit Batch(std::size_t n) : done(n, false), remaining(n) {}

  void finish(std::size_t index, std::optional<std::string> reason) {
    std::lock_guard g(lock);
    if (done[index]) return;
    done[index] = true;
    --remaining;
    if (reason && (!failure || index < failure->index)) failure = AmqpPublishFailure{index, std::move(*reason)};
    if (remaining == 0) done_cv.notify_all();
  }
};

}  // namespace

// ---- deliveries ---------------------------------------------------------------------------

std::optional<AmqpDelivery> AmqpDeliveries::next(std::chrono::milliseconds timeout) {
  std::unique_lock g(lock_);
  if (!ready_.wait_for(g, timeout, [&] { return !waiting_.empty(); })) return std::nullopt;
  AmqpDelivery d = std::move(waiting_.front());
  waiting_.pop_front();
  return d;
}

void AmqpDeliveries::push(AmqpDelivery d) {
  {
    std::lock_guard g(lock_);
    waiting_.push_back(std::move(d));
  }
  ready_.notify_one();
}

void AmqpDeliveries::drop_before(std::uint64_t generation) {
  std::lock_guard g(lock_);
  std::erase_if(waiting_, [&](const AmqpDelivery& d) { return d.generation < generation; });
}

// ---- the owner thread -----------------------------------------------------------------------

struct AmqpConnection::Impl {
  Endpoint endpoint;
  QELMAmqpOptions options;
  int wake_fd = -1;
  std::thread owner;

  std::mutex lock;  // guards the two fields below
  std::deque<std::move_only_function<void()>> commands;
  bool stopping = false;

  // Owned by the owner thread (and by `open` before it starts).
  amqp_connection_state_t conn = nullptr;
  bool connected = false;
  std::string lost_reason;
  int failed_attempts = 0;
  bool round_over = false;
  Clock::time_point next_attempt{};
  std::uint64_t generation = 0;  // of the session channel
  std::uint64_t next_seq = 1;    // the next publish's confirmation number
  struct Pending {
    std::shared_ptr<Batch> batch;
    std::size_t index;
  };
  std::map<std::uint64_t, Pending> pending;
  // A basic.return comes just before the confirmation of the message it
  // returns; it waits here for that confirmation.
  std::optional<std::string> returned;
  // Settlements written on the session channel and not yet followed by a
  // reply on it: AMQP answers none, so until a later reply on the channel
  // comes back, the broker may not have applied them.
  using SettleDone = std::shared_ptr<std::promise<std::expected<void, AmqpSettleFailure>>>;
  struct Unapplied {
    SettleDone done;
    AmqpSettle how;
  };
  std::vector<Unapplied> unapplied;
  struct Consumer {
    std::string queue;
    std::shared_ptr<AmqpDeliveries> deliveries;
  };
  std::map<std::string, Consumer, std::less<>> consumers;
  std::set<std::string, std::less<>> declared;

  ~Impl() {
    drop_connection();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- connection ----

  void drop_connection() {
    if (!conn) return;
    amqp_destroy_connection(conn);
    conn = nullptr;
    connected = false;
  }

  std::expected<void, std::string> connect() {
    drop_connection();
    conn = amqp_new_connection();
    if (!conn) return Fault("cannot allocate a connection");
    amqp_socket_t* socket = endpoint.ssl ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
    if (!socket) return Fault("cannot create a socket");
    if (endpoint.ssl) {
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
      if (int st = amqp_ssl_socket_set_cacert(socket, options.ca_file.c_str()); st != AMQP_STATUS_OK)
        return Fault(fmt::format("cannot read the trusted roots: {}", amqp_error_string2(st)));
    }
    const timeval connect_tv = to_timeval(options.connect_timeout);
    if (int st = amqp_socket_open_noblock(socket, endpoint.host.c_str(), endpoint.port, &connect_tv);
        st != AMQP_STATUS_OK)
      return Fault(fmt::format("cannot connect: {}", amqp_error_string2(st)));
    const timeval reply_tv = to_timeval(options.reply_timeout);
    amqp_set_rpc_timeout(conn, &reply_tv);
    if (auto r = login(Clock::now() + options.connect_timeout); !r)
      return Fault(fmt::format("login failed: {}", r.error()));
    return open_session();
  }

  // The next method of the handshake, which must be `expected`; a
  // connection.close in its place is answered and gives the broker's reason.
  std::expected<amqp_method_t, std::string> handshake_step(Clock::time_point deadline, amqp_method_number_t expected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const timeval tv = to_timeval(std::max(left, std::chrono::milliseconds(0)));
    amqp_frame_t frame;
    if (int st = amqp_simple_wait_frame_noblock(conn, &frame, &tv); st != AMQP_STATUS_OK)
      return Fault(amqp_error_string2(st));
    if (frame.frame_type != AMQP_FRAME_METHOD || frame.channel != 0)
      return Fault(fmt::format("unexpected frame of type {} on channel {}", frame.frame_type, frame.channel));
    const amqp_method_t& m = frame.payload.method;
    if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* c = static_cast<const amqp_connection_close_t*>(m.decoded);
      std::string text = close_text("connection", c->reply_code, c->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return Fault(std::move(text));
    }
    if (m.id != expected) return Fault(fmt::format("unexpected method {:#x}", m.id));
    return m;
  }

  // amqp_login reports a connection.close in place of connection.start only
  // as "unexpected method received"; this handshake keeps the broker's code
  // and reason. The client properties name rabbitmq-c, as amqp_login's do.
  std::expected<void, std::string> login(Clock::time_point deadline) {
    if (int st = amqp_send_header(conn); st != AMQP_STATUS_OK) return Fault(amqp_error_string2(st));
    auto start = handshake_step(deadline, AMQP_CONNECTION_START_METHOD);
    if (!start) return Fault(start.error());
    const auto* s = static_cast<const amqp_connection_start_t*>(start->decoded);
    if (s->version_major != 0 || s->version_minor != 9)
      return Fault(fmt::format("unsupported protocol version {}-{}", s->version_major, s->version_minor));
    if (const std::string mechanisms = " " + text_of(s->mechanisms) + " "; !mechanisms.contains(" PLAIN "))
      return Fault("the broker offers no PLAIN login");

    amqp_table_entry_t capabilities[2];
    capabilities[0].key = amqp_cstring_bytes("authentication_failure_close");
    capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[0].value.value.boolean = 1;
    capabilities[1].key = amqp_cstring_bytes("exchange_exchange_bindings");
    capabilities[1].value = capabilities[0].value;
    const auto utf8 = [](const char* key, const char* value) {
      amqp_table_entry_t e;
      e.key = amqp_cstring_bytes(key);
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = amqp_cstring_bytes(value);
      return e;
    };
    amqp_table_entry_t properties[5] = {utf8("product", "rabbitmq-c"), utf8("version", amqp_version()),
                                        utf8("platform", "Linux"),
                                        utf8("information", "See https://github.com/alanxz/rabbitmq-c")};
    properties[4].key = amqp_cstring_bytes("capabilities");
    properties[4].value.kind = AMQP_FIELD_KIND_TABLE;
    properties[4].value.value.table = amqp_table_t{2, capabilities};
    std::string response;
    response.append(1, '\0').append(endpoint.user).append(1, '\0').append(endpoint.password);
    amqp_connection_start_ok_t start_ok{};
    start_ok.client_properties = amqp_table_t{5, properties};
    start_ok.mechanism = amqp_cstring_bytes("PLAIN");
    start_ok.response = bytes_of(response);
    start_ok.locale = amqp_cstring_bytes("en_US");
    int st = amqp_send_method(conn, 0, AMQP_CONNECTION_START_OK_METHOD, &start_ok);
    std::fill(response.begin(), response.end(), '\0');
    if (st != AMQP_STATUS_OK) return Fault(amqp_error_string2(st));

    auto tune = handshake_step(deadline, AMQP_CONNECTION_TUNE_METHOD);
    if (!tune) return Fault(tune.error());
    const auto* t = static_cast<const amqp_connection_tune_t*>(tune->decoded);
    const int channel_max = t->channel_max != 0 ? t->channel_max : UINT16_MAX;
    const int frame_max = t->frame_max != 0 && t->frame_max < AMQP_DEFAULT_FRAME_SIZE ? static_cast<int>(t->frame_max)
                                                                                      : AMQP_DEFAULT_FRAME_SIZE;
    int heartbeat = options.heartbeat_secs;
    if (t->heartbeat != 0 && t->heartbeat < heartbeat) heartbeat = t->heartbeat;
    if (frame_max < AMQP_FRAME_MIN_SIZE)
      return Fault(fmt::format("the broker's frame size {} is too small", frame_max));
    if (st = amqp_tune_connection(conn, channel_max, frame_max, heartbeat); st != AMQP_STATUS_OK)
      return Fault(amqp_error_string2(st));
    amqp_connection_tune_ok_t tune_ok{static_cast<std::uint16_t>(channel_max), static_cast<std::uint32_t>(frame_max),
                                      static_cast<std::uint16_t>(heartbeat)};
    if (st = amqp_send_method(conn, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok); st != AMQP_STATUS_OK)
      return Fault(amqp_error_string2(st));

    amqp_connection_open_t open{};
    open.virtual_host = bytes_of(endpoint.vhost);
    open.capabilities = amqp_empty_bytes;
    if (st = amqp_send_method(conn, 0, AMQP_CONNECTION_OPEN_METHOD, &open); st != AMQP_STATUS_OK)
      return Fault(amqp_error_string2(st));
    if (auto ok = handshake_step(deadline, AMQP_CONNECTION_OPEN_OK_METHOD); !ok) return Fault(ok.error());
    amqp_maybe_release_buffers(conn);
    return {};
  }

  // The session channel in confirm mode with its prefetch, queues and consumers.
  std::expected<void, std::string> open_session() {
    ++generation;
    next_seq = 1;
    for (auto& [tag, c] : consumers) c.deliveries->drop_before(generation);
    amqp_channel_open(conn, kSession);
    if (auto r = reply("channel.open", kSession, false); !r) return r;
    amqp_confirm_select(conn, kSession);
    if (auto r = reply("confirm.select", kSession, false); !r) return r;
    amqp_basic_qos(conn, kSession, 0, options.prefetch, 0);
    if (auto r = reply("basic.qos", kSession, false); !r) return r;
    for (const auto& q : declared) {
      amqp_queue_declare(conn, kSession, bytes_of(q), 0, 1, 0, 0, amqp_empty_table);
      if (auto r = reply("queue.declare", kSession, false); !r) return r;
    }
    for (const auto& [tag, c] : consumers) {
      amqp_basic_consume(conn, kSession, bytes_of(c.queue), bytes_of(tag), 0, 0, 0, amqp_empty_table);
      if (auto r = reply("basic.consume", kSession, false); !r) return r;
    }
    connected = true;
    return {};
  }

  // The outcome of the RPC just sent. A broker close is answered; the
  // session channel is reopened (when `recover`), a lost connection noted.
  std::expected<void, std::string> reply(std::string_view what, amqp_channel_t channel, bool recover = true) {
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      if (channel == kSession) applied();
      return {};
    }
    std::string text = what.empty() ? describe(r) : fmt::format("{}: {}", what, describe(r));
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (channel == kSession && recover) session_closed(text);
    } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      if (recover) lost(text);
    } else if (recover) {
      lost(text);
    }
    return Fault(std::move(text));
  }

  void fail_pending(const std::string& reason) {
    for (auto& [seq, p] : pending) p.batch->finish(p.index, reason);
    pending.clear();
    returned.reset();
  }

  // The broker has handled every settlement written before its last reply.
  void applied() {
    for (auto& u : unapplied) u.done->set_value({});
    unapplied.clear();
  }

  void fail_unapplied(std::string_view what, const std::string& reason) {
    for (auto& u : unapplied)
      u.done->set_value(std::unexpected(AmqpSettleFailure{
          AmqpSettleFailure::Kind::Unknown,
          fmt::format(
              "{} with the {} written but not known to be applied; the broker may deliver the message again: {}", what,
              u.how == AmqpSettle::Ack ? "ack" : "nack", reason)}));
    unapplied.clear();
  }

  // A round trip on the session channel after the settlements just written.
  void fence() {
    if (unapplied.empty() || !connected) return;
    amqp_basic_qos(conn, kSession, 0, options.prefetch, 0);
    (void)reply("", kSession);
  }

  void session_closed(const std::string& reason) {
    fail_pending(reason);
    fail_unapplied("the channel closed", reason);
    if (auto r = open_session(); !r) lost(r.error());
  }

  void lost(const std::string& reason) {
    fail_pending(reason);
    fail_unapplied("the connection dropped", reason);
    drop_connection();
    lost_reason = reason;
    failed_attempts = 0;
    round_over = false;
    next_attempt = Clock::now();
  }

  // One attempt of the current round of reconnections, when one is due.
  void maybe_reconnect(bool asked) {
    if (connected) return;
    if (round_over) {
      if (!asked) return;
      round_over = false;
      failed_attempts = 0;
      next_attempt = Clock::now();
    }
    if (Clock::now() < next_attempt) return;
    if (auto r = connect(); r) {
      failed_attempts = 0;
      return;
    } else {
      lost_reason = r.error();
    }
    drop_connection();
    if (++failed_attempts >= kConnectAttempts)
      round_over = true;
    else
      next_attempt = Clock::now() + kFirstRetryDelay * (1 << (failed_attempts - 1));
  }

  std::expected<void, std::string> usable() {
    maybe_reconnect(true);
    if (!connected) return Fault(fmt::format("connection lost: {}", lost_reason));
    return {};
  }

  // ---- frames ----

  void confirm(std::uint64_t tag, bool multiple, std::optional<std::string> refused) {
    auto end = pending.upper_bound(tag);
    auto begin = multiple ? pending.begin() : pending.find(tag);
    // A return belongs to the message this confirmation names, the last of a range.
    std::optional<std::string> returned_here = std::exchange(returned, std::nullopt);
    if (begin == pending.end()) return;
    for (auto it = begin; it != end;) {
      std::optional<std::string> reason = refused;
      if (!reason && it->first == tag) reason = std::move(returned_here);
      it->second.batch->finish(it->second.index, std::move(reason));
      it = pending.erase(it);
      if (!multiple) break;
    }
  }

  void handle(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    const amqp_channel_t channel = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
        const std::string tag = text_of(d->consumer_tag);
        const std::uint64_t delivery_tag = d->delivery_tag;
        amqp_message_t message;
        const auto r = amqp_read_message(conn, channel, &message, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) return lost(fmt::format("delivery: {}", describe(r)));
        std::string body = text_of(message.body);
        amqp_destroy_message(&message);
        if (channel != kSession) return;
        if (auto it = consumers.find(tag); it != consumers.end())
          it->second.deliveries->push(AmqpDelivery{delivery_tag, generation, std::move(body)});
        return;
      }
      case AMQP_BASIC_ACK_METHOD: {
        const auto* a = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
        if (channel == kSession) confirm(a->delivery_tag, a->multiple != 0, std::nullopt);
        return;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* n = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
        if (channel == kSession) confirm(n->delivery_tag, n->multiple != 0, "the broker refused the message");
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        const auto* m = static_cast<const amqp_basic_return_t*>(frame.payload.method.decoded);
        std::string reason = fmt::format("message returned: {} {}", m->reply_code, text_of(m->reply_text));
        amqp_message_t message;
        const auto r = amqp_read_message(conn, channel, &message, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) return lost(fmt::format("returned message: {}", describe(r)));
        amqp_destroy_message(&message);
        if (channel == kSession) returned = std::move(reason);
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
        const std::string reason = close_text("channel", m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (channel == kSession) session_closed(reason);
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
        const std::string reason = close_text("connection", m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return lost(reason);
      }
      default:
        return;
    }
  }

  // Every frame that can be read without waiting.
  void pump() {
    while (connected) {
      amqp_maybe_release_buffers(conn);
      amqp_frame_t frame;
      const timeval zero{};
      const int st = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
      if (st == AMQP_STATUS_TIMEOUT) return;
      if (st != AMQP_STATUS_OK) return lost(amqp_error_string2(st));
      handle(frame);
    }
  }

  void run() {
    for (;;) {
      std::deque<std::move_only_function<void()>> batch;
      bool stop;
      {
        std::lock_guard g(lock);
        batch.swap(commands);
        stop = stopping;
      }
      for (auto& c : batch) {
        c();
        pump();
      }
      fence();
      if (stop && batch.empty()) break;
      maybe_reconnect(false);
      pump();
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {connected ? amqp_get_sockfd(conn) : -1, POLLIN, 0}};
      int timeout_ms = 1000;
      if (!connected && !round_over)
        timeout_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt - Clock::now()).count(), 0, 1000));
      ::poll(fds, 2, timeout_ms);
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto got = ::read(wake_fd, &n, sizeof n);
      }
      pump();  // also sends and checks heartbeats
    }
    if (connected) {
      amqp_channel_close(conn, kSession, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    fail_pending("the connection was closed");
    fail_unapplied("the connection dropped", "the connection was closed");
    drop_connection();
  }

  void post(std::move_only_function<void()> fn) {
    {
      std::lock_guard g(lock);
      commands.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto put = ::write(wake_fd, &one, sizeof one);
  }

  // Waits for what the owner thread reports, at most as long as a connection and two replies take.
  template <class R>
  bool ready(const std::future<R>& future) const {
    return future.wait_for(options.connect_timeout + 2 * options.reply_timeout) == std::future_status::ready;
  }

  // Runs `fn` on the owner thread and waits for its outcome.
  template <class R>
  std::expected<R, std::string> call(std::move_only_function<std::expected<R, std::string>()> fn) {
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    post([fn = std::move(fn), promise]() mutable { promise->set_value(fn()); });
    if (!ready(future)) return Fault(std::string(kTimedOut));
    return future.get();
  }
};

// ---- the connection -------------------------------------------------------------------------

AmqpConnection::AmqpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AmqpConnection::~AmqpConnection() {
  {
    std::lock_guard g(impl_->lock);
    impl_->stopping = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto put = ::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->owner.joinable()) impl_->owner.join();
}

std::expected<std::shared_ptr<AmqpConnection>, std::string> AmqpConnection::open(std::string_view uri,
                                                                                 QELMAmqpOptions options) {
  auto endpoint = parse_endpoint(uri, options);
  if (!endpoint) return Fault(endpoint.error());
  auto impl = std::make_unique<Impl>();
  impl->endpoint = std::move(*endpoint);
  impl->options = std::move(options);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return Fault("cannot create an event descriptor");
  if (auto c = impl->connect(); !c) return Fault(c.error());
  Impl* raw = impl.get();
  impl->owner = std::thread([raw] { raw->run(); });
  return std::shared_ptr<AmqpConnection>(new AmqpConnection(std::move(impl)));
}

const std::string& AmqpConnection::vhost() const { return impl_->endpoint.vhost; }

std::expected<AmqpDeclareOk, std::string> AmqpConnection::declare_queue(std::string_view name) {
  return impl_->call<AmqpDeclareOk>(
      [impl = impl_.get(), name = std::string(name)]() -> std::expected<AmqpDeclareOk, std::string> {
        if (auto u = impl->usable(); !u) return Fault(u.error());
        auto* ok = amqp_queue_declare(impl->conn, kSession, bytes_of(name), 0, 1, 0, 0, amqp_empty_table);
        if (auto r = impl->reply("queue.declare", kSession); !r) return Fault(r.error());
        impl->declared.insert(name);
        return AmqpDeclareOk{text_of(ok->queue), ok->message_count, ok->consumer_count};
      });
}

std::expected<AmqpDeclareOk, std::string> AmqpConnection::inspect_queue(std::string_view name) {
  return impl_->call<AmqpDeclareOk>(
      [impl = impl_.get(), name = std::string(name)]() -> std::expected<AmqpDeclareOk, std::string> {
        if (auto u = impl->usable(); !u) return Fault(u.error());
        amqp_channel_open(impl->conn, kInspect);
        if (auto r = impl->reply("channel.open", kInspect); !r) return Fault(r.error());
        auto* ok = amqp_queue_declare(impl->conn, kInspect, bytes_of(name), 1, 0, 0, 0, amqp_empty_table);
        if (auto r = impl->reply("queue.declare", kInspect); !r) return Fault(r.error());
        AmqpDeclareOk out{text_of(ok->queue), ok->message_count, ok->consumer_count};
        amqp_channel_close(impl->conn, kInspect, AMQP_REPLY_SUCCESS);
        if (auto r = impl->reply("channel.close", kInspect); !r) return Fault(r.error());
        return out;
      });
}

std::expected<void, std::string> AmqpConnection::purge_queue(std::string_view name) {
  return impl_->call<void>([impl = impl_.get(), name = std::string(name)]() -> std::expected<void, std::string> {
    if (auto u = impl->usable(); !u) return u;
    amqp_queue_purge(impl->conn, kSession, bytes_of(name));
    return impl->reply("queue.purge", kSession);
  });
}

std::expected<void, std::string> AmqpConnection::delete_queue(std::string_view name) {
  return impl_->call<void>([impl = impl_.get(), name = std::string(name)]() -> std::expected<void, std::string> {
    if (auto u = impl->usable(); !u) return u;
    amqp_queue_delete(impl->conn, kSession, bytes_of(name), 0, 0);
    if (auto r = impl->reply("queue.delete", kSession); !r) return r;
    if (auto it = impl->declared.find(name); it != impl->declared.end()) impl->declared.erase(it);
    return {};
  });
}

std::expected<void, AmqpPublishFailure> AmqpConnection::publish(std::string_view queue,
                                                                std::span<const std::string> bodies) {
  if (bodies.empty()) return {};
  auto batch = std::make_shared<Batch>(bodies.size());
  auto posted = impl_->call<void>(
      [impl = impl_.get(), batch, queue = std::string(queue),
       bodies = std::vector<std::string>(bodies.begin(), bodies.end())]() mutable -> std::expected<void, std::string> {
        auto give_up = [&](std::size_t from, const std::string& reason) {
          for (std::size_t i = from; i < bodies.size(); ++i) batch->finish(i, reason);
        };
        if (auto u = impl->usable(); !u) {
          give_up(0, u.error());
          return {};
        }
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
        props.delivery_mode = 2;  // persistent
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          const int st = amqp_basic_publish(impl->conn, kSession, amqp_empty_bytes, bytes_of(queue), 1, 0, &props,
                                            bytes_of(bodies[i]));
          if (st != AMQP_STATUS_OK) {
            const std::string reason = fmt::format("basic.publish: {}", amqp_error_string2(st));
            give_up(i, reason);
            impl->lost(reason);
            return {};
          }
          impl->pending.emplace(impl->next_seq++, Impl::Pending{batch, i});
        }
        return {};
      });
  if (!posted) return std::unexpected(AmqpPublishFailure{0, posted.error()});
  std::unique_lock g(batch->lock);
  if (!batch->done_cv.wait_for(g, impl_->options.reply_timeout, [&] { return batch->remaining == 0; })) {
    const auto first = std::find(batch->done.begin(), batch->done.end(), false) - batch->done.begin();
    const std::size_t index = batch->failure ? std::min<std::size_t>(batch->failure->index, first) : first;
    return std::unexpected(AmqpPublishFailure{index, "timed out waiting for the broker's confirmation"});
  }
  if (batch->failure) return std::unexpected(*batch->failure);
  return {};
}

std::expected<std::shared_ptr<AmqpDeliveries>, std::string> AmqpConnection::consume(std::string_view queue,
                                                                                    std::string_view tag) {
  using R = std::expected<std::shared_ptr<AmqpDeliveries>, std::string>;
  return impl_->call<std::shared_ptr<AmqpDeliveries>>(
      [impl = impl_.get(), queue = std::string(queue), tag = std::string(tag)]() -> R {
        if (impl->consumers.contains(tag)) return Fault(fmt::format("consumer tag already in use: {}", tag));
        if (auto u = impl->usable(); !u) return Fault(u.error());
        amqp_basic_consume(impl->conn, kSession, bytes_of(queue), bytes_of(tag), 0, 0, 0, amqp_empty_table);
        if (auto r = impl->reply("basic.consume", kSession); !r) return Fault(r.error());
        auto deliveries = std::make_shared<AmqpDeliveries>();
        impl->consumers.emplace(tag, Impl::Consumer{queue, deliveries});
        return deliveries;
      });
}

std::expected<void, std::string> AmqpConnection::cancel(std::string_view tag) {
  return impl_->call<void>([impl = impl_.get(), tag = std::string(tag)]() -> std::expected<void, std::string> {
    auto it = impl->consumers.find(tag);
    if (it == impl->consumers.end()) return {};
    auto deliveries = it->second.deliveries;
    impl->consumers.erase(it);
    if (!impl->connected) return {};
    amqp_basic_cancel(impl->conn, kSession, bytes_of(tag));
    if (auto r = impl->reply("basic.cancel", kSession); !r) return r;
    // What it never took goes back to the queue.
    while (auto d = deliveries->next(std::chrono::milliseconds(0)))
      if (d->generation == impl->generation) amqp_basic_nack(impl->conn, kSession, d->tag, 0, 1);
    return {};
  });
}

std::expected<void, AmqpSettleFailure> AmqpConnection::settle(std::uint64_t tag, std::uint64_t generation,
                                                              AmqpSettle how) {
  using Kind = AmqpSettleFailure::Kind;
  auto done = std::make_shared<std::promise<std::expected<void, AmqpSettleFailure>>>();
  auto future = done->get_future();
  // Written here; done once a later reply on the channel shows the broker has it.
  impl_->post([impl = impl_.get(), tag, generation, how, done] {
    auto fail = [&](Kind kind, std::string reason) {
      done->set_value(std::unexpected(AmqpSettleFailure{kind, std::move(reason)}));
    };
    if (auto u = impl->usable(); !u) return fail(Kind::Failed, u.error());
    if (generation != impl->generation) return fail(Kind::Requeued, std::string(kRequeued));
    const int st = how == AmqpSettle::Ack ? amqp_basic_ack(impl->conn, kSession, tag, 0)
                                          : amqp_basic_nack(impl->conn, kSession, tag, 0, how == AmqpSettle::Requeue);
    if (st != AMQP_STATUS_OK) {
      const std::string reason = amqp_error_string2(st);
      impl->lost(reason);
      return fail(Kind::Failed, reason);
    }
    impl->unapplied.push_back(Impl::Unapplied{done, how});
  });
  if (!impl_->ready(future)) return std::unexpected(AmqpSettleFailure{Kind::Unknown, std::string(kTimedOut)});
  return future.get();
}

}  // namespace qelm
