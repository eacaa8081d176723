#pragma once
// The two module interfaces and the record the builder and runtime keep for
// each module.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/module_phase.hpp"

namespace qelm {

class QELMServiceContext;

// A module whose phases run to completion when called. Only `name` must be
// supplied; every other operation has a default that does nothing.
class ServiceModule {
 public:
  virtual ~ServiceModule() = default;

  // Valid as long as the module lives.
  virtual std::string_view name() const = 0;
  virtual bool is_critical() const { return false; }
  virtual std::int32_t priority() const { return 0; }
  virtual std::vector<std::string> dependencies() const { return {}; }

  virtual QELMResult<void> init(QELMServiceContext& context);
  virtual QELMResult<void> before_start(QELMServiceContext& context);
  virtual QELMResult<void> start(QELMServiceContext& context);
  virtual QELMResult<void> after_start(QELMServiceContext& context);
  virtual QELMResult<void> before_shutdown(QELMServiceContext& context);
  virtual QELMResult<void> shutdown(QELMServiceContext& context);
  virtual QELMResult<void> after_shutdown(QELMServiceContext& context);
};

// A module whose phases return awaitables; the runtime awaits each one to
// completion before it calls anything else on the module. A default phase
// completes with success on its first resumption.
class AsyncServiceModule {
 public:
  using Phase = boost::asio::awaitable<QELMResult<void>>;

  virtual ~AsyncServiceModule() = default;

  virtual std::string_view name() const = 0;
  virtual bool is_critical() const { return false; }
  virtual std::int32_t priority() const { return 0; }
  virtual std::vector<std::string> dependencies() const { return {}; }

  virtual Phase init(QELMServiceContext& context);
  virtual Phase before_start(QELMServiceContext& context);
  virtual Phase start(QELMServiceContext& context);
  virtual Phase after_start(QELMServiceContext& context);
  virtual Phase before_shutdown(QELMServiceContext& context);
  virtual Phase shutdown(QELMServiceContext& context);
  virtual Phase after_shutdown(QELMServiceContext& context);
};

enum class QELMModuleKind : std::uint8_t { Sync, Async };

// One module of an application: which interface it offers, the module
// itself (owned) and whether the runtime has marked it failed.
class QELMModule {
 public:
  explicit QELMModule(std::unique_ptr<ServiceModule> module);
  explicit QELMModule(std::unique_ptr<AsyncServiceModule> module);

  QELMModuleKind kind() const { return kind_; }
  bool failed() const { return failed_; }
  // Set once by the runtime; never cleared.
  void mark_failed() { failed_ = true; }

  // Metadata, answered by whichever interface the module offers.
  std::string_view name() const;
  bool is_critical() const;
  std::int32_t priority() const;
  std::vector<std::string> dependencies() const;

  // Non-null exactly when kind() says so.
  ServiceModule* sync_module() const { return sync_.get(); }
  AsyncServiceModule* async_module() const { return async_.get(); }

 private:
  QELMModuleKind kind_;
  std::unique_ptr<ServiceModule> sync_;
  std::unique_ptr<AsyncServiceModule> async_;
  bool failed_ = false;
};

}  // namespace qelm
