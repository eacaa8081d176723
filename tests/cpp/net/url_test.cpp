// URLs: the decoded parts of each kind the clients read, the faults named
// without quoting the text, and builder output that reads back unchanged.
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <utility>

namespace qelm {
namespace {

using Query = std::vector<UrlQueryParam>;

struct Parsed {
  std::string scheme, user;
  std::optional<std::string> password;
  std::string host;
  bool ipv6;
  std::optional<std::uint16_t> port;
  std::string path;
  std::vector<std::string> segments;
  Query query;
};

TEST(UrlParse, DecodesThePartsOfEveryKind) {
  const struct {
    const char* text;
    Parsed want;
  } rows[] = {
      {"redis://127.0.0.1:6379/0", {"redis", "", {}, "127.0.0.1", false, 6379, "/0", {"0"}, {}}},
      {"redis://:p%40ss%3Aw%2Frd@localhost/2", {"redis", "", "p@ss:w/rd", "localhost", false, {}, "/2", {"2"}, {}}},
      {"REDISS://User:pw@Cache.test:6380", {"rediss", "User", "pw", "Cache.test", false, 6380, "", {}, {}}},
      {"redis://u:p@ss@h:1", {"redis", "u", "p@ss", "h", false, 1, "", {}, {}}},  // raw "@" before the last
      {"redis://u@h:/", {"redis", "u", {}, "h", false, {}, "/", {}, {}}},         // empty port: none
      {"redis://[::1]:6379", {"redis", "", {}, "::1", true, 6379, "", {}, {}}},
      {"redis://[2001:db8::7]/1", {"redis", "", {}, "2001:db8::7", true, {}, "/1", {"1"}, {}}},
      {"unix:///tmp/redis.sock?db=3",
       {"unix", "", {}, "", false, {}, "/tmp/redis.sock", {"tmp", "redis.sock"}, Query{{"db", "3"}}}},
      {"amqp://guest:guest@127.0.0.1:5672/%2F", {"amqp", "guest", "guest", "127.0.0.1", false, 5672, "//", {"/"}, {}}},
      {"amqps://u:p@broker/vhost?heartbeat=30",
       {"amqps", "u", "p", "broker", false, {}, "/vhost", {"vhost"}, Query{{"heartbeat", "30"}}}},
      {"postgresql://app:s%20cret@db:5432/orders?sslmode=require&application_name=a%26b",
       {"postgresql",
        "app",
        "s cret",
        "db",
        false,
        5432,
        "/orders",
        {"orders"},
        Query{{"sslmode", "require"}, {"application_name", "a&b"}}}},
      {"postgresql:///db?host=/var/run/postgresql",
       {"postgresql", "", {}, "", false, {}, "/db", {"db"}, Query{{"host", "/var/run/postgresql"}}}},
      {"mysql://root@127.0.0.1:3306/test", {"mysql", "root", {}, "127.0.0.1", false, 3306, "/test", {"test"}, {}}},
      {"http://example.test/a%20b/c?q=1+2&flag",
       {"http", "", {}, "example.test", false, {}, "/a b/c", {"a b", "c"}, Query{{"q", "1+2"}, {"flag", ""}}}},
      {"https://h:8443", {"https", "", {}, "h", false, 8443, "", {}, {}}},
  };
  for (const auto& r : rows) {
    auto url = parse_url(r.text);
    ASSERT_TRUE(url) << r.text << ": " << url.error().message;
    const Parsed got{url->scheme, url->user, url->password, url->host, url->host_is_ipv6,
                     url->port,   url->path, url->segments, url->query};
    EXPECT_EQ(got.scheme, r.want.scheme) << r.text;
    EXPECT_EQ(got.user, r.want.user) << r.text;
    EXPECT_EQ(got.password, r.want.password) << r.text;
    EXPECT_EQ(got.host, r.want.host) << r.text;
    EXPECT_EQ(got.ipv6, r.want.ipv6) << r.text;
    EXPECT_EQ(got.port, r.want.port) << r.text;
    EXPECT_EQ(got.path, r.want.path) << r.text;
    EXPECT_EQ(got.segments, r.want.segments) << r.text;
    EXPECT_EQ(got.query, r.want.query) << r.text;
    // Written back and read again, nothing changes.
    auto again = parse_url(url->str());
    ASSERT_TRUE(again) << r.text;
    EXPECT_EQ(*again, *url) << r.text << " -> " << url->str();
  }
  auto v6 = parse_url("http://[::1]:80/x#top").value();
  EXPECT_EQ(v6.host_in_url(), "[::1]");
  EXPECT_EQ(v6.fragment, "top");
  EXPECT_EQ(v6.port_or(1), 80);
  EXPECT_EQ(parse_url("http://h").value().port_or(8080), 8080);
  auto pg = parse_url("postgresql://h/db?a=1&a=2").value();
  EXPECT_EQ(pg.query_value("a"), "1");
  EXPECT_EQ(pg.query_value("b"), std::nullopt);
}

TEST(UrlParse, FaultsNameThePartAndNeverQuoteTheText) {
  const struct {
    const char* text;
    UrlPart part;
    const char* message;
  } rows[] = {
      {"not a url s3cret", UrlPart::Scheme, "missing or invalid scheme (expected scheme://...)"},
      {"1redis://u:s3cret@h", UrlPart::Scheme, "missing or invalid scheme (expected scheme://...)"},
      {"redis://u%zz:s3cret@h", UrlPart::User, "invalid percent-encoding in the user name"},
      {"redis://u:s3cr%zzet@h", UrlPart::Password, "invalid percent-encoding in the password"},
      {"redis://u:s3cret%4@h", UrlPart::Password, "invalid percent-encoding in the password"},
      {"redis://u:s3cr et@h", UrlPart::Password, "invalid character in the password"},
      {"redis://u:s3cr[et@h", UrlPart::Password, "invalid character in the password"},
      {"redis://u:s3cr%00et@h", UrlPart::Password, "NUL byte in the password"},
      {"redis://u:s3cret@h:port", UrlPart::Port, "invalid port"},
      {"redis://u:s3cret@h:0", UrlPart::Port, "invalid port"},
      {"redis://u:s3cret@h:65536", UrlPart::Port, "invalid port"},
      {"redis://u:s3cret@[::1", UrlPart::Host, "invalid IPv6 host"},
      {"redis://u:s3cret@[zz::1]:1", UrlPart::Host, "invalid IPv6 host"},
      {"redis://u:s3cret@[v1.x]", UrlPart::Host, "invalid IPv6 host"},
      {"redis://u:s3cret@[::1]x", UrlPart::Host, "invalid host"},
      {"redis://u:s3cret@ho st", UrlPart::Host, "invalid character in the host"},
      {"redis://u:s3cret@h%00x", UrlPart::Host, "NUL byte in the host"},
      {"http://u:s3cret@h/a%zz", UrlPart::Path, "invalid percent-encoding in the path"},
      {"http://u:s3cret@h/a b", UrlPart::Path, "invalid character in the path"},
      {"http://u:s3cret@h/?q=%z", UrlPart::Query, "invalid percent-encoding in the query"},
      {"http://u:s3cret@h/#a%", UrlPart::Fragment, "invalid percent-encoding in the fragment"},
  };
  for (const auto& r : rows) {
    auto url = parse_url(r.text);
    ASSERT_FALSE(url) << r.text;
    EXPECT_EQ(url.error().part, r.part) << r.text;
    EXPECT_EQ(url.error().message.view(), r.message) << r.text;
    EXPECT_EQ(url.error().message.view().find("s3c"), std::string::npos) << r.text;
  }
}

TEST(UrlBuild, EncodesEachComponent) {
  const struct {
    UrlBuilder built;
    const char* text;
  } rows[] = {
      {UrlBuilder("redis").password("p@ss:w/rd").host("127.0.0.1").port(6379).segment("0"),
       "redis://:p%40ss%3Aw%2Frd@127.0.0.1:6379/0"},
      {UrlBuilder("amqp").user("guest").password("a/b:c").host("::1").port(5672).segment("/"),
       "amqp://guest:a%2Fb%3Ac@[::1]:5672/%2F"},
      {UrlBuilder("unix").host("").path("/tmp/my sock").query("db", "2"), "unix:///tmp/my%20sock?db=2"},
      {UrlBuilder("postgresql").user("a b").host("db").segment("orders/2024").query("application_name", "a&b=c+d"),
       "postgresql://a%20b@db/orders%2F2024?application_name=a%26b%3Dc%2Bd"},
      {UrlBuilder("http").host("h").path("x/y").fragment("a b"), "http://h/x/y#a%20b"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.built.str(), r.text);
  EXPECT_EQ(percent_encode("Az09-._~ /%@"), "Az09-._~%20%2F%25%40");
}

TEST(UrlBuild, EveryByteReadsBackAsWritten) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string text = UrlBuilder("mysql")
                               .user(all)
                               .password(all)
                               .host("127.0.0.1")
                               .port(3306)
                               .segment(all)
                               .query(all, all)
                               .fragment(all)
                               .str();
  auto url = parse_url(text);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->user, all);
  EXPECT_EQ(url->password, all);
  EXPECT_EQ(url->segments, std::vector<std::string>{all});
  EXPECT_EQ(url->query, (Query{{all, all}}));
  EXPECT_EQ(url->fragment, all);
}

TEST(UrlUserInfo, EndsAtTheAuthoritysLastAt) {
  struct Case {
    std::string_view url;
    std::optional<std::pair<std::size_t, std::size_t>> span;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://u:p@h/x", {{7, 10}}},
           {"http://a@b:c@h:80?q", {{7, 12}}},
           {"http://@h", {{7, 7}}},
           {"http://h/a@b", std::nullopt},
           {"http://h?a@b", std::nullopt},
           {"http://h#a@b", std::nullopt},
           {"mailto:a@b", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.url);
    const auto got = find_user_info(c.url);
    ASSERT_EQ(got.has_value(), c.span.has_value());
    if (got) {
      EXPECT_EQ(std::pair(got->begin, got->at), *c.span);
    }
  }
}

}  // namespace
}  // namespace qelm
