/*
 * Writes the protocol records as JSON by appending straight to one reserved string, without
 * building a tree. Raw literals supply the keys and punctuation, so the order of the statements is
 * the order of the members, and small helpers fill in numbers, byte arrays and texts. Each text is
 * checked as it is written; the first one refused makes the writer drop its partial output and
 * return nullopt.
 */
#include "protocol/json_text.hpp"

#include <array>
#include <charconv>

#include "core/utf8.hpp"

namespace qelm {
namespace {

void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so `to_chars` cannot run out of
  // room.
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// "0" to "255" with their lengths, for byte arrays.
struct ByteTexts {
  std::array<std::array<char, 3>, 256> text{};
  std::array<std::uint8_t, 256> size{};
  // Leading zeros are skipped by testing the whole value, not the digit: 7 gives "7" with size 1,
  // while 205 keeps its middle zero and gives "205" with size 3.
  constexpr ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[b][n++] = static_cast<char>('0' + b / 10 % 10);
      text[b][n++] = static_cast<char>('0' + b % 10);
      size[b] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

void append_byte_array(std::string& out, const std::vector<std::uint8_t>& bytes) {
  // A byte needs at most three digits and a comma, plus two brackets overall. For {7, 205} this
  // reserves 10 characters and "[7,205]" uses 7.
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out.append(kByteTexts.text[bytes[i]].data(), kByteTexts.size[bytes[i]]);
  }
  out.push_back(']');
}

bool append_text(std::string& out, std::string_view text) { return append_json_string(out, text, InvalidUtf8::Refuse); }

// Nothing is escaped here, so pass only fixed names without quotes, backslashes or control
// characters.
void append_name(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.push_back('"');
}

}  // namespace

std::optional<std::string> frame_json(const QELMFrame& frame) {
  const QELMFrameHeader& h = frame.header;
  std::string out;
  // An estimate only: escaping can lengthen the ids, and the string then grows as usual.
  out.reserve(160 + frame.payload.size() * 4 + frame.source_id.size() + frame.target_id.size());
  out += R"({"header":{"version":)";
  append_u64(out, h.version);
  out += R"(,"frame_type":)";
  append_name(out, variant_name(h.frame_type));
  out += R"(,"sequence_number":)";
  append_u64(out, h.sequence_number);
  out += R"(,"length":)";
  append_u64(out, h.length);
  out += R"(,"timestamp":)";
  append_u64(out, h.timestamp);
  out += R"(,"flags":)";
  append_u64(out, h.flags.bits);
  out += R"(,"auth_tag_offset":)";
  append_u64(out, h.auth_tag_offset);
  out += R"(},"payload":)";
  append_byte_array(out, frame.payload);
  out += R"(,"source_id":)";
  if (!append_text(out, frame.source_id)) return std::nullopt;
  out += R"(,"target_id":)";
  if (!append_text(out, frame.target_id)) return std::nullopt;
  out.push_back('}');
  return out;
}

std::optional<std::string> delivery_record_json(std::string_view target, const QELMFrame& frame, std::uint64_t sequence,
                                                std::uint64_t timestamp, QELMProtocolType protocol) {
  std::string out;
  // Both ids count twice because they appear again in the route.
  out.reserve(256 + 2 * (target.size() + frame.source_id.size()));
  out += R"({"status":"delivered","target":)";
  if (!append_text(out, target)) return std::nullopt;
  out += R"(,"source":)";
  if (!append_text(out, frame.source_id)) return std::nullopt;
  out += R"(,"sequence":)";
  append_u64(out, sequence);
  out += R"(,"timestamp":)";
  append_u64(out, timestamp);
  out += R"(,"frame_type":)";
  append_name(out, variant_name(frame.header.frame_type));
  out += R"(,"payload_size":)";
  append_u64(out, frame.payload.size());
  out += R"(,"protocol":)";
  append_name(out, variant_name(protocol));
  out += R"(,"delivery":{"delivered_at":)";
  append_u64(out, timestamp);
  out += R"(,"hops":1,"route":[)";
  // The results can be ignored: both texts were already accepted above.
  append_text(out, frame.source_id);
  out.push_back(',');
  append_text(out, target);
  out += "]}}";
  return out;
}

std::optional<std::string> response_json(const ProtocolResponse& response) {
  std::string out;
  out.reserve(96 + response.target_id.size() + response.response_data.size() * 4);
  out += response.success ? R"({"success":true,"sequence_number":)" : R"({"success":false,"sequence_number":)";
  append_u64(out, response.sequence_number);
  out += R"(,"target_id":)";
  if (!append_text(out, response.target_id)) return std::nullopt;
  out += R"(,"response_data":)";
  // The data is written as byte values even when it holds JSON text, so a leading '{' appears as
  // 123.
  append_byte_array(out, response.response_data);
  out += R"(,"timestamp":)";
  append_u64(out, response.timestamp);
  out.push_back('}');
  return out;
}

}  // namespace qelm
