#pragma once
// The flat configuration store and the manager of its sources.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace qelm {

// Dotted keys to texts. Typed readers never fail: absent or unparsable -> nullopt.
class QELMConfig {
 public:
  QELMConfig() = default;

  void set(std::string key, std::string value);
  std::optional<std::string> get(std::string_view key) const;
  // Borrowed from the store; valid until the store changes.
  const std::string* get_str(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<double> get_f64(std::string_view key) const;
  std::optional<std::uint64_t> get_usize(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<std::string> values() const;
  std::size_t len() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view s) const;
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map_{0, Hash{random_seed()}};
  static std::size_t random_seed();
};

struct ConfigSourceFile {
  std::string path;
  bool operator==(const ConfigSourceFile&) const = default;
};
struct ConfigSourceEnvironment {
  bool operator==(const ConfigSourceEnvironment&) const = default;
};
using ConfigSource = std::variant<ConfigSourceFile, ConfigSourceEnvironment>;

// Ordered sources and the one shared store they are merged into. Copies share
// the store (and its lock) and have their own source list.
class QELMConfigManager {
 public:
  QELMConfigManager();

  void add_file_source(std::string path);
  void add_environment_source();
  const std::vector<ConfigSource>& sources() const { return sources_; }

  // An independent copy of the store, taken under the shared lock.
  QELMConfig config() const;
  // Reads every source in order and replaces the store; on failure the store
  // keeps what it had.
  QELMResult<void> load();

 private:
  struct Store {
    mutable std::shared_mutex lock;
    QELMConfig config;
  };
  std::vector<ConfigSource> sources_;
  std::shared_ptr<Store> store_;
};

}  // namespace qelm
