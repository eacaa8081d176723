// Python classes of the queue module and its manager. The module's
// constructor builds its manager on the calling thread; Python can reach no
// manager (the class has no constructor and nothing returns one).

#include "python/queue_manager.hpp"

namespace {

qelm::QELMQueueModule new_module() { return qelm::QELMQueueModule(); }

}  // namespace

QELM_PY_CLASS(QELMQueueModule, qelm::QELMQueueModule) {
  c.doc("Queue module: keeps a queue manager over in-memory queues.");
  c.constructor<&new_module>({});
}

QELM_PY_CLASS(QELMQueueManager, qelm::pyqueue::ManagerHandle) {
  c.doc(
      "Central queue management component.\n\n"
      "Creates, finds, lists and deletes the queues of one application, one backend per name.");
  qelm::pyqueue::define_manager_methods(c);
}
