/*
 * Pins token handling to exact bytes and exact error texts: base64url coding, token generation,
 * the order of the validation checks, their time limits and the lenient reading of claims.
 * Malformed tokens are assembled here and signed through OpenSSL with the fixture manager's key,
 * so a bad header or claim is refused for its own sake and not for its signature. The fixture and
 * its manager share one manual clock, which stands at kNow until a test moves it. Expected expiry
 * times and error columns are worked out from that clock and from the literal claims below.
 */
#include "auth/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/outside_text.hpp"

namespace qelm {
namespace {

// The literals in payload() depend on this value: iat equals it and the default exp lies 3600
// seconds later, so they have to change together.
constexpr std::int64_t kNow = 1700000000;
// Member order matters, since the encoded text has to equal jwt_text::kHeaderPart;
// RefusalsInCheckOrder asserts that.
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

// HMAC of `message` under `key`, as a token's signature part.
std::string mac_part(std::string_view key, std::string_view message, const EVP_MD* md = EVP_sha256()) {
  // Large enough for every OpenSSL digest; HMAC reports the bytes really written in `length`, 32
  // for SHA-256 and 48 for SHA-384.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &length);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(out), length));
}

// header "." payload "." a correct signature over the two as they stand.
std::string signed_parts(std::string_view header_part, std::string_view payload_part, std::string_view key = "k",
                         const EVP_MD* md = EVP_sha256()) {
  // The parts are joined without being encoded or checked, so a caller can add stray padding or an
  // extra dot and still get a signature that fits.
  std::string message = std::string(header_part) + "." + std::string(payload_part);
  return message + "." + mac_part(key, message, md);
}

// Signs with "k", the key of the fixture's manager. Passing `md` lets a header that names HS384 or
// HS512 carry the matching signature, so that only the algorithm is left to refuse.
std::string forge(std::string_view header_json, std::string_view payload_json, const EVP_MD* md = EVP_sha256()) {
  return signed_parts(base64url_encode(header_json), base64url_encode(payload_json), "k", md);
}

// Claims of a live token at kNow, with `extra` members added at the end.
std::string payload(std::string_view extra = "", std::string_view exp = "1700003600") {
  // `extra` follows the last member and so has to begin with a comma. `exp` is inserted as raw
  // JSON, which is how 1.5 or -1 gets there. With the defaults the text is 79 bytes long, and the
  // error columns expected further down rest on that length.
  return R"({"sub":"u","exp":)" + std::string(exp) + R"(,"iat":1700000000,"roles":["r"],"permissions":["p"])" +
         std::string(extra) + "}";
}

class JwtTest : public ::testing::Test {
 protected:
  // Has to stay above `manager`: members are initialised in declaration order, and create() is
  // given this pointer.
  std::shared_ptr<ManualAuthClock> clock = std::make_shared<ManualAuthClock>(kNow);
  QELMJWTManager manager = QELMJWTManager::create("k", 3600, clock).value();

  // "accepted", or the error's message.
  std::string outcome(std::string_view token) const {
    auto r = manager.validate_token(token);
    return r ? "accepted" : r.error().message();
  }
};

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
  // The lengths cover all three remainders of a division by 3, and the last pair yields '-' and
  // '_', which stand where ordinary base64 has '+' and '/'.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (auto [bytes, text] : pairs) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text).value(), bytes) << text;
  }
  // Five symbols leave a remainder of 1, which no byte count can produce, though a foreign byte
  // such as the line feed is named first. Unused low bits must be zero: in "Zh" the h has the
  // value 33, binary 100001, and a single byte takes just its top two bits, leaving 0001. "Zg"
  // passes because g is 32, binary 100000.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"Y", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9v=", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"Zg\n", "Invalid byte 10, offset 2."},
      {"+/8", "Invalid byte 43, offset 0."},
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Z===", "Invalid byte 61, offset 1."},
      {"Zg==Zg", "Invalid byte 61, offset 2."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
  };
  for (auto [text, message] : refused) {
    auto r = base64url_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().view(), message) << text;
  }
}

TEST_F(JwtTest, GoldenTokenIsByteExactAndDeterministic) {
  // With a lifetime of 60 and the clock at kNow, the token's exp is 1700000060.
  auto m = QELMJWTManager::create("s", 60, clock).value();
  const std::vector<std::string> roles{"r"};
  const std::string token = m.generate_token("u", roles, {}).value();
  EXPECT_EQ(token,
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
            "eyJzdWIiOiJ1IiwiZXhwIjoxNzAwMDAwMDYwLCJpYXQiOjE3MDAwMDAwMDAsInJvbGVzIjpbInIiXSwicGVybWlzc2lvbnMiOltdfQ."
            "MRhlk89TosZCqTdlkB-DGjsV3JYt11Bxp8tqv6Iclhc");
  // Nothing random goes into a token, so the same input at the same second gives the same bytes;
  // after one more second iat and exp differ, and the signature with them.
  EXPECT_EQ(m.generate_token("u", roles, {}).value(), token);
  clock->advance(1);
  EXPECT_NE(m.generate_token("u", roles, {}).value(), token);
}

TEST_F(JwtTest, ClaimsRoundTripWithEscapes) {
  const std::string user = "q\"b\\s\nl\x01/\xc3\xa9";
  const std::vector<std::string> roles{"a", "", "a"};
  const std::string token = manager.generate_token(user, roles, {}).value();
  // Takes what lies between the first and the last dot; the extra 1 in the length leaves out the
  // closing dot.
  const std::string payload_part = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  EXPECT_EQ(base64url_decode(payload_part).value(),
            "{\"sub\":\"q\\\"b\\\\s\\nl\\u0001/\xc3\xa9\",\"exp\":1700003600,\"iat\":1700000000,"
            "\"roles\":[\"a\",\"\",\"a\"],\"permissions\":[]}");
  EXPECT_EQ(manager.validate_token(token).value(), (QELMJWTClaims{user, 1700003600, 1700000000, roles, {}}));

  // The expiry saturates.
  auto endless = QELMJWTManager::create("k", UINT64_MAX, clock).value();
  // Without saturation kNow + UINT64_MAX would wrap around to 1699999999, and the token would
  // carry an expiry that is already past.
  EXPECT_EQ(endless.validate_token(endless.generate_token("u", {}, {}).value())->exp, UINT64_MAX);

  auto bad = manager.generate_token("\xff", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "JWT encoding failed: a text is not valid UTF-8");
  // One second before the epoch has no unsigned timestamp, so generating fails instead of writing
  // a wrapped time.
  clock->set(-1);
  bad = manager.generate_token("u", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "System time error: the clock reads before the Unix epoch");
}

TEST_F(JwtTest, SecretsMustMatchAndNotBeEmpty) {
  auto empty = QELMJWTManager::create("", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), QELMErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().text(), "JWT secret must not be empty");
  // Differs from the fixture's key in letter case alone, which is enough to break the signature.
  auto other = QELMJWTManager::create("K", 3600, clock).value();
  const std::string token = manager.generate_token("u", {}, {}).value();
  EXPECT_EQ(outcome(token), "accepted");
  auto r = other.validate_token(token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QELMErrorKind::Other);
  EXPECT_EQ(r.error().message(), "JWT decoding failed: InvalidSignature");
}

TEST_F(JwtTest, RefusalsInCheckOrder) {
  // The building block for the cases below: `h` and `p` are its encoded header and claims, reused
  // with small changes and signed again where the signature is not the point.
  const std::string good = forge(kHeader, payload());
  const std::string h = good.substr(0, good.find('.'));
  const std::string p = good.substr(h.size() + 1, good.rfind('.') - h.size() - 1);
  ASSERT_EQ(h, jwt_text::kHeaderPart);
  ASSERT_EQ(outcome(good), "accepted");
  // A header whose base64url length leaves two symbols in its last group.
  const std::string h2 = base64url_encode(R"({"alg":"HS256","x":12})");
  // The JSON is 22 bytes, 7 groups of three and one byte over, so it encodes to 28 + 2 symbols.
  // One '=' more makes 31, which passes the length check and fails on padding, whereas `h` with
  // its 36 symbols becomes 37 and fails on the remainder.
  ASSERT_EQ(h2.size() % 4, 2u);
  ASSERT_EQ(outcome(signed_parts(h2, p)), "accepted");
  const std::string p2 = base64url_encode(payload(R"(,"x":"ab")"));
  ASSERT_EQ(p2.size() % 4, 2u);

  const std::string prefix = "JWT decoding failed: ";
  // The token is split from the right: in h.p.p.signature the header part is "h.p", so the dot,
  // byte 46, is reported at offset 36, just behind the 36 symbols of `h`.
  const std::string b64 = prefix + "Base64 error: ";
  // Columns count the bytes of the decoded JSON from 1. A second exp after the 78 bytes that
  // precede the closing brace has its comma at 79 and its key at 80 to 84, and the error points at
  // the colon, 85.
  const std::string json = prefix + "JSON error: ";
  // Rows with two defects show which check comes first. A leading space spoils header and
  // signature, and the header is reported; an expired token with a later nbf is expired; a later
  // nbf wins over an audience. An audience that is a string or a list of strings, even an empty
  // list, is refused, while null, a number, an object or a mixed list is passed over.
  const std::pair<std::string, std::string> cases[] = {
      {"", prefix + "InvalidToken"},
      {"abc", prefix + "InvalidToken"},
      {h + "." + p, prefix + "InvalidToken"},
      {good + "\n", prefix + "InvalidSignature"},
      {" " + good, b64 + "Encoded text cannot have a 6-bit remainder."},
      {good + "=", prefix + "InvalidSignature"},
      {signed_parts(h + "=", p), b64 + "Encoded text cannot have a 6-bit remainder."},
      {signed_parts(h2 + "=", p), b64 + "Invalid padding"},
      {signed_parts(h, p2 + "="), b64 + "Invalid padding"},
      {signed_parts(h + "." + p, p), b64 + "Invalid byte 46, offset 36."},
      {forge(R"({"typ":"JWT","alg":"HS384"})", payload(), EVP_sha384()), prefix + "InvalidAlgorithm"},
      {forge(R"({"typ":"JWT","alg":"HS512"})", payload(), EVP_sha512()), prefix + "InvalidAlgorithm"},
      {forge(R"({"typ":"JWT","alg":"none"})", payload()),
       json + "unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, `RS256`, "
              "`RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 25"},
      {forge(R"({"typ":"JWT"})", payload()), json + "missing field `alg` at line 1 column 13"},
      {forge(R"({"typ":5,"alg":"HS256"})", payload()),
       json + "invalid type: integer `5`, expected a string at line 1 column 8"},
      {forge(R"({"alg":"HS256","kid":null,"x5c":["a"],"jwk":{"k":1},"cty":"c","other":[1]})", payload()), "accepted"},
      // The claims are read strictly, before the expiry is tested.
      {forge(kHeader, R"({"sub":"u","exp":1,"iat":1,"permissions":[]})"),
       json + "missing field `roles` at line 1 column 44"},
      {forge(kHeader, payload("", "1.5")),
       json + "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {forge(kHeader, payload("", "-1")), json + "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {forge(kHeader, payload(R"(,"exp":1)")), json + "duplicate field `exp` at line 1 column 85"},
      {forge(kHeader, payload(R"(,"nbf":1,"nbf":2)")), json + "duplicate field `nbf` at line 1 column 93"},
      {forge(kHeader, payload() + " x"), json + "trailing characters at line 1 column 81"},
      {forge(kHeader, R"("u")"), json + "invalid type: string \"u\", expected struct QELMJWTClaims at line 1 column 3"},
      {forge(kHeader, R"(["u",1700003600,1700000000,["r"],[]])"), prefix + "Missing required claim: exp"},
      {forge(kHeader, R"(["u",1700003600,1700000000])"),
       json + "invalid length 3, expected struct QELMJWTClaims with 5 elements at line 1 column 27"},
      {forge(kHeader, payload(R"(,"iss":"i","typ":"x","nbf":1800000000.5)", "0")), prefix + "ExpiredSignature"},
      // Audiences.
      {forge(kHeader, payload(R"(,"aud":"a")")), prefix + "InvalidAudience"},
      {forge(kHeader, payload(R"(,"aud":["a","b"])")), prefix + "InvalidAudience"},
      {forge(kHeader, payload(R"(,"aud":[])")), prefix + "InvalidAudience"},
      {forge(kHeader, payload(R"(,"aud":null)")), "accepted"},
      {forge(kHeader, payload(R"(,"aud":5)")), "accepted"},
      {forge(kHeader, payload(R"(,"aud":{"a":"b"})")), "accepted"},
      {forge(kHeader, payload(R"(,"aud":["a",1])")), "accepted"},
      {forge(kHeader, payload(R"(,"aud":"a","nbf":1800000000)")), prefix + "ImmatureSignature"},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(outcome(token), expected) << token;
}

TEST_F(JwtTest, ExpiryAndNotBeforeHaveSixtySecondsOfLeeway) {
  // A lifetime of 0 makes exp equal to kNow, so everything accepted after that second is due to
  // the leeway: kNow + 60 still passes and kNow + 61 does not.
  auto m0 = QELMJWTManager::create("k", 0, clock).value();
  const std::string token = m0.generate_token("u", {}, {}).value();
  const std::string early = forge(kHeader, payload(R"(,"nbf":1700000060)"));
  const std::string late = forge(kHeader, payload(R"(,"nbf":1700000060.5)"));  // rounds to 61
  EXPECT_EQ(outcome(token), "accepted");
  EXPECT_EQ(outcome(early), "accepted");
  EXPECT_EQ(outcome(late), "JWT decoding failed: ImmatureSignature");
  // At kNow + 1 the rounded nbf of 1700000061 is 60 seconds ahead, exactly the leeway.
  clock->set(kNow + 1);
  EXPECT_EQ(outcome(late), "accepted");
  clock->set(kNow + 60);
  EXPECT_EQ(outcome(token), "accepted");
  clock->set(kNow + 61);
  EXPECT_EQ(outcome(token), "JWT decoding failed: ExpiredSignature");
  // Near the epoch the leeway does not wrap.
  clock->set(30);
  // An exp of 0 is 30 seconds old here. Taking 60 from an unsigned 30 would wrap to a huge time
  // and make the token look expired.
  EXPECT_EQ(outcome(forge(kHeader, payload("", "0"))), "accepted");
  clock->set(-1);
  EXPECT_EQ(outcome(token), "System time error: the clock reads before the Unix epoch");
}

TEST_F(JwtTest, OneManagerServesManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs; the other names
    // are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::vector<std::string> roles{"r" + std::to_string(t)};
      for (int i = 0; i < 500; ++i) {
        auto token = manager.generate_token("u" + std::to_string(i), roles, {});
        // A failed generation is turned into a failed result of the same type, so it is counted on
        // the next line and no empty token is read. Roles differ by thread and users by round, so
        // claims mixed up between threads would be counted too.
        auto claims = token ? manager.validate_token(*token) : QELMResult<QELMJWTClaims>(fail(QELMError::other("")));
        if (!claims || claims->roles != roles || claims->sub != "u" + std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Whatever a field of the token holds (a string, a list of one, a map keyed
// by it), a refusal shows it as a peer text: escaped, cut after 256 bytes.
TEST_F(JwtTest, OutsideTextInARefusalIsEscapedAndBounded) {
  EXPECT_EQ(
      outcome(forge(R"({"alg":"\u001b[31m\n\u0085X"})", payload())),
      "JWT decoding failed: JSON error: unknown variant `\\x1b[31m\\n\\u0085X`, expected one of `HS256`, `HS384`, "
      "`HS512`, `ES256`, `ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 28");
  const std::string_view header_fields[] = {"typ", "alg", "cty", "jku", "jwk", "kid", "x5u", "x5c", "x5t", "x5t#S256"};
  const std::pair<std::string_view, std::string_view> claims[] = {
      {"sub", R"("u")"}, {"exp", "1700003600"}, {"iat", "1700000000"}, {"roles", R"(["r"])"}, {"permissions", "[]"}};
  std::size_t refused = 0;
  for (const auto& t : test::outside_texts()) {
    const std::string q = test::json_quoted(t.bytes);
    // The text as a plain string, as a list element, as an object key, and behind a digit, where
    // it breaks the JSON itself.
    const std::string values[] = {q, "[" + q + "]", "{" + q + ":1}", "1" + q};
    std::vector<std::string> tokens;
    for (const auto& v : values) {
      for (std::string_view field : header_fields) {
        // Left out when alg is the field under test, since the object would otherwise hold that
        // key twice.
        const std::string alg = field == "alg" ? "" : R"("alg":"HS256",)";
        tokens.push_back(forge("{" + alg + "\"" + std::string(field) + "\":" + v + "}", payload()));
      }
      for (const auto& [field, _] : claims) {
        // Rebuilds the claims with one value swapped for `v`. The size is 1 as long as only the
        // brace is there, so the first member gets no comma.
        std::string json = "{";
        for (const auto& [name, value] : claims)
          json += (json.size() > 1 ? "," : "") + ("\"" + std::string(name) + "\":") +
                  (name == field ? v : std::string(value));
        tokens.push_back(forge(kHeader, json + "}"));
      }
      tokens.push_back(forge(kHeader, payload(R"(,"aud":)" + v)));
      tokens.push_back(forge(kHeader, v));
    }
    for (const auto& token : tokens) {
      auto r = manager.validate_token(token);
      // Acceptance is no failure here: an audience that is an object, for one, is passed over.
      // Only refusals have a message to check.
      if (r) continue;
      ++refused;
      EXPECT_TRUE(test::fit_to_show(r.error().message(), 600)) << t.name;
    }
  }
  // Keeps the test from passing on nothing: if every token were accepted, the check inside the
  // loop would never run.
  EXPECT_GT(refused, 100u);
}

TEST_F(JwtTest, PeekReadsRegisteredClaimsLeniently) {
  // An iat of 7.4 is rounded to 7 and a negative exp is treated as absent, where validate_token
  // refuses such an exp outright.
  auto c = peek_token_claims(forge(kHeader, R"({"sub":"u","iat":7.4,"exp":-1,"aud":["a"]})")).value();
  EXPECT_EQ(c.sub, "u");
  EXPECT_EQ(c.iat, 7u);
  EXPECT_FALSE(c.exp);
  EXPECT_TRUE(c.has_aud);
  // Leniency ends at the structure: a text that is no token and claims that are no object are both
  // errors.
  EXPECT_FALSE(peek_token_claims("plain text"));
  EXPECT_FALSE(peek_token_claims(forge(kHeader, "[1]")));
}

}  // namespace
}  // namespace qelm
