// Python classes of the WebSocket records, the session manager and the
// client. Methods that wait (connect, send, send_text, close) release the
// interpreter lock; the others answer at once, with no runtime.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"
#include "ws/client/client.hpp"
#include "ws/mod/records.hpp"
#include "ws/mod/session_manager.hpp"

namespace qelm::pyws {

// Four Python objects, each behind a shared cell; nothing reads them back.
struct WSPythonHandler {
  // Copying the handler copies the shared pointers and leaves Python's reference counts alone.
  // Dropping the last copy does release the Python objects, so that must happen under the
  // interpreter lock.
  std::shared_ptr<py::PyRef> on_connect, on_disconnect, on_message, on_error;
};

// Holds the manager through a shared pointer, so a copy of this wrapper refers to the same
// sessions. make_manager always fills the pointer, and the functions below use it without a test.
struct WSSessionManagerPy {
  std::shared_ptr<qelm::QELMWSSessionManager> manager;
};

// The client; its end closes the connection with the interpreter lock released.
struct WSClientPy {
  // Optional so that a moved-from wrapper can be left truly empty. Otherwise it is filled from
  // construction to destruction.
  std::optional<QELMWSClient> client;
  WSClientPy(std::string url, QELMWSClientConfig config) : client(std::in_place, std::move(url), config) {}
  // Moving from an optional leaves it engaged with a moved-from client. The reset removes that
  // remainder, so only the new wrapper has a client to close when it ends.
  WSClientPy(WSClientPy&& other) noexcept : client(std::move(other.client)) { other.client.reset(); }
  // Assignment would have to end the connection already held, so a wrapper cannot be overwritten.
  // Declaring the move constructor also rules out copies, which keeps one owner for each
  // connection.
  WSClientPy& operator=(WSClientPy&&) = delete;
};

}  // namespace qelm::pyws

// The four variant classes name the event as their base before its own class block appears.
QELM_PY_DECLARE(qelm::QELMWSEvent)

namespace {

namespace py = qelm::py;
using qelm::QELMResult;
using qelm::QELMWSClient;
using qelm::QELMWSClientConfig;
using qelm::QELMWSClientStats;
using qelm::QELMWSEvent;
using qelm::QELMWSServerConfig;
using qelm::QELMWSServerStats;
using qelm::QELMWSSessionInfo;
using qelm::pyws::WSClientPy;
using qelm::pyws::WSPythonHandler;
using qelm::pyws::WSSessionManagerPy;
using Bytes = std::vector<std::uint8_t>;

// ---- records ---------------------------------------------------------------------

QELMWSEvent make_connected(std::string session_id) {
  // One struct serves all four kinds of event. The tag says which kind it is, and members not
  // named in the braces take their defaults.
  return {.tag = QELMWSEvent::Tag::Connected, .session_id = std::move(session_id)};
}
QELMWSEvent make_disconnected(std::string session_id) {
  return {.tag = QELMWSEvent::Tag::Disconnected, .session_id = std::move(session_id)};
}
// Only this kind fills data, and only make_error fills the member called message. The tag Message
// and the member message are thus unrelated.
QELMWSEvent make_message(std::string session_id, Bytes data) {
  return {.tag = QELMWSEvent::Tag::Message, .session_id = std::move(session_id), .data = std::move(data)};
}
QELMWSEvent make_error(std::string session_id, std::string message) {
  return {.tag = QELMWSEvent::Tag::Error, .session_id = std::move(session_id), .message = std::move(message)};
}

WSPythonHandler make_handler(PyObject* on_connect, PyObject* on_disconnect, PyObject* on_message, PyObject* on_error) {
  // The pointers belong to the arguments of the call, while the handler outlives it, so each is
  // wrapped in a PyRef before it is stored. Nothing here tests whether an object can be called.
  auto cell = [](PyObject* o) { return std::make_shared<py::PyRef>(py::PyRef::borrow(o)); };
  return {cell(on_connect), cell(on_disconnect), cell(on_message), cell(on_error)};
}

// ---- session manager -----------------------------------------------------------

WSSessionManagerPy make_manager(std::uint64_t max_connections) {
  return {std::make_shared<qelm::QELMWSSessionManager>(max_connections)};
}
// The interpreter lock stays held during the broadcast, unlike in the client's send, so the
// manager's broadcast must not come to wait on a peer or on Python code in another thread.
std::uint64_t manager_broadcast(const WSSessionManagerPy& m, Bytes data) { return m.manager->broadcast(data); }
std::vector<QELMWSSessionInfo> manager_sessions(const WSSessionManagerPy& m) { return m.manager->get_all_sessions(); }
std::uint64_t manager_count(const WSSessionManagerPy& m) { return m.manager->get_session_count(); }

// ---- client ------------------------------------------------------------------------

WSClientPy make_client(std::string server_url) { return WSClientPy(std::move(server_url), QELMWSClientConfig{}); }
// This and the functions below use the optional without a test. It is empty only after a move, and
// a wrapper that has been moved from is no longer the one Python holds.
QELMWSClientStats client_stats(const WSClientPy& c) { return c.client->get_stats(); }
bool client_is_connected(const WSClientPy& c) { return c.client->is_connected(); }
// The non-const parameter asks for the client exclusively, while send, send_text and close take it
// const and may overlap with one another.
QELMResult<void> client_connect(WSClientPy& c) {
  // The lambda runs without the interpreter lock and must touch only C++ data. Its result becomes
  // a Python value or exception after the lock is held again.
  return py::allow_threads([&] { return c.client->connect(); });
}
// The bytes arrive as a vector of their own, so other Python threads cannot change them while the
// send waits with the lock released. Capturing by reference is enough because the parameter lives
// until allow_threads returns.
QELMResult<void> client_send(const WSClientPy& c, Bytes data) {
  return py::allow_threads([&] { return c.client->send(data); });
}
QELMResult<void> client_send_text(const WSClientPy& c, std::string text) {
  return py::allow_threads([&] { return c.client->send_text(text); });
}
// A shared borrow: a close from another thread ends a send waiting there.
void client_close(const WSClientPy& c) {
  // Closing can wait too. Holding the interpreter lock here would keep a thread whose send has
  // just ended from returning to Python.
  py::allow_threads([&] { c.client->close(); });
}

}  // namespace

QELM_PY_CLASS(QELMWSServerConfig, qelm::QELMWSServerConfig) {
  c.constructor<&py::construct<QELMWSServerConfig>>({});
  // Plain read-write fields: a script makes a default configuration and then changes what it
  // needs.
  c.field<&QELMWSServerConfig::addr>("addr");
  c.field<&QELMWSServerConfig::port>("port");
}

QELM_PY_SUBCLASS(QELMWSEvent_Connected, qelm::QELMWSEvent) {
  // Makes each connected event an instance of QELMWSEvent, so code can test for the common base or
  // for this variant.
  c.base(py::cell_of<QELMWSEvent>());
  c.constructor<&make_connected>({"session_id"});
  // The getter reads the struct member directly and does not look at the tag. That works because
  // this member is filled for all four kinds.
  c.getter<&QELMWSEvent::session_id>("session_id");
  c.match_args({"session_id"});
}

QELM_PY_SUBCLASS(QELMWSEvent_Disconnected, qelm::QELMWSEvent) {
  c.base(py::cell_of<QELMWSEvent>());
  c.constructor<&make_disconnected>({"session_id"});
  c.getter<&QELMWSEvent::session_id>("session_id");
  c.match_args({"session_id"});
}

QELM_PY_SUBCLASS(QELMWSEvent_Message, qelm::QELMWSEvent) {
  c.base(py::cell_of<QELMWSEvent>());
  c.constructor<&make_message>({"session_id", "data"});
  c.getter<&QELMWSEvent::session_id>("session_id");
  // Offered on this class alone: on the other kinds the member exists in C++ but holds only its
  // default.
  c.getter<&QELMWSEvent::data>("data");
  c.match_args({"session_id", "data"});
}

QELM_PY_SUBCLASS(QELMWSEvent_Error, qelm::QELMWSEvent) {
  c.base(py::cell_of<QELMWSEvent>());
  c.constructor<&make_error>({"session_id", "message"});
  c.getter<&QELMWSEvent::session_id>("session_id");
  c.getter<&QELMWSEvent::message>("message");
  // The names and their order set what a positional pattern binds: "case QELMWSEvent.Error(s, m)"
  // puts the session in s and the text in m.
  c.match_args({"session_id", "message"});
}

namespace {
py::TypeCell& event_class(const QELMWSEvent& e) {
  // Has no default on purpose of coverage: a compiler that checks switches over enumerations can
  // then point out a tag without a case. Error leaves the switch and meets the final return, so
  // the function returns a class on every path.
  switch (e.tag) {
    case QELMWSEvent::Tag::Connected:
      return QELM_PY_CELL(QELMWSEvent_Connected);
    case QELMWSEvent::Tag::Disconnected:
      return QELM_PY_CELL(QELMWSEvent_Disconnected);
    case QELMWSEvent::Tag::Message:
      return QELM_PY_CELL(QELMWSEvent_Message);
    case QELMWSEvent::Tag::Error:
      break;
  }
  return QELM_PY_CELL(QELMWSEvent_Error);
}
}  // namespace

QELM_PY_CLASS(QELMWSEvent, qelm::QELMWSEvent) {
  // Required for the four classes that derive from this one.
  c.subclassable();
  c.variant("Connected", QELM_PY_CELL(QELMWSEvent_Connected));
  c.variant("Disconnected", QELM_PY_CELL(QELMWSEvent_Disconnected));
  c.variant("Message", QELM_PY_CELL(QELMWSEvent_Message));
  c.variant("Error", QELM_PY_CELL(QELMWSEvent_Error));
  // An event made in C++ carries only its tag, and event_class turns that into the variant class a
  // script can match on.
  c.variant_selector<&event_class>();
}

QELM_PY_CLASS(QELMWSSessionInfo, qelm::QELMWSSessionInfo) {
  // Read-only members, since the manager does the counting. get_all_sessions returns a vector by
  // value, so a script that wants newer figures asks for the list again.
  c.readonly_field<&QELMWSSessionInfo::session_id>("session_id");
  c.readonly_field<&QELMWSSessionInfo::remote_addr>("remote_addr");
  c.readonly_field<&QELMWSSessionInfo::connected_at>("connected_at");
  c.readonly_field<&QELMWSSessionInfo::messages_sent>("messages_sent");
  c.readonly_field<&QELMWSSessionInfo::messages_received>("messages_received");
  c.readonly_field<&QELMWSSessionInfo::bytes_sent>("bytes_sent");
  c.readonly_field<&QELMWSSessionInfo::bytes_received>("bytes_received");
  c.readonly_field<&QELMWSSessionInfo::is_active>("is_active");
  c.readonly_field<&QELMWSSessionInfo::last_heartbeat>("last_heartbeat");
}

// No constructor is registered, so a script can read these counters but cannot make the record
// itself.
QELM_PY_CLASS(QELMWSServerStats, qelm::QELMWSServerStats) {
  c.readonly_field<&QELMWSServerStats::total_connections>("total_connections");
  c.readonly_field<&QELMWSServerStats::active_connections>("active_connections");
  c.readonly_field<&QELMWSServerStats::total_messages_sent>("total_messages_sent");
  c.readonly_field<&QELMWSServerStats::total_messages_received>("total_messages_received");
  c.readonly_field<&QELMWSServerStats::total_bytes_sent>("total_bytes_sent");
  c.readonly_field<&QELMWSServerStats::total_bytes_received>("total_bytes_received");
  c.readonly_field<&QELMWSServerStats::connection_errors>("connection_errors");
  c.readonly_field<&QELMWSServerStats::message_errors>("message_errors");
}

QELM_PY_CLASS(QELMWSPythonHandler, qelm::pyws::WSPythonHandler) {
  // All four objects are required arguments, and none can be read back afterwards.
  c.constructor<&make_handler>({"on_connect", "on_disconnect", "on_message", "on_error"});
}

QELM_PY_CLASS(QELMWSSessionManagerPy, qelm::pyws::WSSessionManagerPy) {
  // The limit is set once here, and no method of this class changes it later.
  c.constructor<&make_manager>({"max_connections"});
  c.method<&manager_broadcast>("broadcast", {"data"});
  c.method<&manager_sessions>("get_all_sessions");
  c.method<&manager_count>("get_session_count");
}

QELM_PY_CLASS(QELMWSClientConfig, qelm::QELMWSClientConfig) {
  c.constructor<&py::construct<QELMWSClientConfig>>({});
  // Set the fields before calling with_config. The client takes its configuration by value, so
  // changing this object later does not reach a client already made.
  c.field<&QELMWSClientConfig::heartbeat_interval>("heartbeat_interval");
  c.field<&QELMWSClientConfig::heartbeat_timeout>("heartbeat_timeout");
  c.field<&QELMWSClientConfig::max_message_size>("max_message_size");
  c.field<&QELMWSClientConfig::connect_timeout>("connect_timeout");
  c.field<&QELMWSClientConfig::auto_reconnect>("auto_reconnect");
  c.field<&QELMWSClientConfig::reconnect_interval>("reconnect_interval");
}

QELM_PY_CLASS(QELMWSClientStats, qelm::QELMWSClientStats) {
  // Read-only like the server's figures. A fresh call of the client's get_stats brings newer ones.
  c.readonly_field<&QELMWSClientStats::total_connections>("total_connections");
  c.readonly_field<&QELMWSClientStats::total_messages_sent>("total_messages_sent");
  c.readonly_field<&QELMWSClientStats::total_messages_received>("total_messages_received");
  c.readonly_field<&QELMWSClientStats::total_bytes_sent>("total_bytes_sent");
  c.readonly_field<&QELMWSClientStats::total_bytes_received>("total_bytes_received");
  c.readonly_field<&QELMWSClientStats::connection_errors>("connection_errors");
  c.readonly_field<&QELMWSClientStats::message_errors>("message_errors");
  c.readonly_field<&QELMWSClientStats::last_connected_at>("last_connected_at");
}

QELM_PY_CLASS(QELMWSClientPy, qelm::pyws::WSClientPy) {
  // Destroying the object ends the connection, which may wait, so other Python threads must be
  // able to run meanwhile. The destructor may therefore touch no Python object.
  c.destroyed_without_lock();
  c.constructor<&make_client>({"server_url"});
  // A second way to make a client, offered as a static method beside the constructor, which always
  // uses a default configuration.
  c.static_method<&py::construct<WSClientPy, std::string, QELMWSClientConfig>>("with_config", {"server_url", "config"});
  c.method<&client_stats>("get_stats");
  c.method<&client_is_connected>("is_connected");
  c.method<&client_connect>("connect");
  c.method<&client_send>("send", {"data"});
  c.method<&client_send_text>("send_text", {"text"});
  c.method<&client_close>("close");
}
