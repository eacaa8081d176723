// Python classes of the protocol layer: the manager, its records and the six
// enumerations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/manager.hpp"
#include "protocol/types.hpp"
#include "python/bind/bind.hpp"

// Exposes the protocol manager to Python together with the records and enumerations around it. A
// message call converts its arguments, lends the payload to the manager without copying it, and
// returns the resulting std::string as a new bytes object. The wrappers keep no state of their
// own; what lasts between calls is in the manager object. The types declared here are needed by
// the manager's class, whose body stands ahead of theirs, so these declarations have to stay above
// it.
QELM_PY_DECLARE(qelm::QELMFrame)
QELM_PY_DECLARE(qelm::QELMMessageFlags)
QELM_PY_DECLARE(qelm::QELMProtocolConfig)
QELM_PY_DECLARE(qelm::QELMProtocolStats)
QELM_PY_DECLARE(qelm::QELMProtocolType)
QELM_PY_DECLARE(qelm::QELMConnectionInfo)

namespace qelm::py {
namespace {
// A bytes object only (a bytearray or str is refused), lent for the call.
struct ByteString {
  // The span owns nothing: it points into the Python object and is valid only while the caller's
  // argument is alive. A function that wants the data after it returns must copy it.
  std::span<const std::uint8_t> bytes;
};
}  // namespace

// This tells the binding layer how to build a ByteString argument. It has to be visible before the
// class body that binds functions taking one, and it is local to this file because ByteString is
// in an unnamed namespace.
template <>
struct FromPy<ByteString> {
  // Returns true with `out` filled, or false with a Python exception set and `out` untouched.
  static bool extract(PyObject* o, std::optional<ByteString>& out) {
    // The comma expression raises first and then yields false. Instances of bytes subclasses pass
    // this test too.
    if (!PyBytes_Check(o)) return (raise_cast_error(o, "bytes"), false);
    // The length comes from the object and not from a terminator, so zero bytes inside the payload
    // survive: b"a\x00b" gives a span of 3. An empty bytes object gives a span of 0.
    out.emplace(ByteString{
        {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))}});
    return true;
  }
};
}  // namespace qelm::py

namespace {

namespace py = qelm::py;
using qelm::QELMProtocolManager;

// The result is bytes and not str because the string is a byte container here and need not be
// valid UTF-8. Returns a new reference, or null with the Python error set when the allocation
// fails.
PyObject* bytes_of(const std::string& text) {
  return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The manager reports failure by a false result, which Python would easily overlook, so it is
// turned into a RuntimeError. There is no retry here; that is up to the caller.
py::PyResult<void> initialize(QELMProtocolManager& m, const qelm::QELMProtocolConfig& config) {
  if (!m.initialize(config)) return py::raise(PyExc_RuntimeError, qelm::kInitializeLockBusy);
  return {};
}
PyObject* send_message(const QELMProtocolManager& m, std::string_view target, py::ByteString data) {
  // Whatever string the manager returns lives until the end of this statement, by which time
  // bytes_of has copied it.
  return bytes_of(m.send_message(target, data.bytes));
}
PyObject* send_message_with_flags(const QELMProtocolManager& m, std::string_view target, py::ByteString data,
                                  const qelm::QELMMessageFlags& flags) {
  return bytes_of(m.send_message_with_flags(target, data.bytes, flags));
}
// The caller supplies both the sequence and the timestamp; they are passed on as given, with no
// counter or clock consulted here.
PyObject* build_response_data(const QELMProtocolManager& m, std::string_view target, const qelm::QELMFrame& frame,
                              std::uint64_t sequence, std::uint64_t timestamp) {
  return bytes_of(m.build_response_data(target, frame, sequence, timestamp));
}

}  // namespace

QELM_PY_CLASS(QELMProtocolManager, qelm::QELMProtocolManager) {
  c.doc("Protocol manager");
  c.constructor<&py::construct<QELMProtocolManager>>({});
  c.method<&initialize>("initialize", {"config"}, "Initialize manager");
  c.method<&send_message>("send_message", {"target", "data"}, "Send message (sync version for Python)");
  // The keyword is spelled with a leading underscore, so Python callers who name it write _flags=.
  // Changing the spelling breaks them.
  c.method<&send_message_with_flags>("send_message_with_flags", {"target", "data", "_flags"},
                                     "Send message with flags (sync version for Python)");
  c.method<&build_response_data>("build_response_data", {"target", "frame", "sequence", "timestamp"});
  c.method<&QELMProtocolManager::get_connection_info>("get_connection_info", {"connection_id"},
                                                      "Get connection info (sync version for Python)");
  c.method<&QELMProtocolManager::close_connection>("close_connection", {"connection_id"},
                                                   "Close connection (sync version for Python)");
  // These two are registered as getters, and their Python names carry a _py suffix that the C++
  // members lack.
  c.getter<&QELMProtocolManager::stats>("stats_py");
  c.getter<&QELMProtocolManager::default_protocol>("default_protocol_py");
}

QELM_PY_CLASS(QELMProtocolType, qelm::QELMProtocolType) {
  using E = qelm::QELMProtocolType;
  c.doc("Protocol type enumeration");
  // The strings are the names Python sees. They are written apart from the enumerators, so
  // renaming one in C++ does not change the other.
  c.enum_values({{"Global", E::Global}, {"Private", E::Private}});
}

QELM_PY_CLASS(QELMProtocolConfig, qelm::QELMProtocolConfig) { c.doc("Protocol configuration"); }

QELM_PY_CLASS(QELMProtocolStatus, qelm::QELMProtocolStatus) {
  using E = qelm::QELMProtocolStatus;
  c.doc("Protocol status");
  c.enum_values(
      {{"Inactive", E::Inactive}, {"Initializing", E::Initializing}, {"Ready", E::Ready}, {"Error", E::Error}});
}

QELM_PY_CLASS(QELMProtocolStats, qelm::QELMProtocolStats) { c.doc("Protocol statistics"); }

QELM_PY_CLASS(QELMConnectionState, qelm::QELMConnectionState) {
  using E = qelm::QELMConnectionState;
  c.doc("Connection state");
  c.enum_values({{"Disconnected", E::Disconnected},
                 {"Connecting", E::Connecting},
                 {"Connected", E::Connected},
                 {"Disconnecting", E::Disconnecting}});
}

QELM_PY_CLASS(QELMConnectionStats, qelm::QELMConnectionStats) { c.doc("Connection statistics"); }

QELM_PY_CLASS(QELMProtocolHealth, qelm::QELMProtocolHealth) {
  using E = qelm::QELMProtocolHealth;
  c.doc("Protocol health status");
  c.enum_values(
      {{"Healthy", E::Healthy}, {"Degraded", E::Degraded}, {"Unhealthy", E::Unhealthy}, {"Unknown", E::Unknown}});
}

QELM_PY_CLASS(QELMFrame, qelm::QELMFrame) { c.doc("Protocol frame"); }

QELM_PY_CLASS(QELMFrameHeader, qelm::QELMFrameHeader) { c.doc("Frame header"); }

QELM_PY_CLASS(QELMFrameType, qelm::QELMFrameType) {
  using E = qelm::QELMFrameType;
  c.doc("Frame type enumeration");
  // The alias E is local to this body: Error here belongs to the frame type, not to the protocol
  // status, which has an enumerator of the same name.
  c.enum_values(
      {{"Data", E::Data}, {"Control", E::Control}, {"Heartbeat", E::Heartbeat}, {"Ack", E::Ack}, {"Error", E::Error}});
}

QELM_PY_CLASS(QELMConnectionInfo, qelm::QELMConnectionInfo) { c.doc("Connection information"); }

QELM_PY_CLASS(QELMMessageFlags, qelm::QELMMessageFlags) { c.doc("Message flags for protocol messages"); }

QELM_PY_CLASS(QELMSecurityLevel, qelm::QELMSecurityLevel) {
  using E = qelm::QELMSecurityLevel;
  c.doc("Security level");
  // "None" is the text that names the enumerator E::None; it is not Python's None object.
  c.enum_values({{"None", E::None}, {"Standard", E::Standard}, {"High", E::High}, {"Military", E::Military}});
}

QELM_PY_CLASS(QELMFrameParser, qelm::QELMFrameParser) {
  c.doc("Frame parser for reading and assembling protocol frames from stream data.");
}

QELM_PY_CLASS(QELMFrameBuilder, qelm::QELMFrameBuilder) {
  c.doc("Frame builder for creating protocol frames with automatic sequence numbering.");
}
