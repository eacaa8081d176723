/*
 * Runs HttpClient against local peers and compares the status, body, headers and error text it
 * returns with what each peer was told to send. Most tests set up a peer, build a client from the
 * options under test, send a request, then check both the result and the requests the peer
 * recorded. HttpStandin is given its answers by path, while RawHttpPeer and DripPeer are given
 * them by connection, which lets a test choose the exact bytes, their timing and the connection
 * that carries them. Proxy and certificate variables belong to the whole process, so tests change
 * them through ScopedEnv, which restores them on scope exit.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "support/http_standin.hpp"
#include "support/strict_http.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ConnectProxy;
using test::HttpStandin;
using test::PeerConnection;
using test::RawHttpPeer;
using test::StandinReply;
using Clock = std::chrono::steady_clock;

// Gives the text of a failed result and checks its kind on the way. A result that succeeded is
// recorded as a test failure and gives an empty string, so the error is read only when there is
// one and the caller can go on comparing.
std::string error_text(const QELMResult<HttpResponse>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_EQ(r.error().kind(), QELMErrorKind::HttpClientError);
  return r.error().text();
}

// rfind from position 0 can match only at the very start, so a mismatch does not scan the rest of
// the string.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A TCP socket on 127.0.0.1 that is bound, so its port stays ours, but not
// listening (connect: refused), or listening with a full accept queue
// (connect: no answer).
class RawSocket {
 public:
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back for url(). Without full_backlog the constructor stops there: a port that is bound but not
  // listening refuses each connect at once. With it, listen takes the smallest queue and the
  // fillers occupy it, since nothing here calls accept.
  explicit RawSocket(bool full_backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!full_backlog) return;
    listen(fd_, 0);
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      // Non-blocking, because a connect that finds the queue full would otherwise hold this
      // constructor until the kernel gave up.
      fcntl(c, F_SETFL, O_NONBLOCK);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // The connects above return before their handshakes are done; the pause lets them settle, so
    // the queue is full when the test's own client arrives.
    std::this_thread::sleep_for(20ms);
  }
  ~RawSocket() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  HttpStandin server;
  server.on("/submit?x=1", {StandinReply::Kind::Answer, 201, {{"X-Reply", "yes"}}, "created"});
  auto r = HttpClient().send({.method = "POST",
                              .url = server.url("/submit?x=1"),
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Tab", "a\tb"}},
                              .body = "a=1&b=2"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  // The server sent the name as X-Reply, so the lookup in the reply does not depend on the case of
  // the name.
  EXPECT_EQ(r->header("x-reply"), "yes");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/submit?x=1");
  EXPECT_EQ(seen[0].body, "a=1&b=2");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // A tab is the one control character a header value may hold; RefusesBadRequestsBeforeSending
  // has CR, LF, NUL and DEL, which are refused.
  EXPECT_EQ(seen[0].header("X-Tab"), "a\tb");
  // The request set no Accept field, so this one was added on the client's side.
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
}

TEST(HttpClient, FollowsRedirectsWithinTheOrigin) {
  struct Case {
    unsigned status;
    std::string method, location, method_after;
    bool body_kept;
  };
  HttpStandin server;
  // The rows pair each status with the method and body expected after it. 302 turns a POST into a
  // GET and 303 does so even for a PUT, both without the body; 301 leaves a PUT alone, and 307 and
  // 308 keep method and body. The Location forms vary as well: an absolute path, a full URL, and
  // the relative "to", which resolves against /from to /to.
  const std::vector<Case> cases = {
      {302, "POST", "/to", "GET", false},
      {301, "PUT", "to", "PUT", true},
      {303, "PUT", server.url("/to"), "GET", false},
      {307, "POST", "/to", "POST", true},
      {308, "PUT", "/to", "PUT", true},
  };
  server.on("/to", StandinReply::text(200, "arrived"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    server.on("/from", StandinReply::redirect(c.status, c.location));
    // The server's record of requests runs on across the rows, so each row counts from here: one
    // request for /from and one for /to.
    auto before = server.requests().size();
    auto r = HttpClient().send({.method = c.method, .url = server.url("/from"), .body = "payload"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "arrived");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().target, "/to");
    EXPECT_EQ(seen.back().method, c.method_after);
    EXPECT_EQ(seen.back().body, c.body_kept ? "payload" : "");
  }
}

TEST(HttpClient, ReturnsRedirectsItDoesNotFollow) {
  HttpStandin server, other;
  other.on("/", StandinReply::text(200, "elsewhere"));
  // The other server differs in its port, and that is enough to make it another origin. The client
  // hands the 302 back to the caller instead of failing, so the caller can read the Location and
  // decide.
  server.on("/away", StandinReply::redirect(302, other.url("/")));
  server.on("/here", StandinReply::redirect(302, "/"));

  auto cross = HttpClient().send({.url = server.url("/away")});
  ASSERT_TRUE(cross) << cross.error().text();
  EXPECT_EQ(cross->status, 302);
  EXPECT_EQ(cross->header("Location"), other.url("/"));
  // Not even a connection was opened: the client judges the Location before it reaches out.
  EXPECT_EQ(other.connections(), 0u);

  auto none = HttpClient({.redirects = HttpRedirects::None}).send({.url = server.url("/here")});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->status, 302);
  // One request for /away and one for /here. The second would have become two if
  // HttpRedirects::None had let the client follow a redirect within the origin.
  EXPECT_EQ(server.requests().size(), 2u);
}

// An empty reference is the URL itself (its query included).
TEST(HttpClient, AnEmptyLocationIsTheSameUrl) {
  HttpStandin server;
  server.on("/dir/page?x=1", StandinReply::redirect(302, ""));
  auto r = HttpClient().send({.url = server.url("/dir/page?x=1")});
  EXPECT_EQ(error_text(r),
            "error following redirect for url (" + server.url("/dir/page?x=1") + "): too many redirects");
  auto seen = server.requests();
  // Eleven requests are the first one and ten followed redirects. The eleventh answer is a
  // redirect too, and that one ends the exchange with the error.
  ASSERT_EQ(seen.size(), 11u);
  for (const auto& req : seen) EXPECT_EQ(req.target, "/dir/page?x=1");
}

TEST(HttpClient, StopsAfterTheRedirectLimit) {
  HttpStandin server;
  server.on("/loop", StandinReply::redirect(302, "/loop"));
  auto r = HttpClient().send({.url = server.url("/loop")});
  EXPECT_EQ(error_text(r), "error following redirect for url (" + server.url("/loop") + "): too many redirects");
  EXPECT_EQ(server.requests().size(), 11u);

  // A chain exactly as long as the limit: /r0 leads through kHttpMaxRedirects redirects to a path
  // that answers 200. The limit is therefore inclusive, and the error above belongs to the first
  // redirect past it.
  for (int i = 0; i < kHttpMaxRedirects; ++i)
    server.on("/r" + std::to_string(i), StandinReply::redirect(307, "/r" + std::to_string(i + 1)));
  server.on("/r" + std::to_string(kHttpMaxRedirects), StandinReply::text(200, "end"));
  auto ten = HttpClient().send({.url = server.url("/r0")});
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->body, "end");
}

// A followed Location is a URL the peer chose: an error quotes it bounded.
TEST(HttpClient, QuotesAFollowedLocationBounded) {
  // The Location line of some 90,000 bytes stays below the bound of 102,400 for one head line, so
  // the redirect is accepted and followed. The second connection is scripted without an answer,
  // which makes the failure concern the followed URL, the one that has to be shortened.
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: /" + std::string(90'000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  RawHttpPeer server({PeerConnection{{{{redirect}}}}, PeerConnection{}});
  const std::string text = error_text(HttpClient().send({.url = server.url("/from")}));
  EXPECT_TRUE(text.starts_with("error sending request for url (" + server.url("/aaaa"))) << text.substr(0, 200);
  EXPECT_NE(text.find("aaa...): "), std::string::npos)
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
  // Room for the shortened URL and the words around it. A text that quoted the Location whole
  // would be over 90,000 bytes long.
  EXPECT_LE(text.size(), 2200u);
}

TEST(HttpClient, TimesOut) {
  HttpStandin server;
  server.on("/silent", StandinReply::silence());
  RawSocket closed(false), full(true);
  struct Case {
    std::string name, url;
    HttpClientOptions options;
    // The lower bounds sit 10 ms under the timeouts they check (190 for 200, 290 for 300), so
    // timer rounding cannot fail a row. A refused port answers at once and has no wait to prove,
    // hence 0.
    std::chrono::milliseconds at_least, below;
  };
  const std::vector<Case> cases = {
      // The bounds are far from the work and below what each fault costs:
      // the connect timeout (10 s), the total timeout (10 s), no end.
      {"refused port", closed.url(), {}, 0ms, 5000ms},
      {"full backlog", full.url(), {.connect_timeout = 200ms, .total_timeout = 10s}, 190ms, 5000ms},
      {"silence", server.url("/silent"), {.total_timeout = 300ms}, 290ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto r = HttpClient(c.options).send({.url = c.url});
    auto took = Clock::now() - start;
    EXPECT_TRUE(starts_with(error_text(r), "error sending request for url (" + c.url + "): ")) << error_text(r);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
  // The silent row alone reached this server, and once: a request that times out is not sent
  // again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, BoundsTheResponseBody) {
  HttpStandin server;
  server.on("/endless", StandinReply::endless_body());
  server.on("/big", StandinReply::text(200, std::string(2000, 'b')));
  const std::string too_large = "request or response body error: response body exceeds the limit of 1000 bytes";
  // The endless body never finishes, so this failure can come only from a limit enforced while
  // reading. The 2000-byte reply right after it shows that a finite body over the limit gets the
  // same text.
  EXPECT_EQ(error_text(HttpClient({.max_response_bytes = 1000}).send({.url = server.url("/endless")})), too_large);
  EXPECT_EQ(error_text(HttpClient({.max_response_bytes = 1000}).send({.url = server.url("/big")})), too_large);
  // With the limit raised to 1 GiB the 100 ms deadline comes first. Only the prefix is compared,
  // as the rest depends on how many bytes had arrived by then.
  auto slow =
      HttpClient({.total_timeout = 100ms, .max_response_bytes = 1u << 30}).send({.url = server.url("/endless")});
  EXPECT_TRUE(starts_with(error_text(slow), "request or response body error: ")) << error_text(slow);

  // Without the body the exchange is complete once the head is read, so even an endless body
  // leaves a success with an empty string.
  auto head = HttpClient({.read_body = false}).send({.url = server.url("/endless")});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

// Replies written byte for byte by the peer, which then closes. A fault in
// the head fails the exchange whether or not the body is read; a fault in
// the body only when it is.
TEST(HttpClient, RefusesRepliesCutOrFramedWrong) {
  struct Case {
    std::string name, reply;
    std::string error;  // the cause after the failure's prefix; "*": any cause; empty: a success
    // Set when the fault lies in the head. Such a row must fail in both rounds below, under the
    // prefix that names the URL; a row with false fails only in the round that reads the body,
    // under the body prefix, and succeeds in the other.
    bool head_fault = true;
    int status = 200;
    std::string body;
  };
  const std::string cut = "connection closed before the end of the response head";
  const std::string bad_status = "invalid status line in the response";
  const std::string bad_length = "invalid Content-Length in the response";
  const std::string token = R"({"access_token":"abc","token_type":"x"})";
  const std::string body_cut = "connection closed before the end of the response body";
  const std::string bad_chunk = "invalid chunked encoding in the response";
  const std::string folded = "folded header line in the response";
  const std::string bad_field = "invalid header field in the response";
  const std::string both_framings = "both Transfer-Encoding and Content-Length in the response";
  const std::string bad_coding = "unsupported Transfer-Encoding in the response";
  auto chunked = [](std::string body) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body; };
  // Some rows depend on exact numbers. The overflowing chunk size has 17 hexadecimal digits and
  // equals 2^64 + 5, which in wrapped 64-bit arithmetic would be 5, the very length of "hello".
  // The lengths 5 and 05 are accepted together because they are equal as numbers. Rows holding a
  // NUL give std::string an explicit length, since a plain literal would end at the first NUL.
  const std::vector<Case> cases = {
      {"status line only", "HTTP/1.1 200 OK\r\n", cut},
      {"inside a header", "HTTP/1.1 200 OK\r\nContent-Ty", cut},
      {"inside the status line", "HTTP/1.1 20", cut},
      {"after an interim response", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200\r\n", cut},
      {"cut redirect", "HTTP/1.1 302 Found\r\nLocation: /\r\n", cut},
      {"two lengths, short first",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: " + std::to_string(token.size()) + "\r\n\r\n" + token,
       bad_length},
      {"two lengths, long first",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(token.size()) + "\r\nContent-Length: 5\r\n\r\n" + token,
       bad_length},
      {"a list of lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\r\nhello", bad_length},
      {"length with a suffix", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", bad_length},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", bad_length},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nhello", bad_length},
      {"status with a suffix", "HTTP/1.1 200x OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"lower-case version", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"another version", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"two spaces", "HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"two-digit status", "HTTP/1.1 99 OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"status out of range", "HTTP/1.1 600 OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"bad final after interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2000 OK\r\n\r\n", bad_status},
      {"overlong header line", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\nok",
       "response header too long"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", body_cut, false},
      {"chunked body cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", body_cut, false},
      {"chunk shorter than announced", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello", body_cut,
       false},
      {"chunked cut before its last LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r",
       body_cut, false},
      {"chunk size with a suffix", chunked("5x\r\nhello\r\n0\r\n\r\n"), bad_chunk, false},
      {"chunk size and garbage", chunked("5 garbage\r\nhello\r\n0\r\n\r\n"), bad_chunk, false},
      {"chunk size with a plus", chunked("5+\r\nhello\r\n0\r\n\r\n"), bad_chunk, false},
      {"chunk size overflowing", chunked("10000000000000005\r\nhello\r\n0\r\n\r\n"), bad_chunk, false},
      {"chunk data without CRLF", chunked("5\r\nhelloX\r\n0\r\n\r\n"), bad_chunk, false},
      {"bare LF in the framing", chunked("5\nhello\n0\n\n"), bad_chunk, false},
      {"folded trailer", chunked("5\r\nhello\r\n0\r\nX-T: a\r\n b\r\n\r\n"), bad_chunk, false},
      // Fields libcurl reads apart from a strict reader.
      {"folded Location", "HTTP/1.1 302 Found\r\nX-A: a\r\n Location: /evil\r\nContent-Length: 0\r\n\r\n", folded},
      {"space before the colon", "HTTP/1.1 302 Found\r\nLocation : /evil\r\nContent-Length: 0\r\n\r\n", bad_field},
      {"listed length before a colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n0123456789", bad_field},
      {"folded length", "HTTP/1.1 200 OK\r\nX-A: a\r\n Content-Length: 5\r\n\r\n0123456789", folded},
      {"length with a folded digit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 0\r\n\r\n0123456789", folded},
      {"empty field name", "HTTP/1.1 200 OK\r\n: v\r\nContent-Length: 2\r\n\r\nok", bad_field},
      {"field name with a space", "HTTP/1.1 200 OK\r\nBad Name: v\r\nContent-Length: 2\r\n\r\nok", bad_field},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok", bad_field},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 49), bad_field},
      {"colon-less line", "HTTP/1.1 200 OK\r\nNoColon\r\nContent-Length: 2\r\n\r\nok", bad_field},
      {"chunked and a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       both_framings},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       both_framings},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bad_coding},
      {"chunked listed twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", bad_coding},
      {"another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", bad_coding},
      // Status lines: one text per cause.
      {"two-digit status after interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 20 OK\r\n\r\n", bad_status},
      {"status 20", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"status 2000", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"status 099", "HTTP/1.1 099 OK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"bare CR in the reason", "HTTP/1.1 200 O\rK\r\nContent-Length: 2\r\n\r\nok", bad_status},
      {"an HTTP/2 peer", std::string("\0\0\x12\x04\0\0\0\0\0\0\x03\0\0\0\x64\0\x04\0\x01\0\0\0\x05\0\xff\xff\xff", 27),
       bad_status},
      {"interim then close", "HTTP/1.1 100 Continue\r\n\r\n", cut},
      {"nothing", "", cut},
      // libcurl refuses a higher minor version before the head can be read.
      {"HTTP/1.3", "HTTP/1.3 200 OK\r\nContent-Length: 2\r\n\r\nok", "unsupported HTTP version in the response"},
      // One rule: a status line of a version above HTTP/1.1 is one we do not speak.
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "unsupported HTTP version in the response"},
      {"HTTP/2.0 without a reason", "HTTP/2.0 200\r\nContent-Length: 2\r\n\r\nok",
       "unsupported HTTP version in the response"},
      {"HTTP/3.0", "HTTP/3.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "unsupported HTTP version in the response"},
      {"HTTP/9.9", "HTTP/9.9 404 Gone\r\nContent-Length: 2\r\n\r\nok", "unsupported HTTP version in the response"},
      {"HTTP/2.0 after interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "unsupported HTTP version in the response"},
      // Sound replies.
      {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\nhello", "", false, 200,
       "hello"},
      {"list of equal lengths", "HTTP/1.1 201 OK\r\nContent-Length: 5, 5\r\n\r\nhello", "", false, 201, "hello"},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", "", false, 204, ""},
      {"empty reason phrase", "HTTP/1.1 404 \r\nContent-Length: 2\r\n\r\nno", "", false, 404, "no"},
      {"body until close", "HTTP/1.0 200 OK\r\n\r\nto the end", "", false, 200, "to the end"},
      {"interim then final", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", false,
       200, "ok"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", "",
       false, 200, "hello"},
      {"chunk extensions", chunked("5 ; a=b;c=\"x\\\"y\"\r\nhello\r\n000;end\r\n\r\n"), "", false, 200, "hello"},
      {"chunked HEAD-like 204", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "", false, 204, ""},
  };
  HttpStandin server;
  // Each reply is served under its row's index, found as the distance of the element from the
  // start of the vector. That works only while the loops bind rows by reference: a copy has an
  // address of its own, outside the vector.
  for (const auto& c : cases) server.on("/" + std::to_string(&c - cases.data()), StandinReply::raw(c.reply));
  for (bool read_body : {true, false}) {
    // One client serves all rows of a round, so a row also shows that the broken reply before it
    // left nothing behind that disturbs the next exchange.
    HttpClient client({.read_body = read_body});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (read_body ? "" : ", head only"));
      auto url = server.url("/" + std::to_string(&c - cases.data()));
      auto r = client.send({.url = url});
      // Sound rows, and rows with a fault in the body when the body is not read. Both must give
      // the row's status; the body is compared only in the round that reads it and must be empty
      // in the other.
      if (c.error.empty() || (!read_body && !c.head_fault)) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, read_body ? c.body : "");
      } else if (c.head_fault) {
        auto prefix = "error sending request for url (" + url + "): ";
        if (c.error == "*")
          EXPECT_TRUE(starts_with(error_text(r), prefix)) << error_text(r);
        else
          EXPECT_EQ(error_text(r), prefix + c.error);
      } else if (c.error == "*") {
        EXPECT_TRUE(starts_with(error_text(r), "request or response body error: ")) << error_text(r);
      } else {
        EXPECT_EQ(error_text(r), "request or response body error: " + c.error);
      }
    }
  }
  // The cut redirect was not followed.
  EXPECT_EQ(server.requests().size(), 2 * cases.size());
}

// Where libcurl refuses a reply before our reader sees it, the failure
// still has the text of its cause, never libcurl's own words.
TEST(HttpClient, RepliesLibcurlRefusesGetTheTextOfTheirCause) {
  const std::string head_prefix = "error sending request for url (";
  const std::string body_prefix = "request or response body error: ";
  auto chunked = [](std::string body) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body; };
  std::string big_head = "HTTP/1.1 200 OK\r\n";
  // Each of the four lines has 92,160 bytes of value, which is under the bound for one line.
  // Together they come to 368,640, past the 307,200 allowed for the whole head, so it is the total
  // that is refused.
  for (int i = 0; i < 4; ++i) big_head += "X-" + std::to_string(i) + ": " + std::string(90 * 1024, 'h') + "\r\n";
  big_head += "Content-Length: 2\r\n\r\nok";
  // `n` field lines "X-i: ttt..." of `size` value bytes each.
  auto trailer_lines = [](int n, std::size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": " + std::string(size, 't') + "\r\n";
    return out;
  };
  std::string big_trailers = "5\r\nhello\r\n0\r\n";
  // 24 lines of 61,440 bytes make 1,474,560 bytes of trailers, over the 1 MiB limit its row sets,
  // although the body proper has 5 bytes. Each line is also longer than libcurl takes for a
  // trailer line; either way the failure is told as the body limit.
  for (int i = 0; i < 24; ++i) big_trailers += "X-" + std::to_string(i) + ": " + std::string(60 * 1024, 't') + "\r\n";
  big_trailers += "\r\n";
  const struct {
    const char* name;
    std::string reply;
    std::string cause;  // empty: read as a sound reply
    bool head = true;   // a fault of the head, else of the body
    // The error quotes this number even where libcurl's bound on one trailer line did the
    // stopping: a line of 8,192 bytes is reported against 16,777,216. The row of short lines is
    // the one that tests the sum, as 40 lines of 2,048 bytes are 81,920 in all and pass its 65,536
    // while each line alone is allowed.
    std::size_t limit = 16u << 20;
  } cases[] = {
      {"a CR inside a field name", "HTTP/1.1 200 OK\r\nX-\rA: v\r\nContent-Length: 2\r\n\r\nok",
       "invalid header field in the response"},
      {"a fold on the first field line", "HTTP/1.1 200 OK\r\n X-A: v\r\nContent-Length: 2\r\n\r\nok",
       "folded header line in the response"},
      {"a head over 300 KiB", big_head, "response header too long"},
      {"HTTP/0.9", "HTTP/0.9 200 OK\r\nContent-Length: 2\r\n\r\nok", "invalid status line in the response"},
      {"a length of 2^64", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nok",
       "invalid Content-Length in the response"},
      {"a length of 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nok",
       "invalid Content-Length in the response"},
      {"a chunk size of 17 digits", chunked("00000000000000005\r\nhello\r\n0\r\n\r\n"),
       "invalid chunked encoding in the response", false},
      {"a chunk size of 17 digits overflowing", chunked("10000000000000005\r\nhello\r\n0\r\n\r\n"),
       "invalid chunked encoding in the response", false},
      {"trailers over the body limit", chunked(big_trailers), "response body exceeds the limit of 1048576 bytes", false,
       1u << 20},
      {"a trailer line over libcurl's bound", chunked("5\r\nhello\r\n0\r\nX-T: " + std::string(8192, 't') + "\r\n\r\n"),
       "response body exceeds the limit of 16777216 bytes", false},
      {"short trailer lines over the body limit", chunked("5\r\nhello\r\n0\r\n" + trailer_lines(40, 2048) + "\r\n"),
       "response body exceeds the limit of 65536 bytes", false, 64u << 10},
      {"a head line over 100 KiB", "HTTP/1.1 200 OK\r\nX-A: " + std::string(101 << 10, 'h') + "\r\n\r\n",
       "response header too long"},
      // Sound replies near the bounds.
      {"a head line under 100 KiB",
       "HTTP/1.1 200 OK\r\nX-A: " + std::string(99 << 10, 'h') + "\r\nContent-Length: 2\r\n\r\nok", ""},
      {"a head under 300 KiB", "HTTP/1.1 200 OK\r\n" + trailer_lines(3, 95 << 10) + "Content-Length: 2\r\n\r\nok", ""},
      {"trailers within the bounds", chunked("2\r\nok\r\n0\r\n" + trailer_lines(8, 3000) + "\r\n"), "", false},
  };
  HttpStandin server;
  for (const auto& c : cases) server.on("/" + std::to_string(&c - cases), StandinReply::raw(c.reply));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client({.max_response_bytes = c.limit});
    const auto url = server.url("/" + std::to_string(&c - cases));
    auto r = client.send(HttpRequest{.url = url});
    if (c.cause.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "ok");
      continue;
    }
    // A fault of the head quotes the URL in its prefix, a fault of the body does not; the same two
    // prefixes serve the whole client.
    EXPECT_EQ(error_text(r), c.head ? head_prefix + url + "): " + c.cause : body_prefix + c.cause);
  }
  // Without the body read, the head's faults are the same.
  HttpClient head_only({.read_body = false});
  // Positions in the array above: the lengths of 2^64 and 2^63, the latter being one past the
  // largest signed 64-bit number. A row inserted ahead of them shifts these numbers, and the loop
  // would then check other rows.
  for (std::size_t i : {4u, 5u}) {
    const auto url = server.url("/" + std::to_string(i));
    EXPECT_EQ(error_text(head_only.send(HttpRequest{.url = url})), head_prefix + url + "): " + cases[i].cause);
  }
}

// The head's bounds at every length around them, wherever the crossing
// falls (inside a field line, at the final empty line, in an interim head),
// with and without the body read: a head within them is read, one past them
// refused with one text.
TEST(HttpClient, HeadBoundsHoldAtEveryLength) {
  // The two bounds differ at their edge. A head may be exactly 307,200 bytes (300 KiB) and fails
  // from 307,201, while a line must stay below 102,400 (100 KiB) and fails at that very length.
  // Interim heads share one count with the final head, and a line counts with its line end,
  // whether that is LF or CR LF.
  const struct {
    std::string name, reply;
    bool refused;
  } cases[] = {
      {"head of 307,199", test::reply_with_head_of(307'199), false},
      {"head of 307,200", test::reply_with_head_of(307'200), false},
      {"head of 307,201: the empty line crosses", test::reply_with_head_of(307'201), true},
      {"head of 307,202: the empty line crosses", test::reply_with_head_of(307'202), true},
      {"head of 307,203: a field line crosses", test::reply_with_head_of(307'203), true},
      {"head of 400,000", test::reply_with_head_of(400'000), true},
      {"an interim head counted, 307,200", test::reply_with_head_of(307'200, 200'000), false},
      {"an interim head counted, 307,201", test::reply_with_head_of(307'201, 200'000), true},
      {"a line of 102,399", test::reply_with_line_of(102'399), false},
      {"a line of 102,400", test::reply_with_line_of(102'400), true},
      {"an LF line of 102,399", test::reply_with_line_of(102'399, true), false},
      {"an LF line of 102,400", test::reply_with_line_of(102'400, true), true},
  };
  HttpStandin server;
  for (const auto& c : cases) server.on("/" + std::to_string(&c - cases), StandinReply::raw(c.reply));
  for (bool read_body : {true, false}) {
    HttpClient client({.read_body = read_body});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (read_body ? "" : ", head only"));
      const auto url = server.url("/" + std::to_string(&c - cases));
      auto r = client.send(HttpRequest{.url = url});
      if (!c.refused) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, read_body ? "ok" : "");
        continue;
      }
      EXPECT_EQ(error_text(r), "error sending request for url (" + url + "): response header too long");
    }
  }
}

// libcurl's bound on a trailer line: from 4,096 bytes with its CR LF.
TEST(HttpClient, ATrailerLineIsBoundedWithItsLineEnd) {
  // `line` is the length of the whole trailer line. "X-T: " takes 5 bytes and the CR LF 2, hence
  // the 7: a line of 4,095 holds 4,088 bytes of value. A value under 7 would wrap around in the
  // unsigned subtraction.
  auto chunked = [](std::size_t line) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " + std::string(line - 7, 't') +
           "\r\n\r\n";
  };
  HttpStandin server;
  server.on("/4095", StandinReply::raw(chunked(4095)));
  server.on("/4096", StandinReply::raw(chunked(4096)));
  auto within = HttpClient().send(HttpRequest{.url = server.url("/4095")});
  ASSERT_TRUE(within) << within.error().text();
  EXPECT_EQ(within->body, "ok");
  // The number in the text is the client's default body limit, 16 MiB, although one line of 4,096
  // bytes is what was refused.
  EXPECT_EQ(error_text(HttpClient().send(HttpRequest{.url = server.url("/4096")})),
            "request or response body error: response body exceeds the limit of 16777216 bytes");
}

// One deadline for the whole exchange; its failure names it, the redirects
// followed and what of the reply had arrived, wherever it falls.
TEST(HttpClient, TheDeadlineSaysWhatHadArrived) {
  const std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string field = "Content-Length: 10\r\n";
  // The last connection holds its bytes back past the deadline, then closes.
  auto held = [](std::vector<test::PeerPiece> pieces) {
    return PeerConnection{.answers = {std::move(pieces)}, .close_after = false, .linger = 20s};
  };
  // Has to agree with the total_timeout of 2 s that the loop below gives the client.
  const std::string deadline = "the deadline of 2 s for the whole exchange passed";
  // Head bytes are counted in whole lines. After the status line of 17 bytes a lone "X-A" still
  // leaves the count at 17; with the complete length field it is 17 + 20 = 37. Body bytes count as
  // they arrive, so "hello" gives 5 of the 10 announced.
  const struct {
    std::string name;
    std::vector<PeerConnection> scripts;
    std::string cause;
    bool body = false;
  } cases[] = {
      {"silent", {held({})}, deadline + ", before any whole line of the reply"},
      {"after two redirects",
       {{.answers = {{{redirect}}}}, {.answers = {{{redirect}}}}, held({})},
       deadline + ", after 2 redirects, before any whole line of the reply"},
      // A line still coming is not counted.
      {"a partial status line", {held({{"HTTP/1.1 2"}})}, deadline + ", before any whole line of the reply"},
      {"a partial field",
       {held({{status}, {"X-A", 50ms}})},
       deadline + ", with " + std::to_string(status.size()) + " bytes of the response head"},
      {"a dripped head",
       {held({{status}, {field, 50ms}})},
       deadline + ", with " + std::to_string(status.size() + field.size()) + " bytes of the response head"},
      {"inside the body",
       {held({{status + field + "\r\n"}, {"hello", 50ms}})},
       deadline + ", with the response head and 5 bytes of the body",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer(c.scripts);
    const auto start = Clock::now();
    auto r = HttpClient({.total_timeout = 2s}).send({.url = peer.url("/start")});
    // Checked for every row: bytes or redirects that arrive in between must not end the exchange
    // early. The upper side is left open, because the text compared below already shows that the
    // deadline was the cause.
    EXPECT_GE(Clock::now() - start, 2s);
    // The scripts with several connections have been redirected to /next by the time the deadline
    // falls, and the error names the URL then being asked for, not the one the caller gave.
    const auto last = c.scripts.size() > 1 ? peer.url("/next") : peer.url("/start");
    EXPECT_EQ(error_text(r), c.body ? "request or response body error: " + c.cause
                                    : "error sending request for url (" + last + "): " + c.cause);
  }
  RawSocket full(true);
  // Connecting has a timeout and a text of its own. With 30 s for the whole exchange, only the 200
  // ms for the connect can be what ended this one.
  EXPECT_EQ(error_text(HttpClient({.connect_timeout = 200ms, .total_timeout = 30s}).send({.url = full.url()})),
            "error sending request for url (" + full.url() + "): no connection within the connect timeout of 200 ms");
}

// The body limit applies to a body that is read, not to an announced length.
TEST(HttpClient, TheBodyLimitBindsOnlyABodyThatIsRead) {
  HttpStandin server;
  // Announces 1001 bytes, one more than the limit used below, and sends none of them.
  server.on("/announced", StandinReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n"));
  server.on("/within", StandinReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a')));
  auto head = HttpClient({.max_response_bytes = 1000, .read_body = false}).send({.url = server.url("/announced")});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "1001");
  // A reply to HEAD has no body whatever length it announces, so neither the limit nor the missing
  // bytes count against it.
  auto no_body = HttpClient({.max_response_bytes = 1000}).send({.method = "HEAD", .url = server.url("/announced")});
  ASSERT_TRUE(no_body) << no_body.error().text();
  EXPECT_EQ(no_body->status, 200);
  // The same reply to a GET is refused for the length it announces. Waiting for the bytes would
  // have ended in the text about a body cut short.
  EXPECT_EQ(error_text(HttpClient({.max_response_bytes = 1000}).send({.url = server.url("/announced")})),
            "request or response body error: response body exceeds the limit of 1000 bytes");
  // Exactly 1000 bytes pass, so the limit is inclusive.
  auto within = HttpClient({.max_response_bytes = 1000}).send({.url = server.url("/within")});
  ASSERT_TRUE(within) << within.error().text();
  EXPECT_EQ(within->body.size(), 1000u);
}

TEST(HttpClient, VerifiesTls) {
  HttpStandin server(HttpStandin::Scheme::Https);
  server.on("/", StandinReply::text(200, "secure"));
  auto trusted = HttpClient({.ca_file = server.ca_file()}).send({.url = server.url("/")});
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->body, "secure");
  // Connecting by name and by address both succeed with the same file, so the certificate must be
  // valid for localhost as well as for 127.0.0.1.
  auto by_name = HttpClient({.ca_file = server.ca_file()})
                     .send({.url = "https://localhost:" + std::to_string(server.port()) + "/"});
  EXPECT_TRUE(by_name) << by_name.error().text();

  auto system_store = HttpClient().send({.url = server.url("/")});
  EXPECT_TRUE(starts_with(error_text(system_store), "error sending request for url (" + server.url("/") + "): "));
  // The two trusted exchanges only: the client that did not trust the certificate sent no request
  // over the connection.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
  HttpStandin server;
  struct Case {
    HttpRequest request;
    std::string error;
  };
  // A line break in a name, a value or a method would end the field or request line early and let
  // the rest be read as another one, as "v\r\nX-Injected: 1" shows. Relative and host-less URLs
  // are builder errors too, while a well-formed URL of another scheme gets the sending prefix with
  // its own cause.
  const std::vector<Case> cases = {
      {{.url = server.url(), .headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       "builder error: invalid value for header X-A"},
      {{.url = server.url(), .headers = {{"X-A", "line\n"}}}, "builder error: invalid value for header X-A"},
      {{.url = server.url(), .headers = {{"X-A", std::string("nul\0", 4)}}},
       "builder error: invalid value for header X-A"},
      {{.url = server.url(), .headers = {{"X-A", "del\x7f"}}}, "builder error: invalid value for header X-A"},
      {{.url = server.url(), .headers = {{"X-A\r\nX-B", "v"}}}, "builder error: invalid header name"},
      {{.url = server.url(), .headers = {{"X A", "v"}}}, "builder error: invalid header name"},
      {{.url = server.url(), .headers = {{"", "v"}}}, "builder error: invalid header name"},
      {{.method = "GET /x HTTP/1.1\r\n", .url = server.url()}, "builder error: invalid HTTP method"},
      {{.method = "", .url = server.url()}, "builder error: invalid HTTP method"},
      {{.url = "/relative"}, "builder error: "},
      {{.url = "http://"}, "builder error"},
      {{.url = "ftp://127.0.0.1/"},
       "error sending request for url (ftp://127.0.0.1/): URL scheme is not http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url + " " + c.request.method);
    auto text = error_text(HttpClient().send(c.request));
    // A prefix is enough here: the rows for the two malformed URLs leave the wording of the cause
    // open.
    EXPECT_TRUE(starts_with(text, c.error)) << text;
  }
  // Counted after all rows, so none of those aimed at this server was refused only after a
  // connection had been made.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, ErrorTextsShowNoSecrets) {
  RawSocket closed(false);
  auto url = closed.url();
  auto with_password = url.substr(0, 7) + "alice:s3cret%40x@" + url.substr(7);
  auto text =
      error_text(HttpClient().send({.url = with_password, .headers = {{"Authorization", "Bearer token-value"}}}));
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("token-value"), std::string::npos) << text;
  EXPECT_TRUE(starts_with(text, "error sending request for url (http://alice@127.0.0.1:")) << text;

  // Only the password is removed, from the first colon of the user part: "u:p:w@" is shown as
  // "u@", and ":p@" as "@". A colon or an @ that comes after the host belongs to the path or query
  // and is left as it is.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://u:p:w@h:1/x?y", "https://u@h:1/x?y"},
      {"http://u@h/", "http://u@h/"},
      {"http://:p@h/", "http://@h/"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://h?q=a:b@c", "http://h?q=a:b@c"},
  };
  // With an empty cause the text ends after the URL, without the colon that would introduce one.
  // The decode failure below is the opposite case and names no URL at all.
  for (const auto& [in, shown] : urls)
    EXPECT_EQ(http_error_text(HttpFailure::Redirect, in, "").view(),
              "error following redirect for url (" + shown + ")");
  EXPECT_EQ(http_error_text(HttpFailure::Decode, "", "bad at line 1 column 2").view(),
            "error decoding response body: bad at line 1 column 2");
}

const std::string kTokenPost = "grant_type=authorization_code&code=c0de&client_secret=s3cret";

// The request goes to /start and the redirects of the tests below lead to /token, so the target
// recorded by the peer tells the first request from the redirected one.
HttpRequest token_post(const RawHttpPeer& peer) {
  return {.method = "POST",
          .url = peer.url("/start"),
          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
          .body = kTokenPost};
}

// The length is that of the body and no Connection field is sent, so by the rules of HTTP/1.1 the
// connection could carry another request after this reply.
std::string reply_200(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A redirect whose framing is in doubt, then a forged reply in the same
// connection's bytes: the forged reply never answers the redirected request.
TEST(HttpClient, AReplyInDoubtNeverLendsItsConnection) {
  const std::string forged = reply_200(R"({"access_token":"smuggled"})");
  const std::string fresh = reply_200(R"({"access_token":"fresh"})");
  struct Case {
    std::string name, redirect, error;  // error: the cause; empty: the fresh reply is read
    bool one_write = false;             // the forged reply in the same write as the redirect
  };
  const std::vector<Case> cases = {
      {"chunked and a length",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /token\r\nTransfer-Encoding: chunked\r\nContent-Length: 50\r\n\r\n"
       "0\r\n\r\n",
       "both Transfer-Encoding and Content-Length in the response"},
      {"HTTP/1.0 chunked and kept alive",
       "HTTP/1.0 302 Found\r\nLocation: /token\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       ""},
      // Bytes the peer sent before it was asked are no reply.
      {"bytes after the chunked end",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /token\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", true},
      {"bytes after the length", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /token\r\nContent-Length: 0\r\n\r\n", "",
       true},
  };
  for (const auto& c : cases) {
    // Without a pause the second reply may reach the client together with the redirect; with 60 ms
    // it can arrive after the redirect has been handled. Rows sent in one write have no gap to
    // vary, so they run for the first value only.
    for (auto pause : {0ms, 60ms}) {
      if (c.one_write && pause > 0ms) continue;
      for (const auto& method : {"POST", "GET"}) {
        SCOPED_TRACE(c.name + ", " + method + ", " + std::to_string(pause.count()) + " ms apart");
        std::vector<test::PeerPiece> answer = {{c.redirect}, {forged, pause}};
        if (c.one_write) answer = {{c.redirect + forged}};
        // The first connection is left open, so the client is free to reuse it if it judges that
        // it may. The wanted reply is scripted for the second connection alone, which makes the
        // body tell which one was used.
        RawHttpPeer peer({{.answers = {answer}, .close_after = false}, {.answers = {{{fresh}}}}});
        auto request = token_post(peer);
        request.method = method;
        auto r = HttpClient().send(request);
        if (c.error.empty()) {
          ASSERT_TRUE(r) << r.error().text();
          EXPECT_EQ(r->body, R"({"access_token":"fresh"})");
        } else {
          EXPECT_EQ(error_text(r), "error sending request for url (" + peer.url("/start") + "): " + c.error);
        }
        // Connection 0 may carry the request for /start and nothing else. A /token on it would
        // have been answered by the bytes already waiting there, whatever the result says.
        for (const auto& req : peer.requests())
          EXPECT_TRUE(req.connection != 0 || req.target == "/start") << req.connection << " " << req.target;
      }
    }
  }
}

// After a 307 on a kept connection the redirected POST (code and secret)
// goes out once; a reply cut anywhere in its head is reported, not retried.
TEST(HttpClient, ARedirectedPostIsSentOnce) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  // The cuts fall before any byte, after the first, after "HTTP/1.1", at the end of the status
  // line's text (15), between its CR and LF (16), and just short of the final LF. All have to give
  // the same error, since none leaves a whole head.
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{15}, std::size_t{16}, head.size() - 1}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    const std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /token\r\nContent-Length: 0\r\n\r\n";
    // The first connection answers /start with the redirect and then cuts the reply to /token. The
    // other two are there for a client that tries again: the second cuts it once more, and the
    // third would even succeed and so turn the repeat into a passing result.
    RawHttpPeer peer({{.answers = {{{redirect}}, {{head.substr(0, cut)}}}},
                      {.answers = {{{head.substr(0, cut)}}}},
                      {.answers = {{{head + "ok"}}}}});
    auto r = HttpClient().send(token_post(peer));
    EXPECT_EQ(error_text(r), "error sending request for url (" + peer.url("/token") +
                                 "): connection closed before the end of the response head");
    std::size_t posts = 0;  // sent again, the secret would reach a second connection
    for (const auto& req : peer.requests())
      if (req.target == "/token") {
        ++posts;
        EXPECT_EQ(req.body, kTokenPost);
      }
    EXPECT_EQ(posts, 1u);
  }
}

// Sets a variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied into a string before the change,
  // because the text getenv points to may be altered by setenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty optional means the variable was not set before, so it is removed again; setting it to
  // empty text would leave a different state.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  // A copy would restore the variable a second time, at the end of its own life, and could undo a
  // later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The trusted roots are those of every TLS client: the file given, else the
// file SSL_CERT_FILE names, else the TLS library's; a TLS failure says what
// to do, and no byte of a peer's certificate reaches the text raw.
TEST(HttpClient, TrustsAsEveryTlsClientAndSaysWhatToDo) {
  HttpStandin server(HttpStandin::Scheme::Https);
  server.on("/", StandinReply::text(200, "secure"));
  {
    ScopedEnv roots("SSL_CERT_FILE", server.ca_file().c_str());
    auto trusted = HttpClient().send({.url = server.url("/")});
    ASSERT_TRUE(trusted) << trusted.error().text();
    EXPECT_EQ(trusted->body, "secure");
  }
  // Failures share the prefix up to "TLS " and then part into "handshake failed", when the peer's
  // certificate or protocol is at fault, and "set-up failed", when the local file of trusted
  // certificates cannot be used.
  const std::string sent = "error sending request for url (" + server.url("/") + "): TLS ";
  const std::string untrusted = sent + "handshake failed: the peer's certificate is not trusted (";
  {
    ScopedEnv roots("SSL_CERT_FILE", nullptr);
    EXPECT_EQ(error_text(HttpClient().send({.url = server.url("/")})),
              untrusted + "set SSL_CERT_FILE to a PEM file holding the CA that issued it)");
  }
  HttpStandin other(HttpStandin::Scheme::Https);
  // The file given here is readable and holds certificates, just none that issued this server's.
  // The advice therefore names that file and not the variable, which has no say once a file is
  // given.
  EXPECT_EQ(error_text(HttpClient({.ca_file = other.ca_file()}).send({.url = server.url("/")})),
            untrusted + "the PEM file " + other.ca_file() + " holds no CA that issued it)");
  // Nothing to read at the name: missing, a directory, an empty file, a file
  // holding no certificate, a FIFO (opening it would wait for a writer).
  test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = (dir.path() / "empty.pem").string();
  // A temporary that creates the file and closes it at once, leaving it with no bytes.
  std::ofstream{empty};
  const std::string no_certificate = (dir.path() / "text.pem").string();
  std::ofstream(no_certificate) << "no certificate here\n";
  for (const std::string& unreadable :
       {std::string("/nonexistent/roots.pem"), dir.path().string(), empty, no_certificate, fifo}) {
    SCOPED_TRACE(unreadable);
    ScopedEnv roots("SSL_CERT_FILE", unreadable.c_str());
    // All five must end in the same text. The FIFO is the row that could hang: nothing writes to
    // it, and a plain open for reading waits for a writer.
    EXPECT_EQ(error_text(HttpClient().send({.url = server.url("/")})),
              sent + "set-up failed: cannot read the trusted certificates in " + unreadable +
                  " (set SSL_CERT_FILE to a readable PEM file)");
  }
  {
    ScopedEnv roots("SSL_CERT_FILE", "");  // the TLS library's default file
    EXPECT_EQ(error_text(HttpClient().send({.url = server.url("/")})),
              untrusted + "set SSL_CERT_FILE to a PEM file holding the CA that issued it)");
  }
  // A plain-text server that answers at once, whatever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Accepts one connection and writes its plain-text reply without reading first, so the client
  // finds HTTP where it expects a TLS handshake.
  std::thread answering([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    if (fd >= 0 && ::write(fd, reply.data(), reply.size()) > 0) {
      char buf[4096];
      // Takes in what the client sends until it closes. Closing with unread bytes can reset the
      // connection, and the reset may discard the reply before the client has seen it.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
  });
  // Ends the thread on every way out, an early return from a failed assertion included; a
  // std::thread destroyed while joinable would terminate the program. On Linux the shutdown wakes
  // an accept that is still waiting, so the join returns, and the descriptor is closed only once
  // the thread no longer uses it.
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
      ::close(fd);
    }
  } join{answering, listener};
  const std::string plain_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_EQ(error_text(HttpClient().send({.url = plain_url})),
            "error sending request for url (" + plain_url +
                "): TLS handshake failed: the peer does not speak TLS (a plain-text endpoint takes http://)");

  // A certificate for another name, a hostile one among them.
  const std::vector<std::string> names = {"other.example", "\x1b[31mred\n2026-01-01 INFO forged\x7f\xc2\x85",
                                          std::string(200, 'x') + "\xc3\xa9\xc3\xa9", [] {
                                            std::string s;
                                            for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
                                            return s;
                                          }()};
  // One name carries a terminal escape, a line break followed by what looks like a log line, and
  // control characters; two are long and hold two-byte characters, 204 and 300 bytes in all. The
  // expected text is the same for every name, as it quotes only the address the client asked for.
  for (const auto& name : names) {
    HttpStandin named(HttpStandin::Scheme::Https, name);
    named.on("/", StandinReply::text(200, "secure"));
    EXPECT_EQ(error_text(HttpClient({.ca_file = named.ca_file()}).send({.url = named.url("/")})),
              "error sending request for url (" + named.url("/") +
                  "): TLS handshake failed: the peer's certificate is not for 127.0.0.1 (connect by a host name the "
                  "certificate holds)")
        << name;
  }
}

// An HTTPS proxy is trusted as every TLS peer is: by the file SSL_CERT_FILE
// names, or the file the client was given.
TEST(HttpClient, AnHttpsProxyIsTrustedByTheCommonRoots) {
  HttpStandin proxy(HttpStandin::Scheme::Https);
  const std::string target = "http://127.0.0.1:9/through";  // never reached: the proxy answers
  // A plain http request through a proxy carries the full URL as its target, so that is the path
  // the proxy has to answer for.
  proxy.on(target, StandinReply::text(200, "via proxy"));
  ScopedEnv http("http_proxy", proxy.url("").c_str()), no("NO_PROXY", nullptr), no_lower("no_proxy", nullptr);
  {
    ScopedEnv roots("SSL_CERT_FILE", proxy.ca_file().c_str());
    auto r = HttpClient().send({.url = target});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "via proxy");
  }
  auto given = HttpClient({.ca_file = proxy.ca_file()}).send({.url = target});
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(given->body, "via proxy");
  ScopedEnv roots("SSL_CERT_FILE", nullptr);
  // The target is plain http, so the one handshake in this exchange is with the proxy, although
  // the text names the URL of the request.
  EXPECT_EQ(error_text(HttpClient().send({.url = target})),
            "error sending request for url (" + target +
                "): TLS handshake failed: the peer's certificate is not trusted (set SSL_CERT_FILE to a PEM file "
                "holding the CA that issued it)");
}

// Proxies come from the environment as libcurl reads them; the proxy's own
// "200 Connection established" is not the reply.
TEST(HttpClient, TunnelsThroughAProxyFromTheEnvironment) {
  ConnectProxy proxy;
  HttpStandin server(HttpStandin::Scheme::Https);
  server.on("/ok", {StandinReply::Kind::Answer, 200, {{"X-Reply", "real"}}, "secure"});
  server.on("/moved", StandinReply::redirect(302, "/ok"));
  server.on("/unhealthy", StandinReply::text(503, "down"));
  server.on("/cut", StandinReply::raw("HTTP/1.1 200 OK\r\nContent-Le"));
  server.on("/lengths", StandinReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"));
  // The proxy applies to https URLs, which are reached through a CONNECT tunnel: TLS runs from the
  // client to the server, and the CA file below is the server's.
  ScopedEnv https("HTTPS_PROXY", proxy.url().c_str()), no("NO_PROXY", nullptr), no_lower("no_proxy", nullptr);
  HttpClient client({.ca_file = server.ca_file()});

  auto ok = client.send({.url = server.url("/ok")});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "secure");
  EXPECT_EQ(ok->header("X-Reply"), "real");
  // A field that the server did not send could only come from the proxy's answer to CONNECT, whose
  // head must not be mixed into the reply.
  EXPECT_EQ(ok->header("Connection"), std::nullopt);
  auto moved = client.send({.url = server.url("/moved")});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->body, "secure");
  // The 503 is the telling row: with the body unread, a client that stopped at the first head
  // would report the proxy's own 200 instead.
  for (const auto& [target, status] : std::vector<std::pair<std::string, int>>{{"/ok", 200}, {"/unhealthy", 503}}) {
    auto probe = HttpClient({.ca_file = server.ca_file(), .read_body = false}).send({.url = server.url(target)});
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->status, status);
  }
  EXPECT_EQ(error_text(client.send({.method = "POST", .url = server.url("/cut"), .body = "token=t"})),
            "error sending request for url (" + server.url("/cut") +
                "): connection closed before the end of the response head");
  EXPECT_EQ(error_text(client.send({.url = server.url("/lengths")})),
            "error sending request for url (" + server.url("/lengths") + "): invalid Content-Length in the response");
  // Six calls to send need at least a tunnel each, while the redirect within /moved may share one.
  // The equality below then shows that no connection went to the server directly.
  EXPECT_GE(proxy.tunnels(), 6u);
  EXPECT_EQ(server.connections(), proxy.tunnels());
}

// Every mutation of a sound reply is read as the strict reader reads it, or
// fails; a connection carries a second request only after a first reply
// the strict reader finds whole and persistent.
TEST(HttpClient, MutatedRepliesReadAsAStrictReaderReadsThem) {
  const std::string second = reply_200("second");
  // Connection: close, unlike the reply above, so the exchange is over once this one is read.
  const std::string fresh = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfresh";
  const std::vector<std::string> firsts = {
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 4\r\n\r\nmove",
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;x=y\r\nmove\r\n0\r\nT: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-A: a b\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
  };
  // Nine bytes with a meaning in HTTP framing or none allowed there. The NUL is added separately
  // because the first string is built from its first 8 characters.
  const std::string inserts = std::string(" \t\r\n:;0\x7f", 8) + std::string(1, '\0');
  std::vector<std::string> mutants;
  for (const auto& base : firsts) {
    mutants.push_back(base);
    // Each position gives one deletion, nine insertions and up to nine replacements, fewer where
    // the byte is already there. A reply of n bytes so yields close to 19 times n mutants.
    for (std::size_t i = 0; i < base.size(); ++i) {
      mutants.push_back(base.substr(0, i) + base.substr(i + 1));
      for (char c : inserts) {
        mutants.push_back(base.substr(0, i) + c + base.substr(i));
        if (base[i] != c) mutants.push_back(base.substr(0, i) + c + base.substr(i + 1));
      }
    }
  }
  // Bounds the sweep on a slow machine. Mutants not reached are skipped without a failure, and the
  // property recorded at the end says how many ran.
  const auto deadline = Clock::now() + 60s;
  std::size_t ran = 0, accepted = 0;
  RawHttpPeer peer({PeerConnection{}});
  for (const auto& m : mutants) {
    if (Clock::now() > deadline) break;
    ++ran;
    for (bool followed : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(m) + (followed ? " followed by a second reply" : " alone"));
      const std::string stream = followed ? m + second : m;
      // Alone, the mutant is followed by a close. Followed, the connection stays open for 40 ms
      // with a whole second reply already in it, so a client that wrongly reuses it reads
      // "second"; one that opens a new connection reads "fresh".
      peer.reset({{.answers = {{{stream}}}, .close_after = !followed, .linger = 40ms}, {.answers = {{{fresh}}}}});
      auto r = HttpClient({.total_timeout = 3s}).send({.method = "PUT", .url = peer.url("/"), .body = "x"});
      auto requests = peer.requests();
      // Tells whether the first connection carried more than one request, that is, whether the
      // client trusted the end it found for the mutant.
      bool again = std::count_if(requests.begin(), requests.end(), [](auto& q) { return q.connection == 0; }) > 1;
      // Reads the same bytes as the client was sent. The result holds the reply and, as its second
      // part, where in the stream that reply ended; it is empty when the strict reader refuses
      // them.
      auto first = test::read_strict_reply(stream, "PUT");
      if (again) {
        ASSERT_TRUE(first && first->first.persistent) << "reused after a reply in doubt";
        // Within one send a second request can only come from a redirect, so reuse also requires a
        // status from 300 to 399 and a Location.
        ASSERT_TRUE(first->first.status >= 300 && first->first.status < 400 && first->first.field("Location"));
      }
      if (!r) continue;
      ++accepted;
      // What the strict reader makes of the answer the client returned.
      std::optional<test::StrictReply> expected;
      // A redirect returned after a single request was not followed, for example because the
      // mutation damaged its Location, so it is compared with the mutant itself.
      if (r->status >= 300 && r->status < 400 && requests.size() == 1) {
        if (first) expected = first->first;
      } else if (again) {
        // On a reused connection the answer starts where the first reply ended, so the strict
        // reader goes on from that offset and not from the start of the stream.
        auto next = test::read_strict_reply(std::string_view(stream).substr(first->second), "PUT");
        if (next) expected = next->first;
      } else if (requests.size() > 1) {
        // More than one request but no reuse: the client followed the redirect on a new
        // connection, whose only reply is the fresh one.
        ASSERT_TRUE(first && first->first.status >= 300 && first->first.status < 400) << "followed a non-redirect";
        expected = test::read_strict_reply(fresh)->first;
      } else if (first) {
        expected = first->first;
      }
      ASSERT_TRUE(expected) << "accepted what the strict reader refuses: " << r->status << " " << r->body;
      EXPECT_EQ(r->status, expected->status);
      EXPECT_EQ(r->body, expected->body);
      // Fields are compared by position, so one that is lost, added, merged or moved fails. The
      // sizes are asserted first because the loop indexes both lists.
      ASSERT_EQ(r->headers.size(), expected->fields.size());
      for (std::size_t i = 0; i < r->headers.size(); ++i) {
        EXPECT_EQ(r->headers[i].name, expected->fields[i].first);
        EXPECT_EQ(r->headers[i].value, expected->fields[i].second);
      }
    }
    if (HasFatalFailure()) return;
  }
  RecordProperty("mutants", std::to_string(ran) + " of " + std::to_string(mutants.size()));
  // If every mutant were refused, none of the comparisons above would have run and the test would
  // pass without proving anything.
  EXPECT_GT(accepted, 0u);
}

TEST(HttpClient, AsyncRequestsLeaveTheContextFree) {
  HttpStandin server;
  server.on("/silent", StandinReply::silence());
  server.on("/ok", StandinReply::text(200, "ok"));
  asio::io_context ioc;
  // The silent request lasts these 400 ms, in which the 10 ms timer below can fire about 40 times.
  // The test asks for 20, half of that, to leave room for a loaded machine.
  HttpClient client({.total_timeout = 400ms});
  int ticks = 0;
  bool silent_done = false, ok_done = false, ok_first = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Held in the coroutine's frame, so the request stays alive while the exchange is
        // suspended.
        HttpRequest request{.url = server.url("/silent")};
        auto r = co_await client.async_send(request);
        EXPECT_FALSE(r);
        silent_done = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        HttpRequest request{.url = server.url("/ok")};
        auto r = co_await client.async_send(request);
        EXPECT_TRUE(r && r->body == "ok");
        ok_done = true;
        // True only if the quick reply came while the silent exchange was still pending, which a
        // client that handled one request at a time on this context would not manage.
        ok_first = !silent_done;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ioc);
        while (!silent_done) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  // A single thread runs all three coroutines, so a call that blocked inside async_send would stop
  // the timer and the other request. run returns when the last one ends, which keeps the locals
  // they captured by reference alive for long enough.
  ioc.run();
  EXPECT_TRUE(silent_done && ok_done && ok_first);
  EXPECT_GE(ticks, 20);
}

TEST(HttpClient, ManyRequestsOnAThreadPool) {
  HttpStandin server;
  server.on("/n", StandinReply::text(200, "n"));
  asio::io_context ioc;
  HttpClient client;
  // Atomic because the coroutines may finish on any of the four threads.
  std::atomic<int> ok{0};
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i)
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          HttpRequest request{.url = server.url("/n")};
          auto r = co_await client.async_send(request);
          if (r && r->status == 200 && r->body == "n") ++ok;
        },
        asio::detached);
  std::vector<std::thread> threads;
  // Started after the coroutines are queued: a run() that finds no work returns at once, and its
  // thread would be gone. All 40 requests share one client, which is what is being tested.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kRequests);
}

// Replies from a raw peer of this test's own: each connection reads one
// request head and answers with pieces (a pause before each), then holds
// the socket open for `hold` or closes it.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
struct Script {
  std::vector<Piece> pieces;
  std::chrono::milliseconds hold{0};
};

// Handles connections one at a time on its own thread. Connection k plays script k, and
// connections beyond the list play the last script again, so the list must not be empty.
class DripPeer {
 public:
  explicit DripPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    // Last, since the thread uses the listening socket and the scripts from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop and any hold, the shutdown wakes an accept that is
  // waiting, and the socket is closed only after the thread that uses it has been joined.
  ~DripPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    for (std::size_t k = 0; !stop_; ++k) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // Reads up to the empty line that ends the request head and ignores a body, which is enough
      // for the GET requests sent to this peer.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const auto n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const auto& s = scripts_[std::min(k, scripts_.size() - 1)];
      for (const auto& p : s.pieces) {
        if (p.pause.count() > 0) std::this_thread::sleep_for(p.pause);
        // A client that refuses a long head closes before all of it is sent. Without MSG_NOSIGNAL
        // the next send would raise SIGPIPE and end the whole test program; with it the send fails
        // and the remaining pieces are dropped.
        if (send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Waits in steps of 10 ms, so the destructor is not kept for the whole hold.
      for (auto end = Clock::now() + s.hold; !stop_ && Clock::now() < end;) std::this_thread::sleep_for(10ms);
      close(c);
    }
  }

  std::vector<Script> scripts_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A head of exactly `total` bytes with `eol` line ends (after `interim`
// interim heads of about `interim_bytes` each), the body "ok".
std::string head_of(std::size_t total, std::string_view eol, int interim = 0, std::size_t interim_bytes = 0) {
  std::string out;
  for (int k = 0; k < interim; ++k) {
    std::string h = "HTTP/1.1 100 Continue" + std::string(eol);
    for (int i = 0; interim_bytes > h.size() + eol.size(); ++i) {
      const std::size_t want = std::min<std::size_t>(90'000, interim_bytes - h.size() - eol.size());
      std::string name = "X-I" + std::to_string(k) + "-" + std::to_string(i) + ": ";
      if (want <= name.size() + eol.size()) break;
      h += name + std::string(want - name.size() - eol.size(), 'i') + std::string(eol);
    }
    out += h + std::string(eol);
  }
  std::string h = "HTTP/1.1 200 OK" + std::string(eol) + "Content-Length: 2" + std::string(eol);
  for (int i = 0; out.size() + h.size() + eol.size() < total; ++i) {
    const std::size_t left = total - out.size() - h.size() - eol.size();
    std::string name = "X-F" + std::to_string(i) + ": ";
    std::size_t want = std::min<std::size_t>(90'000, left);
    // If what remains after this line were too short for a field of its own, the next line would
    // overshoot the total. Giving up 20 bytes here leaves enough for a name, one byte of value and
    // a line end.
    if (left - want != 0 && left - want < name.size() + eol.size() + 1) want -= 20;
    if (want < name.size() + eol.size() + 1) want = name.size() + eol.size() + 1;
    h += name + std::string(want - name.size() - eol.size(), 'f') + std::string(eol);
  }
  out += h + std::string(eol);
  return out + "ok";
}

// Takes off the two bytes of "ok", so it holds only for replies with that body.
std::size_t head_size(const std::string& reply) { return reply.size() - 2; }

// A peer of this test's own: the head bounds with LF and CR LF line ends,
// several interim heads, a status line at the line bound.
TEST(HttpClient, HeadBoundsHoldForLfLinesInterimHeadsAndTheStatusLine) {
  struct Case {
    std::string name, reply;
    bool refused;
  };
  std::vector<Case> cases;
  for (std::string_view eol : {"\n", "\r\n"}) {
    const std::string e = eol.size() == 1 ? "LF" : "CRLF";
    for (std::size_t n : {307'198u, 307'199u, 307'200u, 307'201u, 307'202u, 307'203u}) {
      cases.push_back({e + " head " + std::to_string(n), head_of(n, eol), n > 307'200});
      // Checks the builder and not the client: with a head one byte off, the rows beside the bound
      // would test the wrong side of it.
      EXPECT_EQ(head_size(cases.back().reply), n);
    }
    for (std::size_t n : {307'200u, 307'201u}) {
      cases.push_back({e + " 4 interims, " + std::to_string(n), head_of(n, eol, 4, 70'000), n > 307'200});
      EXPECT_EQ(head_size(cases.back().reply), n);
    }
    // A status line itself at the line bound.
    for (std::size_t n : {102'399u, 102'400u}) {
      std::string status = "HTTP/1.1 200 ";
      // The 13 bytes of "HTTP/1.1 200 " and the line end count toward n. For 102,399 with CR LF
      // the reason phrase is 102,384 bytes long.
      status += std::string(n - status.size() - eol.size(), 'r');
      cases.push_back({e + " status line " + std::to_string(n),
                       status + std::string(eol) + "Content-Length: 2" + std::string(eol) + std::string(eol) + "ok",
                       n >= 102'400});
    }
  }
  for (bool read_body : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (read_body ? "" : ", head only") + " size " + std::to_string(head_size(c.reply)));
      DripPeer peer({{{{c.reply}}}});
      auto r = HttpClient({.read_body = read_body}).send(HttpRequest{.url = peer.url()});
      if (!c.refused) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        continue;
      }
      EXPECT_EQ(error_text(r), "error sending request for url (" + peer.url() + "): response header too long");
    }
  }
}

// The same bound when the head arrives in pieces of 997 bytes (line ends
// split from their lines).
TEST(HttpClient, HeadBoundHoldsForADrippedHead) {
  for (std::size_t n : {307'200u, 307'201u}) {
    const auto reply = head_of(n, "\r\n");
    std::vector<Piece> pieces;
    // The reply of 307,202 bytes goes out in 309 sends, the last one of 126 bytes. The client has
    // to keep its count across reads, with a line or a CR LF pair divided between two of them.
    for (std::size_t i = 0; i < reply.size(); i += 997) pieces.push_back({reply.substr(i, 997)});
    DripPeer peer({{pieces}});
    auto r = HttpClient().send(HttpRequest{.url = peer.url()});
    SCOPED_TRACE(n);
    if (n == 307'200) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      EXPECT_EQ(error_text(r), "error sending request for url (" + peer.url() + "): response header too long");
    }
  }
}

// A trailer line around its bound, from a peer of this test's own.
TEST(HttpClient, TrailerLinesAroundTheirBound) {
  auto chunked = [](std::size_t line, std::string_view eol) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " +
           std::string(line - 5 - eol.size(), 't') + std::string(eol) + std::string(eol);
  };
  // CR LF only: a bare LF in chunked framing is a fault with another text, as a row of
  // RefusesRepliesCutOrFramedWrong shows.
  for (std::string_view eol : {"\r\n"}) {
    for (std::size_t n : {4094u, 4095u, 4096u, 4097u}) {
      SCOPED_TRACE(std::to_string(n) + (eol.size() == 1 ? " LF" : " CRLF"));
      DripPeer peer({{{{chunked(n, eol)}}}});
      auto r = HttpClient().send(HttpRequest{.url = peer.url()});
      if (n < 4096) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->body, "ok");
      } else {
        EXPECT_EQ(error_text(r), "request or response body error: response body exceeds the limit of 16777216 bytes");
      }
    }
  }
}

}  // namespace
}  // namespace qelm
