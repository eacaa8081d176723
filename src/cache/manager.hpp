#pragma once
// The cache manager: one front over any backend. Values travel as JSON
// string literals; every write, delete and clear is published as a cache
// event on a broadcast ring of 128 slots.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_backend.hpp"
#include "cache/records.hpp"

namespace qelm {

// A broadcast ring: every receiver reads each event once; a receiver more
// than `kCapacity` events behind loses the oldest. Publishing never blocks.
class QELMCacheEventChannel {
 public:
  static constexpr std::size_t kCapacity = 128;

  class Receiver {
   public:
    // The next event, or nothing when this receiver has read them all.
    // `lagged` reports how many were lost since the last call.
    std::optional<QELMCacheEvent> try_recv(std::uint64_t* lagged = nullptr);

   private:
    friend class QELMCacheEventChannel;
    Receiver(std::shared_ptr<QELMCacheEventChannel> channel, std::uint64_t next)
        : channel_(std::move(channel)), next_(next) {}
    std::shared_ptr<QELMCacheEventChannel> channel_;
    std::uint64_t next_;
  };

  static std::shared_ptr<QELMCacheEventChannel> create();
  void publish(QELMCacheEvent event);
  // Publishes Invalidate of `key`, reusing the storage of the slot it takes.
  void publish_invalidate(std::string_view key);
  // Receives the events published from now on.
  static Receiver subscribe(const std::shared_ptr<QELMCacheEventChannel>& channel);
  // Events still in the ring, oldest first.
  std::vector<QELMCacheEvent> retained() const;

 private:
  QELMCacheEventChannel() = default;
  mutable std::mutex lock_;
  std::vector<QELMCacheEvent> ring_;  // slot = sequence % kCapacity
  std::uint64_t published_ = 0;       // sequence of the next event
};

class QELMCacheManager {
 public:
  explicit QELMCacheManager(std::shared_ptr<QELMCache> backend);

  // The decoded value, or nothing when the backend has no live entry. A
  // stored text that is not one JSON string literal fails with
  // "Deserialization error: ..." and stays stored.
  QELMResult<std::optional<std::string>> get(std::string_view key) const;
  // get for a caller that must not wait (one holding the interpreter lock):
  // its result when the backend has it without waiting on a peer, else
  // nothing, and get_rest finishes the lookup.
  std::optional<QELMResult<std::optional<std::string>>> get_at_hand(std::string_view key) const;
  QELMResult<std::optional<std::string>> get_rest(std::string_view key) const;
  // get_at_hand handing the decoded text to `take` while the backend holds
  // the entry (the view is valid during the call only): true for a hit.
  std::optional<QELMResult<bool>> read_at_hand(std::string_view key, QELMStoredTextReader take) const;
  // `ttl_seconds` is passed to the backend unchanged; absent: no expiry.
  QELMResult<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_seconds) const;
  QELMResult<bool> delete_key(std::string_view key) const;
  bool exists(std::string_view key) const;
  QELMResult<void> clear() const;
  QELMCacheStats stats() const;
  QELMResult<std::uint64_t> cleanup_expired() const;

  void publish_event(QELMCacheEvent event) const;
  QELMCacheEventChannel::Receiver subscribe() const { return QELMCacheEventChannel::subscribe(events_); }
  const std::shared_ptr<QELMCacheEventChannel>& events() const { return events_; }

  const std::shared_ptr<QELMCache>& backend() const { return backend_; }

 private:
  std::shared_ptr<QELMCache> backend_;
  std::shared_ptr<QELMCacheEventChannel> events_;
  QELMCacheEventChannel::Receiver event_receiver_;  // held for the manager's life, never read
};

}  // namespace qelm
