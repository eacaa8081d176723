/*
 * Checks how a database configuration takes its values from engine defaults and the environment,
 * and how it becomes a connection string. The environment tests share a fixture that clears the
 * variables first, so a result is either a default or something the test set itself. Each factory
 * call reads the environment afresh, so a test calls setenv first and builds the configuration
 * afterwards. The connection string test fills the fields by hand and needs no fixture.
 */
#include "database/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace qelm {
namespace {

// Position matters: saved_[i] holds the earlier value of kVars[i].
constexpr const char* kVars[] = {"QELM_DB_HOST", "QELM_DB_PORT", "QELM_DB_NAME", "QELM_DB_USER", "QELM_DB_PASSWORD"};

// Sets the five variables for one test and restores them afterwards.
class DbEnv : public ::testing::Test {
 protected:
  // Copies each value into a string before unsetenv, since the pointer from getenv may not outlive
  // a change to the environment. nullopt records a variable that was not set, as distinct from one
  // set to empty.
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  // A variable that was absent must be unset, not set to "": an empty host, for one, counts as a
  // value and would replace the default.
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(DbEnv, EngineDefaultsWithoutEnvironment) {
  for (auto [config, type, port] : {std::tuple{QELMDatabaseConfig::postgres(), DatabaseType::Postgres, 5432},
                                    std::tuple{QELMDatabaseConfig::mysql(), DatabaseType::MySQL, 3306}}) {
    EXPECT_EQ(config.database_type, type);
    EXPECT_EQ(config.host, "localhost");
    EXPECT_EQ(config.port, port);
    EXPECT_EQ(config.database, "qelm");
    EXPECT_EQ(config.username, "qelm");
    EXPECT_EQ(config.password, "");
    EXPECT_EQ(config.max_connections, 10u);
    EXPECT_EQ(config.min_idle_connections, 2u);
    EXPECT_EQ(config.connection_timeout_secs, 30u);
    EXPECT_EQ(config.idle_timeout_secs, 600u);
    EXPECT_EQ(config.max_lifetime_secs, 3600u);
    EXPECT_EQ(config.ssl_mode, SslMode::Prefer);
    EXPECT_EQ(config.statement_cache_size, 100u);
  }
}

TEST_F(DbEnv, PortTexts) {
  // -1 marks a text that is refused, leaving the engine's own port: "70000" is above 65535 and
  // gives 5432 or 3306. "0" is accepted as 0, and "05433" is read as decimal, not octal.
  const std::pair<const char*, int> cases[] = {{"+5433", 5433}, {"5433 ", -1}, {"-1", -1}, {"70000", -1},
                                               {"abc", -1},     {"", -1},      {"+", -1},  {"65535", 65535},
                                               {" 5433", -1},   {"0", 0},      {"007", 7}, {"05433", 5433}};
  for (auto [text, want] : cases) {
    setenv("QELM_DB_PORT", text, 1);
    EXPECT_EQ(QELMDatabaseConfig::postgres().port, want < 0 ? 5432 : want) << text;
    EXPECT_EQ(QELMDatabaseConfig::mysql().port, want < 0 ? 3306 : want) << text;
  }
}

TEST_F(DbEnv, TextsTakenAsTheyStandAndSqliteReadsNone) {
  setenv("QELM_DB_HOST", "", 1);
  setenv("QELM_DB_NAME", " db ", 1);
  setenv("QELM_DB_USER", "u", 1);
  setenv("QELM_DB_PASSWORD", "p", 1);
  setenv("QELM_DB_PORT", "1", 1);
  auto pg = QELMDatabaseConfig::postgres();
  EXPECT_EQ(pg.host, "");
  EXPECT_EQ(pg.database, " db ");
  EXPECT_EQ(pg.username, "u");
  EXPECT_EQ(pg.password, "p");
  setenv("QELM_DB_HOST", "\xff", 1);  // not UTF-8: the default
  EXPECT_EQ(QELMDatabaseConfig::mysql().host, "localhost");

  // The variables are still set here, QELM_DB_PORT to "1" among them, so port 0 and the empty host
  // show that sqlite() ignores them.
  auto s = QELMDatabaseConfig::sqlite();
  EXPECT_EQ(s.database_type, DatabaseType::SQLite);
  EXPECT_EQ(s.database, ":memory:");
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.username, "");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.max_connections, 10u);
  EXPECT_EQ(s.min_idle_connections, 1u);
  EXPECT_EQ(s.ssl_mode, SslMode::Disable);
}

TEST(DatabaseConfig, ConnectionStrings) {
  QELMDatabaseConfig c;
  c.username = "u";
  c.password = "p";
  c.host = "h";
  c.port = 1;
  c.database = "d";
  // Redis leaves out the database name, and SQLite gives nothing but the database field.
  const std::pair<DatabaseType, const char*> cases[] = {{DatabaseType::Postgres, "postgresql://u:p@h:1/d"},
                                                        {DatabaseType::MySQL, "mysql://u:p@h:1/d"},
                                                        {DatabaseType::MongoDB, "mongodb://u:p@h:1/d"},
                                                        {DatabaseType::Redis, "redis://u:p@h:1"},
                                                        {DatabaseType::SQLite, "d"}};
  for (auto [type, url] : cases) {
    c.database_type = type;
    EXPECT_EQ(c.connection_string(), url);
  }
  c.database_type = DatabaseType::Postgres;
  // An empty password keeps its colon.
  c.password = "";
  EXPECT_EQ(c.connection_string(), "postgresql://u:@h:1/d");
  // Delimiters in user, password and database name no other host or database.
  c.username = "a@b";
  c.password = "x@evil:9/y";
  c.database = "d/e?f";
  EXPECT_EQ(c.connection_string(), "postgresql://a%40b:x%40evil%3A9%2Fy@h:1/d%2Fe%3Ff");
  // For SQLite the string is a file path, not a URL; percent-encoding the space or the @ would
  // name another file.
  c.database_type = DatabaseType::SQLite;
  c.database = "/tmp/a b@c.db";
  EXPECT_EQ(c.connection_string(), "/tmp/a b@c.db");
}

TEST(DatabaseConfig, EnumerationNames) {
  EXPECT_EQ(database_type_name(DatabaseType::MongoDB), "MongoDB");
  EXPECT_EQ(ssl_mode_name(SslMode::Require), "Require");
}

}  // namespace
}  // namespace qelm
