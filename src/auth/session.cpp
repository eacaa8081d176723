/*
 * Keeps sessions in one hash map by id and threads each stored node through two expiry-ordered
 * indexes, one global and one per user. Operations take the store's lock, read the clock once
 * where time matters, and then work through the store's helpers, which change the map and both
 * indexes together. Lookups by id drop an expired session on the way, creation uses the user's
 * index to pick whom to evict, and the cleanup pass eats the global index from its earliest end.
 * The indexes hold raw pointers and iterators, so a session must leave them before its node is
 * destroyed.
 */
#include "auth/session.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/text_map.hpp"
#include "core/keyed_table.hpp"
#include "core/uuid.hpp"

namespace qelm {
namespace {

using auth_detail::TextMap;

}  // namespace

QELMSession QELMSession::create(std::optional<std::string> id, std::string user_id,
                                std::optional<std::uint64_t> created_at, std::optional<std::uint64_t> last_accessed,
                                std::optional<std::uint64_t> expires_at, std::optional<KeyedMap<std::string>> data,
                                std::optional<std::string> ip_address, std::optional<std::string> user_agent,
                                std::uint64_t now) {
  QELMSession s;
  s.id = id ? std::move(*id) : new_uuid_v4();
  s.user_id = std::move(user_id);
  s.created_at = created_at.value_or(now);
  s.last_accessed = last_accessed.value_or(now);
  // Counted from now even when created_at is given: with now = 1000 and created_at = 500 the
  // default expiry is 29800.
  s.expires_at = expires_at ? *expires_at : saturating_add(now, kDefaultSessionLifetimeSecs);
  if (data) s.data = std::move(*data);
  s.ip_address = std::move(ip_address);
  s.user_agent = std::move(user_agent);
  return s;
}

struct QELMSessionManager::Store {
  struct Node;
  // Sessions ordered by expiry: all of them, and each user's.
  using ByExpiry = std::multimap<std::uint64_t, Node*>;
  // Index entries point at nodes and nodes point at their user's index. That holds because
  // unordered_map never moves its elements, not even on rehash; a container that relocates them
  // would leave these pointers dangling.
  struct Node {
    QELMSession session;
    ByExpiry::iterator in_all;
    ByExpiry* user = nullptr;  // in by_user
    ByExpiry::iterator in_user;
  };

  std::shared_ptr<const QELMAuthClock> clock;
  mutable std::mutex lock;
  TextMap<Node> sessions;
  ByExpiry by_expiry;
  // user id to the user's stored sessions, live or expired.
  TextMap<ByExpiry> by_user;

  std::uint64_t now() const { return secs_or_zero(*clock); }

  void erase(TextMap<Node>::iterator it) {
    // The map entry goes last, since the node holds the index iterators and the user id read here.
    // A user's index is dropped once empty, so by_user keeps no entries for users without stored
    // sessions.
    Node& n = it->second;
    by_expiry.erase(n.in_all);
    n.user->erase(n.in_user);
    if (n.user->empty()) by_user.erase(n.session.user_id);
    sessions.erase(it);
  }

  // Replaces a session stored under the same id.
  void insert(QELMSession s) {
    const std::uint64_t expires_at = s.expires_at;
    auto [it, added] = sessions.try_emplace(s.id);
    if (!added) {
      // Overwriting the old node in place would lose its iterators and leave stale entries in both
      // indexes, so it is taken out fully and a fresh node made.
      erase(it);
      it = sessions.try_emplace(s.id).first;
    }
    Node& n = it->second;
    n.session = std::move(s);
    n.in_all = by_expiry.emplace(expires_at, &n);
    // The user id is read from the node because s has been moved from by now.
    n.user = &by_user[n.session.user_id];
    n.in_user = n.user->emplace(expires_at, &n);
  }

  void set_expiry(Node& n, std::uint64_t expires_at) {
    n.session.expires_at = expires_at;
    // Map keys are const, so each entry is taken out, re-keyed and put back. The same map node is
    // reused, which needs no allocation. Both indexes must follow expires_at, or eviction and
    // cleanup would stop at the wrong place.
    auto all = by_expiry.extract(n.in_all);
    all.key() = expires_at;
    n.in_all = by_expiry.insert(std::move(all));
    auto user = n.user->extract(n.in_user);
    user.key() = expires_at;
    n.in_user = n.user->insert(std::move(user));
  }

  // The stored session, removed when expired at `t`.
  Node* live(std::string_view id, std::uint64_t t) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    // With expires_at = 1000 the session is still returned at t = 1000 and removed at t = 1001.
    if (t > it->second.session.expires_at) {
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
// Defined here, where Store is complete, as unique_ptr needs that to delete it. A moved-from
// manager has no store, so its session operations must not be called.
QELMSessionManager::~QELMSessionManager() = default;
QELMSessionManager::QELMSessionManager(QELMSessionManager&&) noexcept = default;
QELMSessionManager& QELMSessionManager::operator=(QELMSessionManager&&) noexcept = default;

std::string QELMSessionManager::create_session(std::string user_id, std::optional<std::string> ip_address,
                                               std::optional<std::string> user_agent) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  if (auto user = st.by_user.find(user_id); user != st.by_user.end()) {
    // The live ones are the last by expiry. After the clock has stepped
    // back more than five can be live again: as many go as it takes for the
    // new one to be the fifth, the least recently used first.
    std::vector<const QELMSession*> live;
    // Walks from the latest expiry down and stops at the first expired one: at t = 100, expiries
    // 90, 100 and 110 yield 110 and 100.
    for (auto it = user->second.rbegin(); it != user->second.rend() && it->first >= t; ++it)
      live.push_back(&it->second->session);
    if (live.size() >= kMaxSessionsPerUser) {
      // Five live sessions give an excess of 1, seven give 3; four remain either way.
      const std::size_t excess = live.size() - (kMaxSessionsPerUser - 1);
      std::partial_sort(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(excess), live.end(),
                        [](const QELMSession* a, const QELMSession* b) {
                          return std::tie(a->last_accessed, a->created_at, a->id) <
                                 std::tie(b->last_accessed, b->created_at, b->id);
                        });
      // Sorting is finished by now, as its comparator reads the sessions; the pointers of erased
      // ones dangle from here on and are not used again.
      for (std::size_t i = 0; i < excess; ++i) st.erase(st.sessions.find(live[i]->id));
    }
  }
  QELMSession s;
  s.id = new_uuid_v4();
  s.user_id = std::move(user_id);
  s.created_at = t;
  s.last_accessed = t;
  s.expires_at = saturating_add(t, timeout_secs_);
  s.ip_address = std::move(ip_address);
  s.user_agent = std::move(user_agent);
  // Copied before the session is moved into the store.
  std::string id = s.id;
  st.insert(std::move(s));
  return id;
}

std::optional<QELMSession> QELMSessionManager::get_session(std::string_view session_id) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  Store::Node* n = st.live(session_id, t);
  if (!n) return std::nullopt;
  // Affects only the eviction order: reading a session does not postpone its expiry.
  n->session.last_accessed = t;
  return n->session;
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
  Store::Node* n = st.live(session_id, t);
  if (!n) return false;
  // Counts from now, not from the old expiry: with a timeout of 60, a session due at 1060 and
  // extended at 1030 expires at 1090.
  st.set_expiry(*n, saturating_add(t, timeout_secs_));
  return true;
}

bool QELMSessionManager::update_session(std::string_view session_id, KeyedMap<std::string> data) const {
  Store& st = *store_;
  std::lock_guard guard(st.lock);
  const std::uint64_t t = st.now();
  Store::Node* n = st.live(session_id, t);
  if (!n) return false;
  QELMSession* s = &n->session;
  // Extracting map nodes lets keys be moved as well as values; each round shrinks data, so the
  // loop ends.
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
  // The earliest expiry comes first, so the first live session ends the pass. Each erase also
  // removes that front entry, which moves the loop on.
  while (!st.by_expiry.empty() && t > st.by_expiry.begin()->first) {
    st.erase(st.sessions.find(st.by_expiry.begin()->second->session.id));
    ++removed;
  }
  return removed;
}

}  // namespace qelm
