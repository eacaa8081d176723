#pragma once
// One HTTP(S) client for the whole library, on libcurl.
//
//   qelm::HttpClient client({.total_timeout = std::chrono::seconds(5)});
//   qelm::HttpRequest request{.method = "POST", .url = url, .headers = {...}, .body = form};
//   auto reply = co_await client.async_send(request);
//   auto reply = client.send({.url = url});   // blocking form, on a fresh runtime
//
// A waiting request holds no thread: the coroutine form drives libcurl's
// multi interface from the awaiting coroutine's executor. Every failure is a
// QELMError::HttpClientError whose text() comes from http_error_text(): it
// never shows a URL's password or a header value. A reply counts only once
// its head has ended (an HTTP/1.x status line, field lines of a token, ':'
// and a value, no folded line, one Content-Length or a single chunked
// coding, never both) and its body, when read, has matched its framing as
// RFC 9112 reads it. Every request, a followed redirect too, goes out on a
// connection of its own. Proxies come from the usual environment variables.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qelm {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<HttpHeader> headers;
  std::string body;  // sent when non-empty, and always for POST
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  std::string body;                 // empty when the options say not to read it

  // The first header of that name (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr int kHttpMaxRedirects = 10;

enum class HttpRedirects {
  None,        // a 3xx response is returned as it is
  SameOrigin,  // followed while scheme, host and port stay those of the request
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};      // the whole exchange, redirects included
  HttpRedirects redirects = HttpRedirects::SameOrigin;  // at most kHttpMaxRedirects in a row
  std::string ca_file;                                  // PEM file of trusted roots; empty: default_ca_file()
  bool verify_peer = true;                              // false: neither the certificate nor the host name is checked
  std::size_t max_response_bytes = 16 * 1024 * 1024;    // of a body that is read
  bool read_body = true;                                // false: the exchange ends with the response head
};

// The kind of a failure, which starts its description.
enum class HttpFailure {
  Build,     // "builder error": the request cannot be built
  Send,      // "error sending request": no response arrived
  Redirect,  // "error following redirect"
  Body,      // "request or response body error"
  Decode,    // "error decoding response body": for callers that parse the body
};

// The one description of an HTTP failure: the kind's phrase, then
// " for url (URL)" when `url` is not empty (its password left out), then
// ": " and `cause` when `cause` is not empty.
ErrorText http_error_text(HttpFailure kind, std::string_view url, const ErrorText& cause);
// The same text as a QELMError::HttpClientError.
QELMError http_error(HttpFailure kind, std::string_view url, const ErrorText& cause);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends a copy of `request` and waits for the response without blocking
  // the executor's thread. Safe to await from several coroutines at once.
  // Cancelling the wait (a cancellation slot bound to the awaiting
  // coroutine, awaited from a strand or a single thread) ends the exchange
  // with a Send failure "request cancelled".
  // In a coroutine, pass a named HttpRequest: g++ 12 corrupts a braced
  // temporary (its strings) inside a co_await expression.
  boost::asio::awaitable<QELMResult<HttpResponse>> async_send(const HttpRequest& request) const;
  // Blocking form: runs async_send on a fresh io_context on this thread.
  QELMResult<HttpResponse> send(const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace qelm
