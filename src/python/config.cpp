// Python classes of the configuration store and its manager.

#include "config/config.hpp"

#include <optional>
#include <string>

#include "python/bind/bind.hpp"

namespace {

using qelm::QELMConfig;
using qelm::QELMConfigManager;

QELMConfig new_config() { return QELMConfig(); }
void config_set(QELMConfig& self, std::string_view key, std::string_view value) { self.set(key, value); }

QELMConfigManager new_manager() { return QELMConfigManager(); }
// Reads through a copy of the store, so a concurrent load is seen whole or not at all.
std::optional<std::string> manager_get(const QELMConfigManager& self, std::string_view key) {
  return self.config().get(key);
}

}  // namespace

QELM_PY_CLASS(QELMConfig, qelm::QELMConfig) {
  c.doc("Basic configuration storage with typed access methods.");
  c.constructor<&new_config>({});
  c.method<&QELMConfig::get>("get", {"key"}, "The value stored under the key, or None.");
  c.method<&config_set>("set", {"key", "value"}, "Stores the value under the key, replacing an earlier one.");
  c.method<&QELMConfig::get_f64>("get_f64", {"key"}, "The value read as a float, or None when absent or not a number.");
  c.method<&QELMConfig::get_usize>("get_usize", {"key"},
                                   "The value read as an unsigned integer, or None when absent or not one.");
  c.method<&QELMConfig::contains>("contains", {"key"}, "Whether the key is present.");
  c.method<&QELMConfig::keys>("keys", {}, "All keys.");
  c.method<&QELMConfig::values>("values", {}, "All values, in the order of keys().");
  c.method<&QELMConfig::len>("len", {}, "The number of keys.");
}

QELM_PY_CLASS(QELMConfigManager, qelm::QELMConfigManager) {
  c.doc("Public-facing configuration manager with hot reload support.");
  c.constructor<&new_manager>({});
  c.method<&QELMConfigManager::add_file_source>("add_file_source", {"path"}, "Appends a configuration file source.");
  c.method<&QELMConfigManager::add_environment_source>("add_environment_source", {},
                                                       "Appends the process environment as a source.");
  c.method<&manager_get>("get", {"key"}, "The value stored under the key, or None.");
}
