/*
 * Lends engine connections to threads and takes them back, keeping their number within a limit. A
 * request gets an idle connection that passes its tests, opens a new one in a free slot, or queues
 * until a connection or a slot is passed to it. A slot is counted in live_ before its connection
 * is opened and until that connection is dropped; opening, checking and resetting run without the
 * mutex. Pools and leases remember their process, so a forked child disowns inherited connections
 * and works from its own pool.
 */
#include "database/connection_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/standard_descriptors.hpp"

namespace qelm {

bool idle_socket_open(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (n == 0) return true;  // quiet: nothing to read, no hang-up
  // A connection at rest has nothing to hear: readable means the server
  // closed it or sent its last words (PostgreSQL's FATAL before it closes).
  return false;
}

void detach_socket(int fd) {
  if (fd < 0) return;
  // /dev/null in the socket's place: writes succeed and go nowhere.
  const int null = opened_above_standard([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); });
  if (null < 0) return;
  // If fd was already closed, open may have returned that same number; closing it would then undo
  // the replacement.
  if (null != fd) {
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  }
}

namespace {

// A connection inherited across a fork, disowned and freed (or kept for
// good where freeing could act on shared state).
void drop_inherited(std::unique_ptr<PoolConnection> conn) {
  if (!conn) return;
  if (!conn->disown()) (void)conn.release();
}

}  // namespace

PoolLease::PoolLease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PoolConnection> conn,
                     std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), pid_(::getpid()) {}

bool PoolLease::inherited() const { return conn_ && pid_ != ::getpid(); }

PoolLease& PoolLease::operator=(PoolLease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first; overwriting it would free it while live_ still
    // counted it.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    pid_ = other.pid_;
  }
  return *this;
}

PoolLease::~PoolLease() { release(); }

void PoolLease::release() {
  if (!conn_) return;
  // The local reference keeps the pool alive through give_back even when this lease was its last
  // owner, and leaves the ended lease holding none.
  auto pool = std::move(pool_);
  if (pid_ != ::getpid()) {
    drop_inherited(std::move(conn_));  // the pool's count stays the other process's
    return;
  }
  pool->give_back(std::move(conn_), created_);
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(ConnectionPoolSettings settings, Opener opener,
                                                       std::shared_ptr<ConnectionPoolCounters> counters) {
  return std::shared_ptr<ConnectionPool>(
      new ConnectionPool(std::move(settings), std::move(opener),
                         counters ? std::move(counters) : std::make_shared<ConnectionPoolCounters>()));
}

ConnectionPool::ConnectionPool(ConnectionPoolSettings settings, Opener opener,
                               std::shared_ptr<ConnectionPoolCounters> counters)
    : settings_(std::move(settings)), opener_(std::move(opener)), counters_(std::move(counters)), pid_(::getpid()) {}

ConnectionPool::~ConnectionPool() {
  counters_->idle.fetch_sub(idle_.size());
  if (pid_ != ::getpid())
    for (auto& e : idle_) drop_inherited(std::move(e.conn));
}

void ConnectionPool::disown_idle() {
  // A thread that held the mutex at the fork does not exist in the child, so waiting for it could
  // last for ever.
  std::unique_lock lk(mutex_, std::try_to_lock);
  if (!lk) return;
  for (auto& e : idle_) drop_inherited(std::move(e.conn));
  counters_->idle.fetch_sub(idle_.size());
  idle_.clear();
}

std::shared_ptr<ConnectionPool> ConnectionPool::own_pool() {
  const pid_t pid = ::getpid();
  if (pid == pid_) return nullptr;
  std::lock_guard lk(own_mutex_);
  // A child's child gets past this line too: with the pool made by process 1, own_ by 2 and the
  // caller being 3, own_ is replaced.
  if (own_ && own_->pid_ == pid) return own_;
  // First use in this process: what the pool holds belongs to the parent.
  disown_idle();
  if (own_) own_->disown_idle();
  own_ = std::shared_ptr<ConnectionPool>(new ConnectionPool(settings_, opener_, counters_));
  if (closed_) own_->close(false);
  return own_;
}

bool ConnectionPool::expired(const Idle& e, std::chrono::steady_clock::time_point now) const {
  if (settings_.max_lifetime.count() > 0 && now - e.created >= settings_.max_lifetime) return true;
  return settings_.idle_timeout.count() > 0 && now - e.returned >= settings_.idle_timeout;
}

// Call with mutex_ held and live_ already lowered. The slot is counted again before the waiter
// wakes, say 10 to 9 by the caller and back to 10 here, so no newcomer can take it in between.
void ConnectionPool::free_slot_locked() {
  if (waiters_.empty() || live_ >= settings_.max_connections) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->may_open = true;
  ++live_;
  w->cv.notify_one();
}

void ConnectionPool::add_idle(std::unique_ptr<PoolConnection> conn) {
  const auto now = settings_.now();
  counters_->opened.fetch_add(1);
  std::lock_guard lk(mutex_);
  ++live_;
  idle_.push_back(Idle{std::move(conn), now, now});
  counters_->idle.fetch_add(1);
}

// The caller has already counted the slot in live_ and released mutex_, since the opener may
// block. A failure gives the slot back and offers it to the next waiter.
std::expected<PoolLease, ErrorText> ConnectionPool::open_new() {
  auto opened = opener_();
  if (!opened) {
    std::lock_guard lk(mutex_);
    --live_;
    if (closed_) drained_.notify_all();
    free_slot_locked();
    return std::unexpected(std::move(opened.error()));
  }
  counters_->opened.fetch_add(1);
  return PoolLease(shared_from_this(), std::move(*opened), settings_.now());
}

std::expected<PoolLease, ErrorText> ConnectionPool::acquire() {
  if (auto own = own_pool()) return own->acquire();
  auto lease = take();
  if (!lease) counters_->failed.fetch_add(1);
  return lease;
}

std::expected<PoolLease, ErrorText> ConnectionPool::take() {
  std::unique_lock lk(mutex_);
  if (closed_) return std::unexpected(ErrorText(kPoolClosed));
  // Newcomers go behind a queue instead of taking an idle connection ahead of it.
  if (waiters_.empty()) {
    const auto now = settings_.now();
    while (!idle_.empty()) {
      Idle e = std::move(idle_.back());
      idle_.pop_back();
      counters_->idle.fetch_sub(1);
      const bool stale = expired(e, now);
      // With the default of one second, a connection returned 300 ms ago gets only the socket
      // test, one returned 2 s ago also the round trip. It stays in live_ while tested unlocked,
      // so the limit holds.
      const bool check = !stale && now - e.returned >= settings_.check_after_idle;
      lk.unlock();
      if (stale || !e.conn->socket_open() || (check && !e.conn->check())) {
        e.conn.reset();
        lk.lock();
        --live_;
        free_slot_locked();
        continue;
      }
      return PoolLease(shared_from_this(), std::move(e.conn), e.created);
    }
    if (live_ < settings_.max_connections) {
      ++live_;
      lk.unlock();
      return open_new();
    }
  }
  Waiter w;
  waiters_.push_back(&w);
  const auto deadline = std::chrono::steady_clock::now() + settings_.acquire_timeout;
  while (!w.handed && !w.may_open && !w.closed) {
    // A hand-over can coincide with the timeout; the flags are read again under the lock so that a
    // connection or slot already given is not lost. Otherwise the entry must leave the queue
    // before w goes out of scope.
    if (w.cv.wait_until(lk, deadline) == std::cv_status::timeout && !w.handed && !w.may_open && !w.closed) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      return std::unexpected(ErrorText(kPoolTimedOut));
    }
  }
  if (w.closed) return std::unexpected(ErrorText(kPoolClosed));
  lk.unlock();
  if (w.handed) {
    if (w.handed->socket_open()) return PoolLease(shared_from_this(), std::move(w.handed), w.handed_created);
    w.handed.reset();  // closed under us: a new connection takes its slot
  }
  return open_new();
}

void ConnectionPool::give_back(std::unique_ptr<PoolConnection> conn, std::chrono::steady_clock::time_point created) {
  const bool usable = conn->reset();
  const auto now = settings_.now();
  std::unique_lock lk(mutex_);
  const bool too_old = settings_.max_lifetime.count() > 0 && now - created >= settings_.max_lifetime;
  if (!usable || closed_ || too_old) {
    --live_;
    if (closed_)
      drained_.notify_all();
    else
      free_slot_locked();
    lk.unlock();
    conn.reset();
    return;
  }
  // live_ stays as it is, for the connection passes straight from one borrower to the next without
  // entering the idle set.
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->handed = std::move(conn);
    w->handed_created = created;
    w->cv.notify_one();
    return;
  }
  idle_.push_back(Idle{std::move(conn), created, now});
  counters_->idle.fetch_add(1);
}

void ConnectionPool::close(bool wait_for_lent) {
  if (auto own = own_pool()) {
    // Marked here too, so that a pool made later by a further fork starts closed.
    closed_ = true;
    own->close(wait_for_lent);
    return;
  }
  std::unique_lock lk(mutex_);
  closed_ = true;
  for (Waiter* w : waiters_) {
    w->closed = true;
    w->cv.notify_one();
  }
  waiters_.clear();
  std::vector<Idle> idle;
  for (auto& e : idle_) idle.push_back(std::move(e));
  idle_.clear();
  counters_->idle.fetch_sub(idle.size());
  // Only lent and opening connections remain counted: 5 live with 2 idle leaves 3 to wait for.
  live_ -= idle.size();
  lk.unlock();
  idle.clear();
  if (!wait_for_lent) return;
  lk.lock();
  drained_.wait_for(lk, settings_.acquire_timeout, [&] { return live_ == 0; });
}

std::size_t ConnectionPool::idle_size() const {
  std::lock_guard lk(mutex_);
  return idle_.size();
}

std::size_t ConnectionPool::live_size() const {
  std::lock_guard lk(mutex_);
  return live_;
}

}  // namespace qelm
