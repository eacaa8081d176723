#pragma once
// Database engine, TLS mode and the connection and pool settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_text.hpp"

namespace qelm {

enum class DatabaseType : std::uint8_t { Postgres = 0, MySQL = 1, SQLite = 2, MongoDB = 3, Redis = 4 };
enum class SslMode : std::uint8_t { Disable = 0, Prefer = 1, Require = 2 };

// "Postgres", "MySQL", ... and "Disable", "Prefer", "Require".
std::string_view database_type_name(DatabaseType t);
std::string_view ssl_mode_name(SslMode m);

inline constexpr std::string_view kDefaultLocalHost = "localhost";
inline constexpr std::string_view kSqliteMemoryDatabase = ":memory:";

struct QELMDatabaseConfig {
  DatabaseType database_type = DatabaseType::Postgres;
  std::string host;
  std::uint16_t port = 0;
  std::string database;  // for SQLite the file path, or ":memory:"
  std::string username;
  std::string password;
  std::uint32_t max_connections = 10;
  std::uint32_t min_idle_connections = 2;
  std::uint64_t connection_timeout_secs = 30;  // longest wait for a free connection
  std::uint64_t idle_timeout_secs = 600;
  std::uint64_t max_lifetime_secs = 3600;
  SslMode ssl_mode = SslMode::Prefer;
  std::uint32_t statement_cache_size = 100;

  // Defaults from QELM_DB_HOST, QELM_DB_PORT, QELM_DB_NAME, QELM_DB_USER and
  // QELM_DB_PASSWORD, falling back to the local server of each engine.
  static QELMDatabaseConfig postgres();
  static QELMDatabaseConfig mysql();
  // An in-memory SQLite database; reads no environment.
  static QELMDatabaseConfig sqlite();

  // The engine's URL. User, password and database are percent-encoded, so no
  // delimiter in them changes which server or database the URL names; the
  // SQLite form is the database text alone.
  std::string connection_string() const;

  bool operator==(const QELMDatabaseConfig&) const = default;
};

// Drivers take the connection settings as C strings, which a NUL would cut:
// the first setting the engine uses that holds one, as "the password
// contains a NUL byte" (its name, never its value); none when all are clean.
std::optional<ErrorText> setting_holding_nul(const QELMDatabaseConfig& config);

}  // namespace qelm
