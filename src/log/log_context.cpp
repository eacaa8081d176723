/*
 * Keeps one sorted map of log fields per thread, which all the static methods reach through a
 * single accessor, so no call sees another thread's fields.
 */
#include "log/log_context.hpp"

namespace qelm {

namespace {
LogContextMap& thread_map() {
  thread_local LogContextMap map;
  return map;
}
}  // namespace

void LogContext::set(std::string key, std::string value) {
  thread_map().insert_or_assign(std::move(key), std::move(value));
}

void LogContext::remove(std::string_view key) {
  auto& map = thread_map();
  // The map's transparent comparator finds the string_view without building a std::string.
  if (auto it = map.find(key); it != map.end()) map.erase(it);
}

void LogContext::clear() { thread_map().clear(); }

std::optional<std::string> LogContext::get(std::string_view key) {
  const auto& map = thread_map();
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

LogContextMap LogContext::copy() { return thread_map(); }

const LogContextMap& LogContext::current() { return thread_map(); }

}  // namespace qelm
