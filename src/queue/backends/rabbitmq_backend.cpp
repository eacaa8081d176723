#include "queue/backends/rabbitmq_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include "core/uuid.hpp"
#include "net/url.hpp"
#include "queue/failed_settlements.hpp"

namespace qelm {
namespace {

QELMError rabbit_error(Words prefix, const ErrorText& text) { return QELMError::other(prefix + text); }

// ---- management replies ---------------------------------------------------------------------

constexpr JsonField kStatsFields[] = {{"publish", false},   {"deliver_no_ack", false}, {"get_no_ack", false},
                                      {"redeliver", false}, {"deliver", false},        {"get", false}};
constexpr JsonField kInfoFields[] = {{"name"}, {"messages"}, {"consumers"}, {"message_stats", false}};

std::optional<std::uint64_t>& stats_field(RabbitMQMessageStats& s, std::size_t i) {
  std::optional<std::uint64_t>* fields[] = {&s.publish,   &s.deliver_no_ack, &s.get_no_ack,
                                            &s.redeliver, &s.deliver,        &s.get};
  return *fields[i];
}

QELMResult<std::optional<std::uint64_t>> read_count(JsonReader& r) {
  auto null = r.take_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) return std::nullopt;
  auto n = r.read_u64();
  if (!n) return fail(std::move(n.error()));
  return *n;
}

QELMError invalid_length(const JsonReader& r, std::size_t found, const ErrorText& expected) {
  return r.fault(ErrorText::format("invalid length {}, expected {}", found, expected));
}

// After the last element an array form needs: its ']' or trailing characters.
QELMResult<void> end_of_array(JsonReader& r) {
  auto more = r.next_element();
  if (!more) return fail(std::move(more.error()));
  if (*more) return fail(r.fault(json_fault::kTrailing));
  return {};
}

template <class Read>
QELMResult<void> read_fields(JsonReader& r, std::span<const JsonField> fields, const ErrorText& struct_name,
                             Read&& read) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == JsonKind::Array) {
    if (auto e = r.begin_array(); !e) return e;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = r.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more)
        return fail(invalid_length(r, i, ErrorText::format("{} with {} elements", struct_name, fields.size())));
      if (auto e = read(i); !e) return e;
    }
    return end_of_array(r);
  }
  if (*kind != JsonKind::Object) {
    // The reader's own text for what stands there instead.
    auto e = r.begin_object();
    return fail(e ? r.fault("invalid type") : std::move(e.error()));
  }
  return read_record(r, fields, read);
}

}  // namespace

QELMResult<std::optional<RabbitMQMessageStats>> decode_rabbitmq_message_stats(JsonReader& r) {
  auto null = r.take_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) return std::nullopt;
  RabbitMQMessageStats s;
  auto read = read_fields(r, kStatsFields, "struct RabbitMQMessageStats", [&](std::size_t i) -> QELMResult<void> {
    auto n = read_count(r);
    if (!n) return fail(std::move(n.error()));
    stats_field(s, i) = *n;
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  return s;
}

QELMResult<RabbitMQQueueInfo> decode_rabbitmq_queue_info(std::string_view json) {
  JsonReader r(json);
  RabbitMQQueueInfo info;
  auto read = read_fields(r, kInfoFields, "struct RabbitMQQueueInfo", [&](std::size_t i) -> QELMResult<void> {
    switch (i) {
      case 0: {
        auto name = r.read_string();
        if (!name) return fail(std::move(name.error()));
        info.name = std::move(*name);
        return {};
      }
      case 1:
      case 2: {
        auto n = r.read_u64();
        if (!n) return fail(std::move(n.error()));
        (i == 1 ? info.messages : info.consumers) = *n;
        return {};
      }
      default: {
        auto stats = decode_rabbitmq_message_stats(r);
        if (!stats) return fail(std::move(stats.error()));
        info.message_stats = std::move(*stats);
        return {};
      }
    }
  });
  if (!read) return fail(std::move(read.error()));
  if (auto e = r.finish(); !e) return fail(std::move(e.error()));
  return info;
}

QELMQueueStats rabbitmq_queue_stats(const RabbitMQQueueInfo& info) {
  QELMQueueStats s;
  s.queue_name = info.name;
  s.message_count = info.messages;
  s.consumer_count = static_cast<std::uint32_t>(info.consumers);
  if (const auto& m = info.message_stats) {
    s.messages_processed = m->publish ? *m->publish : m->deliver ? *m->deliver : m->get.value_or(0);
    s.messages_redelivered = m->redeliver.value_or(0);
  }
  return s;
}

std::string_view http_reason_phrase(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? std::string_view("<unknown status code>") : it->second;
}

// ---- the management query -------------------------------------------------------------------

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

bool is_loopback(std::string_view host) { return host == "localhost" || host == "::1" || host.starts_with("127."); }

}  // namespace

std::string rabbitmq_management_queue_url(std::string_view base, std::string_view vhost, std::string_view queue_name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string vhost_part = vhost == "/" ? std::string("%2f") : percent_encode(vhost);
  return fmt::format("{}/api/queues/{}/{}", base, vhost_part, percent_encode(queue_name));
}

QELMResult<QELMQueueStats> rabbitmq_management_stats(const std::optional<RabbitMQManagement>& management,
                                                     std::string_view vhost, std::string_view queue_name,
                                                     const HttpClientOptions& options) {
  if (!management) return fail(QELMError::other(kManagementNotConfigured));
  const std::string url = rabbitmq_management_queue_url(management->url, vhost, queue_name);
  auto parsed = parse_url(url);
  if (!parsed)
    return fail(
        rabbit_error(kManagementConnectPrefix, http_error_text(HttpFailure::Build, "", parsed.error().message)));
  if (parsed->scheme != "https" && !is_loopback(parsed->host))
    return fail(rabbit_error(kManagementConnectPrefix, ErrorText(kManagementInsecure)));
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Authorization", "Basic " + base64(management->username + ":" + management->password)});
  auto response = HttpClient(options).send(request);
  if (!response) return fail(rabbit_error(kManagementConnectPrefix, response.error().first_text()));
  if (response->status < 200 || response->status > 299)
    return fail(rabbit_error(kManagementStatusPrefix, ErrorText::format("{} ", response->status) +
                                                          PeerText(http_reason_phrase(response->status))));
  auto info = decode_rabbitmq_queue_info(response->body);
  if (!info)
    return fail(
        rabbit_error(kManagementParsePrefix, http_error_text(HttpFailure::Decode, "", info.error().first_text())));
  return rabbitmq_queue_stats(*info);
}

// ---- producers and consumers ----------------------------------------------------------------

namespace {

class RabbitProducer final : public QELMQueueProducer {
 public:
  RabbitProducer(std::string queue, std::shared_ptr<AmqpConnection> connection)
      : queue_(std::move(queue)), connection_(std::move(connection)) {}

  QELMResult<void> send(QELMQueueMessage message) override {
    std::string body;
    if (auto e = encode_message(message, body); !e) return e;
    auto r = connection_->publish(queue_, {&body, 1});
    if (!r) return fail(rabbit_error(kRabbitMQErrorPrefix, r.error().reason));
    return {};
  }

  // The messages that encode, up to the first that does not, in one go.
  QELMResult<void> send_batch(std::vector<QELMQueueMessage> messages) override {
    auto batch = encode_batch(messages);
    // Those before the one named were sent; those after it may have been.
    if (auto r = connection_->publish(queue_, batch.texts); !r)
      return fail(rabbit_error(kRabbitMQErrorPrefix, batch_failure_text(r.error().index, r.error().reason)));
    if (batch.refused) return fail(std::move(*batch.refused));
    return {};
  }

 private:
  std::string queue_;
  std::shared_ptr<AmqpConnection> connection_;
};

class RabbitConsumer final : public QELMQueueConsumer {
 public:
  RabbitConsumer(std::shared_ptr<AmqpConnection> connection, std::string tag,
                 std::shared_ptr<AmqpDeliveries> deliveries, std::chrono::milliseconds receive_timeout)
      : connection_(std::move(connection)),
        tag_(std::move(tag)),
        deliveries_(std::move(deliveries)),
        receive_timeout_(receive_timeout) {}

  // What it took and did not settle goes back with the cancellation: one
  // wait, at most the reply timeout.
  ~RabbitConsumer() override {
    std::vector<AmqpSettlement> held;
    {
      std::lock_guard g(lock_);
      for (const auto& [id, h] : delivery_tags_) held.push_back({h.tag, h.generation, AmqpSettle::Requeue});
    }
    (void)connection_->cancel(tag_, std::move(held), deliveries_.get());
  }

  QELMResult<std::optional<QELMQueueMessage>> receive() override {
    if (paused_.load(std::memory_order_acquire)) return std::nullopt;
    // Each receive waits on its own: no lock is held across the wait.
    auto d = connection_->receive(*deliveries_, receive_timeout_);
    if (!d) return fail(rabbit_error(kConsumerErrorPrefix, d.error()));
    if (!*d) return std::nullopt;
    auto message = decode_message((*d)->body);
    if (!message) {
      // Never delivered again; a dead-letter exchange set by policy gets it.
      const AmqpSettlement reject{(*d)->tag, (*d)->generation, AmqpSettle::Reject};
      (void)connection_->settle({&reject, 1});
      return fail(std::move(message.error()));
    }
    {
      std::lock_guard g(lock_);
      message->id = std::string(kReceivedIdPrefix) + ids_.next();
      delivery_tags_.insert_or_assign(message->id, Handed{(*d)->tag, (*d)->generation});
    }
    return std::move(*message);
  }

  QELMResult<void> ack(std::string_view message_id) override {
    return settle(std::span<const std::string_view>(&message_id, 1), AmqpSettle::Ack, kAckFailedPrefix, true);
  }
  QELMResult<void> nack(std::string_view message_id) override {
    return settle(std::span<const std::string_view>(&message_id, 1), AmqpSettle::Requeue, kNackFailedPrefix, true);
  }
  // Written together, with one round trip for all.
  QELMResult<void> ack_batch(std::span<const std::string> message_ids) override {
    return settle(message_ids, AmqpSettle::Ack, kAckFailedPrefix, true);
  }
  // The broker puts requeued deliveries back in their place, uncounted.
  QELMResult<void> give_back(std::span<const std::string> message_ids) override {
    return settle(message_ids, AmqpSettle::Requeue, kNackFailedPrefix, false);
  }
  QELMResult<void> pause() override {
    paused_.store(true, std::memory_order_release);
    return {};
  }
  QELMResult<void> resume() override {
    paused_.store(false, std::memory_order_release);
    return {};
  }

 private:
  struct Handed {
    std::uint64_t tag;
    std::uint64_t generation;
  };

  // Settles the ids in order, up to the first that fails, writing them
  // together. An entry is taken out before its settlement goes, so no
  // delivery is settled twice; it goes back when the settlement could not be
  // sent. When the broker requeued the delivery or the settlement went with
  // its outcome not known, nothing can settle that delivery any more: its
  // failure goes to the bounded record, for later settlements of the id to
  // fail the same way (one forgotten fails as not held). An id not held
  // (never handed out, settled already, or failed for good) stops an ack or
  // nack there, and is skipped by a give-back.
  // Once the consumer's queue may be gone (the broker drops what is written
  // for it) an ack or nack fails there too, also when the queue went before
  // the settlement's round trip ended; what is still held is given back
  // first, in case the queue is there still. A give-back fails only when its
  // nacks could not be sent: it goes on past messages its channel requeued
  // or whose nack went with its outcome not known, since what it asks, that
  // the message be held no more, holds either way (so too once the queue may
  // be gone).
  template <class Id>
  QELMResult<void> settle(std::span<const Id> message_ids, AmqpSettle how, Words prefix, bool held) {
    std::vector<std::pair<std::string, Handed>> taken;
    std::optional<ErrorText> known_failure;  // of the id the batch stops at
    std::vector<AmqpSettlement> back;        // given back as their queue may be gone
    const auto no_longer_held = [&] {
      const auto why = deliveries_->queue_gone();
      return why ? std::optional(ErrorText(kRabbitMQNoLongerHeld) + *why) : std::nullopt;
    };
    const std::optional<ErrorText> gone = no_longer_held();
    {
      std::lock_guard g(lock_);
      for (const auto& id : message_ids) {
        auto it = delivery_tags_.find(std::string_view(id));
        if (it == delivery_tags_.end()) {
          if (!held) continue;
          auto why = failed_.empty() ? std::nullopt : failed_.find(std::string_view(id));
          known_failure = why ? std::move(*why) : ErrorText(kRabbitMQNotHeld);
          break;
        }
        if (gone) {
          // Back to its queue, should that still be there: a cancel does not
          // say why, and nothing else would settle it.
          back.push_back({it->second.tag, it->second.generation, AmqpSettle::Requeue});
          delivery_tags_.erase(it);
          if (!held) continue;
          failed_.note(std::string_view(id), *gone);
          known_failure = *gone;
          break;
        }
        taken.emplace_back(it->first, it->second);
        delivery_tags_.erase(it);
      }
    }
    if (!back.empty()) (void)connection_->settle(back);
    std::vector<AmqpSettlement> settlements;
    settlements.reserve(taken.size());
    for (std::size_t from = 0;;) {  // once at least: a forked child's call fails, even one of nothing
      settlements.clear();
      for (std::size_t i = from; i < taken.size(); ++i)
        settlements.push_back({taken[i].second.tag, taken[i].second.generation, how});
      auto r = connection_->settle(settlements);
      if (r) break;
      using Kind = AmqpSettleFailure::Kind;
      const AmqpSettleFailure& f = r.error();
      const std::size_t first = std::min(from + f.index, taken.size());
      const std::size_t past = f.kind == Kind::Failed ? first : std::min(first + f.count, taken.size());
      // A give-back goes on past those requeued or sent: held no more either way.
      const bool go_on = !held && past > first;
      std::lock_guard g(lock_);
      for (std::size_t i = first; i < (go_on ? past : taken.size()); ++i) {
        auto& [id, h] = taken[i];
        if (i < past)
          failed_.note(id, f.reason);
        else
          delivery_tags_.emplace(std::move(id), h);
      }
      if (!go_on) return fail(rabbit_error(prefix, f.reason));
      from = past;
    }
    if (held && !taken.empty())
      if (auto went = no_longer_held()) {
        std::lock_guard g(lock_);
        for (const auto& [id, h] : taken) failed_.note(id, *went);
        return fail(rabbit_error(prefix, *went));
      }
    if (known_failure) return fail(rabbit_error(prefix, *known_failure));
    return {};
  }

  std::shared_ptr<AmqpConnection> connection_;
  const std::string tag_;
  std::shared_ptr<AmqpDeliveries> deliveries_;
  const std::chrono::milliseconds receive_timeout_;
  std::atomic<bool> paused_{false};
  std::mutex lock_;  // guards ids_, delivery_tags_ and failed_
  UuidBatch ids_;
  std::map<std::string, Handed, std::less<>> delivery_tags_;
  FailedSettlements<ErrorText> failed_;
};

}  // namespace

// ---- the backend ------------------------------------------------------------------------

QELMRabbitMQQueueBackend::~QELMRabbitMQQueueBackend() = default;

QELMResult<std::shared_ptr<QELMRabbitMQQueueBackend>> QELMRabbitMQQueueBackend::on_connection(
    std::string queue_name, std::shared_ptr<AmqpConnection> connection, QELMRabbitMQOptions options,
    std::optional<RabbitMQManagement> management) {
  auto declared = connection->declare_queue(queue_name);
  if (!declared) return fail(rabbit_error(kRabbitMQErrorPrefix, declared.error()));
  std::shared_ptr<QELMRabbitMQQueueBackend> b(new QELMRabbitMQQueueBackend());
  b->queue_name_ = std::move(queue_name);
  b->management_ = std::move(management);
  b->connection_ = std::move(connection);
  b->queue_ = std::move(*declared);
  b->options_ = std::move(options);
  return b;
}

QELMResult<std::shared_ptr<QELMRabbitMQQueueBackend>> QELMRabbitMQQueueBackend::create(
    std::string queue_name, std::string_view connection_string, QELMRabbitMQOptions options) {
  auto connection = AmqpConnection::open(connection_string, options.amqp);
  if (!connection) return fail(rabbit_error(kRabbitMQErrorPrefix, connection.error()));
  return on_connection(std::move(queue_name), std::move(*connection), std::move(options));
}

QELMResult<std::shared_ptr<QELMRabbitMQQueueBackend>> QELMRabbitMQQueueBackend::new_with_management(
    std::string queue_name, std::string_view connection_string, std::string management_url, std::string username,
    std::string password, QELMRabbitMQOptions options) {
  auto connection = AmqpConnection::open(connection_string, options.amqp);
  if (!connection) return fail(rabbit_error(kRabbitMQErrorPrefix, connection.error()));
  return on_connection(std::move(queue_name), std::move(*connection), std::move(options),
                       RabbitMQManagement{std::move(management_url), std::move(username), std::move(password)});
}

QELMResult<std::unique_ptr<QELMQueueProducer>> QELMRabbitMQQueueBackend::create_producer() {
  return std::make_unique<RabbitProducer>(queue_name_, connection_);
}

QELMResult<std::unique_ptr<QELMQueueConsumer>> QELMRabbitMQQueueBackend::create_consumer(std::string_view consumer_id) {
  auto deliveries = connection_->consume(queue_name_, consumer_id);
  if (!deliveries) return fail(rabbit_error(kRabbitMQErrorPrefix, deliveries.error()));
  return std::make_unique<RabbitConsumer>(connection_, std::string(consumer_id), std::move(*deliveries),
                                          options_.receive_timeout);
}

QELMResult<QELMQueueStats> QELMRabbitMQQueueBackend::get_queue_stats() {
  if (auto s = rabbitmq_management_stats(management_, connection_->vhost(), queue_name_, options_.management); s)
    return s;
  auto ok = connection_->inspect_queue(queue_name_);
  if (!ok) return fail(rabbit_error(kRabbitMQErrorPrefix, ok.error()));
  QELMQueueStats s;
  s.queue_name = queue_name_;
  s.message_count = ok->message_count;
  s.consumer_count = ok->consumer_count;
  return s;
}

QELMResult<void> QELMRabbitMQQueueBackend::purge_queue() {
  auto r = connection_->purge_queue(queue_name_);
  if (!r) return fail(rabbit_error(kRabbitMQErrorPrefix, r.error()));
  return {};
}

QELMResult<void> QELMRabbitMQQueueBackend::delete_queue() {
  auto r = connection_->delete_queue(queue_name_);
  if (!r) return fail(rabbit_error(kRabbitMQErrorPrefix, r.error()));
  return {};
}

}  // namespace qelm
