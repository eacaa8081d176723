/*
 * Writes queue messages as JSON text and reads them back. The appending encode_message produces
 * one object with its fields in a fixed order, and the other encoders are built on it.
 * decode_message passes a single JsonReader down through the field readers, and the first error
 * ends the whole decoding. It accepts an object or an array of values by position, for the message
 * as well as for its timestamp, though the writer only produces objects. In memory a time is a
 * count of 100-nanosecond ticks in which kUnixEpochTicks stands for 1970; in JSON it is seconds
 * and nanoseconds since then.
 */
#include "queue/message.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "core/json_reader.hpp"
#include "core/keyed_table.hpp"
#include "core/peer_text.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace qelm {

QELMQueueTime QELMQueueTime::now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Floor division: a clock set before 1970 still gives the interval it falls in.
  std::int64_t t = ns / 100;
  // Integer division rounds toward zero: -150 ns gives -1 with remainder -50, and taking one more
  // off gives -2, the tick that covers -200 to -100 ns.
  if (ns % 100 < 0) --t;
  return QELMQueueTime{kUnixEpochTicks + t};
}

// Headers and both retry counts keep the defaults of the type.
QELMQueueMessage QELMQueueMessage::create(std::vector<std::uint8_t> payload) {
  QELMQueueMessage m;
  m.id = new_uuid_v4();
  m.payload = std::move(payload);
  m.timestamp = QELMQueueTime::now();
  return m;
}

// ---- writing --------------------------------------------------------------------------

namespace {

// The result of to_chars needs no check: the widest value passed in this file is an unsigned
// 64-bit one, at most 20 digits. No terminator is written, so the end comes from `r.ptr`.
template <class N>
void append_number(std::string& out, N n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

QELMResult<void> encode_message(const QELMQueueMessage& m, std::string& out) {
  // Tested before anything is written. It also keeps `since` below from being negative, which the
  // casts to unsigned types rely on.
  if (m.timestamp.ticks < QELMQueueTime::kUnixEpochTicks) return fail(QELMError::serde(queue_json::kBeforeEpoch));
  // A refused message is cut back to this length, so whatever the caller already had in `out`
  // survives and no half-written object is left behind.
  const std::size_t start = out.size();
  auto refuse = [&](Words why) {
    out.resize(start);
    return fail(QELMError::serde(why));
  };
  out += "{\"id\":";
  if (!append_json_string(out, m.id, InvalidUtf8::Refuse)) return refuse(queue_json::kIdNotUtf8);
  out += ",\"payload\":[";
  for (std::size_t i = 0; i < m.payload.size(); ++i) {
    if (i) out.push_back(',');
    append_number(out, static_cast<unsigned>(m.payload[i]));
  }
  out += "],\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : m.headers) {
    if (!first) out.push_back(',');
    first = false;
    if (!append_json_string(out, name, InvalidUtf8::Refuse)) return refuse(queue_json::kHeaderNotUtf8);
    out.push_back(':');
    if (!append_json_string(out, value, InvalidUtf8::Refuse)) return refuse(queue_json::kHeaderNotUtf8);
  }
  const std::int64_t since = m.timestamp.ticks - QELMQueueTime::kUnixEpochTicks;
  out += "},\"timestamp\":{\"secs_since_epoch\":";
  append_number(out, static_cast<std::uint64_t>(since / QELMQueueTime::kTicksPerSecond));
  out += ",\"nanos_since_epoch\":";
  // The remainder counts ticks of 100 ns: 15000001 ticks since the epoch are written as 1 second
  // and 5000001 * 100 = 500000100 ns. The result stays below one second, so it fits 32 bits.
  append_number(out, static_cast<std::uint32_t>(since % QELMQueueTime::kTicksPerSecond) * 100);
  out += "},\"retry_count\":";
  append_number(out, m.retry_count);
  out += ",\"max_retries\":";
  append_number(out, m.max_retries);
  out.push_back('}');
  return {};
}

QELMResult<std::string> encode_message(const QELMQueueMessage& message) {
  std::string out;
  // A payload byte takes at most four characters, as in "255,", and 160 is an allowance for the
  // rest; a long id or many headers merely make the string grow.
  out.reserve(160 + message.payload.size() * 4);
  if (auto r = encode_message(message, out); !r) return fail(std::move(r.error()));
  return out;
}

ErrorText batch_failure_text(std::size_t index, const ErrorText& text) {
  return ErrorText::format("message {} of the batch: {}", index, text);
}

// Stops at the first message that cannot be encoded and returns the texts made before it together
// with the error. If the third of five is refused, `texts` holds two entries and `refused` names
// message 2, counted from zero.
EncodedBatch encode_batch(std::span<const QELMQueueMessage> messages) {
  EncodedBatch out;
  out.texts.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto text = encode_message(messages[i]);
    if (!text) {
      out.refused = QELMError::serde(ErrorText::format("message {} of the batch: ", i) + text.error().first_text());
      break;
    }
    out.texts.push_back(std::move(*text));
  }
  return out;
}

// All or nothing, unlike encode_batch: one refused message fails the call, and its error carries
// no index. No messages give "[]".
QELMResult<std::string> encode_messages(std::span<const QELMQueueMessage> messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(',');
    if (auto r = encode_message(messages[i], out); !r) return fail(std::move(r.error()));
  }
  out.push_back(']');
  return out;
}

// ---- reading --------------------------------------------------------------------------

namespace {

constexpr std::string_view kMessageStruct = "struct QELMQueueMessage";
constexpr std::string_view kTimeStruct = "struct SystemTime";
// The order is binding: read_message_field switches on the position in this table, and the array
// form of a message supplies its values in the same order.
constexpr JsonField kMessageFields[] = {{"id"},        {"payload"},     {"headers"},
                                        {"timestamp"}, {"retry_count"}, {"max_retries"}};
constexpr std::size_t kMessageFieldCount = std::size(kMessageFields);
constexpr std::string_view kSecs = "secs_since_epoch";
constexpr std::string_view kNanos = "nanos_since_epoch";

// Looks at the spelling, not the value: "-5" counts as an integer and "1e3" does not.
bool written_as_integer(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

ErrorText number_description(std::string_view text) {
  return ErrorText::format("{} `{}`", written_as_integer(text) ? Words("integer") : Words("floating point"),
                           PeerText(text));
}

// The next value is of the wrong kind for `expected`: reads enough of it to
// describe it and fails there.
QELMError wrong_type(JsonReader& r, const ErrorText& expected) {
  auto kind = r.peek();
  // When the value cannot even be read, here or in the cases below, the reader's own error is
  // returned in place of the type mismatch.
  if (!kind) return std::move(kind.error());
  ErrorText what;
  switch (*kind) {
    case JsonKind::Null:
      if (auto e = r.read_null(); !e) return std::move(e.error());
      what = "null";
      break;
    case JsonKind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::move(b.error());
      what = ErrorText::format("boolean `{}`", *b);
      break;
    }
    case JsonKind::Number: {
      auto n = r.read_number();
      if (!n) return std::move(n.error());
      what = number_description(n->text);
      break;
    }
    case JsonKind::String: {
      auto s = r.read_string();
      if (!s) return std::move(s.error());
      what = ErrorText::format("string \"{}\"", PeerText(*s));
      break;
    }
    case JsonKind::Array:
      // Opening the array is enough to name it; its elements are not read, since the caller fails
      // anyway.
      if (auto e = r.begin_array(); !e) return std::move(e.error());
      what = "sequence";
      break;
    case JsonKind::Object:
      if (auto e = r.begin_object(); !e) return std::move(e.error());
      what = "map";
      break;
  }
  return r.fault(ErrorText::format("{}{}, expected {}", Words(json_fault::kInvalidTypePrefix), what, expected));
}

// An unsigned integer up to `max`, named `type` in errors ("u8", "u32", "u64").
QELMResult<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max, const ErrorText& type) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != JsonKind::Number) return fail(wrong_type(r, type));
  auto n = r.read_number();
  if (!n) return fail(std::move(n.error()));
  if (n->form == JsonNumber::Form::U64 && n->u <= max) return n->u;
  // Numbers refused for their range and for their form are worded differently: 256 for a "u8" is
  // an invalid value, while 1.5 is an invalid type.
  const Words prefix =
      written_as_integer(n->text) ? Words(json_fault::kInvalidValuePrefix) : Words(json_fault::kInvalidTypePrefix);
  return fail(r.fault(ErrorText::format("{}{}, expected {}", prefix, number_description(n->text), type)));
}

// `found` is the number of elements read before the array ended.
QELMError invalid_length(const JsonReader& r, std::size_t found, const ErrorText& expected) {
  return r.fault(ErrorText::format("invalid length {}, expected {}", found, expected));
}

// After the last element an array form needs: its ']' or trailing characters.
QELMResult<void> end_of_array(JsonReader& r) {
  auto more = r.next_element();
  if (!more) return fail(std::move(more.error()));
  if (*more) return fail(r.fault(json_fault::kTrailing));
  return {};
}

QELMResult<void> read_payload(JsonReader& r, std::vector<std::uint8_t>& out) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != JsonKind::Array) return fail(wrong_type(r, "a sequence"));
  if (auto e = r.begin_array(); !e) return e;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    // The limit of 255 makes the narrowing cast below exact. On a bad element the bytes already
    // stored stay in `out`; decode_message drops the whole message then.
    auto b = read_unsigned(r, 255, "u8");
    if (!b) return fail(std::move(b.error()));
    out.push_back(static_cast<std::uint8_t>(*b));
  }
}

QELMResult<void> read_headers(JsonReader& r, KeyedMap<std::string>& out) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != JsonKind::Object) return fail(wrong_type(r, "a map"));
  if (auto e = r.begin_object(); !e) return e;
  std::string key;
  for (;;) {
    auto more = r.next_member(key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    auto vk = r.peek();
    if (!vk) return fail(std::move(vk.error()));
    if (*vk != JsonKind::String) return fail(wrong_type(r, "a string"));
    auto value = r.read_string();
    if (!value) return fail(std::move(value.error()));
    // A header name that occurs twice keeps its last value, whereas a repeated timestamp field is
    // an error.
    out.insert_or_assign(key, std::move(*value));
  }
}

// Seconds and nanoseconds since the epoch, carried and range-checked.
QELMResult<QELMQueueTime> to_time(const JsonReader& r, std::uint64_t secs, std::uint64_t nanos) {
  constexpr std::uint64_t kNanosPerSecond = 1000000000;
  // The nanoseconds may exceed one second: 4294967295, the largest the callers let through,
  // carries 4 seconds and leaves 294967295 ns.
  const std::uint64_t carry = nanos / kNanosPerSecond;
  // Compared by subtraction, because adding the carry first could wrap around and hide the
  // overflow.
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry) return fail(r.fault(queue_json::kEpochOffsetOverflow));
  secs += carry;
  nanos %= kNanosPerSecond;
  // Computed in 128 bits, since large seconds times the ticks per second would not fit in 64; only
  // then is the sum compared with the tick range. Nanoseconds below a full tick are dropped, so
  // 199 ns become one tick. Both inputs are unsigned, so the result is never before the epoch and
  // encode_message will not refuse it for that.
  const __int128 ticks = static_cast<__int128>(secs) * QELMQueueTime::kTicksPerSecond +
                         static_cast<__int128>(nanos / 100) + QELMQueueTime::kUnixEpochTicks;
  if (ticks > std::numeric_limits<std::int64_t>::max()) return fail(r.fault(queue_json::kTimeOverflow));
  return QELMQueueTime{static_cast<std::int64_t>(ticks)};
}

// Takes `[secs, nanos]` or an object with both names in either order. Both forms end in to_time,
// so the carry and the range checks are the same for them.
QELMResult<QELMQueueTime> read_timestamp(JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  std::uint64_t secs = 0, nanos = 0;
  if (*kind == JsonKind::Array) {
    if (auto e = r.begin_array(); !e) return fail(std::move(e.error()));
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element();
      if (!more) return fail(std::move(more.error()));
      // `i` is also the count of elements present: an empty array reports length 0, and one
      // holding only the seconds reports 1.
      if (!*more) return fail(invalid_length(r, i, kTimeStruct));
      auto v = i == 0 ? read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64")
                      : read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!v) return fail(std::move(v.error()));
      (i == 0 ? secs : nanos) = *v;
    }
    if (auto e = end_of_array(r); !e) return fail(std::move(e.error()));
    return to_time(r, secs, nanos);
  }
  if (*kind != JsonKind::Object) return fail(wrong_type(r, kTimeStruct));
  if (auto e = r.begin_object(); !e) return fail(std::move(e.error()));
  bool have_secs = false, have_nanos = false;
  std::string key;
  for (;;) {
    auto more = r.next_member(key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    const bool is_secs = key == kSecs;
    if (!is_secs && key != kNanos)
      return fail(r.fault(
          ErrorText::format("unknown field `{}`, expected `{}` or `{}`", PeerText(key), Words(kSecs), Words(kNanos))));
    // Bound to the flag of the field just named, so one test serves both. A repeated field is
    // refused before its value is read.
    bool& seen = is_secs ? have_secs : have_nanos;
    if (seen) return fail(r.fault(ErrorText::format(json_fault::kDuplicateField, PeerText(key))));
    seen = true;
    auto v = is_secs ? read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64")
                     : read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return fail(std::move(v.error()));
    (is_secs ? secs : nanos) = *v;
  }
  // Can only be known once the object has ended. With both fields absent, the seconds are the ones
  // reported.
  if (!have_secs) return fail(r.fault(ErrorText::format(json_fault::kMissingField, Words(kSecs))));
  if (!have_nanos) return fail(r.fault(ErrorText::format(json_fault::kMissingField, Words(kNanos))));
  return to_time(r, secs, nanos);
}

// Reads the value for one entry of kMessageFields into `m`; both the object form and the array
// form go through here, so they accept the same values.
QELMResult<void> read_message_field(JsonReader& r, std::size_t index, QELMQueueMessage& m) {
  switch (index) {
    case 0: {
      auto kind = r.peek();
      if (!kind) return fail(std::move(kind.error()));
      if (*kind != JsonKind::String) return fail(wrong_type(r, "a string"));
      auto id = r.read_string();
      if (!id) return fail(std::move(id.error()));
      m.id = std::move(*id);
      return {};
    }
    case 1:
      return read_payload(r, m.payload);
    case 2:
      return read_headers(r, m.headers);
    case 3: {
      auto t = read_timestamp(r);
      if (!t) return fail(std::move(t.error()));
      m.timestamp = *t;
      return {};
    }
    // Indices 4 and 5, the two retry counts, which share the same 32-bit limit.
    default: {
      auto n = read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return fail(std::move(n.error()));
      (index == 4 ? m.retry_count : m.max_retries) = static_cast<std::uint32_t>(*n);
      return {};
    }
  }
}

}  // namespace

QELMResult<QELMQueueMessage> decode_message(std::string_view json) {
  JsonReader r(json);
  QELMQueueMessage m;
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == JsonKind::Object) {
    auto read = read_record(r, kMessageFields, [&](std::size_t i) { return read_message_field(r, i, m); });
    if (!read) return fail(std::move(read.error()));
  } else if (*kind == JsonKind::Array) {
    if (auto e = r.begin_array(); !e) return fail(std::move(e.error()));
    // Every field is required in this form: an array that ends early fails with the number of
    // elements it had, and one element too many is caught by end_of_array.
    for (std::size_t i = 0; i < kMessageFieldCount; ++i) {
      auto more = r.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more)
        return fail(
            invalid_length(r, i, ErrorText::format("{} with {} elements", Words(kMessageStruct), kMessageFieldCount)));
      if (auto e = read_message_field(r, i, m); !e) return fail(std::move(e.error()));
    }
    if (auto e = end_of_array(r); !e) return fail(std::move(e.error()));
  } else {
    return fail(wrong_type(r, kMessageStruct));
  }
  // Both forms have to pass this last step before the message is handed out; on every failing path
  // `m` is discarded with what was read so far.
  if (auto e = r.finish(); !e) return fail(std::move(e.error()));
  return m;
}

}  // namespace qelm
