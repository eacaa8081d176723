/*
 * Checks a gRPC client end to end against a test server, and the codec of its one-field bytes
 * message on its own. The method name of a call scripts the server: Size4194305 fixes the reply's
 * message length, Delay5000 holds the reply back, Status14 ends the call with that status, and
 * Arrivals reports when calls reached a given path. Tests of retries read that report, since a
 * call's result does not show how many attempts it took. Tests of broken connections put a relay
 * between client and server, whose script is set before the client connects because connect()
 * already uses up the first entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8.hpp"
#include "grpc/bytes_value.hpp"
#include "grpc/client.hpp"
#include "grpc/grpc_types.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_trust.hpp"
#include "test_server.hpp"

namespace qelm {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(GrpcError, TextsGoThroughTheOneConversion) {
  const std::pair<GrpcError, std::string> cases[] = {
      {GrpcError::timeout(), "gRPC error: Request timeout"},
      {GrpcError::service_not_found(PeerText("pkg.Svc")), "gRPC error: Service not found: pkg.Svc"},
      {GrpcError::server("x"), "gRPC error: Server error: x"},
      {GrpcError::client("y"), "gRPC error: Client error: y"},
      {GrpcError::connection("z"), "gRPC error: Connection failed: z"},
  };
  for (const auto& [e, text] : cases) {
    // The five kinds of failure collapse into the one kind Other, so after the conversion only the
    // text tells them apart.
    EXPECT_EQ(e.to_error().kind(), QELMErrorKind::Other);
    EXPECT_EQ(e.to_error().message(), text);
  }
}

TEST(BytesValue, EncodesLengthAsVarint) {
  // An empty value is left out altogether, as proto3 does with default values, so the whole
  // message is zero bytes long rather than a tag and a zero length.
  EXPECT_EQ(grpc_wire::encode_bytes_value({}), "");
  EXPECT_EQ(grpc_wire::encode_bytes_value(bytes("a")), std::string("\x0A\x01"
                                                                   "a"));
  // 300 needs two varint bytes: its low seven bits are 0x2C, sent as 0xAC with the continuation
  // bit set, and the rest is 2. With the tag 0x0A that makes three bytes ahead of the 300 of the
  // value, 303 in all.
  auto m = grpc_wire::encode_bytes_value(Bytes(300, 7));
  ASSERT_EQ(m.size(), 303u);
  EXPECT_EQ(m.substr(0, 3), "\x0A\xAC\x02");
}

TEST(BytesValue, DecodesFieldOneAndRefusesMalformed) {
  struct Case {
    std::string message;
    std::optional<std::string> value;  // nullopt: refused
  };
  // A tag is the field number shifted left by three, plus the wire type: 0x0A is field 1 with a
  // length, 0x12 field 2 with a length, 0x15 field 2 as fixed32, 0x19 field 3 as fixed64. Literals
  // are split after some escapes because a hex escape takes in every hex digit that follows, so
  // \x01 and a would merge into one character. Explicit lengths are needed where a string holds a
  // NUL.
  const Case cases[] = {
      {"", ""},
      {std::string("\x0A\x02hi"), "hi"},
      {std::string("\x0A\x01"
                   "a\x0A\x01"
                   "b"),
       "b"},  // the last wins
      {std::string("\x12\x02xy\x18\x05\x15\x01\x02\x03\x04\x19"
                   "12345678",
                   20),
       ""},  // other fields skipped
      {std::string("\x10\x01\x0A\x01z"), "z"},
      {std::string("\x0A\xC8\x01") + std::string(200, 'v') + "\x19" + "12345678", std::string(200, 'v')},
      {std::string("\x0A\x05"
                   "a"),
       std::nullopt},                                                                   // length past the end
      {std::string("\x10\x81", 2), std::nullopt},                                       // truncated varint
      {std::string("\x0D\x01\x02", 3), std::nullopt},                                   // field 1 as fixed32
      {std::string("\x00\x01", 2), std::nullopt},                                       // field 0
      {std::string("\x0B", 1), std::nullopt},                                           // group
      {std::string("\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"), std::nullopt},  // 11-byte varint
  };
  for (const auto& c : cases) {
    auto r = grpc_wire::decode_bytes_value({reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size()});
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error() << " " << c.message.size();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.value);
    } else {
      EXPECT_FALSE(r.has_value()) << c.message.size();
    }
    // The same message in three pieces (some empty), cut at every pair of places.
    const auto* m = reinterpret_cast<const std::uint8_t*>(c.message.data());
    // Tag, length and value may each be cut by a piece's end, so every pair i <= j is tried, with
    // equal cuts giving empty pieces. The four bytes 0A 02 h i yield 15 splits. Splitting must
    // change neither the value found nor whether the message is refused.
    for (std::size_t i = 0; i <= c.message.size(); ++i)
      for (std::size_t j = i; j <= c.message.size(); ++j) {
        const std::span<const std::uint8_t> pieces[] = {{m, i}, {m + i, j - i}, {m + j, c.message.size() - j}};
        auto range = grpc_wire::locate_bytes_value(pieces);
        ASSERT_EQ(range.has_value(), c.value.has_value()) << i << " " << j;
        if (!range) continue;
        // Locating yields only a range over the pieces, so the caller provides a buffer of
        // range->size bytes before copying. The filler makes any byte that copy_range fails to
        // write show up in the comparison.
        std::string value(range->size, '?');
        grpc_wire::copy_range(pieces, *range, reinterpret_cast<std::uint8_t*>(value.data()));
        EXPECT_EQ(value, *c.value) << i << " " << j;
      }
  }
}

class GrpcClientTest : public ::testing::Test {
 protected:
  // The order of these two members matters: the client's initialiser asks the server for its
  // endpoint, and as members are destroyed in reverse, the client goes before the server it is
  // connected to.
  test::GrpcTestServer server;
  QELMGrpcClient client{server.endpoint()};

  void SetUp() override { ASSERT_TRUE(client.connect().has_value()); }
};

TEST_F(GrpcClientTest, ReplyLimitIsTheMessageLengthAndNotRetried) {
  auto ok = client.call("t", "Size4194304", bytes("x"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The limit counts the encoded message, not the value in it. Of the 4194304 bytes, one is the
  // tag and four are the varint length, which leaves 4194299 for the caller; one byte more and the
  // reply is refused.
  EXPECT_EQ(ok->size(), 4194304u - 5);

  auto big = client.call("t", "Size4194305", bytes("x"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "gRPC error: Client error: RPC call failed: status: OutOfRange, message: \"Error, decoded message length "
            "too large: found 4194305 bytes, the limit is: 4194304 bytes\", details: b\"\", metadata: {}");
  auto stats = client.stats();
  // Failures are counted per attempt, not per call (RetryPausesDouble gets 4 from one call), so 1
  // here means that the oversized reply was not asked for again.
  EXPECT_EQ(stats.requests_failed, 1u);
  EXPECT_EQ(stats.requests_completed, 1u);
}

// Raw control characters (C0, DEL, C1) left in `text`.
int raw_controls(std::string_view text) {
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, in which case a byte such as 0xE9 would be negative and pass for a
    // control character below 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) ++n;
    // In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F. A lone
    // 0xC2 at the end, or one before a higher byte, is not counted.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) ++n;
  }
  return n;
}

TEST_F(GrpcClientTest, PeerStatusMessageShownSafelyAndBounded) {
  const std::pair<const char*, std::string> cases[] = {
      {"invalid UTF-8", "caf\xe9 \xff\xfe"},
      {"CR and LF", "one\ntwo\rthree\n2026-01-01 INFO forged line"},
      {"ESC", "\x1b[31mred\x1b[0m \x1b]0;title\x07"},
      {"C1", "\xc2\x85next \xc2\x9b csi"},
      {"1 MB", std::string(1 << 20, 'x')},
      {"2000 ESC", std::string(2000, '\x1b')},  // 8000 bytes shown
      {"1500 e-acute",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "\xc3\xa9";
         return s;
       }()},  // cut at a character
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto r = client.call("t", "Message", bytes(text));
    ASSERT_FALSE(r.has_value());
    const std::string& shown = r.error().message();
    EXPECT_TRUE(shown.starts_with("gRPC error: Client error: RPC call failed: status: ")) << shown.substr(0, 200);
    // The shortened text must still be whole characters: a cut through the middle of a two-byte
    // e-acute would leave a stray lead byte and fail here.
    EXPECT_TRUE(is_valid_utf8(shown)) << shown.substr(0, 200);
    EXPECT_EQ(raw_controls(shown), 0) << shown.substr(0, 200);
    EXPECT_LT(shown.size(), 4096u);
    if (text.size() == 2000) {
      // Only the ESC case is 2000 bytes long. Each ESC is shown as four characters, and the cut
      // falls after 1021 of them: 255 whole escapes make 1020, so one lone backslash stands before
      // the dots. The size in brackets is that of the original text, not of what is shown.
      EXPECT_TRUE(shown.ends_with("\\x1b\\...\" (2000 bytes), details: b\"\", metadata: {}")) << shown;
    }
  }
}

// How many calls reached the peer on `path`.
std::size_t arrivals(QELMGrpcClient& client, std::string_view path) {
  auto r = client.call("t", "Arrivals", bytes(path));
  // The ASSERT macros return without a value and so cannot be used in a function that returns one.
  // The failure is recorded here and 0 is returned instead.
  if (!r) ADD_FAILURE() << r.error().message();
  if (!r) return 0;
  const std::string text(r->begin(), r->end());
  // The reply lists one time per call, separated by commas, so there is one more entry than there
  // are commas. An empty reply has no comma either and must be told apart as no calls at all.
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

// A peer's status is read whatever its length up to the metadata limit, and
// keeps its code; past the limit the client's own refusal is never retried.
TEST_F(GrpcClientTest, ALongPeerStatusKeepsItsCodeAndTheClientsRefusalIsNotRetried) {
  const std::string prefix = "gRPC error: Client error: RPC call failed: status: ";
  // A message or details text that is too long keeps 1021 characters and gets three dots, 1024 in
  // all between the quotes.
  const std::string cut_x = "\"" + std::string(1021, 'x') + "...\"";
  // Metadata values have a smaller bound of their own: 253 characters and the three dots, 256 in
  // all.
  const std::string cut_meta = "{\"x-big\": \"" + std::string(253, 'x') + "...\" (3000 bytes)}";
  struct Case {
    std::string service, method;
    std::string value;
    std::string text;  // after the prefix
    std::size_t calls;
  };
  // Every case has its own service name because arrivals are counted by path: the cases sharing
  // the method Message would otherwise add up. In the details case the length 12 is given because
  // the string starts with a NUL. Its bytes C2 85 are escaped one by one, since details are
  // treated as bytes and not as UTF-8 text.
  const Case cases[] = {
      {"short", "Message", std::string(8104, 'x'),
       "Internal, message: " + cut_x + " (8104 bytes), details: b\"\", metadata: {}", 1},
      {"past8k", "Message", std::string(8105, 'x'),
       "Internal, message: " + cut_x + " (8105 bytes), details: b\"\", metadata: {}", 1},
      {"megabyte", "Message", std::string(1 << 20, 'x'),
       "Internal, message: " + cut_x + " (1048576 bytes), details: b\"\", metadata: {}", 1},
      {"quotes", "Message", "say \"hi\" \\ bye",
       "Internal, message: \"say \\\"hi\\\" \\\\ bye\", details: b\"\", metadata: {}", 1},
      {"trailer", "Trailer3000", "", "Internal, message: \"scripted trailer\", details: b\"\", metadata: " + cut_meta,
       1},
      // Details are a byte string, bounded as the message is.
      {"details", "Details", std::string("\x00\n\x1b\x7f\x80\xc2\x85\xff\"\\ok", 12),
       "Internal, message: \"scripted details\", details: b\"\\x00\\n\\x1b\\x7f\\x80\\xc2\\x85\\xff\\\"\\\\ok\", "
       "metadata: {}",
       1},
      {"longdetails", "Details", std::string(1 << 20, 'd'),
       "Internal, message: \"scripted details\", details: b\"" + std::string(1021, 'd') +
           "...\" (1048576 bytes), metadata: {}",
       1},
      {"bytedetails", "Details", std::string(1 << 20, '\xff'),
       "Internal, message: \"scripted details\", details: b\"" +
           [] {
             std::string s;
             for (int i = 0; i < 255; ++i) s += "\\xff";
             return s + "\\...\" (1048576 bytes), metadata: {}";
           }(),
       1},
      // A peer's own ResourceExhausted is retried.
      {"peer", "Status8", "", "ResourceExhausted, message: \"scripted 8\", details: b\"\", metadata: {}", 4},
      {"over", "Trailer" + std::to_string(kGrpcMaxReplyMetadataBytes + 1000), "",
       "ResourceExhausted, message: \"Error, reply metadata too large: the limit is: 2097152 bytes\", details: b\"\", "
       "metadata: {}",
       1},
  };
  // Three retries allow four attempts in all, which is the count expected where a status is
  // retried. The zero pause keeps those attempts from slowing the test.
  client.with_retry(3, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto r = client.call(c.service, c.method, bytes(c.value));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), prefix + c.text);
    // The query itself goes to /t/Arrivals, so asking does not change the count for the path in
    // question.
    EXPECT_EQ(arrivals(client, "/" + c.service + "/" + c.method), c.calls);
  }
}

// The origin of a status decides, not its text: a peer's ResourceExhausted in
// libgrpc++'s own words for a refusal keeps its code and is retried; the
// client's own refusals (a reply or its metadata past the limits) are not.
TEST_F(GrpcClientTest, APeersStatusInTheLibrarysWordsIsThePeers) {
  const std::string prefix = "gRPC error: Client error: RPC call failed: status: ";
  const std::string own_metadata =
      "ResourceExhausted, message: \"Error, reply metadata too large: the limit is: 2097152 bytes\", details: b\"\", "
      "metadata: {}";
  // Written into the method name, this asks the server for metadata 1000 past the client's limit,
  // whether sent in the trailers or in the initial headers.
  const std::string over = std::to_string(kGrpcMaxReplyMetadataBytes + 1000);
  struct Case {
    std::string service, method, value;
    std::string text;  // after the prefix; empty: the peer's ResourceExhausted with `value`
    std::size_t calls;
  };
  // With one retry allowed, 2 calls mean that the status was taken for the peer's and retried, and
  // 1 that the client saw its own refusal. Paths differ in every row, by service or by method, so
  // no count includes another row's calls.
  const Case cases[] = {
      {"initial", "Exhausted", "received initial metadata size exceeds limit", "", 2},
      {"initial", "ExhaustedLate", "received initial metadata size exceeds limit", "", 2},
      {"trailing", "Exhausted", "received trailing metadata size exceeds limit", "", 2},
      {"message", "Exhausted", "Received message larger than max (4194305 vs. 4194304)", "", 2},
      {"message", "ExhaustedLate", "Received message larger than max (4194305 vs. 4194304)", "", 2},
      {"prefix", "Exhausted", "Received message larger than max (", "", 2},
      {"from_peer", "Exhausted", "Error received from peer ipv4:127.0.0.1:1", "", 2},
      {"own_reply", "Size4194305", "",
       "OutOfRange, message: \"Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
       "bytes\", details: b\"\", metadata: {}",
       1},
      {"own_trailers", "Trailer" + over, "", own_metadata, 1},
      {"own_headers", "Initial" + over, "", own_metadata, 1},
  };
  client.with_retry(1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.method);
    auto r = client.call(c.service, c.method, bytes(c.value));
    ASSERT_FALSE(r.has_value());
    const std::string text =
        c.text.empty() ? "ResourceExhausted, message: \"" + c.value + "\", details: b\"\", metadata: {}" : c.text;
    EXPECT_EQ(r.error().message(), prefix + text);
    EXPECT_EQ(arrivals(client, "/" + c.service + "/" + c.method), c.calls);
    // The connection must still serve after each kind of refusal. The comparison holds only if the
    // call succeeded and returned these bytes, so a failed call fails the check too.
    EXPECT_EQ(client.call("t", "Echo", bytes("after")), bytes("after"));
  }
}

// With less than the time the refusal's close may take left of the call,
// a status in libgrpc++'s words for a metadata refusal is taken for the
// client's own at once: nothing is waited for, its connection is replaced.
TEST(GrpcClientConnection, ARefusalInTheLibrarysWordsNearTheDeadlineEndsAtOnce) {
  test::GrpcTestServer server;
  QELMGrpcClient client(server.endpoint());
  client.with_timeout(2);
  ASSERT_TRUE(client.connect().has_value());
  // Without retries each measured time is that of a single attempt.
  client.with_retry(0, 0);
  // Returns the call's result together with how long it took, on the steady clock so that a change
  // of the system time cannot distort the comparison below.
  auto timed = [&](const char* method, const char* value) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client.call("near", method, bytes(value));
    return std::pair{std::move(r), std::chrono::steady_clock::now() - start};
  };
  // A call the peer holds for 1 s, half the limit.
  auto [held, held_for] = timed("Delay1000", "held");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto [refused, refused_for] = timed("Exhausted", "received initial metadata size exceeds limit");
  ASSERT_FALSE(refused.has_value());
  // The same words sent by the peer keep its own message in the test before this one, which leaves
  // the client's time limit at its default. Here, with a limit of 2 s, the client's own refusal is
  // reported instead.
  EXPECT_EQ(
      refused.error().message(),
      "gRPC error: Client error: RPC call failed: status: ResourceExhausted, message: \"Error, reply metadata too "
      "large: the limit is: 2097152 bytes\", details: b\"\", metadata: {}");
  // The held call took at least the peer's 1 s, so this bounds the refusal without a fixed figure
  // that a slow machine might miss.
  EXPECT_LT(refused_for, held_for);
  EXPECT_EQ(client.call("t", "Echo", bytes("after")), bytes("after"));
}

TEST_F(GrpcClientTest, RetryPausesDouble) {
  // The first pause is 400 ms and each later one twice the last, so three retries wait 400, 800
  // and 1600 ms, about 2.8 s for the whole call.
  client.with_retry(3, 400);
  auto r = client.call("always", "Status14", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "gRPC error: Client error: RPC call failed: status: Unavailable, message: \"scripted 14\", details: "
            "b\"\", metadata: {}");
  auto arrivals = client.call("t", "Arrivals", bytes("/always/Status14"));
  ASSERT_TRUE(arrivals.has_value());
  std::vector<long> t;
  std::string text(arrivals->begin(), arrivals->end());
  // Reads the comma-separated times. For the last number find returns npos, which makes the length
  // passed to substr run to the end of the text, and p is then set to the size to end the loop. An
  // empty reply never enters it.
  for (std::size_t p = 0; p < text.size();) {
    auto q = text.find(',', p);
    t.push_back(std::stol(text.substr(p, q - p)));
    p = q == std::string::npos ? text.size() : q + 1;
  }
  ASSERT_EQ(t.size(), 4u);
  // At least each pause, and short of the pause after it (a loaded machine
  // stretches a gap by a call's own time, it does not shorten one).
  const long expected[] = {400, 800, 1600};
  for (int i = 0; i < 3; ++i) {
    // The times are whole numbers, so 5 ms of slack allows for rounding and clock differences. For
    // the second pause the gap must be at least 795 ms and below 1600 ms.
    EXPECT_GE(t[i + 1] - t[i], expected[i] - 5) << i;
    EXPECT_LT(t[i + 1] - t[i], 2 * expected[i]) << i;
  }
  // Each of the four attempts counts as a failure. The successful Arrivals call in between adds
  // nothing.
  EXPECT_EQ(client.stats().requests_failed, 4u);
}

TEST_F(GrpcClientTest, RetryCountAtMaximumDoesNotWrap) {
  // This is the largest 32-bit unsigned value: retries plus one, worked out in 32 bits, would be 0
  // attempts and the call would never be sent.
  client.with_retry(4294967295u, 0);
  auto r = client.call("max", "FailThenEcho3", bytes("ok"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(r->begin(), r->end()), "ok");
}

// An https endpoint that fails says so once, and what to do.
TEST(GrpcClientConnection, TlsFailuresSayWhatToDo) {
  test::TempDir dir;
  // The server started with --tls writes its ca.pem into the directory it is given, so it has to
  // be up before any client is pointed at that file.
  test::GrpcTestServer tls({"--tls", dir.path().string()}), plain;
  const std::string ca = (dir.path() / "ca.pem").string();
  const std::string empty = (dir.path() / "empty.pem").string();
  // The braces matter: with parentheses this line would declare a stream named empty instead of
  // creating the file. The temporary is destroyed at once, which closes the file.
  std::ofstream{empty};
  const std::string no_certificate = (dir.path() / "text.pem").string();
  std::ofstream(no_certificate) << "no certificate here\n";
  const std::string folder = dir.path().string();
  const std::string fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string prefix = "gRPC error: Connection failed: ";
  const std::string handshake = prefix + "TLS handshake failed: ";
  // The endpoint is copied out as a string before the server is destroyed, leaving an address at
  // which nothing listens any more.
  const std::string closed = [] {
    test::GrpcTestServer gone;
    return gone.endpoint("localhost", "https");
  }();
  const struct {
    const char* name;
    std::string endpoint;
    std::optional<std::string> cert_file;  // none: unset
    std::string error;                     // empty: connects
  } cases[] = {
      {"trusted", tls.endpoint("localhost", "https"), ca.c_str(), ""},
      {"system store", tls.endpoint("localhost", "https"), std::nullopt,
       handshake + "the peer's certificate is not trusted (set SSL_CERT_FILE to a PEM file holding the CA that "
                   "issued it)"},
      {"another name", tls.endpoint("127.0.0.1", "https"), ca.c_str(),
       handshake + "the peer's certificate is not for 127.0.0.1 (connect by a host name the certificate holds)"},
      {"no TLS", plain.endpoint("localhost", "https"), ca.c_str(),
       handshake + "the peer does not speak TLS (a plain-text endpoint takes http://)"},
      {"no roots", tls.endpoint("localhost", "https"), "/nonexistent/ca.pem",
       prefix + "TLS set-up failed: cannot read the trusted certificates in /nonexistent/ca.pem (set SSL_CERT_FILE "
                "to a readable PEM file)"},
      {"a directory", tls.endpoint("localhost", "https"), folder.c_str(),
       prefix + "TLS set-up failed: cannot read the trusted certificates in " + folder +
           " (set SSL_CERT_FILE to a readable PEM file)"},
      // Opening it would wait for a writer.
      {"a FIFO", tls.endpoint("localhost", "https"), fifo.c_str(),
       prefix + "TLS set-up failed: cannot read the trusted certificates in " + fifo +
           " (set SSL_CERT_FILE to a readable PEM file)"},
      {"an empty file", tls.endpoint("localhost", "https"), empty.c_str(),
       prefix + "TLS set-up failed: cannot read the trusted certificates in " + empty +
           " (set SSL_CERT_FILE to a readable PEM file)"},
      {"a file holding no certificate", tls.endpoint("localhost", "https"), no_certificate.c_str(),
       prefix + "TLS set-up failed: cannot read the trusted certificates in " + no_certificate +
           " (set SSL_CERT_FILE to a readable PEM file)"},
      {"set empty", tls.endpoint("localhost", "https"), "",
       handshake + "the peer's certificate is not trusted (set SSL_CERT_FILE to a PEM file holding the CA that "
                   "issued it)"},
      // Not a TLS failure: as for http.
      {"nothing listening", closed, ca.c_str(), prefix + "Connection failed: transport error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CertFileScope env;
    // The file is read when the client connects, so the variable has to be set first. Each round
    // has its own scope object and sets its own value.
    env.set(c.cert_file);
    QELMGrpcClient client(c.endpoint);
    auto r = client.connect();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Connecting alone does not show that data passes, so the trusted case also sends a message
      // through and compares the echo.
      EXPECT_EQ(client.call("pkg.Echo", "Say", bytes("secret")), bytes("secret"));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The whole text is compared, so a cause that was repeated or wrapped in a further prefix
    // would fail as well.
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(client.is_connected());
  }
}

// The connections established at `port` once they are `n`, or after 60 s.
int established_when(std::uint16_t port, int n) {
  // Sockets open and close some time after the client's call returns, so the count is polled every
  // 10 ms. It is read once more at the end, and after a time-out the caller's check therefore
  // shows the real number.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (test::established_at(port) != n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return test::established_at(port);
}

TEST(GrpcClientConnection, OneConnectionPerClientClosedOnRelease) {
  test::GrpcTestServer server;
  auto wait_for = [&](int n) { return established_when(server.port(), n); };
  {
    QELMGrpcClient a(server.endpoint()), b(server.endpoint());
    ASSERT_TRUE(a.connect().has_value());
    ASSERT_TRUE(b.connect().has_value());
    EXPECT_EQ(wait_for(2), 2);
    // Connecting a client that is already connected must not leave a second connection behind: the
    // total stays at 2.
    ASSERT_TRUE(a.connect().has_value());
    EXPECT_EQ(wait_for(2), 2);
    b.disconnect();
    EXPECT_EQ(wait_for(1), 1);
  }
  // Client a was never disconnected, so its connection is closed by its destructor at the end of
  // the block. The server outlives both clients, and its port can still be looked at here.
  EXPECT_EQ(wait_for(0), 0);
}

// A call its time limit ends, wherever the peer was (before its reply, inside
// a frame of it), leaves the next call a fresh connection. That one is not
// waited for: a peer that then accepts and never speaks costs the next call
// its own limit once, and one that refuses or closes its Unavailable at once.
TEST(GrpcClientConnection, ATimedOutCallsConnectionIsReplacedAndNotWaitedFor) {
  using Mode = test::TcpRelay::Mode;
  const std::string prefix = "gRPC error: Client error: RPC call failed: status: ";
  const std::string expired = prefix + "Cancelled, message: \"Timeout expired\", details: b\"\", metadata: {}";
  const std::string unavailable = prefix + "Unavailable, message: \"failed to connect to all addresses";
  struct Case {
    const char* name;
    Mode during;             // the first connection's
    const char* method;      // the call that times out
    std::vector<Mode> then;  // the next connections'
    bool refuse;             // the port closed before the timeout
    std::string next;        // the next call's error (a prefix); empty: its reply
  };
  // The drip case stops the reply partway through a frame, whereas the others time out before any
  // of it arrives. A hole costs the next call its full time limit, while a cut or refused
  // connection ends it with Unavailable.
  const Case cases[] = {
      {"before the reply", Mode::Relay, "Delay5000", {}, false, ""},
      {"inside a frame", Mode::Drip, "Size200000", {}, false, ""},
      {"then a black hole", Mode::Relay, "Delay5000", {Mode::Hole}, false, expired},
      {"then cut", Mode::Relay, "Delay5000", {Mode::Cut}, false, unavailable},
      {"then refused", Mode::Relay, "Delay5000", {}, true, unavailable},
  };
  for (const auto& c : cases) {
    // The expected results are the same with and without retries: a call ended by its time limit
    // is not sent again, even when two retries are allowed.
    for (std::uint32_t retries : {0u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + " retries " + std::to_string(retries));
      test::GrpcTestServer server;
      test::TcpRelay relay(server.port());
      // Connections take their entries in order: the client's first gets c.during and the
      // following ones c.then. Past the end of the script they are relayed normally, which the
      // cases with an empty list rely on.
      relay.script({c.during});
      relay.script(c.then);
      QELMGrpcClient client(relay.endpoint());
      client.with_timeout(1);
      ASSERT_TRUE(client.connect().has_value());
      client.with_retry(retries, 0);
      // Refusing starts only after connect() has succeeded. The open connection goes on carrying
      // the first call, and just the replacement is turned away.
      if (c.refuse) relay.refuse();
      auto r = client.call("t", c.method, bytes("x"));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), expired);
      auto next = client.call("t", "Echo", bytes("after"));
      if (c.next.empty()) {
        ASSERT_TRUE(next.has_value()) << next.error().message();
        EXPECT_EQ(*next, bytes("after"));
        // Exactly two: the first connection and the one that replaced it after the time-out.
        EXPECT_EQ(relay.accepted(), 2);
      } else {
        ASSERT_FALSE(next.has_value());
        EXPECT_TRUE(next.error().message().starts_with(c.next)) << next.error().message();
      }
      // After a timeout the client is sound once its peer is (a failed connection
      // waits out libgrpc++'s reconnect backoff instead).
      if (c.then.empty() || c.then[0] != Mode::Hole) continue;
      // The hole has already cost the previous call its time limit. This call must find a working
      // connection again without the user reconnecting.
      auto sound = client.call("t", "Echo", bytes("sound"));
      ASSERT_TRUE(sound.has_value()) << sound.error().message();
      EXPECT_EQ(*sound, bytes("sound"));
    }
  }
}

// A connection replaced after a timeout is the client's connection as any
// other: over TLS too, and disconnect() and connect() act on it.
TEST(GrpcClientConnection, AReplacedTlsConnectionServesAndIsClosedOnDisconnect) {
  test::TempDir dir;
  test::GrpcTestServer tls({"--tls", dir.path().string()});
  test::CertFileScope env;
  env.set((dir.path() / "ca.pem").string());
  QELMGrpcClient client(tls.endpoint("localhost", "https"));
  client.with_timeout(1);
  ASSERT_TRUE(client.connect().has_value());
  auto r = client.call("pkg.Echo", "Delay5000", bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "gRPC error: Client error: RPC call failed: status: Cancelled, message: \"Timeout expired\", details: "
            "b\"\", metadata: {}");
  EXPECT_EQ(client.call("pkg.Echo", "Say", bytes("secret")), bytes("secret"));
  client.disconnect();
  EXPECT_FALSE(client.is_connected());
  // The client is still alive here, so it is disconnect() and not the destructor that must close
  // the replacement. On failure the states of the sockets at the port are printed.
  EXPECT_EQ(established_when(tls.port(), 0), 0) << test::states_at(tls.port());
  ASSERT_TRUE(client.connect().has_value());
  EXPECT_EQ(client.call("pkg.Echo", "Say", bytes("again")), bytes("again"));
  const auto stats = client.stats();
  // The counters carry on across disconnect() and connect(): one failure from the timed-out call,
  // and two completed calls, one on the replaced connection and one on the new.
  EXPECT_EQ(stats.requests_failed, 1u);
  EXPECT_EQ(stats.requests_completed, 2u);
}

// The replacement of a connection stuck inside a frame over TLS trusts what
// the client connected with: trusted certificates gone from disk since then
// leave no stuck connection behind.
TEST(GrpcClientConnection, AReplacementKeepsTheTrustItConnectedWith) {
  test::TempDir dir;
  test::GrpcTestServer tls({"--tls", dir.path().string()});
  const auto roots = dir.path() / "roots.pem";
  // The client trusts a copy, so that it can be deleted later while the server's own ca.pem stays
  // in place.
  std::filesystem::copy_file(dir.path() / "ca.pem", roots);
  test::CertFileScope env;
  env.set(roots.string());
  test::TcpRelay relay(tls.port());
  relay.script({test::TcpRelay::Mode::Drip});
  // The address is built by hand because TLS needs https and the name localhost, which the
  // certificate holds. The relay passes the encrypted bytes on, so the client's handshake is with
  // the server behind it.
  QELMGrpcClient client("https://localhost:" + std::to_string(relay.port()));
  client.with_timeout(1);
  ASSERT_TRUE(client.connect().has_value());
  // The file goes after the first handshake and before the time-out, so the replacement cannot
  // read it again and depends on what the client kept from connect().
  std::filesystem::remove(roots);
  auto r = client.call("pkg.Echo", "Size200000", bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "gRPC error: Client error: RPC call failed: status: Cancelled, message: \"Timeout expired\", details: "
            "b\"\", metadata: {}");
  auto next = client.call("pkg.Echo", "Say", bytes("after"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(*next, bytes("after"));
  EXPECT_EQ(relay.accepted(), 2);
  // A connect of the user's own reads them again.
  client.disconnect();
  auto again = client.connect();
  ASSERT_FALSE(again.has_value());
  // Trust is kept for replacements only: after disconnect(), a new connect() needs the file, and
  // its absence is reported instead of the old certificates being used.
  EXPECT_EQ(again.error().message(),
            "gRPC error: Connection failed: TLS set-up failed: cannot read the trusted certificates in " +
                roots.string() + " (set SSL_CERT_FILE to a readable PEM file)");
}

}  // namespace
}  // namespace qelm
