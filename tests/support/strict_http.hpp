#pragma once
// Test side of the HTTP client's reply rules.
//
// read_strict_reply() reads one HTTP/1.x reply as RFC 9112 writes it: the
// status line, field lines (no obs-fold, no whitespace before the colon),
// Content-Length (one value or a list of equal ones), chunked framing with
// extensions and trailers, and a body to the close when neither is given.
// It is written apart from the client's own code, as a second opinion.
//
// RawHttpPeer is a loopback server (127.0.0.1, one connection at a time)
// that answers each request with bytes a test wrote, piece by piece, and
// records which connection every request came on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelm::test {

struct StrictReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // of the final head, values trimmed
  std::string body;
  bool persistent = false;  // the connection may carry another reply after this one

  std::optional<std::string> field(std::string_view name) const;
};

// Reads the reply at the start of `in`, in answer to a request with method
// `method`; `in` is all the peer sent before it closed. Gives the reply and
// the bytes it took, or nothing when the bytes are no valid reply.
std::optional<std::pair<StrictReply, std::size_t>> read_strict_reply(std::string_view in,
                                                                     std::string_view method = "GET");

// A sound reply "HTTP/1.1 200 OK" with "Content-Length: 2" and the body
// "ok", whose head (status line to its empty line, line ends counted) is
// `head_bytes` long (280,000 or more), each of its lines under 92,200 bytes.
// With `interim`, an interim "HTTP/1.1 100 Continue" head of `interim`
// bytes comes first (at least 100), counted in `head_bytes`.
std::string reply_with_head_of(std::size_t head_bytes, std::size_t interim = 0);

// A sound reply as above whose one field line "X-Long: hhh..." is
// `line_bytes` long with its line end, CR LF or (with `lf`) LF alone.
std::string reply_with_line_of(std::size_t line_bytes, bool lf = false);

struct PeerPiece {
  std::string bytes;
  std::chrono::milliseconds pause{0};  // before these bytes
};

// What one connection answers: answers[i] after its request i. After the
// last answer it closes at once when `close_after` is set; otherwise it
// waits up to `linger` for one more request (recorded, not answered).
struct PeerConnection {
  std::vector<std::vector<PeerPiece>> answers;
  bool close_after = true;
  std::chrono::milliseconds linger{300};
};

struct PeerRequest {
  std::size_t connection;  // 0 for the first accepted
  std::string method, target, body;
};

class RawHttpPeer {
 public:
  // Connection k follows scripts[k], the last script serving every later one.
  explicit RawHttpPeer(std::vector<PeerConnection> scripts);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  // Forgets the connections and requests so far and serves `scripts` from now on.
  void reset(std::vector<PeerConnection> scripts);

  std::uint16_t port() const;
  std::string url(std::string_view target = "/") const;
  // Waits until the connection being served has ended, then gives the requests.
  std::vector<PeerRequest> requests();
  std::size_t connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A CONNECT proxy on 127.0.0.1 that tunnels only to 127.0.0.1, answering
// with `reply` before it relays. It counts the tunnels it opened.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::size_t tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm::test
