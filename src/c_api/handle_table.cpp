#include "c_api/handle_table.hpp"

#include <algorithm>
#include <mutex>

namespace qelm::handles {
namespace {
// token = generation << 32 | (slot + 1): slot 0 of generation 0 would be 0.
constexpr std::uint64_t make_token(std::uint32_t slot, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | (std::uint64_t{slot} + 1);
}
}  // namespace

HandleTable& HandleTable::instance() {
  static auto* table = new HandleTable;  // outlives every static destructor that may free a handle
  return *table;
}

std::uint64_t HandleTable::insert_erased(const void* kind, std::shared_ptr<void> object) {
  std::unique_lock lock(mutex_);
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(entries_.size());
    // Room for every slot to come back, so that a release never allocates.
    if (free_slots_.capacity() <= entries_.size()) free_slots_.reserve(std::max<std::size_t>(16, 2 * entries_.size()));
    entries_.emplace_back();
  }
  Entry& e = entries_[slot];
  e.kind = kind;
  e.object = std::move(object);
  ++live_;
  return make_token(slot, e.generation);
}

std::shared_ptr<void> HandleTable::find_erased(const void* kind, std::uint64_t token) const {
  const std::uint64_t low = token & 0xffffffffu;
  if (low == 0) return nullptr;
  const auto slot = static_cast<std::size_t>(low - 1);
  const auto generation = static_cast<std::uint32_t>(token >> 32);
  std::shared_lock lock(mutex_);
  if (slot >= entries_.size()) return nullptr;
  const Entry& e = entries_[slot];
  if (e.kind != kind || e.generation != generation) return nullptr;
  return e.object;
}

std::shared_ptr<void> HandleTable::take_erased(const void* kind, std::uint64_t token) noexcept {
  const std::uint64_t low = token & 0xffffffffu;
  if (low == 0) return nullptr;
  const auto slot = static_cast<std::size_t>(low - 1);
  const auto generation = static_cast<std::uint32_t>(token >> 32);
  std::shared_ptr<void> out;
  std::unique_lock lock(mutex_);
  if (slot >= entries_.size()) return nullptr;
  Entry& e = entries_[slot];
  if (e.kind != kind || e.generation != generation) return nullptr;
  out = std::move(e.object);
  e.kind = nullptr;
  ++e.generation;  // old tokens of this slot stay refused
  free_slots_.push_back(static_cast<std::uint32_t>(slot));
  --live_;
  return out;
}

std::size_t HandleTable::size() const {
  std::shared_lock lock(mutex_);
  return live_;
}

}  // namespace qelm::handles
