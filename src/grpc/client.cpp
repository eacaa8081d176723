// The gRPC client on libgrpc++'s generic stub: raw ByteBuffers carrying
// BytesValue messages encoded by hand. gRPC headers stay in this file.

#include "grpc/client.hpp"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/peer_text.hpp"
#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"
#include "grpc/bytes_value.hpp"
#include "grpc/reply_relay.hpp"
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
constexpr std::string_view kNotConnectedHere =
    "Not connected to gRPC server in this process: the connection belongs to the process that made it before "
    "fork()";
constexpr std::string_view kForkedChild =
    "gRPC is unavailable in this process: it was forked from one that had opened a gRPC connection (fork before "
    "the first connect, or start a new program)";
constexpr std::string_view kInvalidUriCharacter = "invalid uri character";
constexpr std::string_view kTimeoutExpired = "Timeout expired";
constexpr std::string_view kDecodeFailed = "failed to decode Protobuf message: ";
// Status OK without a reply message. libgrpc++ also delivers a message cut
// short by the end of the stream as none at all.
constexpr std::string_view kResponseMissing = "response message missing";
constexpr auto kMaxPause = seconds(10);
// A peer's status message is shown in at most this many bytes, quoted.
constexpr std::size_t kPeerMessageMax = 1024;
// A peer's status details (bytes), shown the same way, and their trailer.
constexpr std::string_view kDetailsKey = "grpc-status-details-bin";
constexpr std::size_t kPeerDetailsMax = 1024;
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
// Beyond a header block's bound, what its one frame may hold (priority, and
// padding as sent).
constexpr std::size_t kFrameRoom = 4096;
// Deadlines further out than this are treated as this far (no overflow).
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 10);
// Beyond the call's own deadline, how long to wait for libgrpc++ to report it.
constexpr auto kCompletionGrace = seconds(5);
// Beyond a connect's deadline, how long libgrpc++ may take to report it.
constexpr auto kUnreportedDeadlineGrace = seconds(1);

constexpr std::array<Words, 17> kCodeNames = {
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

Words code_name(int code) {
  if (code >= 0 && static_cast<std::size_t>(code) < kCodeNames.size()) return kCodeNames[code];
  return "Unknown";
}

std::string_view view(grpc::string_ref s) { return {s.data(), s.size()}; }

// A peer's text in double quotes: quotes and backslashes escaped, then shown
// as every peer text is, in at most `max_bytes` bytes; one cut short is
// followed by " (N bytes)", N being the peer's own length.
ErrorText quoted_peer_text(std::string_view text, std::size_t max_bytes, PeerText::Form form = PeerText::Form::Text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  ErrorText out = ErrorText::format("\"{}\"", PeerText(escaped, max_bytes, form));
  // The escaper never shortens a text: a short one is cut only when its shown form is long.
  if (escaped.size() > max_bytes || PeerText(escaped, SIZE_MAX, form).size() > max_bytes)
    out += ErrorText::format(" ({} bytes)", text.size());
  return out;
}

struct AttemptStatus {
  int code = 0;
  std::string message;
  std::string details;
  ErrorText metadata = "{}";
  bool own = false;       // made by this client (a refusal of the reply, its deadline), not by the peer
  bool in_doubt = false;  // the connection's state after it is not known (it is replaced)

  // A refusal the client made itself would only be made again.
  bool retryable() const {
    return !own && (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                    code == grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  ErrorText text() const {
    return ErrorText::format("status: {}, message: {}, details: b{}, metadata: {}", code_name(code),
                             quoted_peer_text(message, kPeerMessageMax),
                             quoted_peer_text(details, kPeerDetailsMax, PeerText::Form::Bytes), metadata);
  }
};

std::string too_large_text(std::uint64_t found) {
  return "Error, decoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(kGrpcMaxReplyBytes) + " bytes";
}

// The client's refusal of a reply's metadata; its connection is not used again.
AttemptStatus metadata_refusal() {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED,
          "Error, reply metadata too large: the limit is: " + std::to_string(kGrpcMaxReplyMetadataBytes) + " bytes",
          {},
          "{}",
          true,
          true};
}

// The peer's metadata, each key and value a bounded peer text; the list
// ends once its text passes kPeerMetadataMax.
ErrorText metadata_text(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  ErrorText out = "{";
  bool first = true;
  for (const auto& [k, v] : md) {
    if (view(k) == kDetailsKey) continue;  // shown as the details
    if (out.view().size() > kPeerMetadataMax) {
      out += ErrorText::format(", ... ({} entries)", md.size());
      break;
    }
    if (!first) out += ", ";
    first = false;
    out += quoted_peer_text(view(k), kPeerMetadataEntryMax);
    out += ": ";
    out += quoted_peer_text(view(v), kPeerMetadataEntryMax);
  }
  out += "}";
  return out;
}

// RFC 3986 path and query characters: unreserved, sub-delims, ":", "@", "/",
// "?" and "%".
bool is_path_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The trusted roots in the file at `path`; nothing, as for every other TLS
// client, when it holds no certificate to read (a directory, an empty file,
// other text): libgrpc++ would trust its own roots for none.
std::optional<std::string> read_roots(const char* path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  if (!(s << in.rdbuf())) return std::nullopt;
  std::string pem = s.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
  X509* first = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool holds = first != nullptr;
  X509_free(first);
  BIO_free(bio);
  ERR_clear_error();
  if (!holds) return std::nullopt;
  return pem;
}

template <class Rep, class Period>
std::chrono::system_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// What to do about a TLS channel that failed, from the transport's account
// of its last attempt; nothing when that was no TLS failure.
std::optional<ErrorText> tls_failure(const std::shared_ptr<grpc::Channel>& channel, const std::string& host,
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
  if (auto fault = tls_fault_of_text(why)) return tls_fault_text(*fault, host, "http://");
  if (why.find("andshake") != std::string::npos)
    return ErrorText::format(
        "{} (the peer must serve TLS with a certificate for {} issued by a CA in the system store or in the PEM "
        "file {} names)",
        Words(kTlsFailed), PeerText(host), PeerText(X509_get_default_cert_file_env()));
  return std::nullopt;
}

// The process whose channel started libgrpc++: its threads and its polling
// state exist there only, so a child forked after that cannot use gRPC (a
// channel made there hangs or crashes), and the parent's channels serve the
// parent alone. 0 until the first channel.
std::atomic<pid_t> g_grpc_process{0};

bool grpc_started_elsewhere() {
  const pid_t p = g_grpc_process.load();
  return p != 0 && p != ::getpid();
}

// What a channel of another process holds is never touched here (releasing
// it would run libgrpc++): it stays, reachable, until the process ends.
void keep_forever(std::shared_ptr<void> held) {
  static std::mutex m;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(m);
  kept->push_back(std::move(held));
}

// Waits until `ch` leaves `state` or `deadline` passes (false). libgrpc
// reports that deadline from its timer thread, which may not exist (no
// thread could be made): the wait ends shortly past it all the same, and
// the queue of a watch never reported is kept: libgrpc may still use it.
bool state_changed(grpc::Channel& ch, grpc_connectivity_state state, std::chrono::system_clock::time_point deadline) {
  static int tag;
  auto cq = std::make_shared<grpc::CompletionQueue>();
  ch.NotifyOnStateChange(state, deadline, cq.get(), &tag);
  void* got = nullptr;
  bool ok = false;
  if (cq->AsyncNext(&got, &ok, deadline + kUnreportedDeadlineGrace) != grpc::CompletionQueue::GOT_EVENT) {
    keep_forever(std::move(cq));
    return false;
  }
  cq->Shutdown();
  bool more = false;
  while (cq->Next(&got, &more)) {
  }
  return ok;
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
  [[maybe_unused]] static const bool raised = [] {  // once; not std::call_once, which takes thread-local state
    void* volatile block = std::malloc(kGrpcMaxReplyBytes + 1);
    std::free(block);
    return true;
  }();
}

// libgrpc's set-up aborts the process when it cannot make a poller's
// polling and wake-up descriptors (one poller in its start, one in the
// first channel's): the same are made (and closed) here first, before each,
// and the error number is returned when one cannot be had, 0 otherwise.
int grpc_set_up_failure() {
  const int poll = opened_above_standard([] { return ::epoll_create1(EPOLL_CLOEXEC); });
  int err = poll < 0 ? errno : 0;
  const int wake = err ? -1 : opened_above_standard([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (!err && wake < 0) err = errno;
  if (wake >= 0) ::close(wake);
  if (poll >= 0) ::close(poll);
  return err;
}

// Once set up, libgrpc stays so for the process: its shutdown, run when the
// last of its objects goes, never returns when its threads could not be made.
void hold_grpc_set_up() {
  [[maybe_unused]] static const bool held = [] {  // once; not std::call_once, which takes thread-local state
    grpc_init();
    return true;
  }();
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
  std::unique_ptr<grpc_relay::ReplyRelay> relay;  // the channel's way to a plain-text peer
  mutable std::mutex stats_mutex;
  QELMGrpcStats stats;
  std::uint64_t request_counter = 0;

  pid_t owner = 0;  // the process that opened `channel`

  ~Impl() { release(); }
  // Drops the channel; in a forked child it is kept, untouched.
  void release() {
    if (channel && owner != ::getpid()) {
      keep_forever(std::shared_ptr<grpc::GenericStub>(std::move(stub)));
      keep_forever(std::move(channel));
      keep_forever(std::move(channel_creds));
      keep_forever(std::shared_ptr<grpc_relay::ReplyRelay>(std::move(relay)));
    }
    stub.reset();
    channel.reset();
    channel_creds.reset();
    relay.reset();
  }
  bool connected_here() const { return channel && owner == ::getpid(); }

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
  auto fail_conn = [](ErrorText text) { return fail(GrpcError::connection(std::move(text)).to_error()); };
  auto url = parse_url(endpoint);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->has_authority || url->host.empty())
    return fail_conn("Invalid endpoint: " + ErrorText(kInvalidUri));
  if (grpc_started_elsewhere()) return fail_conn(kForkedChild);
  raise_allocator_thresholds();
  const bool tls = url->scheme == "https";
  const std::string target = url->host_in_url() + ":" + std::to_string(url->port_or(tls ? 443 : 80));

  // Credentials start libgrpc++ (its polling and wake-up descriptors, its
  // threads), and the channel opens its sockets on those threads.
  if (const int err = grpc_set_up_failure()) return fail_conn("Connection failed: " + ErrorText::system_message(err));
  hold_grpc_set_up();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (!wait && channel_creds) {
    creds = channel_creds;
  } else if (tls) {
    const std::string roots_path = default_ca_file();
    errno = 0;
    auto roots = check_ca_file(roots_path) ? read_roots(roots_path.c_str()) : std::nullopt;
    if (!roots && (errno == EMFILE || errno == ENFILE))  // the file is not at fault
      return fail_conn("Connection failed: " + ErrorText::system_message(errno));
    if (!roots) return fail_conn("TLS set-up failed: " + tls_roots_unreadable_text(roots_path));
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(options);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  pid_t none = 0;
  g_grpc_process.compare_exchange_strong(none, ::getpid());
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);             // retries are ours
  // The reply's length is checked here, not by libgrpc++: it holds the whole
  // reply before refusing it. A plain-text peer's length prefix is refused
  // by the relay, a compressed reply's decompressed length after it arrived.
  args.SetMaxReceiveMessageSize(-1);
  // The peer's headers and trailers, its status message among them.
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(kGrpcMaxReplyMetadataBytes));
  args.SetMaxSendMessageSize(-1);
  // A plain-text peer is reached through the relay, which bounds its bytes
  // as they come and hands a header block on in one frame.
  std::unique_ptr<grpc_relay::ReplyRelay> through;
  if (!tls) {
    auto r = grpc_relay::ReplyRelay::start(url->host, static_cast<std::uint16_t>(url->port_or(80)),
                                           {kGrpcMaxReplyMetadataBytes, kGrpcMaxReplyBytes});
    if (!r) return fail_conn("Connection failed: " + ErrorText(kTransportError));
    through = std::move(*r);
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
    args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, static_cast<int>(kGrpcMaxReplyMetadataBytes + kFrameRoom));
  }
  if (const int err = grpc_set_up_failure()) return fail_conn("Connection failed: " + ErrorText::system_message(err));
  keep_standard_descriptors();
  auto ch = grpc::CreateCustomChannel(through ? through->target() : target, creds, args);

  const auto limit_now = limit.value_or(this->limit());
  const auto deadline = deadline_after(limit_now);
  auto state = ch->GetState(true);
  while (wait && state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
        !state_changed(*ch, state, deadline)) {
      if (tls && state == GRPC_CHANNEL_TRANSIENT_FAILURE)
        if (auto why = tls_failure(ch, url->host, deadline)) return fail_conn(std::move(*why));
      return fail_conn("Connection failed: " + ErrorText(kTransportError));
    }
    state = ch->GetState(true);
  }
  stub = std::make_unique<grpc::GenericStub>(ch);
  channel = std::move(ch);  // the earlier channel goes here, with its connection
  relay = std::move(through);
  owner = ::getpid();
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

  if (relay) (void)relay->take_refusal();  // an earlier call's
  grpc::Status status;
  keep_standard_descriptors();
  // Completed on this thread's own queue: no hand-over to a library thread.
  grpc::CompletionQueue cq;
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

  // The relay's refusal ends the connection: whatever libgrpc++ then says,
  // the reply was the client's to refuse. A fresh connection follows.
  const auto refused = relay ? relay->take_refusal() : grpc_relay::Refusal{};
  if (!status.ok() && refused.what == grpc_relay::Refused::Message)
    return std::unexpected(
        AttemptStatus{grpc::StatusCode::OUT_OF_RANGE, too_large_text(refused.found), {}, "{}", true, true});
  if (!status.ok() && refused.what == grpc_relay::Refused::Metadata) return std::unexpected(metadata_refusal());
  if (status.ok() && !response.Valid())
    return std::unexpected(AttemptStatus{grpc::StatusCode::INTERNAL,
                                         std::string(kResponseMissing),
                                         {},
                                         metadata_text(ctx.GetServerTrailingMetadata()),
                                         true});
  if (status.ok() && response.Length() > kGrpcMaxReplyBytes)
    return std::unexpected(
        AttemptStatus{grpc::StatusCode::OUT_OF_RANGE, too_large_text(response.Length()), {}, "{}", true});
  if (status.ok()) {
    // The received pieces as they are: the value is copied out once, later.
    QELMGrpcReply reply;
    if (!response.Dump(&reply.impl_->slices).ok()) reply.impl_->slices.clear();
    auto value = grpc_wire::locate_bytes_value(pieces_of(reply.impl_->slices));
    if (!value)
      return std::unexpected(
          AttemptStatus{grpc::StatusCode::INTERNAL, std::string(kDecodeFailed) + value.error().str(), {}, "{}", true});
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
      return std::unexpected(metadata_refusal());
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

void QELMGrpcClient::disconnect() { impl_->release(); }

void QELMGrpcClient::with_retry(std::uint32_t count, std::uint64_t delay_ms) {
  impl_->retry_count = count;
  const auto cap = static_cast<std::uint64_t>(milliseconds::max().count());
  impl_->retry_delay = milliseconds(static_cast<milliseconds::rep>(std::min(delay_ms, cap)));
}

void QELMGrpcClient::with_timeout(std::uint64_t timeout_secs) {
  const auto cap = static_cast<std::uint64_t>(kLongestTimeout.count()) * 3600;
  impl_->timeout = seconds(static_cast<seconds::rep>(std::min(timeout_secs, cap + 1)));
}

bool QELMGrpcClient::is_connected() const { return impl_->connected_here(); }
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
  auto client_error = [](ErrorText t) { return fail(GrpcError::client(std::move(t)).to_error()); };
  if (s.channel && !s.connected_here()) return client_error(kNotConnectedHere);
  if (!s.channel) return client_error(kNotConnected);
  ++s.request_counter;
  std::string path = "/" + std::string(service) + "/" + std::string(method);
  const auto record_failure = [&] {
    std::lock_guard lock(s.stats_mutex);
    ++s.stats.requests_failed;
    if (s.stats.active_connections > 0) --s.stats.active_connections;
  };
  if (!std::all_of(path.begin(), path.end(), [](char c) { return is_path_char(static_cast<unsigned char>(c)); })) {
    record_failure();
    return client_error("Invalid path: " + ErrorText(kInvalidUriCharacter));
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
