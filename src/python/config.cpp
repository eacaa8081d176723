// Python classes of the configuration store and its manager.

#include "config/config.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "python/bind/bind.hpp"

namespace {

using qelm::QELMConfig;
using qelm::QELMConfigManager;

namespace py = qelm::py;

constexpr auto kSet = static_cast<void (QELMConfig::*)(std::string_view, std::string_view)>(&QELMConfig::set);

void add_file_source(QELMConfigManager& self, const std::filesystem::path& path) { self.add_file_source(path); }
// Reads the one value under the store's shared lock: a concurrent load is seen whole or not at all.
std::optional<std::string> manager_get(const QELMConfigManager& self, std::string_view key) { return self.get(key); }

}  // namespace

QELM_PY_CLASS(QELMConfig, qelm::QELMConfig) {
  c.doc("Basic configuration storage with typed access methods.");
  c.constructor<&py::construct<QELMConfig>>({});
  c.method<&QELMConfig::get>("get", {"key"}, "The value stored under the key, or None.");
  c.method<kSet>("set", {"key", "value"}, "Stores the value under the key, replacing an earlier one.");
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
  c.constructor<&py::construct<QELMConfigManager>>({});
  c.method<&add_file_source>("add_file_source", {"path"}, "Appends a configuration file source.");
  c.method<&QELMConfigManager::add_environment_source>("add_environment_source", {},
                                                       "Appends the process environment as a source.");
  c.method<&manager_get>("get", {"key"}, "The value stored under the key, or None.");
}
