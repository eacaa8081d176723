#include "net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/src.hpp>  // Boost.URL's definitions, compiled here once
#include <boost/url/url_view.hpp>

#include "core/number_text.hpp"

namespace qelm {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kBadScheme = "missing or invalid scheme (expected scheme://...)";
constexpr std::string_view kBadIpv6Host = "invalid IPv6 host";
constexpr std::string_view kBadHost = "invalid host";
constexpr std::string_view kBadPort = "invalid port";

Words part_name(UrlPart part) {
  switch (part) {
    case UrlPart::Scheme:
      return "scheme";
    case UrlPart::User:
      return "user name";
    case UrlPart::Password:
      return "password";
    case UrlPart::Host:
      return "host";
    case UrlPart::Port:
      return "port";
    case UrlPart::Path:
      return "path";
    case UrlPart::Query:
      return "query";
    case UrlPart::Fragment:
      return "fragment";
  }
  return "URL";
}

UrlError error(UrlPart part, ErrorText message) { return UrlError{part, std::move(message)}; }

UrlError bad_percent(UrlPart part) {
  return error(part, "invalid percent-encoding in the " + ErrorText(part_name(part)));
}

UrlError bad_character(UrlPart part) { return error(part, "invalid character in the " + ErrorText(part_name(part))); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks one component against the characters it may hold raw; the error,
// if any, names the component and never its text.
template <class CharSet>
std::optional<UrlError> check(std::string_view s, const CharSet& allowed, UrlPart part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return bad_percent(part);
      i += 2;
    } else if (!allowed(s[i])) {
      return bad_character(part);
    }
  }
  return std::nullopt;
}

bool valid_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Names the first faulty part of a text that Boost.URL refused.
UrlError diagnose(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || !valid_scheme(s.substr(0, colon))) return error(UrlPart::Scheme, kBadScheme);
  std::string_view rest = s.substr(colon + 1);
  constexpr auto userinfo_chars = urls::unreserved_chars + urls::sub_delim_chars;
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    std::string_view authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const std::size_t sep = userinfo.find(':');
      if (auto e = check(userinfo.substr(0, sep), userinfo_chars, UrlPart::User)) return *e;
      if (sep != std::string_view::npos)
        if (auto e = check(userinfo.substr(sep + 1), userinfo_chars + ':', UrlPart::Password)) return *e;
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return error(UrlPart::Host, kBadIpv6Host);
      if (!urls::parse_authority(authority.substr(0, close + 1))) return error(UrlPart::Host, kBadIpv6Host);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) return error(UrlPart::Host, kBadHost);
      if (!after.empty()) port = after.substr(1);
    } else {
      const std::size_t c = authority.rfind(':');
      if (auto e = check(authority.substr(0, c), userinfo_chars, UrlPart::Host)) return *e;
      if (c != std::string_view::npos) port = authority.substr(c + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return error(UrlPart::Port, kBadPort);
  }
  const std::size_t fragment_at = rest.find('#');
  const std::size_t query_at = rest.substr(0, fragment_at).find('?');
  if (auto e = check(rest.substr(0, std::min(query_at, fragment_at)), urls::pchars + '/', UrlPart::Path)) return *e;
  if (query_at != std::string_view::npos) {
    const std::string_view query = rest.substr(query_at + 1, fragment_at - std::min(fragment_at, query_at + 1));
    if (auto e = check(query, urls::pchars + '/' + '?', UrlPart::Query)) return *e;
  }
  if (fragment_at != std::string_view::npos)
    if (auto e = check(rest.substr(fragment_at + 1), urls::pchars + '/' + '?', UrlPart::Fragment)) return *e;
  return bad_character(UrlPart::Path);
}

// A raw "@" inside the user info (before the authority's last "@") becomes
// "%40", so that such a password still reads as intended.
std::string escape_inner_at_signs(std::string_view s) {
  std::string out(s);
  const std::size_t start = out.find("://");
  if (start == std::string::npos) return out;
  const std::size_t begin = start + 3;
  const std::size_t end = std::min(out.find_first_of("/?#", begin), out.size());
  const std::size_t last_at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (last_at == std::string::npos || last_at < begin) return out;
  for (std::size_t i = last_at; i-- > begin;)
    if (out[i] == '@') out.replace(i, 1, "%40");
  return out;
}

std::optional<UrlError> refuse_nul(std::string_view decoded, UrlPart part) {
  if (decoded.find('\0') == std::string_view::npos) return std::nullopt;
  return error(part, "NUL byte in the " + ErrorText(part_name(part)));
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode_keeping(std::string_view text, char keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep && c == static_cast<unsigned char>(keep))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return encode_keeping(text, '\0'); }

std::optional<UserInfoSpan> find_user_info(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto begin = scheme_end + 3;
  const auto end = url.find_first_of("/?#", begin);
  const auto at = url.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserInfoSpan{begin, begin + at};
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
  const std::string s = escape_inner_at_signs(text);
  auto parsed = urls::parse_uri(s);
  // Boost.URL 1.81 reads "//h:x" as host "h", an empty port and the path
  // "x": a path after an authority must begin with "/".
  if (!parsed || (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path()[0] != '/'))
    return std::unexpected(diagnose(s));
  const urls::url_view& v = *parsed;

  Url url;
  url.scheme = std::string(v.scheme());
  for (char& c : url.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  url.has_authority = v.has_authority();
  url.user = v.user();
  if (v.has_password()) url.password = v.password();
  url.host_is_ipv6 = v.host_type() == urls::host_type::ipv6;
  if (v.host_type() == urls::host_type::ipvfuture) return std::unexpected(error(UrlPart::Host, kBadIpv6Host));
  url.host = v.host_address();
  if (v.has_port() && !v.port().empty()) {
    const auto port = parse_u64_text(v.port());
    if (!port || *port == 0 || *port > 65535) return std::unexpected(error(UrlPart::Port, kBadPort));
    url.port = static_cast<std::uint16_t>(*port);
  }
  url.path = v.path();
  for (auto segment : v.segments()) url.segments.push_back(segment);
  for (auto param : v.params(urls::encoding_opts(false))) url.query.push_back({param.key, param.value});
  if (v.has_fragment()) url.fragment = v.fragment();

  const std::pair<std::string_view, UrlPart> decoded[] = {
      {url.user, UrlPart::User}, {url.host, UrlPart::Host}, {url.path, UrlPart::Path}};
  for (const auto& [value, part] : decoded)
    if (auto e = refuse_nul(value, part)) return std::unexpected(std::move(*e));
  if (url.password)
    if (auto e = refuse_nul(*url.password, UrlPart::Password)) return std::unexpected(std::move(*e));
  if (url.fragment)
    if (auto e = refuse_nul(*url.fragment, UrlPart::Fragment)) return std::unexpected(std::move(*e));
  for (const auto& q : url.query)
    if (auto e = refuse_nul(q.name + q.value, UrlPart::Query)) return std::unexpected(std::move(*e));
  return url;
}

std::string Url::host_in_url() const { return host_is_ipv6 ? "[" + host + "]" : host; }

std::optional<std::string_view> Url::query_value(std::string_view name) const {
  for (const auto& q : query)
    if (q.name == name) return q.value;
  return std::nullopt;
}

std::string Url::str() const {
  UrlBuilder b(scheme);
  if (has_authority) {
    if (!user.empty() || password) b.user(user);
    if (password) b.password(*password);
    b.host(host);
    if (port) b.port(*port);
  }
  if (path.starts_with('/') && !segments.empty())
    for (const auto& s : segments) b.segment(s);  // keeps a "/" inside a segment encoded
  else
    b.path(path);
  for (const auto& q : query) b.query(q.name, q.value);
  if (fragment) b.fragment(*fragment);
  return b.str();
}

UrlBuilder::UrlBuilder(std::string_view scheme) : scheme_(scheme) {}

UrlBuilder& UrlBuilder::user(std::string_view user) {
  user_ = std::string(user);
  return *this;
}
UrlBuilder& UrlBuilder::password(std::string_view password) {
  password_ = std::string(password);
  return *this;
}
UrlBuilder& UrlBuilder::host(std::string_view host) {
  host_ = std::string(host);
  return *this;
}
UrlBuilder& UrlBuilder::port(std::uint16_t port) {
  port_ = port;
  return *this;
}
UrlBuilder& UrlBuilder::path(std::string_view path) {
  path_ = encode_keeping(path, '/');
  return *this;
}
UrlBuilder& UrlBuilder::segment(std::string_view segment) {
  path_ += '/';
  path_ += percent_encode(segment);
  return *this;
}
UrlBuilder& UrlBuilder::query(std::string_view name, std::string_view value) {
  query_.push_back({std::string(name), std::string(value)});
  return *this;
}
UrlBuilder& UrlBuilder::fragment(std::string_view fragment) {
  fragment_ = std::string(fragment);
  return *this;
}

std::string UrlBuilder::str() const {
  std::string out = scheme_ + ":";
  const bool authority = host_ || user_ || password_ || port_;
  if (authority) {
    out += "//";
    if (user_ || password_) {
      out += percent_encode(user_.value_or(""));
      if (password_) out += ":" + percent_encode(*password_);
      out += "@";
    }
    const std::string& host = host_.value_or("");
    out += host.find(':') != std::string::npos ? "[" + host + "]" : percent_encode(host);
    if (port_) out += ":" + std::to_string(*port_);
    // A path after an authority begins with "/".
    if (!path_.empty() && path_[0] != '/') out += '/';
  }
  out += path_;
  for (std::size_t i = 0; i < query_.size(); ++i)
    out += (i == 0 ? "?" : "&") + percent_encode(query_[i].name) + "=" + percent_encode(query_[i].value);
  if (fragment_) out += "#" + percent_encode(*fragment_);
  return out;
}

}  // namespace qelm
