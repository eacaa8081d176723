#pragma once
// The application builder and the built application with its lifecycle run.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/module.hpp"
#include "core/error.hpp"
#include "log/log_config.hpp"
#include "observability/observability_config.hpp"

namespace qelm {

inline constexpr std::string_view kRuntimeTarget = "QELM.Runtime";

struct QELMModuleList;

// Thrown by a module phase to end the run at once, whatever the module's
// criticality: the modules started so far are shut down, then the run
// rethrows it.
struct QELMRunInterrupted : std::exception {
  const char *what() const noexcept override { return "run interrupted"; }
};

// A built application: its service context and the ordered module list. The
// list is shared by every copy; a module marked failed by one run stays out
// of every later run.
class QELMAppRuntime {
 public:
  // The application's body, awaited between the start and the shutdown half.
  using Body = std::move_only_function<boost::asio::awaitable<QELMResult<void>>(QELMServiceContext &)>;

  QELMAppRuntime(QELMServiceContext context, std::vector<QELMModule> modules);
  QELMAppRuntime(QELMAppRuntime &&) noexcept;
  QELMAppRuntime &operator=(QELMAppRuntime &&) noexcept;
  ~QELMAppRuntime();

  // A copy with a cloned context that shares the module list.
  QELMAppRuntime copy() const;

  const QELMServiceContext &context() const { return context_; }
  // Module names in list order; empty while a run holds the list exclusively.
  std::vector<std::string> module_names() const;

  // One run at a time over the shared module list: held for the whole of a
  // run, released when destroyed.
  class RunTurn {
   public:
    explicit RunTurn(std::shared_ptr<QELMModuleList> list);
    RunTurn(RunTurn &&) noexcept = default;
    RunTurn &operator=(RunTurn &&) = delete;
    ~RunTurn();

   private:
    std::shared_ptr<QELMModuleList> list_;
  };
  // Waits (blocking the thread) until no other run over the list goes on.
  // nullopt when this thread is already inside a run over the list: waiting
  // would never end.
  std::optional<RunTurn> wait_run_turn() const;

  // Drives every module through the lifecycle and returns the body's result,
  // or the first fatal error (a critical module's phase or a hook handler).
  // Modules that completed their start phases (after an interruption, every
  // module whose start phase began) are shut down before a fatal
  // error is returned. The run emits on a hook bus of its own, seeded with
  // the context's handlers, so modules can register in init whoever else
  // holds the context's bus.
  // With g++ 12, pass `runtime` and `body` as moved named values, not as
  // temporaries made in the co_await expression (they may be destroyed twice).
  static boost::asio::awaitable<QELMResult<void>> run(QELMAppRuntime runtime, Body body);

 private:
  QELMAppRuntime(QELMServiceContext context, std::shared_ptr<QELMModuleList> modules);

  QELMServiceContext context_;
  std::shared_ptr<QELMModuleList> modules_;
};

// Runs the lifecycle on a fresh single-threaded io_context driven by the
// calling thread: first `before` (inside the runtime), then `run` with a body
// that succeeds at once. An exception escaping a module becomes an error.
QELMResult<void> run_lifecycle(QELMAppRuntime runtime, std::function<void()> before = {});

class QELMAppBuilder {
 public:
  QELMAppBuilder() = default;
  QELMAppBuilder(QELMAppBuilder &&) noexcept = default;
  QELMAppBuilder &operator=(QELMAppBuilder &&) noexcept = default;

  // Never fails; the path is not checked.
  QELMResult<QELMAppBuilder> with_config(std::string path) &&;
  QELMAppBuilder with_module(std::unique_ptr<ServiceModule> module) &&;
  QELMAppBuilder with_async_module(std::unique_ptr<AsyncServiceModule> module) &&;
  // Replaces the configuration's log. keys.
  QELMAppBuilder with_logging(QELMLogConfig config) &&;
  // Stored; the build does not consult it.
  QELMAppBuilder with_observability(QELMObservabilityConfig config) &&;

  // Loads the configuration (the given paths, or the four default files under
  // "config"; then the environment), makes the file system, logger, hook bus,
  // metrics registry and context, appends QELM.LogAnalytics and
  // QELM.LifecycleObserver and orders the modules. No phase runs here.
  QELMResult<QELMAppRuntime> build() &&;

  const std::vector<std::string> &config_paths() const { return config_paths_; }
  std::size_t module_count() const { return modules_.size(); }

 private:
  std::vector<QELMModule> modules_;
  std::vector<std::string> config_paths_;
  std::optional<QELMLogConfig> logging_config_;
  std::optional<QELMObservabilityConfig> observability_config_;
};

}  // namespace qelm
