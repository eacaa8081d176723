// Corked's taking of pings out of the read, against Beast reading the same
// bytes with nothing taken out: over a scripted stream that hands the bytes
// over whole, split at every byte, or a byte at a time, the messages, the
// read's end and the frames written back (pongs, close) must be the same.

#include "ws/mod/corked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qelm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

// Hands out scripted chunks, each read at most one chunk, then falls
// silent; keeps what is written.
struct Script {
  using executor_type = asio::io_context::executor_type;
  asio::io_context* ioc;
  std::deque<std::string> chunks;
  std::string written;
  bool respond = false;  // the first read answers the client's handshake written before it
  std::string after;     // what follows the handshake's answer
  std::optional<asio::any_completion_handler<void(boost::system::error_code, std::size_t)>> parked;
  bool blocked = false;  // writes wait for unblock(), as to a peer that stopped reading
  std::vector<std::pair<asio::any_completion_handler<void(boost::system::error_code, std::size_t)>, std::size_t>> held;
  void unblock() {
    blocked = false;
    for (auto& [h, n] : held)
      asio::post(*ioc, [h = std::move(h), n = n]() mutable { std::move(h)(boost::system::error_code{}, n); });
    held.clear();
  }

  explicit Script(asio::io_context& c) : ioc(&c) {}
  executor_type get_executor() noexcept { return ioc->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (respond) {
            respond = false;
            answer_handshake();
          }
          if (chunks.empty()) {  // the peer falls silent: the read waits for ever
            parked.emplace(std::move(handler));
            return;
          }
          auto& front = chunks.front();
          const std::size_t n = asio::buffer_copy(b, asio::buffer(front));
          front.erase(0, n);
          if (front.empty()) chunks.pop_front();
          asio::post(*ioc, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const std::size_t n = asio::buffer_size(b);
          const auto at = written.size();
          written.resize(at + n);
          asio::buffer_copy(asio::buffer(written.data() + at, n), b);
          if (blocked) {
            held.emplace_back(std::move(handler), n);
            return;
          }
          asio::post(*ioc, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, buffers);
  }
  // A 101 answering the key in the request written so far, then `after`,
  // split as the chunks already scripted are: they hold the whole text.
  void answer_handshake() {
    const auto at = written.find("Sec-WebSocket-Key: ");
    const auto key = written.substr(at + 19, written.find("\r\n", at) - at - 19);
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    std::string text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    text += "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n" + after;
    // The chunks scripted hold sizes only: fill them in order with the text.
    std::size_t from = 0;
    for (auto& c : chunks) {
      c = text.substr(from, c.size());
      from += c.size();
    }
    if (from < text.size()) chunks.push_back(text.substr(from));
    std::erase_if(chunks, [](const std::string& c) { return c.empty(); });
  }
};

template <class Handler>
void async_teardown(beast::role_type, Script& s, Handler&& handler) {
  asio::post(*s.ioc, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

void beast_close_socket(Script&) {}

// A frame: first byte, payload, masked or not, and its length's encoding
// (0: minimal, 2: 16 bits, 8: 64 bits), `top` sets the 64-bit length's top bit.
std::string frame(int b0, const std::string& payload, bool mask, int form = 0, bool top = false) {
  std::string f(1, static_cast<char>(b0));
  const std::uint64_t n = payload.size();
  const int m = mask ? 0x80 : 0;
  if (form == 0) form = n < 126 ? 1 : n <= 0xffff ? 2 : 8;
  if (form == 1) {
    f += static_cast<char>(m | static_cast<int>(n));
  } else if (form == 2) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) {
      auto byte = static_cast<std::uint8_t>(n >> (8 * i));
      if (i == 7 && top) byte |= 0x80;
      f += static_cast<char>(byte);
    }
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// Frames in `bytes` from one that writes them unmasked or masked: opcode, payload.
std::vector<std::pair<int, std::string>> frames_in(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b1 = static_cast<std::uint8_t>(bytes[at + 1]);
    std::uint64_t n = b1 & 0x7f;
    std::size_t h = 2;
    if (n == 126) {
      n = (static_cast<std::uint8_t>(bytes[at + 2]) << 8) | static_cast<std::uint8_t>(bytes[at + 3]);
      h = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[at + 2 + i]);
      h = 10;
    }
    std::uint8_t key[4] = {};
    if (b1 & 0x80) {
      std::memcpy(key, bytes.data() + at + h, 4);
      h += 4;
    }
    std::string payload = bytes.substr(at + h, n);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    out.emplace_back(bytes[at] & 0x0f, payload);
    at += h + n;
  }
  return out;
}

struct Outcome {
  std::vector<std::string> messages;     // "t:" or "b:" then the bytes
  std::string end;                       // the read's end
  std::vector<std::string> written;      // the frames written back after the handshake
  std::vector<std::string> taken;        // the pings Corked took out
  std::size_t unread_while_blocked = 0;  // bytes the peer sent that the blocked write kept unread
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "messages[";
  for (auto& m : o.messages) os << m.size() << ":" << m.substr(0, 40) << " ";
  os << "] end[" << o.end << "] written[";
  for (auto& w : o.written) os << w << " ";
  return os << "]";
}

constexpr std::size_t kMax = 1000;  // read_message_max

// Reads `input` (the peer's frames, after the handshake) as the client
// (`server` false) or the server, handed over in chunks of `sizes` (the
// rest in one), with or without pings taken out.
Outcome read_all(bool server, const std::string& input, const std::vector<std::size_t>& sizes, bool take,
                 bool blocked = false) {
  asio::io_context ioc;
  websocket::stream<Corked<Script>> ws(ioc);
  auto& script = ws.next_layer().next_layer();
  Outcome out;
  std::size_t handshake_written = 0;
  // The blocked write's: past what Corked takes from a writer while the peer
  // does not read, so that the stream's write waits, holding its write lock.
  const std::string large(4 * Corked<Script>::kHigh, 'w');
  bool controlling = false;
  std::function<void()> control = [&] {
    if (controlling || !ws.is_open()) return;
    auto pong = ws.next_layer().next_pong();
    if (!pong) return;
    controlling = true;
    ws.async_pong(websocket::ping_data(*pong), [&](boost::system::error_code) {
      controlling = false;
      control();
    });
  };
  if (take)
    ws.next_layer().take_pings(server, !server, [&](std::string_view p) {
      out.taken.emplace_back(p);
      asio::post(ioc, [&] { control(); });
    });
  ws.read_message_max(kMax);
  ws.auto_fragment(false);
  beast::flat_buffer buffer;
  std::function<void()> read = [&] {
    ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        out.end = ec.message();
        if (ec == websocket::error::closed) out.end += " " + std::to_string(ws.reason().code);
        return;
      }
      out.messages.push_back((ws.got_text() ? "t:" : "b:") + beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      read();
    });
  };
  std::string text;
  if (server) {
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "x");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    text = input;
    ws.async_accept(req, [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      handshake_written = script.written.size();
      if (blocked) {  // a write in progress on a peer that stopped reading
        script.blocked = true;
        ws.binary(true);
        ws.async_write(asio::buffer(large), [](boost::system::error_code, std::size_t) {});
      }
      read();
    });
  } else {
    script.respond = true;
    script.after = input;
    ws.async_handshake("x", "/", [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      handshake_written = script.written.size();
      if (blocked) {
        script.blocked = true;
        ws.binary(true);
        ws.async_write(asio::buffer(large), [](boost::system::error_code, std::size_t) {});
      }
      read();
    });
    text.assign(input.size() + 1024, '\0');  // sizes only: the answer fills them
  }
  std::size_t from = 0;
  for (auto s : sizes) {
    if (from >= text.size()) break;
    script.chunks.push_back(text.substr(from, s));
    from += s;
  }
  if (from < text.size()) script.chunks.push_back(text.substr(from));
  while (ioc.poll() > 0) {
  }               // until nothing is left to run: the peer is silent
  if (blocked) {  // the peer reads again
    for (const auto& c : script.chunks) out.unread_while_blocked += c.size();
    script.unblock();
    while (ioc.poll() > 0) {
    }
  }
  for (auto& [op, payload] : frames_in(script.written.substr(handshake_written)))
    if (op != 2)
      out.written.push_back(
          std::to_string(op) + ":" +
          (op == 8 && payload.size() >= 2
               ? std::to_string((static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]))
               : payload));
  return out;
}

struct Case {
  const char* name;
  std::string bytes;  // built for a peer that masks (server reads) or not (client reads)
};

std::vector<Case> cases(bool m) {
  const std::string big(300, 'x'), ping_bytes = frame(0x89, "pp", m);
  return {
      {"text", frame(0x81, "hello", m)},
      {"binary holding a ping's bytes", frame(0x82, ping_bytes + ping_bytes, m)},
      {"ping then text", frame(0x89, "p1", m) + frame(0x81, "a", m)},
      {"empty ping", frame(0x89, "", m) + frame(0x82, "z", m)},
      {"largest ping", frame(0x89, std::string(125, 'q'), m) + frame(0x81, "a", m)},
      {"16-bit length", frame(0x82, big, m) + frame(0x89, "p", m) + frame(0x81, "end", m)},
      {"ping between fragments", frame(0x01, "ab", m) + frame(0x89, "mid", m) + frame(0x80, "cd", m)},
      {"pong between fragments", frame(0x02, "ab", m) + frame(0x8a, "po", m) + frame(0x80, "cd", m)},
      {"fragments and pings", frame(0x01, "a", m) + frame(0x89, "1", m) + frame(0x00, "b", m) + frame(0x89, "2", m) +
                                  frame(0x80, "c", m) + frame(0x89, "3", m)},
      {"close", frame(0x89, "p", m) + frame(0x88, std::string("\x03\xe8", 2), m) + frame(0x89, "after", m)},
      {"reserved opcode 3", frame(0x83, "r", m) + frame(0x89, "p", m)},
      {"reserved control opcode b", frame(0x8b, "r", m) + frame(0x89, "p", m)},
      {"rsv1", frame(0xc1, "r", m) + frame(0x89, "p", m)},
      {"rsv on ping", frame(0xa9, "r", m) + frame(0x89, "p", m)},
      {"wrong masking", frame(0x81, "r", !m) + frame(0x89, "p", m)},
      {"ping of wrong masking", frame(0x89, "r", !m) + frame(0x81, "a", m)},
      {"non-minimal 16-bit", frame(0x81, "short", m, 2) + frame(0x89, "p", m) + frame(0x81, "a", m)},
      {"non-minimal 64-bit", frame(0x81, big, m, 8) + frame(0x89, "p", m) + frame(0x81, "a", m)},
      {"64-bit top bit", frame(0x82, "abc", m, 8, true) + frame(0x89, "p", m)},
      {"ping of 126", frame(0x89, std::string(126, 'q'), m) + frame(0x81, "a", m)},
      {"ping non-minimal 16-bit", frame(0x89, "q", m, 2) + frame(0x81, "a", m)},
      {"fragmented ping", frame(0x09, "q", m) + frame(0x80, "r", m) + frame(0x89, "p", m)},
      {"continuation first", frame(0x80, "c", m) + frame(0x89, "p", m) + frame(0x81, "a", m)},
      {"text inside a message", frame(0x01, "a", m) + frame(0x81, "b", m) + frame(0x89, "p", m)},
      {"over max_message_size", frame(0x82, std::string(kMax + 1, 'o'), m) + frame(0x89, "p", m)},
      {"bad utf-8", frame(0x81, "\xff\xfe", m) + frame(0x89, "p", m) + frame(0x81, "a", m)},
      {"close 1005", frame(0x88, std::string("\x03\xed", 2), m) + frame(0x89, "p", m)},
      {"close of 1 byte", frame(0x88, "\x03", m) + frame(0x89, "p", m)},
  };
}

class Taken : public ::testing::TestWithParam<bool> {};

TEST_P(Taken, SameAsBeastReadingAloneAtEverySplit) {
  const bool server = GetParam();
  for (const auto& c : cases(server)) {
    SCOPED_TRACE(c.name);
    const auto alone = read_all(server, c.bytes, {}, false);
    std::vector<std::vector<std::size_t>> splits = {{}, std::vector<std::size_t>(c.bytes.size() + 400, 1)};
    // The client's chunks cover its handshake's answer too: split past it.
    const std::size_t lead = server ? 0 : 129;
    for (std::size_t i = 1; i < lead + c.bytes.size(); ++i) splits.push_back({i});
    // One split that differs tells enough of a case.
    const auto same = [&](const std::vector<std::size_t>& sizes) {
      auto got = read_all(server, c.bytes, sizes, true);
      const auto where = ::testing::Message() << "chunks " << (sizes.empty() ? 0 : sizes[0]) << " x" << sizes.size();
      bool ok = got.messages == alone.messages && got.end == alone.end;
      // The frames written back are Beast's, but for the pongs: those to the
      // pings before a close may be left out once the close is in.
      const auto split = [](const std::vector<std::string>& w) {
        std::pair<std::vector<std::string>, std::vector<std::string>> p;
        for (auto& f : w) (f.rfind("10:", 0) == 0 ? p.first : p.second).push_back(f);
        return p;
      };
      const auto [pongs, others] = split(got.written);
      const auto [beast_pongs, beast_others] = split(alone.written);
      ok = ok && others == beast_others &&
           (others.empty()
                ? pongs == beast_pongs
                : pongs.size() <= beast_pongs.size() && std::equal(pongs.begin(), pongs.end(), beast_pongs.begin()));
      EXPECT_TRUE(ok) << where << "\n  got   " << got << "\n  alone " << alone;
      return ok;
    };
    for (const auto& sizes : splits)
      if (!same(sizes)) break;
  }
}

// The frames written back, a pong told by its payload's number.
std::string brief(const std::vector<std::string>& written) {
  std::string s;
  for (const auto& w : written) s += (w.rfind("10:", 0) == 0 ? w.substr(3, w.find('p') - 3) : w) + " ";
  return s;
}

// Pings behind a write blocked on a peer that stopped reading: the read
// takes every one; up to kMaxPongs answers wait, past that the newest
// ping's payload takes the last waiting answer's place (RFC 6455 5.5.3).
// Once the peer reads again the pongs leave in order, the last ping's last.
// A frame refused behind the pings is read while the write is blocked too;
// its close goes ahead of the pongs still waiting, which are left out.
TEST_P(Taken, PongsBehindABlockedWriteInOrder) {
  const bool server = GetParam();
  constexpr std::size_t kMaxPongs = Corked<Script>::kMaxPongs;
  for (const bool refused : {false, true})
    for (const std::size_t count : {std::size_t{1}, kMaxPongs, kMaxPongs + 1, kMaxPongs + 2, std::size_t{200}}) {
      SCOPED_TRACE(std::to_string(count) + (refused ? " pings, then opcode 3" : " pings"));
      std::string bytes;
      std::vector<std::string> payloads;
      for (std::size_t i = 0; i < count; ++i) {
        payloads.push_back(std::to_string(i) + std::string(120, 'p'));
        bytes += frame(0x89, payloads.back(), server);
      }
      if (refused) bytes += frame(0x83, "", server);
      // The first pong goes to the stream (and waits there for the write)
      // before the pings after it are read: kMaxPongs more wait here.
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < count; ++i)
        if (i < kMaxPongs || i + 1 == count) expected.push_back("10:" + payloads[i]);
      for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "byte by byte");
        const auto sizes = whole ? std::vector<std::size_t>{} : std::vector<std::size_t>(bytes.size() + 200, 1);
        const auto got = read_all(server, bytes, sizes, true, true);
        EXPECT_EQ(got.unread_while_blocked, 0u);
        if (!refused) {
          EXPECT_TRUE(got.written == expected)
              << "\n  got      " << brief(got.written) << "\n  expected " << brief(expected);
          EXPECT_EQ(got.taken.size(), count);
          EXPECT_EQ(got.end, "");
          continue;
        }
        // The close last, after some of the pongs in their order.
        ASSERT_FALSE(got.written.empty());
        EXPECT_EQ(got.written.back(), "8:1002");
        EXPECT_TRUE(got.written.size() - 1 <= expected.size() &&
                    std::equal(got.written.begin(), got.written.end() - 1, expected.begin()))
            << brief(got.written);
        EXPECT_EQ(got.end, "The WebSocket frame contained an illegal opcode");
      }
    }
}

// The pongs among `written` (Outcome::written) against the pings sent, as
// `payloads`: each answers a ping that came, in the pings' order, none
// twice, the last ping among them; nothing follows a close, which comes once.
::testing::AssertionResult answers_in_order(const std::vector<std::string>& written,
                                            const std::vector<std::string>& payloads, bool last_answered) {
  std::size_t next = 0, closes = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto& w = written[i];
    if (w.rfind("8:", 0) == 0) {
      ++closes;
      if (i + 1 != written.size()) return ::testing::AssertionFailure() << "frames after the close: " << brief(written);
      continue;
    }
    if (w.rfind("10:", 0) != 0) return ::testing::AssertionFailure() << "frame " << w.substr(0, 20);
    const auto payload = w.substr(3);
    while (next < payloads.size() && payloads[next] != payload) ++next;
    if (next == payloads.size())
      return ::testing::AssertionFailure() << "pong " << i << " out of order or never pinged: " << brief(written);
    ++next;
  }
  if (closes > 1) return ::testing::AssertionFailure() << closes << " closes";
  if (last_answered && (written.empty() || written.back() != "10:" + payloads.back()))
    return ::testing::AssertionFailure() << "the last ping unanswered: " << brief(written);
  return ::testing::AssertionSuccess();
}

// Pings in every number around kMaxPongs, the smallest and largest
// payloads, handed over whole, a byte at a time or a frame at a time, to a
// stream that writes nothing or whose write is blocked: every ping is taken,
// the pongs answer them in order and the last one last.
TEST_P(Taken, PingCountsPayloadsAndSplits) {
  const bool server = GetParam();
  for (const std::size_t count : {1, 63, 64, 65, 66, 200, 10'000})
    for (const std::size_t size : {0, 125})
      for (const int split : {0, 1, 2})
        for (const bool blocked : {false, true})
          for (const bool behind : {false, true}) {
            if (split == 1 && count > 200) continue;  // a byte at a time: the frames' ends are as split at 200
            SCOPED_TRACE(std::to_string(count) + " pings of " + std::to_string(size) + " B, " +
                         (split == 0   ? "whole"
                          : split == 1 ? "byte by byte"
                                       : "frame by frame") +
                         (blocked ? ", write blocked" : ", idle") + (behind ? ", behind a message" : ""));
            // A message first: the pings of its read are behind bytes passed up.
            std::string bytes = behind ? frame(0x82, "m", server) : "";
            std::vector<std::string> payloads;
            std::vector<std::size_t> sizes;
            for (std::size_t i = 0; i < count; ++i) {
              auto payload = std::to_string(i);
              payload.resize(size, 'p');
              if (size == 0) payload.clear();
              payloads.push_back(payload);
              bytes += frame(0x89, payload, server);
              sizes.push_back(frame(0x89, payload, server).size());
            }
            if (behind) sizes.insert(sizes.begin(), frame(0x82, "m", server).size());
            if (split == 1) sizes.assign(bytes.size() + 200, 1);
            if (split == 0) sizes.clear();
            if (split == 2 && !server) sizes.insert(sizes.begin(), 129);  // the handshake's answer first
            const auto got = read_all(server, bytes, sizes, true, blocked);
            EXPECT_EQ(got.taken.size(), count);
            EXPECT_EQ(got.end, "");
            EXPECT_EQ(got.messages, behind ? std::vector<std::string>{"b:m"} : std::vector<std::string>{});
            EXPECT_EQ(got.unread_while_blocked, 0u);
            EXPECT_LE(got.written.size(), count);
            if (size > 0) {
              EXPECT_TRUE(answers_in_order(got.written, payloads, true));
              if (count <= Corked<Script>::kMaxPongs) {
                EXPECT_EQ(got.written.size(), count) << brief(got.written);
              }
            } else {
              ASSERT_FALSE(got.written.empty());
              for (const auto& w : got.written) EXPECT_EQ(w, "10:");
            }
          }
}

// Past the pongs that wait, pings among the fragments of a message, then a
// frame the stream refuses or the peer's close, behind a blocked write and
// to an idle stream: the message arrives whole, the close goes once and
// last, no pong after it, and those before it answer pings in order.
TEST_P(Taken, PingsPastTheCapThenAnEnd) {
  const bool server = GetParam();
  const bool m = server;
  const std::string cut(1, '\x03');
  const std::pair<const char*, std::pair<std::string, std::string>> ends[] = {
      {"opcode 3", {frame(0x83, "", m), "The WebSocket frame contained an illegal opcode"}},
      {"1-byte close", {frame(0x88, cut, m), "The WebSocket close frame payload size was invalid"}},
      {"bad UTF-8", {frame(0x81, "\xff", m), "The WebSocket frame payload was not valid utf8"}},
      {"oversize",
       {frame(0x82, std::string(kMax + 1, 'o'), m), "The WebSocket message exceeded the locally configured limit"}},
      {"ping of 126 B", {frame(0x89, std::string(126, 'q'), m), "The WebSocket control frame size was invalid"}},
      {"unmasked against the masking",
       {frame(0x89, "q", !m), server ? "The WebSocket frame was unmasked" : "The WebSocket frame was masked"}},
      {"close 1000",
       {frame(0x88, std::string("\x03\xe8", 2), m),
        "The WebSocket stream was gracefully closed at both endpoints 1000"}},
  };
  for (const auto& [name, end] : ends)
    for (const bool blocked : {false, true})
      for (const bool drip : {false, true}) {
        SCOPED_TRACE(std::string(name) + (blocked ? ", write blocked" : ", idle") + (drip ? ", byte by byte" : ""));
        std::string bytes;
        std::vector<std::string> payloads;
        const auto pings = [&](int n) {
          for (int i = 0; i < n; ++i) {
            payloads.push_back(std::to_string(payloads.size()) + std::string(100, 'p'));
            bytes += frame(0x89, payloads.back(), m);
          }
        };
        pings(100);
        bytes += frame(0x01, "ab", m);
        pings(100);
        bytes += frame(0x00, "cd", m);
        pings(100);
        bytes += frame(0x80, "ef", m);
        pings(100);
        bytes += end.first;
        pings(3);  // after the end: never answered
        const auto sizes = drip ? std::vector<std::size_t>(bytes.size() + 200, 1) : std::vector<std::size_t>{};
        const auto got = read_all(server, bytes, sizes, true, blocked);
        EXPECT_EQ(got.messages, std::vector<std::string>{"t:abcdef"});
        EXPECT_EQ(got.end, end.second);
        ASSERT_FALSE(got.written.empty());
        EXPECT_EQ(got.written.back().substr(0, 2), "8:") << brief(got.written);
        payloads.resize(payloads.size() - 3);
        EXPECT_TRUE(answers_in_order(got.written, payloads, false));
      }
}

INSTANTIATE_TEST_SUITE_P(Sides, Taken, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Server" : "Client"; });

}  // namespace qelm::test
