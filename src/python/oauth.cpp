// Python classes of the OAuth client: the provider, token and user-information
// records and the manager. The manager's methods run on a runtime of their
// own with the interpreter lock released while they wait; its warnings go to
// Python's logging under the manager's log target.

#include "auth/oauth.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

namespace {

namespace py = qelm::py;
using qelm::QELMOAuthManager;
using qelm::QELMOAuthProvider;
using qelm::QELMOAuthToken;
using qelm::QELMOAuthUserInfo;
using qelm::QELMResult;

using OptionalText = std::optional<std::string>;

// On whichever thread the warning comes from, with the lock taken for it.
void log_warning(const qelm::ErrorText& text) {
  // Made into an owned, null-terminated string before the lock is taken, which keeps that work out
  // of the locked part and gives the call below a C string.
  const std::string message = text.str();
  py::with_gil([&] {
    const std::string_view target = qelm::kOAuthLogTarget;
    // The logger is looked up anew for each warning, so no Python object has to be kept alive
    // between calls or released at exit.
    py::PyRef logging = py::PyRef::steal(PyImport_ImportModule("logging"));
    // The target is a view without a promised terminating null, hence "s#" with an explicit
    // length. Each step runs only if the one before succeeded, so an error stays pending until the
    // end.
    py::PyRef logger = logging ? py::PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s#", target.data(),
                                                                      static_cast<Py_ssize_t>(target.size())))
                               : py::PyRef();
    // The message is passed as the argument of a "%s" format, so percent signs in it are printed
    // as they are.
    py::PyRef done = logger
                         ? py::PyRef::steal(PyObject_CallMethod(logger.get(), "warning", "ss", "%s", message.c_str()))
                         : py::PyRef();
    // There may be no Python caller to receive an exception here. This reports the error and
    // clears it, so that it does not turn up in an unrelated call on the same thread.
    if (!done) PyErr_WriteUnraisable(nullptr);
  });
}

QELMOAuthManager make_manager() {
  // Every manager gets a memory backend object of its own, so two managers created from Python do
  // not share cached entries through it.
  return QELMOAuthManager(std::make_shared<qelm::QELMMemoryBackend>(), {.on_warning = &log_warning});
}

// A runtime that cannot be made is reported by its cause alone.
template <class T>
QELMResult<T> block(boost::asio::awaitable<QELMResult<T>> op) {
  // An awaitable does nothing until it is run, so the whole operation, from its first step on,
  // happens inside this call. Whoever builds the awaitable must hand over arguments that last
  // until then, which is why the wrappers below move their strings in.
  auto r = py::block_on(std::move(op));
  constexpr std::string_view prefix = qelm::kRuntimeCreateFailedPrefix;
  // All three conditions are needed: a successful result has no error to look at, and an error of
  // another kind, or one with another text, must pass through unchanged. With a prefix of 10
  // characters, substr(10) keeps the text from the eleventh character on.
  if (!r && r.error().kind() == qelm::QELMErrorKind::Other && r.error().text().starts_with(prefix))
    return qelm::fail(qelm::QELMError(qelm::QELMErrorKind::Other, {r.error().text().substr(prefix.size())}));
  return r;
}

// Python gets True for every successful registration. The flag is set here and does not come from
// the manager, unlike the one returned by enable_provider and disable_provider.
QELMResult<bool> register_provider(const QELMOAuthManager& m, QELMOAuthProvider provider) {
  auto r = block(m.register_provider(std::move(provider)));
  // The error is taken out and wrapped again, since only the error and not the success value is
  // carried over into this result type.
  if (!r) return qelm::fail(std::move(r.error()));
  return true;
}
// Three outcomes are kept apart: an error, a success with a provider, and a success with an empty
// optional.
QELMResult<std::optional<QELMOAuthProvider>> get_provider(const QELMOAuthManager& m, std::string provider_id) {
  return block(m.get_provider(std::move(provider_id)));
}
QELMResult<std::vector<QELMOAuthProvider>> list_providers(const QELMOAuthManager& m) {
  return block(m.list_providers());
}
// The flag is the manager's own answer, so a false result is a success that says no and not an
// error.
QELMResult<bool> enable_provider(const QELMOAuthManager& m, std::string provider_id) {
  return block(m.enable_provider(std::move(provider_id)));
}
QELMResult<bool> disable_provider(const QELMOAuthManager& m, std::string provider_id) {
  return block(m.disable_provider(std::move(provider_id)));
}
// Built on this thread when no registration holds the registry.
QELMResult<std::optional<std::string>> get_auth_url(const QELMOAuthManager& m, std::string provider_id,
                                                    std::string state) {
  // The strings are passed without a move, because the slower path below still needs them if this
  // attempt yields nothing. The outer optional only says whether an answer was available at once;
  // the answer inside may itself be an error or an empty optional.
  if (auto now = m.try_get_auth_url(provider_id, state)) return std::move(*now);
  return block(m.get_auth_url(std::move(provider_id), std::move(state)));
}
// Three strings in a row are told apart by position alone, so their order has to agree with the
// argument names bound below.
QELMResult<std::optional<QELMOAuthToken>> exchange_code_for_token(const QELMOAuthManager& m, std::string provider_id,
                                                                  std::string code, std::string redirect_uri) {
  return block(m.exchange_code_for_token(std::move(provider_id), std::move(code), std::move(redirect_uri)));
}
// The parameter shares its name with the manager's method; the call goes through m, so the two do
// not clash.
QELMResult<std::optional<QELMOAuthToken>> refresh_token(const QELMOAuthManager& m, std::string provider_id,
                                                        std::string refresh_token) {
  return block(m.refresh_token(std::move(provider_id), std::move(refresh_token)));
}
QELMResult<std::optional<QELMOAuthUserInfo>> get_user_info(const QELMOAuthManager& m, std::string provider_id,
                                                           std::string access_token) {
  return block(m.get_user_info(std::move(provider_id), std::move(access_token)));
}
QELMResult<bool> revoke_token(const QELMOAuthManager& m, std::string provider_id, std::string access_token) {
  return block(m.revoke_token(std::move(provider_id), std::move(access_token)));
}

}  // namespace

QELM_PY_CLASS(QELMOAuthManager, qelm::QELMOAuthManager) {
  c.doc(
      "OAuth manager for handling multiple identity providers.\n\n"
      "This struct manages OAuth providers and handles token exchange,\n"
      "user information retrieval, and token caching.");
  c.constructor<&make_manager>({});
  // The free functions above are bound, not the manager's own methods, because those return
  // awaitables that have to be run to completion before Python can have a result.
  c.method<&register_provider>("register_provider", {"provider"});
  c.method<&get_provider>("get_provider", {"provider_id"});
  c.method<&list_providers>("list_providers");
  c.method<&enable_provider>("enable_provider", {"provider_id"});
  c.method<&disable_provider>("disable_provider", {"provider_id"});
  c.method<&get_auth_url>("get_auth_url", {"provider_id", "state"});
  c.method<&exchange_code_for_token>("exchange_code_for_token", {"provider_id", "code", "redirect_uri"});
  c.method<&refresh_token>("refresh_token", {"provider_id", "refresh_token"});
  c.method<&get_user_info>("get_user_info", {"provider_id", "access_token"});
  c.method<&revoke_token>("revoke_token", {"provider_id", "access_token"});
}

QELM_PY_CLASS(QELMOAuthToken, qelm::QELMOAuthToken) {
  c.doc(
      "OAuth token response.\n\n"
      "This struct represents the token response from an OAuth provider,\n"
      "including access token, refresh token, and expiration information.");
  // The types and the names pair up by position. The access token and its type are required
  // values, while the other three may be absent. No field is bound, in contrast to the two records
  // below.
  c.constructor<&py::construct<QELMOAuthToken, std::string, std::string, OptionalText, OptionalText,
                               std::optional<std::int64_t>>>(
      {"access_token", "token_type", "refresh_token", "scope", "expires_in"});
}

QELM_PY_CLASS(QELMOAuthUserInfo, qelm::QELMOAuthUserInfo) {
  c.doc(
      "OAuth user information.\n\n"
      "This struct represents the user information retrieved from an OAuth provider,\n"
      "including user ID, email, name, and profile information.");
  // The name and the avatar address are optional because a provider may not supply them; the other
  // three are plain strings.
  c.constructor<&py::construct<QELMOAuthUserInfo, std::string, std::string, OptionalText, OptionalText, std::string>>(
      {"id", "email", "name", "avatar_url", "provider"});
  c.field<&QELMOAuthUserInfo::id>("id", "Unique user identifier from the OAuth provider");
  c.field<&QELMOAuthUserInfo::email>("email", "User's email address from the provider");
  c.field<&QELMOAuthUserInfo::name>("name", "User's full name from the provider");
  c.field<&QELMOAuthUserInfo::avatar_url>("avatar_url", "URL to user's avatar profile image");
  c.field<&QELMOAuthUserInfo::provider>("provider", "Name of the OAuth provider that authenticated the user");
}

QELM_PY_CLASS(QELMOAuthProvider, qelm::QELMOAuthProvider) {
  c.doc(
      "OAuth provider configuration.\n\n"
      "This struct defines the configuration for an OAuth identity provider,\n"
      "including client credentials, endpoints, scopes, and redirect URI.");
  // The first seven arguments are all strings, so swapping two names in the list would compile and
  // quietly put a value into the wrong member. The list must follow the order of the types, ending
  // with the scopes, the flag and the optional redirect address.
  c.constructor<&py::construct<QELMOAuthProvider, std::string, std::string, std::string, std::string, std::string,
                               std::string, std::string, std::vector<std::string>, bool, OptionalText>>(
      {"id", "name", "client_id", "client_secret", "auth_url", "token_url", "user_info_url", "scopes", "enabled",
       "redirect_uri"});
  c.field<&QELMOAuthProvider::id>("id", "Unique identifier for the OAuth provider");
  c.field<&QELMOAuthProvider::name>("name", "Human-readable name of the provider (e.g., \"Google\", \"GitHub\")");
  c.field<&QELMOAuthProvider::client_id>("client_id", "OAuth client ID issued by the provider");
  c.field<&QELMOAuthProvider::client_secret>("client_secret", "OAuth client secret issued by the provider");
  c.field<&QELMOAuthProvider::auth_url>("auth_url", "Authorization endpoint URL for initiating OAuth flow");
  c.field<&QELMOAuthProvider::token_url>("token_url", "Token endpoint URL for exchanging authorization codes");
  c.field<&QELMOAuthProvider::user_info_url>("user_info_url",
                                             "User information endpoint URL for retrieving user details");
  c.field<&QELMOAuthProvider::scopes>("scopes", "Requested OAuth scopes (e.g., \"openid\", \"email\", \"profile\")");
  c.field<&QELMOAuthProvider::enabled>("enabled", "Whether the provider is enabled for authentication");
  // An optional string, so an address that was never set can be told from one set to empty text.
  c.field<&QELMOAuthProvider::redirect_uri>(
      "redirect_uri",
      "Redirect URI for OAuth callback (defaults to \"http://localhost:8080/auth/callback\" if not set)");
}
