// Handles given to Java and C: tokens of one process-wide table, never
// addresses. A token names a slot and the slot's generation; each entry
// records the kind it was made for, so a freed, consumed or foreign token
// finds nothing.
#pragma once

#include <cstdint>
#include <memory>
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
 public:
  static HandleTable& instance();

  // A new token for `object` (never 0).
  template <class T>
  std::uint64_t insert(const HandleKind<T>& kind, std::shared_ptr<T> object) {
    return insert_erased(&kind, std::move(object));
  }

  // The object behind `token` if it is a live handle of `kind`; the shared
  // reference keeps it alive past a racing release.
  template <class T>
  std::shared_ptr<T> find(const HandleKind<T>& kind, std::uint64_t token) const {
    return std::static_pointer_cast<T>(find_erased(&kind, token));
  }

  // Removes the handle and hands its object over (consuming calls).
  template <class T>
  std::shared_ptr<T> take(const HandleKind<T>& kind, std::uint64_t token) {
    return std::static_pointer_cast<T>(take_erased(&kind, token));
  }

  // Frees the handle; false when it was not a live handle of `kind`. The
  // object ends outside the table's lock, once no call still uses it.
  template <class T>
  bool release(const HandleKind<T>& kind, std::uint64_t token) noexcept {
    return take_erased(&kind, token) != nullptr;
  }

  // Live handles, for tests.
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t generation = 1;
    const void* kind = nullptr;  // null while free
    std::shared_ptr<void> object;
  };

  std::uint64_t insert_erased(const void* kind, std::shared_ptr<void> object);
  std::shared_ptr<void> find_erased(const void* kind, std::uint64_t token) const;
  std::shared_ptr<void> take_erased(const void* kind, std::uint64_t token) noexcept;

  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0;
};

}  // namespace qelm::handles
