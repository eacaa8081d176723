/*
 * Builds an engine's connection settings and turns them into what a driver needs. The Postgres and
 * MySQL presets lay environment values over the struct's defaults, while the SQLite preset uses
 * fixed values. From finished settings come a connection URL, whose form depends on the engine,
 * and a check that finds a NUL byte before the text is handed on as a C string.
 */
#include "database/config.hpp"

#include <cstdlib>
#include <optional>
#include <span>

#include "core/number_text.hpp"
#include "core/utf8.hpp"
#include "net/url.hpp"

namespace qelm {

namespace {

// Indexed by the enumerator's value, so the order must follow DatabaseType: MySQL is 1 and reads
// the second entry. A new enumerator needs its name at the same position.
constexpr std::string_view kTypeNames[] = {"Postgres", "MySQL", "SQLite", "MongoDB", "Redis"};
constexpr std::string_view kSslNames[] = {"Disable", "Prefer", "Require"};

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not UTF-8 counts as unset and gets the caller's fallback; a variable set to
  // nothing still counts as set.
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

QELMDatabaseConfig from_environment(DatabaseType type, std::uint16_t default_port) {
  QELMDatabaseConfig c;
  c.database_type = type;
  c.host = env_text("QELM_DB_HOST").value_or(std::string(kDefaultLocalHost));
  c.port = default_port;
  if (auto port_text = env_text("QELM_DB_PORT")) {
    auto port = parse_u64_text(*port_text);
    // The range is checked before the cast, which would wrap 70000 to 4464. Text that fails to
    // parse or is too large leaves default_port in place.
    if (port && *port <= 65535) c.port = static_cast<std::uint16_t>(*port);
  }
  c.database = env_text("QELM_DB_NAME").value_or("qelm");
  c.username = env_text("QELM_DB_USER").value_or("qelm");
  c.password = env_text("QELM_DB_PASSWORD").value_or("");
  return c;
}

}  // namespace

std::string_view database_type_name(DatabaseType t) { return kTypeNames[static_cast<std::size_t>(t)]; }
std::string_view ssl_mode_name(SslMode m) { return kSslNames[static_cast<std::size_t>(m)]; }

QELMDatabaseConfig QELMDatabaseConfig::postgres() { return from_environment(DatabaseType::Postgres, 5432); }
QELMDatabaseConfig QELMDatabaseConfig::mysql() { return from_environment(DatabaseType::MySQL, 3306); }

QELMDatabaseConfig QELMDatabaseConfig::sqlite() {
  QELMDatabaseConfig c;
  c.database_type = DatabaseType::SQLite;
  c.database = std::string(kSqliteMemoryDatabase);
  c.min_idle_connections = 1;
  c.ssl_mode = SslMode::Disable;
  return c;
}

std::string QELMDatabaseConfig::connection_string() const {
  std::string_view scheme;
  switch (database_type) {
    case DatabaseType::SQLite:
      return database;
    case DatabaseType::Postgres:
      scheme = "postgresql://";
      break;
    case DatabaseType::MySQL:
      scheme = "mysql://";
      break;
    case DatabaseType::MongoDB:
      scheme = "mongodb://";
      break;
    case DatabaseType::Redis:
      scheme = "redis://";
      break;
  }
  std::string url(scheme);
  url += percent_encode(username);
  url += ':';
  url += percent_encode(password);
  url += '@';
  url += host;
  url += ':';
  url += std::to_string(port);
  // A Redis URL ends at the port, so the database field has no effect on it.
  if (database_type != DatabaseType::Redis) {
    url += '/';
    url += percent_encode(database);
  }
  return url;
}

std::optional<ErrorText> setting_holding_nul(const QELMDatabaseConfig& config) {
  struct Setting {
    Words name;
    const std::string& value;
  };
  const bool sqlite = config.database_type == DatabaseType::SQLite;
  const Setting sqlite_settings[] = {{"database path", config.database}};
  // The order decides which setting is reported when several hold a NUL: host before password.
  const Setting server_settings[] = {{"host", config.host},
                                     {"database name", config.database},
                                     {"username", config.username},
                                     {"password", config.password}};
  const std::span<const Setting> used =
      sqlite ? std::span<const Setting>(sqlite_settings) : std::span<const Setting>(server_settings);
  for (const Setting& s : used)
    if (s.value.find('\0') != std::string::npos) return ErrorText::format("the {} contains a NUL byte", s.name);
  return std::nullopt;
}

}  // namespace qelm
