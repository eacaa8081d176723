#pragma once
// A loopback HTTP(S) server for tests: listens on an ephemeral 127.0.0.1
// port on a thread of its own, answers each request target with the reply a
// test scripted for it (404 otherwise), and records every request it read.
// The HTTPS form serves a certificate for 127.0.0.1 and localhost issued by a
// test CA made at start in a temp dir (ca_file()).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelm::test {

using StandinHeaders = std::vector<std::pair<std::string, std::string>>;

struct StandinReply {
  enum class Kind {
    Answer,       // status, headers and body
    Silence,      // read the request and never answer
    EndlessBody,  // status 200 and a chunked body that never ends
    Raw,          // `body` written as it is (status line and head included), then the connection closed
  };
  Kind kind = Kind::Answer;
  unsigned status = 200;
  StandinHeaders headers;
  std::string body;

  static StandinReply text(unsigned status, std::string body) { return {Kind::Answer, status, {}, std::move(body)}; }
  static StandinReply redirect(unsigned status, std::string location) {
    return {Kind::Answer, status, {{"Location", std::move(location)}}, {}};
  }
  static StandinReply silence() { return {Kind::Silence, 0, {}, {}}; }
  static StandinReply endless_body() { return {Kind::EndlessBody, 200, {}, {}}; }
  static StandinReply raw(std::string bytes) { return {Kind::Raw, 0, {}, std::move(bytes)}; }
};

struct StandinRequest {
  std::string method;
  std::string target;
  StandinHeaders headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpStandin {
 public:
  enum class Scheme { Http, Https };
  explicit HttpStandin(Scheme scheme = Scheme::Http);
  // HTTPS whose certificate, from the same test CA, names only
  // `certificate_name` (any bytes, as a UTF8String common name; no
  // alternative names).
  HttpStandin(Scheme scheme, std::string_view certificate_name);
  ~HttpStandin();
  HttpStandin(const HttpStandin&) = delete;
  HttpStandin& operator=(const HttpStandin&) = delete;

  // The reply for requests whose target (path and query) is `target`.
  void on(std::string target, StandinReply reply);

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https) followed by `target`.
  std::string url(std::string_view target = "/") const;
  // The test CA's certificate (PEM file); empty for plain HTTP.
  const std::string& ca_file() const;

  std::vector<StandinRequest> requests() const;
  std::size_t connections() const;  // accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm::test
