// Handles given to Java and C: tokens of one process-wide table, never
// addresses. A token names a slot and the slot's generation; each entry
// records the kind it was made for, so a freed, consumed or foreign token
// finds nothing. Each object carries a lock that a call holds from its
// lookup to its end, so calls on one object run one at a time; fork waits
// for the calls in flight and holds new ones off until it returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace qelm::handles {

// One constant per kind of handle, defined `inline constexpr` in a header so
// that its address is the same in every translation unit.
template <class T>
struct HandleKind {
  std::string_view name;  // the class named in "invalid <name> handle"
};

class HandleTable {
  struct Cell;

 public:
  static HandleTable& instance();

  HandleTable() = default;
  // A table whose slots start at `first_generation` (tests of the wrap).
  explicit HandleTable(std::uint32_t first_generation) : first_generation_(first_generation) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A call on one object: holds the object's lock (and keeps the object
  // alive) until it goes. Empty when the token was refused.
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)),
          cell_(std::move(other.cell_)),
          lock_(std::move(other.lock_)),
          object_(std::exchange(other.object_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use();
    explicit operator bool() const { return object_ != nullptr; }

   private:
    friend class HandleTable;
    HandleTable* table_ = nullptr;  // set once counted among the calls in flight
    std::shared_ptr<Cell> cell_;
    std::unique_lock<std::recursive_mutex> lock_;
    void* object_ = nullptr;
  };

  template <class T>
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Use use) : use_(std::move(use)) {}
    explicit operator bool() const { return static_cast<bool>(use_); }
    T* get() const { return static_cast<T*>(use_.object_); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    friend bool operator==(const Ref& ref, std::nullptr_t) { return !ref; }

   private:
    Use use_;
  };

  // A new token for `object` (never 0).
  template <class T>
  std::uint64_t insert(const HandleKind<T>& kind, std::shared_ptr<T> object) {
    return insert_erased(&kind, std::move(object));
  }

  // The object behind `token` if it is a live handle of `kind`, locked for
  // the caller; a call on it by another thread waits until this one drops it.
  template <class T>
  Ref<T> find(const HandleKind<T>& kind, std::uint64_t token) {
    return Ref<T>(use_erased(&kind, token));
  }

  // Removes the handle and hands its object over (consuming calls), once the
  // calls in flight on it have ended.
  template <class T>
  std::shared_ptr<T> take(const HandleKind<T>& kind, std::uint64_t token) {
    return std::static_pointer_cast<T>(take_erased(&kind, token));
  }

  // Frees the handle; false when it was not a live handle of `kind`. A call
  // in flight finishes on the object, which ends with the last of them,
  // outside the table's lock; later calls are refused.
  template <class T>
  bool release(const HandleKind<T>& kind, std::uint64_t token) noexcept {
    std::shared_ptr<Cell> cell = release_erased(&kind, token);
    return cell != nullptr;
  }

  // Live handles, for tests.
  std::size_t size() const;

  // The fork handlers of the process-wide table.
  void before_fork() noexcept;
  void after_fork_in_parent() noexcept;
  void after_fork_in_child() noexcept;

 private:
  struct Cell {
    std::recursive_mutex lock;
    std::atomic<std::uint64_t> token{0};  // 0 once out of the table
    std::shared_ptr<void> object;
  };
  struct Entry {
    std::uint32_t generation = 1;
    const void* kind = nullptr;  // null while free
    std::shared_ptr<Cell> cell;
  };

  std::uint64_t insert_erased(const void* kind, std::shared_ptr<void> object);
  Use use_erased(const void* kind, std::uint64_t token);
  std::shared_ptr<void> take_erased(const void* kind, std::uint64_t token);
  std::shared_ptr<Cell> release_erased(const void* kind, std::uint64_t token) noexcept;
  // The live entry of `token`, or null; under `mutex_`.
  Entry* entry_of(const void* kind, std::uint64_t token);
  // Empties the entry's slot; under `mutex_` held exclusively.
  std::shared_ptr<Cell> vacate(std::uint32_t slot) noexcept;

  void enter_call();
  void leave_call() noexcept;

  std::uint32_t first_generation_ = 1;
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0;
  // Calls holding an object's lock, counted on one of several lines (a
  // thread keeps to one) so that threads do not contend for the count; and
  // whether a fork waits for them to end.
  struct alignas(64) CallCount {
    std::atomic<std::size_t> n{0};
  };
  static constexpr std::size_t kCallCounts = 16;
  CallCount calls_[kCallCounts];
  std::atomic<std::size_t>& count_of_this_thread() noexcept;
  std::atomic<bool> forking_{false};
  std::mutex fork_mutex_;  // one fork at a time
};

}  // namespace qelm::handles
