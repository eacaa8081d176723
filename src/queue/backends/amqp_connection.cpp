#include "queue/backends/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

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
constexpr std::string_view kNotSent = "timed out waiting for the broker; the request was not sent";
constexpr std::string_view kOutcomeUnknown =
    "timed out waiting for the broker with the request written; its outcome is not known";
constexpr std::string_view kMessageNotSent = "timed out waiting for the broker; the message was not sent";
constexpr std::string_view kUnconfirmed =
    "timed out waiting for the broker's confirmation; the broker may have delivered the message";
constexpr std::string_view kTooManyDeliveries = "the broker sent more deliveries than the prefetch allows";
// Deliveries a consumer may hold beyond its prefetch before the broker counts as ignoring it.
constexpr std::size_t kDeliveryRoom = 64;
constexpr std::size_t kBrokerTextMax = 512;
constexpr std::chrono::microseconds kSettleSpin{100};

std::string text_of(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }
// A text of the broker's, fit to show.
std::string broker_text(amqp_bytes_t b) {
  return peer_text(std::string_view(static_cast<const char*>(b.bytes), b.len), kBrokerTextMax);
}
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
  return fmt::format("{} closed by the broker: {} {}", what, code, broker_text(text));
}

// `library_error` names a failure of rabbitmq-c's.
std::string describe(const amqp_rpc_reply_t& r, const std::function<std::string(int)>& library_error) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return library_error(r.library_error);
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

// A command for the owner thread. Its caller may give up on it: before it
// starts it is then never run; once it runs, its outcome goes unseen.
struct CommandState {
  enum State { Queued, Running, Done, Abandoned, GaveUp };
  std::atomic<int> state{Queued};

  bool start() { return move(Queued, Running); }
  bool move(int from, int to) { return state.compare_exchange_strong(from, to); }
};
struct Command : CommandState {
  std::move_only_function<void(CommandState&)> run;
};

// Bounds each read and write of the owner thread: armed with a deadline
// before it, it shuts the socket down once the deadline passes, so that the
// blocked call returns (rabbitmq-c's writes wait without end).
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds linger) : linger_(linger) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Watchdog() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void watch(int fd) {
    std::lock_guard g(lock_);
    fd_ = fd;
    tripped_ = false;
  }
  // Before the descriptor is closed.
  void unwatch() {
    std::lock_guard g(lock_);
    fd_ = -1;
    tripped_ = false;
  }
  void arm(std::chrono::milliseconds timeout) {
    deadline_.store((Clock::now() + timeout).time_since_epoch().count());
    if (idle_.load()) {
      std::lock_guard g(lock_);
      wake_.notify_one();
    }
  }
  void disarm() { deadline_.store(0); }
  bool tripped() const { return tripped_.load(); }

 private:
  void loop() {
    std::unique_lock g(lock_);
    bool lingered = false;
    while (!stop_) {
      auto d = deadline_.load();
      if (d == 0) {
        // Stays on a timed wait a while, so that arming a busy connection costs no wake-up.
        if (!lingered) {
          lingered = true;
          wake_.wait_for(g, linger_);
          continue;
        }
        idle_.store(true);
        if (deadline_.load() == 0 && !stop_) wake_.wait(g);
        idle_.store(false);
        lingered = false;
        continue;
      }
      lingered = false;
      const Clock::time_point at{Clock::duration(d)};
      if (Clock::now() < at) {
        wake_.wait_until(g, at);
        continue;
      }
      if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        tripped_ = true;
        fd_ = -1;
      }
      deadline_.compare_exchange_strong(d, 0);
    }
  }

  const std::chrono::milliseconds linger_;
  std::mutex lock_;  // guards fd_, stop_ and the waits
  std::condition_variable wake_;
  int fd_ = -1;
  bool stop_ = false;
  std::atomic<bool> idle_{false};
  std::atomic<bool> tripped_{false};
  std::atomic<Clock::rep> deadline_{0};
  std::thread thread_;
};

}  // namespace

// ---- deliveries ---------------------------------------------------------------------------

std::expected<std::optional<AmqpDelivery>, std::string> AmqpDeliveries::next(std::chrono::milliseconds timeout) {
  std::unique_lock g(lock_);
  if (!ready_.wait_for(g, timeout, [&] { return !waiting_.empty() || ended_; })) return std::nullopt;
  if (ended_) return Fault(*ended_);
  AmqpDelivery d = std::move(waiting_.front());
  waiting_.pop_front();
  return d;
}

std::size_t AmqpDeliveries::push(AmqpDelivery d) {
  std::size_t n;
  {
    std::lock_guard g(lock_);
    if (ended_) return 0;
    waiting_.push_back(std::move(d));
    n = waiting_.size();
  }
  ready_.notify_one();
  return n;
}

void AmqpDeliveries::end(std::string reason) {
  {
    std::lock_guard g(lock_);
    if (!ended_) ended_ = std::move(reason);
    waiting_.clear();
  }
  ready_.notify_all();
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
  std::unique_ptr<Watchdog> watchdog;
  std::thread owner;

  std::mutex lock;  // guards the two fields below
  std::deque<std::shared_ptr<Command>> commands;
  bool stopping = false;
  std::atomic<bool> posted{false};  // commands is not empty

  // Owned by the owner thread (and by `open` before it starts).
  amqp_connection_state_t conn = nullptr;
  bool connected = false;
  int channels = 0;  // the highest channel number the broker allows
  std::string lost_reason;
  int failed_attempts = 0;
  bool round_over = false;
  Clock::time_point next_attempt{};
  std::uint64_t generation = 0;  // of the session channel
  std::uint64_t next_seq = 1;    // the next publish's confirmation number
  // What the last failed reply closed: the channel only, or the connection.
  bool channel_closed = false;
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
    std::size_t count;                      // settlements written
    std::optional<AmqpSettleFailure> then;  // the one after them that could not be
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
    watchdog->unwatch();
    amqp_destroy_connection(conn);
    conn = nullptr;
    connected = false;
  }

  // rabbitmq-c's text for a failed call, or the bound's when the watchdog ended it.
  std::string io_error(int status) const {
    if (watchdog->tripped() || status == AMQP_STATUS_TIMEOUT) return std::string(kTimedOut);
    return amqp_error_string2(status);
  }
  std::string describe(const amqp_rpc_reply_t& r) const {
    return qelm::describe(r, [this](int status) { return io_error(status); });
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
    watchdog->watch(amqp_get_sockfd(conn));
    watchdog->arm(options.connect_timeout);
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

    // consumer_cancel_notify: the broker says when it ends a consumer (its queue deleted).
    amqp_table_entry_t capabilities[3];
    capabilities[0].key = amqp_cstring_bytes("authentication_failure_close");
    capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[0].value.value.boolean = 1;
    capabilities[1].key = amqp_cstring_bytes("exchange_exchange_bindings");
    capabilities[1].value = capabilities[0].value;
    capabilities[2].key = amqp_cstring_bytes("consumer_cancel_notify");
    capabilities[2].value = capabilities[0].value;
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
    properties[4].value.value.table = amqp_table_t{3, capabilities};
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
    channels = channel_max;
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

  // The session channel, in confirm mode with its prefetch. The deliveries
  // of the channels before it are gone back to their queues.
  std::expected<void, std::string> open_channel() {
    ++generation;
    next_seq = 1;
    for (auto& [tag, c] : consumers) c.deliveries->drop_before(generation);
    amqp_channel_open(conn, kSession);
    if (auto r = reply("channel.open", kSession, false); !r) return r;
    amqp_confirm_select(conn, kSession);
    if (auto r = reply("confirm.select", kSession, false); !r) return r;
    amqp_basic_qos(conn, kSession, 0, options.prefetch, 0);
    if (auto r = reply("basic.qos", kSession, false); !r) return r;
    return {};
  }

  // The session channel with its queues and consumers. A queue or consumer
  // the broker refuses now (its channel closed) fails alone: the queue is no
  // longer declared, the consumer ends with the broker's reason.
  std::expected<void, std::string> open_session() {
    if (auto r = open_channel(); !r) return r;
    for (auto it = declared.begin(); it != declared.end();) {
      amqp_queue_declare(conn, kSession, bytes_of(*it), 0, 1, 0, 0, amqp_empty_table);
      if (auto r = reply("queue.declare", kSession, false); r) {
        ++it;
        continue;
      } else if (!channel_closed) {
        return r;
      }
      it = declared.erase(it);
      if (auto o = open_channel(); !o) return o;
    }
    // Each refusal closes the channel, and with it the consumers registered
    // before: start again without the refused one.
    for (bool again = true; again;) {
      again = false;
      for (auto it = consumers.begin(); it != consumers.end(); ++it) {
        amqp_basic_consume(conn, kSession, bytes_of(it->second.queue), bytes_of(it->first), 0, 0, 0, amqp_empty_table);
        auto r = reply("basic.consume", kSession, false);
        if (r) continue;
        if (!channel_closed) return r;
        it->second.deliveries->end(r.error());
        consumers.erase(it);
        if (auto o = open_channel(); !o) return o;
        again = true;
        break;
      }
    }
    connected = true;
    return {};
  }

  // The outcome of the RPC just sent. A broker close is answered; the
  // session channel is reopened (when `recover`), a lost connection noted.
  std::expected<void, std::string> reply(std::string_view what, amqp_channel_t channel, bool recover = true) {
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    watchdog->arm(options.reply_timeout);
    channel_closed = false;
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      if (channel == kSession) applied();
      return {};
    }
    std::string text = what.empty() ? describe(r) : fmt::format("{}: {}", what, describe(r));
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channel_closed = true;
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

  void fail_pending(std::string_view what, const std::string& reason) {
    const std::string text = fmt::format(
        "{} with the message written but not confirmed; the broker may have delivered it: {}", what, reason);
    for (auto& [seq, p] : pending) p.batch->finish(p.index, text);
    pending.clear();
    returned.reset();
  }

  // The broker has handled every settlement written before its last reply.
  void applied() {
    for (auto& u : unapplied) {
      if (u.then)
        u.done->set_value(std::unexpected(*u.then));
      else
        u.done->set_value({});
    }
    unapplied.clear();
  }

  static std::string unknown_text(std::string_view what, AmqpSettle how, std::string_view reason) {
    return fmt::format(
        "{} with the {} written but not known to be applied; the broker may deliver the message again: {}", what,
        how == AmqpSettle::Ack ? "ack" : "nack", reason);
  }

  void fail_unapplied(std::string_view what, const std::string& reason) {
    for (auto& u : unapplied)
      u.done->set_value(std::unexpected(
          AmqpSettleFailure{AmqpSettleFailure::Kind::Unknown, unknown_text(what, u.how, reason), 0, u.count}));
    unapplied.clear();
  }

  // A round trip on the session channel after the settlements just written.
  // True when it ran.
  bool fence() {
    if (unapplied.empty() || !connected) return false;
    watchdog->arm(options.reply_timeout);
    amqp_basic_qos(conn, kSession, 0, options.prefetch, 0);
    (void)reply("", kSession);
    return true;
  }

  void session_closed(const std::string& reason) {
    fail_pending("the channel closed", reason);
    fail_unapplied("the channel closed", reason);
    if (auto r = open_session(); !r) lost(r.error());
  }

  void lost(const std::string& cause) {
    const std::string reason = watchdog->tripped() ? std::string(kTimedOut) : cause;
    fail_pending("the connection dropped", reason);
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
      lost_reason = watchdog->tripped() ? std::string(kTimedOut) : r.error();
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

  // Ends the consumer registered under `tag`, if any.
  void end_consumer(std::string_view tag, std::string reason) {
    auto it = consumers.find(tag);
    if (it == consumers.end()) return;
    it->second.deliveries->end(std::move(reason));
    consumers.erase(it);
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

  // The next frame on `channel` inside a content, before `deadline`; heartbeats skipped.
  std::expected<amqp_frame_t, std::string> content_frame(amqp_channel_t channel, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const timeval tv = to_timeval(std::max(left, std::chrono::milliseconds(0)));
      amqp_frame_t frame;
      if (int st = amqp_simple_wait_frame_noblock(conn, &frame, &tv); st != AMQP_STATUS_OK) return Fault(io_error(st));
      if (frame.frame_type == AMQP_FRAME_HEARTBEAT) continue;
      if (frame.channel != channel || (frame.frame_type != AMQP_FRAME_HEADER && frame.frame_type != AMQP_FRAME_BODY))
        return Fault(
            fmt::format("unexpected frame of type {} on channel {} inside a message", frame.frame_type, frame.channel));
      return frame;
    }
  }

  // The content that follows a deliver or a return: its header and body
  // frames, all within the reply timeout. A body over the bound is refused
  // before anything is kept of it.
  std::expected<std::string, std::string> read_content(amqp_channel_t channel) {
    const auto deadline = Clock::now() + options.reply_timeout;
    auto header = content_frame(channel, deadline);
    if (!header) return Fault(header.error());
    if (header->frame_type != AMQP_FRAME_HEADER) return Fault("a message body before its header");
    const std::uint64_t size = header->payload.properties.body_size;
    if (size > options.max_body)
      return Fault(fmt::format("a message body of {} bytes is over the bound of {} bytes", size, options.max_body));
    std::string body;
    body.reserve(static_cast<std::size_t>(size));
    amqp_maybe_release_buffers_on_channel(conn, channel);
    while (body.size() < size) {
      auto frame = content_frame(channel, deadline);
      if (!frame) return Fault(frame.error());
      if (frame->frame_type != AMQP_FRAME_BODY) return Fault("a message header inside its body");
      const amqp_bytes_t part = frame->payload.body_fragment;
      if (part.len > size - body.size()) return Fault("a message body longer than its header announced");
      body.append(static_cast<const char*>(part.bytes), part.len);
      amqp_maybe_release_buffers_on_channel(conn, channel);
    }
    return body;
  }

  std::size_t delivery_bound() const {
    return static_cast<std::size_t>(options.prefetch != 0 ? options.prefetch : UINT16_MAX) + kDeliveryRoom;
  }

  void handle(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    const amqp_channel_t channel = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
        const std::string tag = text_of(d->consumer_tag);
        const std::uint64_t delivery_tag = d->delivery_tag;
        auto body = read_content(channel);
        if (!body) return lost(fmt::format("delivery: {}", body.error()));
        if (channel != kSession) return;
        auto it = consumers.find(tag);
        if (it == consumers.end()) {
          // For a consumer ended or cancelled meanwhile: back to its queue.
          amqp_basic_nack(conn, kSession, delivery_tag, 0, 1);
          return;
        }
        if (it->second.deliveries->push(AmqpDelivery{delivery_tag, generation, std::move(*body)}) > delivery_bound())
          return lost(std::string(kTooManyDeliveries));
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
        std::string reason = fmt::format("message returned: {} {}", m->reply_code, broker_text(m->reply_text));
        if (auto body = read_content(channel); !body) return lost(fmt::format("returned message: {}", body.error()));
        if (channel == kSession) returned = std::move(reason);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        const auto* m = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
        if (channel == kSession)
          end_consumer(text_of(m->consumer_tag), "the broker cancelled the consumer (its queue may have been deleted)");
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
      watchdog->arm(options.reply_timeout);
      amqp_frame_t frame;
      const timeval zero{};
      const int st = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
      if (st == AMQP_STATUS_TIMEOUT && !watchdog->tripped()) return;
      if (st != AMQP_STATUS_OK) return lost(io_error(st));
      handle(frame);
    }
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Command>> batch;
      bool stop;
      {
        std::lock_guard g(lock);
        batch.swap(commands);
        stop = stopping;
        posted.store(false);
      }
      for (auto& c : batch) {
        if (!c->start()) continue;  // its caller gave up
        watchdog->arm(options.reply_timeout);
        c->run(*c);
        pump();
      }
      const bool fenced = fence();
      if (stop && batch.empty()) break;
      maybe_reconnect(false);
      pump();
      watchdog->disarm();
      // A settlement is often followed at once by the next one (receive,
      // then ack): a short look for it spares a sleep and a wake-up.
      if (fenced)
        for (const auto end = Clock::now() + kSettleSpin; Clock::now() < end && !posted.load();)
          std::this_thread::yield();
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
    // Closing the connection closes its channels: one reply to wait for.
    if (connected) {
      watchdog->arm(options.reply_timeout);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    fail_pending("the connection closed", "the connection was closed");
    fail_unapplied("the connection dropped", "the connection was closed");
    drop_connection();
  }

  std::shared_ptr<Command> post(std::move_only_function<void(CommandState&)> fn) {
    auto c = std::make_shared<Command>();
    c->run = std::move(fn);
    {
      std::lock_guard g(lock);
      commands.push_back(c);
      posted.store(true);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto put = ::write(wake_fd, &one, sizeof one);
    return c;
  }

  // Waits for what the owner thread reports, at most as long as a connection and two replies take.
  template <class R>
  bool ready(const std::future<R>& future) const {
    return future.wait_for(options.connect_timeout + 2 * options.reply_timeout) == std::future_status::ready;
  }

  // Runs `fn` on the owner thread and waits for its outcome. A caller that
  // gives up before it runs keeps it from running; once it has run for a
  // caller gone, `undo` gets its result.
  template <class R>
  // A clean-up (`always`) runs even for a caller gone.
  std::expected<R, std::string> call(std::move_only_function<std::expected<R, std::string>()> fn,
                                     std::move_only_function<void(std::expected<R, std::string>&)> undo = {},
                                     bool always = false) {
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    auto command = post([fn = std::move(fn), undo = std::move(undo), promise](CommandState& self) mutable {
      auto result = fn();
      if (!self.move(CommandState::Running, CommandState::Done) && undo) undo(result);
      promise->set_value(std::move(result));
    });
    if (ready(future)) return future.get();
    if (always) return Fault(std::string(kTimedOut));
    if (command->move(CommandState::Queued, CommandState::Abandoned)) return Fault(std::string(kNotSent));
    if (command->move(CommandState::Running, CommandState::GaveUp)) return Fault(std::string(kOutcomeUnknown));
    return future.get();  // done just now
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
  impl->watchdog = std::make_unique<Watchdog>(impl->options.reply_timeout);
  if (auto c = impl->connect(); !c) return Fault(impl->watchdog->tripped() ? std::string(kTimedOut) : c.error());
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
        // A broker that allows one channel: the session's, reopened when the queue is missing.
        if (impl->channels < kInspect) {
          auto* ok = amqp_queue_declare(impl->conn, kSession, bytes_of(name), 1, 0, 0, 0, amqp_empty_table);
          if (auto r = impl->reply("queue.declare", kSession); !r) return Fault(r.error());
          return AmqpDeclareOk{text_of(ok->queue), ok->message_count, ok->consumer_count};
        }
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
    // The broker has ended the queue's consumers with it.
    for (auto it = impl->consumers.begin(); it != impl->consumers.end();) {
      if (it->second.queue != name) {
        ++it;
        continue;
      }
      it->second.deliveries->end("the queue was deleted");
      it = impl->consumers.erase(it);
    }
    return {};
  });
}

std::expected<void, AmqpPublishFailure> AmqpConnection::publish(std::string_view queue,
                                                                std::span<const std::string> bodies) {
  if (bodies.empty()) return {};
  auto batch = std::make_shared<Batch>(bodies.size());
  auto written = std::make_shared<std::promise<void>>();
  auto written_future = written->get_future();
  // The queue name and the bodies are the caller's, who waits until this has run.
  auto command = impl_->post([impl = impl_.get(), batch, queue, bodies, written](CommandState&) {
    auto give_up = [&](std::size_t from, const std::string& reason) {
      for (std::size_t i = from; i < bodies.size(); ++i) batch->finish(i, reason);
    };
    if (auto u = impl->usable(); !u) {
      give_up(0, u.error());
      return written->set_value();
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 2;  // persistent
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      impl->watchdog->arm(impl->options.reply_timeout);
      const int st = amqp_basic_publish(impl->conn, kSession, amqp_empty_bytes, bytes_of(queue), 1, 0, &props,
                                        bytes_of(bodies[i]));
      if (st != AMQP_STATUS_OK) {
        const std::string cause = fmt::format("basic.publish: {}", impl->io_error(st));
        batch->finish(
            i, fmt::format("the connection dropped while the message was written; the broker may have delivered it: {}",
                           cause));
        give_up(i + 1, fmt::format("the connection dropped before the message was written: {}", cause));
        impl->lost(cause);
        return written->set_value();
      }
      impl->pending.emplace(impl->next_seq++, Impl::Pending{batch, i});
    }
    written->set_value();
  });
  if (!impl_->ready(written_future)) {
    if (command->move(CommandState::Queued, CommandState::Abandoned))
      return std::unexpected(AmqpPublishFailure{0, std::string(kMessageNotSent)});
    written_future.wait();  // each write ends within the reply timeout
  }
  std::unique_lock g(batch->lock);
  if (!batch->done_cv.wait_for(g, impl_->options.reply_timeout, [&] { return batch->remaining == 0; })) {
    const auto first = std::find(batch->done.begin(), batch->done.end(), false) - batch->done.begin();
    if (batch->failure && batch->failure->index < static_cast<std::size_t>(first))
      return std::unexpected(*batch->failure);
    return std::unexpected(AmqpPublishFailure{static_cast<std::size_t>(first), std::string(kUnconfirmed)});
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
      },
      // Registered for a caller gone: nobody would ever take its deliveries.
      [impl = impl_.get(), tag = std::string(tag)](R& r) {
        if (!r) return;
        impl->end_consumer(tag, std::string(kTimedOut));
        if (!impl->connected) return;
        amqp_basic_cancel(impl->conn, kSession, bytes_of(tag));
        (void)impl->reply("basic.cancel", kSession);
      });
}

std::expected<void, std::string> AmqpConnection::cancel(std::string_view tag) {
  return impl_->call<void>(
      [impl = impl_.get(), tag = std::string(tag)]() -> std::expected<void, std::string> {
        auto it = impl->consumers.find(tag);
        if (it == impl->consumers.end()) return {};
        auto deliveries = it->second.deliveries;
        impl->consumers.erase(it);
        if (!impl->connected) return {};
        amqp_basic_cancel(impl->conn, kSession, bytes_of(tag));
        if (auto r = impl->reply("basic.cancel", kSession); !r) return r;
        // What it never took goes back to the queue.
        while (auto d = deliveries->next(std::chrono::milliseconds(0))) {
          if (!*d) break;
          if ((*d)->generation != impl->generation) continue;
          impl->watchdog->arm(impl->options.reply_timeout);
          if (int st = amqp_basic_nack(impl->conn, kSession, (*d)->tag, 0, 1); st != AMQP_STATUS_OK) {
            impl->lost(impl->io_error(st));
            break;
          }
        }
        deliveries->end("the consumer was cancelled");
        return {};
      },
      {}, true);  // a consumer left registered would hold its prefetch for ever
}

std::expected<void, AmqpSettleFailure> AmqpConnection::settle(std::span<const AmqpSettlement> settlements) {
  using Kind = AmqpSettleFailure::Kind;
  const std::size_t n = settlements.size();
  if (n == 0) return {};
  auto done = std::make_shared<std::promise<std::expected<void, AmqpSettleFailure>>>();
  auto future = done->get_future();
  // Written here; done once a later reply on the channel shows the broker has them.
  auto command =
      impl_->post([impl = impl_.get(), items = std::vector<AmqpSettlement>(settlements.begin(), settlements.end()),
                   done](CommandState&) {
        auto fail = [&](AmqpSettleFailure f) { done->set_value(std::unexpected(std::move(f))); };
        if (auto u = impl->usable(); !u) return fail({Kind::Failed, u.error(), 0, items.size()});
        std::size_t i = 0;
        std::optional<AmqpSettleFailure> stop;
        for (; i < items.size(); ++i) {
          const AmqpSettlement& s = items[i];
          if (s.generation != impl->generation) {
            stop = AmqpSettleFailure{Kind::Requeued, std::string(kRequeued), i, 1};
            break;
          }
          impl->watchdog->arm(impl->options.reply_timeout);
          const int st = s.how == AmqpSettle::Ack
                             ? amqp_basic_ack(impl->conn, kSession, s.tag, 0)
                             : amqp_basic_nack(impl->conn, kSession, s.tag, 0, s.how == AmqpSettle::Requeue);
          if (st != AMQP_STATUS_OK) {
            const std::string reason = impl->io_error(st);
            impl->lost(reason);
            return fail({Kind::Unknown, Impl::unknown_text("the connection dropped", s.how, reason), 0, i + 1});
          }
        }
        if (i == 0) return fail(std::move(*stop));
        impl->unapplied.push_back(Impl::Unapplied{done, items[0].how, i, std::move(stop)});
      });
  if (impl_->ready(future)) return future.get();
  if (command->move(CommandState::Queued, CommandState::Abandoned))
    return std::unexpected(
        AmqpSettleFailure{Kind::Failed, "timed out waiting for the broker; the settlement was not sent", 0, n});
  return std::unexpected(AmqpSettleFailure{Kind::Unknown, std::string(kOutcomeUnknown), 0, n});
}

}  // namespace qelm
