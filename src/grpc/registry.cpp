/*
 * Keeps handlers in a map behind a reader-writer lock, both held in a state that copies of the
 * registry share. Registration takes the lock exclusively, while lookups and listings share it.
 */
#include "grpc/registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/keyed_table.hpp"

namespace qelm {

struct QELMGrpcServiceRegistry::State {
  mutable std::shared_mutex mutex;
  KeyedMap<std::shared_ptr<GrpcServiceHandler>> handlers;
};

QELMGrpcServiceRegistry::QELMGrpcServiceRegistry() : state_(std::make_shared<State>()) {}

// The handler must not be null: its name is asked for first, before the lock is taken.
void QELMGrpcServiceRegistry::register_handler(std::shared_ptr<GrpcServiceHandler> handler) {
  std::string key = handler->service_name();
  {
    std::unique_lock lock(state_->mutex);
    auto [it, added] = state_->handlers.try_emplace(std::move(key), handler);
    // For a name already present try_emplace changes nothing, so the swap installs the new handler
    // and leaves the old one in the parameter.
    if (!added) std::swap(it->second, handler);
  }
  handler.reset();  // the replaced handler goes outside the lock
}

std::shared_ptr<GrpcServiceHandler> QELMGrpcServiceRegistry::find(std::string_view service) const {
  std::shared_lock lock(state_->mutex);
  auto it = state_->handlers.find(std::string(service));
  return it == state_->handlers.end() ? nullptr : it->second;
}

std::vector<std::string> QELMGrpcServiceRegistry::list_services() const {
  std::shared_lock lock(state_->mutex);
  std::vector<std::string> out;
  out.reserve(state_->handlers.size());
  for (const auto& [name, _] : state_->handlers) out.push_back(name);
  return out;
}

}  // namespace qelm
