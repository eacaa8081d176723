#include "c_api/handle_table.hpp"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <new>

#include "log/logger.hpp"

namespace qelm::handles {
namespace {
// token = generation << 32 | (slot + 1): slot 0 of generation 0 would be 0.
constexpr std::uint64_t make_token(std::uint32_t slot, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | (std::uint64_t{slot} + 1);
}

HandleTable* process_table = nullptr;

// Object locks this thread holds, over every table: a call inside a call is
// not held off by a fork that waits for the outer one.
thread_local int calls_on_this_thread = 0;
}  // namespace

HandleTable& HandleTable::instance() {
  static HandleTable* table = [] {
    process_table = new HandleTable;  // outlives every static destructor that may free a handle
    // The table's prepare handler waits for calls in flight, which may log:
    // registered after the loggers', it runs before they take their locks.
    register_logger_fork_handlers();
    pthread_atfork([] { process_table->before_fork(); }, [] { process_table->after_fork_in_parent(); },
                   [] { process_table->after_fork_in_child(); });
    return process_table;
  }();
  return *table;
}

HandleTable::Use::~Use() {
  if (lock_.owns_lock()) lock_.unlock();
  cell_.reset();  // may end an object released meanwhile: still a call in flight
  if (table_) table_->leave_call();
}

std::atomic<std::size_t>& HandleTable::count_of_this_thread() noexcept {
  static std::atomic<std::size_t> next_thread{0};
  thread_local const std::size_t line = next_thread.fetch_add(1) % kCallCounts;
  return calls_[line].n;
}

void HandleTable::enter_call() {
  auto& count = count_of_this_thread();
  if (calls_on_this_thread == 0) {
    for (;;) {
      count.fetch_add(1);
      if (!forking_.load()) break;
      if (count.fetch_sub(1) == 1) count.notify_all();
      forking_.wait(true);
    }
  } else {
    count.fetch_add(1);
  }
  ++calls_on_this_thread;
}

void HandleTable::leave_call() noexcept {
  --calls_on_this_thread;
  auto& count = count_of_this_thread();
  if (count.fetch_sub(1) == 1 && forking_.load()) count.notify_all();
}

HandleTable::Entry* HandleTable::entry_of(const void* kind, std::uint64_t token) {
  const std::uint64_t low = token & 0xffffffffu;
  if (low == 0) return nullptr;
  const auto slot = static_cast<std::size_t>(low - 1);
  const auto generation = static_cast<std::uint32_t>(token >> 32);
  if (slot >= entries_.size()) return nullptr;
  Entry& e = entries_[slot];
  if (e.kind != kind || e.generation != generation) return nullptr;
  return &e;
}

std::shared_ptr<HandleTable::Cell> HandleTable::vacate(std::uint32_t slot) noexcept {
  Entry& e = entries_[slot];
  std::shared_ptr<Cell> cell = std::move(e.cell);
  cell->token.store(0);
  e.kind = nullptr;
  --live_;
  // A slot whose generation would wrap is retired: its old tokens stay refused.
  if (e.generation == std::numeric_limits<std::uint32_t>::max()) return cell;
  ++e.generation;
  free_slots_.push_back(slot);  // capacity reserved by insert: no allocation
  return cell;
}

std::uint64_t HandleTable::insert_erased(const void* kind, std::shared_ptr<void> object) {
  auto cell = std::make_shared<Cell>();
  cell->object = std::move(object);
  std::unique_lock lock(mutex_);
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(entries_.size());
    // Room for every slot to come back, so that a release never allocates.
    if (free_slots_.capacity() <= entries_.size()) free_slots_.reserve(std::max<std::size_t>(16, 2 * entries_.size()));
    entries_.push_back(Entry{first_generation_, nullptr, nullptr});
  }
  Entry& e = entries_[slot];
  const std::uint64_t token = make_token(slot, e.generation);
  e.kind = kind;
  cell->token.store(token);
  e.cell = std::move(cell);
  ++live_;
  return token;
}

HandleTable::Use HandleTable::use_erased(const void* kind, std::uint64_t token) {
  Use use;
  if ((token & 0xffffffffu) == 0) return use;
  enter_call();
  use.table_ = this;
  {
    std::shared_lock lock(mutex_);
    const Entry* e = entry_of(kind, token);
    if (!e) return use;
    use.cell_ = e->cell;
  }
  use.lock_ = std::unique_lock(use.cell_->lock);
  // Released or consumed while this call waited for the lock.
  if (use.cell_->token.load() != token) return use;
  use.object_ = use.cell_->object.get();
  return use;
}

std::shared_ptr<void> HandleTable::take_erased(const void* kind, std::uint64_t token) {
  Use use = use_erased(kind, token);
  if (!use) return nullptr;
  {
    std::unique_lock lock(mutex_);
    if (!entry_of(kind, token)) return nullptr;  // released meanwhile
    vacate(static_cast<std::uint32_t>((token & 0xffffffffu) - 1));
  }
  return std::move(use.cell_->object);
}

std::shared_ptr<HandleTable::Cell> HandleTable::release_erased(const void* kind, std::uint64_t token) noexcept {
  std::unique_lock lock(mutex_);
  if (!entry_of(kind, token)) return nullptr;
  return vacate(static_cast<std::uint32_t>((token & 0xffffffffu) - 1));
}

std::size_t HandleTable::size() const {
  std::shared_lock lock(mutex_);
  return live_;
}

// A fork waits for every call in flight (each holds an object's lock, which
// the child would find locked for good) and holds new calls and the table's
// lock until it returns.
void HandleTable::before_fork() noexcept {
  fork_mutex_.lock();
  forking_.store(true);
  for (auto& count : calls_) {
    for (std::size_t n = count.n.load(); n != 0; n = count.n.load()) count.n.wait(n);
  }
  mutex_.lock();
}

void HandleTable::after_fork_in_parent() noexcept {
  mutex_.unlock();
  forking_.store(false);
  forking_.notify_all();
  fork_mutex_.unlock();
}

// The child's one thread is not the one that took the locks (a rwlock knows
// its writer by thread id): they are made anew, unlocked.
void HandleTable::after_fork_in_child() noexcept {
  new (&mutex_) std::shared_mutex;
  new (&fork_mutex_) std::mutex;
  forking_.store(false);
  for (auto& count : calls_) count.n.store(0);
}

}  // namespace qelm::handles
