/*
 * Tracks, per thread, the io_context that thread is driving, with scopes that save and restore it
 * like a stack, and turns a failed context creation or an escaped exception into an error value.
 */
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

std::unique_ptr<asio::io_context> make_io_context(ErrorText& cause) {
  try {
    // Creating the context opens descriptors of its own, so 0-2 must be filled first. The hint 1
    // tells Asio to expect a single running thread.
    keep_standard_descriptors();
    return std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& e) {
    cause = ErrorText::code_message(e.code());
  } catch (const std::exception& e) {
    cause = PeerText(e.what());
  }
  return nullptr;
}

QELMError internal_fault_error(std::exception_ptr e) {
  // A null pointer means the run ended with neither result nor exception; rethrowing it would be
  // undefined.
  if (!e) return QELMError::other("Internal error: operation did not complete");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QELMError::other("Internal error: " + PeerText(ex.what()));
  } catch (...) {
    return QELMError::other("Internal error: unknown exception");
  }
}

}  // namespace detail
}  // namespace qelm
