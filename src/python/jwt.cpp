// Python classes of the tokens: the JWT manager, the claims it returns, the
// inert validation options and the authentication configuration. Nothing
// here waits: every method runs on the calling thread under the interpreter
// lock, with no runtime, also inside a py_run callback.

#include "auth/jwt.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_config.hpp"
#include "python/bind/bind.hpp"

namespace {

namespace py = qelm::py;
using qelm::QELMJWTClaims;
using qelm::QELMJWTManager;
using qelm::QELMJWTValidationOptions;

py::PyResult<QELMJWTManager> make_manager(std::string_view secret, std::uint64_t expiry_secs) {
  auto manager = QELMJWTManager::create(secret, expiry_secs);
  if (!manager) return py::raise(PyExc_ValueError, manager.error().text());
  return std::move(*manager);
}

}  // namespace

QELM_PY_CLASS(QELMJWTManager, qelm::QELMJWTManager) {
  c.doc(
      "Core JWT management structure.\n\n"
      "Issues HS256 tokens carrying a user's roles and permissions and validates them with 60 seconds of "
      "leeway. The secret cannot be read back.");
  c.constructor<&make_manager>({"secret", "expiry_secs"});
  c.method<&QELMJWTManager::generate_token>(
      "py_generate_token", {"user_id", "roles", "permissions"},
      "Generates a new JWT token for the specified user with roles and permissions.");
  c.method<&QELMJWTManager::validate_token>("py_validate_token", {"token"},
                                            "Validates a JWT token and returns the decoded claims.");
  c.method<&QELMJWTManager::expiry_secs>("py_get_token_expiry", {},
                                         "Returns the default token expiry time in seconds.");
}

QELM_PY_CLASS(QELMJWTClaims, qelm::QELMJWTClaims) { c.doc("Represents the claims payload in a JWT token."); }

QELM_PY_CLASS(QELMJWTValidationOptions, qelm::QELMJWTValidationOptions) {
  c.doc("Configuration options for JWT token validation.");
  using Texts = std::vector<std::string>;
  c.constructor<&py::construct<QELMJWTValidationOptions, bool, bool, Texts, Texts>>(
      {"validate_exp", "validate_iat", "required_roles", "required_permissions"});
}

QELM_PY_CLASS(QELMAuthConfig, qelm::QELMAuthConfig) {
  c.doc("Configuration for the authentication module.\n\nIts fields, the JWT secret among them, are not readable.");
  c.constructor<&qelm::QELMAuthConfig::default_config>({});
}
