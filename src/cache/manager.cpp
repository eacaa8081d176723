/*
 * Keeps each value in the backend as a JSON string literal and decodes it on the way out. Reads
 * hand the backend a small callable that runs on the stored text, so with the memory backend
 * decoding happens under the shard lock. `set`, `delete_key` and `clear` act on the backend first
 * and publish an event afterwards. Events go into a bounded ring numbered by `published_`, and
 * each receiver holds its own position, so a slow receiver loses old events and does not block
 * publishers.
 */
#include "cache/manager.hpp"

#include <array>

#include "cache/json_text.hpp"

namespace qelm {

namespace {

// Decodes the stored text straight into the result.
struct Decoder {
  // Refers to the caller's variable, which must outlive the read.
  std::optional<std::string>& out;
  QELMResult<void> operator()(std::string_view stored) const {
    // The optional stays filled even if decoding fails, so callers must look at the read's result
    // first, as `decoded` does.
    out.emplace();
    return cache_json::decode_string(stored, *out);
  }
};

// Hands the decoded text on, without a copy when the literal needs no unescaping.
struct DecodedReader {
  QELMStoredTextReader& take;
  QELMResult<void> operator()(std::string_view stored) const {
    // Either view, into the stored text or into the local `text`, ends with this call; `take` must
    // copy what it wants to keep.
    if (const auto plain = cache_json::plain_literal_text(stored)) return take(*plain);
    std::string text;
    if (auto e = cache_json::decode_string(stored, text); !e) return e;
    return take(text);
  }
};

// Sorts the outcome into error, miss (empty optional) or the text that the Decoder left in `out`.
QELMResult<std::optional<std::string>> decoded(QELMResult<bool>&& found, std::optional<std::string>& out) {
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::nullopt;
  return std::move(out);
}

}  // namespace

std::shared_ptr<QELMCacheEventChannel> QELMCacheEventChannel::create() {
  return std::shared_ptr<QELMCacheEventChannel>(new QELMCacheEventChannel());
}

void QELMCacheEventChannel::publish(QELMCacheEvent event) {
  std::lock_guard lock(lock_);
  // While the ring fills, event n lands at index n, which keeps `published_ % kCapacity` valid
  // later. With a capacity of 4, event 4 would overwrite slot 0, the oldest.
  if (ring_.size() < kCapacity)
    ring_.push_back(std::move(event));
  else
    ring_[published_ % kCapacity] = std::move(event);
  ++published_;
}

void QELMCacheEventChannel::publish_invalidate(std::string_view key) {
  std::lock_guard lock(lock_);
  if (ring_.size() < kCapacity) {
    ring_.push_back(QELMCacheEvent::invalidate(std::string(key)));
  } else {
    // Overwrites the slot in place, so its string can reuse the memory it already holds.
    QELMCacheEvent& slot = ring_[published_ % kCapacity];
    slot.tag_ = QELMCacheEvent::Tag::Invalidate;
    slot.text_.assign(key);
  }
  ++published_;
}

QELMCacheEventChannel::Receiver QELMCacheEventChannel::subscribe(
    const std::shared_ptr<QELMCacheEventChannel>& channel) {
  std::lock_guard lock(channel->lock_);
  // Starting at `published_` means the receiver sees only events published after this point.
  return Receiver(channel, channel->published_);
}

std::vector<QELMCacheEvent> QELMCacheEventChannel::retained() const {
  std::lock_guard lock(lock_);
  std::vector<QELMCacheEvent> out;
  out.reserve(ring_.size());
  // Copies from oldest to newest: with 10 published and 4 held, it visits numbers 6 to 9.
  for (std::uint64_t seq = published_ - ring_.size(); seq < published_; ++seq) out.push_back(ring_[seq % kCapacity]);
  return out;
}

std::optional<QELMCacheEvent> QELMCacheEventChannel::Receiver::try_recv(std::uint64_t* lagged) {
  std::lock_guard lock(channel_->lock_);
  const std::uint64_t oldest = channel_->published_ - channel_->ring_.size();
  // With 10 published, 4 held and `next_` = 3, the oldest is 6, so `lagged` becomes 3 and `next_`
  // jumps to 6. The next call reports 0 unless more events were overwritten.
  if (lagged) *lagged = next_ < oldest ? oldest - next_ : 0;
  if (next_ < oldest) next_ = oldest;
  if (next_ == channel_->published_) return std::nullopt;
  return channel_->ring_[next_++ % kCapacity];
}

// The receiver subscribes to `events_`, so that member must be declared before `event_receiver_`:
// members initialize in declaration order.
QELMCacheManager::QELMCacheManager(std::shared_ptr<QELMCache> backend)
    : backend_(std::move(backend)),
      events_(QELMCacheEventChannel::create()),
      event_receiver_(QELMCacheEventChannel::subscribe(events_)) {}

QELMResult<std::optional<std::string>> QELMCacheManager::get(std::string_view key) const {
  std::optional<std::string> out;
  return decoded(backend_->read(key, Decoder{out}), out);
}

std::optional<QELMResult<std::optional<std::string>>> QELMCacheManager::get_at_hand(std::string_view key) const {
  std::optional<std::string> out;
  auto found = backend_->read_at_hand(key, Decoder{out});
  // An empty outer optional sends the caller to `get_rest`; an empty inner one is a definite miss.
  if (!found) return std::nullopt;
  return decoded(std::move(*found), out);
}

std::optional<QELMResult<bool>> QELMCacheManager::read_at_hand(std::string_view key, QELMStoredTextReader take) const {
  return backend_->read_at_hand(key, DecodedReader{take});
}

QELMResult<std::optional<std::string>> QELMCacheManager::get_rest(std::string_view key) const {
  std::optional<std::string> out;
  return decoded(backend_->read_rest(key, Decoder{out}), out);
}

QELMResult<void> QELMCacheManager::set(std::string_view key, std::string_view value,
                                       std::optional<std::uint64_t> ttl_seconds) const {
  // A short plain value is quoted on the stack; other encoded texts live in
  // a buffer of the thread, reused from set to set.
  std::array<char, 256> room;
  QELMResult<void> result;
  // The two quotes take part of the 256 bytes, so values of up to 254 bytes fit.
  if (const auto literal = cache_json::encode_plain_string(value, room)) {
    result = backend_->set(key, *literal, ttl_seconds);
  } else {
    thread_local std::string encoded;
    // Text that is not UTF-8 returns here, before the backend is touched and without an event.
    if (auto e = cache_json::encode_string(value, encoded); !e) return e;
    result = backend_->set(key, encoded, ttl_seconds);
    // Swapping releases the memory, where `clear` would keep it; one huge value would otherwise
    // stay allocated for the thread's lifetime.
    if (encoded.capacity() > cache_json::kKeptBufferBytes) std::string().swap(encoded);
  }
  // Published even when the backend reports an error, so an event does not prove that the write
  // succeeded.
  events_->publish_invalidate(key);
  return result;
}

QELMResult<bool> QELMCacheManager::delete_key(std::string_view key) const {
  auto result = backend_->delete_key(key);
  // Also sent when the key did not exist.
  events_->publish_invalidate(key);
  return result;
}

bool QELMCacheManager::exists(std::string_view key) const { return backend_->exists(key); }

QELMResult<void> QELMCacheManager::clear() const {
  auto result = backend_->clear();
  publish_event(QELMCacheEvent::clear());
  return result;
}

QELMCacheStats QELMCacheManager::stats() const { return backend_->stats(); }

QELMResult<std::uint64_t> QELMCacheManager::cleanup_expired() const { return backend_->cleanup_expired(); }

void QELMCacheManager::publish_event(QELMCacheEvent event) const { events_->publish(std::move(event)); }

}  // namespace qelm
