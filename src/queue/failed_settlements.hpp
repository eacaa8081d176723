#pragma once
// The latest settlements that failed for good, with what a later settlement
// of the same id must be told, shared by the queue backends.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/hash_mix.hpp"

namespace qelm {

// By a keyed fingerprint of the message id: at most kKept, the oldest
// forgotten first. An id forgotten fails "not held", as every id not held.
template <class Why>
class FailedSettlements {
 public:
  static constexpr std::size_t kKept = 1024;

  bool empty() const { return why_.empty(); }
  std::optional<Why> find(std::string_view id) const {
    auto it = why_.find(keyed_string_hash(id));
    if (it == why_.end()) return std::nullopt;
    return it->second.why;
  }
  void note(std::string_view id, Why why) {
    const std::uint64_t key = keyed_string_hash(id);
    const std::uint64_t seq = next_++;
    why_.insert_or_assign(key, Noted{std::move(why), seq});
    order_.push_back({key, seq});
    if (order_.size() <= kKept) return;
    // The oldest; a key noted again since stays.
    if (auto it = why_.find(order_.front().key); it != why_.end() && it->second.seq == order_.front().seq)
      why_.erase(it);
    order_.pop_front();
  }
  void forget(std::string_view id) { why_.erase(keyed_string_hash(id)); }

 private:
  struct Noted {
    Why why;
    std::uint64_t seq;
  };
  struct Key {
    std::uint64_t key;
    std::uint64_t seq;
  };
  std::unordered_map<std::uint64_t, Noted> why_;
  std::deque<Key> order_;
  std::uint64_t next_ = 0;
};

}  // namespace qelm
