// Python class of the WebSocket server. start, stop and broadcast release
// the interpreter lock while they work; the queries answer at once.

#include <cstdint>
#include <optional>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "ws/mod/records.hpp"
#include "ws/server/server.hpp"

QELM_PY_DECLARE(qelm::QELMWSServerConfig)
QELM_PY_DECLARE(qelm::QELMWSServerStats)

namespace qelm::pyws {

// The server; its end stops it with the interpreter lock released.
struct WSServerPy {
  std::optional<QELMWSServer> server;
  explicit WSServerPy(QELMWSServerConfig config) : server(std::in_place, std::move(config)) {}
  WSServerPy(WSServerPy&& other) noexcept : server(std::move(other.server)) { other.server.reset(); }
  WSServerPy& operator=(WSServerPy&&) = delete;
};

}  // namespace qelm::pyws

namespace {

namespace py = qelm::py;
using qelm::QELMResult;
using qelm::pyws::WSServerPy;

QELMResult<void> server_start(WSServerPy& s) {
  return py::allow_threads([&] { return s.server->start(); });
}
QELMResult<void> server_stop(WSServerPy& s) {
  return py::allow_threads([&] { return s.server->stop(); });
}
// The bytes are copied once under the interpreter lock; the fan-out runs without it.
std::uint64_t server_broadcast(const WSServerPy& s, std::vector<std::uint8_t> data) {
  return py::allow_threads([&] { return s.server->broadcast(data); });
}
bool server_is_running(const WSServerPy& s) { return s.server->is_running(); }
std::uint64_t server_count(const WSServerPy& s) { return s.server->get_active_session_count(); }
qelm::QELMWSServerStats server_stats(const WSServerPy& s) { return s.server->get_stats(); }

}  // namespace

QELM_PY_CLASS(QELMWSServerPy, qelm::pyws::WSServerPy) {
  c.destroyed_without_lock();
  c.constructor<&py::construct<WSServerPy, qelm::QELMWSServerConfig>>({"config"});
  c.method<&server_start>("start");
  c.method<&server_stop>("stop");
  c.method<&server_broadcast>("broadcast", {"data"});
  c.method<&server_is_running>("is_running");
  c.method<&server_count>("get_active_session_count");
  c.method<&server_stats>("get_stats");
}
