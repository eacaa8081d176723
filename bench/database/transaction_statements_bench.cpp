// One statement inside an open transaction on the MariaDB and PostgreSQL test
// servers: reads of each spelling, a write, a failing statement (which asks
// the server once more) and a chained end, against the transaction's own
// cost (begin and commit).
//   QELM_SERVICES_ENV=build/rel/services.env bench_database_transactions [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "database/mysql/mysql_database.hpp"
#include "database/postgres/postgres_database.hpp"

namespace {

using namespace qelm;

// Reads NAME=value lines, splitting at the first '=' so that a value may contain more of them.
// Lines starting with '#' or lacking '=' are passed over, a repeated name keeps its last value,
// and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> services() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("QELM_SERVICES_ENV");
  std::ifstream in(path ? path : "build/rel/services.env");
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos && line[0] != '#')
      env[line.substr(0, eq)] = line.substr(eq + 1);
  return env;
}

// Returns null when the server cannot be opened, which the benchmarks turn into a skip. A name
// absent from the settings reads as an empty text; for the port that makes std::stoi throw
// instead.
std::shared_ptr<QELMDatabase> open(DatabaseType type) {
  auto env = services();
  const std::string p = type == DatabaseType::Postgres ? "QELM_TEST_PG_" : "QELM_TEST_MYSQL_";
  QELMDatabaseConfig c = type == DatabaseType::Postgres ? QELMDatabaseConfig::postgres() : QELMDatabaseConfig::mysql();
  c.host = env[p + "HOST"];
  c.port = static_cast<std::uint16_t>(std::stoi(env[p + "PORT"]));
  c.username = env[p + "USER"];
  c.password = env[p + "PASSWORD"];
  c.database = env[p + "DB"];
  c.ssl_mode = SslMode::Disable;
  auto db =
      type == DatabaseType::Postgres ? open_postgres_database(c, {}, nullptr) : open_mysql_database(c, {}, nullptr);
  return db ? *db : nullptr;
}

const char* const kTable = "bench_tx_statements";

// Runs the whole loop in one transaction, so its begin and end stay out of the timing. The table
// is created beforehand because a CREATE TABLE inside would implicitly commit on MariaDB. The
// rollback discards the inserted rows, so they do not pile up from run to run.
void in_transaction(benchmark::State& state, DatabaseType type, const std::string& sql) {
  auto db = open(type);
  if (!db) return state.SkipWithError("no server");
  (void)db->execute(std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " (x INT)");
  auto tx = db->transaction().value();
  for (auto _ : state)
    if (auto r = tx->execute(sql); !r) return state.SkipWithError(r.error().message().c_str());
  (void)tx->rollback();
}

void BM_Read(benchmark::State& state, DatabaseType type, const char* sql) { in_transaction(state, type, sql); }

void BM_Insert(benchmark::State& state, DatabaseType type) {
  in_transaction(state, type, std::string("INSERT INTO ") + kTable + " VALUES (1)");
}

// The table does not exist, so success is the error here. After a failure PostgreSQL refuses
// further statements until a rollback, hence the savepoint; ROLLBACK TO keeps it, so one serves
// all iterations. The PostgreSQL figure therefore includes that second statement, while MariaDB
// simply carries on in its transaction.
void BM_Failing(benchmark::State& state, DatabaseType type) {
  auto db = open(type);
  if (!db) return state.SkipWithError("no server");
  auto tx = db->transaction().value();
  if (type == DatabaseType::Postgres) tx->execute("SAVEPOINT s").value();
  for (auto _ : state) {
    if (tx->execute("SELECT * FROM nowhere_at_all")) return state.SkipWithError("succeeded");
    if (type == DatabaseType::Postgres) tx->execute("ROLLBACK TO SAVEPOINT s").value();
  }
  (void)tx->rollback();
}

// Refused when run, not when prepared: more than one row for a scalar.
void BM_FailingRun(benchmark::State& state, DatabaseType type) {
  auto db = open(type);
  if (!db) return state.SkipWithError("no server");
  auto tx = db->transaction().value();
  if (type == DatabaseType::Postgres) tx->execute("SAVEPOINT s").value();
  for (auto _ : state) {
    // UNION removes duplicates, but 1 and 2 differ, so two rows reach a place that allows one.
    if (tx->query("SELECT (SELECT 1 UNION SELECT 2)")) return state.SkipWithError("succeeded");
    if (type == DatabaseType::Postgres) tx->execute("ROLLBACK TO SAVEPOINT s").value();
  }
  (void)tx->rollback();
}

// The baseline for the others: an empty transaction per iteration, with the connection opened
// outside the timing.
void BM_BeginCommit(benchmark::State& state, DatabaseType type) {
  auto db = open(type);
  if (!db) return state.SkipWithError("no server");
  for (auto _ : state) {
    auto tx = db->transaction().value();
    tx->commit().value();
  }
}

BENCHMARK_CAPTURE(BM_Read, mariadb_select, DatabaseType::MySQL, "SELECT 1");
BENCHMARK_CAPTURE(BM_Read, mariadb_parenthesised, DatabaseType::MySQL, "(SELECT 1)");
// MariaDB executes the text inside this kind of comment, so the statement is a read although it
// begins like a comment.
BENCHMARK_CAPTURE(BM_Read, mariadb_executable_comment, DatabaseType::MySQL, "/*!SELECT 1*/");
// The variable is set for the one statement after FOR, so the read is hidden behind a leading SET.
BENCHMARK_CAPTURE(BM_Read, mariadb_set_statement, DatabaseType::MySQL,
                  "SET STATEMENT max_statement_time=0 FOR SELECT 1");
BENCHMARK_CAPTURE(BM_Read, mariadb_set, DatabaseType::MySQL, "SET time_zone = '+05:00'");
// Setting a savepoint again under the same name replaces the old one, so the iterations do not
// accumulate savepoints.
BENCHMARK_CAPTURE(BM_Read, mariadb_savepoint, DatabaseType::MySQL, "SAVEPOINT s");
BENCHMARK_CAPTURE(BM_Insert, mariadb, DatabaseType::MySQL);
BENCHMARK_CAPTURE(BM_Failing, mariadb, DatabaseType::MySQL);
BENCHMARK_CAPTURE(BM_FailingRun, mariadb, DatabaseType::MySQL);
BENCHMARK_CAPTURE(BM_BeginCommit, mariadb, DatabaseType::MySQL);
BENCHMARK_CAPTURE(BM_Read, postgres_select, DatabaseType::Postgres, "SELECT 1");
BENCHMARK_CAPTURE(BM_Read, postgres_parenthesised, DatabaseType::Postgres, "(SELECT 1)");
BENCHMARK_CAPTURE(BM_Insert, postgres, DatabaseType::Postgres);
BENCHMARK_CAPTURE(BM_Failing, postgres, DatabaseType::Postgres);
BENCHMARK_CAPTURE(BM_FailingRun, postgres, DatabaseType::Postgres);
BENCHMARK_CAPTURE(BM_BeginCommit, postgres, DatabaseType::Postgres);

}  // namespace

BENCHMARK_MAIN();
