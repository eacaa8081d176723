#include "auth/session.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/text_map.hpp"
#include "core/uuid.hpp"

namespace qelm {
namespace {

using auth_detail::TextHash;
using auth_detail::TextMap;

}  // namespace

QELMSession QELMSession::create(std::optional<std::string> id, std::string user_id,
                                std::optional<std::uint64_t> created_at, std::optional<std::uint64_t> last_accessed,
                                std::optional<std::uint64_t> expires_at,
                                std::optional<std::unordered_map<std::string, std::string>> data,
                                std::optional<std::string> ip_address, std::optional<std::string> user_agent,
                                std::uint64_t now) {
  QELMSession s;
  s.id = id ? std::move(*id) : new_uuid_v4();
  s.user_id = std::move(user_id);
  s.created_at = created_at.value_or(now);
  s.last_accessed = last_accessed.value_or(now);
  s.expires_at = expires_at ? *expires_at : saturating_add(now, kDefaultSessionLifetimeSecs);
  if (data) s.data = std::move(*data);
  s.ip_address = std::move(ip_address);
  s.user_agent = std::move(user_agent);
  return s;
}

struct QELMSessionManager::Store {
  std::shared_ptr<const QELMAuthClock> clock;
  mutable std::mutex lock;
  TextMap<QELMSession> sessions;
  // user id to the ids of the user's stored sessions, live or expired.
  TextMap<std::vector<std::string>> by_user;

  std::uint64_t now() const { return secs_or_zero(*clock); }

  void unindex(const QELMSession& s) {
    auto it = by_user.find(s.user_id);
    if (it == by_user.end()) return;
    auto& ids = it->second;
    auto at = std::find(ids.begin(), ids.end(), s.id);
    if (at != ids.end()) {
      *at = std::move(ids.back());
      ids.pop_back();
    }
    if (ids.empty()) by_user.erase(it);
  }

  void erase(TextMap<QELMSession>::iterator it) {
    unindex(it->second);
    sessions.erase(it);
  }

  // The stored session, removed when expired at `t`.
  QELMSession* live(std::string_view id, std::uint64_t t) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    if (t > it->second.expires_at) {
      erase(it);
      return nullptr;
    }
    return &it->second;
  }
};

QELMSessionManager::QELMSessionManager(std::uint64_t timeout_secs, std::shared_ptr<const QELMAuthClock> clock)
    : timeout_secs_(timeout_secs), store_(std::make_unique<Store>()) {
  store_->clock = clock ? std::move(clock) : system_auth_clock();
}
QELMSessionManager::~QELMSessionManager() = default;
QELMSessionManager::QELMSessionManager(QELMSessionManager&&) noexcept = default;
QELMSessionManager& QELMSessionManager::operator=(QELMSessionManager&&) noexcept = default;

std::string QELMSessionManager::create_session(std::string user_id, std::optional<std::string> ip_address,
                                               std::optional<std::string> user_agent) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  if (auto user = st.by_user.find(user_id); user != st.by_user.end()) {
    std::size_t live = 0;
    const QELMSession* idlest = nullptr;
    for (const auto& id : user->second) {
      const QELMSession& s = st.sessions.find(id)->second;
      if (t > s.expires_at) continue;
      ++live;
      if (!idlest || std::tie(s.last_accessed, s.created_at, s.id) <
                         std::tie(idlest->last_accessed, idlest->created_at, idlest->id))
        idlest = &s;
    }
    if (live >= kMaxSessionsPerUser) st.erase(st.sessions.find(idlest->id));
  }
  QELMSession s;
  s.id = new_uuid_v4();
  s.user_id = std::move(user_id);
  s.created_at = t;
  s.last_accessed = t;
  s.expires_at = saturating_add(t, timeout_secs_);
  s.ip_address = std::move(ip_address);
  s.user_agent = std::move(user_agent);
  if (auto clash = st.sessions.find(s.id); clash != st.sessions.end()) st.erase(clash);
  st.by_user[s.user_id].push_back(s.id);
  std::string id = s.id;
  st.sessions.emplace(id, std::move(s));
  return id;
}

std::optional<QELMSession> QELMSessionManager::get_session(std::string_view session_id) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  QELMSession* s = st.live(session_id, t);
  if (!s) return std::nullopt;
  s->last_accessed = t;
  return *s;
}

bool QELMSessionManager::destroy_session(std::string_view session_id) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  auto it = st.sessions.find(session_id);
  if (it == st.sessions.end()) return false;
  st.erase(it);
  return true;
}

bool QELMSessionManager::extend_session(std::string_view session_id) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  QELMSession* s = st.live(session_id, t);
  if (!s) return false;
  s->expires_at = saturating_add(t, timeout_secs_);
  return true;
}

bool QELMSessionManager::update_session(std::string_view session_id,
                                        std::unordered_map<std::string, std::string> data) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  QELMSession* s = st.live(session_id, t);
  if (!s) return false;
  while (!data.empty()) {
    auto pair = data.extract(data.begin());
    s->data.insert_or_assign(std::move(pair.key()), std::move(pair.mapped()));
  }
  s->last_accessed = t;
  return true;
}

std::size_t QELMSessionManager::cleanup_expired() const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  std::size_t removed = 0;
  for (auto it = st.sessions.begin(); it != st.sessions.end();) {
    if (t > it->second.expires_at) {
      st.unindex(it->second);
      it = st.sessions.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace qelm
