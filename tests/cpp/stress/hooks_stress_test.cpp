// One hook bus shared by threads that emit on it and by configuration loads
// that emit ConfigReload through it: every emit calls every handler once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/config_reload.hpp"
#include "app_test_support.hpp"
#include "hooks/hook_bus.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

TEST(HookStress, ConcurrentEmitsAndReloadsReachEveryHandlerOnce) {
  constexpr int kEmitters = 6, kEmits = 300, kLoaders = 2, kLoads = 40, kHandlers = 3;
  test::TempDir dir;
  std::atomic<int> startups{0}, reloads{0};
  auto bus = std::make_shared<QELMHookBus>();
  // The three handlers per kind have names of their own and raise one shared counter. They can run
  // on several threads at once, so the counters are atomic.
  for (int h = 0; h < kHandlers; ++h) {
    bus->register_handler(QELMHookKind::Startup, "count" + std::to_string(h),
                          [&](const QELMServiceContext&, const QELMHookEvent& e) -> QELMResult<void> {
                            // An event with the wrong module is refused before it is counted, so
                            // the total at the end would fall short.
                            if (e.module != "m") return fail(QELMError::hook("wrong event"));
                            ++startups;
                            return {};
                          });
    bus->register_handler(QELMHookKind::ConfigReload, "reload" + std::to_string(h),
                          [&](const QELMServiceContext&, const QELMHookEvent& e) -> QELMResult<void> {
                            if (e.module != kConfigManagerModuleName) return fail(QELMError::hook("wrong event"));
                            ++reloads;
                            return {};
                          });
  }
  const QELMServiceContext context = test::context_in(dir.path());
  QELMConfigManager manager;
  // Comes before the threads start, because each loader copies the manager and relies on the copy
  // having the bus.
  attach_hook_bus(manager, bus);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kEmitters; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEmits; ++i)
        if (!bus->emit(QELMHookKind::Startup, context, "m")) ++failures;
    });
  for (int t = 0; t < kLoaders; ++t)
    threads.emplace_back([&] {
      QELMConfigManager copy = manager;  // made after the bus was attached: it emits too
      // No source was ever added, yet each load must succeed and still emit its reload event.
      for (int i = 0; i < kLoads; ++i)
        if (!copy.load()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 6 emitters x 300 emits x 3 handlers = 5400. Equality catches a handler that was called twice
  // as well as one that was skipped.
  EXPECT_EQ(startups, kEmitters * kEmits * kHandlers);
  // 2 loaders x 40 loads x 3 handlers = 240, with both copies emitting on the one bus beside the
  // startup events.
  EXPECT_EQ(reloads, kLoaders * kLoads * kHandlers);
}

}  // namespace
}  // namespace qelm
