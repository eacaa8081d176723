#pragma once
// The PostgreSQL and MySQL suites' fixture: the servers of the services
// file, a table name of the test's own, and the checks both engines share
// (some, SQLite's too).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/backend.hpp"
#include "database/pool.hpp"
#include "support/child_process.hpp"
#include "support/services.hpp"

// support/failing_allocation.hpp's, in a program that includes it.
extern thread_local long allocations_before_failure;

namespace qelm::test {

inline std::string error_of(const auto& r) { return r ? std::string("<success>") : r.error().message(); }

inline bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The configuration of the engine's test server, or none when it is missing.
inline std::optional<QELMDatabaseConfig> server_config(DatabaseType type) {
  const std::string p = type == DatabaseType::Postgres ? "QELM_TEST_PG_" : "QELM_TEST_MYSQL_";
  auto host = service_setting(p + "HOST"), port = service_setting(p + "PORT"), user = service_setting(p + "USER"),
       password = service_setting(p + "PASSWORD"), db = service_setting(p + "DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  QELMDatabaseConfig c = type == DatabaseType::Postgres ? QELMDatabaseConfig::postgres() : QELMDatabaseConfig::mysql();
  c.host = *host;
  c.port = static_cast<std::uint16_t>(std::stoi(*port));
  c.username = *user;
  c.password = *password;
  c.database = *db;
  c.ssl_mode = SslMode::Disable;
  c.connection_timeout_secs = 5;
  return c;
}

// A table name no other test (of this run or a parallel one) uses.
inline std::string unique_table(std::string_view stem) {
  static std::atomic<int> next{0};
  return std::string(stem) + "_" + std::to_string(::getpid()) + "_" + std::to_string(next.fetch_add(1));
}

// The first cell of the first row.
inline QELMDBCell scalar(QELMDatabase& db, const std::string& sql) {
  auto r = db.query_one(sql);
  EXPECT_TRUE(r && *r) << error_of(r);
  if (!r || !*r) return std::nullopt;
  return (*r)->values.at(0);
}

// Transaction states every engine shares; `closed` is the engine's
// already-closed text, `prefix` the engine's name and a blank. The table
// `t` has one integer column x.
inline void check_transaction_states(QELMDatabase& db, const std::string& t, std::string_view closed,
                                     const std::string& prefix) {
  auto tx = db.transaction().value();
  EXPECT_EQ(tx->execute("INSERT INTO " + t + " VALUES (1)").value(), 1u);
  EXPECT_EQ(tx->query("SELECT x FROM " + t).value().row_count, 1u);
  EXPECT_TRUE(tx->commit());
  EXPECT_EQ(error_of(tx->commit()), closed);
  EXPECT_EQ(error_of(tx->execute("SELECT 1")), closed);
  EXPECT_EQ(error_of(tx->query("SELECT 1")), closed);
  EXPECT_EQ(error_of(tx->rollback()), closed);
  EXPECT_EQ(error_of(tx->close()), closed);

  auto tx2 = db.transaction().value();
  tx2->execute("INSERT INTO " + t + " VALUES (2)").value();
  EXPECT_TRUE(tx2->close());  // rolls back
  EXPECT_EQ(error_of(tx2->close()), closed);
  {
    auto tx3 = db.transaction().value();
    tx3->execute("INSERT INTO " + t + " VALUES (3)").value();
  }  // dropped open: rolled back before its connection serves again
  EXPECT_EQ(db.query("SELECT x FROM " + t).value().row_count, 1u);

  // Two threads on one transaction run one after the other.
  auto tx4 = db.transaction().value();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 10; ++n)
        if (!tx4->execute("INSERT INTO " + t + " VALUES (4)")) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(tx4->commit());
  EXPECT_EQ(db.query("SELECT x FROM " + t).value().row_count, 21u);
  EXPECT_TRUE(starts_with(error_of(db.transaction().value()->execute("SELECT * FROM nowhere_at_all")),
                          prefix + "transaction execute error: error returned from database: "));
}

// A statement run in a transaction that ends it (`sql`, after the
// transaction's statement `before` and its insert of 1; `kept`: whether
// that insert stays). Nothing runs outside the transaction afterwards: a
// later insert and a failing query are refused, and commit and rollback
// both fail, each with `ended` behind its prefix. What is left is read by
// `other`, a backend of its own. The table `t` has one integer column x.
struct Ending {
  std::string sql;
  bool kept = false;
  std::string before = "SELECT 1";
};

inline void check_ended_transactions(QELMDatabase& db, QELMDatabase& other, const std::string& t,
                                     const std::string& prefix, std::string_view ended,
                                     const std::vector<Ending>& endings, std::string_view set_time_zone) {
  const std::string e(ended);
  for (const Ending& ending : endings)
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(ending.before + "; " + ending.sql + (by_commit ? ", commit" : ", rollback"));
      db.execute("DELETE FROM " + t).value();
      auto tx = db.transaction().value();
      EXPECT_EQ(error_of(tx->execute(ending.before)), "<success>");
      tx->execute("INSERT INTO " + t + " VALUES (1)").value();
      EXPECT_EQ(error_of(tx->execute(ending.sql)), "<success>");
      EXPECT_EQ(error_of(tx->execute("INSERT INTO " + t + " VALUES (2)")), prefix + "transaction execute error: " + e);
      EXPECT_EQ(error_of(tx->query("SELECT 1/0")), prefix + "transaction query error: " + e);
      EXPECT_EQ(error_of(by_commit ? tx->commit() : tx->rollback()),
                prefix + (by_commit ? "transaction commit error: " : "transaction rollback error: ") + e);
      tx.reset();
      auto left = other.query("SELECT x FROM " + t);
      EXPECT_EQ(left ? left->row_count : 99u, ending.kept ? 1u : 0u) << error_of(left);
    }

  // A statement that stays inside the transaction ends nothing: a change of
  // the session's time zone (`set_time_zone`), a ROLLBACK TO SAVEPOINT (after
  // a failed statement too).
  db.execute("DELETE FROM " + t).value();
  auto tx = db.transaction().value();
  for (const std::string& sql :
       {"INSERT INTO " + t + " VALUES (1)", std::string(set_time_zone), std::string("SAVEPOINT s"),
        "INSERT INTO " + t + " VALUES (2)", std::string("ROLLBACK TO SAVEPOINT s"), std::string("SAVEPOINT s"),
        std::string("INSERT INTO nowhere_at_all VALUES (1)"), std::string("ROLLBACK TO SAVEPOINT s"),
        "INSERT INTO " + t + " VALUES (4)", std::string("/* to */ rollback\n work -- and chain\n to s"),
        std::string("SAVEPOINT s2"), std::string("RELEASE SAVEPOINT s2"), "INSERT INTO " + t + " VALUES (3)"})
    EXPECT_EQ(error_of(tx->execute(sql)).find(e), std::string::npos) << sql;
  EXPECT_TRUE(tx->commit());
  auto left = other.query("SELECT x FROM " + t + " ORDER BY x");
  ASSERT_TRUE(left && left->row_count == 2) << error_of(left);
  EXPECT_EQ(left->rows->at(1).values.at(0), db_integer(3));
}

// One spelling of a statement run in a transaction after its insert of 1,
// `before` and, when given, a statement that fails (`failure`): what it
// answers (`answer`, behind the prefix; a start), whether it ends the
// transaction and whether the insert stays (after commit() when it does not
// end it; rollback() then drops it).
struct Spelling {
  std::string sql;
  bool ends = false;
  bool kept = false;
  std::string before = "SELECT 1";
  std::string failure;
  std::string answer = "<success>";
};

// Each spelling, finished by commit() and by rollback(), against what the
// server did, read by `other`: an ended transaction refuses what follows
// (`ended` behind each prefix), and neither finish claims work that went
// the other way. The table `t` has one integer column x.
inline void check_spellings(QELMDatabase& db, QELMDatabase& other, const std::string& t, const std::string& prefix,
                            std::string_view ended, const std::vector<Spelling>& spellings) {
  const std::string e(ended);
  for (const Spelling& s : spellings)
    for (const bool by_commit : {true, false}) {
      SCOPED_TRACE(testing::PrintToString(s.before + "; " + s.failure + "; " + s.sql) +
                   (by_commit ? ", commit" : ", rollback"));
      db.execute("DELETE FROM " + t).value();
      auto tx = db.transaction().value();
      tx->execute("INSERT INTO " + t + " VALUES (1)").value();
      EXPECT_EQ(error_of(tx->execute(s.before)), "<success>");
      if (!s.failure.empty()) {
        EXPECT_FALSE(tx->execute(s.failure));
      }
      const std::string answer = error_of(tx->execute(s.sql));
      const std::string expected =
          s.answer == "<success>" ? s.answer : prefix + "transaction execute error: " + s.answer;
      EXPECT_TRUE(starts_with(answer, expected)) << answer;
      const auto finished = by_commit ? tx->commit() : tx->rollback();
      if (s.ends) {
        EXPECT_EQ(error_of(finished),
                  prefix + (by_commit ? "transaction commit error: " : "transaction rollback error: ") + e);
      } else {
        EXPECT_EQ(error_of(finished), "<success>");
      }
      tx.reset();
      auto left = other.query("SELECT x FROM " + t);
      EXPECT_EQ(left ? left->row_count : 99u, s.kept && (s.ends || by_commit) ? 1u : 0u) << error_of(left);
    }
}

// `words` (a statement's, at least one) spelt every way the lexer allows:
// each gap a blank, a line end or a comment (ended by each line end, one
// hiding words of another statement), upper and lower case, a comment first.
inline std::vector<std::string> spelt(const std::vector<std::string>& words, const std::vector<std::string>& gaps) {
  std::vector<std::string> out;
  const auto joined = [&](const std::string& gap, bool lower) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) text += gap;
      text += words[i];
    }
    if (lower) {
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  for (const std::string& gap : gaps) {
    out.push_back(joined(gap, false));
    out.push_back(joined(gap, true));
    out.push_back(gap + joined(" ", false));
  }
  return out;
}

// Batches: none sends nothing; the second of three failing keeps the first.
inline void check_batches(QELMDatabase& db, const std::string& t, const std::string& insert,
                          const std::string& prefix) {
  EXPECT_TRUE(db.execute_batch(insert, {}).value().empty());
  EXPECT_TRUE(db.query_batch("SELECT 1", {}).value().empty());
  auto r = db.execute_batch(insert, {{db_integer(1)}, {QELMDBValue("not a number")}, {db_integer(3)}});
  EXPECT_TRUE(starts_with(error_of(r), prefix + "execute_with_params error: ")) << error_of(r);
  EXPECT_EQ(db.query("SELECT x FROM " + t).value().row_count, 1u);
  EXPECT_EQ(db.execute_batch(insert, {{db_integer(5)}, {db_integer(6)}}).value(), (std::vector<std::uint64_t>{1, 1}));
}

// Close: is_connected goes false, later operations fail with the closed-pool
// text, a transaction begun before still finishes, a second close returns.
inline void check_close(std::shared_ptr<QELMDatabase> db, const std::string& prefix) {
  EXPECT_TRUE(db->is_connected());
  auto tx = db->transaction().value();
  std::thread closer([&] { db->close(); });
  while (db->is_connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(error_of(db->ping()), prefix + "ping error: " + std::string(kPoolClosed));
  EXPECT_EQ(error_of(db->transaction()), prefix + "transaction begin error: " + std::string(kPoolClosed));
  EXPECT_TRUE(tx->execute("SELECT 1"));
  EXPECT_TRUE(tx->commit());
  closer.join();
  db->close();
  EXPECT_FALSE(db->is_connected());
}

// Each connection setting holding a NUL is refused before connecting, by
// its name and never its value; cut at the NUL, each would connect.
// `failed` is the engine's "Failed to connect to <engine>: ".
inline void check_settings_holding_nul_are_refused(const QELMDatabaseConfig& config, std::string_view failed) {
  using F = std::string QELMDatabaseConfig::*;
  const std::pair<std::string, F> settings[] = {{"host", &QELMDatabaseConfig::host},
                                                {"database name", &QELMDatabaseConfig::database},
                                                {"username", &QELMDatabaseConfig::username},
                                                {"password", &QELMDatabaseConfig::password}};
  for (const auto& [name, field] : settings) {
    auto c = config;
    c.*field += std::string("\0wrong", 6);
    EXPECT_EQ(error_of(connect_database_pool(QELMDatabasePool(c))),
              "Configuration error: " + std::string(failed) + "the " + name + " contains a NUL byte");
  }
}

// Four idle connections of `db` (a pool of eight that runs no round-trip
// check) closed by the server: `kill` ends the connections whose ids it is
// given (`id_sql` reads a connection's id) and returns once they are gone.
// None is lent again: every later call succeeds on its first try.
inline void check_closed_idle_connections_are_not_lent(QELMDatabase& db, const std::string& id_sql,
                                                       const std::function<void(std::vector<std::string>)>& kill) {
  std::vector<std::unique_ptr<QELMDatabaseTransaction>> open_four;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    open_four.push_back(db.transaction().value());
    ids.push_back(value_text(open_four.back()->query(id_sql).value().rows->front().values.at(0).value()));
  }
  for (auto& tx : open_four) tx->commit().value();
  kill(ids);
  int failures = 0;
  for (int i = 0; i < 8; ++i)
    if (!db.query_one("SELECT 1")) ++failures;
  EXPECT_EQ(failures, 0);
}

// A backend (`open` makes one of one connection) used on both sides of a
// fork: forked before use, after use, or while another thread runs
// statements on it; the child using the inherited backend, a new one, or
// nothing, then dropping it. Each process gets its own answers, the child
// another session than the parent's (`id_sql` reads the session's id), and
// the parent's session lives on. The table `t` has integer columns id, x.
// An engine without sessions (SQLite) gives no `id_sql`. `during_a_call`
// false leaves out the forks beside a thread in a call.
inline void check_fork(const std::function<std::shared_ptr<QELMDatabase>()>& open, const std::string& t,
                       const std::string& id_sql, bool during_a_call = true) {
  enum class Fork { BeforeUse, AfterUse, DuringACall };
  enum class Child { Inherited, New, Nothing };
  const auto id_of = [&](QELMDatabase& db) { return value_text(scalar(db, id_sql).value()); };
  for (const Fork fork : {Fork::BeforeUse, Fork::AfterUse, Fork::DuringACall})
    for (const Child child : {Child::Inherited, Child::New, Child::Nothing}) {
      if (fork == Fork::DuringACall && !during_a_call) continue;
      SCOPED_TRACE(testing::Message() << "fork " << static_cast<int>(fork) << ", child " << static_cast<int>(child));
      auto db = open();
      ASSERT_TRUE(db);
      std::string parent_id;
      if (fork != Fork::BeforeUse && !id_sql.empty()) parent_id = id_of(*db);
      if (fork != Fork::BeforeUse && id_sql.empty()) {
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM " + t), db_integer(2));
      }
      std::atomic<bool> stop{false};
      std::atomic<int> wrong{0}, calls{0};
      std::thread caller;
      if (fork == Fork::DuringACall)
        caller = std::thread([&] {
          while (!stop) {
            auto r = db->query_one("SELECT x FROM " + t + " WHERE id = 2");
            if (!r || !*r || (*r)->values.at(0) != db_integer(20)) ++wrong;
            ++calls;
          }
        });
      while (fork == Fork::DuringACall && calls < 3) std::this_thread::yield();
      const std::string ended = run_in_child([&] {
        std::shared_ptr<QELMDatabase> mine = child == Child::New ? open() : db;
        if (child != Child::Nothing) {
          if (!mine) return 2;
          if (!parent_id.empty() && id_of(*mine) == parent_id) return 3;
          for (int i = 0; i < 20; ++i) {
            auto n = mine->query_one("SELECT COUNT(*) FROM " + t);
            if (!n || !*n || (*n)->values.at(0) != db_integer(2)) return 4;
          }
        }
        mine.reset();
        db.reset();  // leaves the parent's session alone
        return 0;
      });
      EXPECT_EQ(ended, "");
      stop = true;
      if (caller.joinable()) caller.join();
      EXPECT_EQ(wrong.load(), 0);
      for (int i = 0; i < 20; ++i) EXPECT_EQ(scalar(*db, "SELECT x FROM " + t + " WHERE id = 1"), db_integer(10));
      if (!parent_id.empty()) {
        EXPECT_EQ(id_of(*db), parent_id);
      }
    }
  // A transaction begun before the fork fails in the child, and dropped
  // there leaves the parent's going on.
  auto db = open();
  auto tx = db->transaction().value();
  tx->execute("UPDATE " + t + " SET x = 11 WHERE id = 1").value();
  const std::string ended = run_in_child([&] {
    auto r = tx->execute("UPDATE " + t + " SET x = 12 WHERE id = 1");
    if (r || r.error().message().find(kLeaseOfAnotherProcess) == std::string::npos) return 2;
    tx.reset();
    db.reset();
    return 0;
  });
  EXPECT_EQ(ended, "");
  EXPECT_EQ(tx->query("SELECT x FROM " + t + " WHERE id = 1").value().rows->front().values.at(0), db_integer(11));
  EXPECT_TRUE(tx->rollback());
}

// Returns once the thread `tid`, running a statement, waits on a lock:
// `watcher` is a backend of its own, to read the server's view.
using UntilWaiting = std::function<void(QELMDatabase& watcher, pid_t tid)>;

// Waits until `waiting_sql`, counting the statements waiting on a lock, reads more than none.
inline UntilWaiting until_counted(std::string waiting_sql) {
  return [waiting_sql = std::move(waiting_sql)](QELMDatabase& watcher, pid_t) {
    while (scalar(watcher, waiting_sql) == db_integer(0)) std::this_thread::yield();
  };
}

// A thread on which a transaction's statement runs, its id known before it
// begins; joined when it goes.
class StatementThread {
 public:
  explicit StatementThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          tid_ = static_cast<pid_t>(::gettid());
          tid_.notify_all();
          body();
        }) {
    tid_.wait(0);
  }
  ~StatementThread() { join(); }
  StatementThread(const StatementThread&) = delete;
  StatementThread& operator=(const StatementThread&) = delete;
  pid_t tid() const { return tid_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// A statement of `tx`, `sql`, run on a thread of its own and waiting on row 2
// of `t`, which a transaction of `other` holds, until release() (or the end).
class HeldStatement {
 public:
  HeldStatement(QELMDatabase& other, QELMDatabase& watcher, QELMDatabaseTransaction& tx, const std::string& t,
                std::string sql, const UntilWaiting& until_waiting)
      : holder_(other.transaction().value()) {
    holder_->execute("UPDATE " + t + " SET x = x WHERE id = 2").value();
    waiting_.emplace([&tx, sql = std::move(sql)] { EXPECT_TRUE(tx.execute(sql)); });
    until_waiting(watcher, waiting_->tid());
  }
  ~HeldStatement() { release(); }
  HeldStatement(const HeldStatement&) = delete;
  HeldStatement& operator=(const HeldStatement&) = delete;
  // The holder rolls back; the statement runs on and its thread is joined.
  void release() {
    if (holder_) {
      EXPECT_TRUE(holder_->rollback());
      holder_.reset();
    }
    waiting_.reset();
  }

 private:
  std::unique_ptr<QELMDatabaseTransaction> holder_;
  std::optional<StatementThread> waiting_;
};

// A transaction whose statement waits in a parent thread (on a row that
// another transaction holds) when the process forks: the child's use of it
// fails at once, and the parent's statement ends as it would have. The
// table `t` has integer columns id, x and the row (2, 20).
inline void check_transaction_mid_statement_across_fork(const std::function<std::shared_ptr<QELMDatabase>()>& open,
                                                        const std::string& t, const UntilWaiting& until_waiting) {
  auto db = open();
  auto other = open();
  auto watcher = open();
  ASSERT_TRUE(db && other && watcher);
  auto tx = db->transaction().value();
  HeldStatement held(*other, *watcher, *tx, t, "UPDATE " + t + " SET x = 22 WHERE id = 2", until_waiting);
  const std::string ended = run_in_child([&] {
    const auto another = [](const auto& r) {
      return !r && r.error().message().find(kLeaseOfAnotherProcess) != std::string::npos;
    };
    if (!another(tx->execute("UPDATE " + t + " SET x = 23 WHERE id = 2"))) return 2;
    if (!another(tx->rollback())) return 3;
    return 0;
  });
  EXPECT_EQ(ended, "");
  held.release();
  EXPECT_EQ(tx->query("SELECT x FROM " + t + " WHERE id = 2").value().rows->front().values.at(0), db_integer(22));
  EXPECT_TRUE(tx->rollback());
}

// An open, `open(scene)`, run with this thread's n-th allocation failing for
// n = 0, 1, ... until one runs whole (fewer than `tries`), each beside a
// scene of its own that `make_scene()` makes before the count starts and
// that outlives the backend: each open throws std::bad_alloc or fails, the
// whole one succeeds, and none leaves a descriptor open. The program
// includes support/failing_allocation.hpp.
template <class MakeScene, class Open>
void check_failed_allocations_in_open(const MakeScene& make_scene, const Open& open, long tries) {
  const auto descriptors_open = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  bool whole = false;  // the open ran to its end before the failure came
  for (long n = 0; !whole && n < tries; ++n) {
    SCOPED_TRACE("allocations before the failure: " + std::to_string(n));
    const auto before = descriptors_open();
    {
      auto scene = make_scene();
      bool threw = false;
      QELMResult<std::shared_ptr<QELMDatabase>> db = fail(QELMError::other("not run"));
      allocations_before_failure = n;
      try {
        db = open(scene);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      whole = allocations_before_failure >= 0;
      allocations_before_failure = -1;
      if (whole) {
        EXPECT_TRUE(db) << error_of(db);
      } else {
        EXPECT_TRUE(threw || !db) << "a failed allocation reported as success";
      }
      db = fail(QELMError::other("closed"));
    }  // the scene ends after the backend
    const auto after = descriptors_open();
    EXPECT_EQ(after, before);
    if (after != before) break;
  }
  EXPECT_TRUE(whole) << "the open never ran whole";
}

// Every way into a transaction, from a child forked before its first
// statement, while a parent thread's statement of it waits on a row another
// transaction holds, or after its end: the child's call fails at once with
// kLeaseOfAnotherProcess, dropping it there is silent, and the parent's
// transaction goes on and ends as it would have (a commit seen, a rollback
// undone). The table `t` has integer columns id, x and the row (2, 20).
inline void check_transaction_entries_across_fork(const std::function<std::shared_ptr<QELMDatabase>()>& open,
                                                  const std::string& t, const UntilWaiting& until_waiting) {
  enum class Phase { BeforeUse, DuringAStatement, AfterTheEnd };
  enum class Entry { Execute, Query, Commit, Rollback, Close, Destructor };
  auto other = open();
  auto watcher = open();
  ASSERT_TRUE(other && watcher);
  const auto x2 = [&] {
    const auto x = scalar(*other, "SELECT x FROM " + t + " WHERE id = 2");
    return x ? std::stoll(value_text(*x)) : -1;
  };
  const auto count = [&](int id) {
    const auto c = scalar(*other, "SELECT COUNT(*) FROM " + t + " WHERE id = " + std::to_string(id));
    return c ? std::stoll(value_text(*c)) : -1;
  };
  int n = 0;
  for (const Phase phase : {Phase::BeforeUse, Phase::DuringAStatement, Phase::AfterTheEnd})
    for (const Entry entry :
         {Entry::Execute, Entry::Query, Entry::Commit, Entry::Rollback, Entry::Close, Entry::Destructor}) {
      const int id = 100 + n;
      const bool commits = n++ % 2 == 0;
      SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(phase) << ", entry " << static_cast<int>(entry)
                                      << (commits ? ", committed" : ", rolled back"));
      const long long before = x2();
      auto db = open();
      ASSERT_TRUE(db);
      auto tx = db->transaction().value();
      const std::string insert = "INSERT INTO " + t + " VALUES (" + std::to_string(id) + ", 0)";
      const auto end = [&] { return commits ? tx->commit() : tx->rollback(); };
      if (phase == Phase::AfterTheEnd) {
        tx->execute(insert).value();
        EXPECT_TRUE(end());
      }
      std::optional<HeldStatement> held;
      if (phase == Phase::DuringAStatement)
        held.emplace(*other, *watcher, *tx, t, "UPDATE " + t + " SET x = x + 1 WHERE id = 2", until_waiting);
      const std::string ended = run_in_child([&] {
        const auto another = [](const auto& r) {
          return !r && r.error().message().find(kLeaseOfAnotherProcess) != std::string::npos;
        };
        switch (entry) {
          case Entry::Execute:
            return another(tx->execute("UPDATE " + t + " SET x = 0 WHERE id = 2")) ? 0 : 2;
          case Entry::Query:
            return another(tx->query("SELECT x FROM " + t)) ? 0 : 2;
          case Entry::Commit:
            return another(tx->commit()) ? 0 : 2;
          case Entry::Rollback:
            return another(tx->rollback()) ? 0 : 2;
          case Entry::Close:
            return another(tx->close()) ? 0 : 2;
          case Entry::Destructor:
            tx.reset();
            return 0;
        }
        return 3;
      });
      EXPECT_EQ(ended, "");
      held.reset();
      if (phase != Phase::AfterTheEnd) {
        EXPECT_EQ(error_of(tx->execute(insert)), "<success>");
        EXPECT_TRUE(end());
      }
      const bool moved = phase == Phase::DuringAStatement && commits;
      EXPECT_EQ(x2(), before + (moved ? 1 : 0));
      EXPECT_EQ(count(id), commits ? 1 : 0);
    }
}

}  // namespace qelm::test
