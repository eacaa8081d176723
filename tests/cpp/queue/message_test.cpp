// The message record and its JSON form: golden bytes, the reader's exact
// texts and positions, the time range, round trips.
#include "queue/message.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/outside_text.hpp"
#include "support/uuid_check.hpp"

namespace qelm {
namespace {

// 1700000000.1234567 s since the epoch.
QELMQueueMessage golden() {
  QELMQueueMessage m;
  m.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.payload = {104, 105};
  m.headers = {{"k", "v"}};
  m.timestamp.ticks = QELMQueueTime::kUnixEpochTicks + 1700000000LL * 10000000 + 1234567;
  return m;
}

constexpr std::string_view kGolden =
    R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":[104,105],"headers":{"k":"v"},)"
    R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456700},"retry_count":0,"max_retries":3})";

std::string error_text(std::string_view json) {
  auto r = decode_message(json);
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind(), QELMErrorKind::Serde);
  return r.error().text();
}

// The golden message with one member's value replaced.
std::string with(std::string_view member, std::string_view value) {
  std::string s(kGolden);
  const std::string key = "\"" + std::string(member) + "\":";
  const std::size_t at = s.find(key) + key.size();
  std::size_t end = at;
  int depth = 0;
  for (; end < s.size(); ++end) {
    const char c = s[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      if (--depth == 0) {
        ++end;
        break;
      }
    }
    if (c == ',' && depth == 0) break;
  }
  return s.replace(at, end - at, value);
}

TEST(QueueMessage, NewMessageHasFreshV4IdNoHeadersAndDefaults) {
  auto a = QELMQueueMessage::create({1, 2});
  auto b = QELMQueueMessage::create({});
  EXPECT_TRUE(test::is_uuid_v4(a.id)) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(a.headers.empty());
  EXPECT_EQ(a.retry_count, 0u);
  EXPECT_EQ(a.max_retries, 3u);
  const auto now = QELMQueueTime::now();
  EXPECT_LE(a.timestamp, now);
  EXPECT_GT(a.timestamp.ticks, now.ticks - 10 * QELMQueueTime::kTicksPerSecond);
  QELMQueueMessage copy = a;
  EXPECT_EQ(copy, a);
}

TEST(QueueMessageJson, GoldenBytesAndEscapes) {
  EXPECT_EQ(encode_message(golden()).value(), kGolden);

  QELMQueueMessage m = golden();
  m.id = std::string("a\x01\"\\/\b\f\n\r\t\x7f") + "\xc3\xa9";
  m.headers = {};
  m.payload = {};
  const std::string out = encode_message(m).value();
  EXPECT_EQ(out.substr(0, out.find(",\"timestamp\"")),
            "{\"id\":\"a\\u0001\\\"\\\\/\\b\\f\\n\\r\\t\x7f\xc3\xa9\",\"payload\":[],\"headers\":{}");
  EXPECT_EQ(decode_message(out).value(), m);
}

TEST(QueueMessageJson, EncodeRefusals) {
  QELMQueueMessage before = golden();
  before.timestamp.ticks = QELMQueueTime::kUnixEpochTicks - 1;
  QELMQueueMessage bad_id = golden();
  bad_id.id = "\xff";
  QELMQueueMessage bad_header = golden();
  bad_header.headers = {{"k", "\xc3"}};
  const std::pair<QELMQueueMessage, std::string_view> cases[] = {
      {before, queue_json::kBeforeEpoch},
      {bad_id, queue_json::kIdNotUtf8},
      {bad_header, queue_json::kHeaderNotUtf8},
  };
  for (const auto& [m, text] : cases) {
    std::string out = "[";
    auto r = encode_message(m, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Serialization error: " + std::string(text));
    EXPECT_EQ(out, "[");  // nothing half-written
  }
  EXPECT_EQ(encode_messages(std::vector<QELMQueueMessage>{}).value(), "[]");
  EXPECT_EQ(encode_messages(std::vector<QELMQueueMessage>{golden(), golden()}).value(),
            "[" + std::string(kGolden) + "," + std::string(kGolden) + "]");
}

TEST(QueueMessageJson, OtherShapesDecodeToTheSameMessage) {
  const std::string reversed =
      R"( { "max_retries" : 3 , "retry_count":0, "extra": {"a":[1,{"b":null}]},)"
      R"( "timestamp":{"nanos_since_epoch":123456700,"secs_since_epoch":1700000000},)"
      "\n"
      R"("headers":{"k":"x","k":"v"},"payload":[104,105],"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"
      "\r\n\t ";
  const std::string array =
      R"(["0f8fad5b-d9cb-469f-a165-70867728950e",[104,105],{"k":"v"},[1700000000,123456700],0,3])";
  EXPECT_EQ(decode_message(reversed).value(), golden());
  EXPECT_EQ(decode_message(array).value(), golden());
}

TEST(QueueMessageJson, DecodeErrorsWithPositions) {
  const std::string array5 = R"(["i",[],{},[1,0],0])";
  const std::string array7 = R"(["i",[],{},[1,0],0,3,4])";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"i","payload":[],"headers":{},"timestamp":[1,0],"retry_count":0})",
       "missing field `max_retries` at line 1 column 70"},
      {R"({"id":"i","headers":{},"timestamp":[1,0],"retry_count":0,"max_retries":3})",
       "missing field `payload` at line 1 column 73"},
      {R"({"payload":[],"payload":[]})", "duplicate field `payload` at line 1 column 24"},
      {with("payload", "[1,256]"), "invalid value: integer `256`, expected u8 at line 1 column 61"},
      {with("payload", "[1.0]"), "invalid type: floating point `1.0`, expected u8 at line 1 column 59"},
      {with("payload", "\"hi\""), "invalid type: string \"hi\", expected a sequence at line 1 column 59"},
      {with("headers", "{\"k\":1}"), "invalid type: integer `1`, expected a string at line 1 column 81"},
      {with("id", "7"), "invalid type: integer `7`, expected a string at line 1 column 7"},
      {with("retry_count", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 183"},
      {with("retry_count", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 175"},
      {array5, "invalid length 5, expected struct QELMQueueMessage with 6 elements at line 1 column 19"},
      {array7, "trailing characters at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected struct QELMQueueMessage at line 1 column 1"},
      {std::string(kGolden) + " x", "trailing characters at line 1 column 193"},
      {with("timestamp", R"({"secs_since_epoch":1,"nanos_since_epoch":0,"x":1})"),
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch` at line 1 column 145"},
      {with("timestamp", R"({"secs_since_epoch":1})"), "missing field `nanos_since_epoch` at line 1 column 119"},
      {with("timestamp", "[1]"), "invalid length 1, expected struct SystemTime at line 1 column 100"},
      {with("timestamp", "[1,2,3]"), "trailing characters at line 1 column 102"},
      {with("timestamp", "true"), "invalid type: boolean `true`, expected struct SystemTime at line 1 column 101"},
      {with("timestamp", "[18446744073709551615,1000000000]"),
       "overflow deserializing SystemTime epoch offset at line 1 column 130"},
      {with("timestamp", "[910692730085,477580800]"), "overflow deserializing SystemTime at line 1 column 121"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(error_text(json), text) << json;
}

// A key or value of the entry quoted in its error is a peer text: escaped,
// cut after 256 bytes, whole characters only.
TEST(QueueMessageJson, OutsideTextInADecodeErrorIsEscapedAndBounded) {
  EXPECT_EQ(error_text(with("timestamp", R"({"\u001b[31mred\n2026 INFO forged":1})")),
            "unknown field `\\x1b[31mred\\n2026 INFO forged`, expected `secs_since_epoch` or `nanos_since_epoch` at "
            "line 1 column 132");
  EXPECT_EQ(error_text(with("payload", "\"del\x7f nel\xc2\x85\"")),
            "invalid type: string \"del\\x7f nel\\u0085\", expected a sequence at line 1 column 67");
  const std::string digits = "1." + std::string(1 << 20, '9');
  EXPECT_EQ(error_text(with("retry_count", digits)).substr(0, 40),
            "invalid type: floating point `1." + std::string(8, '9'));
  EXPECT_LT(error_text(with("retry_count", digits)).size(), 400u);
  for (const auto& t : test::outside_texts()) {
    const std::string q = test::json_quoted(t.bytes);
    const std::string entries[] = {
        with("timestamp", "{" + q + ":1}"),  // an unknown field
        with("timestamp", "[" + q + ",0]"),  // a string for a number
        with("payload", q),                  // a string for a sequence
        with("headers", q),                  // a string for a map
        with("retry_count", q),
        q,  // a string for the message
        "[" + q + "," + q + "]",
    };
    for (const auto& entry : entries) {
      const std::string text = error_text(entry);
      EXPECT_NE(text, "decoded") << t.name;
      EXPECT_TRUE(test::fit_to_show(text, 512)) << t.name << ": " << entry.substr(0, 100);
    }
  }
}

TEST(QueueMessageJson, DeepNestingIsRefused) {
  std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_NE(error_text(deep).find("recursion limit exceeded at line 1 column"), std::string::npos) << error_text(deep);
}

TEST(QueueMessageJson, TimestampCarryCutAndLimits) {
  auto time_of = [](std::string_view ts) { return decode_message(with("timestamp", ts)).value().timestamp.ticks; };
  constexpr std::int64_t e = QELMQueueTime::kUnixEpochTicks;
  EXPECT_EQ(time_of("[1,1500000000]"), e + 25000000);
  EXPECT_EQ(time_of(R"({"nanos_since_epoch":1500000000,"secs_since_epoch":1})"), e + 25000000);
  EXPECT_EQ(time_of("[0,123456789]"), e + 1234567);  // cut to 100 ns
  EXPECT_EQ(time_of("[910692730085,477580799]"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(error_text(with("retry_count", "4294967295")), "decoded");
}

TEST(QueueMessageJson, RoundTrips) {
  QELMQueueMessage m = QELMQueueMessage::create({0, 255, 10, 34});
  m.headers = {{"a", "1"}, {"\xc3\xa9", "\"q\""}, {"", ""}};
  m.retry_count = 4294967295u;
  m.max_retries = 0;
  EXPECT_EQ(decode_message(encode_message(m).value()).value(), m);
  m.timestamp.ticks = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(decode_message(encode_message(m).value()).value(), m);
  m.timestamp.ticks = QELMQueueTime::kUnixEpochTicks;
  EXPECT_EQ(decode_message(encode_message(m).value()).value(), m);
}

}  // namespace
}  // namespace qelm
