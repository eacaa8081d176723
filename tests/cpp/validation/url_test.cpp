#include "validation/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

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

// A name's verdict depends on the set of its labels (each label's own
// faults; the bidi rule broken anywhere in a name that holds a right-to-left
// label anywhere): a name of many labels, converted in groups, gives the
// verdict of its distinct labels converted at once.
TEST(AbsoluteUrl, ManyLabelsJudgedAsTheirSet) {
  const std::vector<std::string> pool = {
      "a",        "0a",     "xn--4db", "\u05D0", "\u05D0\u05D1", "1\u05D0", "\u05D0a",       "\u0627\u0661",
      "a\u200Db", "\u00E9", "\u00DF",  "xn--a",  "\u0661\u0662", "b-",      "\u05D0-\u05D1", "\u0627b"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> chosen;
    for (const auto& label : pool) {
      if (rng() % 4 == 0) chosen.push_back(label);
    }
    if (chosen.empty()) chosen.push_back(pool[rng() % pool.size()]);
    std::string few, many;
    for (const auto& label : chosen) few += label + ".";
    for (std::size_t i = 0; i < 40 + rng() % 60; ++i) {
      many += (i < chosen.size() ? chosen[i] : chosen[rng() % chosen.size()]) + ".";
    }
    EXPECT_EQ(is_absolute_url("http://" + many + "z/"), is_absolute_url("http://" + few + "z/")) << few;
  }
}

// Linear in the name: four times the labels cost about four times as much
// (ICU given the name whole costs its length for each label it rewrites).
TEST(AbsoluteUrl, ManyNonAsciiLabelsCostLinearTime) {
  const auto cost = [](std::size_t labels) {
    std::string url = "http://";
    for (std::size_t i = 0; i < labels; ++i) url += "\u00E9t\u00E9.";
    url += "z/";
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(is_absolute_url(url));
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    return best;
  };
  const auto small = cost(20'000), large = cost(80'000);
  EXPECT_LT(large, small * 8) << std::chrono::duration<double>(small).count() << " s against "
                              << std::chrono::duration<double>(large).count() << " s";
}

}  // namespace
}  // namespace qelm::validation
