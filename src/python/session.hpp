/*
 * Registers the Python members of a session and of its manager on whatever class builder the
 * caller passes in, so differently built classes share one set of names. A session made in Python
 * goes through make_session, which adds the current system time and leaves the rest to
 * QELMSession::create. The manager's template registers methods but no constructor: the including
 * file must add its own, because that is where the choice of clock differs.
 */
#pragma once
// The Python members of the session record and of the session manager,
// written once for QELMSession and QELMSessionManager (src/python/session.cpp)
// and for the test extension's manager on a settable clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/session.hpp"
#include "core/keyed_table.hpp"
#include "python/bind/bind.hpp"

// Stands before the templates because make_session already returns this type to Python.
QELM_PY_DECLARE(qelm::QELMSession)

namespace qelm::pysession {

using StringMap = KeyedMap<std::string>;

// Only user_id is required by its type. The other arguments may be None and reach create as empty
// optionals, together with the present time in seconds. The clock is read here, so create needs no
// clock of its own.
inline QELMSession make_session(std::optional<std::string> id, std::string user_id,
                                std::optional<std::uint64_t> created_at, std::optional<std::uint64_t> last_accessed,
                                std::optional<std::uint64_t> expires_at, std::optional<StringMap> data,
                                std::optional<std::string> ip_address, std::optional<std::string> user_agent) {
  return QELMSession::create(std::move(id), std::move(user_id), created_at, last_accessed, expires_at, std::move(data),
                             std::move(ip_address), std::move(user_agent), secs_or_zero(*system_auth_clock()));
}

// The constructor and the eight read-write fields.
template <class Builder>
void define_session(Builder& c) {
  // The eight names follow the parameters of make_session. The three timestamps share one type, so
  // a changed order would compile and silently mix them up. The word "template" is needed because
  // the type of c depends on Builder.
  c.template constructor<&make_session>(
      {"id", "user_id", "created_at", "last_accessed", "expires_at", "data", "ip_address", "user_agent"});
  c.template field<&QELMSession::id>("id", "Unique session identifier generated using UUID v4");
  c.template field<&QELMSession::user_id>("user_id", "User ID associated with this session");
  // Each field is assigned on its own: setting created_at moves neither last_accessed nor
  // expires_at.
  c.template field<&QELMSession::created_at>("created_at", "Session creation time as Unix timestamp");
  c.template field<&QELMSession::last_accessed>("last_accessed",
                                                "Last access time as Unix timestamp (updated on each access)");
  c.template field<&QELMSession::expires_at>("expires_at", "Session expiration time as Unix timestamp");
  c.template field<&QELMSession::data>("data", "Custom key-value data associated with the session");
  c.template field<&QELMSession::ip_address>("ip_address", "Client IP address from which the session was created");
  c.template field<&QELMSession::user_agent>("user_agent",
                                             "Client user agent string from which the session was created");
}

// The seven methods; each runs on the calling thread with no runtime.
template <class Builder>
void define_session_manager_methods(Builder& c) {
  c.template method<&QELMSessionManager::create_session>("create_session", {"user_id", "ip_address", "user_agent"});
  // A lookup is more than a read, since it removes the session when it has expired.
  c.template method<&QELMSessionManager::get_session>("get_session", {"session_id"});
  c.template method<&QELMSessionManager::destroy_session>("destroy_session", {"session_id"});
  c.template method<&QELMSessionManager::get_timeout>("get_timeout");
  c.template method<&QELMSessionManager::extend_session>("extend_session", {"session_id"});
  c.template method<&QELMSessionManager::update_session>("update_session", {"session_id", "data"});
  c.template method<&QELMSessionManager::cleanup_expired>("cleanup_expired");
}

}  // namespace qelm::pysession
