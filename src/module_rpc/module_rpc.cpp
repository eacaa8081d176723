/*
 * Sets up a named endpoint with an empty method table and lists the table's method names under its
 * lock.
 */
#include "module_rpc/module_rpc.hpp"

#include <mutex>
#include <utility>

namespace qelm {

// Copying an endpoint copies only the pointer, so the copies share this table and its mutex.
QELMModuleEndpoint::QELMModuleEndpoint(std::string module_name)
    : module_name_(std::move(module_name)), methods_(std::make_shared<QELMMethodTable>()) {}

std::vector<std::string> QELMModuleEndpoint::list_methods() const {
  // Held through the copying, so a thread that takes the lock exclusively cannot change the map
  // mid-loop.
  std::shared_lock lock(methods_->mu);
  std::vector<std::string> names;
  names.reserve(methods_->methods.size());
  for (const auto& [name, entry] : methods_->methods) names.push_back(name);
  return names;
}

}  // namespace qelm
