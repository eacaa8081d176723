#include "queue/backends/redis_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash_mix.hpp"
#include "core/keyed_table.hpp"
#include "net/forked_connection.hpp"
#include "queue/failed_settlements.hpp"

namespace qelm {
namespace {

using Type = RedisReply::Type;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDlqSuffix = "_dlq";
constexpr std::string_view kProcessingSuffix = "_processing:";
constexpr std::string_view kGenerationSuffix = "_generation:";
constexpr std::string_view kGenerationIdsSuffix = "_generation_ids";

// Every step that acts for a consumer carries its generation, issued when
// the consumer was made; Q_generation:<id> holds the newest generation of the
// id that has acted. A step of an older one (a consumer replaced by a newer
// one of its id, whose step was carried out late) does nothing and answers
// kReplacedMark. `register` notes the generation of a step that also puts
// the consumer in Q_consumers; any other step only raises a noted one. A
// noted generation stays until the queue is deleted (Q_generation_ids holds
// the ids that have one): a replaced consumer stays replaced also when its
// id leaves Q_consumers.
constexpr std::string_view kReplacedMark = "QELM_REPLACED";
#define QELM_GUARD                                                     \
  "local function current(key, ids, id, gen, register)\n"              \
  "  local cur, g = tonumber(redis.call('GET', key)), tonumber(gen)\n" \
  "  if cur and g < cur then return false end\n"                       \
  "  if register or (cur and g > cur) then\n"                          \
  "    redis.call('SET', key, gen)\n"                                  \
  "    redis.call('SADD', ids, id)\n"                                  \
  "  end\n"                                                            \
  "  return true\n"                                                    \
  "end\n"                                                              \
  "local replaced = redis.error_reply('QELM_REPLACED a newer consumer of this id has acted')\n"

// ARGV: queue name. A generation above every one issued for the queue: the
// server's time in microseconds, past the last one issued.
constexpr std::string_view kIssueScript = R"lua(
local key = ARGV[1] .. '_generation'
local t = redis.call('TIME')
local g = tonumber(t[1]) * 1000000 + tonumber(t[2])
local last = tonumber(redis.call('GET', key))
if last and g <= last then g = last + 1 end
local text = string.format('%.0f', g)
redis.call('SET', key, text)
return text
)lua";

// ARGV: queue name, this consumer's id, its heartbeat lifetime in ms, its
// generation, "own" when the consumer is new. Marks the consumer alive, then
// moves back to the head of the queue, in their order, the processing list
// its id left (when new) and those of silent consumers. A silent consumer's
// generation stays: one its id replaced stays replaced.
constexpr std::string_view kRecoverScript = QELM_GUARD R"lua(
local q, me = ARGV[1], ARGV[2]
if not current(q .. '_generation:' .. me, q .. '_generation_ids', me, ARGV[4], true) then return replaced end
redis.call('SET', q .. '_alive:' .. me, '1', 'PX', ARGV[3])
redis.call('SADD', q .. '_consumers', me)
local moved = 0
if ARGV[5] == 'own' then
  local list = q .. '_processing:' .. me
  while redis.call('LMOVE', list, q, 'RIGHT', 'LEFT') do moved = moved + 1 end
end
for _, id in ipairs(redis.call('SMEMBERS', q .. '_consumers')) do
  if id ~= me and redis.call('EXISTS', q .. '_alive:' .. id) == 0 then
    local list = q .. '_processing:' .. id
    while redis.call('LMOVE', list, q, 'RIGHT', 'LEFT') do moved = moved + 1 end
    redis.call('SREM', q .. '_consumers', id)
  end
end
return moved
)lua";

// ARGV: queue name. Removes the queue with its consumer set and, for each
// consumer in it, its processing list, sign of life and generation, and
// every generation noted for an id that has left the set.
constexpr std::string_view kDeleteScript = R"lua(
local q = ARGV[1]
for _, id in ipairs(redis.call('SMEMBERS', q .. '_consumers')) do
  redis.call('DEL', q .. '_processing:' .. id, q .. '_alive:' .. id, q .. '_generation:' .. id)
end
for _, id in ipairs(redis.call('SMEMBERS', q .. '_generation_ids')) do
  redis.call('DEL', q .. '_generation:' .. id)
end
return redis.call('DEL', q, q .. '_consumers', q .. '_generation', q .. '_generation_ids')
)lua";

// ARGV: queue name, this consumer's id, its heartbeat lifetime in ms, its
// generation. Moves the head of the queue to the consumer's processing list
// and, when there was one, marks the consumer alive and in the set, so that
// recovery and delete always see the list.
constexpr std::string_view kTakeScript = QELM_GUARD R"lua(
local q, me = ARGV[1], ARGV[2]
local gen, ids = q .. '_generation:' .. me, q .. '_generation_ids'
if not current(gen, ids, me, ARGV[4], false) then return replaced end
local got = redis.call('LMOVE', q, q .. '_processing:' .. me, 'LEFT', 'RIGHT')
if got then
  redis.call('SET', q .. '_alive:' .. me, '1', 'PX', ARGV[3])
  redis.call('SADD', q .. '_consumers', me)
  current(gen, ids, me, ARGV[4], true)
end
return got
)lua";

// ARGV: queue name, consumer id, heartbeat lifetime in ms, generation: a
// sign of life that keeps the consumer in the set.
constexpr std::string_view kBeatScript = QELM_GUARD R"lua(
if not current(ARGV[1] .. '_generation:' .. ARGV[2], ARGV[1] .. '_generation_ids', ARGV[2], ARGV[4], true) then
  return replaced
end
redis.call('SET', ARGV[1] .. '_alive:' .. ARGV[2], '1', 'PX', ARGV[3])
return redis.call('SADD', ARGV[1] .. '_consumers', ARGV[2])
)lua";

// KEYS: the consumer's processing list, its generation key, the queue's
// generation ids; ARGV: the entry, the generation, the consumer's id.
// Removes the entry: the number removed.
constexpr std::string_view kAckScript = QELM_GUARD R"lua(
if not current(KEYS[2], KEYS[3], ARGV[3], ARGV[2], false) then return replaced end
return redis.call('LREM', KEYS[1], 1, ARGV[1])
)lua";

// KEYS: from (the consumer's processing list), to, the consumer's generation
// key, the queue's generation ids; ARGV: the entry, what to put in its place,
// "head" or "tail", the generation, the consumer's id. Nothing moves when
// the entry is no longer there.
constexpr std::string_view kMoveScript = QELM_GUARD R"lua(
if not current(KEYS[3], KEYS[4], ARGV[5], ARGV[4], false) then return replaced end
if redis.call('LREM', KEYS[1], 1, ARGV[1]) == 1 then
  if ARGV[3] == 'head' then redis.call('LPUSH', KEYS[2], ARGV[2]) else redis.call('RPUSH', KEYS[2], ARGV[2]) end
  return 1
end
return 0
)lua";
// KEYS: the consumer's processing list, its generation key, the queue's
// generation ids; ARGV: queue name, consumer id, heartbeat lifetime in ms,
// generation, the entry. Before a nack's back-off: 1, and the consumer marked
// alive through it, while the entry is held; else 0.
constexpr std::string_view kHoldScript = QELM_GUARD R"lua(
if not current(KEYS[2], KEYS[3], ARGV[2], ARGV[4], false) then return replaced end
if not redis.call('LPOS', KEYS[1], ARGV[5]) then return 0 end
redis.call('SET', ARGV[1] .. '_alive:' .. ARGV[2], '1', 'PX', ARGV[3])
redis.call('SADD', ARGV[1] .. '_consumers', ARGV[2])
return 1
)lua";
#undef QELM_GUARD

// What a queue's own keys add to its name (the dead letters' stand apart:
// other programs read them by that name).
constexpr Words kKeyInfixes[] = {"_processing:", "_alive:", "_generation:"};
constexpr Words kKeySuffixes[] = {"_consumers", "_generation", "_generation_ids"};

// "5.0", "0.25": the seconds of a wait as the server reads a timeout.
std::string seconds_text(std::chrono::milliseconds ms) {
  const long long n = std::max<long long>(ms.count(), 1);
  std::string s = std::to_string(n / 1000) + "." + std::to_string(1000 + n % 1000).substr(1);
  while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

QELMError redis_fault(ErrorText text) { return QELMError::redis_error(std::move(text)); }

// What a reply of another kind than expected means: a step refused as one of
// a replaced consumer, the server's error, or a reply of the wrong type.
bool is_replaced(const RedisReply& r) {
  return r.type == Type::Error && r.str.starts_with(kReplacedMark) && r.str.size() > kReplacedMark.size() &&
         r.str[kReplacedMark.size()] == ' ';
}

QELMError reply_fault(const RedisReply& r) {
  if (is_replaced(r)) return redis_fault(kRedisQueueReplaced);
  return redis_fault(r.error_text());
}

// The reply as a success, or its error.
QELMResult<RedisReply> checked(std::expected<RedisReply, ErrorText> r) {
  if (!r) return fail(redis_fault(r.error()));
  if (r->type == Type::Error) return fail(reply_fault(*r));
  return std::move(*r);
}

// The same, for a reply that must be of type `want`.
QELMResult<RedisReply> checked(std::expected<RedisReply, ErrorText> r, Type want) {
  auto got = checked(std::move(r));
  if (got && got->type != want) return fail(reply_fault(*got));
  return got;
}

// An RPUSH of `pushed` entries succeeded when it reports a length that
// holds them.
QELMResult<void> check_push(std::expected<RedisReply, ErrorText> r, std::size_t pushed) {
  auto got = checked(std::move(r), Type::Integer);
  if (!got) return fail(std::move(got.error()));
  if (got->integer < 0 || static_cast<unsigned long long>(got->integer) < pushed)
    return fail(redis_fault(ErrorText::format("unexpected list length {}", got->integer)));
  return {};
}

// One deadline for a call of several steps: each step waits for its reply
// at most the reply timeout, and never past the deadline.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds reply_timeout;

  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()));
  }
  std::chrono::milliseconds step() const { return std::min(reply_timeout, left()); }
};

// Why a settlement failed for good, where that says more than "not held".
enum class Gone : std::uint8_t { MaybeSettled, Replaced };

}  // namespace

std::chrono::milliseconds redis_queue_retry_delay(std::uint32_t retry_count, const QELMRedisQueueOptions& options) {
  auto delay = options.first_retry_delay;
  for (std::uint32_t i = 0; i < retry_count && delay < options.max_retry_delay; ++i) delay *= 2;
  return std::min(delay, options.max_retry_delay);
}

struct QELMRedisQueueBackend::Impl {
  std::string queue;
  std::string dlq;
  RedisEndpoint endpoint;
  QELMRedisQueueOptions options;

  QELMResult<std::shared_ptr<RedisConnection>> connect() const {
    QELMRedisOptions connection = options.connection;
    connection.fails_after_fork = true;  // a consumer's messages are its process's
    auto c = RedisConnection::open(endpoint, std::move(connection));
    if (!c) return fail(redis_fault(c.error()));
    return std::move(*c);
  }

  std::string heartbeat_ms(std::chrono::milliseconds extra = {}) const {
    return std::to_string((options.liveness + options.receive_wait + extra).count());
  }
};

namespace {

using Impl = QELMRedisQueueBackend::Impl;

class RedisProducer final : public QELMQueueProducer {
 public:
  RedisProducer(std::shared_ptr<const Impl> impl, std::shared_ptr<RedisConnection> conn)
      : impl_(std::move(impl)), conn_(std::move(conn)) {}

  QELMResult<void> send(QELMQueueMessage message) override {
    auto text = encode_message(message);
    if (!text) return fail(std::move(text.error()));
    const std::string_view cmd[] = {"RPUSH", impl_->queue, *text};
    return check_push(conn_->command(cmd), 1);
  }

  // One RPUSH of every message that encodes, up to the first that does not.
  QELMResult<void> send_batch(std::vector<QELMQueueMessage> messages) override {
    auto batch = encode_batch(messages);
    if (!batch.texts.empty()) {
      std::vector<std::string_view> cmd{"RPUSH", impl_->queue};
      cmd.insert(cmd.end(), batch.texts.begin(), batch.texts.end());
      if (auto r = check_push(conn_->command(cmd), batch.texts.size()); !r) return r;
    }
    if (batch.refused) return fail(std::move(*batch.refused));
    return {};
  }

 private:
  std::shared_ptr<const Impl> impl_;
  std::shared_ptr<RedisConnection> conn_;
};

class RedisConsumer final : public QELMQueueConsumer {
 public:
  RedisConsumer(std::shared_ptr<const Impl> impl, std::shared_ptr<RedisConnection> conn, std::string id)
      : impl_(std::move(impl)),
        conn_(std::move(conn)),
        id_(std::move(id)),
        processing_(impl_->queue + std::string(kProcessingSuffix) + id_),
        generation_key_(impl_->queue + std::string(kGenerationSuffix) + id_),
        generation_ids_(impl_->queue + std::string(kGenerationIdsSuffix)) {}

  // Takes a generation of its own, then marks this new consumer alive and
  // takes back its id's list and the lists of silent consumers. A step of
  // an earlier consumer of the id carried out after this one acted does
  // nothing.
  QELMResult<void> recover() {
    const auto reply_timeout = impl_->options.connection.reply_timeout;
    const Deadline deadline{Clock::now() + reply_timeout, reply_timeout};  // for both steps
    const std::string_view issue[] = {"EVAL", kIssueScript, "0", impl_->queue};
    auto g = checked(conn_->command(issue, deadline.step()), Type::String);
    if (!g) return fail(std::move(g.error()));
    if (g->str.empty() || g->str.find_first_not_of("0123456789") != std::string::npos)
      return fail(redis_fault("unexpected generation " + redis_text_excerpt(g->str)));
    generation_ = std::move(g->str);
    const std::string ttl = impl_->heartbeat_ms();
    const std::string_view cmd[] = {"EVAL", kRecoverScript, "0", impl_->queue, id_, ttl, generation_, "own"};
    auto r = checked(conn_->command(cmd, deadline.step()));
    if (!r) return fail(std::move(r.error()));
    last_check_ns_.store(now_ns(), std::memory_order_relaxed);
    return {};
  }

  QELMResult<std::optional<QELMQueueMessage>> receive() override {
    if (paused_.load(std::memory_order_acquire)) return std::nullopt;
    // Before takes_: a thread of the parent may have held it at the fork.
    if (conn_->of_another_process()) return fail(redis_fault(ErrorText(kConnectionOfAnotherProcess)));
    // One deadline for the whole receive: its wait in the server plus one
    // reply timeout, every step inside it.
    const auto wait_until = Clock::now() + impl_->options.receive_wait;
    const Deadline deadline{wait_until + impl_->options.connection.reply_timeout,
                            impl_->options.connection.reply_timeout};
    const std::string ttl = impl_->heartbeat_ms();
    const std::string_view recover_cmd[] = {"EVAL", kRecoverScript, "0", impl_->queue, id_, ttl, generation_};
    const std::string_view take_cmd[] = {"EVAL", kTakeScript, "0", impl_->queue, id_, ttl, generation_};
    const RedisCommand both[] = {recover_cmd, take_cmd};
    // The heartbeat and the look for silent consumers go along a few times
    // per liveness period, in the same round trip; so does a look at this
    // consumer's own list, where a take that timed out may have landed since.
    const bool check = check_due();
    if (check || resync_.load(std::memory_order_acquire))
      if (auto r = resync(deadline); !r) {
        if (check) last_check_ns_.store(kNever, std::memory_order_relaxed);
        return fail(std::move(r.error()));
      }
    std::shared_lock taking(takes_);
    auto replies =
        conn_->pipeline(std::span<const RedisCommand>(check ? both : both + 1, check ? 2 : 1), deadline.step());
    if (!replies) {
      // The server may have moved an entry whose reply never came.
      resync_.store(true, std::memory_order_release);
      if (check) last_check_ns_.store(kNever, std::memory_order_relaxed);
      return fail(redis_fault(replies.error()));
    }
    if (check && replies->front().type == Type::Error) {
      last_check_ns_.store(kNever, std::memory_order_relaxed);
      if (replies->back().type != Type::Nil) resync_.store(true, std::memory_order_release);
      return fail(reply_fault(replies->front()));
    }
    if (replies->back().type != Type::Nil) return taken(std::move(replies->back()));
    taking.unlock();
    // Nothing waiting: wait in the server until the queue has a head (moved
    // onto itself, so it stays in place), then try to take it again; another
    // consumer may be quicker.
    for (auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_until - Clock::now()); left.count() > 0;
         left = std::chrono::ceil<std::chrono::milliseconds>(wait_until - Clock::now())) {
      const std::string wait = seconds_text(left);
      const std::string_view peek_cmd[] = {"BLMOVE", impl_->queue, impl_->queue, "LEFT", "LEFT", wait};
      auto peek = checked(conn_->command(peek_cmd, deadline.left()));
      if (!peek) return fail(std::move(peek.error()));
      if (peek->type == Type::Nil) return std::nullopt;
      if (peek->type != Type::String) return fail(redis_fault(peek->error_text()));
      if (deadline.step().count() == 0) break;  // no time left to take it
      std::shared_lock taking_again(takes_);
      auto got = conn_->command(take_cmd, deadline.step());
      if (!got) {
        resync_.store(true, std::memory_order_release);
        return fail(redis_fault(got.error()));
      }
      if (got->type != Type::Nil) return taken(std::move(*got));
    }
    return std::nullopt;
  }

  QELMResult<void> ack(std::string_view message_id) override {
    auto entry = take(message_id);
    if (!entry) return fail(gone(message_id));
    const std::string_view cmd[] = {"EVAL",          kAckScript,  "3",         processing_, generation_key_,
                                    generation_ids_, entry->text, generation_, id_};
    auto reply = conn_->command(cmd);
    if (reply && is_replaced(*reply)) {
      settled(entry->text);
      return fail(lost(message_id, Gone::Replaced));
    }
    auto r = checked(std::move(reply), Type::Integer);
    if (!r) {
      entry->maybe_settled = true;
      put_back(std::string(message_id), std::move(*entry));
      return fail(std::move(r.error()));
    }
    settled(entry->text);
    if (r->integer == 0) return fail(lost(message_id, not_held(*entry)));
    return {};
  }

  QELMResult<void> nack(std::string_view message_id) override {
    auto entry = take(message_id);
    if (!entry) return fail(gone(message_id));
    QELMQueueMessage& m = entry->message;
    if (m.retry_count >= m.max_retries)
      return settle(std::string(message_id), std::move(*entry), impl_->dlq, std::nullopt);
    const auto delay = redis_queue_retry_delay(m.retry_count, impl_->options);
    {
      // Alive through the wait, and still held: a nack that can only fail
      // waits for nothing. A failure here only risks an early takeover.
      const std::string ttl = impl_->heartbeat_ms(delay);
      const std::string_view cmd[] = {"EVAL",       kHoldScript, "3", processing_, generation_key_, generation_ids_,
                                      impl_->queue, id_,         ttl, generation_, entry->text};
      auto held = conn_->command(cmd);
      if (held && (is_replaced(*held) || (held->type == Type::Integer && held->integer == 0))) {
        settled(entry->text);
        return fail(lost(message_id, is_replaced(*held) ? Gone::Replaced : not_held(*entry)));
      }
    }
    if (impl_->options.sleep)
      impl_->options.sleep(delay);
    else
      std::this_thread::sleep_for(delay);
    ++m.retry_count;
    auto text = encode_message(m);
    if (!text) {
      --m.retry_count;
      put_back(std::string(message_id), std::move(*entry));
      return fail(std::move(text.error()));
    }
    return settle(std::string(message_id), std::move(*entry), impl_->queue, std::move(*text));
  }

  QELMResult<void> pause() override {
    paused_.store(true, std::memory_order_release);
    return {};
  }
  QELMResult<void> resume() override {
    paused_.store(false, std::memory_order_release);
    return {};
  }

  // Last first, each to the head, so the head ends in the given order.
  QELMResult<void> give_back(std::span<const std::string> message_ids) override {
    for (auto id = message_ids.rbegin(); id != message_ids.rend(); ++id) {
      auto entry = take(*id);
      if (!entry) continue;
      // One no longer held is already back or with another consumer.
      auto moved = move(entry->text, impl_->queue, entry->text, "head");
      if (!moved) {
        put_back(*id, std::move(*entry));
        return fail(std::move(moved.error()));
      }
      settled(entry->text);
    }
    return {};
  }

 private:
  struct Entry {
    std::string text;  // as it stands in the processing list
    QELMQueueMessage message;
    bool maybe_settled = false;  // an ack or nack of it failed, perhaps after it was carried out
  };

  // Why a settlement of `e` that found it gone failed: nothing, when only "not held".
  static std::optional<Gone> not_held(const Entry& e) {
    return e.maybe_settled ? std::optional(Gone::MaybeSettled) : std::nullopt;
  }
  static QELMError gone_error(std::optional<Gone> why) {
    if (!why) return redis_fault(kRedisQueueNotHeld);
    return *why == Gone::MaybeSettled ? redis_fault(kRedisQueueMaybeSettled) : redis_fault(kRedisQueueReplaced);
  }

  // The reply of the take script that moved something.
  QELMResult<std::optional<QELMQueueMessage>> taken(RedisReply got) {
    if (got.type != Type::String) {
      // The script may have moved an entry before it failed: look again.
      resync_.store(true, std::memory_order_release);
      return fail(reply_fault(got));
    }
    auto message = decode_message(got.str);
    if (!message) {
      // Kept as it was, for whoever looks at the dead letters.
      if (!move(got.str, impl_->dlq, got.str, "tail")) resync_.store(true, std::memory_order_release);
      return fail(std::move(message.error()));
    }
    {
      std::lock_guard g(lock_);
      // Held again: what an earlier settlement of its id failed with is past.
      if (!failed_.empty()) failed_.forget(message->id);
      handed_out_.emplace(message->id, Entry{std::move(got.str), *message});
    }
    return std::move(*message);
  }

  // True when the entry was still in this consumer's list and moved.
  QELMResult<bool> move(std::string_view entry, std::string_view to, std::string_view replacement,
                        std::string_view where, std::optional<Deadline> deadline = std::nullopt) {
    const std::string_view cmd[] = {"EVAL", kMoveScript, "4",   processing_, to, generation_key_, generation_ids_,
                                    entry,  replacement, where, generation_, id_};
    auto r = checked(deadline ? conn_->command(cmd, deadline->step()) : conn_->command(cmd), Type::Integer);
    if (!r) return fail(std::move(r.error()));
    return r->integer != 0;
  }

  // Moves a taken entry to the tail of `to` (as `replacement` when given): an
  // error when it could not be sent, or when the entry was no longer held.
  QELMResult<void> settle(std::string id, Entry entry, std::string_view to, std::optional<std::string> replacement) {
    auto moved = move(entry.text, to, replacement ? *replacement : entry.text, "tail");
    if (!moved && moved.error() == redis_fault(kRedisQueueReplaced)) {
      settled(entry.text);
      return fail(lost(id, Gone::Replaced));
    }
    if (!moved) {
      entry.maybe_settled = true;
      put_back(std::move(id), std::move(entry));
      return fail(std::move(moved.error()));
    }
    settled(entry.text);
    if (!*moved) return fail(lost(id, not_held(entry)));
    return {};
  }

  // A settlement of an id this consumer does not hold: what its own last
  // settlement failed with, or that it is not held.
  QELMError gone(std::string_view message_id) {
    std::lock_guard g(lock_);
    return gone_error(failed_.find(message_id));
  }

  // A settlement of `id` failed for good: later ones fail the same way (one
  // that says only "not held" needs no note).
  QELMError lost(std::string_view id, std::optional<Gone> why) {
    if (why) {
      std::lock_guard g(lock_);
      failed_.note(id, *why);
    }
    return gone_error(why);
  }

  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

  std::int64_t now_ns() const {
    const auto& now = impl_->options.connection.now;
    const auto t = now ? now() : Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  // True, and the time noted, when a quarter of the liveness period has
  // passed since the last check.
  bool check_due() {
    const std::int64_t now = now_ns();
    const std::int64_t period =
        std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->options.liveness).count() / 4;
    std::int64_t last = last_check_ns_.load(std::memory_order_relaxed);
    if (last != kNever && now - last < period) return false;
    return last_check_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

  // Takes an entry out of the handed-out ones for its settlement; until
  // `settled` or `put_back` it still counts as delivered for a resync.
  std::optional<Entry> take(std::string_view message_id) {
    std::lock_guard g(lock_);
    auto it = handed_out_.find(std::string(message_id));
    if (it == handed_out_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    handed_out_.erase(it);
    settling_.insert(e.text);
    return e;
  }

  void put_back(std::string id, Entry e) {
    std::lock_guard g(lock_);
    if (auto it = settling_.find(e.text); it != settling_.end()) settling_.erase(it);
    handed_out_.emplace(std::move(id), std::move(e));
  }

  void settled(const std::string& text) {
    std::lock_guard g(lock_);
    if (auto it = settling_.find(text); it != settling_.end()) settling_.erase(it);
  }

  // Entries of this consumer's list that it never handed out (their reply
  // was lost, or a take that timed out was applied later) go back to the
  // head of the queue. Skipped while a take of this consumer is under way:
  // its entry would look undelivered.
  QELMResult<void> resync(const Deadline& deadline) {
    std::unique_lock no_take(takes_, std::try_to_lock);
    if (!no_take) return {};
    const std::string_view cmd[] = {"LRANGE", processing_, "0", "-1"};
    auto r = checked(conn_->command(cmd, deadline.step()), Type::Array);
    if (!r) return fail(std::move(r.error()));
    KeyedMultiset known;
    {
      std::lock_guard g(lock_);
      for (const auto& [id, e] : handed_out_) known.insert(e.text);
      known.insert(settling_.begin(), settling_.end());
    }
    for (auto it = r->elements.rbegin(); it != r->elements.rend(); ++it) {
      if (auto k = known.find(it->str); k != known.end()) {
        known.erase(k);
        continue;
      }
      if (auto moved = move(it->str, impl_->queue, it->str, "head", deadline); !moved)
        return fail(std::move(moved.error()));
    }
    resync_.store(false, std::memory_order_release);
    return {};
  }

  std::shared_ptr<const Impl> impl_;
  std::shared_ptr<RedisConnection> conn_;
  const std::string id_;
  const std::string processing_;
  const std::string generation_key_;
  const std::string generation_ids_;
  std::string generation_;  // set by recover, before any other step
  std::atomic<bool> paused_{false};
  std::atomic<bool> resync_{false};
  std::atomic<std::int64_t> last_check_ns_{kNever};
  std::shared_mutex takes_;  // shared by takes under way, held alone by a resync
  std::mutex lock_;          // guards handed_out_, settling_ and failed_
  KeyedMultimap<Entry> handed_out_;
  KeyedMultiset settling_;  // texts of entries whose settlement is under way
  FailedSettlements<Gone> failed_;
};

}  // namespace

QELMRedisQueueBackend::QELMRedisQueueBackend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
QELMRedisQueueBackend::~QELMRedisQueueBackend() = default;

QELMResult<std::shared_ptr<QELMRedisQueueBackend>> QELMRedisQueueBackend::create(std::string queue_name,
                                                                                 std::string_view connection_string,
                                                                                 QELMRedisQueueOptions options) {
  // A name that holds what a queue's own keys add to its name would share
  // keys with another queue.
  for (Words infix : kKeyInfixes)
    if (queue_name.find(infix.view()) != std::string::npos)
      return fail(redis_fault(ErrorText::format("the queue name \"{}\" holds \"{}\", which names keys of another queue",
                                                redis_text_excerpt(queue_name), infix)));
  for (Words suffix : kKeySuffixes)
    if (queue_name.ends_with(suffix.view()))
      return fail(
          redis_fault(ErrorText::format("the queue name \"{}\" ends in \"{}\", which names a key of another queue",
                                        redis_text_excerpt(queue_name), suffix)));
  auto endpoint = parse_redis_url(connection_string);
  if (!endpoint) return fail(redis_fault(endpoint.error()));
  auto impl = std::make_shared<Impl>();
  impl->dlq = queue_name + std::string(kDlqSuffix);
  impl->queue = std::move(queue_name);
  impl->endpoint = std::move(*endpoint);
  impl->options = std::move(options);
  return std::shared_ptr<QELMRedisQueueBackend>(new QELMRedisQueueBackend(std::move(impl)));
}

const std::string& QELMRedisQueueBackend::queue_name() const { return impl_->queue; }

QELMResult<std::unique_ptr<QELMQueueProducer>> QELMRedisQueueBackend::create_producer() {
  auto conn = impl_->connect();
  if (!conn) return fail(std::move(conn.error()));
  return std::make_unique<RedisProducer>(impl_, std::move(*conn));
}

QELMResult<std::unique_ptr<QELMQueueConsumer>> QELMRedisQueueBackend::create_consumer(std::string_view consumer_id) {
  auto conn = impl_->connect();
  if (!conn) return fail(std::move(conn.error()));
  auto consumer = std::make_unique<RedisConsumer>(impl_, std::move(*conn), std::string(consumer_id));
  if (auto r = consumer->recover(); !r) return fail(std::move(r.error()));
  return std::unique_ptr<QELMQueueConsumer>(std::move(consumer));
}

QELMResult<QELMQueueStats> QELMRedisQueueBackend::get_queue_stats() {
  auto conn = impl_->connect();
  if (!conn) return fail(std::move(conn.error()));
  const std::string_view cmd[] = {"LLEN", impl_->queue};
  auto r = checked((*conn)->command(cmd), Type::Integer);
  if (!r) return fail(std::move(r.error()));
  QELMQueueStats s;
  s.queue_name = impl_->queue;
  s.message_count = r->integer > 0 ? static_cast<std::uint64_t>(r->integer) : 0;
  return s;
}

QELMResult<void> QELMRedisQueueBackend::delete_queue() {
  auto conn = impl_->connect();
  if (!conn) return fail(std::move(conn.error()));
  const std::string_view cmd[] = {"EVAL", kDeleteScript, "0", impl_->queue};
  auto r = checked((*conn)->command(cmd), Type::Integer);
  if (!r) return fail(std::move(r.error()));
  return {};
}

QELMResult<void> QELMRedisQueueBackend::purge_queue() {
  auto conn = impl_->connect();
  if (!conn) return fail(std::move(conn.error()));
  const std::string_view cmd[] = {"DEL", impl_->queue};
  auto r = checked((*conn)->command(cmd), Type::Integer);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace qelm
