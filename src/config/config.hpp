#pragma once
// The flat configuration store and the manager of its sources.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/hash_mix.hpp"

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace qelm {

struct YamlValue;  // config/yaml_reader.hpp

// The store's hasher, keyed with a seed of its own per store.
struct ConfigKeyHash : FastKeyedStringHash {};

}  // namespace qelm

// The store keeps each key's hash beside it, so that a probe that misses
// hashes the probe alone, not every key of the bucket it walks.
template <>
struct std::__is_fast_hash<qelm::ConfigKeyHash> : std::false_type {};

namespace qelm {

// Dotted keys to texts, compared byte for byte. Typed readers never fail:
// absent or unparsable -> nullopt, and the caller applies its default.
class QELMConfig {
 public:
  QELMConfig() = default;

  // Inserts or replaces. Both texts copied; key with the empty text; value
  // handed over to the store.
  void set(std::string_view key, std::string_view value);
  void set(std::string_view key, const char* value) { set(key, std::string_view(value)); }
  void set(std::string_view key);
  void set(std::string_view key, std::string&& value);
  // set, telling whether the key was new.
  bool insert_or_assign(std::string_view key, std::string&& value);
  // Sets every entry of `other` here, replacing values of keys present in both.
  void merge(QELMConfig&& other);
  void reserve(std::size_t count) { map_.reserve(count); }

  std::optional<std::string> get(std::string_view key) const;
  // Borrowed from the store; valid until the store changes.
  const std::string* get_str(std::string_view key) const;
  // Trimmed, ASCII case-insensitive: 1/on/yes/true, 0/no/off/false.
  std::optional<bool> get_bool(std::string_view key) const;
  // Trimmed; see parse_f64_text / parse_u64_text in core/number_text.hpp.
  std::optional<double> get_f64(std::string_view key) const;
  std::optional<std::uint64_t> get_usize(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Unspecified order, the same for keys() and values() of an unchanged store.
  std::vector<std::string> keys() const;
  std::vector<std::string> values() const;
  std::size_t len() const;

 private:
  // Keyed, with a seed of its own: the order of keys() differs between stores.
  std::unordered_map<std::string, std::string, ConfigKeyHash, std::equal_to<>> map_{
      0, ConfigKeyHash{{random_hash_seed()}}};
};

struct ConfigSourceFile {
  std::string path;
  bool operator==(const ConfigSourceFile&) const = default;
};
struct ConfigSourceEnvironment {
  bool operator==(const ConfigSourceEnvironment&) const = default;
};
using ConfigSource = std::variant<ConfigSourceFile, ConfigSourceEnvironment>;

// Bounds on what a load takes from one file; beyond them the load fails
// naming the file.
struct ConfigLoadLimits {
  std::uint64_t max_file_bytes = std::uint64_t{64} << 20;
  // Nodes that YAML aliases may produce by copying what they refer to.
  std::uint64_t max_yaml_alias_nodes = 1'000'000;
  // Bytes that YAML aliases may produce by copying: each key at its
  // flattened length, each value at its length.
  std::uint64_t max_yaml_alias_bytes = std::uint64_t{64} << 20;
  // The longest key that flattening may build, in every format.
  std::uint64_t max_key_bytes = std::uint64_t{64} << 10;
  // Bytes of keys and values together that a file may give, in every
  // format: each entry at its key's and its value's length where it is
  // written (an entry a later one replaces included).
  std::uint64_t max_output_bytes = std::uint64_t{128} << 20;
};

// Ordered sources and the one shared store they are merged into. Copies share
// the store (and its lock) and have their own source list.
class QELMConfigManager {
 public:
  QELMConfigManager();

  void add_file_source(std::string path);
  void add_environment_source();
  const std::vector<ConfigSource>& sources() const { return sources_; }
  void set_load_limits(const ConfigLoadLimits& limits) { limits_ = limits; }

  // An independent copy of the store, taken under the shared lock.
  QELMConfig config() const;
  // One value, read under the shared lock without copying the store.
  std::optional<std::string> get(std::string_view key) const;
  // Reads every source in order into a new store and installs it. A missing
  // file is skipped; a file that cannot be read or parsed fails the load,
  // naming the file, and the store keeps what it had (as it does when an
  // allocation fails, which throws std::bad_alloc).
  QELMResult<void> load();

  // Called after each successful load, by this manager and by copies made
  // afterwards. The core runtime attaches a hook bus through it
  // (app/config_reload.hpp); a manager has none by default.
  using LoadListener = std::function<void()>;
  void set_load_listener(std::shared_ptr<const LoadListener> listener) { load_listener_ = std::move(listener); }

  // Write a parsed value's scalars into `out` under dotted keys built from
  // `prefix` (empty at the top of a document). Mappings add ".name", arrays
  // ".0", ".1", ...; JSON and TOML tables in ascending name order.
  static void flatten_json_value(const nlohmann::json& value, std::string_view prefix, QELMConfig& out);
  static void flatten_yaml_value(const YamlValue& value, std::string_view prefix, QELMConfig& out);
  static void flatten_toml_value(const toml::node& value, std::string_view prefix, QELMConfig& out);

 private:
  struct Store {
    mutable std::shared_mutex lock;
    QELMConfig config;
  };
  void install(QELMConfig config);

  std::vector<ConfigSource> sources_;
  ConfigLoadLimits limits_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const LoadListener> load_listener_;
};

// Reads the sources in order into a new store (what load installs).
QELMResult<QELMConfig> read_config_sources(const std::vector<ConfigSource>& sources,
                                           const ConfigLoadLimits& limits = {});

}  // namespace qelm
