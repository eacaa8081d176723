/*
 * Keeps settings as flat texts in a hash map, converts them to typed values at each read, and
 * replaces the whole map when a load succeeds. A load reads its sources into a separate store
 * first and takes the exclusive lock just for the swap, while readers copy what they need under
 * the shared lock. That lock guards the shared store alone: the source list, limits and listener
 * belong to each manager and have no lock.
 */
#include "config/config.hpp"

#include <mutex>

#include "core/number_text.hpp"

namespace qelm {
namespace {

std::optional<bool> parse_bool_text(std::string_view text) {
  text = trim_unicode_space(text);
  // The longest accepted word, "false", has five bytes, so longer texts are refused before being
  // copied.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::nullopt;
}

}  // namespace

void QELMConfig::set(std::string_view key, std::string_view value) { set(key, std::string(value)); }

void QELMConfig::set(std::string_view key) { set(key, std::string()); }

void QELMConfig::set(std::string_view key, std::string&& value) { insert_or_assign(key, std::move(value)); }

bool QELMConfig::insert_or_assign(std::string_view key, std::string&& value) {
  // try_emplace leaves `value` unmoved when the key exists, so the next line can still hand it
  // over.
  auto [it, inserted] = map_.try_emplace(std::string(key), std::move(value));
  if (!inserted) it->second = std::move(value);
  return inserted;
}

void QELMConfig::merge(QELMConfig&& other) {
  // With nothing here to keep, the swap takes the other map together with its seed, so no key
  // needs hashing again.
  if (map_.empty()) {
    map_.swap(other.map_);
    return;
  }
  // Not map_.merge: it would keep the hash each key has under the other
  // store's seed. Nodes move whole and are hashed again under this one's.
  while (!other.map_.empty()) {
    // When the key exists, insert gives the node back and its value replaces the one here: a=1
    // merged with a=2 leaves a=2.
    auto moved = map_.insert(other.map_.extract(other.map_.begin()));
    if (!moved.inserted) moved.position->second = std::move(moved.node.mapped());
  }
}

std::optional<std::string> QELMConfig::get(std::string_view key) const {
  if (const std::string* v = get_str(key)) return *v;
  return std::nullopt;
}

const std::string* QELMConfig::get_str(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<bool> QELMConfig::get_bool(std::string_view key) const {
  const std::string* v = get_str(key);
  // An absent key and an unrecognized text both give nullopt; callers that must tell them apart
  // need contains.
  return v ? parse_bool_text(*v) : std::nullopt;
}

std::optional<double> QELMConfig::get_f64(std::string_view key) const {
  const std::string* v = get_str(key);
  return v ? parse_f64_text(trim_unicode_space(*v)) : std::nullopt;
}

std::optional<std::uint64_t> QELMConfig::get_usize(std::string_view key) const {
  const std::string* v = get_str(key);
  return v ? parse_u64_text(trim_unicode_space(*v)) : std::nullopt;
}

bool QELMConfig::contains(std::string_view key) const { return map_.find(key) != map_.end(); }

std::vector<std::string> QELMConfig::keys() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back(k);
  return out;
}

std::vector<std::string> QELMConfig::values() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back(v);
  return out;
}

std::size_t QELMConfig::len() const { return map_.size(); }

QELMConfigManager::QELMConfigManager() : store_(std::make_shared<Store>()) {}

void QELMConfigManager::add_file_source(std::string path) { sources_.emplace_back(ConfigSourceFile{std::move(path)}); }

void QELMConfigManager::add_environment_source() { sources_.emplace_back(ConfigSourceEnvironment{}); }

QELMConfig QELMConfigManager::config() const {
  // The returned copy is complete before the lock is released.
  std::shared_lock lock(store_->lock);
  return store_->config;
}

std::optional<std::string> QELMConfigManager::get(std::string_view key) const {
  std::shared_lock lock(store_->lock);
  return store_->config.get(key);
}

QELMResult<void> QELMConfigManager::load() {
  auto merged = read_config_sources(sources_, limits_);
  // Returning before install leaves the current store untouched.
  if (!merged) return fail(std::move(merged.error()));
  install(std::move(*merged));
  // install has released the lock by now, so the listener can read the new values through get or
  // config without deadlock.
  if (load_listener_) (*load_listener_)();
  return {};
}

void QELMConfigManager::install(QELMConfig config) {
  std::unique_lock lock(store_->lock);
  std::swap(store_->config, config);
  lock.unlock();
  // The old map is freed here, outside the lock.
}

}  // namespace qelm
