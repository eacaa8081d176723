/*
 * Checks the built-in observer, which registers hook handlers and formats events, and the
 * analytics module, which counts events and writes them out as JSON. Counting and text layout are
 * tested on plain values without a context. The tests that need hooks or files initialise a module
 * against a context on a temporary directory, then inspect the bus or the written file.
 */
#include <gtest/gtest.h>

#include "app/analytics.hpp"
#include "app/lifecycle_observer.hpp"
#include "app_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using K = QELMHookKind;

TEST(LifecycleObserver, RegistersOneHandlerPerKindAndFormatsEvents) {
  test::TempDir dir;
  auto ctx = test::context_in(dir.path());
  QELMLifecycleObserver observer;
  EXPECT_EQ(observer.name(), "QELM.LifecycleObserver");
  EXPECT_FALSE(observer.is_critical());
  ASSERT_TRUE(observer.init(ctx));
  for (auto k : kAllHookKinds) {
    EXPECT_EQ(ctx.hooks().identifiers(k),
              (std::vector<std::string>{"qlm.lifecycle." + std::string(hook_kind_text(k))}));
  }
  // An event without module or phase prints "-" in that place, so the three fields stay present.
  EXPECT_EQ(QELMLifecycleObserver::format_event("Startup", {K::Startup, std::nullopt, std::nullopt}).view(),
            "kind=Startup module=- phase=-");
  EXPECT_EQ(
      QELMLifecycleObserver::format_event("BeforeModulesStart", {K::BeforeModulesStart, "m", QELMModulePhase::Start})
          .view(),
      "kind=BeforeModulesStart module=m phase=start");

  auto shared = ctx.clone();
  // The bus already holds these identifiers from the first observer, so registering them again
  // makes init return a Hook error.
  QELMLifecycleObserver second;
  auto refused = second.init(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QELMErrorKind::Hook);
}

TEST(LogAnalytics, CountsByKindPhaseAndModule) {
  QELMAnalyticsState state;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(state.count({K::ConfigReload, "config_manager", std::nullopt}));
  ASSERT_TRUE(state.count({K::Startup, std::nullopt, std::nullopt}));
  ASSERT_TRUE(state.count({K::BeforeModulesStart, "m", QELMModulePhase::AsyncStart}));
  auto c = state.snapshot();
  ASSERT_TRUE(c);
  // 9 + 1 + 1 events. The module counts add up to 10 because Startup carries no module, and the
  // phase counts to 1 because a single event has a phase.
  EXPECT_EQ(c->total_events, 11u);
  EXPECT_EQ(c->per_kind, (decltype(c->per_kind){{"BeforeModulesStart", 1}, {"ConfigReload", 9}, {"Startup", 1}}));
  EXPECT_EQ(c->per_module, (decltype(c->per_module){{"config_manager", 9}, {"m", 1}}));
  EXPECT_EQ(c->per_phase, (decltype(c->per_phase){{"async_start", 1}}));
}

TEST(LogAnalytics, SummaryTextLayout) {
  EXPECT_EQ(*QELMLogAnalyticsModule::summary_json({}, 0),
            "{\n  \"per_kind\": {},\n  \"per_module\": {},\n  \"per_phase\": {},\n  \"timestamp\": 0,\n"
            "  \"total_events\": 0\n}");
  QELMAnalyticsCounts c;
  // Inserted as z before a, yet expected as a before z: keys come out sorted. The quote is escaped
  // while the two UTF-8 bytes after it pass through unchanged.
  c.per_module = {{"z\"\xc3\xa9", 2}, {"a", 1}};
  c.total_events = 3;
  EXPECT_EQ(*QELMLogAnalyticsModule::summary_json(c, 7),
            "{\n  \"per_kind\": {},\n  \"per_module\": {\n    \"a\": 1,\n    \"z\\\"\xc3\xa9\": 2\n  },\n"
            "  \"per_phase\": {},\n  \"timestamp\": 7,\n  \"total_events\": 3\n}");
  // The byte 0xff cannot occur in UTF-8, so serialising must come back as an error result rather
  // than as text.
  c.per_module = {{"bad\xff", 1}};
  auto bad = QELMLogAnalyticsModule::summary_json(c, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("json serialize failed: ", 0), 0u);
}

TEST(LogAnalytics, AfterShutdownWritesTheSummaryEachTime) {
  test::TempDir dir;
  auto ctx = test::context_in(dir.path());
  QELMLogAnalyticsModule analytics;
  ASSERT_TRUE(analytics.init(ctx));
  EXPECT_TRUE(analytics.enabled());
  EXPECT_EQ(ctx.hooks().identifiers(K::ConfigReload), (std::vector<std::string>{"qlm.analytics.ConfigReload"}));
  ASSERT_TRUE(ctx.hooks().emit(K::Startup, ctx));
  ASSERT_TRUE(analytics.after_shutdown(ctx));
  const auto path = dir.path() / ".qlm/observability/lifecycle_analytics.json";
  EXPECT_NE(test::read_file(path).find("\"Startup\": 1"), std::string::npos);
  // Counting goes on after a summary was written, so the second write shows 2 and not 1.
  ASSERT_TRUE(ctx.hooks().emit(K::Startup, ctx));
  ASSERT_TRUE(analytics.after_shutdown(ctx));
  EXPECT_NE(test::read_file(path).find("\"Startup\": 2"), std::string::npos);
}

}  // namespace
}  // namespace qelm
