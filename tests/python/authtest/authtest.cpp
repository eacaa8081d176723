// Test extension: a settable clock, and over it a JWT manager whose claims
// Python can read and a session manager with qelm's method bodies.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_module.hpp"
#include "auth/jwt.hpp"
#include "auth/session.hpp"
#include "python/session.hpp"

namespace py = qelm::py;

namespace authtest {

// Reads what it was set to; a negative value reads as before the epoch.
struct Clock {
  // Shared with the managers and modules made from this clock, so setting it from Python moves the
  // time for those that already exist.
  std::shared_ptr<qelm::ManualAuthClock> clock;
};

struct ClockedJWTManager {
  qelm::QELMJWTManager manager;
};

// An authentication module with test tokens, on the given clock, whose
// revocation list Python can fill.
struct ClockedAuthModule {
  qelm::QELMAuthModule module;
};

}  // namespace authtest

namespace {

using authtest::Clock;
using authtest::ClockedAuthModule;
using authtest::ClockedJWTManager;

// The Python object and each manager hold the same clock through the shared pointer, so neither
// has to outlive the other.
Clock make_clock(std::int64_t now) { return Clock{std::make_shared<qelm::ManualAuthClock>(now)}; }
// The const covers the pointer, not the clock behind it, which is why setting works through a
// const reference.
void set_clock(const Clock& c, std::int64_t now) { c.clock->set(now); }

// Raises ValueError itself when the manager cannot be created; the functions below that return a
// QELMResult leave the conversion of their errors to the binding.
py::PyResult<ClockedJWTManager> make_jwt(std::string_view secret, std::uint64_t expiry_secs, const Clock& clock) {
  auto m = qelm::QELMJWTManager::create(secret, expiry_secs, clock.clock);
  if (!m) return py::raise(PyExc_ValueError, m.error().text());
  return ClockedJWTManager{std::move(*m)};
}

qelm::QELMResult<std::string> generate(const ClockedJWTManager& m, std::string_view user_id,
                                       std::vector<std::string> roles, std::vector<std::string> permissions) {
  return m.manager.generate_token(user_id, roles, permissions);
}

// Returns the claims themselves, which Python receives as the JWTClaims class bound below.
qelm::QELMResult<qelm::QELMJWTClaims> validate(const ClockedJWTManager& m, std::string_view token) {
  return m.manager.validate_token(token);
}

// Returns the manager directly: there is no failure for the binding to convert.
qelm::QELMSessionManager make_sessions(std::uint64_t timeout_secs, const Clock& clock) {
  return qelm::QELMSessionManager(timeout_secs, clock.clock);
}

// Starts from the default configuration and overrides the secret and the test-token switch. The
// clock travels separately, in the options.
qelm::QELMResult<ClockedAuthModule> make_auth_module(std::string secret, const Clock& clock) {
  qelm::QELMAuthConfig config = qelm::QELMAuthConfig::default_config();
  // The default secret can be random; a given one lets a test make matching tokens elsewhere.
  config.jwt_secret = std::move(secret);
  config.test_tokens_enabled = true;
  qelm::QELMAuthModuleOptions options;
  options.clock = clock.clock;
  auto m = qelm::QELMAuthModule::create(std::move(config), options);
  if (!m) return std::unexpected(std::move(m.error()));
  return ClockedAuthModule{std::move(*m)};
}

qelm::QELMResult<std::string> module_token(const ClockedAuthModule& m, std::string_view subject,
                                           std::vector<std::string> roles, std::vector<std::string> permissions) {
  return m.module.generate_test_token(subject, roles, permissions);
}

// Reports a refused token as False, without the reason, whereas validate() on the JWT manager
// passes the error on.
bool module_validate(const ClockedAuthModule& m, std::string_view token) { return m.module.validate_jwt_token(token); }

// Python supplies the token and the user; the last two arguments are fixed, so a test cannot vary
// them. The entry goes into the module's own revocation list.
qelm::QELMResult<void> module_revoke(const ClockedAuthModule& m, std::string_view token, std::string_view user_id) {
  return m.module.revocation_list()->revoke_token(token, user_id, std::nullopt, 3600);
}

bool module_revoke_by_user(const ClockedAuthModule& m, std::string_view user_id) {
  return m.module.revocation_list()->revoke_by_user(user_id);
}

}  // namespace

// The functions take the object as their first parameter, and the names in braces belong to the
// parameters after it, in order. A constructor has no such object, so there the names start at the
// first parameter.
QELM_PY_CLASS(AuthModule, authtest::ClockedAuthModule) {
  c.doc("An authentication module with test tokens on the given clock.");
  c.constructor<&make_auth_module>({"secret", "clock"});
  c.method<&module_token>("generate_test_token", {"subject", "roles", "permissions"});
  c.method<&module_validate>("validate_jwt_token", {"token"});
  c.method<&module_revoke>("revoke_token", {"token", "user_id"});
  c.method<&module_revoke_by_user>("revoke_by_user", {"user_id"});
}

QELM_PY_CLASS(Clock, authtest::Clock) {
  c.doc("A clock that reads what it was last set to.");
  c.constructor<&make_clock>({"now"});
  c.method<&set_clock>("set", {"now"});
}

QELM_PY_CLASS(JWTManager, authtest::ClockedJWTManager) {
  c.doc("A JWT manager on the given clock.");
  c.constructor<&make_jwt>({"secret", "expiry_secs", "clock"});
  c.method<&generate>("generate_token", {"user_id", "roles", "permissions"});
  c.method<&validate>("validate_token", {"token"});
}

// No constructor is registered and the fields are read-only: Python gets an instance from
// validate_token and cannot alter it.
QELM_PY_CLASS(JWTClaims, qelm::QELMJWTClaims) {
  c.doc("Validated claims.");
  c.readonly_field<&qelm::QELMJWTClaims::sub>("sub");
  c.readonly_field<&qelm::QELMJWTClaims::exp>("exp");
  c.readonly_field<&qelm::QELMJWTClaims::iat>("iat");
  c.readonly_field<&qelm::QELMJWTClaims::roles>("roles");
  c.readonly_field<&qelm::QELMJWTClaims::permissions>("permissions");
}

// Only the constructor is local. The methods come from the shared definition, so a change there
// shows in this class too.
QELM_PY_CLASS(SessionManager, qelm::QELMSessionManager) {
  c.doc("A session manager on the given clock, with qelm.QELMSessionManager's methods.");
  c.constructor<&make_sessions>({"timeout_secs", "clock"});
  qelm::pysession::define_session_manager_methods(c);
}

QELM_PY_CLASS(Session, qelm::QELMSession) {
  c.doc("A session record, as qelm.QELMSession.");
  qelm::pysession::define_session(c);
}

namespace {
// The names repeat the first arguments of the class definitions above; a class added there must
// also be listed here to appear in the module.
constexpr const char* kTop[] = {"Clock", "JWTManager", "JWTClaims", "SessionManager", "Session", "AuthModule"};
PyModuleDef authtest_module = {PyModuleDef_HEAD_INIT, "qelm_authtest", "Authentication test module", 0, nullptr};
}  // namespace

// Python finds this function by name: PyInit_ followed by the module name, which must match the
// one in the module definition.
PyMODINIT_FUNC PyInit_qelm_authtest(void) {
  // Static, so it is built on the first call and outlives it, as the definition behind an imported
  // module must.
  static py::ExtensionModule module(authtest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
