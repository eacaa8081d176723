/*
 * Checks HTTP/1.x replies held in memory, builds replies whose sizes are exact to the byte, and
 * runs two loopback servers for tests. The parser walks one Cursor over the input, skips interim
 * heads, then picks the body framing from the final head's fields. The scripted peer serves one
 * connection at a time on its accept thread, and its accessors wait until that thread is idle. The
 * CONNECT proxy gives each client its own thread and copies bytes both ways. Both servers poll in
 * short slices so that their stop flag ends them.
 */
#include "support/strict_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qelm::test {

namespace {

using Clock = std::chrono::steady_clock;

bool tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tchar(static_cast<unsigned char>(c)); });
}

// field-vchar, SP and HTAB.
bool value_bytes(std::string_view s) {
  // The cast to unsigned char lets bytes from 128 up pass the c > 32 test; as signed chars they
  // would be negative and fail. CR, LF, NUL and DEL are refused.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == ' ' || c == '\t' || (c > 32 && c != 127);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view ows_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads lines off the front of the input.
struct Cursor {
  std::string_view in;
  std::size_t pos = 0;

  // A head line: CRLF, or a bare LF (RFC 9112 section 2.2).
  std::optional<std::string_view> head_line() {
    // Without an LF the result is empty and pos stays put. Only one CR is dropped, so a second one
    // stays in the line and value_bytes refuses it later.
    auto lf = in.find('\n', pos);
    if (lf == std::string_view::npos) return {};
    auto line = in.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }
  // A line of chunked framing: CRLF only.
  std::optional<std::string_view> crlf_line() {
    auto lf = in.find('\n', pos);
    // The lf == pos test keeps in[lf - 1] inside this line: a line that begins with LF would
    // otherwise look at the byte before it, or before the input when pos is 0.
    if (lf == std::string_view::npos || lf == pos || in[lf - 1] != '\r') return {};
    auto line = in.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    return line;
  }
  bool take(std::string_view s) {
    // substr clips at the end of the input, so a remainder that is too short compares unequal and
    // pos does not move.
    if (in.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  }
};

struct Field {
  std::string name, value;
};

std::optional<Field> field_line(std::string_view line) {
  auto colon = line.find(':');
  // The token check also refuses an empty name, a blank before the colon ("Name : v") and a folded
  // line that begins with a blank.
  if (colon == std::string_view::npos || !token(line.substr(0, colon))) return {};
  auto value = line.substr(colon + 1);
  if (!value_bytes(value)) return {};
  return Field{std::string(line.substr(0, colon)), std::string(ows_trim(value))};
}

// Checks what follows the size on a chunk line: nothing but blanks, or a run of ";name" or
// ";name=value" parts. For `;a=1;b="x;y"` the first turn takes a=1 and the second takes b and its
// quoted value, where the inner ';' is plain data; then i is at the end and the result is true.
bool chunk_ext(std::string_view s) {
  std::size_t i = 0;
  auto bws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto tok = [&] {
    auto start = i;
    while (i < s.size() && tchar(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  while (true) {
    bws();
    if (i == s.size()) return true;
    if (s[i++] != ';') return false;
    bws();
    if (!tok()) return false;
    bws();
    // A name without a value: the top of the loop then accepts the end or demands another ';'.
    if (i == s.size() || s[i] != '=') continue;
    ++i;
    bws();
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i == s.size()) return false;
        char c = s[i++];
        if (c == '"') break;
        // The escaped byte is stepped over here, so \" does not end the quoted string.
        if (c == '\\') {
          if (i == s.size() || !value_bytes(s.substr(i, 1))) return false;
          ++i;
        } else if (!value_bytes(std::string_view(&c, 1))) {
          return false;
        }
      }
    } else if (!tok()) {
      return false;
    }
  }
}

}  // namespace

// Names compare without regard to case, and the first of several fields with the same name wins.
std::optional<std::string> StrictReply::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (lower(n) == lower(name)) return v;
  return std::nullopt;
}

namespace {
// A field line "X-<n>: hhh..." of exactly `bytes` with its CR LF.
std::string filler(int n, std::size_t bytes) {
  // The 2 is the CR LF. `bytes` must be at least name.size() + 2, as the unsigned subtraction
  // would wrap below that. For n = 99 and 100 bytes, the name takes 6, the filler 92 and the line
  // end 2.
  std::string name = "X-" + std::to_string(n) + ": ";
  return name + std::string(bytes - name.size() - 2, 'h') + "\r\n";
}
}  // namespace

std::string reply_with_head_of(std::size_t head_bytes, std::size_t interim) {
  std::string out;
  if (interim > 0) {
    out = "HTTP/1.1 100 Continue\r\n";
    for (int i = 100; interim - out.size() - 2 > 92'160; ++i) out += filler(i, 90'000);
    out += filler(199, interim - out.size() - 2) + "\r\n";
  }
  out += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  // Stopping at 92160 rather than 90000 leaves more than 2160 bytes for the last filler after each
  // full one, so that one has room for its name and line end.
  for (int i = 0; head_bytes - out.size() - 2 > 92'160; ++i) out += filler(i, 90'000);
  out += filler(99, head_bytes - out.size() - 2);
  return out + "\r\nok";
}

// line_bytes counts the field name and the line end: 100 with CR LF gives 8 bytes of name, 90 of
// filler and 2 of line end.
std::string reply_with_line_of(std::size_t line_bytes, bool lf) {
  const std::string name = "X-Long: ";
  const std::string end = lf ? "\n" : "\r\n";
  return "HTTP/1.1 200 OK" + end + "Content-Length: 2" + end + name +
         std::string(line_bytes - name.size() - end.size(), 'h') + end + end + "ok";
}

// On success the second value is how many input bytes the reply took, so a following reply starts
// there. Malformed and incomplete input both give an empty result, so the caller can't tell them
// apart.
std::optional<std::pair<StrictReply, std::size_t>> read_strict_reply(std::string_view in, std::string_view method) {
  Cursor c{in};
  StrictReply r;
  int minor = 0;
  std::vector<Field> fields;
  for (;;) {
    // status-line = HTTP-version SP 3DIGIT [ SP reason-phrase ]
    auto status = c.head_line();
    // 12 is the length of "HTTP/1.1 200"; checking it first keeps the fixed indexes below inside
    // the line.
    if (!status || status->size() < 12 || !status->starts_with("HTTP/1.")) return {};
    auto s = *status;
    if (!std::isdigit(static_cast<unsigned char>(s[7])) || s[8] != ' ') return {};
    if (!std::all_of(s.begin() + 9, s.begin() + 12,
                     [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
      return {};
    if (s.size() > 12 && (s[12] != ' ' || !value_bytes(s.substr(13)))) return {};
    minor = s[7] - '0';
    r.status = std::stoi(std::string(s.substr(9, 3)));
    if (r.status < 100 || r.status > 599 || r.status == 101) return {};
    // Each turn of the outer loop reads one head. Fields of a 1xx head are dropped here when the
    // next head starts, so only those of the final one are kept.
    fields.clear();
    for (;;) {
      auto line = c.head_line();
      if (!line) return {};
      if (line->empty()) break;
      auto f = field_line(*line);
      if (!f) return {};
      fields.push_back(std::move(*f));
    }
    if (r.status >= 200) break;
  }

  std::optional<std::string> length;
  // HTTP/1.0 closes by default, and only there does a keep-alive option undo it below.
  bool chunked = false, close = minor == 0;
  for (const auto& f : fields) {
    auto name = lower(f.name);
    if (name == "content-length") {
      // 1*DIGIT, or a list of the same length.
      std::string_view v = f.value;
      while (true) {
        auto comma = v.find(',');
        auto item = ows_trim(v.substr(0, comma));
        if (item.empty() || !std::all_of(item.begin(), item.end(),
                                         [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
          return {};
        while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
        // Leading zeros are gone by now, so "05, 5" is accepted as 5 while "5, 6" is refused.
        // `length` outlives the field, so repeated fields must agree as well. At most 15 digits
        // keeps std::stoull below from overflowing.
        if (item.size() > 15 || (length && *length != item)) return {};
        length = std::string(item);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    } else if (name == "transfer-encoding") {
      // "chunked" must stand alone: a list such as "gzip, chunked" or a second such field is
      // refused.
      if (chunked || lower(f.value) != "chunked") return {};
      chunked = true;
    } else if (name == "connection") {
      std::string_view v = f.value;
      while (!v.empty()) {
        auto comma = v.find(',');
        auto option = lower(ows_trim(v.substr(0, comma)));
        if (option == "close") close = true;
        if (option == "keep-alive" && minor == 0) close = false;
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      }
    }
  }
  // The two framings could put the end of the body in different places. This comes before the
  // bodiless cases, so it holds for HEAD, 204 and 304 too.
  if (chunked && length) return {};
  for (auto& f : fields) r.fields.emplace_back(std::move(f.name), std::move(f.value));

  bool no_body = method == "HEAD" || r.status == 204 || r.status == 304;
  // A Content-Length may still be present, as a HEAD reply can state the size a GET would have.
  // Nothing is read for it, so the count ends at the head.
  if (no_body) {
    r.persistent = !close && !chunked;
    return std::pair{std::move(r), c.pos};
  }
  if (chunked) {
    for (;;) {
      auto line = c.crlf_line();
      if (!line) return {};
      std::size_t digits = 0;
      while (digits < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[digits]))) ++digits;
      // 15 hex digits stay below 2^60, so std::stoull can't overflow; leading zeros count towards
      // the limit here.
      if (digits == 0 || digits > 15 || !chunk_ext(line->substr(digits))) return {};
      auto size = std::stoull(std::string(line->substr(0, digits)), nullptr, 16);
      if (size == 0) break;
      // Subtracting avoids a sum that could wrap; c.pos never goes beyond in.size().
      if (in.size() - c.pos < size) return {};
      r.body.append(in.substr(c.pos, size));
      c.pos += size;
      if (!c.take("\r\n")) return {};
    }
    // Trailer lines must be valid fields up to the blank line, but they are not added to r.fields.
    for (;;) {
      auto line = c.crlf_line();
      if (!line) return {};
      if (line->empty()) break;
      if (!field_line(*line)) return {};
    }
    // RFC 9112 section 6.1: chunked data from an HTTP/1.0 peer ends the connection.
    r.persistent = !close && minor >= 1;
    return std::pair{std::move(r), c.pos};
  }
  if (length) {
    auto n = std::stoull(*length);
    if (in.size() - c.pos < n) return {};
    r.body = std::string(in.substr(c.pos, n));
    c.pos += n;
    r.persistent = !close;
    return std::pair{std::move(r), c.pos};
  }
  // With no framing the body lasts until the connection closes, so all the remaining input belongs
  // to it and a body cut short can't be noticed.
  r.body = std::string(in.substr(c.pos));
  return std::pair{std::move(r), in.size()};
}

// ---- RawHttpPeer ----------------------------------------------------------------------------

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  // sin_port was left 0, so bind chose a free port; getsockname tells which one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits for fd to be readable until `until`; false on time out or stop.
bool wait_readable(int fd, Clock::time_point until, const std::atomic<bool>& stop) {
  while (!stop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Slices of at most 50 ms let a change of `stop` be seen long before `until`. A closed peer
    // also counts as readable, and the recv that follows reports it.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
    if (n > 0) return true;
  }
  return false;
}

// Reads one request head and its Content-Length body into `req`; `buffer`
// keeps what came after it.
bool read_request(int fd, std::string& buffer, PeerRequest& req, Clock::time_point until,
                  const std::atomic<bool>& stop) {
  // False on time out, stop, close or error. The head and the body share the one deadline `until`.
  auto fill = [&] {
    if (!wait_readable(fd, until, stop)) return false;
    char chunk[4096];
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  std::string head = buffer.substr(0, end);
  // Bytes after the head stay in the buffer: first this request's body, then perhaps a pipelined
  // request for the next call.
  buffer.erase(0, end + 4);
  auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  auto lowered = lower(head);
  // Lowering keeps every offset, so `at` fits `head` too, and 17 is the length of the text
  // searched for. Without the field the body is empty.
  if (auto at = lowered.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
  while (buffer.size() < length)
    if (!fill()) return false;
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A short send goes round again; a failed one drops the rest silently.
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// `mutex` guards scripts, busy, requests and accepted, which the accept thread shares with the
// callers. listener and port are set before that thread starts.
struct RawHttpPeer::Impl {
  std::vector<PeerConnection> scripts;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable idle;
  bool busy = false;
  std::vector<PeerRequest> requests;
  std::size_t accepted = 0;

  void serve(int fd, const PeerConnection& script, std::size_t index) {
    std::string buffer;
    auto record = [&](PeerRequest r) {
      r.connection = index;
      std::lock_guard lock(mutex);
      requests.push_back(std::move(r));
    };
    for (const auto& answer : script.answers) {
      PeerRequest req;
      // Each answer waits for a request of its own; a time out, stop or close gives up the answers
      // that are left.
      if (!read_request(fd, buffer, req, Clock::now() + std::chrono::seconds(5), stop)) break;
      record(std::move(req));
      for (const auto& piece : answer) {
        if (piece.pause.count() > 0) std::this_thread::sleep_for(piece.pause);
        write_all(fd, piece.bytes);
      }
    }
    // Keeps the connection open for up to `linger`. A further request in that time is recorded but
    // not answered, and a close by the peer ends the wait early.
    if (!script.close_after) {
      PeerRequest req;
      if (read_request(fd, buffer, req, Clock::now() + script.linger, stop)) record(std::move(req));
    }
    ::close(fd);
  }

  // One connection at a time: a thread per connection costs more than the
  // exchanges it serves on a loaded machine.
  void accept_loop() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      PeerConnection script;
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        busy = true;
        index = accepted++;
        // The last script serves all later connections: with two scripts, connection 5 gets
        // scripts[1]. reset refuses an empty list, so size() - 1 can't wrap. The copy lets serve
        // run without the lock.
        script = scripts[std::min(index, scripts.size() - 1)];
      }
      serve(fd, script, index);
      {
        std::lock_guard lock(mutex);
        busy = false;
      }
      idle.notify_all();
    }
  }

  // Can last as long as the connection being served, its linger included. The lock is released on
  // return, so callers take it again.
  void wait_idle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return !busy; });
  }
};

RawHttpPeer::RawHttpPeer(std::vector<PeerConnection> scripts) : impl_(std::make_unique<Impl>()) {
  // Scripts and listener must be in place before the thread starts, because the accept loop uses
  // both at once.
  reset(std::move(scripts));
  impl_->listener = listen_loopback(impl_->port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

RawHttpPeer::~RawHttpPeer() {
  impl_->stop = true;
  ::shutdown(impl_->listener, SHUT_RDWR);  // wakes the accept loop's poll
  // Joining before the close keeps the loop from polling a descriptor number that may already
  // belong to something else.
  impl_->acceptor.join();
  ::close(impl_->listener);
}

void RawHttpPeer::reset(std::vector<PeerConnection> scripts) {
  if (scripts.empty()) throw std::invalid_argument("RawHttpPeer needs a script");
  // Waiting first keeps a connection of the old scripts from adding its requests to the new
  // record. Setting accepted to 0 makes the next connection start at scripts[0] again.
  impl_->wait_idle();
  std::lock_guard lock(impl_->mutex);
  impl_->scripts = std::move(scripts);
  impl_->requests.clear();
  impl_->accepted = 0;
}

std::uint16_t RawHttpPeer::port() const { return impl_->port; }

std::string RawHttpPeer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

std::vector<PeerRequest> RawHttpPeer::requests() {
  impl_->wait_idle();
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t RawHttpPeer::connections() {
  impl_->wait_idle();
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// ---- ConnectProxy ---------------------------------------------------------------------------

struct ConnectProxy::Impl {
  std::string reply;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> tunnels{0};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> sessions;

  // Runs on a thread of its own for each client: reads the CONNECT head, connects to the loopback
  // port it names, sends `reply`, then copies bytes until either side ends. It owns both sockets
  // and closes them on each way out.
  void relay(int client) {
    std::string head;
    char buf[16384];
    auto until = Clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(client, until, stop)) return (void)::close(client);
      auto n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(client);
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1": no other host is ever a target.
    const std::string prefix = "CONNECT 127.0.0.1:";
    int upstream = -1;
    if (head.starts_with(prefix)) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // std::stoi stops at the first byte that is no digit, so "8080 HTTP/1.1" gives 8080.
      a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(head.substr(prefix.size()))));
      upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(upstream);
        upstream = -1;
      }
    }
    if (upstream < 0) {
      write_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return (void)::close(client);
    }
    // Counted before the reply goes out, so a client that has seen the reply finds its tunnel in
    // the count. Refused requests are not counted.
    ++tunnels;
    write_all(client, reply);
    // What came in after the head is already tunnel data and must reach the upstream ahead of
    // anything the loop reads.
    head.erase(0, head.find("\r\n\r\n") + 4);
    write_all(upstream, head);
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop) {
      if (::poll(p, 2, 50) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors go to recv too, which then reports the end. The end of one side
        // closes both; there is no half-closed state.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ended = true;
          break;
        }
        write_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (ended) break;
    }
    ::close(upstream);
    ::close(client);
  }
};

ConnectProxy::ConnectProxy(std::string reply) : impl_(std::make_unique<Impl>()) {
  impl_->reply = std::move(reply);
  impl_->listener = listen_loopback(impl_->port);
  // The thread holds a bare pointer to the Impl, which stays valid because the destructor joins
  // the thread before impl_ goes.
  impl_->acceptor = std::thread([s = impl_.get()] {
    while (!s->stop) {
      pollfd p{s->listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(s->listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(s->mutex);
      s->sessions.emplace_back([s, fd] { s->relay(fd); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  impl_->stop = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  // The acceptor is joined first, so no session can be added any more and the vector is read
  // without the lock.
  for (auto& t : impl_->sessions) t.join();
  ::close(impl_->listener);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::size_t ConnectProxy::tunnels() const { return impl_->tunnels; }

}  // namespace qelm::test
