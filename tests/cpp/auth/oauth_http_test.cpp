// The OAuth manager's token, user-information and revocation requests
// against a loopback stand-in provider.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/oauth.hpp"
#include "cache/backends/memory_backend.hpp"
#include "core/runtime.hpp"
#include "support/http_standin.hpp"
#include "support/strict_http.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::HttpStandin;
using test::StandinReply;
using test::StandinRequest;

// Holds '&' and a space so that form encoding has to change it, to s3cr%26t+val; a search for the
// secret in a message therefore needs both spellings.
constexpr std::string_view kSecret = "s3cr&t val";
constexpr std::string_view kJson = R"({"access_token":"at-1"})";

// Runs one operation to its end and returns its result, so the tests read as plain blocking calls
// and may be made from several threads.
template <class T>
QELMResult<T> run(asio::awaitable<QELMResult<T>> op) {
  return fresh_runtime_block_on(std::move(op));
}

// Besides returning the text it requires the failure to be an ExternalError. On an unexpected
// success it records a test failure and returns an empty text, so callers need no check before
// using it.
template <class T>
std::string error_text(const QELMResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_EQ(r.error().kind(), QELMErrorKind::ExternalError);
  return r.error().message();
}

StandinReply json(unsigned status, std::string body) {
  return {StandinReply::Kind::Answer, status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// A manager with one provider "p" whose endpoints are on `server`; its
// warnings are kept.
struct Provider {
  explicit Provider(const HttpStandin& server, QELMOAuthManagerOptions options = {})
      : manager(std::make_shared<QELMMemoryBackend>(), with_sink(std::move(options))) {
    register_provider(server.url("/token"), server.url("/userinfo"));
  }

  // Tests call this again with the same id "p" to move the provider to other urls or to disable
  // it. It is a separate void function because ASSERT_TRUE cannot be used in a constructor.
  void register_provider(std::string token_url, std::string user_info_url, bool enabled = true) {
    // redirect_uri deliberately differs from the address exchange() passes, so the expected form
    // body shows which of the two is sent: the one given to the call.
    QELMOAuthProvider p{.id = "p",
                        .name = "Stand-in",
                        .client_id = "client 1",
                        .client_secret = std::string(kSecret),
                        .auth_url = "https://idp/authorize",
                        .token_url = std::move(token_url),
                        .user_info_url = std::move(user_info_url),
                        .scopes = {"openid"},
                        .enabled = enabled,
                        .redirect_uri = "https://provider-own/cb"};
    ASSERT_TRUE(run(manager.register_provider(std::move(p))).has_value());
  }

  QELMResult<std::optional<QELMOAuthToken>> exchange(std::string code = "c0de") const {
    return run(manager.exchange_code_for_token("p", std::move(code), "https://app/cb?x=1"));
  }
  QELMResult<std::optional<QELMOAuthUserInfo>> user_info(std::string token = "at-1") const {
    return run(manager.get_user_info("p", std::move(token)));
  }

  std::vector<std::string> warnings() const {
    // Returns a copy made under the lock, since the callback may add lines from another thread.
    std::lock_guard lock(sink->mutex);
    return sink->lines;
  }

  struct Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // Has to stay above `manager`: with_sink copies this pointer into the callback while `manager`
  // is being constructed, and members are initialised in declaration order.
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  QELMOAuthManager manager;

 private:
  QELMOAuthManagerOptions with_sink(QELMOAuthManagerOptions o) {
    // Captures the shared pointer and not `this`, so the sink stays alive for as long as a copy of
    // the callback does.
    o.on_warning = [s = sink](const ErrorText& line) {
      std::lock_guard lock(s->mutex);
      s->lines.push_back(line.str());
    };
    return o;
  }
};

// A port on 127.0.0.1 that refuses connections.
class ClosedPort {
 public:
  ClosedPort() {
    // The socket is bound but never put into the listening state, so connections are refused, and
    // keeping it open until the destructor stops the port from being handed to someone else in the
    // meantime.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the system choose a free one; getsockname then reads
    // back its number.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(OAuthTokenRequests, PostTheFormsByteForByte) {
  HttpStandin server;
  server.on("/token", json(200, std::string(kJson)));
  Provider p(server);
  // The code holds a space and an '&', which must arrive as "c+0%26de"; unescaped, the '&' would
  // end the field early.
  ASSERT_TRUE(p.exchange("c 0&de").has_value());
  ASSERT_TRUE(run(p.manager.refresh_token("p", "r+t/1")).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            "grant_type=authorization_code&code=c+0%26de&redirect_uri=https%3A%2F%2Fapp%2Fcb%3Fx%3D1"
            "&client_id=client+1&client_secret=s3cr%26t+val");
  // A literal plus has to be sent as %2B, because a bare '+' in a form stands for a space.
  EXPECT_EQ(reqs[1].body,
            "grant_type=refresh_token&refresh_token=r%2Bt%2F1&client_id=client+1&client_secret=s3cr%26t+val");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/token");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // The client's id and secret travel in the form alone, not in a header as well.
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
}

TEST(OAuthTokenRequests, MapTheReply) {
  struct Case {
    std::string body;
    std::optional<QELMOAuthToken> token;  // nothing: the error below
    std::string error = {};
  };
  // Fixes the access token at "at", so each row spells out just the fields that vary.
  auto t = [](std::string type, std::optional<std::string> refresh, std::optional<std::string> scope,
              std::optional<std::int64_t> expires) {
    return QELMOAuthToken{"at", std::move(type), std::move(refresh), std::move(scope), expires};
  };
  // Used where valid JSON has no access_token string: the member is absent, a number or null, or
  // the reply is no object at all. An empty string does count as a token.
  const std::string missing = "External error: Missing access_token";
  // A token_type that is absent, null or no string falls back to "Bearer", but an empty one is
  // kept. expires_in is taken only as an integer that fits 64 signed bits: 9223372036854775807 is
  // kept, one more gives nothing, and so do 3600.0 and "3600". Such misfits never fail the
  // exchange. The last rows go past the limits of 1048576 bytes and, with 129 brackets, of nesting
  // depth.
  const std::vector<Case> cases = {
      {R"({"access_token":"at"})", t("Bearer", {}, {}, {})},
      {R"( {"access_token":"at","token_type":"mac","refresh_token":"rt","scope":"a b","expires_in":3600,
           "id_token":{"x":[1,2]}} )",
       t("mac", "rt", "a b", 3600)},
      {R"({"access_token":"at","token_type":null})", t("Bearer", {}, {}, {})},
      {R"({"access_token":"at","token_type":5})", t("Bearer", {}, {}, {})},
      {R"({"access_token":"at","token_type":""})", t("", {}, {}, {})},
      {R"({"access_token":"at","expires_in":-5})", t("Bearer", {}, {}, -5)},
      {R"({"access_token":"at","expires_in":3600.0})", t("Bearer", {}, {}, {})},
      {R"({"access_token":"at","expires_in":"3600"})", t("Bearer", {}, {}, {})},
      {R"({"access_token":"at","expires_in":null})", t("Bearer", {}, {}, {})},
      {R"({"access_token":"at","expires_in":9223372036854775807})", t("Bearer", {}, {}, INT64_MAX)},
      {R"({"access_token":"at","expires_in":9223372036854775808})", t("Bearer", {}, {}, {})},
      {R"({"access_token":"at","expires_in":-9223372036854775808})", t("Bearer", {}, {}, INT64_MIN)},
      {R"({"access_token":""})", QELMOAuthToken{"", "Bearer", {}, {}, {}}},
      {R"({"access_token":5})", {}, missing},
      {R"({"access_token":null})", {}, missing},
      {R"({"token_type":"bearer"})", {}, missing},
      {R"(["access_token"])", {}, missing},
      {R"("at")", {}, missing},
      {"", {}, "External error: error decoding response body: EOF while parsing a value"},
      {"not json", {}, "External error: error decoding response body: expected"},
      {R"({"access_token":"at"} x)", {}, "External error: error decoding response body: trailing characters"},
      {R"({"access_token":5,)", {}, "External error: error decoding response body: "},
      {std::string(129, '[') + std::string(129, ']'),
       {},
       "External error: error decoding response body: recursion limit exceeded"},
      {R"({"access_token":")" + std::string(kOAuthMaxReplyBytes, 'a') + R"("})",
       {},
       "External error: error decoding response body: response body exceeds 1048576 bytes"},
  };
  HttpStandin server;
  Provider p(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // Replaces the reply for the same path, so one server and one provider serve all rows.
    server.on("/token", json(200, c.body));
    auto r = p.exchange();
    if (c.token) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      const auto& got = **r;
      EXPECT_EQ(got.access_token, c.token->access_token);
      EXPECT_EQ(got.token_type, c.token->token_type);
      EXPECT_EQ(got.refresh_token, c.token->refresh_token);
      EXPECT_EQ(got.scope, c.token->scope);
      EXPECT_EQ(got.expires_in, c.token->expires_in);
    } else {
      // Compares the beginning only, since several rows give just the first words of the parser's
      // message.
      EXPECT_TRUE(error_text(r).starts_with(c.error)) << error_text(r);
    }
  }
}

TEST(OAuthTokenRequests, NothingForUnknownOrDisabledProvidersOrRefusals) {
  HttpStandin server;
  Provider p(server);
  // Ids are matched with their letter case, so "P" is unknown. An unknown or disabled provider is
  // an empty value and not an error.
  EXPECT_FALSE(run(p.manager.exchange_code_for_token("P", "c", "r")).value().has_value());
  p.register_provider(server.url("/token"), server.url("/userinfo"), false);
  EXPECT_FALSE(p.exchange()->has_value());
  EXPECT_FALSE(run(p.manager.refresh_token("p", "r"))->has_value());
  EXPECT_FALSE(p.user_info()->has_value());
  EXPECT_FALSE(*run(p.manager.revoke_token("p", "t")));
  // The provider is looked up before the network is touched: not even a connection was opened for
  // the calls above.
  EXPECT_EQ(server.connections(), 0u);

  // Refusals: nothing, and a warning naming the provider, the status and the
  // OAuth error code, never a secret.
  p.register_provider(server.url("/token"), server.url("/userinfo"));
  // The description repeats pieces of the code and the secret; the expected warning takes over the
  // short error code and leaves the description out.
  server.on("/token", json(400, R"({"error":"invalid_grant","error_description":"code c0de s3cr"})"));
  EXPECT_FALSE(p.exchange()->has_value());
  // The status decides, not the body: a 401 yields nothing even though an access token is in it.
  server.on("/token", json(401, R"({"access_token":"at"})"));
  EXPECT_FALSE(run(p.manager.refresh_token("p", "r"))->has_value());
  server.on("/token", StandinReply::text(500, "<html>oops</html>"));
  EXPECT_FALSE(p.exchange()->has_value());
  // An error code with a line feed in it is dropped, which is why the last expected warning ends
  // at the status and stays on one line.
  server.on("/token", json(400, R"({"error":"bad\ncode"})"));
  EXPECT_FALSE(p.exchange()->has_value());
  EXPECT_EQ(p.warnings(), (std::vector<std::string>{
                              "OAuth provider 'p': token exchange answered HTTP 400 (error invalid_grant)",
                              "OAuth provider 'p': token refresh answered HTTP 401",
                              "OAuth provider 'p': token exchange answered HTTP 500",
                              "OAuth provider 'p': token exchange answered HTTP 400",
                          }));
}

TEST(OAuthUserInfo, GetsWithTheBearerTokenAndMapsTheReply) {
  struct Case {
    std::string body;
    std::optional<QELMOAuthUserInfo> info;
    std::string error = {};
  };
  const std::string no_id = "External error: Missing user id";
  const std::string no_email = "External error: Missing email";
  // Id and email must be strings, though empty ones pass; a name or avatar of another type is left
  // out without an error. A reply that lacks both, such as a bare string, is reported for its id,
  // so that is tested first.
  const std::vector<Case> cases = {
      {R"({"id":"u1","email":"u@x","name":"U One","avatar_url":"https://a/u.png","login":"u"})",
       QELMOAuthUserInfo{"u1", "u@x", "U One", "https://a/u.png", "p"}},
      {R"({"id":"","email":"","name":5})", QELMOAuthUserInfo{"", "", {}, {}, "p"}},
      {R"({"id":"u","email":"e","name":null,"avatar_url":["x"]})", QELMOAuthUserInfo{"u", "e", {}, {}, "p"}},
      {R"({"id":42,"email":"u@x"})", {}, no_id},
      {R"({"email":"u@x"})", {}, no_id},
      {R"([{"id":"u1","email":"u@x"}])", {}, no_id},
      {R"("u1")", {}, no_id},
      {R"({"id":"u1","email":null})", {}, no_email},
      {R"({"id":"u1"})", {}, no_email},
      {"", {}, "External error: error decoding response body: "},
      {"<html>", {}, "External error: error decoding response body: "},
  };
  HttpStandin server;
  Provider p(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.on("/userinfo", json(200, c.body));
    auto r = p.user_info();
    if (c.info) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->id, c.info->id);
      EXPECT_EQ((*r)->email, c.info->email);
      EXPECT_EQ((*r)->name, c.info->name);
      EXPECT_EQ((*r)->avatar_url, c.info->avatar_url);
      EXPECT_EQ((*r)->provider, "p");
    } else {
      EXPECT_TRUE(error_text(r).starts_with(c.error)) << error_text(r);
    }
  }
  server.on("/userinfo", json(200, R"({"id":"u","email":"e"})"));
  auto empty = p.user_info("");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  auto reqs = server.requests();
  // One request for each row, bad replies included, plus the one with the empty token: nothing is
  // repeated after a failure and nothing is held back.
  ASSERT_EQ(reqs.size(), cases.size() + 1);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/userinfo");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer");  // "Bearer " as the stand-in trims it

  // The body would be a complete answer under status 200, so it is the status that empties the
  // result.
  for (unsigned status : {401u, 404u, 500u}) {
    server.on("/userinfo", json(status, R"({"id":"u1","email":"u@x"})"));
    EXPECT_FALSE(p.user_info()->has_value());
  }
  EXPECT_EQ(p.warnings().back(), "OAuth provider 'p': user information answered HTTP 500");
}

TEST(OAuthUserInfo, ATokenWithAControlByteIsNeverSent) {
  HttpStandin server;
  server.on("/userinfo", json(200, R"({"id":"u","email":"e"})"));
  Provider p(server);
  // The explicit length 3 keeps the zero byte and what follows it; built from the plain literal,
  // the string would end after "a". A line feed inside a header value would start a new header
  // line, so such tokens are stopped first.
  for (const std::string& token :
       std::vector<std::string>{"at\nX-Injected: 1", "at\r", std::string("a\0t", 3), "a\x7ft"}) {
    auto text = error_text(p.user_info(token));
    EXPECT_TRUE(text.starts_with("External error: builder error")) << text;
    EXPECT_EQ(text.find("Injected"), std::string::npos) << text;
  }
  // The refusal comes while the request is being built, before any connection is made.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(p.user_info("a\tb").has_value());  // a tab is allowed in a header value
}

TEST(OAuthRevocation, PostsToTheRevokeUrl) {
  HttpStandin server;
  Provider p(server);
  // The revocation address is derived from the token url: "/revoke" is added to the end of the
  // path and the query stays behind it, so /oauth/token?v=2 becomes /oauth/token/revoke?v=2.
  p.register_provider(server.url("/oauth/token?v=2"), "");
  struct Case {
    unsigned status;
    bool accepted;
  };
  for (auto [status, accepted] : {Case{200, true}, Case{204, true}, Case{400, false}, Case{503, false}}) {
    // The body says the token was not revoked, yet a 200 counts as accepted: only the status is
    // looked at. A 204 has no body by definition.
    server.on("/oauth/token/revoke?v=2", StandinReply::text(status, status == 204 ? "" : "{\"revoked\":false}"));
    // The line feed that is refused in a bearer header is fine here, because form encoding turns
    // it into %0A.
    auto r = run(p.manager.revoke_token("p", "a t&1\n"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, accepted) << status;
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/oauth/token/revoke?v=2");
  EXPECT_EQ(reqs[0].body, "token=a+t%261%0A&client_id=client+1&client_secret=s3cr%26t+val");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_EQ(p.warnings().back(), "OAuth provider 'p': token revocation answered HTTP 503");

  // With no token url there is no revocation address to build, and the call fails instead of
  // answering false.
  p.register_provider("", "");
  EXPECT_TRUE(error_text(run(p.manager.revoke_token("p", "t"))).starts_with("External error: builder error"));
}

// A reply cut inside its head, or framed in two ways, is no answer: a
// token is neither revoked nor taken from it.
TEST(OAuthTransport, RepliesCutOrFramedTwiceAreFailures) {
  HttpStandin server;
  Provider p(server);
  const std::string token = std::string(kJson);
  const std::string length = std::to_string(token.size());
  struct Case {
    std::string name, reply, cause;
  };
  const std::string cut = "connection closed before the end of the response head";
  const std::string two_lengths = "invalid Content-Length in the response";
  // The first two rows already carry a 2xx status line, which would pass as a successful
  // revocation if the rest of the head were not required. The two lengths come in both orders, so
  // neither the first nor the last value may simply win.
  const std::vector<Case> cases = {
      {"cut after the status line", "HTTP/1.1 200 OK\r\n", cut},
      {"cut inside a header", "HTTP/1.1 204 No Content\r\nContent-Ty", cut},
      {"cut redirect", "HTTP/1.1 302 Found\r\nLocation: /token\r\n", cut},
      {"short length first", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: " + length + "\r\n\r\n" + token,
       two_lengths},
      {"long length first", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nContent-Length: 5\r\n\r\n" + token,
       two_lengths},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/token", StandinReply::raw(c.reply));
    server.on("/token/revoke", StandinReply::raw(c.reply));
    auto before = server.requests().size();
    EXPECT_EQ(error_text(run(p.manager.revoke_token("p", "t"))),
              "External error: error sending request for url (" + server.url("/token/revoke") + "): " + c.cause);
    EXPECT_EQ(error_text(p.exchange()),
              "External error: error sending request for url (" + server.url("/token") + "): " + c.cause);
    // One request for the revocation and one for the exchange: a broken reply is not tried again.
    EXPECT_EQ(server.requests().size(), before + 2);
  }
}

TEST(OAuthTransport, FailuresAreExternalErrorsWithoutSecrets) {
  // `other` listens on a port of its own, which makes it a different origin even though the host
  // is the same.
  HttpStandin server, other;
  ClosedPort closed;
  other.on("/token", json(200, std::string(kJson)));
  // Redirects to itself without end, so the exchange succeeds or stops only by the client's own
  // limit.
  server.on("/loop", StandinReply::redirect(302, "/loop"));
  server.on("/away", StandinReply::redirect(307, other.url("/token")));
  server.on("/hop", StandinReply::redirect(307, "/token"));
  server.on("/token", json(200, std::string(kJson)));
  Provider p(server);
  struct Case {
    std::string token_url;
    std::string error;  // empty: succeeds
  };
  // Plain http is accepted for loopback hosts alone, and the whole host is compared:
  // 127.0.0.1.example merely starts like the loopback address and is refused. The redirect that
  // stays on `server` is followed and the one to `other` is not. An empty error marks the rows
  // that succeed.
  const std::vector<Case> cases = {
      {closed.url("/token"), "External error: error sending request for url (" + closed.url("/token") + "): "},
      {"not a url", "External error: builder error"},
      {"/token", "External error: builder error"},
      {server.url("/loop"), "External error: error following redirect for url (" + server.url("/loop") + ")"},
      {server.url("/away"), "External error: error following redirect for url (" + server.url("/away") + ")"},
      {"http://idp.example/token",
       "External error: builder error for url (http://idp.example/token): https is required for a non-loopback host"},
      {"http://127.0.0.1.example/token", "External error: builder error"},
      {server.url("/hop"), ""},
      {"http://localhost:" + std::to_string(server.port()) + "/token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_url);
    p.register_provider(c.token_url, "");
    auto r = p.exchange("c0de-secret");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().message());
      continue;
    }
    auto text = error_text(r);
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    // The secret is searched for as it is and in its form-encoded spelling, since a message
    // quoting the request body would hold the latter.
    for (std::string_view secret : {std::string_view("c0de-secret"), kSecret, std::string_view("s3cr%26t")})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The redirect was refused before anything was sent, so the form with its client secret never
  // reached the other origin.
  EXPECT_EQ(other.requests().size(), 0u);
  // The 307 within the origin kept the method and the form.
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The last request belongs to the localhost row, so the one before it is the second half of the
  // /hop row, after its redirect.
  EXPECT_EQ(reqs[reqs.size() - 2].target, "/token");
  EXPECT_EQ(reqs[reqs.size() - 2].method, "POST");
  EXPECT_TRUE(reqs[reqs.size() - 2].body.starts_with("grant_type=authorization_code&code=c0de-secret&"));
}

TEST(OAuthTransport, VerifiesTheProviderCertificate) {
  HttpStandin server(HttpStandin::Scheme::Https);
  server.on("/token", json(200, std::string(kJson)));
  server.on("/userinfo", json(200, R"({"id":"u","email":"e"})"));
  Provider system_store(server);
  auto text = error_text(system_store.exchange());
  EXPECT_TRUE(text.starts_with("External error: error sending request for url (" + server.url("/token") + "): "))
      << text;
  // The connection fails during the TLS handshake, so the form with the secret was never sent.
  EXPECT_EQ(server.requests().size(), 0u);

  // The same server and the same request now succeed; the CA file is the only difference.
  Provider trusted(server, {.ca_file = server.ca_file()});
  auto token = trusted.exchange();
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ((*token)->access_token, "at-1");
  EXPECT_TRUE(trusted.user_info()->has_value());

  // A redirect down to plain http leaves the origin: not followed.
  HttpStandin plain;
  plain.on("/userinfo", json(200, R"({"id":"u","email":"e"})"));
  server.on("/down", StandinReply::redirect(302, plain.url("/userinfo")));
  trusted.register_provider(server.url("/token"), server.url("/down"));
  text = error_text(trusted.user_info());
  EXPECT_EQ(text, "External error: error following redirect for url (" + server.url("/down") + ")");
  EXPECT_EQ(plain.connections(), 0u);
}

// A head past the HTTP client's bound, wherever it crosses, and the call's
// one deadline across redirects: one text each, naming what had arrived.
TEST(OAuthTransport, AHeadPastItsBoundAndTheDeadlineAcrossRedirects) {
  HttpStandin server;
  // Three neighbouring sizes move the point where the bound is crossed by one byte at a time, and
  // each has to end in the same text.
  for (std::size_t head : {307'201u, 307'202u, 307'203u}) {
    SCOPED_TRACE(head);
    server.on("/token", StandinReply::raw(test::reply_with_head_of(head)));
    Provider p(server);
    EXPECT_EQ(error_text(p.exchange()),
              "External error: error sending request for url (" + server.url("/token") + "): response header too long");
  }
  server.on("/hop1", StandinReply::redirect(307, "/hop2"));
  server.on("/hop2", StandinReply::redirect(307, "/slow"));
  server.on("/slow", StandinReply::silence());
  // One second covers the whole chain from /hop1 over /hop2 to /slow. The message names the url
  // reached last and counts the 2 redirects before it.
  Provider p(server, {.total_timeout = 1s});
  p.register_provider(server.url("/hop1"), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(p.exchange()), "External error: error sending request for url (" + server.url("/slow") +
                                          "): the deadline of 1 s for the whole exchange passed, after 2 redirects, "
                                          "before any whole line of the reply");
  // Makes sure the call really waited for its deadline and did not fail early for another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST(OAuthTransport, ASlowProviderIsCutAndHoldsNoRegistration) {
  EXPECT_EQ(QELMOAuthManagerOptions{}.total_timeout, 30s);  // a call's time in all, unless set
  // Cut at its deadline.
  {
    HttpStandin server;
    server.on("/token", StandinReply::silence());
    Provider p(server, {.total_timeout = 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto text = error_text(p.exchange());
    EXPECT_TRUE(text.starts_with("External error: error sending request for url (" + server.url("/token") + "): "))
        << text;
    const auto took = std::chrono::steady_clock::now() - start;
    // Slightly less than the 300 ms allowed, which leaves room for timer inaccuracy; the upper
    // limit is wide so that a busy machine does not fail the test.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10 * 300ms);  // an exchange without its deadline never ends
  }
  // While an exchange waits (its deadline far past the work), another thread
  // registers and disables providers; the provider then goes away.
  auto server = std::make_unique<HttpStandin>();
  server->on("/token", StandinReply::silence());
  // Kept now because the final comparison needs the url after the server is gone.
  const std::string token_url = server->url("/token");
  Provider p(*server, {.total_timeout = 60s});
  std::atomic<bool> exchange_done{false};
  auto slow = std::async(std::launch::async, [&] {
    auto r = p.exchange();
    // Set before the result is returned, so the check further down sees whether the exchange ended
    // early.
    exchange_done = true;
    return r;
  });
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       server->requests().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  // Joined at once: if the waiting exchange blocked registration, this thread would finish only
  // after the exchange had ended, and the flag checked next would be true.
  std::thread([&] {
    QELMOAuthProvider q{.id = "q", .enabled = true};
    EXPECT_TRUE(run(p.manager.register_provider(std::move(q))).has_value());
    EXPECT_TRUE(run(p.manager.disable_provider("p")).value());
  }).join();
  EXPECT_FALSE(exchange_done.load());
  // With a deadline of 60 seconds still running, this is what ends the exchange. Until then it
  // went on, although its provider had been disabled in the meantime.
  server.reset();  // closes the exchange's connection
  auto text = error_text(slow.get());
  EXPECT_TRUE(text.starts_with("External error: error sending request for url (" + token_url + "): ")) << text;
  // The provider registered during the wait is still there after the exchange has failed.
  EXPECT_TRUE(run(p.manager.get_provider("q"))->has_value());
}

}  // namespace
}  // namespace qelm
