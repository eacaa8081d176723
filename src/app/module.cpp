/*
 * Gives both module interfaces their succeed-at-once default phases, and implements QELMModule,
 * which puts either kind behind one set of metadata calls. Each constructor fills exactly one of
 * the two owning pointers, and the metadata methods choose their target by testing sync_.
 */
#include "app/module.hpp"

#include <stdexcept>

namespace qelm {

QELMResult<void> ServiceModule::init(QELMServiceContext&) { return {}; }
QELMResult<void> ServiceModule::before_start(QELMServiceContext&) { return {}; }
QELMResult<void> ServiceModule::start(QELMServiceContext&) { return {}; }
QELMResult<void> ServiceModule::after_start(QELMServiceContext&) { return {}; }
QELMResult<void> ServiceModule::before_shutdown(QELMServiceContext&) { return {}; }
QELMResult<void> ServiceModule::shutdown(QELMServiceContext&) { return {}; }
QELMResult<void> ServiceModule::after_shutdown(QELMServiceContext&) { return {}; }

// co_return makes each of these a coroutine; a plain return of a QELMResult would not yield the
// awaitable that Phase is.
AsyncServiceModule::Phase AsyncServiceModule::init(QELMServiceContext&) { co_return QELMResult<void>{}; }
AsyncServiceModule::Phase AsyncServiceModule::before_start(QELMServiceContext&) { co_return QELMResult<void>{}; }
AsyncServiceModule::Phase AsyncServiceModule::start(QELMServiceContext&) { co_return QELMResult<void>{}; }
AsyncServiceModule::Phase AsyncServiceModule::after_start(QELMServiceContext&) { co_return QELMResult<void>{}; }
AsyncServiceModule::Phase AsyncServiceModule::before_shutdown(QELMServiceContext&) { co_return QELMResult<void>{}; }
AsyncServiceModule::Phase AsyncServiceModule::shutdown(QELMServiceContext&) { co_return QELMResult<void>{}; }
AsyncServiceModule::Phase AsyncServiceModule::after_shutdown(QELMServiceContext&) { co_return QELMResult<void>{}; }

namespace {
// Runs inside the initializer list, so a null pointer throws before any QELMModule exists with
// both pointers empty.
template <class P>
P require(P p) {
  if (!p) throw std::invalid_argument("QELMModule needs a module");
  return p;
}
}  // namespace

QELMModule::QELMModule(std::unique_ptr<ServiceModule> module)
    : kind_(QELMModuleKind::Sync), sync_(require(std::move(module))) {}

QELMModule::QELMModule(std::unique_ptr<AsyncServiceModule> module)
    : kind_(QELMModuleKind::Async), async_(require(std::move(module))) {}

// async_ needs no null test here, because require() ensures one pointer is set. A moved-from
// QELMModule has neither, so its metadata must not be asked for.
std::string_view QELMModule::name() const { return sync_ ? sync_->name() : async_->name(); }
bool QELMModule::is_critical() const { return sync_ ? sync_->is_critical() : async_->is_critical(); }
std::int32_t QELMModule::priority() const { return sync_ ? sync_->priority() : async_->priority(); }
std::vector<std::string> QELMModule::dependencies() const {
  return sync_ ? sync_->dependencies() : async_->dependencies();
}

}  // namespace qelm
