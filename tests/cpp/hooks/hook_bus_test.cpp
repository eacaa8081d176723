/*
 * Checks the hook bus through handlers that write down what they were called with. Each test
 * registers Recorder handlers under a hook kind, emits, and compares the recorded strings, so one
 * comparison covers which handlers ran, in what order and with which event. The last test pins the
 * phase texts and numeric values on their own.
 */
#include "hooks/hook_bus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

const QELMServiceContext& no_context() {
  // Declared before ctx, so it is destroyed after it: the directory outlasts the context built on
  // its path.
  static test::TempDir dir;
  static const QELMServiceContext ctx = test::context_in(dir.path());
  return ctx;
}

struct Recorder {
  std::vector<std::string> calls;
  // The handler keeps a pointer to this Recorder but its own copy of the tag, so the Recorder must
  // outlive every emit that can reach it.
  QELMHookHandler handler(std::string tag, bool fails = false) {
    return [this, tag, fails](const QELMServiceContext&, const QELMHookEvent& e) -> QELMResult<void> {
      calls.push_back(tag + ":" + std::string(hook_kind_text(e.kind)) + ":" + e.module.value_or("<none>") + ":" +
                      std::string(phase_text(e.phase)));
      if (fails) return fail(QELMError::hook(PeerText(tag) + " failed"));
      return {};
    };
  }
};

TEST(HookBus, KindTextsInValueOrder) {
  std::vector<std::string> texts;
  for (auto k : kAllHookKinds) texts.emplace_back(hook_kind_text(k));
  EXPECT_EQ(texts, (std::vector<std::string>{"Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit",
                                             "BeforeModulesStart", "AfterModulesStart", "BeforeModulesShutdown",
                                             "AfterModulesShutdown", "ConfigReload"}));
  // Nine kinds numbered from 0 put the last at 8; inserting one earlier would shift it.
  EXPECT_EQ(static_cast<int>(QELMHookKind::ConfigReload), 8);
}

TEST(HookBus, EmitWithoutHandlersSucceeds) {
  QELMHookBus bus;
  EXPECT_TRUE(bus.emit(QELMHookKind::Startup, no_context()));
  EXPECT_TRUE(bus.identifiers(QELMHookKind::Startup).empty());
}

TEST(HookBus, FirstFailureStopsTheEmitAndOtherKindsAreUntouched) {
  QELMHookBus bus;
  Recorder rec;
  bus.register_handler(QELMHookKind::Shutdown, "first", rec.handler("first", true));
  bus.register_handler(QELMHookKind::Shutdown, "second", rec.handler("second"));

  EXPECT_TRUE(bus.emit(QELMHookKind::Startup, no_context()));
  EXPECT_TRUE(rec.calls.empty());

  auto r = bus.emit(QELMHookKind::Shutdown, no_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QELMError::hook("first failed"));
  // A single entry proves that "second" was never called after "first" failed.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"first:Shutdown:<none>:-"}));
}

TEST(HookBus, DuplicateIdentifiersKeptAndCalledInOrderWithCopiedEvent) {
  QELMHookBus bus;
  Recorder rec;
  bus.register_handler(QELMHookKind::BeforeModulesStart, "same", rec.handler("a"));
  bus.register_handler(QELMHookKind::BeforeModulesStart, "same", rec.handler("b"));
  {
    std::string name = "m";
    ASSERT_TRUE(bus.emit(QELMHookKind::BeforeModulesStart, no_context(), name, QELMModulePhase::Start));
  }
  EXPECT_EQ(bus.identifiers(QELMHookKind::BeforeModulesStart), (std::vector<std::string>{"same", "same"}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a:BeforeModulesStart:m:start", "b:BeforeModulesStart:m:start"}));
}

TEST(ModulePhase, TextsNamesAndAbsentPhase) {
  EXPECT_EQ(phase_text(QELMModulePhase::Init), "init");
  EXPECT_EQ(phase_text(QELMModulePhase::AsyncAfterShutdown), "async_after_shutdown");
  EXPECT_EQ(phase_name(QELMModulePhase::AsyncBeforeStart), "AsyncBeforeStart");
  // An absent phase has a text too, the "-" that ends a Recorder entry when emit is given no
  // phase.
  EXPECT_EQ(phase_text(std::optional<QELMModulePhase>{}), "-");
  EXPECT_EQ(static_cast<int>(QELMModulePhase::AsyncAfterShutdown), 13);
}

}  // namespace
}  // namespace qelm
