// The OAuth manager's registry and authorization URLs (nothing is sent).

#include "auth/oauth.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "core/runtime.hpp"

namespace qelm {
namespace {

// Runs the OAuth manager's provider registry and its authorization URLs against an in-memory
// backend, and checks the form_encode and revocation_url helpers. The manager's calls are
// coroutines, so each goes through run, which blocks until the result is there and fails the test
// if it is an error. A missing or disabled provider is no error: it shows as false or an empty
// optional inside a successful result. Each test registers provider records in managers of its
// own, so nothing carries over between tests.
template <class T>
T run(asio::awaitable<QELMResult<T>> op) {
  auto r = fresh_runtime_block_on(std::move(op));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}
// A void result has no value to hand back, so it can't use the template; overload resolution
// prefers this non-template on an equal match.
void run(asio::awaitable<QELMResult<void>> op) { EXPECT_TRUE(fresh_runtime_block_on(std::move(op)).has_value()); }

QELMOAuthManager new_manager() { return QELMOAuthManager(std::make_shared<QELMMemoryBackend>()); }

// Every field is filled and the provider is enabled, so a test changes only the field it is about.
QELMOAuthProvider provider(std::string id, std::string name = "Example") {
  return {.id = std::move(id),
          .name = std::move(name),
          .client_id = "client-1",
          .client_secret = "s3cret",
          .auth_url = "https://idp.example/authorize",
          .token_url = "https://idp.example/token",
          .user_info_url = "https://idp.example/userinfo",
          .scopes = {"openid"},
          .enabled = true,
          .redirect_uri = "https://app.example/cb"};
}

TEST(OAuthRegistry, StoresCopiesUnderExactIds) {
  auto m = new_manager();
  EXPECT_TRUE(run(m.list_providers()).empty());
  EXPECT_FALSE(run(m.get_provider("a")).has_value());
  EXPECT_FALSE(run(m.enable_provider("a")));
  EXPECT_FALSE(run(m.disable_provider("a")));

  run(m.register_provider(provider("a", "first")));
  run(m.register_provider(provider("a", "second")));  // replaces
  // Ids are compared byte for byte: case, a trailing space and the empty string each make an id of
  // their own. The five registrations thus leave four entries.
  run(m.register_provider(provider("A")));
  run(m.register_provider(provider("a ")));
  run(m.register_provider(provider("")));
  EXPECT_EQ(run(m.get_provider("a"))->name, "second");
  EXPECT_TRUE(run(m.get_provider("")).has_value());
  // A multiset, so that an "a" listed twice after its replacement would show up; a set would hide
  // it.
  std::multiset<std::string> ids;
  for (const auto& p : run(m.list_providers())) ids.insert(p.id);
  EXPECT_EQ(ids, (std::multiset<std::string>{"", "A", "a", "a "}));

  // Disabling (twice) keeps the provider listed; enabling brings it back.
  EXPECT_TRUE(run(m.disable_provider("a")));
  // The result tells whether the id is registered, not whether the flag changed.
  EXPECT_TRUE(run(m.disable_provider("a")));
  EXPECT_FALSE(run(m.get_provider("a"))->enabled);
  EXPECT_EQ(run(m.list_providers()).size(), 4u);
  EXPECT_TRUE(run(m.enable_provider("a")));
  EXPECT_TRUE(run(m.enable_provider("a")));
  EXPECT_TRUE(run(m.get_provider("a"))->enabled);
}

TEST(OAuthRegistry, EachManagerHasItsOwnBackendAndKeepsIt) {
  auto backend = std::make_shared<QELMMemoryBackend>();
  QELMOAuthManager a(backend);
  auto b = new_manager();
  EXPECT_EQ(a.cache_backend(), backend);
  EXPECT_NE(a.cache_backend(), b.cache_backend());
  run(a.register_provider(provider("x")));
  EXPECT_FALSE(run(b.get_provider("x")).has_value());
  // The move must hand the backend pointer over. If it copied it, the moved-from manager would
  // still hold the backend and the count below would be 3.
  QELMOAuthManager moved = std::move(a);
  EXPECT_TRUE(run(moved.get_provider("x")).has_value());
  EXPECT_EQ(backend.use_count(), 2);  // the test's and the manager's, nothing else holds it
}

TEST(OAuthAuthUrl, ExactBytes) {
  struct Case {
    std::string what;
    QELMOAuthProvider p;
    std::string state;
    std::string url;
  };
  // Builds a case's provider from the common one; the id stays "p" because the loop below asks for
  // that id.
  auto with = [](auto change) {
    auto p = provider("p");
    p.redirect_uri = "https://app/cb";
    change(p);
    return p;
  };
  // Whole URLs pin the parameter order as well as the escaping. Values are percent-encoded, with a
  // space as %20. An unset redirect URI gets the localhost default, while an empty one is kept as
  // empty. Parameters join an existing query with "&", otherwise they start with "?", and a
  // fragment moves behind them.
  const std::vector<Case> cases = {
      {"plain values", with([](auto&) {}), "xyz-1._~",
       "https://idp.example/authorize?client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb"
       "&response_type=code&scope=openid&state=xyz-1._~"},
      {"two scopes", with([](auto& p) {
         p.scopes = {"openid", "email"};
       }),
       "s",
       "https://idp.example/authorize?client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb"
       "&response_type=code&scope=openid%20email&state=s"},
      {"no scopes", with([](auto& p) { p.scopes = {}; }), "s",
       "https://idp.example/authorize?client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb"
       "&response_type=code&scope=&state=s"},
      {"state with reserved characters", with([](auto&) {}), "a b&=+/",
       "https://idp.example/authorize?client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb"
       "&response_type=code&scope=openid&state=a%20b%26%3D%2B%2F"},
      {"default callback", with([](auto& p) { p.redirect_uri.reset(); }), "s",
       "https://idp.example/authorize?client_id=client-1"
       "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback&response_type=code&scope=openid&state=s"},
      {"empty redirect uri", with([](auto& p) { p.redirect_uri = ""; }), "s",
       "https://idp.example/authorize?client_id=client-1&redirect_uri=&response_type=code&scope=openid&state=s"},
      {"non-ASCII", with([](auto& p) { p.client_id = "é"; }), "ü",
       "https://idp.example/authorize?client_id=%C3%A9&redirect_uri=https%3A%2F%2Fapp%2Fcb"
       "&response_type=code&scope=openid&state=%C3%BC"},
      {"query in auth_url", with([](auto& p) { p.auth_url = "https://idp/a?tenant=x"; }), "s",
       "https://idp/a?tenant=x&client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb"
       "&response_type=code&scope=openid&state=s"},
      {"query and fragment", with([](auto& p) { p.auth_url = "https://idp/a?t=x#frag"; }), "s",
       "https://idp/a?t=x&client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb"
       "&response_type=code&scope=openid&state=s#frag"},
      {"fragment only", with([](auto& p) { p.auth_url = "https://idp/a#frag"; }), "s",
       "https://idp/a?client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb&response_type=code&scope=openid"
       "&state=s#frag"},
      {"empty auth_url", with([](auto& p) { p.auth_url = ""; }), "s",
       "?client_id=client-1&redirect_uri=https%3A%2F%2Fapp%2Fcb&response_type=code&scope=openid&state=s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh manager for each case, since they all register the same id.
    auto m = new_manager();
    run(m.register_provider(c.p));
    EXPECT_EQ(run(m.get_auth_url("p", c.state)), c.url);
  }
}

TEST(OAuthAuthUrl, NoneForUnknownOrDisabledProviders) {
  auto m = new_manager();
  run(m.register_provider(provider("github")));
  EXPECT_FALSE(run(m.get_auth_url("GitHub", "s")).has_value());
  EXPECT_FALSE(run(m.get_auth_url("nope", "s")).has_value());
  run(m.disable_provider("github"));
  EXPECT_FALSE(run(m.get_auth_url("github", "s")).has_value());
  run(m.enable_provider("github"));
  EXPECT_TRUE(run(m.get_auth_url("github", "s")).has_value());

  // Without a runtime, while no registration holds the registry: the same answers.
  auto now = [&](std::string_view id, std::string_view state) { return m.try_get_auth_url(id, state).value().value(); };
  EXPECT_EQ(now("github", "s"), run(m.get_auth_url("github", "s")));
  EXPECT_EQ(now("GitHub", "s"), std::nullopt);
  // An empty state is replaced by 43 generated characters where "s" takes one, hence 43 - 1 = 42
  // more.
  EXPECT_EQ(now("github", "")->size(), now("github", "s")->size() + 42);
  run(m.disable_provider("github"));
  EXPECT_EQ(now("github", "s"), std::nullopt);
}

TEST(OAuthAuthUrl, EmptyStateIsReplacedByAFreshOne) {
  auto m = new_manager();
  run(m.register_provider(provider("p")));
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto url = *run(m.get_auth_url("p", ""));
    auto at = url.find("&state=");
    // Must stop here on a miss: npos + 7 wraps around to 6, and substr would cut out an unrelated
    // part.
    ASSERT_NE(at, std::string::npos);
    // Skips the 7 characters of "&state=". The state is the last parameter and this auth_url has
    // no fragment, so the rest is all state.
    auto state = url.substr(at + 7);
    // 43 is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character, rounded up.
    ASSERT_EQ(state.size(), 43u) << state;
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << state;
    seen.insert(state);
  }
  // The set drops repeats, so 20 entries mean that no state came twice.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_TRUE(run(m.get_auth_url("p", "given"))->ends_with("&state=given"));
}

TEST(OAuthForms, EncodeAsTheUrlStandardSays) {
  // Form rules differ from the URLs above: a space becomes "+" and "~" is escaped, while "*"
  // stays.
  EXPECT_EQ(form_encode("a b&c=d*-._~+/é"), "a+b%26c%3Dd*-._%7E%2B%2F%C3%A9");
  // The explicit length keeps the NUL; built from the bare literal, the string would be empty.
  EXPECT_EQ(form_encode(std::string("\0\n", 2)), "%00%0A");
  EXPECT_EQ(revocation_url("https://idp/token"), "https://idp/token/revoke");
  EXPECT_EQ(revocation_url("https://idp/token/"), "https://idp/token//revoke");
  // The suffix goes at the end of the path, ahead of query and fragment. A trailing slash is not
  // merged, hence the double one above.
  EXPECT_EQ(revocation_url("https://idp/token?v=2#f"), "https://idp/token/revoke?v=2#f");
  EXPECT_EQ(revocation_url(""), "/revoke");
}

}  // namespace
}  // namespace qelm
