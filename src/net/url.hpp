#pragma once
// URLs of the network clients (redis://, rediss://, unix://, amqp(s)://,
// postgresql://, mysql://, http(s)://): parsed into decoded parts, and built
// from parts with every component percent-encoded.
//
//   auto url = parse_url("postgresql://app:p%40ss@db.local:5432/orders?sslmode=require");
//   if (!url) return fail(QELMError::other("Database URL: " + url.error().message));
//   url->password  // "p@ss"      url->port_or(5432)  url->query_value("sslmode")
//
//   UrlBuilder("amqp").user("guest").password("a/b:c").host("::1").port(5672).segment("/").str()
//   // "amqp://guest:a%2Fb%3Ac@[::1]:5672/%2F"
//
// Error messages name the faulty part and never quote the text of the URL.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_text.hpp"

namespace qelm {

struct UrlQueryParam {
  std::string name;
  std::string value;  // empty for a parameter without "="
  bool operator==(const UrlQueryParam&) const = default;
};

// A URL's parts, percent-decoded. The text it was read from is not kept.
struct Url {
  std::string scheme;          // lower case
  bool has_authority = false;  // "//" follows the scheme
  std::string user;
  std::optional<std::string> password;  // absent when the user info has no ":"
  std::string host;                     // an IPv6 address without its brackets
  bool host_is_ipv6 = false;
  std::optional<std::uint16_t> port;  // 1 to 65535; absent when not written (or written empty)
  std::string path;                   // "/" separated as written; "%2F" in a segment decodes to "/" too
  std::vector<std::string> segments;  // the path's segments, each decoded on its own
  std::vector<UrlQueryParam> query;   // in written order; "+" stays "+"
  std::optional<std::string> fragment;

  // The host as it stands in a URL: an IPv6 address in brackets.
  std::string host_in_url() const;
  std::uint16_t port_or(std::uint16_t fallback) const { return port.value_or(fallback); }
  // The value of the first parameter with this name.
  std::optional<std::string_view> query_value(std::string_view name) const;
  // The URL written back, every component encoded (password included).
  std::string str() const;
  bool operator==(const Url&) const = default;
};

enum class UrlPart { Scheme, User, Password, Host, Port, Path, Query, Fragment };

struct UrlError {
  UrlPart part;
  ErrorText message;  // e.g. "invalid percent-encoding in the password"
};

// Reads an absolute URL (scheme ":" ...). In the user info a raw "@" before
// the last one is taken as part of the password, as browsers read it.
std::expected<Url, UrlError> parse_url(std::string_view text);

// Where the user information of `url`'s authority stands as written:
// `begin` just past "://", `at` the "@" that ends it (the authority's last);
// none when it has none.
struct UserInfoSpan {
  std::size_t begin, at;
};
std::optional<UserInfoSpan> find_user_info(std::string_view url);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~".
std::string percent_encode(std::string_view text);

// Writes a URL from decoded parts; each part is encoded where it needs it.
class UrlBuilder {
 public:
  explicit UrlBuilder(std::string_view scheme);
  UrlBuilder& user(std::string_view user);
  UrlBuilder& password(std::string_view password);
  // An IPv6 address is put in brackets; an empty host still writes "//".
  UrlBuilder& host(std::string_view host);
  UrlBuilder& port(std::uint16_t port);
  // A whole path: "/" separates segments, everything else is encoded.
  UrlBuilder& path(std::string_view path);
  // One more segment after "/", with "/" in it encoded.
  UrlBuilder& segment(std::string_view segment);
  UrlBuilder& query(std::string_view name, std::string_view value);
  UrlBuilder& fragment(std::string_view fragment);
  std::string str() const;

 private:
  std::string scheme_;
  std::optional<std::string> user_, password_, host_, fragment_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // encoded
  std::vector<UrlQueryParam> query_;
};

}  // namespace qelm
