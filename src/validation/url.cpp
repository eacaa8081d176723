/*
 * Decides whether a text is an absolute URL by reading it from the scheme on and failing at the
 * first part that cannot parse. The scheme picks the route: "file" may name a host but no port,
 * the web schemes and ftp need a host, and other schemes have an authority only after "//". A host
 * in brackets goes to the IPv6 parser and one of a non-special scheme to a character check; the
 * rest are percent-decoded, checked as UTF-8, converted to ASCII and, if they end in a number,
 * must be IPv4. The helpers pass views into strings their callers hold, so those strings must
 * outlive the calls.
 */
#include "validation/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace qelm::validation {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a character that is no hex digit, so callers test the sign before they use the
// value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters refused in the host of a non-special scheme. "%" is not among them, since such a
// host is never percent-decoded.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// The stricter set for special schemes, applied after decoding and IDNA mapping: a "%" still there
// was not part of a valid escape, or came from one such as "%25".
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// The result is never empty: "" gives one empty part and "a." gives "a" and "", so callers may use
// back() unchecked. The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    // With no dot left, dot is npos and the count stays larger than the text, so substr takes all
    // that remains.
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal; saturates far above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // Only a text empty from the start is refused: a bare "0x" loses its prefix below, skips the
  // loop and counts as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone "0" does not come here and is read as decimal; "010" is 8, and "08" fails on its
    // second digit.
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Growth stops once the value reaches 2^40, which leaves it below 2^44: no overflow however
    // many digits follow, yet above every limit parses_as_ipv4 tests. Later digits are still
    // checked against the radix.
    if (value < (std::uint64_t{1} << 40)) value = value * static_cast<std::uint64_t>(radix) + static_cast<unsigned>(d);
  }
  return value;
}

// Tells whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." counts
// as ending in a number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where ipv4_number refuses them: "a.09" ends in a number, and the
  // host then fails as IPv4 instead of passing as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave.
bool parses_as_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return false;
    if (i + 1 < parts.size()) {
      if (*n > 255) return false;
    } else if (*n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) {
      return false;
    }
  }
  return true;
}

// Takes the text between the brackets. piece counts the 16-bit pieces passed, and compress stays
// -1 until a "::" is met.
bool parses_as_ipv6(std::string_view in) {
  std::array<std::uint32_t, 8> address{};
  int piece = 0, compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) { return i < n ? in[i] : '\0'; };
  const auto eof = [&] { return p >= n; };
  if (at(p) == ':' && !eof()) {
    if (at(p + 1) != ':' || p + 1 >= n) return false;
    p += 2;
    // The gap itself counts as a piece, so at most seven more can be written beside "::".
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return false;
    if (in[p] == ':') {
      // A second "::" would leave the length of each gap open, so it is refused.
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && !eof() && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (!eof() && in[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return false;
      // The digits just read as hexadecimal are the first IPv4 number: step back and read them
      // again as decimal.
      p -= static_cast<std::size_t>(length);
      // The address needs two pieces, so it may start at piece 6 at the latest; this also keeps
      // the index into the array below 8.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (!eof()) {
        int octet = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (eof() || !is_digit(in[p])) return false;
        while (!eof() && is_digit(in[p])) {
          const int d = in[p] - '0';
          if (octet == -1)
            octet = d;
          else if (octet == 0)
            return false;
          else
            octet = octet * 10 + d;
          if (octet > 255) return false;
          ++p;
        }
        address[piece] = address[piece] * 0x100 + static_cast<std::uint32_t>(octet);
        ++numbers_seen;
        // Two numbers fill one piece, so piece moves on after the second and the fourth.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (!eof() && in[p] == ':') {
      ++p;
      // A single colon at the end is refused: "1:" fails, while in "1::" the second colon is still
      // to be read and opens the gap.
      if (eof()) return false;
    } else if (!eof()) {
      return false;
    }
    address[piece++] = value;
  }
  // Without a gap all eight pieces must be written; with one, any smaller count will do.
  return compress != -1 || piece == 8;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, which later refuses the host
    // (is_forbidden_domain).
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// UTS #46 processing as the URL Standard asks: nontransitional, bidi and
// joiner checks on, hyphen checks, STD3 rules and DNS lengths off.
const UIDNA* uts46() {
  // Opened once, on first use, and kept for the life of the process; a failed opening is kept too,
  // and every name that needs ICU then fails.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One run of ICU's name conversion: the ASCII name and the errors it found.
std::optional<std::pair<std::string, std::uint32_t>> icu_to_ascii(std::string_view name) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  // A first guess at the size. If it is too small, ICU reports the length it needs and the second
  // attempt uses that.
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<std::int32_t>(name.size()), out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // Faults in the name are in info.errors, not in status, so a result can come back with errors
    // set; the caller decides which of them count.
    return std::pair{std::move(out), info.errors};
  }
  return std::nullopt;
}

// ICU's conversion of a name costs the name's length for each label it
// rewrites: a name of more labels goes in groups of this many.
constexpr std::size_t kIdnaGroupLabels = 32;

// The labels of a name, split where UTS #46 splits them (".", U+3002,
// U+FF0E, U+FF61).
std::vector<std::string_view> idna_labels(std::string_view name) {
  // The labels are views into name. The three-byte separators start with a lead byte, so in valid
  // UTF-8 they cannot match in the middle of a character.
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t separator = name[i] == '.' ? 1 : 0;
    for (const std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
      if (name.substr(i, 3) == dot) separator = 3;
    }
    if (separator == 0) {
      ++i;
      continue;
    }
    labels.push_back(name.substr(start, i - start));
    i += separator;
    start = i;
  }
  labels.push_back(name.substr(start));
  return labels;
}

// The name converted group by group, as one run would convert it whole. The
// bidi rule is the name's: a label that breaks it is an error only in a name
// that holds a right-to-left label anywhere. A group followed by the label
// "0a" (which breaks it, being left-to-right) errs when the group holds a
// right-to-left label; followed by "\u05D0" (which keeps it, and is
// right-to-left) when a label of the group breaks it.
std::optional<std::pair<std::string, std::uint32_t>> icu_to_ascii_by_groups(std::string_view name) {
  const std::vector<std::string_view> labels = idna_labels(name);
  // A name that fits in one group needs no probing: ICU sees all its labels at once.
  if (labels.size() <= kIdnaGroupLabels) return icu_to_ascii(name);
  std::pair<std::string, std::uint32_t> whole{{}, 0};
  bool right_to_left = false, breaks_bidi = false;
  std::string group;
  for (std::size_t first = 0; first < labels.size(); first += kIdnaGroupLabels) {
    group.clear();
    for (std::size_t i = first; i < std::min(labels.size(), first + kIdnaGroupLabels); ++i) {
      if (i != first) group += '.';
      group += labels[i];
    }
    auto converted = icu_to_ascii(group);
    if (!converted) return std::nullopt;
    if (first != 0) whole.first += '.';
    whole.first += converted->first;
    whole.second |= converted->second & ~UIDNA_ERROR_BIDI;
    // The group holds both a right-to-left label and one that breaks the rule, which settles the
    // matter for the whole name, so the probes are skipped.
    if ((converted->second & UIDNA_ERROR_BIDI) != 0) {
      whole.second |= UIDNA_ERROR_BIDI;
      continue;
    }
    const auto with_ltr = icu_to_ascii(group + ".0a");
    const auto with_rtl = icu_to_ascii(group + ".\xD7\x90");
    if (!with_ltr || !with_rtl) return std::nullopt;
    right_to_left = right_to_left || (with_ltr->second & UIDNA_ERROR_BIDI) != 0;
    breaks_bidi = breaks_bidi || (with_rtl->second & UIDNA_ERROR_BIDI) != 0;
  }
  // The two findings may come from different groups. With "0a" among the first 32 labels and a
  // Hebrew label as the 33rd, neither group errs alone, but the first sets breaks_bidi and the
  // second right_to_left.
  if (right_to_left && breaks_bidi) whole.second |= UIDNA_ERROR_BIDI;
  return whole;
}

// Plain ASCII names are only lowercased. A label starting with "xn--" in either case sends the
// name to ICU, because its Punycode has to be checked.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (const char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    for (const std::string_view label : split_dots(domain)) {
      if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-')
        plain = false;
    }
  }
  std::string out;
  if (plain) {
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) out[i] = ascii_lower(domain[i]);
  } else {
    auto converted = icu_to_ascii_by_groups(domain);
    if (!converted || (converted->second & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out = std::move(converted->first);
  }
  // Mapping can leave nothing, as for a name made only of soft hyphens.
  if (out.empty()) return std::nullopt;
  for (const char c : out) {
    // Checked on the converted name, since mapping can produce such characters: a full-width "%"
    // becomes a plain one.
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

// An empty input passes for a non-special scheme and fails for a special one, in domain_to_ascii.
bool parses_as_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    return parses_as_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (const char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  const std::string decoded = percent_decode(input);
  if (!is_valid_utf8(decoded)) return false;  // its U+FFFD would be refused below
  const auto ascii = domain_to_ascii(decoded);
  if (!ascii) return false;
  return !ends_in_number(*ascii) || parses_as_ipv4(*ascii);
}

// From after "//" (or the special scheme's slashes) to the end of the port.
bool parses_as_authority(std::string_view rest, bool special) {
  const std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
  std::string_view host_port = authority;
  // The last "@" ends the user information, so "a@b@host" names the host "host". After an "@" the
  // host may not be empty, whatever the scheme.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return false;
  }
  bool in_brackets = false;
  std::size_t colon = 0;
  for (; colon < host_port.size(); ++colon) {
    const char c = host_port[colon];
    // Colons within brackets belong to an IPv6 address: in "[::1]:80" only the last one starts the
    // port.
    if (c == ':' && !in_brackets) break;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  const std::string_view host = host_port.substr(0, colon);
  if (colon == host_port.size()) {
    if (special && host.empty()) return false;
    return parses_as_host(host, special);
  }
  // A port needs a host under every scheme, though a non-special URL without a port may have an
  // empty one.
  if (host.empty() || !parses_as_host(host, special)) return false;
  std::uint32_t port = 0;
  for (const char c : host_port.substr(colon + 1)) {
    if (!is_digit(c)) return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so port cannot overflow. Leading zeros pass, and so does an empty
    // port, as in "host:".
    if (port > 65535) return false;
  }
  return true;
}

bool parses_after_file_scheme(std::string_view rest) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return true;  // a path
  const std::string_view after = rest.substr(2);
  const std::string_view host = after.substr(0, after.find_first_of("/\\?#"));
  if (host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) return true;  // a drive letter
  return host.empty() || parses_as_host(host, true);
}

}  // namespace

// Only the scheme and the authority can make the parse fail; path, query and fragment are not
// looked at.
bool is_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in.push_back(raw[i]);
  }
  if (in.empty() || !is_alpha(in[0])) return false;
  std::size_t p = 1;
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) ++p;
  // Whatever stands before the first colon is the scheme if its characters allow it, so
  // "localhost:8080" passes as scheme "localhost" with a path.
  if (p == in.size() || in[p] != ':') return false;
  std::string scheme(in, 0, p);
  for (char& c : scheme) c = ascii_lower(c);
  const std::string_view rest = std::string_view(in).substr(p + 1);
  if (scheme == "file") return parses_after_file_scheme(rest);
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    const std::size_t start = rest.find_first_not_of("/\\");
    return parses_as_authority(start == std::string_view::npos ? std::string_view() : rest.substr(start), true);
  }
  if (rest.starts_with("//")) return parses_as_authority(rest.substr(2), false);
  return true;  // a path or an opaque path
}

}  // namespace qelm::validation
