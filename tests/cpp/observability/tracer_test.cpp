/*
 * Tests the tracer from sampling through nested spans to JSON export. Starting a trace opens a
 * root span and makes it current on the calling thread; further spans nest under the current one,
 * and ending a span files it for export and may hand the context back to its parent. Because that
 * context belongs to the thread and not to a tracer object, a span left open would be visible to
 * the next test. Tests therefore end the spans that hold the context, and the fixture checks this
 * on teardown.
 */
#include "observability/tracer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "manual_clock.hpp"
#include "support/uuid_check.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;

using test::is_uuid_v4;

// Every test starts and ends with a clear context on its thread.
class TracerTest : public testing::Test {
 protected:
  void TearDown() override { EXPECT_FALSE(current_span_context().trace_id) << "context left behind"; }

  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  // A rate of 1.0 samples every trace, so tests can call value() on the result of start_trace. It
  // is declared after clock because it is built from it.
  QELMTracer tracer{1.0, clock};

  // start_trace returns just the trace id, so the root span's id is read from the thread's
  // context. This works only while the root is the current span, before a child is started or
  // after the children have ended.
  static std::string root_of(const std::string& trace_id) {
    const auto ctx = current_span_context();
    EXPECT_EQ(ctx.trace_id, trace_id);
    return ctx.span_id.value_or("");
  }
};

TEST(TracerSamplingTest, RatesZeroOneAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rates at or below zero and NaN record nothing; rates of one or more record everything.
  const std::pair<double, bool> cases[] = {{-1.0, false}, {0.0, false}, {nan, false}, {1.0, true}, {5.0, true}};
  for (const auto& [rate, records] : cases) {
    SCOPED_TRACE(rate);
    QELMTracer tracer(rate);
    for (int i = 0; i < 50; ++i) {
      const auto id = tracer.start_trace("t");
      ASSERT_EQ(id.has_value(), records);
      if (id) {
        ASSERT_TRUE(tracer.end_span(*current_span_context().span_id, "Ok"));
      }
    }
    // Ended traces stay stored for export and still count as active, so 50 remain although no span
    // is open.
    EXPECT_EQ(tracer.active_trace_count(), records ? 50u : 0u);
    EXPECT_EQ(tracer.active_span_count(), 0u);
  }
  // Out-of-range rates are clamped to the nearest limit, while NaN is kept as it is.
  EXPECT_EQ(QELMTracer(5.0).sampling_rate(), 1.0);
  EXPECT_EQ(QELMTracer(-5.0).sampling_rate(), 0.0);
  EXPECT_TRUE(std::isnan(QELMTracer(nan).sampling_rate()));
}

TEST(TracerSamplingTest, FractionalRateRecordsAboutThatShare) {
  QELMTracer tracer(0.25);
  int recorded = 0;
  for (int i = 0; i < 4000; ++i) {
    if (tracer.start_trace("t")) {
      ++recorded;
      ASSERT_TRUE(tracer.end_span(*current_span_context().span_id, "Ok"));
    }
  }
  // The bounds lie 200 from the mean, about seven standard deviations, so chance alone practically
  // never fails this.
  EXPECT_GT(recorded, 800);  // expected 1000, sd ~27
  EXPECT_LT(recorded, 1200);
}

TEST_F(TracerTest, NestedSpansAndContextMoves) {
  const auto trace = tracer.start_trace("request").value();
  ASSERT_TRUE(is_uuid_v4(trace));
  const std::string root = root_of(trace);
  ASSERT_TRUE(is_uuid_v4(root));

  // Starting a span also makes it current, so b below becomes a child of a and not of the root.
  const auto a = tracer.start_span_from_context("a", "Client").value();
  const auto b = tracer.start_span_from_context("b", "Producer").value();
  EXPECT_EQ(current_span_context().span_id, b);
  EXPECT_EQ(tracer.active_span_count(), 3u);

  ASSERT_TRUE(tracer.end_span(a, "Ok"));  // b still active; the context returns to a's parent
  EXPECT_EQ(current_span_context().span_id, root);
  const auto c = tracer.start_span_from_context("c", "").value();

  ASSERT_TRUE(tracer.end_span(b, "Ok"));  // b's parent a is gone: context stays on c
  EXPECT_EQ(current_span_context().span_id, c);
  ASSERT_TRUE(tracer.end_span(c, "Ok"));
  EXPECT_EQ(current_span_context().span_id, root);
  ASSERT_TRUE(tracer.end_span(root, "Ok"));
  EXPECT_FALSE(current_span_context().trace_id);
  // With no current span there is nothing to attach to, so no span is created, in contrast to
  // start_trace.
  EXPECT_EQ(tracer.start_span_from_context("late", "Server"), std::nullopt);

  const auto traces = tracer.export_traces();
  ASSERT_EQ(traces.size(), 1u);
  const auto& spans = traces.at(trace);
  ASSERT_EQ(spans.size(), 4u);  // in the order they were ended
  // b keeps a as its recorded parent even though a ended first. c hangs under the root because the
  // context had returned there, and its empty kind text becomes Internal.
  const std::tuple<std::string, std::optional<std::string>, SpanKind> want[] = {{a, root, SpanKind::Client},
                                                                                {b, a, SpanKind::Producer},
                                                                                {c, root, SpanKind::Internal},
                                                                                {root, std::nullopt, SpanKind::Server}};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].span_id, std::get<0>(want[i]));
    EXPECT_EQ(spans[i].parent_span_id, std::get<1>(want[i]));
    EXPECT_EQ(spans[i].kind, std::get<2>(want[i]));
    EXPECT_EQ(spans[i].trace_id, trace);
  }
  EXPECT_EQ(spans[3].name, "request");
  EXPECT_EQ(tracer.active_span_count(), 0u);
  // Exporting and ending every span still leaves the trace stored.
  EXPECT_EQ(tracer.active_trace_count(), 1u);
}

TEST_F(TracerTest, ContextBelongsToItsThreadAndItsTracer) {
  const auto trace = tracer.start_trace("t").value();
  QELMTracer other(1.0);
  // The thread does have a current span, but it belongs to a trace this second tracer does not
  // hold, so the call yields nothing.
  EXPECT_EQ(other.start_span_from_context("x", "Client"), std::nullopt);
  // Starts with a value that differs from nullopt, so the check below also proves that the thread
  // ran and assigned its result.
  std::optional<std::string> from_thread = "unset";
  std::thread([&] { from_thread = tracer.start_span_from_context("x", "Client"); }).join();
  EXPECT_EQ(from_thread, std::nullopt);
  EXPECT_EQ(tracer.active_span_count(), 1u);
  ASSERT_TRUE(tracer.end_span(root_of(trace), "Ok"));
}

TEST_F(TracerTest, EndingAnInactiveSpanChangesNothing) {
  const auto trace = tracer.start_trace("t").value();
  const std::string root = root_of(trace);
  const auto a = tracer.start_span_from_context("a", "Client").value();
  // An unknown id is reported as success and leaves the context alone.
  ASSERT_TRUE(tracer.end_span("no-such-span", "Ok"));
  EXPECT_EQ(current_span_context().span_id, a);
  ASSERT_TRUE(tracer.end_span(a, "Ok"));
  // Ending a span twice also succeeds but has no effect: the list still holds two spans at the
  // end, and the first status, Ok, stands.
  ASSERT_TRUE(tracer.end_span(a, "Error"));
  EXPECT_EQ(current_span_context().span_id, root);
  ASSERT_TRUE(tracer.end_span(root, "Ok"));
  const auto spans = tracer.export_traces().at(trace);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status.code, SpanStatus::Code::Ok);
}

TEST_F(TracerTest, TraceWithOnlyActiveSpansExportsAnEmptyList) {
  const auto trace = tracer.start_trace("t").value();
  // Spans enter the export list when they end, so a trace whose root is still open appears with an
  // empty array.
  EXPECT_EQ(traces_to_json(tracer.export_traces()).dump(), "{\"" + trace + "\":[]}");
  EXPECT_EQ(tracer.export_traces().size(), 1u);  // exports do not drain
  ASSERT_TRUE(tracer.end_span(root_of(trace), "Ok"));
}

// Many traces export in key order, at a cost linear in their number (a
// search per insert made it quadratic: 100,000 traces took over ten seconds).
TEST(TraceExportTest, ManyTracesExportInLinearTime) {
  const auto traces_of = [](int n) {
    TraceExport traces;
    // Keys are padded to six digits so that their text order matches the numeric order, which the
    // key checks at the end rely on.
    for (int i = 0; i < n; ++i) traces[fmt::format("{:06}", i)].push_back(Span{.span_id = "s"});
    return traces;
  };
  // This thread's CPU time, which other load on the machine does not stretch.
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration<double>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  };
  // The best of three, so that a preemption in one run does not count.
  const auto cost = [&](const TraceExport& traces) {
    // Infinity makes the first measured run replace it.
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 3; ++round) {
      const auto started = cpu_now();
      const auto j = traces_to_json(traces);
      best = std::min(best, (cpu_now() - started).count());
      EXPECT_EQ(j.size(), traces.size());
    }
    return best;
  };
  constexpr int kSmall = 10'000, kLarge = 8 * kSmall;
  const double small = cost(traces_of(kSmall));
  const auto large_traces = traces_of(kLarge);
  const double large = cost(large_traces);
  // The limit of 24 leaves a factor of 3 above linear growth and about 2.7 below quadratic, so
  // timing noise should not blur the two.
  EXPECT_LT(large, 24 * small) << "8x the traces: linear stays near 8x the cost, quadratic near 64x";

  const auto j = traces_to_json(large_traces);
  EXPECT_EQ(j.begin().key(), "000000");
  EXPECT_EQ((--j.end()).key(), "079999");
  EXPECT_EQ(j["050000"][0]["span_id"], "s");
}

TEST(SpanTextTest, StatusAndKindTexts) {
  // Matching is exact and case-sensitive; any other text becomes Unset. Error carries a fixed
  // message, which its text form shows in quotes.
  const std::pair<const char*, const char*> statuses[] = {
      {"Ok", "Ok"}, {"Error", "Error(\"Python error\")"}, {"ok", "Unset"}, {"ERROR", "Unset"}, {"", "Unset"}};
  for (const auto& [in, out] : statuses) EXPECT_EQ(span_status_text(span_status_from_text(in)), out) << in;
  // Quotes and backslashes inside the message are escaped in the text form.
  EXPECT_EQ(span_status_text({SpanStatus::Code::Error, "a \"b\" \\c"}), R"(Error("a \"b\" \\c"))");
  const std::pair<const char*, const char*> kinds[] = {{"Server", "Server"},     {"Client", "Client"},
                                                       {"Producer", "Producer"}, {"Consumer", "Consumer"},
                                                       {"server", "Internal"},   {"", "Internal"}};
  for (const auto& [in, out] : kinds) EXPECT_EQ(span_kind_name(span_kind_from_text(in)), out) << in;
}

TEST_F(TracerTest, AttributesEventsAndExportShape) {
  const auto trace = tracer.start_trace("t").value();
  const std::string root = root_of(trace);
  // The clock starts on a whole second, so its seconds times 1,000,000 are the exact start in
  // microseconds. The root starts at t0, the db span at t0 + 1500, and it ends 250 later at t0 +
  // 1750.
  const std::uint64_t t0 = std::uint64_t{clock->seconds()} * 1'000'000;
  clock->advance(1500us);
  const auto span = tracer.start_span_from_context("db", "Client").value();
  ASSERT_TRUE(tracer.span_set_attribute(span, "k", "first"));
  // A repeated key overwrites the earlier value. The export lists attributes by key, so a comes
  // before k although it was set last.
  ASSERT_TRUE(tracer.span_set_attribute(span, "k", "second"));
  ASSERT_TRUE(tracer.span_set_attribute(span, "a", "1"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tracer.span_add_event(span, "e", {{"i", std::to_string(i)}}));
  clock->advance(250us);
  ASSERT_TRUE(tracer.end_span(span, "Error"));

  // Once a span has ended it can no longer be changed: both calls fail with the same not-found
  // error.
  for (const auto& r : {tracer.span_set_attribute(span, "k", "v"), tracer.span_add_event(span, "e", {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QELMError::other(kSpanNotFoundText));
  }

  const auto json = span_to_json(tracer.export_traces().at(trace).at(0));
  const nlohmann::ordered_json want = {{"trace_id", trace},
                                       {"span_id", span},
                                       {"parent_span_id", root},
                                       {"name", "db"},
                                       {"kind", "Client"},
                                       {"start_time", t0 + 1500},
                                       {"end_time", t0 + 1750},
                                       {"attributes", {{"a", "1"}, {"k", "second"}}},
                                       {"events", 3},
                                       {"status", "Error(\"Python error\")"}};
  // Comparing the dumped text pins the order of the keys as well as their values. Events appear as
  // a count, not as a list.
  EXPECT_EQ(json.dump(), want.dump());

  ASSERT_TRUE(tracer.end_span(root, "whatever"));
  const auto root_json = span_to_json(tracer.export_traces().at(trace).at(1));
  // A root's missing parent is left out of the JSON altogether, not written as null.
  EXPECT_FALSE(root_json.contains("parent_span_id"));
  EXPECT_EQ(root_json["kind"], "Server");
  EXPECT_EQ(root_json["status"], "Unset");
  EXPECT_EQ(root_json["start_time"], t0);
}

}  // namespace
}  // namespace qelm
