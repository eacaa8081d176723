// The batch operations of the consumer and producer interfaces, over
// scripted fakes and over the memory backend.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "queue/backends/memory_backend.hpp"
#include "queue/core.hpp"

namespace qelm {
namespace {

// Each call takes the next scripted outcome; every call is logged.
class ScriptedConsumer final : public QELMQueueConsumer {
 public:
  std::deque<QELMResult<std::optional<QELMQueueMessage>>> receives;
  std::vector<std::string> failing_acks;
  std::vector<std::string> log;

  QELMResult<std::optional<QELMQueueMessage>> receive() override {
    log.push_back("receive");
    auto r = std::move(receives.front());
    receives.pop_front();
    return r;
  }
  QELMResult<void> ack(std::string_view id) override {
    log.push_back("ack " + std::string(id));
    for (const auto& f : failing_acks)
      if (f == id) return fail(QELMError::other("ack refused"));
    return {};
  }
  QELMResult<void> nack(std::string_view) override { return {}; }
  QELMResult<void> pause() override { return {}; }
  QELMResult<void> resume() override { return {}; }
};

class ScriptedProducer final : public QELMQueueProducer {
 public:
  std::vector<QELMQueueMessage> sent;
  std::size_t fail_at = std::numeric_limits<std::size_t>::max();
  QELMResult<void> send(QELMQueueMessage m) override {
    if (sent.size() == fail_at) return fail(QELMError::other("send refused"));
    sent.push_back(std::move(m));
    return {};
  }
  QELMResult<void> send_batch(std::vector<QELMQueueMessage>) override { return fail(QELMError::other("unused")); }
};

QELMQueueMessage message(std::uint8_t b) { return QELMQueueMessage::create({b}); }

TEST(ReceiveBatch, CountsEmptyReceivesAndStopsAtAnError) {
  ScriptedConsumer c;
  auto none = c.receive_batch(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(c.log.empty());

  const auto m = message(7);
  c.receives = {m, std::nullopt, std::nullopt};
  auto three = c.receive_batch(3);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0]->id, m.id);
  EXPECT_FALSE((*three)[1]);
  EXPECT_FALSE((*three)[2]);

  c.log.clear();
  c.receives = {m, fail(QELMError::redis_error("reset")), m};
  auto failed = c.receive_batch(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Redis error: reset");
  EXPECT_EQ(c.log.size(), 2u);  // the third receive is not attempted

  auto huge = c.receive_batch(std::size_t{1} << 63);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), QELMErrorKind::InvalidInput);
  EXPECT_EQ(c.log.size(), 2u);
}

TEST(AckBatch, StopsAtTheFirstError) {
  ScriptedConsumer c;
  ASSERT_TRUE(c.ack_batch({}));
  EXPECT_TRUE(c.log.empty());
  c.failing_acks = {"b"};
  const std::vector<std::string> ids{"a", "b", "c"};
  auto r = c.ack_batch(ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ack refused");
  EXPECT_EQ(c.log, (std::vector<std::string>{"ack a", "ack b"}));
}

TEST(SendMany, SendsCopiesInOrderAndStopsAtTheFirstError) {
  ScriptedProducer p;
  ASSERT_TRUE(p.send_many({}));
  auto a = message(1);
  a.headers["k"] = "v";
  a.retry_count = 2;
  const std::vector<QELMQueueMessage> batch{a, message(2), message(3)};
  const auto before = batch;
  p.fail_at = 1;
  auto r = p.send_many(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "send refused");
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.sent[0], a);
  EXPECT_EQ(batch, before);

  p.sent.clear();
  p.fail_at = std::numeric_limits<std::size_t>::max();
  ASSERT_TRUE(p.send_many(batch));
  ASSERT_EQ(p.sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.sent[i].id, batch[i].id);
}

// A memory consumer whose receives fail from the `fail_from`-th call on.
class FailingAfter final : public QELMQueueConsumer {
 public:
  FailingAfter(std::unique_ptr<QELMQueueConsumer> inner, int fail_from) : inner_(std::move(inner)), left_(fail_from) {}
  QELMResult<std::optional<QELMQueueMessage>> receive() override {
    if (left_-- <= 0) return fail(QELMError::other("lost"));
    return inner_->receive();
  }
  QELMResult<void> ack(std::string_view id) override { return inner_->ack(id); }
  QELMResult<void> nack(std::string_view id) override { return inner_->nack(id); }
  QELMResult<void> pause() override { return inner_->pause(); }
  QELMResult<void> resume() override { return inner_->resume(); }
  QELMResult<void> give_back(std::span<const std::string> ids) override { return inner_->give_back(ids); }

 private:
  std::unique_ptr<QELMQueueConsumer> inner_;
  int left_;
};

TEST(ReceiveBatch, MemoryMessagesTakenBeforeAFailureGoBackToTheHead) {
  auto backend = QELMMemoryQueueBackend::create("batch");
  auto producer = std::move(*backend->create_producer());
  const std::vector<QELMQueueMessage> sent{message(1), message(2), message(3)};
  ASSERT_TRUE(producer->send_many(sent));

  FailingAfter c(std::move(*backend->create_consumer("c1")), 2);
  auto r = c.receive_batch(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lost");
  EXPECT_TRUE(backend->processing("c1").empty());

  auto again = std::move(*backend->create_consumer("c2"));
  auto all = again->receive_batch(4);
  ASSERT_TRUE(all);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*all)[i]);
    EXPECT_EQ((*all)[i]->id, sent[i].id);
    EXPECT_EQ((*all)[i]->retry_count, 0u);
  }
  EXPECT_FALSE((*all)[3]);
  std::vector<std::string> ids;
  for (const auto& m : *all)
    if (m) ids.push_back(m->id);
  ASSERT_TRUE(again->ack_batch(ids));
  EXPECT_TRUE(backend->processing("c2").empty());
}

}  // namespace
}  // namespace qelm
