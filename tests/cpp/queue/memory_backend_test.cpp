// The memory queue: delivery and settling sequences, statistics, purge, and
// the snapshot file with its failures.
#include "queue/backends/memory_backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fs = std::filesystem;

QELMQueueMessage msg(std::uint8_t b) { return QELMQueueMessage::create({b}); }

std::vector<std::string> ids(const std::vector<QELMQueueMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string snapshot(std::vector<QELMQueueMessage> v) { return encode_messages(v).value(); }

struct Warnings {
  std::vector<std::pair<std::string, std::string>> seen;  // queue, error message
  QueueWarningHook hook() {
    return [this](std::string_view q, const QELMError& e) { seen.emplace_back(std::string(q), e.message()); };
  }
};

TEST(MemoryQueue, ReceiveAckNackSequences) {
  auto backend = QELMMemoryQueueBackend::create("jobs");
  auto producer = backend->create_producer().value();
  auto c = backend->create_consumer("C").value();
  const auto a = msg(1), b = msg(2);
  ASSERT_TRUE(producer->send(a));
  ASSERT_TRUE(producer->send(b));

  EXPECT_EQ(c->receive().value(), a);
  EXPECT_EQ(c->receive().value(), b);
  EXPECT_EQ(ids(backend->processing("C")), (std::vector<std::string>{a.id, b.id}));
  EXPECT_FALSE(c->receive().value());  // nothing waiting, never served again from the list

  ASSERT_TRUE(c->ack(a.id));
  EXPECT_EQ(ids(backend->processing("C")), (std::vector<std::string>{b.id}));
  ASSERT_TRUE(c->nack(b.id));
  EXPECT_TRUE(backend->processing("C").empty());
  auto again = c->receive().value();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, b.id);
  EXPECT_EQ(again->retry_count, 1u);
  EXPECT_EQ(again->payload, b.payload);

  // Unknown ids and consumers that never received change nothing, and say so.
  auto other = backend->create_consumer("D").value();
  for (auto r : {c->nack("no-such-id"), other->nack(b.id), other->ack(b.id)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kMemoryQueueNotHeld);
  }
  EXPECT_EQ(ids(backend->processing("C")), (std::vector<std::string>{b.id}));
  EXPECT_EQ(backend->get_queue_stats()->message_count, 0u);
}

// A settlement of a message the consumer does not hold settles nothing and
// fails, the first time and every time again: after an ack, after a nack,
// never taken, an unknown id, held by another consumer, purged.
TEST(MemoryQueue, ASettlementOfAMessageNotHeldFailsEveryTime) {
  enum State { AfterAck, AfterNack, NeverTaken, UnknownId, OtherHolds, Purged };
  for (const State state : {AfterAck, AfterNack, NeverTaken, UnknownId, OtherHolds, Purged}) {
    for (const bool ack : {true, false}) {
      auto backend = QELMMemoryQueueBackend::create("jobs");
      auto c = backend->create_consumer("C").value();
      auto d = backend->create_consumer("D").value();
      const auto m = msg(1);
      ASSERT_TRUE(backend->create_producer().value()->send(m));
      std::string id = m.id;
      if (state == AfterAck || state == AfterNack || state == Purged) {
        ASSERT_TRUE(c->receive().value());
      }
      if (state == AfterAck) {
        ASSERT_TRUE(c->ack(id));
      }
      if (state == AfterNack) {
        ASSERT_TRUE(c->nack(id));
      }
      if (state == UnknownId) id = "no-such-id";
      if (state == OtherHolds) {
        ASSERT_TRUE(d->receive().value());
      }
      if (state == Purged) {
        ASSERT_TRUE(backend->purge_queue());
      }
      const auto waiting = backend->get_queue_stats()->message_count;
      for (int ask = 0; ask < 2; ++ask) {
        auto r = ack ? c->ack(id) : c->nack(id);
        ASSERT_FALSE(r) << state << ack << ask;
        EXPECT_EQ(r.error().message(), kMemoryQueueNotHeld) << state << ack << ask;
      }
      EXPECT_EQ(backend->get_queue_stats()->message_count, waiting) << state << ack;
      if (state == OtherHolds) {
        EXPECT_EQ(ids(backend->processing("D")), std::vector<std::string>{m.id});
      }
    }
  }
}

TEST(MemoryQueue, PauseKeepsMessagesWaiting) {
  auto backend = QELMMemoryQueueBackend::create("jobs");
  auto c = backend->create_consumer("C").value();
  ASSERT_TRUE(backend->create_producer().value()->send(msg(1)));
  ASSERT_TRUE(c->pause());
  EXPECT_FALSE(c->receive().value());
  EXPECT_EQ(backend->get_queue_stats()->message_count, 1u);
  ASSERT_TRUE(c->resume());
  EXPECT_TRUE(c->receive().value());
}

TEST(MemoryQueue, StatsConsumersAndPurge) {
  auto backend = QELMMemoryQueueBackend::create("jobs");
  auto s = backend->get_queue_stats().value();
  EXPECT_EQ(s.queue_name, "jobs");
  EXPECT_EQ(s.message_count, 0u);
  EXPECT_EQ(s.consumer_count, 0u);
  EXPECT_EQ(s.producer_count, 1u);

  auto p = backend->create_producer().value();
  std::vector<QELMQueueMessage> batch;
  for (std::uint8_t i = 0; i < 4; ++i) batch.push_back(msg(i));
  ASSERT_TRUE(p->send_batch(batch));
  auto c1 = backend->create_consumer("C1").value();
  auto c2 = backend->create_consumer("C2").value();
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    got.insert(c1->receive().value()->id);
    got.insert(c2->receive().value()->id);
  }
  EXPECT_EQ(got.size(), 4u);  // each message to one consumer
  EXPECT_EQ(backend->get_queue_stats()->consumer_count, 2u);

  ASSERT_TRUE(p->send(msg(9)));
  const auto handed = backend->processing("C1");
  ASSERT_TRUE(backend->delete_queue());
  s = backend->get_queue_stats().value();
  EXPECT_EQ(s.message_count, 0u);
  EXPECT_EQ(s.consumer_count, 0u);
  EXPECT_FALSE(c1->nack(handed[0].id));  // handed out before the purge: gone for good
  EXPECT_FALSE(c1->receive().value());
  EXPECT_FALSE(c2->receive().value());
}

TEST(MemoryQueue, SnapshotFileFollowsTheWaitingMessages) {
  test::TempDir dir;
  const fs::path file = dir.path() / "q.json";
  { std::ofstream(file) << "foreign content that is longer than any snapshot written here, by far"; }
  Warnings w;
  auto backend = QELMMemoryQueueBackend::create("jobs", file.string(), w.hook());
  EXPECT_FALSE(backend->completes_without_waiting());
  EXPECT_EQ(read_file(file).substr(0, 7), "foreign");  // never read, never touched before a change
  auto p = backend->create_producer().value();
  auto c = backend->create_consumer("C").value();
  const auto a = msg(1), b = msg(2);
  ASSERT_TRUE(p->send(a));
  ASSERT_TRUE(p->send(b));
  EXPECT_EQ(read_file(file), snapshot({a, b}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(c->receive().value());
  EXPECT_EQ(read_file(file), snapshot({b}));
  ASSERT_TRUE(c->nack(a.id));
  auto a1 = a;
  a1.retry_count = 1;
  EXPECT_EQ(read_file(file), snapshot({b, a1}));
  const auto x = msg(3), y = msg(4);
  ASSERT_TRUE(p->send_batch({x, y}));
  EXPECT_EQ(read_file(file), snapshot({b, a1, x, y}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporaries left

  auto fresh = QELMMemoryQueueBackend::create("jobs", file.string(), w.hook());
  EXPECT_EQ(fresh->get_queue_stats()->message_count, 0u);  // the file is never loaded

  ASSERT_TRUE(backend->purge_queue());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(backend->purge_queue());  // no file: still fine
  EXPECT_TRUE(w.seen.empty());
}

TEST(MemoryQueue, FailedSnapshotsKeepTheOldFileAndAreReported) {
  test::TempDir dir;
  Warnings w;
  auto missing = QELMMemoryQueueBackend::create("lost", (dir.path() / "no-dir" / "q.json").string(), w.hook());
  ASSERT_TRUE(missing->create_producer().value()->send(msg(1)));
  EXPECT_EQ(missing->get_queue_stats()->message_count, 1u);
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].first, "lost");
  EXPECT_EQ(w.seen[0].second, "IO error: File open failed: No such file or directory");
  w.seen.clear();

  const fs::path file = dir.path() / "q.json";
  auto backend = QELMMemoryQueueBackend::create("big", file.string(), w.hook());
  auto p = backend->create_producer().value();
  const auto small = msg(1);
  ASSERT_TRUE(p->send(small));
  const std::string before = read_file(file);

  // A file-size limit below the next snapshot's size.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto sent = p->send(QELMQueueMessage::create(std::vector<std::uint8_t>(500, 7)));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(sent);
  EXPECT_EQ(backend->get_queue_stats()->message_count, 2u);
  EXPECT_EQ(read_file(file), before);
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].second, "IO error: File write failed: File too large");
  EXPECT_EQ(w.seen[0].second.find("\x07"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

// The default warning goes to standard error: the queue's name is quoted
// there (escaped and bounded), the line stays one line.
TEST(MemoryQueue, StandardErrorWarningQuotesTheName) {
  test::TempDir dir;
  const std::string hostile = "\x1b[31mred\n2026-01-01 INFO forged\r\x7f\xc2\x85\xff";
  for (const std::string& name : {hostile, std::string(1 << 20, 'q')}) {
    const fs::path out = dir.path() / "stderr.txt";
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    auto backend = QELMMemoryQueueBackend::create(name, (dir.path() / "no-dir" / "q.json").string());
    const bool sent = backend->create_producer().value()->send(msg(1)).has_value();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_TRUE(sent);
    const std::string text = read_file(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text.substr(0, 200);
    EXPECT_EQ(text.find_first_of("\x1b\r\x7f"), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(text.find("\xc2\x85"), std::string::npos);
    EXPECT_LT(text.size(), std::size_t{1024});
    if (name == hostile) {
      EXPECT_EQ(text,
                "qelm: memory queue '\\x1b[31mred\\n2026-01-01 INFO forged\\r\\x7f\\u0085\xef\xbf\xbd': snapshot "
                "not written: IO error: File open failed: No such file or directory\n");
    }
  }
}

TEST(MemoryQueue, WriterErrors) {
  test::TempDir dir;
  auto early = QELMQueueMessage::create({});
  early.timestamp.ticks = 0;  // 1601
  auto r = write_persistence_file({early}, (dir.path() / "q.json").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Serialization error: Serialization failed: SystemTime must be later than UNIX_EPOCH");
  EXPECT_FALSE(fs::exists(dir.path() / "q.json"));
  r = write_persistence_file({}, dir.path().string());  // the path names a directory
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("IO error: File write failed: ", 0), 0u) << r.error().message();
  ASSERT_TRUE(write_persistence_file({}, (dir.path() / "empty.json").string()));
  EXPECT_EQ(read_file(dir.path() / "empty.json"), "[]");
}

// The warning hook runs outside the queue's lock, after every change that
// rewrites the snapshot: it may use the queue, and a child forked while it
// runs (on standard error it may wait for seconds) uses its copy at once.
TEST(MemoryQueue, AWarningHookRunsOutsideTheLock) {
  using Change = std::function<void(QELMQueueProducer&, QELMQueueConsumer&, const std::string& held)>;
  const std::pair<const char*, Change> changes[] = {
      {"send", [](auto& p, auto&, auto&) { (void)p.send(msg(9)); }},
      {"send_batch",
       [](auto& p, auto&, auto&) {
         (void)p.send_batch({msg(9), msg(10)});
       }},
      {"receive", [](auto&, auto& c, auto&) { (void)c.receive(); }},
      {"nack", [](auto&, auto& c, auto& held) { (void)c.nack(held); }},
      {"give_back", [](auto&, auto& c, auto& held) { (void)c.give_back(std::vector<std::string>{held}); }},
  };
  test::TempDir dir;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // In a child of its own: a hook under the lock would wait on it for good.
    const std::string ended = test::run_in_child(
        [&, change = change] {
          std::atomic<bool> armed{false};
          std::latch entered(1), released(1);
          std::shared_ptr<QELMMemoryQueueBackend> backend;
          std::atomic<int> stats_seen{-1};
          backend = QELMMemoryQueueBackend::create(
              "hooked", (dir.path() / "no-dir" / "q.json").string(), [&](std::string_view, const QELMError&) {
                if (!armed.exchange(false)) return;
                auto stats = std::async(std::launch::async, [&] { return backend->get_queue_stats()->message_count; });
                if (stats.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
                  stats_seen = static_cast<int>(stats.get());
                entered.count_down();
                released.wait();
              });
          auto producer = backend->create_producer().value();
          auto consumer = backend->create_consumer("C").value();
          if (!producer->send(msg(1)) || !producer->send(msg(2))) return 10;
          const std::string held = consumer->receive().value()->id;
          armed = true;
          std::thread changing([&] { change(*producer, *consumer, held); });
          entered.wait();
          const std::string child = test::run_in_child([&] {
            if (!producer->send(msg(3))) return 1;
            if (!consumer->receive().value()) return 2;
            return backend->get_queue_stats() ? 0 : 3;
          });
          released.count_down();
          changing.join();
          if (stats_seen < 0) return 11;  // the hook's own use of the queue waited
          return child.empty() ? 0 : 12;
        },
        std::chrono::milliseconds(60000));
    EXPECT_EQ(ended, "");
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Forks while other threads change a queue and rewrite its snapshot (under
// its lock): each child uses its copy of the queue. (A sanitizer's
// allocator may be held by a thread at the fork.)
TEST(MemoryQueue, AChildForkedDuringChangesUsesItsCopy) {
  test::TempDir dir;
  auto backend = QELMMemoryQueueBackend::create("busy", (dir.path() / "q.json").string());
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&] {
      auto producer = backend->create_producer().value();
      auto consumer = backend->create_consumer("C").value();
      while (!stop) {
        (void)producer->send(msg(1));
        if (auto m = consumer->receive().value()) (void)consumer->ack(m->id);
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, senders};
  auto producer = backend->create_producer().value();
  for (int round = 0; round < 50; ++round) {
    const std::string ended = test::run_in_child([&] {
      if (!producer->send(msg(2))) return 1;
      return backend->get_queue_stats() ? 0 : 2;
    });
    ASSERT_EQ(ended, "") << "round " << round;
  }
}
#endif

}  // namespace
}  // namespace qelm
