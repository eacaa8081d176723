// Python classes of the sessions: the session record and the session
// manager. Nothing here waits: every method runs on the calling thread under
// the interpreter lock, with no runtime, also inside a py_run callback.

#include "python/session.hpp"

#include <cstdint>

QELM_PY_CLASS(QELMSession, qelm::QELMSession) {
  c.doc("Session structure for tracking user sessions.");
  qelm::pysession::define_session(c);
}

QELM_PY_CLASS(QELMSessionManager, qelm::QELMSessionManager) {
  c.doc(
      "Session manager for handling user sessions.\n\n"
      "At most five live sessions per user: a sixth replaces the least recently used one. An expired session "
      "is removed when it is next looked up, or by cleanup_expired.");
  c.constructor<&qelm::py::construct<qelm::QELMSessionManager, std::uint64_t>>({"timeout_secs"});
  qelm::pysession::define_session_manager_methods(c);
}
