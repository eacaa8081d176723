// The protocol manager's records byte for byte, its counters and sequence
// numbers under concurrent sends, and the paths Python cannot reach.

#include "protocol/manager.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpp/observability/manual_clock.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// 1700000000.123456 s after the epoch: 1700000000123 ms.
constexpr auto kNow = 1'700'000'000'123'456us;
// Covers the escaping cases in one string: quote, backslash, newline, a control character without
// a short escape, and a two-byte UTF-8 character.
const std::string kAwkwardTarget = "a\"b\\c\nd\x01\xC3\xA9";
const std::string kAwkwardJson = R"("a\"b\\c\nd\u0001)"
                                 "\xC3\xA9\"";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Writes text as a JSON array of byte values, the way a response embeds its record: "{}" becomes
// [123,125]. Iterating as unsigned char keeps bytes from 0x80 up positive, as in the accented
// target.
std::string byte_array(std::string_view s) {
  std::string out = "[";
  for (unsigned char c : s) {
    if (out.size() > 1) out += ',';
    out += std::to_string(c);
  }
  return out + "]";
}

// The clock stands still unless someone advances it, and no caller here keeps a handle to it, so
// every timestamp from this manager is the same.
QELMProtocolManager manager_at(std::chrono::nanoseconds since_epoch) {
  return QELMProtocolManager(std::make_shared<ManualClock>(since_epoch));
}

TEST(ProtocolRecords, GoldenBytesOfFrameRecordAndResponse) {
  QELMProtocolManager m = manager_at(kNow);
  const std::vector<std::uint8_t> data{1, 2, 255};
  const std::string response = m.send_message(kAwkwardTarget, data);

  const std::string frame =
      R"({"header":{"version":1,"frame_type":"Data","sequence_number":0,"length":3,"timestamp":1700000000123,)"
      R"("flags":0,"auth_tag_offset":0},"payload":[1,2,255],"source_id":"protocol_manager","target_id":)" +
      kAwkwardJson + "}";
  const std::string record = R"({"status":"delivered","target":)" + kAwkwardJson +
                             R"(,"source":"protocol_manager","sequence":0,"timestamp":1700000000123,)"
                             R"("frame_type":"Data","payload_size":3,"protocol":"Global",)"
                             R"("delivery":{"delivered_at":1700000000123,"hops":1,"route":["protocol_manager",)" +
                             kAwkwardJson + "]}}";
  // The record is nested as bytes, not as a JSON object, so a reader has to parse twice: first the
  // response, then the text in response_data.
  EXPECT_EQ(response, R"({"success":true,"sequence_number":0,"target_id":)" + kAwkwardJson + R"(,"response_data":)" +
                          byte_array(record) + R"(,"timestamp":1700000000123})");

  // The frame the send built: the same text from the frame writer, and its length counted.
  QELMFrame f{.header = {.sequence_number = 0, .length = 3, .timestamp = 1700000000123},
              .payload = data,
              .source_id = "protocol_manager",
              .target_id = kAwkwardTarget};
  EXPECT_EQ(frame_json(f), frame);
  const QELMProtocolStats s = m.stats();
  EXPECT_EQ(s.messages_sent, 1u);
  EXPECT_EQ(s.messages_received, 1u);
  // Byte counts measure the serialized texts, not the payload: the whole frame for sent, and the
  // record before its conversion to a number array for received.
  EXPECT_EQ(s.bytes_sent, frame.size());
  EXPECT_EQ(s.bytes_received, record.size());
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.active_connections, 0u);
}

TEST(ProtocolRecords, EmptyDataGivesAnEmptyPayload) {
  QELMProtocolManager m = manager_at(kNow);
  const auto record = nlohmann::json::parse(
      nlohmann::json::parse(m.send_message("t", {}))["response_data"].get<std::vector<std::uint8_t>>());
  EXPECT_EQ(record["payload_size"], 0);
  const std::string frame =
      R"({"header":{"version":1,"frame_type":"Data","sequence_number":0,"length":0,"timestamp":1700000000123,)"
      R"("flags":0,"auth_tag_offset":0},"payload":[],"source_id":"protocol_manager","target_id":"t"})";
  EXPECT_EQ(m.stats().bytes_sent, frame.size());
  EXPECT_EQ(m.stats().messages_sent, 1u);
  // Leaving the other header fields at their defaults gives the same text, so a default frame is
  // version 1, type Data and sequence 0.
  EXPECT_EQ(
      frame_json(QELMFrame{.header = {.timestamp = 1700000000123}, .source_id = "protocol_manager", .target_id = "t"}),
      frame);
}

TEST(ProtocolRecords, SequenceNumbersAndOneTimestampPerSend) {
  auto clock = std::make_shared<ManualClock>(kNow);
  QELMProtocolManager m(clock);
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The middle send goes through the variant with flags, which shows that both entry points draw
    // from one sequence counter. It also has no data, hence the payload size of 0 below.
    const auto r = nlohmann::json::parse(i == 1 ? m.send_message_with_flags("t", {}, QELMMessageFlags{0xFF})
                                                : m.send_message("t", bytes("xy")));
    const auto record = nlohmann::json::parse(r["response_data"].get<std::vector<std::uint8_t>>());
    // The clock moves one second after each send, so the expected values are 1700000000123, then
    // ...1123 and ...2123. The response and both times in the record must agree.
    const std::uint64_t ts = 1700000000123 + i * 1000;
    EXPECT_EQ(r["sequence_number"], i);
    EXPECT_EQ(record["sequence"], i);
    EXPECT_EQ(r["timestamp"], ts);
    EXPECT_EQ(record["timestamp"], ts);
    EXPECT_EQ(record["delivery"]["delivered_at"], ts);
    EXPECT_EQ(record["payload_size"], i == 1 ? 0 : 2);
    clock->advance(1s);
  }
}

TEST(ProtocolRecords, FlagsAreIgnored) {
  // Two managers, so that both sends carry sequence number 0 and the responses can be compared as
  // whole strings.
  QELMProtocolManager a = manager_at(kNow), b = manager_at(kNow);
  EXPECT_EQ(a.send_message_with_flags("t", bytes("p"), QELMMessageFlags{0x7F}), b.send_message("t", bytes("p")));
  EXPECT_EQ(a.stats().bytes_sent, b.stats().bytes_sent);
}

TEST(ProtocolRecords, TimestampsInWholeMillisecondsAndZeroBeforeTheEpoch) {
  const struct {
    std::chrono::nanoseconds since_epoch;
    // Fractions are cut, not rounded: 999,999 ns is still 0 ms. Times before the epoch must give
    // 0, because a negative count converted to unsigned would become a huge number.
    std::uint64_t millis;
  } cases[] = {{0ns, 0}, {999'999ns, 0}, {1'234'567'890ns, 1234}, {-1ns, 0}, {-5'500ms, 0}};
  for (const auto& c : cases) {
    const auto r = nlohmann::json::parse(manager_at(c.since_epoch).send_message("t", {}));
    EXPECT_EQ(r["timestamp"], c.millis) << c.since_epoch.count();
  }
}

TEST(ProtocolRecords, ConcurrentSendsGetDistinctNumbersAndExactCounts) {
  QELMProtocolManager m = manager_at(kNow);
  constexpr int kThreads = 8, kSends = 10'000;
  // Sized up front so that each thread writes to its own slot and the test needs no lock.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::uint64_t> frame_bytes(kThreads), record_bytes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const std::string target = "target-" + std::to_string(t);
      for (int i = 0; i < kSends; ++i) {
        const auto r = nlohmann::json::parse(m.send_message(target, bytes("abc")));
        const std::uint64_t seq = r["sequence_number"];
        seen[t].push_back(seq);
        // Rebuilds the frame of this send to learn its length, which cannot be a constant:
        // sequence number 10 takes one digit more than 9.
        QELMFrame f{.header = {.sequence_number = seq, .length = 3, .timestamp = 1700000000123},
                    .payload = bytes("abc"),
                    .source_id = "protocol_manager",
                    .target_id = target};
        frame_bytes[t] += frame_json(f)->size();
        // The number of array elements equals the number of bytes in the record.
        record_bytes[t] += r["response_data"].size();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  std::uint64_t frames = 0, records = 0;
  for (int t = 0; t < kThreads; ++t) {
    all.insert(seen[t].begin(), seen[t].end());
    frames += frame_bytes[t];
    records += record_bytes[t];
  }
  constexpr std::uint64_t kTotal = kThreads * kSends;
  // The set drops duplicates, so 80,000 entries mean that no number was handed out twice. With
  // 79,999 as the largest, they are exactly 0 to 79,999, without a gap.
  ASSERT_EQ(all.size(), kTotal);
  EXPECT_EQ(*all.rbegin(), kTotal - 1);
  const QELMProtocolStats s = m.stats();
  EXPECT_EQ(s.messages_sent, kTotal);
  EXPECT_EQ(s.messages_received, kTotal);
  EXPECT_EQ(s.bytes_sent, frames);
  EXPECT_EQ(s.bytes_received, records);
}

TEST(ProtocolRecords, BuildResponseDataUsesItsArgumentsAndCountsNothing) {
  QELMProtocolManager m = manager_at(kNow);
  // The frame's sequence 9, timestamp 5 and target differ from the arguments on purpose. The
  // result shows that those three come from the arguments, while source, type and payload size
  // come from the frame.
  const QELMFrame frame{.header = {.frame_type = QELMFrameType::Heartbeat, .sequence_number = 9, .timestamp = 5},
                        .payload = bytes("12345"),
                        .source_id = "src",
                        .target_id = "elsewhere"};
  EXPECT_EQ(m.build_response_data("here", frame, 42, 77),
            R"({"status":"delivered","target":"here","source":"src","sequence":42,"timestamp":77,)"
            R"("frame_type":"Heartbeat","payload_size":5,"protocol":"Global",)"
            R"("delivery":{"delivered_at":77,"hops":1,"route":["src","here"]}})");
  const QELMProtocolStats s = m.stats();
  EXPECT_EQ(s.messages_sent + s.messages_received + s.bytes_sent + s.bytes_received + s.errors, 0u);
  // The first real send still gets number 0, so building a record directly does not use up a
  // sequence number.
  EXPECT_EQ(nlohmann::json::parse(m.send_message("t", {}))["sequence_number"], 0);
}

TEST(ProtocolRecords, InitializeSetsTheProtocolOfLaterRecords) {
  QELMProtocolManager m = manager_at(kNow);
  EXPECT_EQ(m.default_protocol(), QELMProtocolType::Global);
  ASSERT_TRUE(m.initialize(QELMProtocolConfig{.default_protocol = QELMProtocolType::Private}));
  EXPECT_EQ(m.default_protocol(), QELMProtocolType::Private);
  const auto r = nlohmann::json::parse(m.send_message("t", {}));
  EXPECT_EQ(nlohmann::json::parse(r["response_data"].get<std::vector<std::uint8_t>>())["protocol"], "Private");
  // Initializing again is allowed, and a default configuration switches back to Global.
  EXPECT_TRUE(m.initialize(QELMProtocolConfig{}));
  EXPECT_EQ(m.default_protocol(), QELMProtocolType::Global);
}

TEST(ProtocolRecords, TextsThatAreNotUtf8GiveTheFailureRecords) {
  QELMProtocolManager m = manager_at(kNow);
  // 0xFF never occurs in UTF-8, and the 0xC3 below starts a two-byte character that is cut off.
  // The send answers with the fixed failure text, while building a record directly gives an empty
  // string.
  EXPECT_EQ(m.send_message("bad\xFF", bytes("x")), kFailedFallback);
  EXPECT_EQ(m.build_response_data("bad\xC3", QELMFrame{}, 0, 0), "");
  const QELMProtocolStats s = m.stats();
  // One error, not two: the failed send counts, the failed direct build does not.
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.messages_sent, 0u);
  // The failed send still took its sequence number.
  EXPECT_EQ(nlohmann::json::parse(m.send_message("t", {}))["sequence_number"], 1);
}

TEST(ProtocolRecords, FallbackTextsAndEmptyConnectionTable) {
  // The parsed comparisons below ignore whitespace and key order, so the lengths additionally pin
  // the compact form without blanks between tokens.
  EXPECT_EQ(kSentFallback.size(), 41u);
  EXPECT_EQ(kFailedFallback.size(), 48u);
  EXPECT_EQ(nlohmann::json::parse(kSentFallback), nlohmann::json({{"success", true}, {"message", "Message sent"}}));
  EXPECT_EQ(nlohmann::json::parse(kFailedFallback),
            nlohmann::json({{"success", false}, {"error", "Serialization failed"}}));
  QELMProtocolManager m;
  // Sending is not needed to have a connection looked up: on a fresh manager an empty id and an
  // ordinary one are both simply not found, and closing them returns false.
  for (const char* id : {"", "conn-1"}) {
    EXPECT_FALSE(m.get_connection_info(id).has_value());
    EXPECT_FALSE(m.close_connection(id));
  }
}

}  // namespace
}  // namespace qelm
