// Opening a connection: the socket, the login and the tuning, then the session.
#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "queue/backends/amqp_impl.hpp"

namespace qelm {
namespace amqp {

// Copies by length, as AMQP strings have no terminating NUL. Decoded strings are only borrowed
// from the frame, so what must outlast it goes through here.
std::string text_of(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }
PeerText broker_text(amqp_bytes_t b) {
  return PeerText(std::string_view(static_cast<const char*>(b.bytes), b.len), kBrokerTextMax);
}
// Borrows: the string must outlive the encoding of the method that uses it. The cast is there
// because the library has one type for reading and writing.
amqp_bytes_t bytes_of(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
ErrorText close_text(Words what, std::uint16_t code, amqp_bytes_t text) {
  return ErrorText::format("{} closed by the broker: {} {}", what, code, broker_text(text));
}

amqp_method_number_t method_id(std::string_view payload) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  // Class in the upper 16 bits, method in the lower: the bytes 00 3c 00 0b give 0x003c000b, class
  // 60 and method 11, which method_name turns into "basic.qos-ok".
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

ErrorText method_name(amqp_method_number_t id) {
  struct Name {
    std::uint16_t cls, method;
    Words name;
  };
  static constexpr Name kNames[] = {
      {10, 10, "connection.start"},   {10, 20, "connection.secure"},    {10, 30, "connection.tune"},
      {10, 41, "connection.open-ok"}, {10, 50, "connection.close"},     {10, 51, "connection.close-ok"},
      {10, 60, "connection.blocked"}, {10, 61, "connection.unblocked"}, {20, 11, "channel.open-ok"},
      {20, 20, "channel.flow"},       {20, 21, "channel.flow-ok"},      {20, 40, "channel.close"},
      {20, 41, "channel.close-ok"},   {40, 11, "exchange.declare-ok"},  {40, 21, "exchange.delete-ok"},
      {40, 31, "exchange.bind-ok"},   {40, 51, "exchange.unbind-ok"},   {50, 11, "queue.declare-ok"},
      {50, 21, "queue.bind-ok"},      {50, 31, "queue.purge-ok"},       {50, 41, "queue.delete-ok"},
      {50, 51, "queue.unbind-ok"},    {60, 11, "basic.qos-ok"},         {60, 21, "basic.consume-ok"},
      {60, 30, "basic.cancel"},       {60, 31, "basic.cancel-ok"},      {60, 50, "basic.return"},
      {60, 60, "basic.deliver"},      {60, 71, "basic.get-ok"},         {60, 72, "basic.get-empty"},
      {60, 80, "basic.ack"},          {60, 111, "basic.recover-ok"},    {60, 120, "basic.nack"},
      {85, 11, "confirm.select-ok"},  {90, 11, "tx.select-ok"},         {90, 21, "tx.commit-ok"},
      {90, 31, "tx.rollback-ok"},
  };
  const auto cls = static_cast<std::uint16_t>(id >> 16), method = static_cast<std::uint16_t>(id);
  for (const Name& n : kNames)
    if (n.cls == cls && n.method == method) return n.name;
  return ErrorText::format("method {}.{}", cls, method);
}

void* decode_method(amqp_method_number_t id, amqp_pool_t& pool, std::string_view payload) {
  // Ends the life of whatever was last decoded into this pool, so a caller must be done with one
  // method before decoding the next there.
  recycle_amqp_pool(&pool);
  void* decoded = nullptr;
  // The four bytes of the method number are skipped. A shorter payload would wrap the length, so
  // callers check the size first.
  const amqp_bytes_t args{payload.size() - 4, const_cast<char*>(payload.data() + 4)};
  if (amqp_decode_method(id, &pool, args, &decoded) != AMQP_STATUS_OK) return nullptr;
  return decoded;
}

// amqp_parse_url reads a copy; a URI without user info takes the defaults.
std::expected<Endpoint, ErrorText> parse_endpoint(std::string_view uri, const QELMAmqpOptions& options) {
  std::string copy(uri);
  amqp_connection_info info{};
  if (int st = amqp_parse_url(copy.data(), &info); st != AMQP_STATUS_OK)
    return Fault(ErrorText::format("invalid AMQP URI: {}", PeerText(amqp_error_string2(st))));
  // The parser cuts up the copy in place and `info` points into it. The endpoint's own strings
  // must therefore be made before the copy, which may hold a password, is overwritten.
  Endpoint ep{info.host, info.port, info.user, info.password, info.vhost, info.ssl != 0};
  std::fill(copy.begin(), copy.end(), '\0');
  const std::size_t start = uri.find("://");
  const std::string_view rest = start == std::string_view::npos ? uri : uri.substr(start + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') == std::string_view::npos) {
    ep.user = options.default_user;
    ep.password = options.default_password;
  }
  return ep;
}

}  // namespace amqp

using namespace amqp;

AmqpConnection::Impl::Impl() {
  init_amqp_pool(&frame_pool, 4096);
  init_amqp_pool(&reply_pool, 4096);
}

AmqpConnection::Impl::~Impl() {
  // First, while `stop_fd`, which was handed to the wire, is still open.
  drop_connection();
  empty_amqp_pool(&frame_pool);
  empty_amqp_pool(&reply_pool);
  if (wake_fd >= 0) ::close(wake_fd);
  if (stop_fd >= 0) ::close(stop_fd);
}

AmqpConnection::Impl::Result AmqpConnection::Impl::connect() {
  drop_connection();
  dropped.reset();
  // One deadline for the whole set-up: socket, login, channel, queues and consumers.
  const auto deadline = Clock::now() + options.connect_timeout;
  auto w = AmqpWire::connect({endpoint.host, endpoint.port, endpoint.ssl, options.ca_file, stop_fd}, deadline);
  if (!w) return Fault(w.error());
  wire = std::move(*w);
  // A message cut off by the old connection would otherwise make the first method on its channel
  // look like one inside a message.
  contents.clear();
  connecting = true;
  // login gets the deadline directly; the exchanges of open_session get it through reply_deadline,
  // which takes the earliest of its limits.
  setup_until = deadline;
  auto r = login(deadline);
  if (r) r = open_session();
  // Reset on success and failure alike: left in place, it would soon cap every later reply
  // deadline at a moment already past.
  setup_until = Clock::time_point::max();
  connecting = false;
  if (!r) {
    drop_connection();
    return r;
  }
  return {};
}

// The next method of the handshake, which must be `expected`; a
// connection.close in its place is answered and gives the broker's reason.
std::expected<amqp_method_t, ErrorText> AmqpConnection::Impl::handshake_step(Clock::time_point deadline,
                                                                             amqp_method_number_t expected) {
  for (;;) {
    auto f = wire->next(deadline);
    if (!f) return Fault(f.error().text);
    if (!*f) return Fault(ErrorText(kTimedOut));
    const AmqpFrame& frame = **f;
    // Heartbeats do not extend the wait, since the deadline is a fixed point in time.
    if (frame.type == kFrameHeartbeat) continue;
    if (frame.type != kFrameMethod || frame.channel != 0 || frame.payload.size() < 4)
      return Fault(ErrorText::format("unexpected frame of type {} on channel {}", frame.type, frame.channel));
    const amqp_method_number_t id = method_id(frame.payload);
    // The result stays valid until the next step decodes into `reply_pool`, so login must finish
    // with one method before it awaits another.
    void* decoded = decode_method(id, reply_pool, frame.payload);
    if (!decoded) return Fault(ErrorText::format("an unreadable method {:#x}", id));
    // Tested before the expected method, so that a refusal, of the login or the virtual host for
    // instance, is reported with the broker's reason. The text is made first; sending the close-ok
    // is a courtesy whose failure changes nothing.
    if (id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* c = static_cast<const amqp_connection_close_t*>(decoded);
      ErrorText text = close_text("connection", c->reply_code, c->reply_text);
      amqp_connection_close_ok_t ok{};
      if (put_method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok)) (void)wire->flush(deadline);
      return Fault(std::move(text));
    }
    if (id != expected) return Fault(unasked_text(id));
    return amqp_method_t{id, decoded};
  }
}

// The broker's code and reason are kept when it closes the handshake. The
// client properties name rabbitmq-c, whose codec writes the frames.
AmqpConnection::Impl::Result AmqpConnection::Impl::login(Clock::time_point deadline) {
  auto fail = [](const ErrorText& text) { return Fault(ErrorText::format("login failed: {}", text)); };
  // The AMQP 0-9-1 protocol header. The length is given because the NUL bytes inside would end the
  // string early.
  wire->put(std::string_view("AMQP\0\0\x09\x01", 8));
  if (auto w = wire->flush(deadline); !w) return fail(w.error().text);
  auto start = handshake_step(deadline, AMQP_CONNECTION_START_METHOD);
  if (!start) return fail(start.error());
  const auto* s = static_cast<const amqp_connection_start_t*>(start->decoded);
  if (s->version_major != 0 || s->version_minor != 9)
    return fail(ErrorText::format("unsupported protocol version {}-{}", s->version_major, s->version_minor));
  // The mechanisms are a list separated by spaces. The added spaces make PLAIN match as a whole
  // word: "AMQPLAIN" alone does not pass, "AMQPLAIN PLAIN" does.
  if (const std::string mechanisms = " " + text_of(s->mechanisms) + " "; !mechanisms.contains(" PLAIN "))
    return fail("the broker offers no PLAIN login");

  // consumer_cancel_notify: the broker says when it ends a consumer (its queue deleted).
  amqp_table_entry_t capabilities[4];
  // With authentication_failure_close, RabbitMQ answers a wrong password with a connection.close,
  // which handshake_step can report, rather than just dropping the socket.
  const char* const caps[] = {"authentication_failure_close", "exchange_exchange_bindings", "consumer_cancel_notify",
                              "connection.blocked"};
  for (std::size_t i = 0; i < 4; ++i) {
    capabilities[i].key = amqp_cstring_bytes(caps[i]);
    capabilities[i].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[i].value.value.boolean = 1;
  }
  const auto utf8 = [](const char* key, const char* value) {
    amqp_table_entry_t e;
    e.key = amqp_cstring_bytes(key);
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = amqp_cstring_bytes(value);
    return e;
  };
  amqp_table_entry_t properties[5] = {utf8("product", "rabbitmq-c"), utf8("version", amqp_version()),
                                      utf8("platform", "Linux"),
                                      utf8("information", "See https://github.com/alanxz/rabbitmq-c")};
  // The fifth entry, left empty above, nests the capabilities. Both arrays are borrowed by the
  // tables and must live until put_method has encoded them.
  properties[4].key = amqp_cstring_bytes("capabilities");
  properties[4].value.kind = AMQP_FIELD_KIND_TABLE;
  properties[4].value.value.table = amqp_table_t{4, capabilities};
  std::string response;
  // The PLAIN form: an empty authorization identity, the user and the password, with a NUL before
  // each of the last two. User "u" and password "p" make four bytes.
  response.append(1, '\0').append(endpoint.user).append(1, '\0').append(endpoint.password);
  amqp_connection_start_ok_t start_ok{};
  start_ok.client_properties = amqp_table_t{5, properties};
  start_ok.mechanism = amqp_cstring_bytes("PLAIN");
  start_ok.response = bytes_of(response);
  start_ok.locale = amqp_cstring_bytes("en_US");
  const bool encoded = put_method(0, AMQP_CONNECTION_START_OK_METHOD, &start_ok);
  // The response is borrowed by `start_ok`, so it is overwritten only after encoding; `scratch`
  // holds the encoded method, password included. Both come before the check, so a failed encoding
  // clears them too.
  std::fill(response.begin(), response.end(), '\0');
  std::fill(scratch.begin(), scratch.end(), '\0');
  if (!encoded) return fail("cannot encode the login");
  if (auto w = wire->flush(deadline); !w) return fail(w.error().text);

  auto tune = handshake_step(deadline, AMQP_CONNECTION_TUNE_METHOD);
  if (!tune) return fail(tune.error());
  const auto* t = static_cast<const amqp_connection_tune_t*>(tune->decoded);
  // Zero from the broker means no limit in AMQP, for channels and for the frame size below; the
  // client's own maximum then applies.
  const int channel_max = t->channel_max != 0 ? t->channel_max : UINT16_MAX;
  const std::uint32_t frame_max = t->frame_max != 0 && t->frame_max < kFrameMax ? t->frame_max : kFrameMax;
  int beat = options.heartbeat_secs;
  // The smaller interval wins: 60 from the broker and 30 here give 30. A zero on the broker's side
  // leaves the client's value, and a zero here stays zero.
  if (t->heartbeat != 0 && t->heartbeat < beat) beat = t->heartbeat;
  if (frame_max < AMQP_FRAME_MIN_SIZE)
    return fail(ErrorText::format("the broker's frame size {} is too small", frame_max));
  channels = channel_max;
  heartbeat = std::chrono::seconds(beat);
  wire->limit(frame_max, static_cast<std::uint16_t>(channel_max));
  amqp_connection_tune_ok_t tune_ok{static_cast<std::uint16_t>(channel_max), frame_max,
                                    static_cast<std::uint16_t>(beat)};
  // The broker sends no reply to tune-ok, so connection.open is queued right behind it and one
  // flush writes both.
  put_method(0, AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok);
  amqp_connection_open_t open{};
  open.virtual_host = bytes_of(endpoint.vhost);
  open.capabilities = amqp_empty_bytes;
  if (!put_method(0, AMQP_CONNECTION_OPEN_METHOD, &open)) return fail("cannot encode the virtual host");
  if (auto w = wire->flush(deadline); !w) return fail(w.error().text);
  if (auto ok = handshake_step(deadline, AMQP_CONNECTION_OPEN_OK_METHOD); !ok) return fail(ok.error());
  return {};
}

}  // namespace qelm
