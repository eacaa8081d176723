/*
 * Exercises the configuration store and its manager. Values are stored as text and converted by
 * the typed getters, so a missing key, an empty value and unparsable text all give an empty
 * optional. The manager test loads from a process-wide environment variable, which it sets,
 * changes and finally unsets, to tell a copied manager, which shares the store, from a copied
 * config, which does not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config.hpp"

namespace qelm {
namespace {

constexpr auto kNone = std::nullopt;

// Builds a fresh store for each row, so no value is left over from the row before. The getters
// must ask for the same key, "k".
QELMConfig with_value(std::string_view value) {
  QELMConfig c;
  c.set("k", value);
  return c;
}

// Words match whole and in any letter case after the ends are trimmed, U+00A0 included. Inner
// spaces are not removed, so "t rue" fails, and near misses such as "y" or "2" give no value
// instead of false.
TEST(ConfigStore, GetBool) {
  struct Case {
    std::string_view text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {" Yes ", true}, {"OFF", false},           {"1", true},      {"0", false},       {"on", true}, {"No", false},
      {"TRUE", true},  {"\u00A0false\t", false}, {"y", kNone},     {"enabled", kNone}, {"2", kNone}, {"", kNone},
      {"  ", kNone},   {"t rue", kNone},         {"truee", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(with_value(c.text).get_bool("k"), c.want) << c.text;
  EXPECT_EQ(QELMConfig().get_bool("k"), kNone);
}

// Space around the number is dropped, even U+3000 and a newline, but what remains must be entirely
// a number: "4 2" is not read as 4.
TEST(ConfigStore, GetUsize) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {" 42 ", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"\u3000"
       "5\n",
       5},
      {"-1", kNone},
      {"+", kNone},
      {"4 2", kNone},
      {"0x10", kNone},
      {"18446744073709551616", kNone},
      {"", kNone},
      {" ", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(with_value(c.text).get_usize("k"), c.want) << c.text;
  EXPECT_EQ(QELMConfig().get_usize("k"), kNone);
}

// Overflow gives infinity here, not an empty result, so a caller that needs a finite number must
// check for it. Trailing text such as the x in "2.5x" refuses the whole value.
TEST(ConfigStore, GetF64) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1e3", 1000.0},
      {" 2.5 ", 2.5},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"1e999", std::numeric_limits<double>::infinity()},
      {"abc", kNone},
      {"", kNone},
      {" ", kNone},
      {"2.5x", kNone},
      {"0x1A", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(with_value(c.text).get_f64("k"), c.want) << c.text;
  // Kept out of the table because NaN never compares equal to itself.
  EXPECT_TRUE(std::isnan(*with_value("NaN").get_f64("k")));
  EXPECT_EQ(QELMConfig().get_f64("k"), kNone);
}

TEST(ConfigStore, KeysAreExactAndLastSetWins) {
  QELMConfig c;
  c.set("log.level", "info");
  c.set("log.level", std::string("debug"));
  c.set("empty");
  // Three calls to set leave two entries, since the second replaced the first under the same key.
  EXPECT_EQ(c.len(), 2u);
  EXPECT_EQ(c.get("log.level"), "debug");
  // Keys are neither case-folded nor trimmed, although the typed getters do both to boolean
  // values.
  EXPECT_EQ(c.get("Log.Level"), kNone);
  EXPECT_FALSE(c.contains(" log.level"));
  // get_str returns a pointer that is null for a missing key, so this check must stop the test
  // before the dereference below.
  ASSERT_NE(c.get_str("log.level"), nullptr);
  EXPECT_EQ(*c.get_str("log.level"), "debug");
  EXPECT_EQ(c.get_str("missing"), nullptr);

  // An empty value is present, and no number.
  EXPECT_TRUE(c.contains("empty"));
  EXPECT_EQ(c.get("empty"), "");
  EXPECT_EQ(c.get_f64("empty"), kNone);
  EXPECT_EQ(c.get_usize("empty"), kNone);
  EXPECT_EQ(c.get_bool("empty"), kNone);
}

TEST(ConfigStore, KeysAndValuesPairUp) {
  QELMConfig empty;
  EXPECT_TRUE(empty.keys().empty());
  EXPECT_TRUE(empty.values().empty());
  EXPECT_EQ(empty.len(), 0u);

  QELMConfig c;
  for (int i = 0; i < 50; ++i) c.set("key" + std::to_string(i), "value" + std::to_string(i));
  const auto keys = c.keys();
  const auto values = c.values();
  ASSERT_EQ(keys.size(), 50u);
  ASSERT_EQ(values.size(), 50u);
  // Index i must mean the same entry in both lists; the order itself is not checked. Dropping the
  // three letters of "key" turns "key17" into "17", which must pair with "value17".
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ("value" + keys[i].substr(3), values[i]);
}

// Merging stores (each hashed under a seed of its own): values of keys in
// both come from the store merged in, and every key is found afterwards.
TEST(ConfigStore, MergeReplacesSharedKeys) {
  QELMConfig into;
  QELMConfig from;
  for (int i = 0; i < 1000; ++i) into.set("k" + std::to_string(i), "old");
  for (int i = 500; i < 1500; ++i) from.set("k" + std::to_string(i), "new");
  into.merge(std::move(from));
  // The stores hold 1000 keys each and share k500 to k999, so 1000 + 1000 - 500 = 1500 remain.
  EXPECT_EQ(into.len(), 1500u);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(into.get("k" + std::to_string(i)), i < 500 ? "old" : "new") << i;
  }
  // The store merged in must be left empty, not merely moved from.
  EXPECT_EQ(from.len(), 0u);
}

TEST(ConfigManager, SourcesAndSharedStore) {
  QELMConfigManager m;
  m.add_file_source("config/qlm.yaml");
  m.add_environment_source();
  m.add_environment_source();
  // Sources keep the order in which they were added, and a repeated one is kept twice.
  const std::vector<ConfigSource> want = {ConfigSourceFile{"config/qlm.yaml"}, ConfigSourceEnvironment{},
                                          ConfigSourceEnvironment{}};
  EXPECT_EQ(m.sources(), want);
  EXPECT_EQ(m.config().len(), 0u);  // adding reads nothing

  // A copy keeps its own sources and shares the store.
  QELMConfigManager copy = m;
  copy.add_file_source("other.json");
  EXPECT_EQ(m.sources().size(), 3u);
  ::setenv("QELM_STORE_TEST__SHARED", "yes", 1);
  ASSERT_TRUE(m.load());
  const QELMConfig snapshot = copy.config();
  // Loaded through m but read through copy, which shows the shared store. In the key, the QELM_
  // prefix is gone, letters are lower-case, and the double underscore has become a dot while the
  // single one stays.
  EXPECT_EQ(snapshot.get("store_test.shared"), "yes");

  ::setenv("QELM_STORE_TEST__SHARED", "changed", 1);
  // Now the copy loads and m sees the result, so sharing works both ways and a later load replaces
  // the earlier value.
  ASSERT_TRUE(copy.load());
  EXPECT_EQ(m.config().get("store_test.shared"), "changed");
  EXPECT_EQ(snapshot.get("store_test.shared"), "yes");  // a copy does not follow loads
  ::unsetenv("QELM_STORE_TEST__SHARED");
}

}  // namespace
}  // namespace qelm
