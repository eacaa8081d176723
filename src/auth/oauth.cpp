/*
 * Keeps a registry of OAuth providers in memory and carries out the authorization code flow
 * against them: the login URL, code exchange, refresh, user information and revocation. Public
 * methods hand the shared state to a coroutine, which therefore does not depend on the manager
 * object. Network operations copy what they need of a provider under the registry lock, release
 * it, and go through send, which applies the transport policy. An unknown or disabled provider and
 * a non-2xx answer give an empty result or false, the latter with a warning; transport faults and
 * unusable bodies give errors.
 */
#include "auth/oauth.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/async_shared_mutex.hpp"
#include "core/hash_mix.hpp"
#include "core/json_reader.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace qelm {

namespace asio = boost::asio;

namespace {

// Gives a state text of 43 characters once encoded as base64url without padding.
constexpr std::size_t kStateBytes = 32;
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
// The cause the HTTP client gives when a body passes its limit.
constexpr std::string_view kBodyLimitCause = "response body exceeds the limit of ";
// OAuth error codes are printable ASCII without '"' and '\'; anything else
// (or a longer text) is left out of a warning.
constexpr std::size_t kMaxErrorCodeBytes = 64;

// Ids hash with a seed of the map's own, so each manager orders its
// providers in its own way.
using SeededTextHash = KeyedStringHash;

// Folds only A to Z, whatever the locale. The length test comes first and keeps b[i] within range.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Judges the host as written, without resolving names: apart from "localhost", a name that happens
// to resolve to the local machine counts as off loopback.
bool is_loopback(const Url& url) {
  if (url.host_is_ipv6) {
    in6_addr a{};
    // For IPv6 only ::1 qualifies; an IPv4 address mapped into IPv6 does not.
    return inet_pton(AF_INET6, url.host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  if (equal_ascii_nocase(url.host, "localhost")) return true;
  in_addr a{};
  return inet_pton(AF_INET, url.host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Plain http is refused off loopback, and a URL we cannot read is not sent.
std::optional<QELMError> transport_refusal(const std::string& url) {
  // An empty result means the request may go out; send calls this before it creates a client, so a
  // refused URL opens no connection.
  auto parsed = parse_url(url);
  if (!parsed) return QELMError::external_error(http_error_text(HttpFailure::Build, "", parsed.error().message));
  if (parsed->scheme == "http" && !is_loopback(*parsed))
    return QELMError::external_error(http_error_text(HttpFailure::Build, url, kOAuthHttpsRequired));
  return std::nullopt;
}

// Of these, send turns one with a Location header into an error. One without it goes back to the
// caller, which treats it like any other status outside 2xx.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

QELMError decode_error(const ErrorText& cause) {
  return QELMError::external_error(http_error_text(HttpFailure::Decode, "", cause));
}

// The HTTP client's failure as ours; a body over the limit is a body we
// cannot decode.
QELMError transport_error(const QELMError& e) {
  // Rebuilds the start of the client's own message, limit included, and compares by text. If the
  // wording of either side changes, an oversized body falls through to the general error below.
  const ErrorText too_large =
      http_error_text(HttpFailure::Body, "", kBodyLimitCause + ErrorText::format("{}", kOAuthMaxReplyBytes));
  if (e.text().starts_with(too_large.view()))
    return decode_error(ErrorText::format("response body exceeds {} bytes", kOAuthMaxReplyBytes));
  return QELMError::external_error(e.first_text());
}

// One exchange under the manager's transport policy: https off loopback,
// redirects only within the origin, bounded time and size.
asio::awaitable<QELMResult<HttpResponse>> send(const QELMOAuthManagerOptions& options, const HttpRequest& request) {
  // Covers the first URL only; later hops are governed by the SameOrigin setting below.
  if (auto refused = transport_refusal(request.url)) co_return fail(std::move(*refused));
  HttpClient client({.connect_timeout = options.connect_timeout,
                     .total_timeout = options.total_timeout,
                     .redirects = HttpRedirects::SameOrigin,
                     .ca_file = options.ca_file,
                     .max_response_bytes = kOAuthMaxReplyBytes});
  // `request` is a reference, so it must outlive this await; each caller keeps it as a local in
  // its own coroutine frame.
  auto reply = co_await client.async_send(request);
  if (!reply) co_return fail(transport_error(reply.error()));
  // A redirect the client left alone points to another origin.
  if (is_redirect(reply->status) && reply->header("Location"))
    co_return fail(QELMError::external_error(http_error_text(HttpFailure::Redirect, request.url, "")));
  co_return reply;
}

// The top-level members of a reply that a mapping asks for: the string or
// the signed 64-bit integer each holds (the last one written wins).
struct Member {
  // A view, which the callers point at string literals; it has to stay valid while read_members
  // runs.
  std::string_view name;
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
};

// Fills a member from the next value. At most one of text and integer is set; null, booleans,
// arrays and objects leave both empty.
QELMResult<void> read_value(JsonReader& r, Member& m) {
  // Clearing first makes a repeated key replace the earlier one even when the new value is
  // unusable: "scope":"a" followed by "scope":null leaves scope lacking.
  m.text.reset();
  m.integer.reset();
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == JsonKind::String) {
    auto s = r.read_string();
    if (!s) return fail(std::move(s.error()));
    m.text = std::move(*s);
    return {};
  }
  if (*kind == JsonKind::Number) {
    auto n = r.read_number();
    if (!n) return fail(std::move(n.error()));
    // The reader has separate forms for signed and unsigned integers. 2^63 - 1 still fits, while
    // 2^63 and fractions leave the integer empty without failing the reply.
    if (n->form == JsonNumber::Form::I64)
      m.integer = n->i;
    else if (n->form == JsonNumber::Form::U64 && n->u <= static_cast<std::uint64_t>(INT64_MAX))
      m.integer = static_cast<std::int64_t>(n->u);
    return {};
  }
  return r.skip_value();
}

// Reads `body` as one JSON document; a top-level value other than an object
// leaves every member lacking.
QELMResult<void> read_members(std::string_view body, std::span<Member> members) {
  JsonReader r(body);
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == JsonKind::Object) {
    // Keys are compared with the wanted names one by one, which suits the handful of members the
    // callers ask for. A fault in the JSON ends the read, and members filled so far must not be
    // used.
    if (auto begun = r.begin_object(); !begun) return begun;
    std::string key;
    for (;;) {
      auto more = r.next_member(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      for (auto& m : members) {
        if (m.name != key) continue;
        if (auto read = read_value(r, m); !read) return read;
        break;
      }
    }
  }
  return r.finish();
}

QELMResult<QELMOAuthToken> token_from(std::string_view body) {
  // The code below picks members by position, so the order here matters.
  std::array<Member, 5> m{{{"access_token"}, {"token_type"}, {"refresh_token"}, {"scope"}, {"expires_in"}}};
  if (auto read = read_members(body, m); !read) return fail(decode_error(read.error().first_text()));
  // Only access_token is required, and it must be a string; a number there counts as missing.
  if (!m[0].text) return fail(QELMError::external_error(kOAuthMissingAccessToken));
  // A missing or non-string token_type becomes "Bearer". expires_in counts only as an integer:
  // 3600 is kept, while "3600" in quotes is left empty.
  return QELMOAuthToken{.access_token = std::move(*m[0].text),
                        .token_type = m[1].text ? std::move(*m[1].text) : std::string("Bearer"),
                        .refresh_token = std::move(m[2].text),
                        .scope = std::move(m[3].text),
                        .expires_in = m[4].integer};
}

QELMResult<QELMOAuthUserInfo> user_info_from(std::string_view body, std::string provider_id) {
  std::array<Member, 4> m{{{"id"}, {"email"}, {"name"}, {"avatar_url"}}};
  if (auto read = read_members(body, m); !read) return fail(decode_error(read.error().first_text()));
  // id must be a string as well, so a reply with "id":42 fails as one without an id. email is
  // required in the same way; name and avatar_url may be absent.
  if (!m[0].text) return fail(QELMError::external_error(kOAuthMissingUserId));
  if (!m[1].text) return fail(QELMError::external_error(kOAuthMissingEmail));
  return QELMOAuthUserInfo{.id = std::move(*m[0].text),
                           .email = std::move(*m[1].text),
                           .name = std::move(m[2].text),
                           .avatar_url = std::move(m[3].text),
                           .provider = std::move(provider_id)};
}

// Accepts 1 to 64 characters. The loop variable is unsigned, so bytes above 0x7e, including those
// of UTF-8 sequences, are refused on any platform.
bool is_error_code(std::string_view code) {
  if (code.empty() || code.size() > kMaxErrorCodeBytes) return false;
  for (unsigned char c : code)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// "OAuth provider 'p': token exchange answered HTTP 400 (error invalid_grant)".
ErrorText refusal_warning(std::string_view provider_id, Words step, const HttpResponse& reply) {
  ErrorText message =
      ErrorText::format("OAuth provider '{}': {} answered HTTP {}", PeerText(provider_id), step, reply.status);
  std::array<Member, 1> error{{{"error"}}};
  // The error code is an extra: a body that is not JSON, or an "error" that is not a string, still
  // gives the warning with the status alone.
  if (read_members(reply.body, error) && error[0].text && is_error_code(*error[0].text))
    message += ErrorText::format(" (error {})", PeerText(*error[0].text));
  return message;
}

// Encodes names and values separately, so the '&' and '=' between them stay unambiguous: the pair
// code and "a b&c" becomes "code=a+b%26c".
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += form_encode(name);
    body += '=';
    body += form_encode(value);
  }
  return body;
}

HttpRequest form_post(std::string url, std::string body) {
  return {.method = "POST",
          .url = std::move(url),
          .headers = {{"Accept", "*/*"}, {"Content-Type", std::string(kFormContentType)}},
          .body = std::move(body)};
}

std::string base64url(std::span<const unsigned char> bytes) {
  // EVP_EncodeBlock writes padded groups of four and then a terminating zero, hence the extra
  // byte. For 32 bytes that is 44 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned count leaves out the terminator. Dropping the one '=' from 44 characters leaves
  // 43.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Standard base64 differs from the URL alphabet in these two symbols only.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

namespace detail {

// Held through a shared_ptr by the manager and by each operation under way, so a running exchange
// keeps it alive after the manager is gone.
struct OAuthManagerState {
  // Destroyed after the providers.
  std::shared_ptr<QELMCache> cache_backend;
  // Set in the manager's constructor and only read from then on, so it is used without the lock.
  QELMOAuthManagerOptions options;
  // Guards providers_by_id: shared for lookups and copies, exclusive for registering and switching
  // providers on or off.
  AsyncSharedMutex lock;
  // The transparent comparison goes with lookups by string_view, as in auth_url_locked, without
  // building a string for the key.
  std::unordered_map<std::string, QELMOAuthProvider, SeededTextHash, std::equal_to<>> providers_by_id{
      0, SeededTextHash{random_hash_seed()}};

  // The callers have released the registry lock by the time they warn, so the callback may use the
  // manager.
  void warn(const ErrorText& message) const {
    if (options.on_warning) options.on_warning(message);
  }
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::OAuthManagerState>;

// What an exchange needs of a provider, copied under the registry lock.
struct Endpoint {
  // Having its own copy lets an exchange run without the lock. Replacing or disabling the provider
  // meanwhile does not touch a request already prepared.
  std::string url;
  std::string client_id;
  std::string client_secret;
};

enum class EndpointOf { Token, UserInfo };

// Gives nothing for an unknown id and for a disabled provider alike. The guard ends with this
// coroutine, before the caller sends anything.
asio::awaitable<std::optional<Endpoint>> endpoint(const State& s, const std::string& provider_id, EndpointOf which) {
  auto guard = co_await s->lock.lock_shared();
  auto it = s->providers_by_id.find(provider_id);
  if (it == s->providers_by_id.end() || !it->second.enabled) co_return std::nullopt;
  const auto& p = it->second;
  co_return Endpoint{which == EndpointOf::Token ? p.token_url : p.user_info_url, p.client_id, p.client_secret};
}

asio::awaitable<QELMResult<void>> register_op(State s, QELMOAuthProvider provider) {
  auto guard = co_await s->lock.lock();
  // The provider, its id included, is moved into the map, so the key needs a string of its own.
  std::string key = provider.id;
  // An entry with the same id is replaced as a whole, its enabled flag and secret included.
  s->providers_by_id.insert_or_assign(std::move(key), std::move(provider));
  co_return QELMResult<void>{};
}

asio::awaitable<QELMResult<std::optional<QELMOAuthProvider>>> get_op(State s, std::string provider_id) {
  auto guard = co_await s->lock.lock_shared();
  auto it = s->providers_by_id.find(provider_id);
  if (it == s->providers_by_id.end()) co_return std::optional<QELMOAuthProvider>{};
  // Disabled providers are returned too, unlike in endpoint. The caller gets a clone because a
  // reference into the map would outlive the lock.
  co_return std::optional<QELMOAuthProvider>(it->second.clone());
}

asio::awaitable<QELMResult<std::vector<QELMOAuthProvider>>> list_op(State s) {
  auto guard = co_await s->lock.lock_shared();
  std::vector<QELMOAuthProvider> all;
  all.reserve(s->providers_by_id.size());
  // The order follows the hash table and its random seed, so callers must not rely on it.
  for (const auto& [id, p] : s->providers_by_id) all.push_back(p.clone());
  co_return all;
}

// True means the provider exists, even if the flag already had this value; false means the id is
// unknown.
asio::awaitable<QELMResult<bool>> set_enabled_op(State s, std::string provider_id, bool enabled) {
  auto guard = co_await s->lock.lock();
  auto it = s->providers_by_id.find(provider_id);
  if (it == s->providers_by_id.end()) co_return false;
  it->second.enabled = enabled;
  co_return true;
}

// With the registry's read lock held.
QELMResult<std::optional<std::string>> auth_url_locked(const detail::OAuthManagerState& s, std::string_view provider_id,
                                                       std::string_view state) {
  auto it = s.providers_by_id.find(provider_id);
  if (it == s.providers_by_id.end() || !it->second.enabled) return std::optional<std::string>{};
  // A given state is used as it is. For an empty one a fresh value is drawn, which the caller
  // finds only in the returned URL and must take from there to compare it on the callback.
  if (!state.empty()) return std::optional<std::string>(build_auth_url(it->second, state));
  auto fresh = new_oauth_state();
  if (!fresh) return fail(std::move(fresh.error()));
  return std::optional<std::string>(build_auth_url(it->second, *fresh));
}

asio::awaitable<QELMResult<std::optional<std::string>>> auth_url_op(State s, std::string provider_id,
                                                                    std::string state) {
  auto guard = co_await s->lock.lock_shared();
  co_return auth_url_locked(*s, provider_id, state);
}

// Posts a grant to the token endpoint; `form` is given the endpoint's client
// credentials to finish the body.
template <class MakeForm>
asio::awaitable<QELMResult<std::optional<QELMOAuthToken>>> token_op(State s, std::string provider_id, Words step,
                                                                    MakeForm make_form) {
  // The lock is held only inside this call, so a slow provider does not block changes to the
  // registry.
  auto ep = co_await endpoint(s, provider_id, EndpointOf::Token);
  if (!ep) co_return std::optional<QELMOAuthToken>{};
  // The two arguments may be evaluated in either order, so ep->url may already be moved out when
  // make_form runs; a form must use only the client credentials.
  HttpRequest request = form_post(std::move(ep->url), make_form(*ep));
  auto reply = co_await send(s->options, request);
  if (!reply) co_return fail(std::move(reply.error()));
  // A refusal by the provider is not an error to the caller: it gets the same empty result as for
  // an unknown provider, and the status goes to the warning.
  if (!is_success(reply->status)) {
    s->warn(refusal_warning(provider_id, step, *reply));
    co_return std::optional<QELMOAuthToken>{};
  }
  // A 2xx answer that cannot be read, or that lacks an access token, is an error and not an empty
  // result.
  auto token = token_from(reply->body);
  if (!token) co_return fail(std::move(token.error()));
  co_return std::optional<QELMOAuthToken>(std::move(*token));
}

asio::awaitable<QELMResult<std::optional<QELMOAuthToken>>> exchange_op(State s, std::string provider_id,
                                                                       std::string code, std::string redirect_uri) {
  // Captures `code` and `redirect_uri` by reference. They live in this coroutine's frame, which is
  // why token_op is awaited here: the frame has to last until the form has been built.
  auto form = [&](const Endpoint& ep) {
    return form_body({{"grant_type", "authorization_code"},
                      {"code", code},
                      {"redirect_uri", redirect_uri},
                      {"client_id", ep.client_id},
                      {"client_secret", ep.client_secret}});
  };
  auto op = token_op(std::move(s), std::move(provider_id), "token exchange", form);
  co_return co_await std::move(op);
}

asio::awaitable<QELMResult<std::optional<QELMOAuthToken>>> refresh_op(State s, std::string provider_id,
                                                                      std::string refresh_token) {
  // `refresh_token` is captured by reference under the same rule as in exchange_op. It is not
  // carried into the result: if the reply names no new one, the returned refresh_token is empty.
  auto form = [&](const Endpoint& ep) {
    return form_body({{"grant_type", "refresh_token"},
                      {"refresh_token", refresh_token},
                      {"client_id", ep.client_id},
                      {"client_secret", ep.client_secret}});
  };
  auto op = token_op(std::move(s), std::move(provider_id), "token refresh", form);
  co_return co_await std::move(op);
}

asio::awaitable<QELMResult<std::optional<QELMOAuthUserInfo>>> user_info_op(State s, std::string provider_id,
                                                                           std::string access_token) {
  auto ep = co_await endpoint(s, provider_id, EndpointOf::UserInfo);
  if (!ep) co_return std::optional<QELMOAuthUserInfo>{};
  // The access token travels in the header alone; the client credentials copied into the endpoint
  // are not sent here.
  HttpRequest request{.method = "GET",
                      .url = std::move(ep->url),
                      .headers = {{"Accept", "*/*"}, {"Authorization", "Bearer " + access_token}}};
  auto reply = co_await send(s->options, request);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!is_success(reply->status)) {
    s->warn(refusal_warning(provider_id, "user information", *reply));
    co_return std::optional<QELMOAuthUserInfo>{};
  }
  // The provider field is filled with the id the caller asked with, not with anything from the
  // reply.
  auto info = user_info_from(reply->body, provider_id);
  if (!info) co_return fail(std::move(info.error()));
  co_return std::optional<QELMOAuthUserInfo>(std::move(*info));
}

asio::awaitable<QELMResult<bool>> revoke_op(State s, std::string provider_id, std::string access_token) {
  // Starts from the token URL, since the revocation address is derived from it.
  auto ep = co_await endpoint(s, provider_id, EndpointOf::Token);
  if (!ep) co_return false;
  HttpRequest request = form_post(
      revocation_url(ep->url),
      form_body({{"token", access_token}, {"client_id", ep->client_id}, {"client_secret", ep->client_secret}}));
  auto reply = co_await send(s->options, request);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!is_success(reply->status)) {
    s->warn(refusal_warning(provider_id, "token revocation", *reply));
    co_return false;
  }
  // The status alone decides; the body of a successful answer is not read.
  co_return true;
}

}  // namespace

QELMResult<std::string> new_oauth_state() {
  std::array<unsigned char, kStateBytes> bytes{};
  // RAND_bytes returns 1 on success only. Any other result must stop here, or the state would be
  // built from the zeroed buffer.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail(QELMError::other("Random source error: no state value could be drawn"));
  return base64url(bytes);
}

// Applies the form rules: letters, digits and "*-._" stay, a space becomes '+', and each other
// byte becomes '%' with two uppercase hex digits. The two UTF-8 bytes C3 A9 become "%C3%A9".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that the shift below gives 0 to 15; a negative char would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string build_auth_url(const QELMOAuthProvider& provider, std::string_view state) {
  // Scopes are joined by spaces and then encoded as one value, so the separators are encoded along
  // with the names.
  std::string scopes;
  for (std::size_t i = 0; i < provider.scopes.size(); ++i) {
    if (i) scopes += ' ';
    scopes += provider.scopes[i];
  }
  const std::string_view callback =
      provider.redirect_uri ? std::string_view(*provider.redirect_uri) : kOAuthDefaultCallbackUrl;
  std::string_view base = provider.auth_url;
  std::string_view fragment;
  // The query has to come before the fragment, so the fragment is cut off here and put back at the
  // end: "/auth?x=1#top" becomes "/auth?x=1&client_id=...#top".
  if (auto hash = base.find('#'); hash != std::string_view::npos) {
    fragment = base.substr(hash);
    base = base.substr(0, hash);
  }
  std::string url;
  // 64 covers the 58 characters of fixed text and separator; the factor 3 allows for each byte
  // turning into a percent sequence.
  url.reserve(base.size() + fragment.size() + 64 +
              3 * (provider.client_id.size() + callback.size() + scopes.size() + state.size()));
  url += base;
  // Adds '?' when there is no query yet, '&' after an existing one, and nothing when the base
  // already ends in either.
  if (base.find('?') == std::string_view::npos)
    url += '?';
  else if (!base.ends_with('?') && !base.ends_with('&'))
    url += '&';
  url += "client_id=";
  url += percent_encode(provider.client_id);
  url += "&redirect_uri=";
  url += percent_encode(callback);
  url += "&response_type=code&scope=";
  url += percent_encode(scopes);
  url += "&state=";
  url += percent_encode(state);
  url += fragment;
  return url;
}

std::string revocation_url(std::string_view token_url) {
  // Without a query or fragment the search gives npos, the largest value, and the minimum becomes
  // the full length. "/token?a=1" turns into "/token/revoke?a=1".
  const auto end = std::min(token_url.find_first_of("?#"), token_url.size());
  std::string url(token_url.substr(0, end));
  url += "/revoke";
  url += token_url.substr(end);
  return url;
}

QELMOAuthManager::QELMOAuthManager(std::shared_ptr<QELMCache> cache_backend, QELMOAuthManagerOptions options)
    : state_(std::make_shared<detail::OAuthManagerState>()) {
  // No lock is needed, as no other holder of the new state exists yet.
  state_->cache_backend = std::move(cache_backend);
  state_->options = std::move(options);
}

// Operations under way hold the state themselves and can finish after this. A moved-from manager
// has a null state_, so it may only be assigned to or destroyed.
QELMOAuthManager::~QELMOAuthManager() = default;
QELMOAuthManager::QELMOAuthManager(QELMOAuthManager&&) noexcept = default;
QELMOAuthManager& QELMOAuthManager::operator=(QELMOAuthManager&&) noexcept = default;

// This reference and the one from options() point into the shared state and must not be kept
// beyond its life.
const std::shared_ptr<QELMCache>& QELMOAuthManager::cache_backend() const { return state_->cache_backend; }
const QELMOAuthManagerOptions& QELMOAuthManager::options() const { return state_->options; }

// Like the other forwarding methods this is a plain function: the state and the arguments go into
// the coroutine's frame at the call, but the work starts only when the result is awaited.
asio::awaitable<QELMResult<void>> QELMOAuthManager::register_provider(QELMOAuthProvider provider) const {
  return register_op(state_, std::move(provider));
}
asio::awaitable<QELMResult<std::optional<QELMOAuthProvider>>> QELMOAuthManager::get_provider(
    std::string provider_id) const {
  return get_op(state_, std::move(provider_id));
}
asio::awaitable<QELMResult<std::vector<QELMOAuthProvider>>> QELMOAuthManager::list_providers() const {
  return list_op(state_);
}
asio::awaitable<QELMResult<bool>> QELMOAuthManager::enable_provider(std::string provider_id) const {
  return set_enabled_op(state_, std::move(provider_id), true);
}
asio::awaitable<QELMResult<bool>> QELMOAuthManager::disable_provider(std::string provider_id) const {
  return set_enabled_op(state_, std::move(provider_id), false);
}
asio::awaitable<QELMResult<std::optional<std::string>>> QELMOAuthManager::get_auth_url(std::string provider_id,
                                                                                       std::string state) const {
  return auth_url_op(state_, std::move(provider_id), std::move(state));
}
// Answers without waiting. An empty outer optional means the lock was not free at once; an empty
// inner one means the provider is unknown or disabled.
std::optional<QELMResult<std::optional<std::string>>> QELMOAuthManager::try_get_auth_url(std::string_view provider_id,
                                                                                         std::string_view state) const {
  if (!state_->lock.try_lock_shared()) return std::nullopt;
  // Releases the lock on leaving the scope, after the return value has been built from the
  // registry.
  struct Unlock {
    AsyncSharedMutex& m;
    ~Unlock() { m.unlock_shared(); }
  } unlock{state_->lock};
  return auth_url_locked(*state_, provider_id, state);
}
asio::awaitable<QELMResult<std::optional<QELMOAuthToken>>> QELMOAuthManager::exchange_code_for_token(
    std::string provider_id, std::string code, std::string redirect_uri) const {
  return exchange_op(state_, std::move(provider_id), std::move(code), std::move(redirect_uri));
}
asio::awaitable<QELMResult<std::optional<QELMOAuthToken>>> QELMOAuthManager::refresh_token(
    std::string provider_id, std::string refresh_token) const {
  return refresh_op(state_, std::move(provider_id), std::move(refresh_token));
}
asio::awaitable<QELMResult<std::optional<QELMOAuthUserInfo>>> QELMOAuthManager::get_user_info(
    std::string provider_id, std::string access_token) const {
  return user_info_op(state_, std::move(provider_id), std::move(access_token));
}
asio::awaitable<QELMResult<bool>> QELMOAuthManager::revoke_token(std::string provider_id,
                                                                 std::string access_token) const {
  return revoke_op(state_, std::move(provider_id), std::move(access_token));
}

}  // namespace qelm
