// Python classes of the queue module and its manager. The module's
// constructor builds its manager on the calling thread; Python can reach no
// manager (the class has no constructor and nothing returns one).

#include "python/queue_manager.hpp"

QELM_PY_CLASS(QELMQueueModule, qelm::QELMQueueModule) {
  c.destroyed_without_lock();
  c.doc("Queue module: keeps a queue manager over in-memory queues.");
  c.constructor<&qelm::py::construct<qelm::QELMQueueModule>>({});
}

QELM_PY_CLASS(QELMQueueManager, qelm::pyqueue::ManagerHandle) {
  c.destroyed_without_lock();
  c.doc(
      "Central queue management component.\n\n"
      "Creates, finds, lists and deletes the queues of one application, one backend per name.");
  qelm::pyqueue::define_manager_methods(c);
}
