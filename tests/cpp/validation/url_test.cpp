#include "validation/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qelm::validation {
namespace {

TEST(AbsoluteUrl, Table) {
  const struct {
    std::string text;
    bool valid;
  } rows[] = {
      {"http://example.com:8080/a/b?q=1#f", true},
      {"mailto:someone@example.com", true},
      {"mailto:", true},
      {"urn:isbn:0451450523", true},
      {"urn:", true},
      {"HTTP://EXAMPLE.COM", true},
      {"http://b\u00fccher.de/", true},  // IDNA
      {"  http://example.com/  ", true},
      {"\thttp://exa\nmple.com", true},  // tabs and newlines are removed
      {"http:example.com", true},        // special schemes need no slashes
      {"https://user:p%40ss@host/", true},
      {"http://[::1]/", true},
      {"http://[2001:db8::1]:443/", true},
      {"http://[::ffff:1.2.3.4]/", true},
      {"http://0x7f.1/", true},  // IPv4 in hexadecimal and short form
      {"http://4294967295/", true},
      {"http://a:/", true},  // an empty port
      {"http://a:65535", true},
      {"foo://", true},  // a non-special scheme may have an empty host
      {"foo://h%ost:1/x", true},
      {"file:///etc/hosts", true},
      {"file://C:/x", true},
      {"blob:https://a/b", true},
      {"example.com", false},
      {"/path", false},
      {"", false},
      {"1http://a", false},
      {"http://", false},
      {"http:///", false},
      {"http://user@/", false},
      {"http://[::1", false},
      {"http://[::1]x/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://[::1::2]/", false},
      {"http://[::1.2.3.256]/", false},
      {"http://1.2.3.256", false},
      {"http://4294967296/", false},
      {"http://1.2.3.4.5/", false},
      {"http://0x100.1.1.1/", false},
      {"http://a:65536", false},
      {"http://a:8x/", false},
      {"http://:80/", false},
      {"http://a b.com", false},
      {"http://a%20b.com", false},  // decoded before the host checks
      {"http://a<b/", false},
      {"http://xn--a.com/", false},     // invalid Punycode
      {"http://\xef\xbf\xbd/", false},  // U+FFFD is not allowed in a domain
      {"foo://a b/", false},
      {"foo://:1/", false},
      {"file://a:b/", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_absolute_url(r.text), r.valid) << "'" << r.text << "'";
}

}  // namespace
}  // namespace qelm::validation
