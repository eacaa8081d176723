#pragma once
// JSON Web Tokens in the compact form, signed with HMAC-SHA256 ("HS256"):
// the claims record, the inert validation options record, and the manager
// that issues and validates tokens under one secret.
//
// A token is base64url(header) "." base64url(payload) "." base64url(HMAC),
// without "=". The header is always {"typ":"JWT","alg":"HS256"}; the payload
// holds exactly sub, exp, iat, roles and permissions, compact, in that order.
// Issuing is deterministic: the same secret, arguments and second give the
// same token.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/clock.hpp"
#include "core/error.hpp"

namespace qelm {

// The payload of a token.
struct QELMJWTClaims {
  std::string sub;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  std::vector<std::string> roles;
  std::vector<std::string> permissions;

  bool operator==(const QELMJWTClaims&) const = default;
};

// A plain record; validation does not read it.
struct QELMJWTValidationOptions {
  bool validate_exp = false;
  bool validate_iat = false;
  std::vector<std::string> required_roles;
  std::vector<std::string> required_permissions;
};

namespace jwt_text {
// base64url of {"typ":"JWT","alg":"HS256"}.
inline constexpr std::string_view kHeaderPart = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";
inline constexpr std::string_view kEmptySecret = "JWT secret must not be empty";
inline constexpr std::string_view kSystemTime = "System time error: ";
inline constexpr std::string_view kClockBeforeEpoch = "the clock reads before the Unix epoch";
inline constexpr std::string_view kEncodingFailed = "JWT encoding failed: ";
inline constexpr std::string_view kDecodingFailed = "JWT decoding failed: ";
inline constexpr std::string_view kBase64 = "Base64 error: ";
inline constexpr std::string_view kJson = "JSON error: ";
inline constexpr std::string_view kInvalidToken = "InvalidToken";
inline constexpr std::string_view kInvalidAlgorithm = "InvalidAlgorithm";
inline constexpr std::string_view kInvalidSignature = "InvalidSignature";
inline constexpr std::string_view kMissingClaim = "Missing required claim: ";
inline constexpr std::string_view kExpired = "ExpiredSignature";
inline constexpr std::string_view kImmature = "ImmatureSignature";
inline constexpr std::string_view kInvalidAudience = "InvalidAudience";
}  // namespace jwt_text

// Leeway of the expiry and not-before tests, in seconds.
inline constexpr std::uint64_t kJwtLeewaySecs = 60;

// base64url (RFC 4648 section 5) without "=".
std::string base64url_encode(std::string_view bytes);
// Strict: "=", bytes outside the alphabet, a length that leaves one symbol in
// the last group and non-zero bits after the last whole byte are refused,
// with the decoder's text ("Invalid byte 61, offset 36.").
std::expected<std::string, ErrorText> base64url_decode(std::string_view text);

// The registered claims of a payload as a lenient reading finds them: each
// one present with a usable value (a number from 0 to 2^64 - 1, a fraction
// rounded, for the times; a string, or for `aud` a string or an array of
// strings). Any other value counts as absent.
struct JwtRegisteredClaims {
  std::optional<std::uint64_t> exp;
  std::optional<std::uint64_t> nbf;
  std::optional<std::uint64_t> iat;
  std::optional<std::string> sub;
  bool has_aud = false;
};

// The registered claims of a token's payload, read without checking its
// signature or anything else: nothing when the payload part does not decode
// to a JSON object.
std::optional<JwtRegisteredClaims> peek_token_claims(std::string_view token);

// Issues and validates tokens under one secret. Immutable; copies share the
// key. The secret itself is not kept, only the keyed HMAC state.
class QELMJWTManager {
 public:
  // The key is the secret's UTF-8 bytes, unaltered. An empty secret is
  // refused: InvalidInput "JWT secret must not be empty". `clock` is for
  // tests; by default the system clock is read.
  static QELMResult<QELMJWTManager> create(std::string_view secret, std::uint64_t expiry_secs,
                                           std::shared_ptr<const QELMAuthClock> clock = nullptr);

  // A token for `user_id` with iat = now and exp = now + expiry_secs (at most
  // 2^64 - 1). Fails with "System time error: ..." for a clock before the
  // epoch and "JWT encoding failed: ..." for a text that is not UTF-8.
  QELMResult<std::string> generate_token(std::string_view user_id, std::span<const std::string> roles,
                                         std::span<const std::string> permissions) const;

  // The claims of a token signed with this secret: HS256 only, signature
  // compared in constant time before the payload is read, the claims read
  // strictly, exp required and refused when earlier than now - 60, nbf
  // refused when later than now + 60, any audience refused. Every failure is
  // Other "JWT decoding failed: <reason>".
  QELMResult<QELMJWTClaims> validate_token(std::string_view token) const;

  std::uint64_t expiry_secs() const { return expiry_secs_; }

 private:
  struct Key;
  QELMJWTManager(std::shared_ptr<const Key> key, std::uint64_t expiry_secs, std::shared_ptr<const QELMAuthClock> clock);
  QELMResult<std::string> signature_part(std::string_view message) const;

  std::shared_ptr<const Key> key_;
  std::uint64_t expiry_secs_;
  std::shared_ptr<const QELMAuthClock> clock_;
};

}  // namespace qelm
