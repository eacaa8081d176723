/*
 * Builds an application and drives its modules through one lifecycle. QELMAppBuilder::build loads
 * the configuration, makes the file system, logger and context, and hands the sorted module list
 * to a QELMAppRuntime. A Run then walks that list in passes: init and start for the sync modules,
 * the start phases of the async ones, the caller's body, then the shutdown passes in reverse. The
 * started_ flags record which modules still owe a shutdown, so that after a failure or an
 * interruption abort stops just those. Copies of a runtime share the module list and its locks.
 */
#include "app/app_runtime.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "app/analytics.hpp"
#include "app/lifecycle_observer.hpp"
#include "app/module_sorter.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/runtime.hpp"
#include "observability/metrics_registry.hpp"

namespace qelm {

// Shared by a runtime and its copies. lock guards the modules and is taken for one module at a
// time, while run_mutex covers a whole turn; run_owner tells a thread that the turn is already its
// own.
struct QELMModuleList {
  AsyncSharedMutex lock;
  std::vector<QELMModule> modules;
  std::mutex run_mutex;  // held by the run going on, see RunTurn
  std::atomic<std::thread::id> run_owner{};
};

QELMAppRuntime::QELMAppRuntime(QELMServiceContext context, std::vector<QELMModule> modules)
    : context_(std::move(context)), modules_(std::make_shared<QELMModuleList>()) {
  modules_->modules = std::move(modules);
}
QELMAppRuntime::QELMAppRuntime(QELMServiceContext context, std::shared_ptr<QELMModuleList> modules)
    : context_(std::move(context)), modules_(std::move(modules)) {}
QELMAppRuntime::QELMAppRuntime(QELMAppRuntime&&) noexcept = default;
QELMAppRuntime& QELMAppRuntime::operator=(QELMAppRuntime&&) noexcept = default;
QELMAppRuntime::~QELMAppRuntime() = default;

// The context is cloned but the list is shared, so a module marked failed by one run is also
// skipped by a run of the copy.
QELMAppRuntime QELMAppRuntime::copy() const { return QELMAppRuntime(context_.clone(), modules_); }

std::vector<std::string> QELMAppRuntime::module_names() const {
  std::vector<std::string> out;
  // Does not wait: while a module phase holds the exclusive lock the result is empty, so an empty
  // result does not prove that there are no modules.
  if (!modules_->lock.try_lock_shared()) return out;
  for (const auto& m : modules_->modules) out.emplace_back(m.name());
  modules_->lock.unlock_shared();
  return out;
}

QELMAppRuntime::RunTurn::RunTurn(std::shared_ptr<QELMModuleList> list) : list_(std::move(list)) {}
QELMAppRuntime::RunTurn::~RunTurn() {
  // A moved-from turn has a null list and must release nothing, so the mutex is unlocked once, by
  // the last holder.
  if (!list_) return;
  // The owner is cleared while the mutex is still held. In the other order, this store could erase
  // the id that the next thread has just written. A std::mutex must also be unlocked by the thread
  // that locked it, so a turn may not end on another thread.
  list_->run_owner.store(std::thread::id{});
  list_->run_mutex.unlock();
}

std::optional<QELMAppRuntime::RunTurn> QELMAppRuntime::wait_run_turn() const {
  // A thread that already has the turn gets nullopt, because locking a std::mutex twice on one
  // thread is undefined. Reading the owner without the mutex is enough here: this thread's id is
  // stored only by this thread.
  if (modules_->run_owner.load() == std::this_thread::get_id()) return std::nullopt;
  modules_->run_mutex.lock();
  modules_->run_owner.store(std::this_thread::get_id());
  return RunTurn(modules_);
}

namespace {

using asio::awaitable;
using P = QELMModulePhase;

// Describes one walk over the modules of one kind: the phases each module runs, the event sent for
// it and the direction of the walk.
struct Pass {
  QELMModuleKind kind;
  QELMHookKind event_kind;
  std::span<const QELMModulePhase> phases;
  bool reverse;
  bool event_before;  // the init pass emits its one event before the phase
};

constexpr std::array kInit{P::Init};
constexpr std::array kStart{P::BeforeStart, P::Start, P::AfterStart};
constexpr std::array kAsyncStart{P::AsyncInit, P::AsyncBeforeStart, P::AsyncStart, P::AsyncAfterStart};
constexpr std::array kShutdown{P::BeforeShutdown, P::Shutdown, P::AfterShutdown};
constexpr std::array kAsyncShutdown{P::AsyncBeforeShutdown, P::AsyncShutdown, P::AsyncAfterShutdown};

const Pass kInitPass{QELMModuleKind::Sync, QELMHookKind::BeforeModulesInit, kInit, false, true};
const Pass kStartPass{QELMModuleKind::Sync, QELMHookKind::BeforeModulesStart, kStart, false, false};
const Pass kAsyncStartPass{QELMModuleKind::Async, QELMHookKind::BeforeModulesStart, kAsyncStart, false, false};
// Reversed like the async shutdown below: a list of A, B, C is started from A to C and shut down
// from C to A.
const Pass kShutdownPass{QELMModuleKind::Sync, QELMHookKind::BeforeModulesShutdown, kShutdown, true, false};
const Pass kAsyncShutdownPass{QELMModuleKind::Async, QELMHookKind::BeforeModulesShutdown, kAsyncShutdown, true, false};

// Sync phases run to their end inside this coroutine, and async ones are awaited. A phase of the
// other kind leaves its switch through default and ends in the invalid_state error at the bottom.
awaitable<QELMResult<void>> call_phase(QELMModule& m, QELMModulePhase phase, QELMServiceContext& ctx) {
  if (auto* s = m.sync_module()) {
    switch (phase) {
      case P::Init:
        co_return s->init(ctx);
      case P::BeforeStart:
        co_return s->before_start(ctx);
      case P::Start:
        co_return s->start(ctx);
      case P::AfterStart:
        co_return s->after_start(ctx);
      case P::BeforeShutdown:
        co_return s->before_shutdown(ctx);
      case P::Shutdown:
        co_return s->shutdown(ctx);
      case P::AfterShutdown:
        co_return s->after_shutdown(ctx);
      default:
        break;
    }
  } else if (auto* a = m.async_module()) {
    switch (phase) {
      case P::AsyncInit:
        co_return co_await a->init(ctx);
      case P::AsyncBeforeStart:
        co_return co_await a->before_start(ctx);
      case P::AsyncStart:
        co_return co_await a->start(ctx);
      case P::AsyncAfterStart:
        co_return co_await a->after_start(ctx);
      case P::AsyncBeforeShutdown:
        co_return co_await a->before_shutdown(ctx);
      case P::AsyncShutdown:
        co_return co_await a->shutdown(ctx);
      case P::AsyncAfterShutdown:
        co_return co_await a->after_shutdown(ctx);
      default:
        break;
    }
  }
  co_return fail(
      QELMError::invalid_state("phase " + PeerText(phase_text(phase)) + " does not fit module " + PeerText(m.name())));
}

// One lifecycle run over a module list.
class Run {
 public:
  Run(QELMServiceContext& ctx, QELMModuleList& list) : ctx_(ctx), list_(list) {}

  awaitable<QELMResult<void>> go(QELMAppRuntime::Body& body) {
    {
      auto g = co_await list_.lock.lock_shared();
      // One flag per module, at the module's position in the list. The passes take their length
      // from this vector, so the list must keep its size and order until the run ends.
      started_.assign(list_.modules.size(), false);
    }
    if (auto r = co_await steps_before_body(); !r) co_return co_await end_early(r.error());
    // The result is only stored here: a body that failed still gets the full shutdown, and its
    // error is returned at the end.
    auto body_result = co_await body(ctx_);

    // A handler that fails here is logged and does not stop the ordinary shutdown that follows.
    if (auto r = emit(QELMHookKind::BeforeModulesShutdown); !r) {
      ctx_.logger().error(
          kRuntimeTarget,
          ErrorText::format("hook={} error={}", PeerText(hook_kind_text(QELMHookKind::BeforeModulesShutdown)),
                            r.error().message_text()));
    }
    // A failure during shutdown is returned in place of the body's result.
    if (auto r = co_await steps_after_body(); !r) co_return co_await end_early(r.error());
    co_return body_result;
  }

 private:
  QELMResult<void> emit(QELMHookKind kind, std::optional<std::string_view> module = std::nullopt,
                        std::optional<QELMModulePhase> phase = std::nullopt) {
    return ctx_.hooks().emit(kind, ctx_, module, phase);
  }

  // Sync modules are initialised and started completely before the first async module begins.
  // AfterModulesStart is therefore sent twice without a module, once after each group, and the
  // first error ends the sequence.
  awaitable<QELMResult<void>> steps_before_body() {
    for (auto k : {QELMHookKind::Startup, QELMHookKind::BeforeModulesInit}) {
      if (auto r = emit(k); !r) co_return r;
    }
    if (auto r = co_await pass(kInitPass); !r) co_return r;
    for (auto k : {QELMHookKind::AfterModulesInit, QELMHookKind::BeforeModulesStart}) {
      if (auto r = emit(k); !r) co_return r;
    }
    if (auto r = co_await pass(kStartPass); !r) co_return r;
    if (auto r = emit(QELMHookKind::AfterModulesStart); !r) co_return r;
    if (auto r = co_await pass(kAsyncStartPass); !r) co_return r;
    co_return emit(QELMHookKind::AfterModulesStart);
  }

  awaitable<QELMResult<void>> steps_after_body() {
    if (auto r = co_await pass(kShutdownPass); !r) co_return r;
    // The second event opens the async half; the matching one for the sync half was already sent
    // by go.
    for (auto k : {QELMHookKind::AfterModulesShutdown, QELMHookKind::BeforeModulesShutdown}) {
      if (auto r = emit(k); !r) co_return r;
    }
    if (auto r = co_await pass(kAsyncShutdownPass); !r) co_return r;
    for (auto k : {QELMHookKind::AfterModulesShutdown, QELMHookKind::Shutdown}) {
      if (auto r = emit(k); !r) co_return r;
    }
    co_return QELMResult<void>{};
  }

  void log_failure(std::string_view module, QELMModulePhase phase, const QELMError& error) {
    ctx_.logger().error(kRuntimeTarget, ErrorText::format("module={} phase={} error={}", PeerText(module),
                                                          PeerText(phase_text(phase)), error.message_text()));
  }

  // Runs `phases` of the module at `pos` under the exclusive lock; returns
  // the first failing phase and its error.
  // An interruption (a second Ctrl-C, say) while a module shuts down skips
  // none of its shutdown phases: they run on, and the interruption is
  // returned as the failure after them.
  awaitable<std::optional<std::pair<QELMModulePhase, QELMError>>> run_phases(std::size_t pos,
                                                                             std::span<const QELMModulePhase> phases) {
    // The first phase identifies a shutdown pass, so the span must not be empty.
    const bool shutting_down = phases.front() == P::BeforeShutdown || phases.front() == P::AsyncBeforeShutdown;
    std::optional<std::pair<QELMModulePhase, QELMError>> interruption;
    // Held across all phases of the module, including their suspensions. mark_failed takes the
    // same lock and so must be called after this coroutine has returned.
    auto g = co_await list_.lock.lock();
    for (auto phase : phases) {
      // A module whose start has begun is shut down, unless its start fails by itself.
      if (phase == P::Start || phase == P::AsyncStart) started_[pos] = true;
      QELMResult<void> r;
      try {
        r = co_await call_phase(list_.modules[pos], phase, ctx_);
      } catch (const QELMRunInterrupted&) {
        // Keeps the first interruption, which end_early rethrows; a later one does not replace it.
        if (!interrupted_) interrupted_ = std::current_exception();
        r = fail(QELMError::other("run interrupted"));
        if (shutting_down) {
          // If BeforeShutdown is interrupted, for example, Shutdown and AfterShutdown still run,
          // and the pair returned names BeforeShutdown.
          if (!interruption) interruption.emplace(phase, std::move(r.error()));
          continue;
        }
      }
      // An ordinary error skips the module's remaining phases. If an interruption came earlier in
      // the same shutdown, that is reported instead.
      if (!r) co_return interruption ? std::move(interruption) : std::make_pair(phase, std::move(r.error()));
    }
    co_return interruption;
  }

  // take_part leaves out failed modules, so a module marked here gets no further phases, its
  // shutdown included.
  awaitable<void> mark_failed(std::size_t pos) {
    auto g = co_await list_.lock.lock();
    list_.modules[pos].mark_failed();
  }

  // Owns a copy of the name, so it can be used for events and logs after the shared lock is
  // released.
  struct Entry {
    std::string name;
    bool critical;
  };

  // The module's name and criticality if it takes part in a pass of `kind`.
  awaitable<std::optional<Entry>> take_part(std::size_t pos, QELMModuleKind kind) {
    auto g = co_await list_.lock.lock_shared();
    const auto& m = list_.modules[pos];
    if (m.kind() != kind || m.failed()) co_return std::nullopt;
    co_return Entry{std::string(m.name()), m.is_critical()};
  }

  awaitable<QELMResult<void>> pass(const Pass& p) {
    const std::size_t n = started_.size();
    for (std::size_t i = 0; i < n; ++i) {
      // With three modules, a reversed pass visits positions 2, 1, 0.
      const std::size_t pos = p.reverse ? n - 1 - i : i;
      auto entry = co_await take_part(pos, p.kind);
      if (!entry) continue;
      if (p.event_before) {
        if (auto r = emit(p.event_kind, entry->name, p.phases.front()); !r) co_return r;
      }
      if (p.reverse) started_[pos] = false;  // shutting down, whatever the outcome
      if (auto failure = co_await run_phases(pos, p.phases)) {
        // Interrupted: a module whose start began is shut down with the others.
        if (interrupted_) co_return fail(std::move(failure->second));
        // run_phases may have set the flag before the failure. Clearing it keeps abort from
        // shutting down a module whose start failed by itself.
        if (!p.reverse) started_[pos] = false;
        log_failure(entry->name, failure->first, failure->second);
        // A critical module ends the run; any other is marked failed, and the pass goes on with
        // the next module.
        if (entry->critical) co_return fail(std::move(failure->second));
        co_await mark_failed(pos);
        continue;
      }
      if (!p.event_before) {
        // Sent only once all phases have succeeded. A sync module's start gives three
        // BeforeModulesStart events, carrying BeforeStart, Start and AfterStart in turn.
        for (auto phase : p.phases) {
          if (auto r = emit(p.event_kind, entry->name, phase); !r) co_return r;
        }
      }
    }
    co_return QELMResult<void>{};
  }

  // Shuts down what was started, then returns the error, or rethrows the
  // interruption that ended the run.
  awaitable<QELMResult<void>> end_early(QELMError& error) {
    auto r = co_await abort(error);
    // Checked after abort, so the exception leaves only when the shutdowns are done, and an
    // interruption that arrived during abort is rethrown too.
    if (interrupted_) std::rethrow_exception(interrupted_);
    co_return r;
  }

  // After a fatal error: shut down every module that completed its start
  // phases and has not been shut down, in the order of a normal end, without
  // hook events; failures are logged and the fatal error is returned. After
  // an interruption, the way an application is stopped, a module shut down
  // has its shutdown events as in a normal end (a handler's failure then
  // changes nothing).
  awaitable<QELMResult<void>> abort(QELMError& error) {
    for (const Pass* p : {&kShutdownPass, &kAsyncShutdownPass}) {
      // The test comes before the decrement, so the unsigned index goes from size - 1 down to 0
      // without wrapping, and an empty list runs no step.
      for (std::size_t i = started_.size(); i-- > 0;) {
        if (!started_[i]) continue;
        auto entry = co_await take_part(i, p->kind);
        // An async module met in the sync round is skipped with its flag still set, which leaves
        // it for the second round.
        if (!entry) continue;
        started_[i] = false;
        // Read before run_phases, which may itself record the first interruption. In that case the
        // failure is the interruption and not the module's fault, so it is neither logged nor
        // marked below.
        const bool was_interrupted = static_cast<bool>(interrupted_);
        if (auto failure = co_await run_phases(i, p->phases)) {
          if (was_interrupted || !interrupted_) {
            log_failure(entry->name, failure->first, failure->second);
            if (!entry->critical) co_await mark_failed(i);
          }
        } else if (interrupted_) {
          for (auto phase : p->phases) (void)emit(p->event_kind, entry->name, phase);
        }
      }
    }
    co_return fail(std::move(error));
  }

  // Both references point into the coroutine frame of QELMAppRuntime::run, which stays alive until
  // go has finished.
  QELMServiceContext& ctx_;
  QELMModuleList& list_;
  std::vector<bool> started_;  // its start phase began, not yet shut down
  // Null until the first interruption, so it also serves as the flag that the run was interrupted.
  std::exception_ptr interrupted_;
};

}  // namespace

awaitable<QELMResult<void>> QELMAppRuntime::run(QELMAppRuntime runtime, Body body) {
  // Context and list are moved into this frame so that they outlive each suspension of the run.
  QELMServiceContext ctx = std::move(runtime.context_);
  const auto list = std::move(runtime.modules_);
  ctx.detach_hooks();
  Run r(ctx, *list);
  co_return co_await r.go(body);
}

namespace {

awaitable<QELMResult<void>> empty_body(QELMServiceContext&) { co_return QELMResult<void>{}; }

awaitable<QELMResult<void>> lifecycle(QELMAppRuntime runtime, std::function<void()> before) {
  // Runs when the coroutine is started, not when it is created, and before the first lifecycle
  // event.
  if (before) before();
  // Arguments of a co_await-ed call are named first: g++ 12 may destroy
  // temporaries of a co_await expression twice.
  QELMAppRuntime::Body body = empty_body;
  auto result = co_await QELMAppRuntime::run(std::move(runtime), std::move(body));
  co_return result;
}

}  // namespace

QELMResult<void> run_lifecycle(QELMAppRuntime runtime, std::function<void()> before) {
  return fresh_runtime_block_on(lifecycle(std::move(runtime), std::move(before)));
}

// ---- builder ----

QELMResult<QELMAppBuilder> QELMAppBuilder::with_config(std::string path) && {
  // Only stores the path; the file becomes a source in build, so a loading error appears there.
  config_paths_.push_back(std::move(path));
  return std::move(*this);
}

QELMAppBuilder QELMAppBuilder::with_module(std::unique_ptr<ServiceModule> module) && {
  // Sync and async modules go into one vector in the order they were added, which is the order the
  // sorter receives.
  modules_.emplace_back(std::move(module));
  return std::move(*this);
}

QELMAppBuilder QELMAppBuilder::with_async_module(std::unique_ptr<AsyncServiceModule> module) && {
  modules_.emplace_back(std::move(module));
  return std::move(*this);
}

QELMAppBuilder QELMAppBuilder::with_logging(QELMLogConfig config) && {
  logging_config_ = std::move(config);
  return std::move(*this);
}

QELMAppBuilder QELMAppBuilder::with_observability(QELMObservabilityConfig config) && {
  observability_config_ = std::move(config);
  return std::move(*this);
}

QELMResult<QELMAppRuntime> QELMAppBuilder::build() && {
  QELMAppBuilder self = std::move(*this);  // consumed on every path
  QELMConfigManager manager;
  // Paths given by the caller replace the default sources instead of adding to them.
  if (!self.config_paths_.empty()) {
    for (auto& p : self.config_paths_) manager.add_file_source(p);
    manager.add_environment_source();
  } else {
    detail::add_default_sources(manager);
  }
  if (auto r = manager.load(); !r) return fail(r.error());
  // A copy, since the manager is moved into the context further down.
  const QELMConfig config = manager.config();

  auto fs = detail::file_system_from(config);
  if (!fs) return fail(fs.error());
  // Settings passed to with_logging replace those from the configuration as a whole; the two are
  // not merged.
  const QELMLogConfig log_config = self.logging_config_ ? *self.logging_config_ : QELMLogConfig::from_config(config);
  auto logger = detail::logger_from(log_config, *fs);
  if (!logger) return fail(logger.error());

  auto context = QELMServiceContext::new_with(std::move(*fs), std::move(*logger), std::move(manager), QELMHookBus{},
                                              QELMMetricsRegistry::create());

  auto modules = std::move(self.modules_);
  // The built-in modules are appended before sorting, so they are ordered together with the
  // caller's modules.
  modules.emplace_back(std::make_unique<QELMLogAnalyticsModule>());
  modules.emplace_back(std::make_unique<QELMLifecycleObserver>());
  auto ordered = module_sorter::sort_modules(std::move(modules));
  if (!ordered) return fail(ordered.error());
  return QELMAppRuntime(std::move(context), std::move(*ordered));
}

}  // namespace qelm
