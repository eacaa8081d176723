// Python classes of the sessions: the session record and the session
// manager. Nothing here waits: every method runs on the calling thread under
// the interpreter lock, with no runtime, also inside a py_run callback.

#include "auth/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "python/bind/bind.hpp"

namespace {

using qelm::QELMSession;
using qelm::QELMSessionManager;
using StringMap = std::unordered_map<std::string, std::string>;

QELMSession make_session(std::optional<std::string> id, std::string user_id, std::optional<std::uint64_t> created_at,
                         std::optional<std::uint64_t> last_accessed, std::optional<std::uint64_t> expires_at,
                         std::optional<StringMap> data, std::optional<std::string> ip_address,
                         std::optional<std::string> user_agent) {
  return QELMSession::create(std::move(id), std::move(user_id), created_at, last_accessed, expires_at, std::move(data),
                             std::move(ip_address), std::move(user_agent),
                             qelm::secs_or_zero(*qelm::system_auth_clock()));
}

QELMSessionManager make_manager(std::uint64_t timeout_secs) { return QELMSessionManager(timeout_secs); }

bool update_session(const QELMSessionManager& m, std::string_view session_id, StringMap data) {
  return m.update_session(session_id, std::move(data));
}

std::uint64_t cleanup_expired(const QELMSessionManager& m) { return m.cleanup_expired(); }

}  // namespace

QELM_PY_CLASS(QELMSession, qelm::QELMSession) {
  c.doc("Session structure for tracking user sessions.");
  c.constructor<&make_session>(
      {"id", "user_id", "created_at", "last_accessed", "expires_at", "data", "ip_address", "user_agent"});
  c.field<&QELMSession::id>("id", "Unique session identifier generated using UUID v4");
  c.field<&QELMSession::user_id>("user_id", "User ID associated with this session");
  c.field<&QELMSession::created_at>("created_at", "Session creation time as Unix timestamp");
  c.field<&QELMSession::last_accessed>("last_accessed", "Last access time as Unix timestamp (updated on each access)");
  c.field<&QELMSession::expires_at>("expires_at", "Session expiration time as Unix timestamp");
  c.field<&QELMSession::data>("data", "Custom key-value data associated with the session");
  c.field<&QELMSession::ip_address>("ip_address", "Client IP address from which the session was created");
  c.field<&QELMSession::user_agent>("user_agent", "Client user agent string from which the session was created");
}

QELM_PY_CLASS(QELMSessionManager, qelm::QELMSessionManager) {
  c.doc(
      "Session manager for handling user sessions.\n\n"
      "At most five live sessions per user: a sixth replaces the least recently used one. An expired session "
      "is removed when it is next looked up, or by cleanup_expired.");
  c.constructor<&make_manager>({"timeout_secs"});
  c.method<&QELMSessionManager::create_session>("create_session", {"user_id", "ip_address", "user_agent"});
  c.method<&QELMSessionManager::get_session>("get_session", {"session_id"});
  c.method<&QELMSessionManager::destroy_session>("destroy_session", {"session_id"});
  c.method<&QELMSessionManager::get_timeout>("get_timeout");
  c.method<&QELMSessionManager::extend_session>("extend_session", {"session_id"});
  c.method<&update_session>("update_session", {"session_id", "data"});
  c.method<&cleanup_expired>("cleanup_expired");
}
