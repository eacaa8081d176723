#include "core/runtime.hpp"

#include <system_error>

#include "core/standard_descriptors.hpp"

namespace qelm {
namespace {
thread_local asio::io_context* t_current = nullptr;
}

asio::io_context* current_runtime() { return t_current; }

CurrentRuntimeScope::CurrentRuntimeScope(asio::io_context& ctx) : previous_(t_current) { t_current = &ctx; }
CurrentRuntimeScope::~CurrentRuntimeScope() { t_current = previous_; }

namespace detail {

std::unique_ptr<asio::io_context> make_io_context(std::string& cause) {
  try {
    keep_standard_descriptors();
    return std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& e) {
    cause = e.code().message();
  } catch (const std::exception& e) {
    cause = e.what();
  }
  return nullptr;
}

QELMError internal_fault_error(std::exception_ptr e) {
  if (!e) return QELMError::other("Internal error: operation did not complete");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QELMError::other(std::string("Internal error: ") + ex.what());
  } catch (...) {
    return QELMError::other("Internal error: unknown exception");
  }
}

}  // namespace detail
}  // namespace qelm
