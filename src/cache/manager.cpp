#include "cache/manager.hpp"

#include "cache/json_text.hpp"

namespace qelm {

std::shared_ptr<QELMCacheEventChannel> QELMCacheEventChannel::create() {
  return std::shared_ptr<QELMCacheEventChannel>(new QELMCacheEventChannel());
}

void QELMCacheEventChannel::publish(QELMCacheEvent event) {
  std::lock_guard lock(lock_);
  if (ring_.size() < kCapacity)
    ring_.push_back(std::move(event));
  else
    ring_[published_ % kCapacity] = std::move(event);
  ++published_;
}

QELMCacheEventChannel::Receiver QELMCacheEventChannel::subscribe(
    const std::shared_ptr<QELMCacheEventChannel>& channel) {
  std::lock_guard lock(channel->lock_);
  return Receiver(channel, channel->published_);
}

std::vector<QELMCacheEvent> QELMCacheEventChannel::retained() const {
  std::lock_guard lock(lock_);
  std::vector<QELMCacheEvent> out;
  out.reserve(ring_.size());
  for (std::uint64_t seq = published_ - ring_.size(); seq < published_; ++seq) out.push_back(ring_[seq % kCapacity]);
  return out;
}

std::optional<QELMCacheEvent> QELMCacheEventChannel::Receiver::try_recv(std::uint64_t* lagged) {
  std::lock_guard lock(channel_->lock_);
  const std::uint64_t oldest = channel_->published_ - channel_->ring_.size();
  if (lagged) *lagged = next_ < oldest ? oldest - next_ : 0;
  if (next_ < oldest) next_ = oldest;
  if (next_ == channel_->published_) return std::nullopt;
  return channel_->ring_[next_++ % kCapacity];
}

QELMCacheManager::QELMCacheManager(std::shared_ptr<QELMCache> backend)
    : backend_(std::move(backend)),
      events_(QELMCacheEventChannel::create()),
      event_receiver_(QELMCacheEventChannel::subscribe(events_)) {}

QELMResult<std::optional<std::string>> QELMCacheManager::get(std::string_view key) const {
  auto stored = backend_->get(key);
  if (!stored || !*stored) return stored;
  if (auto decoded = cache_json::decode_string_in_place(**stored); !decoded) return fail(std::move(decoded.error()));
  return stored;
}

QELMResult<void> QELMCacheManager::set(std::string_view key, std::string_view value,
                                       std::optional<std::uint64_t> ttl_seconds) const {
  auto encoded = cache_json::encode_string(value);
  if (!encoded) return fail(std::move(encoded.error()));
  auto result = backend_->set(key, *encoded, ttl_seconds);
  publish_event(QELMCacheEvent::invalidate(std::string(key)));
  return result;
}

QELMResult<bool> QELMCacheManager::delete_key(std::string_view key) const {
  auto result = backend_->delete_key(key);
  publish_event(QELMCacheEvent::invalidate(std::string(key)));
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
