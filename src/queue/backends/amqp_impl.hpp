#pragma once
// The state of one AMQP connection and its owner thread (not a public header).
// amqp_handshake.cpp opens the connection, amqp_session.cpp runs the owner
// thread, its exchanges and its reconnection, amqp_consumers.cpp takes the
// broker's deliveries; amqp_connection.cpp holds the calls of callers.
#include <amqp.h>
#include <amqp_framing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "net/forked_connection.hpp"
#include "queue/backends/amqp_connection.hpp"
#include "queue/backends/amqp_wire.hpp"

namespace qelm {
namespace amqp {

using Fault = std::unexpected<ErrorText>;
using Clock = std::chrono::steady_clock;

constexpr amqp_channel_t kSession = 1;
constexpr amqp_channel_t kInspect = 2;
constexpr int kConnectAttempts = 7;
constexpr std::chrono::milliseconds kFirstRetryDelay{200};
constexpr std::string_view kRequeued = "the channel closed since the delivery: the broker requeued it";
constexpr std::string_view kNotSent = "timed out waiting for the broker; the request was not sent";
constexpr std::string_view kOutcomeUnknown =
    "timed out waiting for the broker with the request written; its outcome is not known";
constexpr std::string_view kMessageNotSent = "timed out waiting for the broker; the message was not sent";
constexpr std::string_view kSettlementNotSent = "timed out waiting for the broker; the settlement was not sent";
constexpr std::string_view kUnconfirmed =
    "timed out waiting for the broker's confirmation; the broker may have delivered the message";
constexpr std::string_view kConfirmTimedOut = "timed out waiting for the broker's confirmation";
constexpr std::string_view kTooManyDeliveries = "the broker sent more deliveries than the prefetch allows";
constexpr std::string_view kBrokerCancelled = "the broker cancelled the consumer (its queue may have been deleted)";
// Deliveries a consumer may hold beyond its prefetch before the broker counts as ignoring it.
constexpr std::size_t kDeliveryRoom = 64;
constexpr std::size_t kBrokerTextMax = 512;

std::string text_of(amqp_bytes_t b);
// A text of the broker's, fit to show.
PeerText broker_text(amqp_bytes_t b);
amqp_bytes_t bytes_of(std::string_view s);
ErrorText close_text(Words what, std::uint16_t code, amqp_bytes_t text);
// The method number that begins a method frame's payload (of 4 bytes or more).
amqp_method_number_t method_id(std::string_view payload);
// A method's name as the protocol gives it ("basic.qos-ok").
ErrorText method_name(amqp_method_number_t id);
// The method's arguments decoded into `pool`, emptied first; nullptr when they do not decode.
void* decode_method(amqp_method_number_t id, amqp_pool_t& pool, std::string_view payload);

struct Endpoint {
  std::string host;
  int port = 5672;
  std::string user;
  std::string password;
  std::string vhost;
  bool ssl = false;
};
std::expected<Endpoint, ErrorText> parse_endpoint(std::string_view uri, const QELMAmqpOptions& options);

// A publish batch that callers wait on.
struct Batch {
  std::mutex lock;
  std::condition_variable done_cv;
  std::vector<bool> done;
  std::size_t remaining;
  std::optional<AmqpPublishFailure> failure;
  // The caller's bodies, while it waits (`gone` once it stopped waiting).
  std::span<const std::string> bodies;
  bool gone = false;

  explicit Batch(std::size_t n) : done(n, false), remaining(n) {}
  // Message `index` may be `body`: its caller no longer waits, or it is.
  bool may_be(std::size_t index, std::string_view body) {
    std::lock_guard g(lock);
    return gone || bodies[index] == body;
  }
  void finish(std::size_t index, std::optional<ErrorText> reason);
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

}  // namespace amqp

struct AmqpConnection::Impl {
  using Clock = amqp::Clock;
  using Result = std::expected<void, ErrorText>;

  amqp::Endpoint endpoint;
  QELMAmqpOptions options;
  // The process that opened the connection: the only one it serves (its
  // owner thread exists there alone).
  const pid_t pid = ::getpid();
  bool foreign() const { return ::getpid() != pid; }
  int wake_fd = -1;
  std::thread owner;

  // Held by the owner thread but while it sleeps; a caller that takes it then
  // runs its command itself (see run_here). Taken before `lock`.
  std::mutex state_lock;
  std::mutex lock;  // guards the two fields below
  std::deque<std::shared_ptr<amqp::Command>> commands;
  bool stopping = false;
  std::atomic<bool> posted{false};  // commands is not empty
  // No connection and no round of attempts under way: a receive starts one.
  std::atomic<bool> idle_down{false};
  std::atomic<bool> nudged{false};  // a receive has asked for a round

  // Owned by the owner thread (and by `open` before it starts).
  std::unique_ptr<AmqpWire> wire;
  std::unique_ptr<AmqpWire> dropped;  // the wire lost during the current step, freed after it
  bool connected = false;
  bool connecting = false;
  // A set-up (a connection's, or the session channel's again) is under way:
  // it ends by then, all its steps included.
  Clock::time_point setup_until = Clock::time_point::max();
  // A call of several exchanges is under way: they all end by then.
  Clock::time_point call_until = Clock::time_point::max();
  int stop_fd = -1;  // readable once the connection is closed: waits end at once
  int channels = 0;  // the highest channel number the broker allows
  std::chrono::seconds heartbeat{0};
  ErrorText lost_reason;      // why the connection dropped
  ErrorText attempt_failure;  // why the last attempt to open it again failed
  int failed_attempts = 0;
  bool round_over = false;
  Clock::time_point next_attempt{};
  std::uint64_t generation = 0;  // of the session channel
  // Deliveries of generations before this went back to their queues with
  // their channel: none is handed out or settled.
  std::uint64_t dead_before = 0;
  std::uint64_t next_seq = 1;  // the next publish's confirmation number
  // What the last failed reply closed: the channel only, or the connection.
  bool channel_closed = false;
  // Of the channels above 0: open (its open-ok read, no close since). Only
  // channel.open and channel.close-ok are written on one that is not.
  bool channel_open[amqp::kInspect + 1] = {};
  // The broker closed the session channel outside an exchange: why. It is
  // opened again before the next command.
  std::optional<ErrorText> session_broken;
  struct Pending {
    std::shared_ptr<amqp::Batch> batch;
    std::size_t index;
    Clock::time_point deadline;  // of its confirmation
  };
  std::map<std::uint64_t, Pending> pending;
  // A basic.return comes before the confirmation of the message it returns;
  // it waits here for that confirmation, with the message to know it by.
  struct Returned {
    ErrorText reason;
    std::string body;
  };
  std::deque<Returned> returned;
  // Settlements written on the session channel and not yet followed by a
  // reply on it: AMQP answers none, so until a later reply on the channel
  // comes back, the broker may not have applied them.
  using SettleDone = std::shared_ptr<std::promise<std::expected<void, AmqpSettleFailure>>>;
  struct Unapplied {
    SettleDone done;
    AmqpSettle how;
    std::size_t count;                      // settlements written
    std::optional<AmqpSettleFailure> then;  // the one after them that could not be
    bool sent = false;                      // a write has taken them
  };
  std::vector<Unapplied> unapplied;
  struct Consumer {
    std::string queue;
    std::shared_ptr<AmqpDeliveries> deliveries;
  };
  std::map<std::string, Consumer, std::less<>> consumers;
  std::set<std::string, std::less<>> declared;
  // A message whose frames are still coming, per channel.
  struct Content {
    enum class Of { Delivery, Return } of = Of::Delivery;
    std::string consumer;
    std::uint64_t delivery_tag = 0;
    ErrorText reason;  // of a return
    bool keep = true;
    bool have_header = false;
    std::uint64_t size = 0;
    std::uint64_t got = 0;
    std::string body;
    Clock::time_point since;
  };
  std::map<amqp_channel_t, Content> contents;
  amqp_pool_t frame_pool{};  // what a dispatched method decodes into
  amqp_pool_t reply_pool{};  // what an awaited reply decodes into, until the next
  std::string scratch;       // an encoded method

  Impl();
  ~Impl();

  // ---- handshake (amqp_handshake.cpp) ----
  Result connect();
  std::expected<amqp_method_t, ErrorText> handshake_step(Clock::time_point deadline, amqp_method_number_t expected);
  Result login(Clock::time_point deadline);

  // ---- frames and exchanges (amqp_session.cpp) ----
  // Each exchange's; within a set-up or a call of several exchanges, no later than its own.
  Clock::time_point reply_deadline() const {
    return std::min({Clock::now() + options.reply_timeout, setup_until, call_until});
  }
  // Queues a method for the next flush; false when it cannot be encoded, or
  // its channel is not open for it.
  bool put_method(amqp_channel_t channel, amqp_method_number_t id, void* decoded);
  // Writes what is queued; a failure drops the connection and says whether anything went.
  std::expected<void, AmqpIoFault> flush(Clock::time_point deadline, bool* nothing_written = nullptr);
  // Sends a method and waits for `reply` on its channel; the reply decoded.
  std::expected<void*, ErrorText> rpc(Words what, amqp_channel_t channel, amqp_method_number_t id, void* decoded,
                                      amqp_method_number_t reply, bool recover = true);
  // Reads until `reply` comes on `channel`, dispatching all else.
  std::expected<void*, ErrorText> await(Words what, amqp_channel_t channel, amqp_method_number_t reply,
                                        Clock::time_point deadline, bool recover);
  Result open_channel();
  Result open_session();
  Result open_session_steps();
  void fail_pending(Words what, const ErrorText& reason);
  void applied();
  static ErrorText unknown_text(Words what, AmqpSettle how, const ErrorText& reason);
  // Settlements not yet known applied fail: those written as not known, the
  // others as not sent (of a closed channel: requeued with it).
  void fail_unapplied(Words what, const ErrorText& reason, bool channel_only = false);
  bool fence();
  void session_closed(const ErrorText& reason);
  // The session channel's generation has ended (its channel or connection went).
  void retire_generation();
  void repair();
  void lost(const ErrorText& cause);
  void drop_connection();
  // True when an attempt was made (and failed or not).
  bool maybe_reconnect(bool asked);
  // The connection, open again if need be; else why a caller's `what` (request,
  // message, settlement) was not sent.
  Result usable(Words what = "request");
  // The text of a failed exchange of `what`: a set-up's own step says only its cause.
  ErrorText cut_text(Words what, const AmqpIoFault& cause, bool written) const;
  // Every frame that can be read without waiting.
  void pump();
  // What came before a request is no answer to it: read and dispatched
  // before the request is written, a frame begun read whole (by `deadline`).
  void read_before_write(Clock::time_point deadline);
  // Writes what dispatching queued (close-oks, nacks).
  void flush_queued();
  // The next deadline of the idle connection; checks those passed.
  Clock::time_point check_deadlines();
  void run();
  void close_gracefully();
  std::shared_ptr<amqp::Command> post(std::move_only_function<void(amqp::CommandState&)> fn);
  // Runs `fn` on the caller's thread, with the fence after it, when the owner
  // thread sleeps and no command waits: no hand-off to it and back. False
  // when it could not (`fn` untouched).
  bool run_here(std::move_only_function<void(amqp::CommandState&)>& fn);
  void wake();
  template <class R>
  std::expected<R, ErrorText> call(std::move_only_function<std::expected<R, ErrorText>()> fn,
                                   std::move_only_function<void(std::expected<R, ErrorText>&)> undo = {},
                                   bool always = false);
  // How long a caller waits for its command to be taken up, and then for it to end.
  std::chrono::milliseconds queue_wait() const { return options.reply_timeout; }
  std::chrono::milliseconds run_wait() const { return options.connect_timeout + 4 * options.reply_timeout; }

  // ---- deliveries (amqp_consumers.cpp) ----
  // Every frame the exchange waiting did not take. The broker's own methods
  // (deliveries, confirmations, cancels, closes) are taken; a reply is not:
  // it drops the connection, since it may stand in for one still to come.
  void dispatch(const AmqpFrame& frame);
  static ErrorText unasked_text(amqp_method_number_t id);
  // A confirmation's tag names a message published on the session channel.
  bool published(amqp_channel_t channel, std::uint64_t tag) const;
  void on_method(amqp_channel_t channel, amqp_method_number_t id, void* decoded);
  void on_header(amqp_channel_t channel, std::string_view payload);
  void on_body(amqp_channel_t channel, std::string_view payload);
  void finish_content(amqp_channel_t channel);
  std::size_t delivery_bound() const {
    return static_cast<std::size_t>(options.prefetch != 0 ? options.prefetch : UINT16_MAX) + amqp::kDeliveryRoom;
  }
  void confirm(std::uint64_t tag, bool multiple, std::optional<ErrorText> refused);
  // Gives back what waits for `deliveries` (nack, requeue), then ends it with `reason`.
  void give_back_and_end(AmqpDeliveries& deliveries, ErrorText reason, bool queue_gone = false);
  // Ends the consumer registered under `tag`, if any, giving back what it holds.
  void end_consumer(std::string_view tag, ErrorText reason, bool queue_gone = false);
};

template <class R>
std::expected<R, ErrorText> AmqpConnection::Impl::call(std::move_only_function<std::expected<R, ErrorText>()> fn,
                                                       std::move_only_function<void(std::expected<R, ErrorText>&)> undo,
                                                       bool always) {
  using namespace amqp;
  auto promise = std::make_shared<std::promise<std::expected<R, ErrorText>>>();
  auto future = promise->get_future();
  auto command = post([fn = std::move(fn), undo = std::move(undo), promise](CommandState& self) mutable {
    auto result = fn();
    if (!self.move(CommandState::Running, CommandState::Done) && undo) undo(result);
    promise->set_value(std::move(result));
  });
  if (future.wait_for(queue_wait()) == std::future_status::ready) return future.get();
  // A command that always runs does so in its time: its caller waits no longer.
  if (always) return Fault(ErrorText(kTimedOut));
  if (command->move(CommandState::Queued, CommandState::Abandoned)) return Fault(ErrorText(kNotSent));
  // Taken up: every exchange of the owner thread ends within its deadline.
  if (future.wait_for(run_wait()) == std::future_status::ready) return future.get();
  if (command->move(CommandState::Running, CommandState::GaveUp)) return Fault(ErrorText(kOutcomeUnknown));
  if (command->move(CommandState::Queued, CommandState::Abandoned)) return Fault(ErrorText(kNotSent));
  return future.get();  // done just now
}

}  // namespace qelm
