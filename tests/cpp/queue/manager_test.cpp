// The queue manager: registration by name, creation by backend type, the
// connection pool, listing and deletion.

#include "queue/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "queue/backends/memory_backend.hpp"

namespace qelm {
namespace {

// A memory backend whose deletion is counted and can be made to fail, or to
// wait (`deleting` set) until `release` is set.
class CountingBackend final : public QELMQueueBackend {
 public:
  CountingBackend(std::string name, bool fail_delete, std::atomic<bool>* deleting = nullptr,
                  std::atomic<bool>* release = nullptr)
      : inner_(QELMMemoryQueueBackend::create(std::move(name))),
        fail_delete_(fail_delete),
        deleting_(deleting),
        release_(release) {}
  QELMResult<std::unique_ptr<QELMQueueProducer>> create_producer() override { return inner_->create_producer(); }
  QELMResult<std::unique_ptr<QELMQueueConsumer>> create_consumer(std::string_view id) override {
    return inner_->create_consumer(id);
  }
  QELMResult<QELMQueueStats> get_queue_stats() override { return inner_->get_queue_stats(); }
  QELMResult<void> purge_queue() override { return inner_->purge_queue(); }
  QELMResult<void> delete_queue() override {
    ++deletes;
    if (deleting_) *deleting_ = true;
    while (release_ && !*release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fail_delete_) return fail(QELMError::other("broker gone"));
    return {};
  }
  const std::string& queue_name() const override { return inner_->queue_name(); }
  bool completes_without_waiting() const override { return true; }
  std::atomic<int> deletes{0};

 private:
  std::shared_ptr<QELMMemoryQueueBackend> inner_;
  bool fail_delete_;
  std::atomic<bool>* deleting_;
  std::atomic<bool>* release_;
};

QELMQueueConfig config_of(QELMQueueBackendType type, std::string url = "memory://localhost") {
  QELMQueueConfig c;
  c.backend_type = type;
  c.connection_string = std::move(url);
  return c;
}

TEST(QueueManager, CreateKeepsTheFirstBackendAndNamesMatchExactly) {
  QELMQueueModule module;
  auto& m = *module.manager();
  EXPECT_EQ(m.config(), QELMQueueModule::module_config());
  EXPECT_EQ(m.config().producer_timeout_ms, 30000u);
  EXPECT_EQ(m.connection_pool(), nullptr);
  EXPECT_TRUE(m.list_queues().empty());

  auto first = m.create_queue("orders");
  ASSERT_TRUE(first);
  auto producer = (*first)->create_producer();
  ASSERT_TRUE((*producer)->send(QELMQueueMessage::create({1, 2})));
  auto again = m.create_queue("orders");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ((*again)->get_queue_stats()->message_count, 1u);
  EXPECT_NE(dynamic_cast<QELMMemoryQueueBackend*>(first->get()), nullptr);

  EXPECT_EQ(m.get_queue("orders"), *first);
  EXPECT_EQ(m.get_queue("Orders"), nullptr);
  EXPECT_EQ(m.get_queue(""), nullptr);
  ASSERT_TRUE(m.create_queue(""));
  EXPECT_NE(m.get_queue(""), nullptr);
  auto names = m.list_queues();
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), (std::multiset<std::string>{"", "orders"}));
}

TEST(QueueManager, CreationErrorsLeaveTheNameUnregistered) {
  struct Case {
    QELMQueueBackendType type;
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {QELMQueueBackendType::Kafka, "kafka://localhost",
       "Configuration error: Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend."},
      {QELMQueueBackendType::Redis, "http://user:s3cret@localhost", "Redis error: "},
      {QELMQueueBackendType::RabbitMQ, "amqp://guest:s3cret@127.0.0.1:1/", "RabbitMQ error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    QELMQueueManager m(config_of(c.type, c.url));
    auto r = m.create_queue("q");
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(m.get_queue("q"), nullptr);
    EXPECT_TRUE(m.list_queues().empty());
  }
}

TEST(QueueManager, RedisQueueIsCreatedWithoutAServer) {
  QELMQueueManager m(config_of(QELMQueueBackendType::Redis, "redis://127.0.0.1:1/0"));
  ASSERT_NE(m.connection_pool(), nullptr);
  EXPECT_EQ(m.connection_pool()->max_size(), 10u);
  ASSERT_TRUE(m.create_queue("jobs"));
  EXPECT_NE(m.get_queue("jobs"), nullptr);
  EXPECT_EQ(m.connection_pool()->idle_count(), 0u);
}

TEST(QueueConnectionPool, ExhaustedAtZeroAndBoundedOnReturn) {
  QELMQueueConnectionPool empty("memory://localhost", QELMQueueBackendType::Memory, 0);
  auto r = empty.get_connection();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Connection pool exhausted");

  QELMQueueConnectionPool pool("memory://localhost", QELMQueueBackendType::Memory, 2);
  for (int i = 0; i < 3; ++i) pool.return_connection(QELMPooledConnection{});
  EXPECT_EQ(pool.idle_count(), 2u);
  ASSERT_TRUE(pool.get_connection());
  EXPECT_EQ(pool.idle_count(), 1u);
  auto placeholder = pool.get_connection();
  ASSERT_TRUE(placeholder);
  EXPECT_FALSE(placeholder->is_amqp());
  EXPECT_TRUE(pool.get_connection());  // a new placeholder once idle ones are gone

  QELMQueueConnectionPool kafka("kafka://x", QELMQueueBackendType::Kafka);
  EXPECT_EQ(kafka.get_connection().error().kind(), QELMErrorKind::Config);
}

TEST(QueueManager, DeleteRemovesTheEntryOnceAndKeepsEarlierLists) {
  std::vector<std::shared_ptr<CountingBackend>> made;
  QELMQueueManager m(QELMQueueConfig{}, [&](std::string_view name) -> QELMResult<std::shared_ptr<QELMQueueBackend>> {
    made.push_back(std::make_shared<CountingBackend>(std::string(name), name == "bad"));
    return made.back();
  });
  ASSERT_TRUE(m.create_queue("a"));
  ASSERT_TRUE(m.create_queue("bad"));
  const auto before = m.list_queues();

  EXPECT_TRUE(m.delete_queue("A"));
  EXPECT_TRUE(m.delete_queue("a"));
  EXPECT_TRUE(m.delete_queue("a"));
  EXPECT_TRUE(m.delete_queue("never"));
  EXPECT_EQ(made[0]->deletes, 1);

  auto failed = m.delete_queue("bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "broker gone");
  EXPECT_EQ(made[1]->deletes, 1);
  EXPECT_EQ(m.get_queue("bad"), nullptr);
  EXPECT_TRUE(m.list_queues().empty());
  EXPECT_EQ(before.size(), 2u);
}

TEST(QueueManager, ConcurrentCreationsOfOneNameBuildOneBackend) {
  std::atomic<int> built{0};
  std::atomic<bool> release{false};
  QELMQueueManager m(QELMQueueConfig{}, [&](std::string_view name) -> QELMResult<std::shared_ptr<QELMQueueBackend>> {
    ++built;
    if (name == "slow")
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::shared_ptr<QELMQueueBackend>(QELMMemoryQueueBackend::create(std::string(name)));
  });
  std::shared_ptr<QELMQueueBackend> got[2];
  std::jthread a([&] { got[0] = *m.create_queue("slow"); });
  while (built == 0) std::this_thread::yield();
  std::jthread b([&] { got[1] = *m.create_queue("slow"); });
  // However the test ends, the creation is let go before the threads are joined.
  const struct Release {
    std::atomic<bool>& release;
    ~Release() { release = true; }
  } release_guard{release};
  // A creation in flight holds up neither lookups, listings nor other names.
  EXPECT_EQ(m.get_queue("slow"), nullptr);
  EXPECT_TRUE(m.list_queues().empty());
  ASSERT_TRUE(m.create_queue("other"));
  EXPECT_TRUE(m.delete_queue("other"));
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(built, 2);  // "slow" once, "other" once
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(m.get_queue("slow"), got[0]);
}

TEST(QueueManager, ADeletionInFlightHoldsUpOnlyACreationOfItsName) {
  std::atomic<bool> deleting{false}, release{false};
  std::atomic<int> built{0};
  QELMQueueManager m(QELMQueueConfig{}, [&](std::string_view name) -> QELMResult<std::shared_ptr<QELMQueueBackend>> {
    ++built;
    return std::shared_ptr<QELMQueueBackend>(
        std::make_shared<CountingBackend>(std::string(name), false, &deleting, &release));
  });
  ASSERT_TRUE(m.create_queue("gone"));
  ASSERT_TRUE(m.create_queue("kept"));
  std::atomic<bool> recreated{false};
  std::jthread deleter;
  std::jthread creator;
  // However the test ends, the deletion is let go before the threads are joined.
  const struct Release {
    std::atomic<bool>& release;
    ~Release() { release = true; }
  } release_guard{release};
  deleter = std::jthread([&] { EXPECT_TRUE(m.delete_queue("gone")); });
  while (!deleting) std::this_thread::yield();
  // The broker's round trip of a deletion holds up neither lookups, listings
  // nor other names.
  EXPECT_EQ(m.get_queue("gone"), nullptr);
  EXPECT_EQ(m.list_queues(), std::vector<std::string>{"kept"});
  EXPECT_NE(m.get_queue("kept"), nullptr);
  ASSERT_TRUE(m.create_queue("other"));
  // A creation of the deleted name waits for the deletion's end.
  creator = std::jthread([&] {
    EXPECT_TRUE(m.create_queue("gone"));
    recreated = true;
  });
  EXPECT_FALSE(recreated);
  release = true;
  deleter.join();
  creator.join();
  EXPECT_TRUE(recreated);
  EXPECT_EQ(built, 4);
  EXPECT_NE(m.get_queue("gone"), nullptr);
}

TEST(QueueManager, FailedCreationLetsTheNextOneTry) {
  int calls = 0;
  QELMQueueManager m(QELMQueueConfig{}, [&](std::string_view name) -> QELMResult<std::shared_ptr<QELMQueueBackend>> {
    if (++calls == 1) return fail(QELMError::other("down"));
    return std::shared_ptr<QELMQueueBackend>(QELMMemoryQueueBackend::create(std::string(name)));
  });
  EXPECT_FALSE(m.create_queue("q"));
  EXPECT_TRUE(m.create_queue("q"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qelm
