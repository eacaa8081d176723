/*
 * Runs an application's whole lifecycle with recording modules and a recording bus, and compares
 * the order of what happened. Modules, hook handlers and the body append to one shared journal, so
 * a single list shows how phases and events interleave. The fixture builds a runtime around a
 * context in a temporary directory, drives it to its end on an event loop and hands back the
 * result. The tests then cover normal order, failures that are skipped or end the run,
 * interruptions at different phases, failing hook handlers and handlers registered by modules.
 * What the runtime logs is read back from the log file.
 */
#include "app/app_runtime.hpp"

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

using test::Behaviour;
using test::Journal;
using test::RecordingAsyncModule;
using test::RecordingModule;
using K = QELMHookKind;
using P = QELMModulePhase;

// A bus whose handlers write "E:<kind>[:<module>:<phase>]" into the journal;
// `failing` kinds return an error (every time, or only the first time).
QELMHookBus recording_bus(Journal j, std::set<K> failing = {}, bool fail_once = false) {
  QELMHookBus bus;
  // One set shared by the handlers of every kind and by their copies, so that fail_once remembers
  // which kinds have already failed.
  auto seen = std::make_shared<std::set<K>>();
  for (auto kind : kAllHookKinds) {
    bus.register_handler(
        kind, "test",
        [j, failing, fail_once, seen](const QELMServiceContext&, const QELMHookEvent& e) -> QELMResult<void> {
          // A global event gives "E:Startup"; one about a module gives, for example,
          // "E:BeforeModulesInit:M1:init".
          std::string s = "E:" + std::string(hook_kind_text(e.kind));
          if (e.module) s += ":" + *e.module + ":" + std::string(phase_text(e.phase));
          // Recorded before the failure is decided, so an event whose handler refuses it still
          // appears in the journal.
          j->push_back(s);
          // Without fail_once a listed kind fails each time. With it, the first event of that kind
          // fails and later ones pass, including those of the same kind that name a module.
          if (failing.contains(e.kind) && !(fail_once && seen->contains(e.kind))) {
            seen->insert(e.kind);
            return fail(QELMError::hook("handler refused " + PeerText(hook_kind_text(e.kind))));
          }
          return {};
        });
  }
  return bus;
}

class Lifecycle : public ::testing::Test {
 protected:
  // Each runtime gets its own context over the same directory, so runs within one test write to
  // the same log file.
  QELMAppRuntime runtime(std::vector<QELMModule> modules, QELMHookBus bus) {
    return QELMAppRuntime(test::context_in(dir.path(), std::move(bus)), std::move(modules));
  }
  // Takes the journal by value, so the coroutine's frame owns a reference to it for as long as it
  // is suspended.
  static asio::awaitable<QELMResult<void>> body(Journal j) {
    j->push_back("BODY");
    co_return QELMResult<void>{};
  }
  static asio::awaitable<QELMResult<void>> drive(QELMAppRuntime rt, Journal j) {
    QELMAppRuntime::Body b = [j](QELMServiceContext&) { return body(j); };
    auto r = co_await QELMAppRuntime::run(std::move(rt), std::move(b));
    co_return r;
  }
  // Blocks until the lifecycle has ended. The runtime is moved into the coroutine, so nothing of
  // it is left in the test unless a copy was taken before.
  QELMResult<void> run(QELMAppRuntime rt) { return fresh_runtime_block_on(drive(std::move(rt), journal)); }
  // Runtime lines of the log file; the file is complete once every logger
  // copy is gone.
  std::vector<std::string> runtime_lines() {
    return test::lines_with(test::read_file(dir.path() / ".qlm" / "logs" / "qlm.log"), "QELM.Runtime");
  }
  test::TempDir dir;
  Journal journal = test::new_journal();
};

// Modules are held by unique_ptr and cannot be copied out of an initializer list, so they are
// moved in one by one. The arguments are empty afterwards, even when they were named variables.
std::vector<QELMModule> list(auto&&... ms) {
  std::vector<QELMModule> out;
  (out.emplace_back(std::move(ms)), ...);
  return out;
}

TEST_F(Lifecycle, NoModulesEmitsTheGlobalEventsOnly) {
  // Start and shutdown each run in two passes, first for sync and then for async modules, and both
  // passes emit their events even with no module. Hence two AfterModulesStart before the body, and
  // two pairs of shutdown events after it.
  ASSERT_TRUE(run(runtime({}, recording_bus(journal))));
  EXPECT_EQ(*journal, (std::vector<std::string>{"E:Startup", "E:BeforeModulesInit", "E:AfterModulesInit",
                                                "E:BeforeModulesStart", "E:AfterModulesStart", "E:AfterModulesStart",
                                                "BODY", "E:BeforeModulesShutdown", "E:AfterModulesShutdown",
                                                "E:BeforeModulesShutdown", "E:AfterModulesShutdown", "E:Shutdown"}));
}

TEST_F(Lifecycle, PhaseAndEventOrderOfSyncAndAsyncModules) {
  auto ms = list(std::make_unique<RecordingModule>("M1", journal), std::make_unique<RecordingAsyncModule>("A", journal),
                 std::make_unique<RecordingModule>("M2", journal));
  ASSERT_TRUE(run(runtime(std::move(ms), recording_bus(journal))));
  // Three rules show here. An init event comes before its init, but start and shutdown events
  // follow once all of a module's phases in that group are done. Async modules go through init and
  // start only after the sync ones have started. Sync modules shut down in reverse, M2 before M1,
  // and before the async ones.
  const std::vector<std::string> expected = {"E:Startup",
                                             "E:BeforeModulesInit",
                                             "E:BeforeModulesInit:M1:init",
                                             "M1:init",
                                             "E:BeforeModulesInit:M2:init",
                                             "M2:init",
                                             "E:AfterModulesInit",
                                             "E:BeforeModulesStart",
                                             "M1:before_start",
                                             "M1:start",
                                             "M1:after_start",
                                             "E:BeforeModulesStart:M1:before_start",
                                             "E:BeforeModulesStart:M1:start",
                                             "E:BeforeModulesStart:M1:after_start",
                                             "M2:before_start",
                                             "M2:start",
                                             "M2:after_start",
                                             "E:BeforeModulesStart:M2:before_start",
                                             "E:BeforeModulesStart:M2:start",
                                             "E:BeforeModulesStart:M2:after_start",
                                             "E:AfterModulesStart",
                                             "A:async_init",
                                             "A:async_before_start",
                                             "A:async_start",
                                             "A:async_after_start",
                                             "E:BeforeModulesStart:A:async_init",
                                             "E:BeforeModulesStart:A:async_before_start",
                                             "E:BeforeModulesStart:A:async_start",
                                             "E:BeforeModulesStart:A:async_after_start",
                                             "E:AfterModulesStart",
                                             "BODY",
                                             "E:BeforeModulesShutdown",
                                             "M2:before_shutdown",
                                             "M2:shutdown",
                                             "M2:after_shutdown",
                                             "E:BeforeModulesShutdown:M2:before_shutdown",
                                             "E:BeforeModulesShutdown:M2:shutdown",
                                             "E:BeforeModulesShutdown:M2:after_shutdown",
                                             "M1:before_shutdown",
                                             "M1:shutdown",
                                             "M1:after_shutdown",
                                             "E:BeforeModulesShutdown:M1:before_shutdown",
                                             "E:BeforeModulesShutdown:M1:shutdown",
                                             "E:BeforeModulesShutdown:M1:after_shutdown",
                                             "E:AfterModulesShutdown",
                                             "E:BeforeModulesShutdown",
                                             "A:async_before_shutdown",
                                             "A:async_shutdown",
                                             "A:async_after_shutdown",
                                             "E:BeforeModulesShutdown:A:async_before_shutdown",
                                             "E:BeforeModulesShutdown:A:async_shutdown",
                                             "E:BeforeModulesShutdown:A:async_after_shutdown",
                                             "E:AfterModulesShutdown",
                                             "E:Shutdown"};
  EXPECT_EQ(*journal, expected);
  // A run without failures writes nothing under the runtime's name, so the tests below can count
  // its lines exactly.
  EXPECT_TRUE(runtime_lines().empty());
}

TEST_F(Lifecycle, FailedNonCriticalModuleIsSkippedFromThenOnInThisAndLaterRuns) {
  // M fails after its init, A in its first phase. Neither is critical, so the run goes on to the
  // body.
  auto ms = list(std::make_unique<RecordingModule>("M", journal, Behaviour{.failing = {P::BeforeStart}}),
                 std::make_unique<RecordingAsyncModule>("A", journal, Behaviour{.failing = {P::AsyncInit}}));
  auto rt = runtime(std::move(ms), QELMHookBus{});
  // The copy shares the modules together with the record of which have failed; that is what the
  // second run relies on.
  auto again = rt.copy();
  ASSERT_TRUE(run(std::move(rt)));
  // A module that failed before its start is not shut down either: no shutdown phase of M or A
  // appears.
  EXPECT_EQ(*journal, (std::vector<std::string>{"M:init", "M:before_start", "A:async_init", "BODY"}));

  journal->clear();
  ASSERT_TRUE(run(std::move(again)));
  // Both modules are skipped from the beginning, so not even their init is called again.
  EXPECT_EQ(*journal, (std::vector<std::string>{"BODY"}));

  const auto lines = runtime_lines();
  // One line for each failure of the first run. The second run skips the modules without logging
  // them again.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("module=M phase=before_start error=" + test::phase_error("M", P::BeforeStart).message()),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("module=A phase=async_init error="), std::string::npos) << lines[1];
}

TEST_F(Lifecycle, CriticalFailureShutsDownStartedModulesAndReturnsTheError) {
  auto ms = list(std::make_unique<RecordingModule>("M1", journal), std::make_unique<RecordingAsyncModule>("A", journal),
                 std::make_unique<RecordingModule>("M2", journal),
                 std::make_unique<RecordingModule>("C", journal, Behaviour{.critical = true, .failing = {P::Start}}),
                 std::make_unique<RecordingModule>("M3", journal));
  auto r = run(runtime(std::move(ms), recording_bus(journal)));
  ASSERT_FALSE(r);
  // The caller gets the module's own error, unchanged by the shutdown that follows it.
  EXPECT_EQ(r.error(), test::phase_error("C", P::Start));
  // C is not shut down itself, since its start returned an error. An interrupted start is treated
  // differently, as the next test shows.
  const std::vector<std::string> tail = {"C:before_start", "C:start",
                                         // started modules, reverse order, no events
                                         "M2:before_shutdown", "M2:shutdown", "M2:after_shutdown", "M1:before_shutdown",
                                         "M1:shutdown", "M1:after_shutdown"};
  ASSERT_GE(journal->size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(journal->end() - tail.size(), journal->end()), tail);
  // The sync start pass was cut short, so its closing event is missing, M3 behind C does not begin
  // to start, and the async module A is not even initialised.
  for (const auto& e : *journal) {
    EXPECT_NE(e, "E:AfterModulesStart");
    EXPECT_NE(e, "E:Shutdown");
    EXPECT_NE(e, "M3:before_start");
    EXPECT_EQ(e.rfind("A:", 0), std::string::npos) << "async module never started: " << e;
  }
  const auto lines = runtime_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("module=C phase=start error="), std::string::npos);
}

// An interruption (Ctrl-C in a phase) ends the run: the modules that were
// started are shut down, and so is the interrupted one once its start began,
// sync or async; then the run rethrows it. No later module starts.
TEST_F(Lifecycle, InterruptedModuleWhoseStartBeganIsShutDown) {
  struct Case {
    P phase;
    bool shut_down;
  };
  // The line is drawn at the start phase: interrupted before it, a module has nothing to shut
  // down; interrupted in it or after it, it may hold resources and is shut down.
  const Case cases[] = {{P::BeforeStart, false},      {P::Start, true},      {P::AfterStart, true},
                        {P::AsyncBeforeStart, false}, {P::AsyncStart, true}, {P::AsyncAfterStart, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(phase_text(c.phase));
    journal->clear();
    const Behaviour interrupted{.interrupting = {c.phase}};
    // Relies on the order of the enumerators, with the async phases from AsyncInit onwards. A sync
    // phase added behind them would be taken for an async one.
    const bool is_async = c.phase >= P::AsyncInit;
    std::vector<QELMModule> ms = list(std::make_unique<RecordingModule>("M", journal));
    if (is_async)
      ms.emplace_back(std::make_unique<RecordingAsyncModule>("X", journal, interrupted));
    else
      ms.emplace_back(std::make_unique<RecordingModule>("X", journal, interrupted));
    ms.emplace_back(std::make_unique<RecordingModule>("Later", journal));
    EXPECT_FALSE(run(runtime(std::move(ms), QELMHookBus{})));  // the rethrown interruption, as an error here
    auto shut = [&](std::string_view m) {
      const std::string sync_shutdown = std::string(m) + ":shutdown",
                        async_shutdown = std::string(m) + ":async_shutdown";
      // Counts both spellings, as a module is either sync or async, so the result is also 2 if one
      // were shut down twice.
      return std::count_if(journal->begin(), journal->end(),
                           [&](const std::string& e) { return e == sync_shutdown || e == async_shutdown; });
    };
    EXPECT_EQ(shut("X"), c.shut_down ? 1 : 0);
    // M started before X in every case, so it is shut down once wherever X was interrupted.
    EXPECT_EQ(shut("M"), 1);
    // When X is async, Later has already started in the sync pass and must be shut down; when X is
    // sync, Later stands behind it and has not begun.
    EXPECT_EQ(shut("Later"), is_async ? 1 : 0);  // sync modules all start before async ones
  }
}

// Interruptions while modules shut down (a second Ctrl-C after the first,
// or a first one during a normal end) skip no shutdown phase of any module
// whose start began: each phase runs exactly once, and a module shut down
// whole has its shutdown events.
TEST_F(Lifecycle, EveryStartedModuleIsShutDownOnceWhateverInterruptionsCome) {
  struct Case {
    std::set<P> x, m;  // the phases of X and of M that are interrupted
  };
  // In the first six cases X is interrupted in its start, so shutdown begins early and meets
  // further interruptions in X, in M or in both. In the last two the modules start normally and
  // the first interruption comes during the ordinary shutdown.
  const Case cases[] = {
      {{P::Start, P::BeforeShutdown}, {}},
      {{P::Start, P::Shutdown}, {}},
      {{P::Start, P::AfterShutdown}, {}},
      {{P::Start}, {P::BeforeShutdown}},
      {{P::Start}, {P::BeforeShutdown, P::Shutdown, P::AfterShutdown}},
      {{P::Start, P::BeforeShutdown, P::Shutdown}, {P::Shutdown}},
      {{}, {P::BeforeShutdown}},
      {{P::BeforeShutdown}, {P::Shutdown}},
  };
  for (const Case& c : cases) {
    journal->clear();
    std::vector<QELMModule> ms = list(std::make_unique<RecordingModule>("M", journal, Behaviour{.interrupting = c.m}),
                                      std::make_unique<RecordingModule>("X", journal, Behaviour{.interrupting = c.x}));
    // An interruption during shutdown is put off but not lost: the run still ends in an error,
    // also in the last two cases where startup and body went well.
    EXPECT_FALSE(run(runtime(std::move(ms), recording_bus(journal))));
    std::string trace;
    for (const auto& e : *journal) trace += e + " ";
    for (const std::string m : {"M", "X"}) {
      const std::set<P>& interrupted = m == "M" ? c.m : c.x;
      // An interrupted phase counts as run, as it writes its journal entry too. A count of 2 would
      // mean that a phase was repeated after the interruption, 0 that it was skipped.
      for (const std::string phase : {"before_shutdown", "shutdown", "after_shutdown"})
        EXPECT_EQ(std::count(journal->begin(), journal->end(), m + ":" + phase), 1)
            << m << ":" << phase << " in " << trace;
      // An interruption in any one of the three phases withholds the module's shutdown events,
      // though the remaining phases still run. For X interrupted in start and before_shutdown, X
      // has no such event while M has.
      const bool whole = !interrupted.contains(P::BeforeShutdown) && !interrupted.contains(P::Shutdown) &&
                         !interrupted.contains(P::AfterShutdown);
      EXPECT_EQ(std::count(journal->begin(), journal->end(), "E:BeforeModulesShutdown:" + m + ":shutdown"),
                whole ? 1 : 0)
          << m << " in " << trace;
    }
  }
}

TEST_F(Lifecycle, StartupHandlerFailureEndsTheRunBeforeAnyModule) {
  auto ms = list(std::make_unique<RecordingModule>("M", journal));
  auto r = run(runtime(std::move(ms), recording_bus(journal, {K::Startup})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QELMError::hook("handler refused Startup"));
  // The module is not even initialised, so there is nothing to shut down and no further event
  // follows, not even Shutdown.
  EXPECT_EQ(*journal, (std::vector<std::string>{"E:Startup"}));
}

TEST_F(Lifecycle, FirstBeforeModulesShutdownFailureIsLoggedAndIgnored) {
  auto ms = list(std::make_unique<RecordingModule>("M", journal));
  // The first event of this kind is the global one ahead of the sync modules. As it fails just
  // once, M's own shutdown events and the async pass go through, and the run succeeds.
  ASSERT_TRUE(run(runtime(std::move(ms), recording_bus(journal, {K::BeforeModulesShutdown}, true))));
  EXPECT_EQ(journal->back(), "E:Shutdown");
  const auto lines = runtime_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("hook=BeforeModulesShutdown error=Hook error: handler refused BeforeModulesShutdown"),
            std::string::npos)
      << lines[0];
}

TEST_F(Lifecycle, RepeatedBeforeModulesShutdownFailureEndsAfterSyncShutdownAndStopsAsyncModules) {
  // The handler now refuses each time. The first refusal is logged and ignored as before; the
  // second, ahead of the async modules, becomes the result of the run.
  auto r = run(runtime(list(std::make_unique<RecordingAsyncModule>("A", journal)),
                       recording_bus(journal, {K::BeforeModulesShutdown})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QELMError::hook("handler refused BeforeModulesShutdown"));
  // A is still shut down after the refusal, but without events of its own, and the closing
  // AfterModulesShutdown and Shutdown are missing.
  const std::vector<std::string> tail = {"E:AfterModulesShutdown", "E:BeforeModulesShutdown", "A:async_before_shutdown",
                                         "A:async_shutdown", "A:async_after_shutdown"};
  EXPECT_EQ(std::vector<std::string>(journal->end() - tail.size(), journal->end()), tail);
}

TEST_F(Lifecycle, ModulesRegisterHandlersOnARunOwnBusWhileTheContextIsShared) {
  struct Registrar : ServiceModule {
    Journal j;
    explicit Registrar(Journal j) : j(std::move(j)) {}
    std::string_view name() const override { return "R"; }
    QELMResult<void> init(QELMServiceContext& ctx) override {
      // Succeeds during a run although other holders of the context exist, because the run works
      // on a bus of its own. Outside a run the same call is refused, as the test checks below.
      auto bus = ctx.hooks_mut();
      if (!bus) return fail(bus.error());
      (*bus)->register_handler(K::Shutdown, "r", [j = j](const QELMServiceContext&, const QELMHookEvent&) {
        // The handler holds its own copy of the journal pointer and not the module, so it does not
        // depend on how long the module lives.
        j->push_back("R saw Shutdown");
        return QELMResult<void>{};
      });
      return {};
    }
  };
  auto rt = runtime(list(std::make_unique<Registrar>(journal)), QELMHookBus{});
  const auto holder = rt.copy();  // another holder of the context's bus
  QELMServiceContext outside = holder.context().clone();
  // The clone shares its bus with both runtimes, so it cannot be changed from here.
  EXPECT_FALSE(outside.hooks_mut());
  // Two runs of the same modules, so init registers its handler twice. If the runs shared a bus,
  // the second would write its Shutdown line twice.
  ASSERT_TRUE(run(holder.copy()));
  ASSERT_TRUE(run(std::move(rt)));
  // One registration per run, on that run's bus: the shared bus is untouched.
  EXPECT_EQ(*journal, (std::vector<std::string>{"BODY", "R saw Shutdown", "BODY", "R saw Shutdown"}));
  EXPECT_TRUE(outside.hooks().identifiers(K::Shutdown).empty());
}

}  // namespace
}  // namespace qelm
