// Cached values, statistics, events, configuration and the stored JSON form.
#include "cache/records.hpp"

#include <gtest/gtest.h>

#include "cache/config.hpp"
#include "cache/json_text.hpp"

namespace qelm {
namespace {

TEST(CachedValue, ExpiryRuleAndTimes) {
  const std::uint64_t now = 1000;
  auto zero = QELMCachedValue::create("v", 0, now);
  EXPECT_TRUE(zero.is_expired(now));  // equality counts as expired

  auto forever = QELMCachedValue::create("v", std::nullopt, now);
  EXPECT_FALSE(forever.expires_at.has_value());
  EXPECT_FALSE(forever.is_expired(UINT64_MAX));

  auto hour = QELMCachedValue::create("v", 3600, now);
  EXPECT_EQ(hour.expires_at, *hour.last_accessed + 3600);
  EXPECT_FALSE(hour.is_expired(now + 3599));
  EXPECT_TRUE(hour.is_expired(now + 3600));

  hour.touch(now + 10);
  EXPECT_EQ(hour.last_accessed, now + 10);
  EXPECT_EQ(hour.expires_at, now + 3600);  // touch never moves the expiry

  hour.expires_at = 0;
  EXPECT_TRUE(hour.is_expired(0));  // a clock before the epoch reads 0

  auto d = QELMCachedValue::default_value(now);
  EXPECT_EQ(d.value, "");
  EXPECT_FALSE(d.expires_at);
  EXPECT_EQ(d.last_accessed, now);
}

TEST(CachedValue, HugeLifetimeSaturatesInsteadOfWrapping) {
  auto v = QELMCachedValue::create("v", UINT64_MAX, 5);
  EXPECT_EQ(v.expires_at, UINT64_MAX);
  EXPECT_FALSE(v.is_expired(5));
}

TEST(CacheStats, DefaultsAndHitRate) {
  EXPECT_EQ(QELMCacheStats::default_stats(), QELMCacheStats{});
  EXPECT_EQ(QELMCacheStats{}.avg_hit_rate, 0.0);
  EXPECT_EQ(hit_rate(0, 0), 0.0);
  EXPECT_EQ(hit_rate(3, 1), 0.75);
}

TEST(CacheEvent, Variants) {
  EXPECT_EQ(QELMCacheEvent::invalidate("k").tag(), QELMCacheEvent::Tag::Invalidate);
  EXPECT_EQ(QELMCacheEvent::invalidate("k").key(), "k");
  EXPECT_EQ(QELMCacheEvent::invalidate_pattern("p*").pattern(), "p*");
  EXPECT_EQ(static_cast<int>(QELMCacheEvent::clear().tag()), 2);
}

TEST(CacheConfig, DefaultsAndBackendTypeTexts) {
  const auto c = QELMCacheConfig::default_config();
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.default_ttl_secs, 3600u);
  EXPECT_EQ(c.max_memory_mb, 512u);
  EXPECT_EQ(c.cleanup_interval_secs, 300u);
  EXPECT_EQ(c.backend_type, QELMCacheBackendType::Memory);
  EXPECT_EQ(c.redis_url, "redis://127.0.0.1:6379");
  EXPECT_EQ(c.redis_pool_size, 10u);

  const struct {
    QELMCacheBackendType type;
    int number;
    const char* name;
    const char* repr;
  } rows[] = {{QELMCacheBackendType::Memory, 0, "Memory", "QELMCacheBackendType.Memory"},
              {QELMCacheBackendType::Redis, 1, "Redis", "QELMCacheBackendType.Redis"},
              {QELMCacheBackendType::Hybrid, 2, "Hybrid", "QELMCacheBackendType.Hybrid"}};
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(r.type), r.number);
    EXPECT_EQ(backend_type_name(r.type), r.name);
    EXPECT_EQ(backend_type_repr(r.type), r.repr);
  }

  const auto p = QELMCachePolicy::default_policy();
  EXPECT_EQ(p.ttl, (QELMCachePolicy::Duration{3600, 0}));
  EXPECT_FALSE(p.refresh_on_access);
  EXPECT_FALSE(p.max_size);
}

TEST(StoredForm, EncodesOneJsonStringLiteral) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"abcdefghijklmnop\"q", R"("abcdefghijklmnop\"q")"},
      {"abcdefgh\x01", R"("abcdefgh\u0001")"},
      {"abcdefgh\\ijklmnop", R"("abcdefgh\\ijklmnop")"},
      {"Grüße, 日本, 😀", "\"Grüße, 日本, 😀\""},
  };
  for (const auto& r : rows) {
    auto enc = cache_json::encode_string(r.in);
    ASSERT_TRUE(enc) << r.in;
    EXPECT_EQ(*enc, r.out);
    std::string back = *enc;
    ASSERT_TRUE(cache_json::decode_string_in_place(back)) << r.out;
    EXPECT_EQ(back, r.in);
  }
  EXPECT_FALSE(cache_json::encode_string("\xff"));
  EXPECT_FALSE(cache_json::encode_string("\xed\xa0\x80"));  // an encoded surrogate is not UTF-8
}

TEST(StoredForm, DecodesEscapesAndWhitespace) {
  const struct {
    std::string in, out;
  } rows[] = {
      {" \t\r\n\"abc\" \n", "abc"},
      {R"("\u00e9\u20AC\/")", "é€/"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("abcdefghijklmnop\"q")", "abcdefghijklmnop\"q"},
      {"\"abcdefghijklmnop\xc3\xa9\"", "abcdefghijklmnop\xc3\xa9"},
  };
  for (const auto& r : rows) {
    std::string s = r.in;
    ASSERT_TRUE(cache_json::decode_string_in_place(s)) << r.in;
    EXPECT_EQ(s, r.out);
  }
}

TEST(StoredForm, DecodeFaultsNameTheFaultAndPosition) {
  const struct {
    std::string in, message;
  } rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"abc\" x", "trailing characters at line 1 column 7"},
      {"\"a\"\n\"b\"", "trailing characters at line 2 column 1"},
      {"abc", "expected value at line 1 column 1"},
      {"42", "invalid type: integer `42`, expected a string at line 1 column 2"},
      {"-1.5e3", "invalid type: floating point `-1.5e3`, expected a string at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"\n{}", "invalid type: map, expected a string at line 2 column 1"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      // Faults past the first eight bytes, and a lone quote.
      {"\"abcdefghij\"k\"", "trailing characters at line 1 column 13"},
      {"\"abcdefghi\tj\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"\"abcdefghij\xff\"", "invalid unicode code point at line 1 column 12"},
      {"\"", "EOF while parsing a string at line 1 column 1"},
  };
  for (const auto& r : rows) {
    std::string s = r.in;
    auto res = cache_json::decode_string_in_place(s);
    ASSERT_FALSE(res) << r.in;
    EXPECT_EQ(res.error().kind(), QELMErrorKind::Other);
    EXPECT_EQ(res.error().message(), "Deserialization error: " + r.message) << r.in;
  }
}

TEST(StoredForm, ClassifiesServerTexts) {
  using K = cache_json::StoredTextKind;
  const struct {
    std::string text;
    K kind;
  } rows[] = {
      {R"("hello")", K::StringOrUnreadable},
      {"hello", K::StringOrUnreadable},
      {"", K::StringOrUnreadable},
      {"42", K::OtherJsonValue},
      {" true ", K::OtherJsonValue},
      {"null", K::OtherJsonValue},
      {"[1]", K::OtherJsonValue},
      {"{}", K::OtherJsonValue},
      {"42 x", K::StringOrUnreadable},
      {std::string(128, '[') + std::string(128, ']'), K::OtherJsonValue},
      {std::string(129, '[') + std::string(129, ']'), K::StringOrUnreadable},
  };
  for (const auto& r : rows) EXPECT_EQ(cache_json::classify(r.text), r.kind) << r.text;
}

}  // namespace
}  // namespace qelm
