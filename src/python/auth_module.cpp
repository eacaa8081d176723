// Python class of the authentication module. The constructor assembles on
// the calling thread with no runtime (so it works anywhere, a py_run callback
// included); only a Redis OAuth cache waits, without the interpreter lock.

#include "auth/auth_module.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "python/python_logging.hpp"

// Needed before the class body below, whose constructor takes this type from a Python object.
QELM_PY_DECLARE(qelm::QELMAuthConfig)

namespace {

namespace py = qelm::py;
using qelm::QELMAuthConfig;
using qelm::QELMAuthModule;

// Builds the module and passes on its warnings. A failure comes back as the result's error, which
// the binding layer raises as RuntimeError with its message.
qelm::QELMResult<QELMAuthModule> make_module(const QELMAuthConfig& config) {
  std::vector<std::pair<std::string, std::string>> warnings;
  qelm::QELMAuthModuleOptions options;
  // May run while the interpreter lock is released, so it only stores copies of the texts and
  // calls nothing of Python. It refers to the local vector and must not be called once this
  // function has returned.
  options.warn = [&warnings](std::string_view target, const qelm::ErrorText& message) {
    warnings.emplace_back(target, message.view());
  };
  // Filled inside the lambda, so that the same build step can run with or without the interpreter
  // lock; the optional needs no default-made module.
  std::optional<qelm::QELMResult<QELMAuthModule>> module;
  auto build = [&] { module.emplace(QELMAuthModule::create(config, options)); };
  if (config.oauth_cache_backend == qelm::QELMCacheBackendType::Redis)
    py::allow_threads(build);
  else
    build();
  // The lock is held again here, so Python logging may be called. Warnings are logged before the
  // result is returned, hence also when creation failed.
  for (const auto& [target, message] : warnings) py::log_python_warning(target, message);
  return std::move(*module);
}

}  // namespace

QELM_PY_CLASS(QELMAuthModule, qelm::QELMAuthModule) {
  c.doc(
      "Main authentication module for QELM.\n\n"
      "Assembles the JWT manager, session manager, permission manager, OAuth manager and token revocation list "
      "from one configuration.");
  // No error prefix is given, so the text of a failed creation reaches Python unchanged.
  c.constructor<&make_module>({"config"});
  c.getter<&QELMAuthModule::config>("config", "A copy of the module's configuration.");
  c.getter<&QELMAuthModule::jwt_expiry_secs>("jwt_expiry_secs", "The JWT lifetime in seconds.");
  c.getter<&QELMAuthModule::session_timeout_secs>("session_timeout_secs", "The session lifetime in seconds.");
  c.getter<&QELMAuthModule::is_enabled>("is_enabled", "Whether authentication is enabled.");
  c.getter<&QELMAuthModule::is_api_keys_enabled>("is_api_keys_enabled", "Whether API keys are enabled.");
  c.getter<&QELMAuthModule::is_session_auth_enabled>("is_session_auth_enabled",
                                                     "Whether session authentication is enabled.");
  c.getter<&QELMAuthModule::oauth_providers>("oauth_providers", "The configured OAuth provider entries.");
  c.method<&QELMAuthModule::validate_jwt_token>("validate_jwt_token", {"token"},
                                                "Whether the token is valid and not revoked.");
  c.method<&QELMAuthModule::generate_test_token>("generate_test_token", {"subject", "roles", "permissions"},
                                                 "Issues a token for tests (only when test tokens are enabled).");
}
