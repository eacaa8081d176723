// The rules a host relies on. Descriptors 0-2 are the host's: with each of
// them closed in turn, before the library's first descriptor and while it is
// in use, no descriptor the library or a library it drives opens takes its
// number, so neither the console's records nor the host's own writes land in
// a socket or file of the library's (each case in a child with the console on
// and a host thread writing to the closed descriptor). And no client's write
// to a peer that has gone raises SIGPIPE in a host that keeps it at its
// default (each case in a child, with no MySQL connection in it: MariaDB
// Connector/C ignores SIGPIPE for the whole process).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/standard_descriptors.hpp"
#include "cpp/grpc/test_server.hpp"
#include "database/mysql/mysql_database.hpp"
#include "database/postgres/postgres_database.hpp"
#include "grpc/client.hpp"
#include "grpc/server.hpp"
#include "log/console_notice.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "net/redis_connection.hpp"
#include "queue/backends/memory_backend.hpp"
#include "support/child_process.hpp"
#include "support/http_standin.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "ws/client/client.hpp"
#include "ws/server/server.hpp"

namespace qelm {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

bool is_dev_null(int fd) {
  struct stat st, null;
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error made a pipe that a thread drains, so that the console has a
// reader whatever the case closes.
class DrainedStderr {
 public:
  DrainedStderr() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    ::dup2(p[1], 2);
    ::close(p[1]);
    reader_.emplace(p[0], test::FifoReader::Manner::Draining);
  }
  // The reader ends once no descriptor writes to the pipe.
  ~DrainedStderr() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }

 private:
  std::optional<test::FifoReader> reader_;
};

// The host in the child: a logger whose console copies every record, and a
// thread that writes to the descriptor the case closes.
class BusyHost {
 public:
  BusyHost(const fsys::path& dir, int closed, std::atomic<bool>& closed_now) : fs_(QELMFileSystem::with_root(dir)) {
    QELMLogConfig c;
    c.console_enabled = true;
    c.file_enabled = false;  // the console alone: its records have one place to go
    c.color_blocks = false;
    logger_.emplace(*QELMLogger::create(c, fs_));
    threads_.emplace_back([this] {
      for (int i = 0; !stop_.load(); ++i) {
        logger_->info("app", ErrorText::format("record {}", i));
        if (i % 16 == 0) std::this_thread::sleep_for(100us);
      }
    });
    if (closed != 0)
      threads_.emplace_back([this, closed, &closed_now] {
        while (!stop_.load()) {
          if (closed_now.load()) (void)!::write(closed, "host line\n", 10);
          std::this_thread::sleep_for(100us);
        }
      });
  }
  ~BusyHost() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  QELMFileSystem fs_;
  std::optional<QELMLogger> logger_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A client of one kind: open() makes a new one (new descriptors), use()
// checks a round of its answers; both say what went wrong, or "".
struct Client {
  std::function<std::string()> open;
  std::function<std::string(int round)> use;
};

std::optional<QELMDatabaseConfig> database_config(bool postgres) {
  const std::string p = postgres ? "QELM_TEST_PG_" : "QELM_TEST_MYSQL_";
  auto host = test::service_setting(p + "HOST"), port = test::service_setting(p + "PORT"),
       user = test::service_setting(p + "USER"), password = test::service_setting(p + "PASSWORD"),
       db = test::service_setting(p + "DB");
  if (!host || !port || !user || !password || !db) return std::nullopt;
  QELMDatabaseConfig c = postgres ? QELMDatabaseConfig::postgres() : QELMDatabaseConfig::mysql();
  c.host = *host;
  c.port = static_cast<std::uint16_t>(std::stoi(*port));
  c.username = *user;
  c.password = *password;
  c.database = *db;
  c.connection_timeout_secs = 10;
  return c;
}

Client redis_client(const std::string& url, const std::string& key) {
  auto all = std::make_shared<std::vector<std::shared_ptr<RedisConnection>>>();
  Client c;
  c.open = [url, all]() -> std::string {
    auto endpoint = parse_redis_url(url);
    if (!endpoint) return endpoint.error().str();
    auto opened = RedisConnection::open(*endpoint);
    if (!opened) return opened.error().str();
    all->push_back(*opened);
    return "";
  };
  c.use = [all, key](int round) -> std::string {
    for (auto& r : *all) {
      const std::string value = "value " + std::to_string(round);
      const std::string_view set[] = {"SET", key, value};
      auto s = r->command(set);
      if (!s) return "set: " + s.error().str();
      const std::string_view get[] = {"GET", key};
      auto g = r->command(get);
      if (!g) return "get: " + g.error().str();
      if (g->str != value) return "get returned '" + g->str + "'";
    }
    return "";
  };
  return c;
}

Client database_client(QELMDatabaseConfig config, bool postgres) {
  auto all = std::make_shared<std::vector<std::shared_ptr<QELMDatabase>>>();
  Client c;
  c.open = [config, postgres, all]() -> std::string {
    auto db = postgres ? open_postgres_database(config, {}, nullptr) : open_mysql_database(config, {}, nullptr);
    if (!db) return db.error().message();
    all->push_back(*db);
    return "";
  };
  c.use = [all](int round) -> std::string {
    for (auto& db : *all) {
      auto r = db->query_one("SELECT " + std::to_string(round));
      if (!r || !*r) return r ? "no row" : r.error().message();
      const auto& cell = (*r)->values.at(0);
      const bool same =
          cell && (cell->is_number() ? cell->get<long long>() == round
                                     : cell->is_string() && cell->get<std::string>() == std::to_string(round));
      if (!same) return "a wrong answer: " + (cell ? cell->dump() : std::string("NULL"));
    }
    return "";
  };
  return c;
}

// Snapshots of a memory queue: each is the whole JSON, never a log line in it.
Client snapshot_client(const fsys::path& file) {
  auto expected = std::make_shared<std::string>();
  Client c;
  c.open = [] { return std::string(); };
  c.use = [file, expected](int) -> std::string {
    QELMQueueMessage m;
    m.id = "m1";
    m.payload = {'x'};
    if (auto w = write_persistence_file({m}, file.string()); !w) return w.error().message();
    const std::string got = slurp(file);
    if (expected->empty()) *expected = got;
    return got == *expected ? "" : "the snapshot holds " + got;
  };
  return c;
}

// Loads of a configuration file, each giving the file's value.
Client config_client(const fsys::path& file) {
  std::ofstream(file) << "{\"a\": 1}";
  Client c;
  c.open = [] { return std::string(); };
  c.use = [file](int) -> std::string {
    QELMConfigManager m;
    m.add_file_source(file.string());
    if (auto r = m.load(); !r) return r.error().message();
    return m.get("a") == "1" ? "" : "the load gave " + m.get("a").value_or("nothing");
  };
  return c;
}

// Requests of an HTTP client over TLS, by a name the resolver looks up.
Client http_client(const test::HttpStandin& standin) {
  auto all = std::make_shared<std::vector<std::shared_ptr<HttpClient>>>();
  const std::string url = "https://localhost:" + std::to_string(standin.port()) + "/fd";
  Client c;
  c.open = [all, ca = standin.ca_file()] {
    all->push_back(std::make_shared<HttpClient>(HttpClientOptions{.ca_file = ca}));
    return std::string();
  };
  c.use = [all, url](int) -> std::string {
    for (auto& h : *all) {
      auto r = h->send({.url = url});
      if (!r) return r.error().text();
      if (r->body != "answer") return "the reply holds " + r->body;
    }
    return "";
  };
  return c;
}

enum class When { Before, During };

// The case in a child: `closed` closed before the client's first
// descriptor, or between a first use and a second client.
std::string walk(const std::function<Client(const fsys::path&)>& make, int closed, When when) {
  return test::run_in_child(
      [&] {
        const int report = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        test::TempDir tmp;
        DrainedStderr err;
        Client client = make(tmp.path());
        std::atomic<bool> closed_now{false};
        std::optional<BusyHost> host(std::in_place, tmp.path(), closed, closed_now);
        std::string fault;
        auto use = [&](int rounds) {
          for (int i = 0; i < rounds && fault.empty(); ++i) fault = client.use(i);
        };
        auto close_it = [&] {
          ::close(closed);
          closed_now = true;
        };
        if (when == When::Before) close_it();
        fault = client.open();
        use(20);
        if (when == When::During) {
          close_it();
          if (fault.empty()) fault = client.open();
        }
        use(100);
        host.reset();
        if (fault.empty() && !is_dev_null(closed)) fault = "the closed descriptor is not /dev/null";
        if (!fault.empty()) {
          const std::string line = "child: " + fault + "\n";
          (void)!::write(report, line.data(), line.size());
        }
        return fault.empty() ? 0 : 1;
      },
      120s);
}

void walk_every_descriptor(const char* kind, const std::function<Client(const fsys::path&)>& make) {
  for (int closed : {0, 1, 2})
    for (When when : {When::Before, When::During})
      EXPECT_EQ(walk(make, closed, when), "")
          << kind << ", descriptor " << closed << " closed " << (when == When::Before ? "before use" : "during use");
}

TEST(StandardDescriptors, RedisConnections) {
  QELM_REQUIRE_SETTING(url, "QELM_TEST_REDIS_URL");
  const std::string key = "qelm-test-fd-" + std::to_string(::getpid());
  walk_every_descriptor("redis", [&](const fsys::path&) { return redis_client(url, key); });
}

TEST(StandardDescriptors, DatabaseConnections) {
  for (bool postgres : {true, false}) {
    auto config = database_config(postgres);
    if (!config) {
      if (test::running_in_ci()) ADD_FAILURE() << "no database settings";
      continue;
    }
    walk_every_descriptor(postgres ? "postgres" : "mysql",
                          [&](const fsys::path&) { return database_client(*config, postgres); });
  }
}

TEST(StandardDescriptors, PostgresConnectionsWithoutTls) {
  auto config = database_config(true);
  if (!config) GTEST_SKIP() << "no database settings";
  config->ssl_mode = SslMode::Disable;
  walk_every_descriptor("postgres without TLS", [&](const fsys::path&) { return database_client(*config, true); });
}

TEST(StandardDescriptors, ConfigurationLoads) {
  walk_every_descriptor("configuration", [](const fsys::path& dir) { return config_client(dir / "app.json"); });
}

TEST(StandardDescriptors, HttpClients) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer the forked child of libcurl's threads can hang";
#endif
  test::HttpStandin standin(test::HttpStandin::Scheme::Https);
  standin.on("/fd", test::StandinReply::text(200, "answer"));
  walk_every_descriptor("http client", [&](const fsys::path&) { return http_client(standin); });
}

TEST(StandardDescriptors, MemoryQueueSnapshots) {
  walk_every_descriptor("snapshot", [](const fsys::path& dir) { return snapshot_client(dir / "queue.json"); });
}

// gRPC over http:// (the client's relay) and https:// (libgrpc++'s own
// sockets): each client's channel, each call an echo.
Client grpc_client(const std::string& endpoint, const std::string& ca) {
  auto all = std::make_shared<std::vector<std::shared_ptr<QELMGrpcClient>>>();
  Client c;
  c.open = [endpoint, ca, all]() -> std::string {
    if (!ca.empty()) ::setenv("SSL_CERT_FILE", ca.c_str(), 1);  // the test CA, in the child only
    auto client = std::make_shared<QELMGrpcClient>(endpoint);
    if (auto r = client->connect(); !r) return r.error().message();
    all->push_back(std::move(client));
    return "";
  };
  c.use = [all](int round) -> std::string {
    const std::string value = "value " + std::to_string(round);
    for (auto& client : *all) {
      auto r = client->call("t", "Echo", {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
      if (!r) return r.error().message();
      if (std::string(r->begin(), r->end()) != value) return "a wrong answer";
    }
    return "";
  };
  return c;
}

TEST(StandardDescriptors, GrpcChannels) {
  test::TempDir dir;
  test::GrpcTestServer plain, tls({"--tls", dir.path().string()});
  const std::string ca = (dir.path() / "ca.pem").string();
  walk_every_descriptor("grpc", [&](const fsys::path&) { return grpc_client(plain.endpoint(), ""); });
  walk_every_descriptor("grpc, TLS",
                        [&](const fsys::path&) { return grpc_client(tls.endpoint("localhost", "https"), ca); });
}

// The gate itself: a free standard descriptor is filled at the next call
// that may open one, and a standard error that a call's descriptor took
// while it ran is never the console's.
TEST(StandardDescriptors, AStandardErrorTakenInsideACallIsNeverTheConsoles) {
  const std::string how = test::run_in_child([] {
    test::TempDir tmp;
    ::close(2);
    int pair[2] = {-1, -1};
    {
      DescriptorsOpened opening;
      if (!is_dev_null(2)) return 2;
      ::close(2);  // the host closes it while the call runs
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || pair[0] != 2) return 3;
    }
    write_console_notice("a notice");
    char got[16];
    const ssize_t n = ::recv(pair[1], got, sizeof got, MSG_DONTWAIT);
    if (n > 0) return 4;  // the notice went into the call's socket
    ::close(pair[0]);
    ::close(pair[1]);
    keep_standard_descriptors();
    return is_dev_null(2) ? 0 : 5;
  });
  EXPECT_EQ(how, "");
}

// ---- SIGPIPE ----------------------------------------------------------------

// A loopback peer in front of `upstream` (or of none: it reads and drops):
// each connection is relayed until the client has sent `cut_after` bytes,
// then cut, by a reset or by FIN, while the client is still writing.
class CuttingPeer {
 public:
  CuttingPeer(std::optional<std::uint16_t> upstream, std::size_t cut_after, bool reset)
      : upstream_(upstream), cut_after_(cut_after), reset_(reset) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // One connection at a time: each client here connects again only after
  // its last connection failed.
  void serve() {
    while (!stop_) {
      pollfd l{listener_, POLLIN, 0};
      if (::poll(&l, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int up = upstream_ ? connect_to(*upstream_) : -1;
      std::size_t from_client = 0;
      char buf[65536];
      bool open = !upstream_ || up >= 0;
      while (open && !stop_ && from_client < cut_after_) {
        pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, up >= 0 ? 2 : 1, 100) <= 0) continue;
        if (p[0].revents) {
          const ssize_t n = ::read(client, buf, std::min(sizeof buf, cut_after_ - from_client));
          if (n <= 0 || (up >= 0 && ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)) open = false;
          from_client += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (open && up >= 0 && p[1].revents) {
          const ssize_t n = ::read(up, buf, sizeof buf);
          if (n <= 0 || ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
      }
      if (reset_) {
        const linger now{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      ::close(client);
      if (up >= 0) ::close(up);
    }
  }

  std::optional<std::uint16_t> upstream_;
  std::size_t cut_after_;
  bool reset_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a client does with 8 MiB to send through a peer on `port`: true when
// the call failed as a cut should make it fail.
using BigWrite = std::function<bool(std::uint16_t port)>;

constexpr std::size_t kBig = 8u << 20;
constexpr std::size_t kCutAfter = 256u << 10;  // past every handshake, inside the big write

// Each client x {reset, FIN} in a child with SIGPIPE at its default: the
// write fails, the child lives, and SIGPIPE is still at its default.
void cut_mid_write(const char* client, std::optional<std::uint16_t> upstream, const BigWrite& write) {
  for (bool reset : {true, false}) {
    const std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          CuttingPeer peer(upstream, kCutAfter, reset);
          const bool failed = write(peer.port());
          struct sigaction now {};
          ::sigaction(SIGPIPE, nullptr, &now);
          if (now.sa_handler != SIG_DFL) return 2;
          return failed ? 0 : 1;
        },
        120s);
    EXPECT_EQ(how, "") << client << (reset ? ", reset" : ", FIN") << " mid-write";
  }
}

std::optional<std::uint16_t> setting_port(const std::string& key) {
  auto port = test::service_setting(key);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(*port));
}

TEST(NoSigpipe, RedisConnection) {
  QELM_REQUIRE_SETTING(port, "QELM_TEST_REDIS_PORT");
  cut_mid_write("redis", static_cast<std::uint16_t>(std::stoi(port)), [](std::uint16_t at) {
    RedisEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = at;
    auto redis = RedisConnection::open(endpoint);
    if (!redis) return false;
    const std::string value(kBig, 'v');
    const std::string_view set[] = {"SET", "qelm-test-sigpipe", value};
    return !(*redis)->command(set);
  });
}

TEST(NoSigpipe, PostgreSql) {
  auto config = database_config(true);
  auto port = setting_port("QELM_TEST_PG_PORT");
  if (!config || !port) GTEST_SKIP() << "no PostgreSQL settings";
  const auto ca = test::service_setting("QELM_TEST_DB_TLS_CA");
  for (bool tls : {false, true}) {
    if (tls && !ca) continue;
    cut_mid_write(tls ? "postgres, TLS" : "postgres", port, [&](std::uint16_t at) {
      QELMDatabaseConfig c = *config;
      c.host = "127.0.0.1";
      c.port = at;
      c.ssl_mode = tls ? SslMode::Require : SslMode::Disable;
      if (tls) ::setenv("SSL_CERT_FILE", ca->c_str(), 1);  // the test CA, in the child only
      auto db = open_postgres_database(c, {}, nullptr);
      if (!db) return false;
      return !(*db)->query_one("SELECT '" + std::string(kBig, 'v') + "'");
    });
  }
}

TEST(NoSigpipe, GrpcClient) {
  test::TempDir dir;
  test::GrpcTestServer plain, tls({"--tls", dir.path().string()});
  const std::string ca = (dir.path() / "ca.pem").string();
  for (bool https : {false, true}) {
    cut_mid_write(https ? "grpc client, TLS" : "grpc client", (https ? tls : plain).port(), [&](std::uint16_t at) {
      if (https) ::setenv("SSL_CERT_FILE", ca.c_str(), 1);  // the test CA, in the child only
      QELMGrpcClient client(std::string(https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(at));
      client.with_timeout(60);
      if (!client.connect()) return false;
      client.with_retry(0, 0);
      const std::vector<std::uint8_t> big(kBig, 'v');
      return !client.call("t", "Echo", big);
    });
  }
}

// The gRPC server writing an 8 MiB reply to a client that resets, or
// closes, after 256 KiB of it; the next client is answered.
TEST(NoSigpipe, GrpcServer) {
  class Big final : public GrpcServiceHandler {
   public:
    QELMResult<std::vector<std::uint8_t>> handle(std::string_view, std::span<const std::uint8_t>) override {
      return std::vector<std::uint8_t>(kBig, 'v');
    }
    std::string service_name() const override { return "big"; }
  };
  auto ask = [](std::uint16_t port, std::string_view path, std::size_t read_at_most, bool reset) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string got;
    const std::string request = ":path " + std::string(path) + "\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      while (got.size() < read_at_most && !got.ends_with("\r\n\r\n")) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, read_at_most - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (reset) {
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    return got;
  };
  for (bool reset : {true, false}) {
    const std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          QELMGrpcServiceRegistry registry;
          registry.register_handler(std::make_shared<Big>());
          QELMGrpcConfig config;
          config.port = 0;
          QELMGrpcServer server(config, registry);
          if (!server.start()) return 3;
          if (ask(server.local_port(), "/big/m", kCutAfter, reset).size() != kCutAfter) return 4;
          if (!ask(server.local_port(), "/none/m", 4096, false).ends_with("\r\n\r\n")) return 5;
          server.stop();
          struct sigaction now {};
          ::sigaction(SIGPIPE, nullptr, &now);
          return now.sa_handler == SIG_DFL ? 0 : 2;
        },
        120s);
    EXPECT_EQ(how, "") << "grpc server, " << (reset ? "reset" : "close") << " mid-write";
  }
}

TEST(NoSigpipe, HttpClient) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer the forked child of libcurl's threads can hang";
#endif
  for (auto scheme : {test::HttpStandin::Scheme::Http, test::HttpStandin::Scheme::Https}) {
    test::HttpStandin standin(scheme);
    const bool tls = scheme == test::HttpStandin::Scheme::Https;
    cut_mid_write(tls ? "http client, TLS" : "http client", standin.port(), [&](std::uint16_t at) {
      HttpClientOptions options;
      options.ca_file = standin.ca_file();
      options.verify_peer = false;  // the stand-in's name is 127.0.0.1, reached here through the peer
      HttpClient http(options);
      HttpRequest request;
      request.method = "POST";
      request.url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(at) + "/";
      request.body.assign(kBig, 'v');
      return !http.send(request);
    });
  }
}

// The WebSocket client's 8 MiB message and the server's 8 MiB broadcast, each
// cut by a reset or FIN in a child with SIGPIPE at its default: the write
// fails (the session ends), the child lives, SIGPIPE is still at its default.
TEST(NoSigpipe, WebSocketClientAndServer) {
  namespace websocket = boost::beast::websocket;
  using tcp = boost::asio::ip::tcp;
  const auto still_default = [] {
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == SIG_DFL;
  };
  QELMWSServerConfig config;
  config.port = 0;
  config.max_message_size = 2 * kBig;
  for (bool reset : {true, false}) {
    std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          QELMWSServer server(config);
          if (!server.start()) return 3;
          CuttingPeer peer(server.bound_port(), kCutAfter, reset);
          QELMWSClientConfig c;
          c.heartbeat_interval = c.heartbeat_timeout = 0;
          c.connect_timeout = 30;
          QELMWSClient client("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", c);
          if (!client.connect()) return 4;
          const bool failed = !client.send(std::vector<std::uint8_t>(kBig, 'v'));
          client.close();
          return !still_default() ? 2 : failed ? 0 : 1;
        },
        120s);
    EXPECT_EQ(how, "") << "ws client" << (reset ? ", reset" : ", FIN") << " mid-write";
    how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          QELMWSServer server(config);
          if (!server.start()) return 3;
          boost::asio::io_context ioc;
          websocket::stream<tcp::socket> ws(ioc);
          ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.bound_port()});
          ws.handshake("127.0.0.1", "/");
          const auto until = [](auto pred) {
            for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(10ms);  // far past the work
            return pred();
          };
          if (!until([&] { return server.get_active_session_count() == 1; })) return 4;
          (void)server.broadcast(std::vector<std::uint8_t>(kBig, 'v'));
          std::vector<char> part(kCutAfter);
          boost::system::error_code ec;
          boost::asio::read(ws.next_layer(), boost::asio::buffer(part), ec);
          if (reset) {
            const linger now{1, 0};
            ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
          }
          ws.next_layer().close(ec);
          const bool ended = until([&] { return server.get_active_session_count() == 0; });
          return !still_default() ? 2 : ended ? 0 : 1;
        },
        120s);
    EXPECT_EQ(how, "") << "ws server" << (reset ? ", reset" : ", FIN") << " mid-broadcast";
  }
}
}  // namespace
}  // namespace qelm
