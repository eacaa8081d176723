#pragma once
// The connection pool under every engine's backend: at most a fixed number
// of connections, waiters served in arrival order with a time limit, idle and
// age limits, a socket check before every lend (and a round trip for a
// connection that sat idle), and a reset (the rollback of an unfinished
// transaction; the session as it was opened, when foreign SQL ran) before a
// returned connection serves again. Blocking: acquire waits on the calling
// thread.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_text.hpp"

namespace qelm {

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";
inline constexpr std::string_view kLeaseOfAnotherProcess =
    "the connection belongs to another process (it was taken before a fork)";

// One engine connection, used by one thread at a time.
class PoolConnection {
 public:
  virtual ~PoolConnection() = default;
  // Whether the connection still answers (a round trip, run before lending
  // one that sat idle a while).
  virtual bool check() = 0;
  // Whether the socket is still open, without a round trip: false once the
  // server closed it or sent anything while the connection sat unused.
  // Run before every lend.
  virtual bool socket_open() { return true; }
  // Ends whatever the last user left open, and restores the session the
  // connection was opened with when foreign SQL ran on it; false when the
  // connection is unusable.
  virtual bool reset() = 0;
  // A connection inherited across a fork: whatever is left of it never
  // reaches the server, whose session serves the process that made it (a
  // goodbye written when it is freed goes nowhere). An engine whose close
  // could act on shared state (SQLite's rollback of a file) returns false:
  // the connection is then never freed in this process.
  virtual bool disown() = 0;

  // SQL text the library did not write ran (or is about to run) on the
  // connection: it may have changed session state.
  void note_foreign_sql() { foreign_sql_ = true; }
  bool foreign_sql() const { return foreign_sql_; }

 protected:
  bool foreign_sql_ = false;
};

// Whether the socket `fd` of an idle connection is still open: a poll that
// does not wait, refusing end of file, an error or unexpected data.
bool idle_socket_open(int fd);

// Makes descriptor `fd` (a connection's socket) write nowhere from now on,
// in this process only; the process that shares the socket keeps it.
void detach_socket(int fd);

// Counters shared with whoever reports on the pool; they outlive it.
struct ConnectionPoolCounters {
  std::atomic<std::uint64_t> opened{0};  // connections opened, ever
  std::atomic<std::uint64_t> idle{0};    // connections idle right now
  std::atomic<std::uint64_t> failed{0};  // requests that got no connection (timed out, unopenable, closed)
};

struct ConnectionPoolSettings {
  using Clock = std::chrono::steady_clock;
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::seconds idle_timeout{600};   // zero: no limit
  std::chrono::seconds max_lifetime{3600};  // zero: no limit
  std::chrono::milliseconds check_after_idle{1000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class ConnectionPool;

// A lent connection; it goes back to its pool when the lease ends.
class PoolLease {
 public:
  PoolLease() = default;
  PoolLease(PoolLease&&) noexcept = default;
  PoolLease& operator=(PoolLease&& other) noexcept;
  ~PoolLease();

  PoolConnection& connection() const { return *conn_; }
  // Taken before a fork, in the process that forked: never to be used here.
  bool inherited() const;
  template <class C>
  C& as() const {
    return static_cast<C&>(*conn_);
  }
  explicit operator bool() const { return conn_ != nullptr; }
  // Returns the connection now (reset first).
  void release();

 private:
  friend class ConnectionPool;
  PoolLease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PoolConnection> conn,
            std::chrono::steady_clock::time_point created);
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<PoolConnection> conn_;
  std::chrono::steady_clock::time_point created_;
  pid_t pid_ = 0;
};

// An open transaction's connection, used by one statement at a time under
// `mutex`, which a statement holds throughout. A child forked while a parent
// thread ran one would wait on it for good: the child tells the transaction
// is not its own (inherited()) before taking it.
struct TransactionSlot {
  std::mutex mutex;
  std::optional<PoolLease> lease;  // until the transaction's end
  const pid_t pid = ::getpid();    // of the process that began it
  bool inherited() const { return pid != ::getpid(); }
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens one connection or describes why it could not.
  using Opener = std::function<std::expected<std::unique_ptr<PoolConnection>, ErrorText>()>;

  static std::shared_ptr<ConnectionPool> create(ConnectionPoolSettings settings, Opener opener,
                                                std::shared_ptr<ConnectionPoolCounters> counters);
  ~ConnectionPool();

  // A connection, or the reason there is none (kPoolTimedOut, kPoolClosed or the opener's text).
  // In a process forked from the one that made the pool, the connections
  // of the pool are disowned and a pool of the process's own serves.
  std::expected<PoolLease, ErrorText> acquire();
  // Puts an opened connection in the idle set (the pool's first, opened by its creator).
  void add_idle(std::unique_ptr<PoolConnection> conn);

  // Marks the pool closed, wakes waiters (they fail), closes idle connections
  // and waits, at most the acquire timeout, for lent ones to come back
  // (those come back closed whenever they come back).
  void close(bool wait_for_lent = true);
  bool is_closed() const { return closed_.load(); }
  std::size_t idle_size() const;
  std::size_t live_size() const;

 private:
  struct Idle {
    std::unique_ptr<PoolConnection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
  };
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<PoolConnection> handed;  // a connection handed over on release
    std::chrono::steady_clock::time_point handed_created;
    bool may_open = false;  // a free slot was passed on: open a connection
    bool closed = false;
  };
  friend class PoolLease;
  ConnectionPool(ConnectionPoolSettings settings, Opener opener, std::shared_ptr<ConnectionPoolCounters> counters);
  void give_back(std::unique_ptr<PoolConnection> conn, std::chrono::steady_clock::time_point created);
  // A slot freed (a connection dropped or an opening failed): the front waiter may open.
  void free_slot_locked();
  bool expired(const Idle& e, std::chrono::steady_clock::time_point now) const;
  std::expected<PoolLease, ErrorText> open_new();
  std::expected<PoolLease, ErrorText> take();
  // The pool of this process, when it is not the one that made this pool.
  std::shared_ptr<ConnectionPool> own_pool();
  // Disowns the idle connections (in a forked process), unless the fork
  // came while a thread held the lock: then they are left as they are.
  void disown_idle();

  ConnectionPoolSettings settings_;
  Opener opener_;
  std::shared_ptr<ConnectionPoolCounters> counters_;
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<Idle> idle_;  // most recently returned at the back
  std::deque<Waiter*> waiters_;
  std::size_t live_ = 0;  // idle + lent + being opened
  std::atomic<bool> closed_{false};
  const pid_t pid_;  // of the process that made the pool
  std::mutex own_mutex_;
  std::shared_ptr<ConnectionPool> own_;  // another process's pool, made there
};

}  // namespace qelm
