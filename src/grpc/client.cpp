// The gRPC client on libgrpc++'s generic stub: raw ByteBuffers carrying
// BytesValue messages encoded by hand. gRPC headers stay in this file.

#include "grpc/client.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"
#include "grpc/bytes_value.hpp"
#include "net/tls_error.hpp"
#include "net/url.hpp"

namespace qelm {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr std::string_view kInvalidUri = "invalid URI";
constexpr std::string_view kTransportError = "transport error";
constexpr std::string_view kTlsFailed = "TLS handshake failed";
constexpr std::string_view kNotConnected = "Not connected to gRPC server";
constexpr std::string_view kInvalidUriCharacter = "invalid uri character";
constexpr std::string_view kTimeoutExpired = "Timeout expired";
constexpr std::string_view kDecodeFailed = "failed to decode Protobuf message: ";
// Status OK without a reply message. libgrpc++ also delivers a message cut
// short by the end of the stream as none at all.
constexpr std::string_view kResponseMissing = "response message missing";
constexpr auto kMaxPause = seconds(10);
// A peer's status message is shown in at most this many bytes, quoted.
constexpr std::size_t kPeerMessageMax = 1024;
// A metadata key or value, and the metadata list before it ends.
constexpr std::size_t kPeerMetadataEntryMax = 256;
constexpr std::size_t kPeerMetadataMax = 512;
// libgrpc++'s refusal of a reply's metadata past the channel's limit (it
// says "initial" for trailers too). A peer can send the same status: the
// refusal is told apart by the connection it closes.
constexpr std::string_view kLocalMetadataTooLarge[] = {"received initial metadata size exceeds limit",
                                                       "received trailing metadata size exceeds limit"};
// How long the channel may take to report that closed connection; a call
// with less time left takes the refusal for its own at once.
constexpr auto kRefusalClosesWithin = seconds(3);
// Deadlines further out than this are treated as this far (no overflow).
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 10);
// Beyond the call's own deadline, how long to wait for libgrpc++ to report it.
constexpr auto kCompletionGrace = seconds(5);

constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

std::string code_name(int code) {
  if (code >= 0 && static_cast<std::size_t>(code) < kCodeNames.size()) return std::string(kCodeNames[code]);
  return "Unknown";
}

// b"...": printable ASCII as it is, the rest escaped.
std::string byte_string(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  out += '"';
  return out;
}

std::string_view view(grpc::string_ref s) { return {s.data(), s.size()}; }

// A peer's text in double quotes: quotes and backslashes escaped, then shown
// as every peer text is, in at most `max_bytes` bytes; one cut short is
// followed by " (N bytes)", N being the peer's own length.
std::string quoted_peer_text(std::string_view text, std::size_t max_bytes) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::string out = "\"" + peer_text(escaped, max_bytes) + "\"";
  // The escaper never shortens a text: a short one is cut only when its shown form is long.
  if (escaped.size() > max_bytes || peer_text(escaped, SIZE_MAX).size() > max_bytes)
    out += " (" + std::to_string(text.size()) + " bytes)";
  return out;
}

struct AttemptStatus {
  int code = 0;
  std::string message;
  std::string details;
  std::string metadata = "{}";
  bool own = false;       // made by this client (a refusal of the reply, its deadline), not by the peer
  bool in_doubt = false;  // the connection's state after it is not known (it is replaced)

  // A refusal the client made itself would only be made again.
  bool retryable() const {
    return !own && (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                    code == grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  std::string text() const {
    return "status: " + code_name(code) + ", message: " + quoted_peer_text(message, kPeerMessageMax) +
           ", details: " + byte_string(details) + ", metadata: " + metadata;
  }
};

// The peer's metadata, each key and value a bounded peer text; the list
// ends once its text passes kPeerMetadataMax.
std::string metadata_text(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : md) {
    if (out.size() > kPeerMetadataMax) {
      out += ", ... (" + std::to_string(md.size()) + " entries)";
      break;
    }
    if (!first) out += ", ";
    first = false;
    out += quoted_peer_text(view(k), kPeerMetadataEntryMax);
    out += ": ";
    out += quoted_peer_text(view(v), kPeerMetadataEntryMax);
  }
  out += '}';
  return out;
}

// RFC 3986 path and query characters: unreserved, sub-delims, ":", "@", "/",
// "?" and "%".
bool is_path_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Rep, class Period>
std::chrono::system_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// What to do about a TLS channel that failed, from the transport's account
// of its last attempt; nothing when that was no TLS failure.
std::optional<std::string> tls_failure(const std::shared_ptr<grpc::Channel>& channel, const std::string& host,
                                       std::chrono::system_clock::time_point deadline) {
  // A call on a failed channel ends at once with the reason of its last attempt.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::min(deadline, deadline_after(seconds(1))));
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer request, response;
  grpc::Status status;
  auto rpc = stub.PrepareUnaryCall(&ctx, "/", request, &cq);
  rpc->StartCall();
  int tag = 0;
  rpc->Finish(&response, &status, &tag);
  void* got = nullptr;
  bool ok = false;
  cq.Next(&got, &ok);
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
  const std::string& why = status.error_message();
  const std::string env = X509_get_default_cert_file_env();
  if (why.find("certificate verify failed") != std::string::npos)
    return std::string(kTlsFailed) + ": the peer's certificate is not trusted (set " + env +
           " to a PEM file holding the CA that issued it)";
  if (why.find("is not in peer certificate") != std::string::npos)
    return std::string(kTlsFailed) + ": the peer's certificate is not for " + host +
           " (connect by a host name the certificate holds)";
  if (why.find("wrong version number") != std::string::npos)
    return std::string(kTlsFailed) + ": the peer does not speak TLS (a plain-text endpoint takes http://)";
  if (why.find("andshake") != std::string::npos)
    return std::string(kTlsFailed) + " (the peer must serve TLS with a certificate for " + host +
           " issued by a CA in the system store or in the PEM file " + env + " names)";
  return std::nullopt;
}

// glibc gives the free memory at the top of its heap back to the system once
// it exceeds the trim threshold (256 KiB at first), and serves blocks above
// the mmap threshold (128 KiB at first) with a mapping of their own. A call
// moving more than about 64 KiB then maps, faults in and returns its buffers
// (the request, the transport's reads, the reply) on every call. glibc raises
// both thresholds by itself once a block above the mmap threshold is freed
// (mallopt(3)); one freed block of the largest reply takes that step at
// once. Thresholds the application fixed do not move.
void raise_allocator_thresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* volatile block = std::malloc(kGrpcMaxReplyBytes + 1);
    std::free(block);
  });
}

}  // namespace

struct QELMGrpcReply::Impl {
  std::vector<grpc::Slice> slices;  // the reply message, as received
  grpc_wire::ByteRange value;       // field 1's content within it
};

QELMGrpcReply::QELMGrpcReply() : impl_(std::make_unique<Impl>()) {}
QELMGrpcReply::~QELMGrpcReply() = default;
QELMGrpcReply::QELMGrpcReply(QELMGrpcReply&&) noexcept = default;
QELMGrpcReply& QELMGrpcReply::operator=(QELMGrpcReply&&) noexcept = default;

std::size_t QELMGrpcReply::size() const { return impl_->value.size; }

namespace {
std::vector<std::span<const std::uint8_t>> pieces_of(const std::vector<grpc::Slice>& slices) {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(slices.size());
  for (const auto& s : slices) out.emplace_back(s.begin(), s.size());
  return out;
}
}  // namespace

void QELMGrpcReply::copy_to(std::uint8_t* out) const {
  grpc_wire::copy_range(pieces_of(impl_->slices), impl_->value, out);
}

struct QELMGrpcClient::Impl {
  std::string endpoint;
  seconds timeout{kGrpcDefaultTimeoutSecs};  // clamped to kLongestTimeout when used
  std::uint32_t retry_count = kGrpcDefaultRetryCount;
  milliseconds retry_delay{kGrpcDefaultRetryDelayMs};
  // The channel and the time limit it was opened with.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  steady_clock::duration channel_timeout{};
  std::shared_ptr<grpc::ChannelCredentials> channel_creds;
  mutable std::mutex stats_mutex;
  QELMGrpcStats stats;
  std::uint64_t request_counter = 0;

  steady_clock::duration limit() const {
    return timeout > kLongestTimeout ? steady_clock::duration(kLongestTimeout) : steady_clock::duration(timeout);
  }

  // Opens a channel with the time limit `limit` (the client's own when none)
  // and waits for its connection; with `wait` false (a replacement) it
  // connects meanwhile, within the next call's time, with the credentials of
  // the channel it replaces (the trusted certificates are not read again).
  QELMResult<void> connect(std::optional<steady_clock::duration> limit = std::nullopt, bool wait = true);
  std::expected<QELMGrpcReply, AttemptStatus> attempt(const std::string& path, const grpc::Slice& message);
};

QELMResult<void> QELMGrpcClient::Impl::connect(std::optional<steady_clock::duration> limit, bool wait) {
  auto fail_conn = [](std::string_view text) { return fail(GrpcError::connection(std::string(text)).to_error()); };
  auto url = parse_url(endpoint);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->has_authority || url->host.empty())
    return fail_conn("Invalid endpoint: " + std::string(kInvalidUri));
  raise_allocator_thresholds();
  const bool tls = url->scheme == "https";
  const std::string target = url->host_in_url() + ":" + std::to_string(url->port_or(tls ? 443 : 80));

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (!wait && channel_creds) {
    creds = channel_creds;
  } else if (tls) {
    const std::string roots_path = default_ca_file();
    auto roots = read_file(roots_path.c_str());
    if (!roots)
      return fail_conn("TLS set-up failed: cannot read the trusted certificates in " + peer_text(roots_path, 1024) +
                       " (set " + X509_get_default_cert_file_env() + " to a readable PEM file)");
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(options);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);             // retries are ours
  // The reply's length is checked here, not by libgrpc++: its refusal looks
  // like a peer's status, and it holds the whole reply before refusing it.
  args.SetMaxReceiveMessageSize(-1);
  // The peer's headers and trailers, its status message among them.
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(kGrpcMaxReplyMetadataBytes));
  args.SetMaxSendMessageSize(-1);
  keep_standard_descriptors();  // libgrpc++ opens its sockets on threads of its own
  auto ch = grpc::CreateCustomChannel(target, creds, args);

  const auto limit_now = limit.value_or(this->limit());
  const auto deadline = deadline_after(limit_now);
  auto state = ch->GetState(true);
  while (wait && state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
        !ch->WaitForStateChange(state, deadline)) {
      if (tls && state == GRPC_CHANNEL_TRANSIENT_FAILURE)
        if (auto why = tls_failure(ch, url->host, deadline)) return fail_conn(*why);
      return fail_conn("Connection failed: " + std::string(kTransportError));
    }
    state = ch->GetState(true);
  }
  stub = std::make_unique<grpc::GenericStub>(ch);
  channel = std::move(ch);  // the earlier channel goes here, with its connection
  channel_timeout = limit_now;
  channel_creds = std::move(creds);
  return {};
}

std::expected<QELMGrpcReply, AttemptStatus> QELMGrpcClient::Impl::attempt(const std::string& path,
                                                                          const grpc::Slice& message) {
  grpc::ClientContext ctx;
  const auto start = steady_clock::now();
  const auto deadline = deadline_after(channel_timeout);
  ctx.set_deadline(deadline);
  grpc::ByteBuffer request(&message, 1);  // shares the message, no copy
  grpc::ByteBuffer response;

  grpc::Status status;
  // Completed on this thread's own queue: no hand-over to a library thread.
  grpc::CompletionQueue cq;
  keep_standard_descriptors();
  auto rpc = stub->PrepareUnaryCall(&ctx, path, request, &cq);
  rpc->StartCall();
  int tag = 0;
  rpc->Finish(&response, &status, &tag);
  void* got = nullptr;
  bool ok = false;
  auto wait_until = std::chrono::system_clock::now() + channel_timeout + kCompletionGrace;
  if (cq.AsyncNext(&got, &ok, wait_until) != grpc::CompletionQueue::GOT_EVENT) {
    ctx.TryCancel();  // a cancelled call always completes
    cq.Next(&got, &ok);
  }
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }

  if (status.ok() && !response.Valid())
    return std::unexpected(AttemptStatus{grpc::StatusCode::INTERNAL,
                                         std::string(kResponseMissing),
                                         {},
                                         metadata_text(ctx.GetServerTrailingMetadata()),
                                         true});
  if (status.ok() && response.Length() > kGrpcMaxReplyBytes)
    return std::unexpected(AttemptStatus{grpc::StatusCode::OUT_OF_RANGE,
                                         "Error, decoded message length too large: found " +
                                             std::to_string(response.Length()) +
                                             " bytes, the limit is: " + std::to_string(kGrpcMaxReplyBytes) + " bytes",
                                         {},
                                         "{}",
                                         true});
  if (status.ok()) {
    // The received pieces as they are: the value is copied out once, later.
    QELMGrpcReply reply;
    if (!response.Dump(&reply.impl_->slices).ok()) reply.impl_->slices.clear();
    auto value = grpc_wire::locate_bytes_value(pieces_of(reply.impl_->slices));
    if (!value)
      return std::unexpected(
          AttemptStatus{grpc::StatusCode::INTERNAL, std::string(kDecodeFailed) + value.error(), {}, "{}", true});
    reply.impl_->value = *value;
    return reply;
  }

  AttemptStatus out{status.error_code(), status.error_message(), status.error_details(),
                    metadata_text(ctx.GetServerTrailingMetadata())};
  // The channel's limit on the reply's metadata: the peer's status is not
  // read, and libgrpc++ ends the connection (the client opens another).
  if (out.code == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      std::ranges::find(kLocalMetadataTooLarge, out.message) != std::end(kLocalMetadataTooLarge)) {
    // A wait the call's deadline would cut short tells nothing: the refusal
    // is then taken as the client's own at once, which is never retried.
    const auto wait_end = deadline_after(kRefusalClosesWithin);
    if (deadline < wait_end || channel->GetState(false) != GRPC_CHANNEL_READY ||
        channel->WaitForStateChange(GRPC_CHANNEL_READY, wait_end)) {
      return std::unexpected(AttemptStatus{
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          "Error, reply metadata too large: the limit is: " + std::to_string(kGrpcMaxReplyMetadataBytes) + " bytes",
          {},
          "{}",
          true,
          true});
    }
    // The peer's: its connection is not used again all the same.
    out.in_doubt = true;
  }
  // The call's own deadline ended it (a peer's DEADLINE_EXCEEDED before it
  // stays as sent), maybe inside a frame: the connection is replaced.
  if (out.code == grpc::StatusCode::DEADLINE_EXCEEDED && steady_clock::now() - start >= channel_timeout)
    return std::unexpected(
        AttemptStatus{grpc::StatusCode::CANCELLED, std::string(kTimeoutExpired), {}, "{}", true, true});
  return std::unexpected(std::move(out));
}

QELMGrpcClient::QELMGrpcClient(std::string endpoint) : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = std::move(endpoint);
}
QELMGrpcClient::~QELMGrpcClient() = default;
QELMGrpcClient::QELMGrpcClient(QELMGrpcClient&&) noexcept = default;
QELMGrpcClient& QELMGrpcClient::operator=(QELMGrpcClient&&) noexcept = default;

QELMResult<void> QELMGrpcClient::connect() { return impl_->connect(); }

void QELMGrpcClient::disconnect() {
  impl_->stub.reset();
  impl_->channel.reset();
  impl_->channel_creds.reset();
}

void QELMGrpcClient::with_retry(std::uint32_t count, std::uint64_t delay_ms) {
  impl_->retry_count = count;
  const auto cap = static_cast<std::uint64_t>(milliseconds::max().count());
  impl_->retry_delay = milliseconds(static_cast<milliseconds::rep>(std::min(delay_ms, cap)));
}

void QELMGrpcClient::with_timeout(std::uint64_t timeout_secs) {
  const auto cap = static_cast<std::uint64_t>(kLongestTimeout.count()) * 3600;
  impl_->timeout = seconds(static_cast<seconds::rep>(std::min(timeout_secs, cap + 1)));
}

bool QELMGrpcClient::is_connected() const { return impl_->channel != nullptr; }
const std::string& QELMGrpcClient::endpoint() const { return impl_->endpoint; }
std::uint32_t QELMGrpcClient::retry_count() const { return impl_->retry_count; }
std::chrono::milliseconds QELMGrpcClient::retry_delay() const { return impl_->retry_delay; }

QELMGrpcStats QELMGrpcClient::stats() const {
  std::lock_guard lock(impl_->stats_mutex);
  return impl_->stats;
}

QELMResult<std::vector<std::uint8_t>> QELMGrpcClient::call(std::string_view service, std::string_view method,
                                                           std::span<const std::uint8_t> data) {
  auto reply = call_in_place(service, method, data);
  if (!reply) return fail(std::move(reply.error()));
  std::vector<std::uint8_t> out(reply->size());
  reply->copy_to(out.data());
  return out;
}

QELMResult<QELMGrpcReply> QELMGrpcClient::call_in_place(std::string_view service, std::string_view method,
                                                        std::span<const std::uint8_t> data) {
  auto& s = *impl_;
  auto client_error = [](std::string t) { return fail(GrpcError::client(std::move(t)).to_error()); };
  if (!s.channel) return client_error(std::string(kNotConnected));
  ++s.request_counter;
  std::string path = "/" + std::string(service) + "/" + std::string(method);
  const auto record_failure = [&] {
    std::lock_guard lock(s.stats_mutex);
    ++s.stats.requests_failed;
    if (s.stats.active_connections > 0) --s.stats.active_connections;
  };
  if (!std::all_of(path.begin(), path.end(), [](char c) { return is_path_char(static_cast<unsigned char>(c)); })) {
    record_failure();
    return client_error("Invalid path: " + std::string(kInvalidUriCharacter));
  }
  // The request message, built once for every attempt.
  std::uint8_t head[grpc_wire::kBytesValueMaxHead];
  const std::size_t head_len = grpc_wire::put_bytes_value_head(data.size(), head);
  grpc_slice raw = grpc_slice_malloc(head_len + data.size());
  std::memcpy(GRPC_SLICE_START_PTR(raw), head, head_len);
  if (!data.empty()) std::memcpy(GRPC_SLICE_START_PTR(raw) + head_len, data.data(), data.size());
  const grpc::Slice message(raw, grpc::Slice::STEAL_REF);
  milliseconds pause = s.retry_delay;
  AttemptStatus last;
  for (std::uint64_t n = 0; n <= s.retry_count; ++n) {
    if (n > 0) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      if (pause < kMaxPause) pause = std::min<milliseconds>(pause * 2, kMaxPause);
    }
    auto reply = s.attempt(path, message);
    if (reply) {
      std::lock_guard lock(s.stats_mutex);
      ++s.stats.requests_received;
      ++s.stats.requests_completed;
      s.stats.bytes_sent += data.size();
      s.stats.bytes_received += reply->size();
      return std::move(*reply);
    }
    record_failure();
    last = std::move(reply.error());
    // A fresh connection, with the limits of this one, not waited for: the
    // call ends within its own time.
    if (last.in_doubt) (void)s.connect(s.channel_timeout, false);
    if (!last.retryable()) break;
  }
  return client_error("RPC call failed: " + last.text());
}

}  // namespace qelm
