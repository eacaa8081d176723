#pragma once
// The Python methods of a queue manager, written once for QELMQueueManager
// (src/python/queue_manager.cpp) and for the test extension's managers.
//
// A manager whose backends never wait is called with the interpreter lock
// held; any other is called with it released. Nothing here needs a runtime.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "queue/manager.hpp"

namespace qelm::pyqueue {

inline constexpr std::string_view kCreateQueueFailed = "Failed to create queue: ";
inline constexpr std::string_view kDeleteQueueFailed = "Failed to delete queue: ";

using ManagerHandle = std::shared_ptr<QELMQueueManager>;

template <class Op>
decltype(auto) run(const QELMQueueManager& manager, Op&& op) {
  if (manager.completes_without_waiting()) return op();
  return py::allow_threads([&]() -> decltype(auto) { return op(); });
}

// () when the name is registered, else None.
inline PyObject* get_queue(const ManagerHandle& m, std::string_view name) {
  const bool found = run(*m, [&] { return m->get_queue(name) != nullptr; });
  if (found) return PyTuple_New(0);
  Py_RETURN_NONE;
}

inline QELMResult<std::string> create_queue(const ManagerHandle& m, std::string_view name) {
  auto r = run(*m, [&] { return m->create_queue(name); });
  if (!r) return fail(std::move(r.error()));
  return std::string(name);
}

inline std::vector<std::string> list_queues(const ManagerHandle& m) {
  return run(*m, [&] { return m->list_queues(); });
}

inline QELMResult<void> delete_queue(const ManagerHandle& m, std::string_view name) {
  return run(*m, [&] { return m->delete_queue(name); });
}

// get_queue, create_queue, list_queues, delete_queue; each doc is its text
// signature alone.
template <class Builder>
void define_manager_methods(Builder& c) {
  c.template method<&get_queue>("get_queue", {"name"});
  c.template method<&create_queue>("create_queue", {"name"}, py::error_prefix(kCreateQueueFailed));
  c.template method<&list_queues>("list_queues");
  c.template method<&delete_queue>("delete_queue", {"name"}, py::error_prefix(kDeleteQueueFailed));
}

}  // namespace qelm::pyqueue
