#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/peer_text.hpp"
#include "core/runtime.hpp"
#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"
#include "net/tls_error.hpp"
#include "net/url.hpp"

namespace qelm {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBuildPhrase = "builder error";
constexpr std::string_view kSendPhrase = "error sending request";
constexpr std::string_view kRedirectPhrase = "error following redirect";
constexpr std::string_view kBodyPhrase = "request or response body error";
constexpr std::string_view kDecodePhrase = "error decoding response body";

constexpr std::string_view kBadMethod = "invalid HTTP method";
constexpr std::string_view kBadHeaderName = "invalid header name";
constexpr std::string_view kBadHeaderValue = "invalid value for header ";
constexpr std::string_view kBadScheme = "URL scheme is not http or https";
constexpr std::string_view kTooManyRedirects = "too many redirects";
constexpr std::string_view kBadLocation = "invalid Location header";
constexpr std::string_view kBodyTooLarge = "response body exceeds the limit of ";
constexpr std::string_view kCancelled = "request cancelled";
constexpr std::string_view kHeadCut = "connection closed before the end of the response head";
constexpr std::string_view kBadStatusLine = "invalid status line in the response";
constexpr std::string_view kBadContentLength = "invalid Content-Length in the response";
constexpr std::string_view kHeaderTooLong = "response header too long";
constexpr std::string_view kBadField = "invalid header field in the response";
constexpr std::string_view kFoldedField = "folded header line in the response";
constexpr std::string_view kBadTransferEncoding = "unsupported Transfer-Encoding in the response";
constexpr std::string_view kLengthAndChunked = "both Transfer-Encoding and Content-Length in the response";
constexpr std::string_view kBadVersion = "unsupported HTTP version in the response";
constexpr std::string_view kBadChunk = "invalid chunked encoding in the response";
constexpr std::string_view kBodyCut = "connection closed before the end of the response body";
constexpr std::string_view kDeadline = "the deadline of ";
constexpr std::string_view kConnectTimeout = "no connection within the connect timeout of ";

// A response head's bounds, libcurl's own: a line (its line end counted) is
// refused from kMaxHeadLine bytes, a head (status lines and line ends of
// interim responses included) from one byte past kMaxHeadBytes. Counted
// here too, so that every head past them is refused before it is taken.
constexpr std::size_t kMaxHeadLine = 100 * 1024;
constexpr std::size_t kMaxHeadBytes = 300 * 1024;
// libcurl's message as quoted: its buffer's 255 bytes, escaped.
constexpr std::size_t kLibraryTextMax = 1024;
// A URL as an error quotes it.
constexpr std::size_t kUrlTextMax = 2048;

void global_init() {
  // Once; not std::call_once, which takes thread-local state (made at a
  // thread's first use, which glibc cannot fail but by ending the process).
  [[maybe_unused]] static const bool once = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Header values: no byte below 32 other than horizontal tab, and no 127.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

// The URL with the password of its user information left out.
std::string without_password(std::string_view url) {
  const auto info = find_user_info(url);
  if (!info) return std::string(url);
  const auto colon = url.substr(info->begin, info->at - info->begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, info->begin + colon));
  out += url.substr(info->at);
  return out;
}

struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() = default;
  explicit UrlHandle(const UrlHandle& other) : h(curl_url_dup(other.h)) {}
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(h); }

  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& o) const {
    return equal_ascii_nocase(scheme, o.scheme) && equal_ascii_nocase(host, o.host) && port == o.port;
  }
};

Origin origin_of(const UrlHandle& u) {
  return {u.get(CURLUPART_SCHEME), u.get(CURLUPART_HOST), u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when HTTP/`major`.`minor` is above HTTP/1.1, a version we do not speak;
// one below HTTP/1.0 has no status line.
bool above_ours(char major, char minor) { return major > '1' || (major == '1' && minor > '1'); }

// The status of "HTTP/1.0" or "HTTP/1.1", SP, 3DIGIT, then the end of the
// line or SP and a reason. Such a line of another "HTTP/" DIGIT "." DIGIT
// version above 1.1 is kBadVersion; any other line kBadStatusLine. `line`
// comes without its line end.
std::expected<int, ErrorText> status_of(std::string_view line) {
  constexpr std::size_t kCode = 9;  // after "HTTP/d.d "
  if (line.size() < kCode + 3 || !line.starts_with("HTTP/") || !is_digit(line[5]) || line[6] != '.' ||
      !is_digit(line[7]) || line[8] != ' ')
    return std::unexpected(ErrorText(kBadStatusLine));
  if (!std::all_of(line.begin() + kCode, line.begin() + kCode + 3, is_digit))
    return std::unexpected(ErrorText(kBadStatusLine));
  if (line.size() > kCode + 3 && (line[kCode + 3] != ' ' || !is_header_value(line.substr(kCode + 4))))
    return std::unexpected(ErrorText(kBadStatusLine));
  int status = (line[kCode] - '0') * 100 + (line[kCode + 1] - '0') * 10 + (line[kCode + 2] - '0');
  if (status < 100 || status > 599) return std::unexpected(ErrorText(kBadStatusLine));
  if (line[5] != '1' || line[7] > '1')
    return std::unexpected(above_ours(line[5], line[7]) ? ErrorText(kBadVersion) : ErrorText(kBadStatusLine));
  return status;
}

// "30 s", or "300 ms" for a time that is no whole number of seconds.
ErrorText duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return ErrorText::format("{} s", d.count() / 1000);
  return ErrorText::format("{} ms", d.count());
}

// A Content-Length value: one decimal length, or a list of equal ones.
// Gives the length without leading zeros, or nothing when invalid.
std::optional<std::string> content_length_of(std::string_view value) {
  std::optional<std::string> length;
  for (;;) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    if (item.empty() || !std::all_of(item.begin(), item.end(), is_digit)) return {};
    while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
    // No body can be longer than 2^63 - 1 bytes.
    if (item.size() > 19 || (item.size() == 19 && item > "9223372036854775807")) return {};
    if (length && *length != item) return {};
    length = std::string(item);
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

// True when the decimal `digits` (no leading zeros) exceed `limit`.
bool longer_than(std::string_view digits, std::size_t limit) {
  const std::string bound = std::to_string(limit);
  return digits.size() != bound.size() ? digits.size() > bound.size() : digits > bound;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return is_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

// A field line without its line end: a token, ':' right after it, and a
// value of visible bytes, spaces and tabs. Gives the trimmed value.
std::optional<std::string_view> field_value(std::string_view line, std::string_view* name = nullptr) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return {};
  auto value = line.substr(colon + 1);
  if (!is_header_value(value)) return {};
  if (name) *name = line.substr(0, colon);
  return trim(value);
}

// chunk-ext after the size: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool is_chunk_ext(std::string_view s) {
  auto skip_ws = [&] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  auto take_token = [&] {
    std::size_t n = 0;
    while (n < s.size() && is_token(s.substr(n, 1))) ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  for (;;) {
    skip_ws();
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_ws();
    if (!take_token()) return false;
    skip_ws();
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    skip_ws();
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      for (;;) {
        if (s.empty()) return false;
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') break;
        if (c == '\\') {
          if (s.empty() || !is_header_value(s.substr(0, 1))) return false;
          s.remove_prefix(1);
        } else if (!is_header_value(std::string_view(&c, 1))) {
          return false;
        }
      }
    } else if (!take_token()) {
      return false;
    }
  }
}

// Reads a chunked body as RFC 9112 section 7.1 writes it, whatever libcurl
// makes of it: CRLF line ends, a size of hex digits alone before any
// extension, data followed by CRLF, trailer fields, the final empty line.
class ChunkedReader {
 public:
  enum class Step { More, Done, Bad, TooLarge };

  explicit ChunkedReader(std::size_t limit) : limit_(limit) {}

  // Appends the data of `in` to `body`; bytes after the end are not read
  // (the connection is never used again).
  Step read(std::string_view in, std::string& body) {
    while (!in.empty()) {
      switch (state_) {
        case State::Done:
          return Step::Done;
        case State::Data: {
          auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
          if (n > limit_ - std::min(limit_, body.size() + used_)) return Step::TooLarge;
          body.append(in.data(), n);
          in.remove_prefix(n);
          left_ -= n;
          if (left_ == 0) state_ = State::DataEnd;
          break;
        }
        case State::DataEnd:
          if (line_.size() == 0 && in.front() == '\r') {
            line_.push_back('\r');
            in.remove_prefix(1);
          } else if (line_ == "\r" && in.front() == '\n') {
            line_.clear();
            in.remove_prefix(1);
            state_ = State::Size;
          } else {
            return Step::Bad;
          }
          break;
        case State::Size:
        case State::Trailer: {
          auto lf = in.find('\n');
          auto part = in.substr(0, lf);
          if (line_.size() + part.size() > kMaxLine) return Step::Bad;
          line_.append(part);
          if (lf == std::string_view::npos) return Step::More;
          in.remove_prefix(lf + 1);
          if (!line_.ends_with('\r')) return Step::Bad;
          line_.pop_back();
          if (state_ == State::Trailer && line_.size() > limit_ - std::min(limit_, body.size() + used_))
            return Step::TooLarge;
          if (!(state_ == State::Size ? size_line() : trailer_line())) return Step::Bad;
          line_.clear();
          break;
        }
      }
    }
    return state_ == State::Done ? Step::Done : Step::More;
  }

  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::uint64_t kMaxChunk = std::uint64_t{1} << 60;

  bool size_line() {
    std::string_view l = line_;
    std::size_t n = 0;
    std::uint64_t size = 0;
    for (; n < l.size() && is_hex(l[n]); ++n) {
      if (size >= kMaxChunk / 16) return false;
      size = size * 16 + static_cast<std::uint64_t>(hex_value(l[n]));
    }
    if (n == 0 || !is_chunk_ext(l.substr(n))) return false;
    left_ = size;
    state_ = size == 0 ? State::Trailer : State::Data;
    return true;
  }

  bool trailer_line() {
    if (line_.empty()) {
      state_ = State::Done;
      return true;
    }
    used_ += line_.size();
    return field_value(line_).has_value();
  }

  std::size_t limit_;
  State state_ = State::Size;
  std::string line_;
  std::uint64_t left_ = 0;
  std::size_t used_ = 0;  // trailer bytes, counted against the limit with the data
};

using Completion = asio::any_completion_handler<void(QELMResult<HttpResponse>)>;

// One exchange (the request and the redirects it follows) on its own multi
// handle. Every libcurl call runs on the strand; the socket and timer
// callbacks of the multi interface become waits on that strand. Pending
// waits own the transfer; the caller is resumed on its own executor.
// `done_` is only ever move-constructed: Boost 1.81's move assignment of
// any_completion_handler recurses without end.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::any_io_executor ex, HttpClientOptions options, HttpRequest request, std::string url, Completion done)
      : options_(std::move(options)),
        request_(std::move(request)),
        url_(std::move(url)),
        strand_(asio::make_strand(ex)),
        timer_(strand_),
        deadline_timer_(strand_),
        work_(asio::make_work_guard(ex)),
        deadline_(Clock::now() + options_.total_timeout),
        done_(std::move(done)) {
    curl_url_set(origin_url_.h, CURLUPART_URL, url_.c_str(), CURLU_NON_SUPPORT_SCHEME);
    origin_ = origin_of(origin_url_);
    ca_file_ = options_.ca_file.empty() ? default_ca_file() : options_.ca_file;
  }

  ~Transfer() { close(); }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void begin() {
    // Runs on the awaiting side, as the slot's emitter does.
    if (auto slot = done_.get_cancellation_slot(); slot.is_connected()) {
      slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type) {
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->finish(fail(http_error(HttpFailure::Send, self->url_, kCancelled)));
        });
      });
    }
    asio::post(strand_, [self = shared_from_this()] { self->start(); });
  }

 private:
  struct Watch {
    explicit Watch(asio::strand<asio::any_io_executor>& s, std::uint64_t i) : d(s), id(i) {}
    asio::posix::stream_descriptor d;
    std::uint64_t id;
    int want = 0;
    bool reading = false, writing = false;
  };

  void start() {
    if (finished_) return;  // cancelled before it began
    // The exchange's one deadline, redirects included, is ours: its failure
    // says what had arrived.
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->deadline_passed();
    });
    keep_standard_descriptors();  // the multi handle's wake-up pair
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return finish(fail(http_error(HttpFailure::Build, "", "cannot create a libcurl handle")));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    launch();
  }

  // Sets up the easy handle for the current URL and method, and adds it.
  void launch() {
    curl_easy_reset(easy_);
    status_ = 0;
    head_done_ = stopped_at_head_ = too_large_ = false;
    expect_status_ = true;
    content_length_.reset();
    chunked_seen_ = false;
    chunked_.reset();
    head_bytes_ = body_bytes_ = 0;
    refusal_ = body_refusal_ = {};
    response_ = {};
    error_[0] = '\0';
    last_head_line_.clear();

    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // The head is read as HTTP/1.x (read_head_line); no other version is asked for.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    // Proxies come from the usual environment variables; a tunnel's own reply
    // never reaches read_head_line.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Chunked framing is read by ChunkedReader.
    curl_easy_setopt(easy_, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    // Each request of an exchange has a connection of its own: libcurl can
    // neither send it again on its own nor read bytes a reply left behind
    // (which libcurl keeps out of sight) as the answer to it.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    // libcurl's own limits lie past the deadline (deadline_passed ends the
    // exchange first): its timeout then only ever means the connect timeout.
    auto left = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count(), 1);
    constexpr std::int64_t kBeyond = 1000;
    const std::int64_t connect = options_.connect_timeout.count();
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect < left ? connect : left + kBeyond));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left + kBeyond));
    // Each head line as libcurl reads it, before it may refuse one that
    // read_head_line never sees: the cause is told from the line.
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    // The trusted roots of every TLS client: the file given, else
    // default_ca_file(), for the server and an https:// proxy alike.
    // Roots that are not a regular file (a FIFO would hold the reader) are
    // given as none, which libcurl refuses as an unreadable file.
    if (check_ca_file(ca_file_)) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file_.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, ca_file_.c_str());
    } else {
      curl_blob none{const_cast<char*>(""), 0, CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &none);
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO_BLOB, &none);
    }
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, nullptr);
    if (!options_.verify_peer) {
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);

    const auto& m = request_.method;
    if (m == "GET" && request_.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD" && request_.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
      if (m == "POST" || !request_.body.empty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
      }
    }

    curl_slist_free_all(header_list_);
    header_list_ = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : request_.headers) {
      // "Name;" is libcurl's form for a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      return finish(fail(http_error(HttpFailure::Send, url_, "cannot start the transfer")));
    added_ = true;
  }

  // Every socket of the transfer, kept off descriptors 0-2.
  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
    const int fd = opened_above_standard([a] { return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol); });
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->closing_) return 0;
    if (what == CURL_POLL_REMOVE) {
      if (auto it = t->watches_.find(fd); it != t->watches_.end()) {
        it->second->d.release();  // the socket stays libcurl's to close
        t->watches_.erase(it);
      }
      return 0;
    }
    auto& w = t->watches_[fd];
    if (!w) {
      w = std::make_unique<Watch>(t->strand_, ++t->next_watch_);
      boost::system::error_code ec;
      w->d.assign(fd, ec);
      if (ec) {
        w->d.release();
        t->watches_.erase(fd);
        return -1;
      }
    }
    w->want = what;
    t->arm(fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->closing_) return 0;
    t->timer_.cancel();
    if (timeout_ms < 0) return 0;
    t->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    t->timer_.async_wait([self = t->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void arm(curl_socket_t fd) {
    auto& w = *watches_.at(fd);
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.d.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this(), fd, id = w.id](boost::system::error_code ec) {
                       self->on_ready(fd, id, CURL_CSELECT_IN, ec);
                     });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.d.async_wait(asio::posix::descriptor_base::wait_write,
                     [self = shared_from_this(), fd, id = w.id](boost::system::error_code ec) {
                       self->on_ready(fd, id, CURL_CSELECT_OUT, ec);
                     });
    }
  }

  void on_ready(curl_socket_t fd, std::uint64_t id, int direction, boost::system::error_code ec) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second->id != id) return;
    auto& w = *it->second;
    (direction == CURL_CSELECT_IN ? w.reading : w.writing) = false;
    if (closing_ || ec == asio::error::operation_aborted) return;
    int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(w.want & wanted)) return;
    act(fd, ec ? CURL_CSELECT_ERR : direction);
    if (auto again = watches_.find(fd); again != watches_.end() && again->second->id == id) arm(fd);
  }

  void act(curl_socket_t fd, int mask) {
    if (closing_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) return transfer_done(msg->data.result);
    }
  }

  static size_t on_body(char* data, size_t, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    auto& body = t->response_.body;
    t->body_bytes_ += n;
    if (t->chunked_) {
      // libcurl hands the chunked framing over as it came (its own reading of
      // the sizes is lax); the body is what a strict reading gives.
      switch (t->chunked_->read(std::string_view(data, n), body)) {
        case ChunkedReader::Step::Bad:
          t->body_refusal_ = kBadChunk;
          return 0;
        case ChunkedReader::Step::TooLarge:
          t->too_large_ = true;
          return 0;
        case ChunkedReader::Step::Done:
        case ChunkedReader::Step::More:
          return n;
      }
    }
    if (n > t->options_.max_response_bytes - std::min(body.size(), t->options_.max_response_bytes)) {
      t->too_large_ = true;
      return 0;
    }
    body.append(data, n);
    return n;
  }

  static int on_debug(CURL*, curl_infotype type, char* data, size_t n, void* userp) noexcept {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* t = static_cast<Transfer*>(userp);
    try {
      t->last_head_line_.assign(data, n);
    } catch (...) {
      t->last_head_line_.clear();
    }
    return 0;
  }

  static size_t on_header(char* data, size_t, size_t n, void* userp) {
    return static_cast<Transfer*>(userp)->read_head_line(std::string_view(data, n)) ? n : 0;
  }

  // One line of a response head, as libcurl hands it over; false stops the
  // transfer. Lines after the final head (trailers) are not looked at.
  bool read_head_line(std::string_view line) {
    if (head_done_) return true;
    head_bytes_ += line.size();
    if (line.size() >= kMaxHeadLine || head_bytes_ > kMaxHeadBytes) return refuse(kHeaderTooLong);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (expect_status_) {
      // A new response: an interim response's headers are dropped.
      expect_status_ = false;
      auto status = status_of(line);
      if (!status) return refuse(status.error());
      status_ = *status;
      response_.headers.clear();
      content_length_.reset();
      chunked_seen_ = false;
      return true;
    }
    if (line.empty()) return end_of_head();
    if (line.front() == ' ' || line.front() == '\t') return refuse(kFoldedField);
    std::string_view name;
    auto value = field_value(line, &name);
    if (!value) return refuse(kBadField);
    HttpHeader header{std::string(name), std::string(*value)};
    if (equal_ascii_nocase(header.name, "Content-Length")) {
      auto length = content_length_of(header.value);
      if (!length || (content_length_ && *content_length_ != *length)) return refuse(kBadContentLength);
      content_length_ = std::move(length);
    } else if (equal_ascii_nocase(header.name, "Transfer-Encoding")) {
      // Only chunked, once: any other coding leaves the end of the body to the close.
      if (chunked_seen_ || !equal_ascii_nocase(header.value, "chunked")) return refuse(kBadTransferEncoding);
      chunked_seen_ = true;
    }
    response_.headers.push_back(std::move(header));
    return true;
  }

  bool end_of_head() {
    if (status_ < 200) {
      expect_status_ = true;
      return true;
    }
    // Two framings in one reply: the peer may be smuggling a reply in.
    if (chunked_seen_ && content_length_) return refuse(kLengthAndChunked);
    head_done_ = true;
    if (!options_.read_body) {
      stopped_at_head_ = true;
      return false;
    }
    bool body_expected = request_.method != "HEAD" && status_ != 204 && status_ != 304;
    // An announced length over the limit is refused before the body comes.
    if (body_expected && content_length_ && longer_than(*content_length_, options_.max_response_bytes)) {
      too_large_ = true;
      return false;
    }
    if (chunked_seen_ && body_expected) chunked_.emplace(options_.max_response_bytes);
    return true;
  }

  bool refuse(const ErrorText& cause) {
    refusal_ = cause;
    return false;
  }

  // libcurl's account of a failure, which may quote the peer (a
  // certificate's names): outside text, or what to do about a TLS failure.
  ErrorText cause(CURLcode rc) const {
    if (auto tls = tls_cause(rc)) return *std::move(tls);
    if (!error_[0]) return PeerText(curl_easy_strerror(rc));
    // libcurl cuts a message at its buffer's end, maybe inside a character.
    return buffered_library_text(error_, CURL_ERROR_SIZE, kLibraryTextMax);
  }

  std::optional<ErrorText> tls_cause(CURLcode rc) const {
    const std::string_view given = options_.ca_file;
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      long result = 0;
      curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &result);
      if (auto fault = tls_fault_of_verify(result)) return tls_fault_text(*fault, origin_.host, "http://", given);
      // An https:// proxy's chain (its name is not the origin's).
      curl_easy_getinfo(easy_, CURLINFO_PROXY_SSL_VERIFYRESULT, &result);
      if (tls_fault_of_verify(result) == TlsFault::Untrusted)
        return tls_fault_text(TlsFault::Untrusted, origin_.host, "http://", given);
      // A name libcurl refused before the chain's result was taken.
      if (tls_fault_of_text(error_) == TlsFault::WrongHost)
        return tls_fault_text(TlsFault::WrongHost, origin_.host, "http://");
    }
    if (rc == CURLE_SSL_CONNECT_ERROR && tls_fault_of_text(error_) == TlsFault::NotTls)
      return tls_fault_text(TlsFault::NotTls, origin_.host, "http://");
    if (rc == CURLE_SSL_CACERT_BADFILE) return "TLS set-up failed: " + tls_roots_unreadable_text(ca_file_);
    return std::nullopt;
  }

  // The cause of a failure before the end of the head: ours, one text per
  // cause, where libcurl refused the head before read_head_line saw it.
  ErrorText head_cause(CURLcode rc) const {
    std::string_view said = error_;
    std::string_view line = last_head_line_;
    // libcurl's store of fields refuses a line it cannot split or unfold.
    if (rc == CURLE_BAD_FUNCTION_ARGUMENT)
      return line.starts_with(' ') || line.starts_with('\t') ? ErrorText(kFoldedField) : ErrorText(kBadField);
    if (said.starts_with("Too large response headers")) return kHeaderTooLong;
    // libcurl may take a lone CR for the end of the head that never came.
    if (rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE) return kHeadCut;
    // libcurl ends a reply cut inside its head as a success.
    if (rc == CURLE_OK) return kHeadCut;
    // libcurl reports a head line over its own bound as a failed allocation.
    if (rc == CURLE_OUT_OF_MEMORY) return kHeaderTooLong;
    // "Unsupported HTTP version (3.0) in response": as status_of reads it.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      constexpr std::string_view kUnsupported = "Unsupported HTTP version (";
      const auto v = said.substr(std::min(said.size(), kUnsupported.size()));
      const bool above = said.starts_with(kUnsupported) && v.size() >= 3 && is_digit(v[0]) && v[1] == '.' &&
                         is_digit(v[2]) && above_ours(v[0], v[2]);
      return above ? ErrorText(kBadVersion) : ErrorText(kBadStatusLine);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return connect_timeout_cause();
    if (rc == CURLE_WEIRD_SERVER_REPLY) {
      if (said.starts_with("Header without colon") || said.starts_with("Nul byte in header")) return kBadField;
      if (said.starts_with("Invalid status line")) return kBadStatusLine;
      if (said.starts_with("Invalid Content-Length")) return kBadContentLength;
    }
    return cause(rc);
  }

  // The deadline's text: its length, the redirects so far, and what of the
  // reply had arrived.
  ErrorText deadline_cause() const {
    ErrorText out = kDeadline + duration_text(options_.total_timeout) + " for the whole exchange passed";
    if (redirects_ == 1) out += ", after 1 redirect";
    if (redirects_ > 1) out += ErrorText::format(", after {} redirects", redirects_);
    if (head_done_) return out + ErrorText::format(", with the response head and {} bytes of the body", body_bytes_);
    if (head_bytes_ > 0) return out + ErrorText::format(", with {} bytes of the response head", head_bytes_);
    return out + ", before any whole line of the reply";
  }

  ErrorText connect_timeout_cause() const { return kConnectTimeout + duration_text(options_.connect_timeout); }

  void deadline_passed() {
    if (finished_) return;
    if (head_done_) return finish(fail(http_error(HttpFailure::Body, "", deadline_cause())));
    finish(fail(http_error(HttpFailure::Send, url_, deadline_cause())));
  }

  void transfer_done(CURLcode rc) {
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (!refusal_.empty()) return finish(fail(http_error(HttpFailure::Send, url_, refusal_)));
    // libcurl's timer ran out with ours: the deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline_) return deadline_passed();
    // libcurl's bound on a head that read_head_line took (a proxy's reply counted in).
    if (std::string_view(error_).starts_with("Too large response headers"))
      return finish(fail(http_error(HttpFailure::Send, url_, kHeaderTooLong)));
    bool complete = rc == CURLE_OK || (stopped_at_head_ && rc == CURLE_WRITE_ERROR);
    // libcurl's own reading of the chunked framing: its bound on a trailer
    // line counts as the body's limit, any other refusal as bad framing.
    const std::string_view said = error_;
    const bool chunk_refused = chunked_ && !complete && said.ends_with(" in chunked-encoding");
    if (too_large_ || (chunk_refused && said.starts_with("Out of memory")))
      return finish(fail(http_error(HttpFailure::Body, "",
                                    kBodyTooLarge + ErrorText::format("{} bytes", options_.max_response_bytes))));
    if (chunk_refused && head_done_) return finish(fail(http_error(HttpFailure::Body, "", kBadChunk)));
    if (!head_done_) return finish(fail(http_error(HttpFailure::Send, url_, head_cause(rc))));
    if (!body_refusal_.empty()) return finish(fail(http_error(HttpFailure::Body, "", body_refusal_)));
    if (!complete && rc == CURLE_PARTIAL_FILE) return finish(fail(http_error(HttpFailure::Body, "", kBodyCut)));
    if (!complete && rc == CURLE_OPERATION_TIMEDOUT) return deadline_passed();
    if (!complete) return finish(fail(http_error(HttpFailure::Body, "", cause(rc))));
    // libcurl takes a chunked body that ends inside its last line as whole.
    if (chunked_ && !chunked_->done()) return finish(fail(http_error(HttpFailure::Body, "", kBodyCut)));
    response_.status = status_;
    if (options_.redirects == HttpRedirects::SameOrigin && is_redirect(response_.status)) {
      if (auto location = response_.header("Location")) {
        UrlHandle next(origin_url_);
        curl_url_set(next.h, CURLUPART_URL, url_.c_str(), CURLU_NON_SUPPORT_SCHEME);
        std::string target(*location);
        // An empty reference is the URL itself.
        if (target.empty()) target = url_;
        if (curl_url_set(next.h, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
          return finish(fail(http_error(HttpFailure::Redirect, url_, kBadLocation)));
        if (origin_of(next) == origin_) {
          if (redirects_ >= kHttpMaxRedirects)
            return finish(fail(http_error(HttpFailure::Redirect, url_, kTooManyRedirects)));
          ++redirects_;
          follow(response_.status, next.get(CURLUPART_URL));
          return;
        }
      }
    }
    finish(std::move(response_));
  }

  // 303 turns every method but HEAD into GET, 301 and 302 turn POST into
  // GET; 307 and 308 keep the method and the body.
  void follow(int status, std::string url) {
    auto& m = request_.method;
    if ((status == 303 && m != "HEAD") || ((status == 301 || status == 302) && m == "POST")) {
      m = "GET";
      request_.body.clear();
      std::erase_if(request_.headers, [](const HttpHeader& h) {
        return equal_ascii_nocase(h.name, "Content-Type") || equal_ascii_nocase(h.name, "Content-Length");
      });
    }
    url_ = std::move(url);
    launch();
  }

  void finish(QELMResult<HttpResponse> result) {
    if (finished_) return;
    finished_ = true;
    close();
    // Resumes the caller on its own executor, never inside this strand's handler.
    result_.emplace(std::move(result));
    asio::post(work_.get_executor(), [self = shared_from_this()] {
      auto done = std::move(self->done_);
      if (auto slot = done.get_cancellation_slot(); slot.is_connected()) slot.clear();
      std::move(done)(std::move(*self->result_));
    });
    work_.reset();
  }

  // Stops every wait, then lets libcurl close its sockets.
  void close() {
    if (closing_) return;
    closing_ = true;
    for (auto& [fd, w] : watches_) w->d.release();
    watches_.clear();
    timer_.cancel();
    deadline_timer_.cancel();
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(header_list_);
    easy_ = nullptr;
    multi_ = nullptr;
    header_list_ = nullptr;
  }

  HttpClientOptions options_;
  HttpRequest request_;
  std::string url_;  // the URL being fetched now
  UrlHandle origin_url_;
  Origin origin_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;           // libcurl's
  asio::steady_timer deadline_timer_;  // the exchange's deadline
  asio::executor_work_guard<asio::any_io_executor> work_;
  Clock::time_point deadline_;
  Completion done_;
  std::optional<QELMResult<HttpResponse>> result_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool added_ = false;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t next_watch_ = 0;
  char error_[CURL_ERROR_SIZE] = {};
  std::string ca_file_;         // the trusted roots
  std::string last_head_line_;  // as libcurl last read one, line end included

  HttpResponse response_;
  int status_ = 0;
  int redirects_ = 0;
  std::size_t head_bytes_ = 0;  // of the reply being read, line ends and interim responses included
  std::size_t body_bytes_ = 0;  // as they came, framing included
  bool head_done_ = false, stopped_at_head_ = false, too_large_ = false;
  bool expect_status_ = true;                  // the next head line starts a response
  std::optional<std::string> content_length_;  // of the response being read
  bool chunked_seen_ = false;                  // Transfer-Encoding: chunked
  std::optional<ChunkedReader> chunked_;       // of a chunked body that is read
  ErrorText refusal_;                          // why the head was refused
  ErrorText body_refusal_;                     // why the body was refused
  bool finished_ = false, closing_ = false;
};

// Checks the request before anything is sent; gives the URL in libcurl's
// normal form.
QELMResult<std::string> checked_url(const HttpRequest& request) {
  if (!is_token(request.method)) return fail(http_error(HttpFailure::Build, "", kBadMethod));
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return fail(http_error(HttpFailure::Build, "", kBadHeaderName));
    if (!is_header_value(h.value)) return fail(http_error(HttpFailure::Build, "", kBadHeaderValue + PeerText(h.name)));
  }
  UrlHandle u;
  auto rc = curl_url_set(u.h, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return fail(http_error(HttpFailure::Build, request.url, PeerText(curl_url_strerror(rc))));
  if (rc != CURLUE_OK) return fail(http_error(HttpFailure::Build, "", PeerText(curl_url_strerror(rc))));
  auto scheme = u.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail(http_error(HttpFailure::Send, request.url, kBadScheme));
  return u.get(CURLUPART_URL);
}

// What a coroutine takes along: only a pointer crosses into its frame.
struct Job {
  HttpClientOptions options;
  HttpRequest request;
  QELMResult<std::string> url;
};

asio::awaitable<QELMResult<HttpResponse>> run_job(std::shared_ptr<Job> job) {
  if (!job->url) co_return fail(std::move(job->url.error()));
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(QELMResult<HttpResponse>)>(
      [&](auto handler) {
        auto t = std::make_shared<Transfer>(ex, std::move(job->options), std::move(job->request), std::move(*job->url),
                                            Completion(std::move(handler)));
        t->begin();
      },
      asio::use_awaitable);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equal_ascii_nocase(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

ErrorText http_error_text(HttpFailure kind, std::string_view url, const ErrorText& cause) {
  ErrorText out = kBuildPhrase;
  switch (kind) {
    case HttpFailure::Build:
      out = kBuildPhrase;
      break;
    case HttpFailure::Send:
      out = kSendPhrase;
      break;
    case HttpFailure::Redirect:
      out = kRedirectPhrase;
      break;
    case HttpFailure::Body:
      out = kBodyPhrase;
      break;
    case HttpFailure::Decode:
      out = kDecodePhrase;
      break;
  }
  // The URL may be one a peer chose (a followed Location).
  if (!url.empty()) out += " for url (" + PeerText(without_password(url), kUrlTextMax) + ")";
  if (!cause.empty()) out += ": " + cause;
  return out;
}

QELMError http_error(HttpFailure kind, std::string_view url, const ErrorText& cause) {
  return QELMError::http_client_error(http_error_text(kind, url, cause));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init(); }

asio::awaitable<QELMResult<HttpResponse>> HttpClient::async_send(const HttpRequest& request) const {
  return run_job(std::make_shared<Job>(Job{options_, request, checked_url(request)}));
}

QELMResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return fresh_runtime_block_on(async_send(request));
}

}  // namespace qelm
