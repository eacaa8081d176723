#pragma once
// The OAuth 2 client: provider, token and user-information records, and the
// manager that keeps the providers and runs the authorization-code flow
// against them (authorization URL, code exchange, refresh, user information,
// revocation).
//
//   QELMOAuthManager oauth(std::make_shared<QELMMemoryBackend>());
//   co_await oauth.register_provider(provider);
//   auto url = co_await oauth.get_auth_url("github", "");       // a fresh state
//   auto token = co_await oauth.exchange_code_for_token("github", code, callback);
//
// Every operation is a coroutine that may be awaited from any number of
// tasks at once; the registry sits behind one asynchronous reader-writer
// lock. The HTTP operations copy the provider's fields under that lock and
// release it before they talk to the provider, so a registration never waits
// for a slow provider. Lookups by an unknown id, a disabled provider and a
// reply outside 200..299 give an empty result or false, not an error; every
// failure of an HTTP operation is an ExternalError. No secret, token, code or
// form body appears in an error text or a warning.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qelm {

class QELMCache;
namespace detail {
struct OAuthManagerState;
}

// The callback announced when a provider has no redirect URI of its own.
inline constexpr std::string_view kOAuthDefaultCallbackUrl = "http://localhost:8080/auth/callback";
// The log target of the manager's warnings.
inline constexpr std::string_view kOAuthLogTarget = "QELM.Auth";
// Replies larger than this, or nested deeper than JsonReader's default, are
// "error decoding response body".
inline constexpr std::size_t kOAuthMaxReplyBytes = 1024 * 1024;

// Failure texts of the reply mappings.
inline constexpr std::string_view kOAuthMissingAccessToken = "Missing access_token";
inline constexpr std::string_view kOAuthMissingUserId = "Missing user id";
inline constexpr std::string_view kOAuthMissingEmail = "Missing email";
inline constexpr std::string_view kOAuthHttpsRequired = "https is required for a non-loopback host";

// The configuration of one identity provider. No field is validated.
struct QELMOAuthProvider {
  std::string id;
  std::string name;
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::string user_info_url;
  std::vector<std::string> scopes;
  bool enabled = false;
  std::optional<std::string> redirect_uri;

  QELMOAuthProvider clone() const { return *this; }
  bool operator==(const QELMOAuthProvider&) const = default;
};

// One reply of a token endpoint.
struct QELMOAuthToken {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;  // as the provider wrote it, not split
  std::optional<std::int64_t> expires_in;
  bool operator==(const QELMOAuthToken&) const = default;
};

// The user information of a provider.
struct QELMOAuthUserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::string provider;  // the provider id the information was asked of
  bool operator==(const QELMOAuthUserInfo&) const = default;
};

struct QELMOAuthManagerOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // the whole exchange, redirects included
  std::string ca_file;  // PEM file of trusted roots; empty: SSL_CERT_FILE, else the TLS library's
  // Called for a reply outside 200..299 (target kOAuthLogTarget), after the
  // registry lock is released; empty: the warning is dropped.
  std::function<void(const ErrorText& message)> on_warning;
};

// An unpredictable state value: 32 random bytes, base64url without padding
// (43 characters).
QELMResult<std::string> new_oauth_state();

// The authorization URL of `provider` for `state`, taken as given.
std::string build_auth_url(const QELMOAuthProvider& provider, std::string_view state);

// The revocation endpoint: "/revoke" appended to `token_url`'s path, before
// any query or fragment.
std::string revocation_url(std::string_view token_url);

// A value in the application/x-www-form-urlencoded form: A-Z a-z 0-9 "*" "-"
// "." "_" kept, space as "+", every other byte as "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

class QELMOAuthManager {
 public:
  // `cache_backend` is kept for the manager's life; no operation uses it.
  explicit QELMOAuthManager(std::shared_ptr<QELMCache> cache_backend, QELMOAuthManagerOptions options = {});
  ~QELMOAuthManager();
  QELMOAuthManager(QELMOAuthManager&&) noexcept;
  QELMOAuthManager& operator=(QELMOAuthManager&&) noexcept;
  QELMOAuthManager(const QELMOAuthManager&) = delete;
  QELMOAuthManager& operator=(const QELMOAuthManager&) = delete;

  const std::shared_ptr<QELMCache>& cache_backend() const;
  const QELMOAuthManagerOptions& options() const;

  // ---- registry (never fails): ids are exact texts, the empty one included
  // Stores a copy under provider.id, replacing a provider stored there.
  boost::asio::awaitable<QELMResult<void>> register_provider(QELMOAuthProvider provider) const;
  boost::asio::awaitable<QELMResult<std::optional<QELMOAuthProvider>>> get_provider(std::string provider_id) const;
  // Copies of every provider, disabled ones included, in the map's own order.
  boost::asio::awaitable<QELMResult<std::vector<QELMOAuthProvider>>> list_providers() const;
  // True when the id is registered.
  boost::asio::awaitable<QELMResult<bool>> enable_provider(std::string provider_id) const;
  boost::asio::awaitable<QELMResult<bool>> disable_provider(std::string provider_id) const;

  // ---- flows: nothing for an unknown or disabled provider
  // An empty `state` is replaced by new_oauth_state(); never fails.
  boost::asio::awaitable<QELMResult<std::optional<std::string>>> get_auth_url(std::string provider_id,
                                                                              std::string state) const;
  // The same without a runtime, when the registry is free at once; nothing
  // while a writer holds or waits for it (then await get_auth_url).
  std::optional<QELMResult<std::optional<std::string>>> try_get_auth_url(std::string_view provider_id,
                                                                         std::string_view state) const;
  // Posts the authorization-code form (with the caller's redirect_uri).
  boost::asio::awaitable<QELMResult<std::optional<QELMOAuthToken>>> exchange_code_for_token(
      std::string provider_id, std::string code, std::string redirect_uri) const;
  boost::asio::awaitable<QELMResult<std::optional<QELMOAuthToken>>> refresh_token(std::string provider_id,
                                                                                  std::string refresh_token) const;
  // GETs user_info_url with "Authorization: Bearer <access_token>".
  boost::asio::awaitable<QELMResult<std::optional<QELMOAuthUserInfo>>> get_user_info(std::string provider_id,
                                                                                     std::string access_token) const;
  // Posts the revocation form to revocation_url(token_url): true for 200..299.
  boost::asio::awaitable<QELMResult<bool>> revoke_token(std::string provider_id, std::string access_token) const;

 private:
  std::shared_ptr<detail::OAuthManagerState> state_;
};

}  // namespace qelm
