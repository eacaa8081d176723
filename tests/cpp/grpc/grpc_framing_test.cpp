/*
 * Pins the exact bytes of plain-text, HTTP/2-styled gRPC responses and the parsing of request text
 * into a service and a method. Response tests compare whole strings or offsets, so any change to a
 * header, length prefix or trailer fails them. The parsing tests feed single lines and then
 * several at once, and the last test passes repaired UTF-8 on to the path parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc/framing.hpp"

namespace qelm::grpc_frame {
namespace {

// Borrows the bytes without copying, so the text must outlive the span.
std::span<const std::uint8_t> span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(GrpcFraming, OkResponsesByteForByte) {
  const std::string head = "HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n";
  // The explicit lengths keep the NUL bytes, at the first of which a plain literal would end.
  EXPECT_EQ(ok_response({}), head + std::string("\0\0\0\0", 4) + "\r\ngrpc-status: 0\r\n\r\n");
  EXPECT_EQ(ok_response(span("hi")), head + std::string("\0\0\0\2hi", 6) + "\r\ngrpc-status: 0\r\n\r\n");
  const std::string big(300, 'x');
  auto r = ok_response(span(big));
  // 51 bytes of head, 4 of length, 300 of payload and 20 of trailer.
  ASSERT_EQ(r.size(), 375u);
  // The length is big-endian: 300 is 0x012C.
  EXPECT_EQ(r.substr(51, 4), std::string("\0\0\1\x2C", 4));
  EXPECT_EQ(r.substr(55, 300), big);
}

TEST(GrpcFraming, ErrorResponses) {
  auto e = error_response("Service not found: pkg.Svc");
  EXPECT_EQ(e.size(), 113u);
  EXPECT_EQ(e,
            "HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n\r\ngrpc-status: 2\r\ngrpc-message: "
            "Service not found: pkg.Svc\r\n\r\n");
  // CR and LF each become one space, so a message cannot end its own header line.
  EXPECT_EQ(error_response("a\r\nb"), error_response("a  b"));
  const std::vector<std::uint8_t> huge(kMaxPayload, 1);
  // The limit is exclusive: a payload of exactly kMaxPayload bytes gets the error, one byte less
  // is framed with 75 bytes around it.
  EXPECT_EQ(ok_response(huge), error_response("Response too large"));
  EXPECT_EQ(ok_response(std::span(huge).first(kMaxPayload - 1)).size(), 75 + kMaxPayload - 1);
}

TEST(GrpcFraming, PathLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> target;
  };
  const Case cases[] = {
      {":path /pkg.Greeter/SayHello", {{"pkg.Greeter", "SayHello"}}},
      {":path ///svc/m", {{"svc", "m"}}},
      {":path /svc/", {{"svc", ""}}},
      {":path /a/b/c", {{"a", "b/c"}}},
      {":path: /a/b", {{"a", "b"}}},
      {"x-forwarded:path /a/b", {{"a", "b"}}},
      {":path /svc", std::nullopt},
      {":path", std::nullopt},
      {"route :path /a/b", std::nullopt},
      {":path\xE3\x80\x80/a/b", {{"a", "b"}}},  // U+3000
      {":path\xC2\xA0\t /a/b", {{"a", "b"}}},   // U+00A0 and a run
      {"other /x/y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = find_path_line(c.line + "\r\n");
    // Stops on a mismatch, so the dereference of the expected target below is never of an empty
    // optional.
    ASSERT_EQ(t.has_value(), c.target.has_value()) << c.line;
    if (t) {
      EXPECT_EQ(std::make_pair(t->service, t->method), *c.target) << c.line;
    }
  }
  // The first qualifying line wins; lines that fail are passed over.
  auto t = find_path_line("POST x\r\n:path /bad\r\n:path /s/m\r\n:path /t/n\r\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->service, "s");
  EXPECT_FALSE(find_path_line(""));
}

TEST(GrpcFraming, LossyUtf8ByMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  // Literals are split after some hex escapes because a following letter such as b would be read
  // as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "x",
       r + "x"},            // a truncated sequence is one subpart
      {"\xE0\x80", r + r},  // E0 80 is no prefix: two
      {"\xF0\x9F\x98", r},
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
  auto t =
      find_path_line(lossy_utf8(":path /sv\xFF"
                                "c/m\n"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->service, "sv" + r + "c");
}

}  // namespace
}  // namespace qelm::grpc_frame
