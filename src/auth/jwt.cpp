/*
 * Issues and checks compact HS256 tokens. create keys one HMAC context, which copies of the
 * manager share; generate_token writes the payload by hand, signs header and payload joined by a
 * dot and appends the signature. validate_token works in a fixed order: split, header, algorithm,
 * signature, payload, claims, times, audience, so payload bytes are decoded after the signature
 * matches. The payload is then read twice, strictly for the claims returned and leniently for the
 * tests on time and audience. peek_token_claims shares the split, the decoder and the lenient
 * reader but checks no signature.
 */
#include "auth/jwt.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <utility>

#include "core/json_reader.hpp"
#include "core/peer_text.hpp"
#include "core/utf8.hpp"
#include "net/tls_error.hpp"

namespace qelm {
namespace {

using namespace jwt_text;

// The position of a symbol is its 6-bit value: 'A' is 0, 'a' is 26, '0' is 52, '-' is 62 and '_'
// is 63. Encoder and decode table both rest on this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so it cannot be mistaken for a decoded symbol.
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts kAlphabet at compile time. The table has an entry for each of the 256 byte values, so
// the decoder can index it with any input byte without a range check; '=' has no symbol and stays
// kInvalid.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

ErrorText invalid_byte(unsigned char b, std::size_t offset) {
  return ErrorText::format("Invalid byte {}, offset {}.", b, offset);
}

// Puts the common decoding prefix before a reason; the two-part form below joins kind and detail
// first and then comes through here.
std::unexpected<QELMError> decoding_failed(const ErrorText& reason) {
  return fail(QELMError::other(kDecodingFailed + reason));
}

std::unexpected<QELMError> decoding_failed(ErrorText kind, const ErrorText& detail) {
  return decoding_failed(kind + detail);
}

std::unexpected<QELMError> clock_before_epoch() { return fail(QELMError::other(kSystemTime + kClockBeforeEpoch)); }

// The reader's own text of a fault (without the Serde variant's prefix).
ErrorText reader_text(const QELMError& e) { return e.first_text(); }

// ---- the JOSE header -------------------------------------------------------------

constexpr Words kAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                 "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// The order must match HeaderField below, because read_header switches on the position that
// read_record hands to its callback.
constexpr JsonField kHeaderFields[] = {
    {"typ", false}, {"alg", true},  {"cty", false}, {"jku", false}, {"jwk", false},
    {"kid", false}, {"x5u", false}, {"x5c", false}, {"x5t", false}, {"x5t#S256", false},
};
// Positions in kHeaderFields; a field added to one must be added at the same place in the other.
enum HeaderField { kTyp, kAlg, kCty, kJku, kJwk, kKid, kX5u, kX5c, kX5t, kX5tS256 };

// Accepts null or a string and drops the text. A value of another type is left to read_string to
// judge, so the member is checked for type though its content goes unused.
QELMResult<void> read_optional_string(JsonReader& r) {
  auto null = r.take_null();
  if (!null) return fail(std::move(null.error()));
  if (*null) return {};
  std::string ignored;
  return r.read_string(ignored);
}

// Appends each string of an array to `out`. With a null `out` the elements are still read as
// strings, so a wrong element fails, but nothing is kept.
QELMResult<void> read_string_list(JsonReader& r, std::vector<std::string>* out) {
  if (auto e = r.begin_array(); !e) return e;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    if (out) {
      auto s = r.read_string();
      if (!s) return fail(std::move(s.error()));
      out->push_back(std::move(*s));
    } else {
      std::string ignored;
      if (auto e = r.read_string(ignored); !e) return e;
    }
  }
}

// The header's algorithm name, or the reader's fault.
QELMResult<std::string> read_header(std::string_view bytes) {
  JsonReader r(bytes);
  std::string alg;
  // The callback captures the reader and `alg` by reference; each case has to consume the value of
  // its own member before it returns.
  auto read = read_record(r, kHeaderFields, [&](std::size_t field) -> QELMResult<void> {
    switch (field) {
      case kAlg: {
        if (auto e = r.read_string(alg); !e) return e;
        // A known name other than HS256 is accepted here and refused later by validate_token as
        // kInvalidAlgorithm, whereas an unknown name such as "none" fails here and comes out as a
        // JSON error.
        for (const Words name : kAlgorithms)
          if (name.view() == alg) return {};
        // Builds the list for the message, with a comma before each name but the first: `HS256`,
        // `HS384` and so on.
        ErrorText expected;
        for (const Words name : kAlgorithms) {
          if (!expected.empty()) expected += ", ";
          expected += ErrorText::format("`{}`", name);
        }
        return fail(r.fault(ErrorText::format("unknown variant `{}`, expected one of {}", PeerText(alg), expected)));
      }
      // Null or an object will do; the object's members are skipped, since no key is taken from
      // the header.
      case kJwk: {
        auto null = r.take_null();
        if (!null) return fail(std::move(null.error()));
        if (*null) return {};
        auto kind = r.peek();
        if (!kind) return fail(std::move(kind.error()));
        if (*kind != JsonKind::Object) return r.invalid_type("struct Jwk");
        return r.skip_value();
      }
      // Null or an array of strings; passing nullptr checks the elements without storing them.
      case kX5c: {
        auto null = r.take_null();
        if (!null) return fail(std::move(null.error()));
        if (*null) return {};
        return read_string_list(r, nullptr);
      }
      default:
        return read_optional_string(r);
    }
  });
  if (!read) return fail(std::move(read.error()));
  if (auto done = r.finish(); !done) return fail(std::move(done.error()));
  return alg;
}

// ---- the claims, strictly ----------------------------------------------------------

constexpr JsonField kClaimFields[] = {{"sub"}, {"exp"}, {"iat"}, {"roles"}, {"permissions"}};
constexpr std::string_view kClaimsStruct = "struct QELMJWTClaims";

// `field` is a position in kClaimFields. Both shapes that read_claims accepts, object and array,
// come through here, so the case numbers and that table have to change together.
QELMResult<void> read_claim(JsonReader& r, std::size_t field, QELMJWTClaims& c) {
  switch (field) {
    case 0:
      return r.read_string(c.sub);
    case 1:
    case 2: {
      auto n = r.read_u64();
      if (!n) return fail(std::move(n.error()));
      (field == 1 ? c.exp : c.iat) = *n;
      return {};
    }
    case 3:
      return read_string_list(r, &c.roles);
    default:
      return read_string_list(r, &c.permissions);
  }
}

// Takes the claims from an object by name, or from an array by position: ["u",200,100,[],[]] gives
// sub "u", exp 200, iat 100 and two empty lists.
QELMResult<QELMJWTClaims> read_claims(std::string_view bytes) {
  JsonReader r(bytes);
  QELMJWTClaims c;
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == JsonKind::Object) {
    auto read = read_record(r, kClaimFields, [&](std::size_t field) { return read_claim(r, field, c); });
    if (!read) return fail(std::move(read.error()));
  } else if (*kind == JsonKind::Array) {
    if (auto e = r.begin_array(); !e) return fail(std::move(e.error()));
    // An array must hold exactly as many elements as kClaimFields. ["u",200] ends when i is 2 and
    // reports invalid length 2 with 5 elements expected.
    for (std::size_t i = 0; i < std::size(kClaimFields); ++i) {
      auto more = r.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more)
        return fail(r.fault(ErrorText::format("invalid length {}, expected {} with {} elements", i,
                                              Words(kClaimsStruct), std::size(kClaimFields))));
      if (auto e = read_claim(r, i, c); !e) return fail(std::move(e.error()));
    }
    // Asks once more after the fifth element; a sixth one is a fault, and the call also takes the
    // reader past the end of the array.
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (*more) return fail(r.fault(json_fault::kTrailing));
  } else {
    return r.invalid_type(kClaimsStruct);
  }
  if (auto done = r.finish(); !done) return fail(std::move(done.error()));
  return c;
}

// ---- the registered claims, leniently ------------------------------------------------

constexpr JsonField kRegisteredFields[] = {{"exp", false}, {"nbf", false}, {"iat", false},
                                           {"sub", false}, {"iss", false}, {"aud", false}};

// A number from 0 to 2^64 - 1, a fraction rounded to the nearest integer.
QELMResult<std::optional<std::uint64_t>> lenient_time(JsonReader& r) {
  // A value that is not a number is skipped rather than refused, so the reader stands after it and
  // the claim counts as absent.
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != JsonKind::Number) {
    if (auto e = r.skip_value(); !e) return fail(std::move(e.error()));
    return std::nullopt;
  }
  auto n = r.read_number();
  if (!n) return fail(std::move(n.error()));
  switch (n->form) {
    case JsonNumber::Form::U64:
      return n->u;
    // Non-negative integers arrive as U64, so this form lies outside the accepted range and counts
    // as absent.
    case JsonNumber::Form::I64:
      return std::nullopt;
    case JsonNumber::Form::F64:
      break;
  }
  // Halves round away from zero: 1.5 becomes 2. A value such as -0.4 rounds to negative zero,
  // which passes the test below and gives 0.
  const double rounded = std::round(n->f);
  // The negated comparison also catches NaN. The upper bound is 2^64 itself, because 2^64 - 1 has
  // no exact double; casting a value at or above it would be undefined behaviour.
  if (!(rounded >= 0) || rounded >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(rounded);
}

// Same pattern as lenient_time: a value of another type is skipped and counts as absent, and only
// a fault of the reader is an error.
QELMResult<std::optional<std::string>> lenient_string(JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != JsonKind::String) {
    if (auto e = r.skip_value(); !e) return fail(std::move(e.error()));
    return std::nullopt;
  }
  auto s = r.read_string();
  if (!s) return fail(std::move(s.error()));
  return std::move(*s);
}

// A string, or an array whose elements are all strings.
QELMResult<bool> lenient_audience(JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == JsonKind::String) {
    if (auto e = r.skip_value(); !e) return fail(std::move(e.error()));
    return true;
  }
  if (*kind != JsonKind::Array) {
    if (auto e = r.skip_value(); !e) return fail(std::move(e.error()));
    return false;
  }
  if (auto e = r.begin_array(); !e) return fail(std::move(e.error()));
  // Starts true, so an empty array counts as an audience.
  bool all_strings = true;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return all_strings;
    auto element = r.peek();
    if (!element) return fail(std::move(element.error()));
    // Once false it stays false, but the loop goes on to the end of the array so that the reader
    // is left after the whole value.
    all_strings = all_strings && *element == JsonKind::String;
    if (auto e = r.skip_value(); !e) return fail(std::move(e.error()));
  }
}

// An object's registered claims; an array (or any other value) holds none.
// A registered member given twice fails.
QELMResult<JwtRegisteredClaims> read_registered(std::string_view bytes) {
  JsonReader r(bytes);
  JwtRegisteredClaims c;
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != JsonKind::Object) return c;
  auto read = read_record(r, kRegisteredFields, [&](std::size_t field) -> QELMResult<void> {
    // Positions in kRegisteredFields: 0 to 2 are the times exp, nbf and iat, 3 is sub, 4 is iss
    // and 5 is aud.
    if (field <= 2) {
      auto t = lenient_time(r);
      if (!t) return fail(std::move(t.error()));
      (field == 0 ? c.exp : field == 1 ? c.nbf : c.iat) = *t;
    } else if (field <= 4) {
      auto s = lenient_string(r);
      if (!s) return fail(std::move(s.error()));
      // iss is read in the same way, which moves the reader on, but its text is dropped.
      if (field == 3) c.sub = std::move(*s);
    } else {
      auto aud = lenient_audience(r);
      if (!aud) return fail(std::move(aud.error()));
      c.has_aud = *aud;
    }
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  return c;
}

}  // namespace

// ---- base64url -------------------------------------------------------------------------

std::string base64url_encode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  // Three bytes give four symbols; a tail of one byte gives two and a tail of two gives three. For
  // 5 bytes that is 4 + 3 = 7. The pointer writes below rely on this size being exact.
  out.resize((n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" gives 19, 22, 5
    // and 46, which is "TWFu".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // The missing low bits of a tail are zero, which the decoder demands in return: "M" gives
  // indexes 19 and 16, "TQ".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, ErrorText> base64url_decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // One leftover symbol holds 6 bits, too few for a byte, so no text of this length can be valid.
  // A closing '=' is reported as a length fault here, not as a stray byte.
  if (n % 4 == 1) {
    // A stray byte at the end (a line feed, say) is named rather than the length.
    if (p[n - 1] != '=' && kDecode[p[n - 1]] == kInvalid) return std::unexpected(invalid_byte(p[n - 1], n - 1));
    return std::unexpected(ErrorText("Encoded text cannot have a 6-bit remainder."));
  }
  // Offset of the first '=' in the run that ends the text, or n when the text does not end in '='.
  std::size_t pad_start = n;
  while (pad_start > 0 && p[pad_start - 1] == '=') --pad_start;
  std::string out;
  // The inverse of the encoder's size: 7 symbols give 3 + 2 = 5 bytes. Empty text skips the loop
  // and gives an empty result.
  out.resize(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
  char* o = out.data();
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = kDecode[p[i]];
    // With "TQ==" the run starts at offset 2 and has the 2 places left in its group, so it is
    // padding. In "TQ=A" the '=' does not end the text, so it is reported as byte 61 at offset 2.
    if (v == kInvalid) {
      // "=" at the third or fourth place of the last group, running to the
      // end, is padding (refused as such); any other "=" is a stray byte.
      if (p[i] == '=' && i == pad_start && i % 4 >= 2 && n - i <= 4 - i % 4)
        return std::unexpected(ErrorText("Invalid padding"));
      return std::unexpected(invalid_byte(p[i], i));
    }
    acc = (acc << 6) | v;
    if (i % 4 == 3) {
      *o++ = static_cast<char>(acc >> 16);
      *o++ = static_cast<char>(acc >> 8);
      *o++ = static_cast<char>(acc);
      acc = 0;
    }
  }
  // Two symbols hold 12 bits: one byte and 4 spare bits that must be zero. "TQ" is 0x4D0 and gives
  // "M"; "TR" is 0x4D1 and is refused, so each byte string has one accepted spelling.
  if (n % 4 == 2) {
    if (acc & 0x0F) return std::unexpected(ErrorText::format("Invalid last symbol {}, offset {}.", p[n - 1], n - 1));
    *o++ = static_cast<char>(acc >> 4);
  } else if (n % 4 == 3) {
    // Three symbols hold 18 bits: two bytes and 2 spare bits, tested in the same way.
    if (acc & 0x03) return std::unexpected(ErrorText::format("Invalid last symbol {}, offset {}.", p[n - 1], n - 1));
    *o++ = static_cast<char>(acc >> 10);
    *o++ = static_cast<char>(acc >> 2);
  }
  return out;
}

std::optional<JwtRegisteredClaims> peek_token_claims(std::string_view token) {
  // Splits from the right, as validate_token does: "a.b.c" gives the message "a.b" and then the
  // payload "b".
  const std::size_t sig_dot = token.rfind('.');
  if (sig_dot == std::string_view::npos) return std::nullopt;
  const std::string_view message = token.substr(0, sig_dot);
  const std::size_t payload_dot = message.rfind('.');
  if (payload_dot == std::string_view::npos) return std::nullopt;
  auto payload = base64url_decode(message.substr(payload_dot + 1));
  if (!payload) return std::nullopt;
  // read_registered answers a non-object with empty claims, which would look like an object
  // without registered members; this probe keeps the two apart.
  JsonReader probe(*payload);
  if (auto kind = probe.peek(); !kind || *kind != JsonKind::Object) return std::nullopt;
  auto claims = read_registered(*payload);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

// ---- the manager -----------------------------------------------------------------------------

// An HMAC-SHA256 context keyed once; each signature works on a copy of it.
struct QELMJWTManager::Key {
  // Both pointers are owned here and stay null until create fills them. The OpenSSL free functions
  // accept null, so a Key that was only half set up is still released properly.
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Key() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// Expects a key whose context is initialised and a clock that is not null; create sees to both
// before it calls this.
QELMJWTManager::QELMJWTManager(std::shared_ptr<const Key> key, std::uint64_t expiry_secs,
                               std::shared_ptr<const QELMAuthClock> clock)
    : key_(std::move(key)), expiry_secs_(expiry_secs), clock_(std::move(clock)) {}

QELMResult<QELMJWTManager> QELMJWTManager::create(std::string_view secret, std::uint64_t expiry_secs,
                                                  std::shared_ptr<const QELMAuthClock> clock) {
  if (secret.empty()) return fail(QELMError::invalid_input(kEmptySecret));
  auto key = std::make_shared<Key>();
  key->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (key->mac) key->ctx = EVP_MAC_CTX_new(key->mac);
  // A writable array, since the parameter constructor takes a char pointer; the length 0 tells
  // OpenSSL to measure the string itself.
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A failed fetch leaves ctx null as well, so this one test covers both allocation steps before
  // the context is keyed.
  if (!key->ctx ||
      EVP_MAC_init(key->ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) != 1)
    return fail(QELMError::other(kEncodingFailed + openssl_error_text("HMAC computation failed")));
  return QELMJWTManager(std::move(key), expiry_secs, clock ? std::move(clock) : system_auth_clock());
}

// Returns the MAC of `message` as base64url text. Errors carry no encoding or decoding prefix,
// because both generate_token and validate_token call this and each adds its own.
QELMResult<std::string> QELMJWTManager::signature_part(std::string_view message) const {
  // Update and final change a context, so they run on a duplicate and the shared one stays keyed
  // and ready for the next call.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(key_->ctx);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  const bool ok = ctx &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                  EVP_MAC_final(ctx, mac, &length, sizeof mac) == 1;
  // Reached on success and failure alike, so the duplicate is released on both paths.
  EVP_MAC_CTX_free(ctx);
  if (!ok) return fail(QELMError::other(openssl_error_text("HMAC computation failed")));
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

QELMResult<std::string> QELMJWTManager::generate_token(std::string_view user_id, std::span<const std::string> roles,
                                                       std::span<const std::string> permissions) const {
  const auto now = clock_->now_secs();
  if (!now) return clock_before_epoch();
  std::string payload;
  // The 96 bytes cover the fixed text with two 20-digit numbers, 92 in all; each list item adds
  // two quotes and a comma. Escapes can exceed the estimate, in which case the string simply
  // grows.
  std::size_t estimate = 96 + user_id.size();
  for (const auto& s : roles) estimate += s.size() + 3;
  for (const auto& s : permissions) estimate += s.size() + 3;
  payload.reserve(estimate);
  bool utf8 = true;
  payload += "{\"sub\":";
  utf8 = append_json_string(payload, user_id, InvalidUtf8::Refuse) && utf8;
  // The sum stops at 2^64 - 1 instead of wrapping, so a huge expiry cannot give a token that has
  // already expired. With now 100 and expiry 3600, exp is 3700.
  fmt::format_to(std::back_inserter(payload), ",\"exp\":{},\"iat\":{}", saturating_add(*now, expiry_secs_), *now);
  // Writes one member whose value is an array of strings. It stops at the first item refused as
  // invalid UTF-8; the half-written payload is then thrown away below.
  auto list = [&](std::string_view name, std::span<const std::string> items) {
    payload.append(",\"").append(name).append("\":[");
    for (std::size_t i = 0; i < items.size() && utf8; ++i) {
      if (i) payload.push_back(',');
      utf8 = append_json_string(payload, items[i], InvalidUtf8::Refuse);
    }
    payload.push_back(']');
  };
  if (utf8) list("roles", roles);
  if (utf8) list("permissions", permissions);
  if (!utf8) return fail(QELMError::other(kEncodingFailed + "a text is not valid UTF-8"));
  payload.push_back('}');

  const std::string payload_part = base64url_encode(payload);
  std::string token;
  // 45 is the two dots plus the 43 symbols of a 32-byte MAC.
  token.reserve(kHeaderPart.size() + payload_part.size() + 45);
  token.append(kHeaderPart).push_back('.');
  token.append(payload_part);
  // At this point `token` is header, dot and payload, exactly the bytes that validate_token calls
  // the message. The second dot must be added after signing.
  auto signature = signature_part(token);
  if (!signature) return fail(QELMError::other(kEncodingFailed + signature.error().first_text()));
  token.push_back('.');
  token.append(*signature);
  return token;
}

QELMResult<QELMJWTClaims> QELMJWTManager::validate_token(std::string_view token) const {
  // The last two dots split the token. With a further dot, as in "x.a.b.c", the header part is
  // "x.a", which the decoder refuses because '.' is not in the alphabet.
  const std::size_t sig_dot = token.rfind('.');
  if (sig_dot == std::string_view::npos) return decoding_failed(kInvalidToken);
  const std::string_view message = token.substr(0, sig_dot);
  const std::string_view signature = token.substr(sig_dot + 1);
  const std::size_t payload_dot = message.rfind('.');
  if (payload_dot == std::string_view::npos) return decoding_failed(kInvalidToken);

  auto header = base64url_decode(message.substr(0, payload_dot));
  if (!header) return decoding_failed(kBase64, header.error());
  auto alg = read_header(*header);
  if (!alg) return decoding_failed(kJson, reader_text(alg.error()));
  if (*alg != "HS256") return decoding_failed(kInvalidAlgorithm);

  auto expected = signature_part(message);
  if (!expected) return decoding_failed(expected.error().first_text());
  // The lengths are compared first because CRYPTO_memcmp reads the same count from both sides. The
  // encoded texts are compared, so the signature part is never decoded.
  if (expected->size() != signature.size() || CRYPTO_memcmp(expected->data(), signature.data(), signature.size()) != 0)
    return decoding_failed(kInvalidSignature);

  auto payload = base64url_decode(message.substr(payload_dot + 1));
  if (!payload) return decoding_failed(kBase64, payload.error());
  auto claims = read_claims(*payload);
  if (!claims) return decoding_failed(kJson, reader_text(claims.error()));
  // A second pass over the same bytes supplies nbf and aud, which QELMJWTClaims does not hold.
  auto registered = read_registered(*payload);
  if (!registered) return decoding_failed(kJson, reader_text(registered.error()));
  // An array payload ends here: read_claims accepts it, but read_registered finds no members in
  // it.
  if (!registered->exp) return decoding_failed(kMissingClaim, "exp");

  const auto now = clock_->now_secs();
  if (!now) return clock_before_epoch();
  // Guards the subtraction against wrapping below zero. With now 1000 the limit is 940, so exp 940
  // still passes and 939 is expired; with now 30 the limit is 0.
  const std::uint64_t earliest = *now < kJwtLeewaySecs ? 0 : *now - kJwtLeewaySecs;
  if (*registered->exp < earliest) return decoding_failed(kExpired);
  // With now 1000, nbf 1060 passes and 1061 is too early.
  if (registered->nbf && *registered->nbf > saturating_add(*now, kJwtLeewaySecs)) return decoding_failed(kImmature);
  // The manager holds no audience to compare with, so a token that names one is refused whatever
  // its value.
  if (registered->has_aud) return decoding_failed(kInvalidAudience);
  return std::move(*claims);
}

}  // namespace qelm
