/*
 * Tests the connection pool at two levels. The first group runs it over fake connections that
 * report to a shared probe: a factory numbers connections as it opens them, so a test can tell
 * from a lease's number whether a connection was reused or replaced, and from the counters what
 * the pool did to it. Probes and manual clocks are held by reference, so they are declared before
 * the pool that uses them and outlive it. Tests that need a blocked thread wait until the kernel
 * shows it asleep in a timed wait before they go on. The second group drives the database pool
 * over real SQLite files and in-memory databases, checking its status line and error texts.
 */
#include "database/pool.hpp"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection_pool.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// ---- the connection pool over stand-in connections ----------------------------

struct Probe {
  // Atomic because waiting threads and a closing thread reach the same probe as the test body. One
  // probe may serve several pools, whose events then add up.
  std::atomic<int> opened{0}, checks{0}, resets{0}, closed{0}, disowned{0};
  // Answers the fakes give from now on; flipping one changes connections already open as well as
  // later ones.
  std::atomic<bool> check_ok{true}, reset_ok{true}, open_ok{true}, socket_ok{true};
};

class FakeConnection : public PoolConnection {
 public:
  FakeConnection(Probe& p, int n) : probe(p), number(n) {}
  // Counting in the destructor makes `closed` mean that the pool really let go of the object,
  // whichever path led there.
  ~FakeConnection() override { ++probe.closed; }
  bool check() override {
    ++probe.checks;
    return probe.check_ok;
  }
  bool reset() override {
    ++probe.resets;
    return probe.reset_ok;
  }
  bool socket_open() override { return probe.socket_ok; }
  bool disown() override {
    ++probe.disowned;
    return true;
  }
  Probe& probe;
  // Position in the order of opening, from 1; it never changes, so equal numbers within one probe
  // mean the same connection.
  int number;
};

// Time that moves when a test adds to it, so that idle and age limits of many seconds are tested
// without sleeping.
struct ManualClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
};

std::shared_ptr<ConnectionPool> fake_pool(Probe& probe, ConnectionPoolSettings s,
                                          std::shared_ptr<ConnectionPoolCounters> counters = nullptr) {
  return ConnectionPool::create(
      std::move(s),
      [&probe]() -> std::expected<std::unique_ptr<PoolConnection>, ErrorText> {
        // Fails before the counter moves, so a refused opening uses up no number.
        if (!probe.open_ok) return std::unexpected(ErrorText("cannot open"));
        return std::make_unique<FakeConnection>(probe, ++probe.opened);
      },
      std::move(counters));
}

int number_of(const PoolLease& l) { return l.as<FakeConnection>().number; }

// A thread that runs `acquire` and says once it is queued: asleep in a
// condition variable's timed wait (a timed futex wait; a thread that still
// waits for the pool's mutex sleeps in a plain one).
class Acquirer {
 public:
  template <class F>
  explicit Acquirer(F&& body)
      : thread_([this, body = std::forward<F>(body)] {
          // The kernel's thread id, not the std::thread one, since it names the thread's directory
          // under /proc/self/task. Stored before the body runs, so a thread blocked in the body
          // can be found.
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          body();
        }) {}
  ~Acquirer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Polls about once a millisecond and gives up with false after 60 s, so a thread that never
  // blocks fails the test instead of hanging it.
  bool queued() const {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
      const pid_t tid = tid_.load();
      // The thread has not stored its id yet; continue still runs the loop's sleep.
      if (tid == 0) continue;
      // For a blocked thread this file holds the system call's number followed by its arguments in
      // hex; for a running one it holds a word, so reading a number fails and the loop tries
      // again.
      std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
      long nr = -1;
      std::string address, op;
      // The second futex argument is the operation with flag bits; the mask removes them. For
      // example 0x89, a private wait, becomes 9, FUTEX_WAIT_BITSET, the form a timed wait takes.
      if (f >> nr >> address >> op && nr == SYS_futex &&
          (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET)
        return true;
    }
    return false;
  }

 private:
  // Declared before the thread, so it is initialized before the thread starts and writes to it.
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST(ConnectionPool, ReusesConnectionsUpToTheLimitAndCountsThem) {
  Probe probe;
  auto counters = std::make_shared<ConnectionPoolCounters>();
  ConnectionPoolSettings s;
  s.max_connections = 2;
  auto pool = fake_pool(probe, s, counters);
  {
    auto a = pool->acquire().value();
    auto b = pool->acquire().value();
    EXPECT_NE(number_of(a), number_of(b));
    EXPECT_EQ(counters->opened.load(), 2u);
  }
  // Both leases ended with the block above: their connections were reset once each and kept, not
  // closed.
  EXPECT_EQ(counters->idle.load(), 2u);
  EXPECT_EQ(probe.resets.load(), 2);
  // The temporary lease dies at the end of the statement, so each pass returns the connection
  // before the next one asks.
  for (int i = 0; i < 5; ++i) pool->acquire().value();
  EXPECT_EQ(probe.opened.load(), 2);
  EXPECT_EQ(probe.checks.load(), 0);  // never idle for a second
}

TEST(ConnectionPool, WaitersAreServedInArrivalOrderAndTimeOut) {
  Probe probe;
  ConnectionPoolSettings s;
  s.max_connections = 1;
  s.acquire_timeout = 60s;
  auto pool = fake_pool(probe, s);
  auto held = pool->acquire().value();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::unique_ptr<Acquirer>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<Acquirer>([&, i] {
      auto l = pool->acquire();
      ASSERT_TRUE(l);
      std::lock_guard lk(m);
      // Recorded while this waiter still has the pool's single connection: the lock is released
      // first and the lease last, as locals die in reverse order. The next waiter cannot get in
      // earlier, so the vector shows the order of lending.
      order.push_back(i);
    }));
    ASSERT_TRUE(waiters.back()->queued());  // each one queued before the next
  }
  held.release();
  for (auto& t : waiters) t->join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // One connection passed through the holder and all three waiters; nothing was opened for them.
  EXPECT_EQ(probe.opened.load(), 1);

  ConnectionPoolSettings quick = s;
  quick.acquire_timeout = 150ms;
  auto small = fake_pool(probe, quick);
  // Holds the second pool's single connection on this same thread, so the next acquire can end
  // only by its timeout.
  auto busy = small->acquire().value();
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = small->acquire();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().view(), kPoolTimedOut);
}

TEST(ConnectionPool, CloseWakesWaitersAndClosesConnections) {
  Probe probe;
  ConnectionPoolSettings s;
  s.max_connections = 1;
  s.acquire_timeout = 60s;
  auto pool = fake_pool(probe, s);
  auto held = pool->acquire().value();
  std::string waiter_error;
  Acquirer waiter([&] {
    auto l = pool->acquire();
    // Written on the waiter's thread and read after its join, which orders the two accesses.
    waiter_error = l ? "<success>" : l.error().str();
  });
  ASSERT_TRUE(waiter.queued());
  std::jthread closer([&] { pool->close(); });  // waits for the held connection
  waiter.join();
  EXPECT_EQ(waiter_error, kPoolClosed);
  EXPECT_TRUE(pool->is_closed());
  // Closing the pool turned the waiter away but left the lent connection alone; it ends when its
  // lease is released.
  EXPECT_EQ(probe.closed.load(), 0);
  held.release();  // comes back to a closed pool: closed
  closer.join();
  EXPECT_EQ(probe.closed.load(), 1);
  EXPECT_EQ(pool->acquire().error().view(), kPoolClosed);
}

TEST(ConnectionPool, IdleAgeCheckAndResetDecideReuse) {
  Probe probe;
  ManualClock clock;
  ConnectionPoolSettings s;
  s.idle_timeout = 10s;
  s.max_lifetime = 100s;
  s.now = [&clock] { return clock.t; };
  auto pool = fake_pool(probe, s);
  // Opens number 1 and returns it at once, which starts its idle time on the manual clock.
  pool->acquire().value();
  clock.t += 2s;  // idle over a second: checked, and fine
  EXPECT_EQ(number_of(pool->acquire().value()), 1);
  EXPECT_EQ(probe.checks.load(), 1);
  probe.check_ok = false;
  clock.t += 2s;
  EXPECT_EQ(number_of(pool->acquire().value()), 2);  // failed its check: replaced
  probe.check_ok = true;
  clock.t += 11s;  // idle too long
  EXPECT_EQ(number_of(pool->acquire().value()), 3);
  clock.t += 101s;  // too old, however recently used
  EXPECT_EQ(number_of(pool->acquire().value()), 4);
  probe.reset_ok = false;  // a connection that cannot be reset is dropped on return
  pool->acquire().value();
  probe.reset_ok = true;
  EXPECT_EQ(number_of(pool->acquire().value()), 5);
  // Numbers 1 to 4 are gone: one failed its check, two passed a time limit, one could not be
  // reset. Number 5 sits idle in the pool.
  EXPECT_EQ(probe.closed.load(), 4);
}

// A closed socket is found on every lend, idle a moment or handed straight
// to a waiter; its connection is replaced without a round trip.
TEST(ConnectionPool, ClosedSocketIsNeverLent) {
  Probe probe;
  ConnectionPoolSettings s;
  s.max_connections = 1;
  auto pool = fake_pool(probe, s);
  pool->acquire().value();
  // Stays false to the end, so a returned connection looks dead at its next lend, while a newly
  // opened one is still handed out: number 2 here, number 3 to the waiter.
  probe.socket_ok = false;
  auto lease = pool->acquire().value();
  EXPECT_EQ(number_of(lease), 2);
  Acquirer waiter([&] { EXPECT_EQ(number_of(pool->acquire().value()), 3); });
  ASSERT_TRUE(waiter.queued());
  lease.release();
  waiter.join();
  EXPECT_EQ(probe.checks.load(), 0);
  // Numbers 1 and 2. Number 3 went back to the pool and has not been asked for again.
  EXPECT_EQ(probe.closed.load(), 2);
}

TEST(ConnectionPool, FailedOpeningFreesItsSlot) {
  Probe probe;
  ConnectionPoolSettings s;
  // With a single slot, one leaked by the failed opening would make the second acquire time out
  // after 100 ms instead of succeeding.
  s.max_connections = 1;
  s.acquire_timeout = 100ms;
  auto counters = std::make_shared<ConnectionPoolCounters>();
  auto pool = fake_pool(probe, s, counters);
  probe.open_ok = false;
  EXPECT_EQ(pool->acquire().error().view(), "cannot open");
  probe.open_ok = true;
  EXPECT_TRUE(pool->acquire());
  EXPECT_EQ(counters->failed.load(), 1u);
}

// ---- QELMDatabasePool -------------------------------------------------------------

QELMDatabaseConfig sqlite_file(const std::filesystem::path& p) {
  auto c = QELMDatabaseConfig::sqlite();
  c.database = p.string();
  return c;
}

// Gives success a text of its own, so a comparison with an expected error fails readably rather
// than reading an error that is not there.
std::string error_of(const auto& r) { return r ? std::string("<success>") : r.error().message(); }

// A process forked from the pool's never uses the parent's connections:
// the inherited pool opens its own (the parent's are disowned, never reset,
// checked or closed there), a lease taken before the fork is dropped unused,
// and the parent's pool serves on with its own. Forked before use (the
// engines' first connection idle), after use, while another thread holds a
// connection, or while the caller holds one; the child using the inherited
// pool, a new pool, or nothing.
TEST(ConnectionPool, AForkedProcessNeverUsesTheParentsConnections) {
  enum class Fork { BeforeUse, AfterUse, DuringACall, HeldByTheCaller };
  enum class Child { Inherited, NewPool, Nothing };
  // Four moments of forking times three uses in the child, twelve rounds, each with a fresh probe
  // and pool.
  for (const Fork fork : {Fork::BeforeUse, Fork::AfterUse, Fork::DuringACall, Fork::HeldByTheCaller})
    for (const Child child : {Child::Inherited, Child::NewPool, Child::Nothing}) {
      SCOPED_TRACE(testing::Message() << "fork " << static_cast<int>(fork) << ", child " << static_cast<int>(child));
      Probe probe;
      ConnectionPoolSettings s;
      // Keeps the idle check out of play, so a change in the count of checks would come from the
      // fork.
      s.check_after_idle = std::chrono::hours(1);
      auto pool = fake_pool(probe, s);
      if (fork == Fork::BeforeUse) {
        // Puts number 1 into the pool as an idle connection that was never lent.
        pool->add_idle(std::make_unique<FakeConnection>(probe, ++probe.opened));
      } else {
        pool->acquire().value().release();
      }
      std::optional<PoolLease> held;
      std::mutex m;
      std::condition_variable cv;
      bool taken = false, forked = false;
      std::thread caller;
      if (fork == Fork::DuringACall) {
        caller = std::thread([&] {
          auto lease = pool->acquire().value();
          std::unique_lock lk(m);
          taken = true;
          cv.notify_all();
          cv.wait(lk, [&] { return forked; });
        });
        std::unique_lock lk(m);
        // Seeing `taken` under the mutex means the caller is already inside its wait with the
        // lease in hand. The mutex is free again after this block, so the fork does not copy it
        // locked.
        cv.wait(lk, [&] { return taken; });
      }
      if (fork == Fork::HeldByTheCaller) held.emplace(pool->acquire().value());
      // Taken before the fork: the child counts in its own copy of the probe, so it compares with
      // these, and what it counts never shows in the parent.
      const int checks = probe.checks, resets = probe.resets;
      const bool idle_at_fork = fork == Fork::BeforeUse || fork == Fork::AfterUse;
      const std::string ended = test::run_in_child([&] {
        // Each nonzero result marks a different failed step, so the reported ending tells which
        // one it was.
        if (held && !held->inherited()) return 2;
        if (child == Child::Inherited) {
          auto lease = pool->acquire();
          // The copied counter stands at 1, so the first connection opened in the child gets
          // number 2; a 1 would be the parent's.
          if (!lease || number_of(*lease) != 2) return 3;  // opened here
          lease->release();
          // The child's connection is reused once returned, so the inherited pool works normally
          // there. This second lend and return makes the second of the two resets counted below.
          if (number_of(pool->acquire().value()) != 2) return 4;
        } else if (child == Child::NewPool) {
          if (number_of(fake_pool(probe, s)->acquire().value()) != 2) return 5;
        }
        held.reset();  // dropped unused
        pool.reset();  // what is left idle is disowned
        // One for a connection idle at the fork, one for a lease the forking thread held. A
        // connection lent to the other thread counts as none, since that thread does not exist in
        // the child.
        const int disowned = (idle_at_fork ? 1 : 0) + (fork == Fork::HeldByTheCaller ? 1 : 0);
        if (probe.disowned != disowned) return 6;
        if (probe.checks != checks) return 7;
        // The child's own connection was reset once, on its release.
        if (probe.resets != resets + (child == Child::Inherited ? 2 : child == Child::NewPool ? 1 : 0)) return 8;
        return 0;
      });
      EXPECT_EQ(ended, "");
      {
        // Set under the mutex, so the caller cannot miss the change between testing it and going
        // to sleep.
        std::lock_guard lk(m);
        forked = true;
      }
      cv.notify_all();
      // Joined before the pool is asked again, so the caller's connection is back and number 1 can
      // be expected below.
      if (caller.joinable()) caller.join();
      held.reset();
      EXPECT_EQ(number_of(pool->acquire().value()), 1);
      EXPECT_EQ(probe.opened, 1);
      EXPECT_EQ(probe.disowned, 0);
    }
}

TEST(DatabasePool, StatusCountsHandlesConnectionsStatementsAndErrors) {
  test::TempDir dir;
  QELMDatabasePool pool(sqlite_file(dir.path() / "a.db"));
  // Building the pool opens nothing; the first handle does.
  EXPECT_EQ(pool.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 0");
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto conn = connect_database_pool(pool).value();
    ids.push_back(conn.id());
    // Active counts handles and Idle counts connections: a handle holds no connection between
    // statements, so one of each shows here. Queries equals `i` because this round's statement has
    // not run yet.
    EXPECT_EQ(pool.status(), "Pool status - Active: 1, Idle: " + std::to_string(i == 0 ? 1 : 1) +
                                 ", Total: 1, Queries: " + std::to_string(i) + ", Errors: 0");
    conn.query("SELECT 1").value();
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(pool.status(), "Pool status - Active: 0, Idle: 1, Total: 1, Queries: 3, Errors: 0");
  {
    QELMDatabasePool copy = pool;  // copies share everything
    auto conn = connect_database_pool(copy).value();
    EXPECT_EQ(conn.id(), 3u);
    EXPECT_FALSE(conn.query("SELECT * FROM missing"));  // the caller's error, not the pool's
  }
  // The failed statement counts as a query and its connection goes back to idle.
  EXPECT_EQ(pool.status(), "Pool status - Active: 0, Idle: 1, Total: 1, Queries: 4, Errors: 0");
}

TEST(DatabasePool, RefusedConfigurations) {
  auto redis = QELMDatabaseConfig::sqlite();
  redis.database_type = DatabaseType::Redis;
  QELMDatabasePool unsupported(redis);
  // Twice, to show that a refusal is repeated and counted at each attempt.
  for (int i = 1; i <= 2; ++i) {
    auto r = connect_database_pool(unsupported);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QELMErrorKind::Config);
    EXPECT_EQ(r.error().message(), "Configuration error: Unsupported database type");
    EXPECT_EQ(unsupported.status(),
              "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: " + std::to_string(i));
  }
  auto none = QELMDatabaseConfig::sqlite();
  none.max_connections = 0;
  EXPECT_EQ(error_of(connect_database_pool(QELMDatabasePool(none))),
            "Configuration error: max_connections must be at least 1");
}

TEST(DatabasePool, UnopenableFileFailsThenOpensOnceItCan) {
  test::TempDir dir;
  // SQLite creates a missing file but not a missing directory, so opening fails until the
  // directory exists.
  QELMDatabasePool pool(sqlite_file(dir.path() / "later" / "a.db"));
  EXPECT_EQ(error_of(connect_database_pool(pool)),
            "Configuration error: Failed to connect to SQLite database: error returned from database: (code: 14) "
            "unable to open database file");
  EXPECT_EQ(pool.status(), "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 1");
  std::filesystem::create_directory(dir.path() / "later");
  // The same pool object succeeds now: the earlier failure is not remembered.
  EXPECT_TRUE(connect_database_pool(pool));
}

TEST(DatabasePool, OneConnectionHeldByATransactionMakesTheNextRequestWait) {
  test::TempDir dir;
  auto c = sqlite_file(dir.path() / "a.db");
  c.max_connections = 1;
  c.connection_timeout_secs = 1;
  QELMDatabasePool pool(c);
  auto conn = connect_database_pool(pool).value();
  auto tx = conn.backend()->transaction().value();
  // Getting a handle succeeds although the transaction holds the one connection; the wait begins
  // with the handle's first statement.
  auto second = connect_database_pool(pool).value();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(second.query("SELECT 1")),
            "SQLite query error: pool timed out while waiting for an open connection");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(pool.status().ends_with("Errors: 1"));  // a failed connection request
  // Ending the transaction returns the connection even though `tx` is still in scope.
  tx->rollback().value();
  EXPECT_TRUE(second.query("SELECT 1"));
}

TEST(DatabasePool, MemoryDatabaseIsSharedWithinAPoolNotBetweenPools) {
  QELMDatabasePool a(QELMDatabaseConfig::sqlite());
  QELMDatabasePool b(QELMDatabaseConfig::sqlite());
  // The handle is a temporary, gone after the statement, yet the table is there for the next one:
  // the database lives with the pool, not the handle.
  connect_database_pool(a).value().execute_with_params("CREATE TABLE t(x)", {}).value();
  connect_database_pool(a).value().execute_with_params("INSERT INTO t VALUES (1)", {}).value();
  EXPECT_EQ(connect_database_pool(a).value().query("SELECT x FROM t").value().row_count, 1u);
  // The table does not exist in the second pool's own database, so the query fails.
  EXPECT_FALSE(connect_database_pool(b).value().query("SELECT x FROM t"));
}

}  // namespace
}  // namespace qelm
