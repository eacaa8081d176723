/*
 * Checks how a registry names, replaces, refuses and exports metrics, mostly by comparing its
 * Prometheus text character for character. Every fixture test starts with a fresh registry and a
 * hand-moved clock, fills the registry through add(), then exports it or asks it for values. The
 * caching test also counts rendered blocks to tell a kept text from one rendered again to the same
 * content. The last test hands the export to a Python parser in a child process and compares the
 * families it reads back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "manual_clock.hpp"
#include "observability/metrics_registry.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class RegistryTest : public testing::Test {
 protected:
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<QELMMetricsRegistry> registry = QELMMetricsRegistry::create();

  // Records the values before registering, and returns the metric so that a test can record more
  // into it afterwards. The metric reads the fixture's clock, so its window rotates only after a
  // test has advanced that clock. The checks are EXPECT because ASSERT needs a function returning
  // void.
  std::shared_ptr<QELMMetric> add(std::string name, QELMMetricType type, std::string help,
                                  std::initializer_list<double> values = {}) {
    auto m = std::make_shared<QELMMetric>(QELMMetricConfig{.name = name, .metric_type = type, .help = help}, clock);
    for (double v : values) EXPECT_TRUE(m->record(v));
    EXPECT_TRUE(registry->register_metric(m));
    return m;
  }
};

TEST_F(RegistryTest, EmptyRegistry) {
  EXPECT_EQ(registry->get_metric_count(), 0u);
  EXPECT_TRUE(registry->get_all_metric_names().empty());
  EXPECT_EQ(registry->export_prometheus(), "");
  // An unknown name gives nullopt, which a registered metric without records does not: its value
  // is 0.
  EXPECT_EQ(registry->get_metric_value("reqs"), std::nullopt);
}

TEST_F(RegistryTest, ExactCounterText) {
  auto reqs = add("reqs", QELMMetricType::Counter, "Requests");
  // A counter appears with 0 before its first record, and a blank line ends each metric's block.
  EXPECT_EQ(registry->export_prometheus(), "# HELP reqs Requests\n# TYPE reqs counter\nreqs 0\n\n");
  ASSERT_TRUE(reqs->record(2));
  ASSERT_TRUE(reqs->record(3));
  EXPECT_EQ(registry->export_prometheus(), "# HELP reqs Requests\n# TYPE reqs counter\nreqs 5\n\n");
  EXPECT_EQ(registry->get_metric_value("reqs"), 5.0);
}

TEST_F(RegistryTest, ExactHistogramText) {
  // Sorted, the values are 1 2 3 4. p90 has rank 3 * 0.9 = 2.7, so it lies 0.7 of the way from 3
  // to 4, at 3.7. The long digits of p95 and p99 are the doubles that the interpolation yields,
  // printed unrounded.
  add("lat", QELMMetricType::Histogram, "", {4, 2, 1, 3});
  EXPECT_EQ(registry->export_prometheus(),
            "# HELP lat \n"
            "# TYPE lat histogram\n"
            "lat_count 4\n"
            "lat_sum 10\n"
            "lat_min 1\n"
            "lat_max 4\n"
            "lat_avg 2.5\n"
            "lat_p50 2.5\n"
            "lat_p90 3.7\n"
            "lat_p95 3.8499999999999996\n"
            "lat_p99 3.9699999999999998\n"
            "\n");
  // For a histogram this is the number of observations; here it merely coincides with the largest
  // value, 4.
  EXPECT_EQ(registry->get_metric_value("lat"), 4.0);
  const std::string text = registry->export_prometheus();
  clock->advance(std::chrono::seconds(3600));  // reading never ages the window
  EXPECT_EQ(registry->export_prometheus(), text);
}

// An unchanged registry's export is kept however the clock moves: no metric
// is rendered again until one records, and then that one alone. A metric in
// two registries shows a record in both.
TEST_F(RegistryTest, UnchangedExportIsKeptAcrossSeconds) {
  using namespace std::chrono_literals;
  auto lat = add("lat", QELMMetricType::Histogram, "L", {1, 2, 3});
  add("reqs", QELMMetricType::Counter, "R", {1});
  const std::string text = registry->export_prometheus();
  // Taken after the first export, so the blocks rendered for that one are already counted.
  const std::uint64_t rendered = registry->rendered_blocks();
  // The last step alone is twice the 300 s that thirty closed buckets of 10 s span.
  for (auto step : {1s, 1s, 9s, 600s}) {
    clock->advance(step);
    EXPECT_EQ(registry->export_prometheus(), text);
  }
  EXPECT_EQ(registry->rendered_blocks(), rendered);

  auto other = QELMMetricsRegistry::create();
  ASSERT_TRUE(other->register_metric(lat));
  // Exported before the record, so that this registry also holds a text that the record must make
  // stale.
  const std::string other_text = other->export_prometheus();
  // The clock has moved 611 s in all, enough for more than 31 rotations, so 1, 2 and 3 leave the
  // window and the count falls to 1.
  ASSERT_TRUE(lat->record(10));  // a record after a long pause: the window rotates
  const std::string after = registry->export_prometheus();
  EXPECT_NE(after.find("lat_count 1\n"), std::string::npos) << after;
  // Only lat is rendered again; the block of reqs is reused.
  EXPECT_EQ(registry->rendered_blocks(), rendered + 1);
  EXPECT_NE(other->export_prometheus(), other_text);
  EXPECT_EQ(registry->export_prometheus(), after);
  // The other registry rendered lat for itself in between, yet this count has not moved: it
  // belongs to one registry.
  EXPECT_EQ(registry->rendered_blocks(), rendered + 1);

  // The name sorts after lat and reqs, so the new block follows the old text unchanged, and
  // registering it costs one rendering.
  add("temp", QELMMetricType::Gauge, "T", {5});
  EXPECT_EQ(registry->export_prometheus(), after + "# HELP temp T\n# TYPE temp gauge\ntemp 5\n\n");
  EXPECT_EQ(registry->rendered_blocks(), rendered + 2);
}

TEST_F(RegistryTest, GaugeAndSummaryShowTheWindowMean) {
  add("temp", QELMMetricType::Gauge, "T", {5, 7});
  add("size", QELMMetricType::Summary, "S", {1, 2});
  // The means are (1 + 2) / 2 = 1.5 and (5 + 7) / 2 = 6. Blocks come in name order, not in the
  // order of registration. The values asked for by name below differ from these means.
  EXPECT_EQ(registry->export_prometheus(),
            "# HELP size S\n# TYPE size summary\nsize 1.5\n\n# HELP temp T\n# TYPE temp gauge\ntemp 6\n\n");
  EXPECT_EQ(registry->get_all_metric_names(), (std::vector<std::string>{"size", "temp"}));
  EXPECT_EQ(registry->get_metric_value("temp"), 7.0);  // last recorded
  EXPECT_EQ(registry->get_metric_value("size"), 2.0);  // observations
}

TEST_F(RegistryTest, SameNameReplacesTheMetric) {
  add("m", QELMMetricType::Counter, "first", {1});
  // The replacement starts from nothing: the export shows 0, not the 1 recorded in the counter.
  add("m", QELMMetricType::Gauge, "second");
  EXPECT_EQ(registry->get_metric_count(), 1u);
  EXPECT_EQ(registry->export_prometheus(), "# HELP m second\n# TYPE m gauge\nm 0\n\n");
}

TEST_F(RegistryTest, InvalidNamesAreRefused) {
  // In turn: empty, a leading digit, a space, a hyphen, a line break that would start a forged
  // TYPE line, a letter outside ASCII, and label braces.
  for (const char* name : {"", "1abc", "a b", "a-b", "a\n# TYPE x counter", "é", "a{x=\"1\"}"}) {
    auto m = std::make_shared<QELMMetric>(QELMMetricConfig{.name = name, .metric_type = QELMMetricType::Counter});
    const auto r = registry->register_metric(m);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), QELMErrorKind::InvalidInput);
    EXPECT_TRUE(r.error().text().starts_with(kInvalidMetricNamePrefix));
  }
  // The name shown as every outside text is: escaped, in at most 256 bytes.
  const std::pair<std::string, std::string> shown[] = {
      {"a\x1b[31m\n\x7f", "\"a\\x1b[31m\\n\\x7f\""},
      {std::string(100000, '-'), "\"" + std::string(253, '-') + "...\""},
      {"\xff\xc2\x85", "\"\xEF\xBF\xBD\\u0085\""},
  };
  // The second name keeps 253 hyphens, which with the three dots make 256 bytes; the quotes are
  // not counted. In the third, the byte FF is not valid UTF-8 and becomes U+FFFD, while C2 85
  // encodes the control character U+0085 and is shown as an escape.
  for (const auto& [name, text] : shown) {
    auto m = std::make_shared<QELMMetric>(QELMMetricConfig{.name = name, .metric_type = QELMMetricType::Counter});
    const auto r = registry->register_metric(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string(kInvalidMetricNamePrefix) + text);
  }
  // A null metric is refused with an error too, and the count after it shows that no refused
  // metric was left behind.
  EXPECT_FALSE(registry->register_metric(nullptr));
  EXPECT_EQ(registry->get_metric_count(), 0u);
  // A colon or underscore may come first, a digit only later.
  for (const char* name : {"a", "_a", ":a", "http_requests:rate5m", "A9_"}) EXPECT_TRUE(is_valid_metric_name(name));
}

TEST_F(RegistryTest, HelpTextCannotInjectLines) {
  // The line break is written as backslash and n, and the final backslash is doubled, so the whole
  // help text stays on the HELP line. The only TYPE line says gauge, and the only sample is the
  // real 0.
  add("evil", QELMMetricType::Gauge, "x\n# TYPE evil counter\nevil 1e9\\");
  EXPECT_EQ(registry->export_prometheus(),
            "# HELP evil x\\n# TYPE evil counter\\nevil 1e9\\\\\n# TYPE evil gauge\nevil 0\n\n");
}

// The export as prometheus_client's parser (Debian's python3) reads it.
nlohmann::json parse_with_prometheus_client(const std::string& text) {
  // Must live until the child has finished reading the file in it.
  test::TempDir dir;
  const auto file = dir.path() / "export.txt";
  // The temporary stream closes at the end of this statement, so the text is complete on disk
  // before the parser starts.
  std::ofstream(file) << text;
  // The macro must expand to a string literal, since it is joined to its neighbours at compile
  // time.
  const std::string command = "/usr/bin/python3 " QELM_PARSE_EXPORT_SCRIPT " " + file.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A failed script yields a null value, which the caller's is_array() check turns into a test
  // failure.
  if (::pclose(pipe) != 0) return nullptr;
  return nlohmann::json::parse(out);
}

TEST_F(RegistryTest, StandardParserReadsBackTheSameValues) {
  add("reqs", QELMMetricType::Counter, "Requests \\ served\nper \"route\"", {2, 3});
  add("lat", QELMMetricType::Histogram, "", {4, 2, 1, 3});
  add("temp", QELMMetricType::Gauge, "# TYPE temp counter", {5, 7});
  add("size", QELMMetricType::Summary, "S", {kInf, 1});
  add("nan:gauge", QELMMetricType::Gauge, "N", {kNaN});
  add("tiny", QELMMetricType::Gauge, "N", {1e-300});
  const auto families = parse_with_prometheus_client(registry->export_prometheus());
  ASSERT_TRUE(families.is_array()) << "the parser refused:\n" << registry->export_prometheus();

  struct Family {
    std::string name, type, help;
    std::vector<std::pair<std::string, double>> samples;
  };
  std::vector<Family> expected = {
      {"lat", "histogram", "", {{"lat_count", 4}, {"lat_sum", 10}}},
  };
  // These suffixes are not part of a histogram to the parser, so it reads each line as a family of
  // its own with type unknown.
  for (auto [suffix, v] : {std::pair{"_min", 1.0},
                           {"_max", 4.0},
                           {"_avg", 2.5},
                           {"_p50", 2.5},
                           {"_p90", 3.7},
                           {"_p95", 3.8499999999999996},
                           {"_p99", 3.9699999999999998}})
    expected.push_back({std::string("lat") + suffix, "unknown", "", {{std::string("lat") + suffix, v}}});
  expected.push_back({"nan:gauge", "gauge", "N", {{"nan:gauge", kNaN}}});
  // The help text comes back with its backslash and line break restored. The parser names a
  // counter's sample with _total, although the export writes plain reqs.
  expected.push_back({"reqs", "counter", "Requests \\ served\nper \"route\"", {{"reqs_total", 5}}});
  // The mean of infinity and 1 is infinity.
  expected.push_back({"size", "summary", "S", {{"size", kInf}}});
  expected.push_back({"temp", "gauge", "# TYPE temp counter", {{"temp", 6}}});
  expected.push_back({"tiny", "gauge", "N", {{"tiny", 1e-300}}});

  // Families are compared by position, so the expected list must follow the order of the export,
  // and the sizes must agree before any indexing.
  ASSERT_EQ(families.size(), expected.size()) << families.dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = families[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got["name"], want.name);
    EXPECT_EQ(got["type"], want.type);
    EXPECT_EQ(got["help"], want.help);
    ASSERT_EQ(got["samples"].size(), want.samples.size());
    for (std::size_t j = 0; j < want.samples.size(); ++j) {
      EXPECT_EQ(got["samples"][j][0], want.samples[j].first);
      // JSON numbers cannot express NaN or infinity, so the samples carry their values as text,
      // and strtod reads both.
      const double v = std::strtod(got["samples"][j][1].get<std::string>().c_str(), nullptr);
      if (std::isnan(want.samples[j].second))
        EXPECT_TRUE(std::isnan(v));
      else
        EXPECT_EQ(v, want.samples[j].second);
    }
  }
}

}  // namespace
}  // namespace qelm
