// Python classes of the traffic routes and the traffic manager. The route
// actions are a data-carrying enumeration: one variant class per action, each
// a read-only tuple of its fields. The manager's two settings classes are in
// no module (the module names are the gateway's classes of the same names).

#include "python/traffic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Both types are needed before their class blocks: the variant classes name the action as their
// base, and the item functions convert lists of destinations to Python.
QELM_PY_DECLARE(qelm::QELMRouteAction)
QELM_PY_DECLARE(qelm::QELMWeightedDestination)

namespace {

namespace py = qelm::py;
using qelm::QELMRouteAction;
using qelm::QELMRouteActionDirectResponse;
using qelm::QELMRouteActionRedirect;
using qelm::QELMRouteActionRoute;
using qelm::QELMWeightedDestination;

// ---- QELMRouteAction ------------------------------------------------------------------

// The payload of a variant object; another action in it is an internal fault.
template <class A>
const A& payload(const QELMRouteAction& a) {
  // get_if gives null for another alternative instead of throwing, which lets the mismatch end in
  // a panic with a clear text. It should not occur, because each variant class has a constructor
  // that makes its own alternative.
  const A* p = std::get_if<A>(&a);
  if (!p) py::panic("a QELMRouteAction variant object holds another action");
  return *p;
}

QELMRouteAction make_route_action(std::vector<QELMWeightedDestination> destinations) {
  // The braces build one alternative, which then converts to the variant. Naming the alternative
  // here is what ties the constructor to its Python class.
  return QELMRouteActionRoute{std::move(destinations)};
}
QELMRouteAction make_redirect(std::string target) { return QELMRouteActionRedirect{std::move(target)}; }
QELMRouteAction make_direct_response(std::uint16_t status, std::string body) {
  return QELMRouteActionDirectResponse{status, std::move(body)};
}

// Returns a reference into the action, valid only while the action lives and keeps this
// alternative.
const std::vector<QELMWeightedDestination>& route_destinations(const QELMRouteAction& a) {
  return payload<QELMRouteActionRoute>(a).destinations;
}
const std::string& redirect_target(const QELMRouteAction& a) { return payload<QELMRouteActionRedirect>(a).target; }
std::uint16_t direct_status(const QELMRouteAction& a) { return payload<QELMRouteActionDirectResponse>(a).status; }
const std::string& direct_body(const QELMRouteAction& a) { return payload<QELMRouteActionDirectResponse>(a).body; }

// The length depends on the class and not on the contents: a Route with five destinations still
// has length 1, since the whole list is one field.
std::size_t one_field(const QELMRouteAction&) { return 1; }
std::size_t two_fields(const QELMRouteAction&) { return 2; }

// IndexError is also the signal that ends Python's iteration by index, so another exception type
// here would break loops over an action.
py::PyResult<PyObject*> past_end() { return py::raise(PyExc_IndexError, py::kTupleIndexOutOfRange); }
py::PyResult<PyObject*> route_item(const QELMRouteAction& a, std::uint64_t idx) {
  // The index is unsigned, so comparing with 0 covers everything outside a tuple of one field.
  if (idx != 0) return past_end();
  return py::to_py(route_destinations(a));
}
py::PyResult<PyObject*> redirect_item(const QELMRouteAction& a, std::uint64_t idx) {
  if (idx != 0) return past_end();
  return py::to_py(redirect_target(a));
}
py::PyResult<PyObject*> direct_item(const QELMRouteAction& a, std::uint64_t idx) {
  // With status 503 and body "busy", index 0 gives 503, index 1 gives "busy" and index 2 raises
  // IndexError. The order must match _0 and _1 of the class below.
  if (idx == 0) return py::to_py(direct_status(a));
  if (idx == 1) return py::to_py(direct_body(a));
  return past_end();
}

}  // namespace

// The three variant classes wrap the same C++ type, so the Python class alone does not change what
// is stored; the constructor and the selector keep the two in step.
QELM_PY_SUBCLASS(QELMRouteAction_Route, qelm::QELMRouteAction) {
  // With this base, isinstance(x, QELMRouteAction) holds for the variant too.
  c.base(py::cell_of<QELMRouteAction>());
  c.constructor<&make_route_action>({"_0"});
  c.getter<&route_destinations>("_0");
  // Python's match statement reads the attributes named here, so each name must also exist as a
  // getter. This allows patterns such as "case QELMRouteAction.Route(d)".
  c.match_args({"_0"});
  c.len<&one_field>();
  c.getitem<&route_item>("idx");
}

QELM_PY_SUBCLASS(QELMRouteAction_Redirect, qelm::QELMRouteAction) {
  c.base(py::cell_of<QELMRouteAction>());
  c.constructor<&make_redirect>({"_0"});
  c.getter<&redirect_target>("_0");
  c.match_args({"_0"});
  c.len<&one_field>();
  c.getitem<&redirect_item>("idx");
}

QELM_PY_SUBCLASS(QELMRouteAction_DirectResponse, qelm::QELMRouteAction) {
  c.base(py::cell_of<QELMRouteAction>());
  c.constructor<&make_direct_response>({"_0", "_1"});
  c.getter<&direct_status>("_0");
  c.getter<&direct_body>("_1");
  c.match_args({"_0", "_1"});
  // The length, the match names, the getters and direct_item all describe the same two fields and
  // have to change together.
  c.len<&two_fields>();
  c.getitem<&direct_item>("idx");
}

namespace {
py::TypeCell& action_class(const QELMRouteAction& a) {
  // The index is the position in the variant's list of alternatives. Reordering that list without
  // changing these cases would choose the wrong class, and its getters would then panic. A fourth
  // alternative would land in the default, so it needs its own case.
  switch (a.index()) {
    case 0:
      return QELM_PY_CELL(QELMRouteAction_Route);
    case 1:
      return QELM_PY_CELL(QELMRouteAction_Redirect);
    default:
      return QELM_PY_CELL(QELMRouteAction_DirectResponse);
  }
}
}  // namespace

QELM_PY_CLASS(QELMRouteAction, qelm::QELMRouteAction) {
  // The variant classes derive from this one, so it has to allow subclasses.
  c.subclassable();
  c.variant("Route", QELM_PY_CELL(QELMRouteAction_Route));
  c.variant("Redirect", QELM_PY_CELL(QELMRouteAction_Redirect));
  c.variant("DirectResponse", QELM_PY_CELL(QELMRouteAction_DirectResponse));
  // For an action that comes from C++ the selector picks the variant class to wrap it in, so a
  // script sees the matching variant and not the bare base.
  c.variant_selector<&action_class>();
}

QELM_PY_CLASS(QELMWeightedDestination, qelm::QELMWeightedDestination) {
  using D = QELMWeightedDestination;
  c.constructor<&py::construct<D, std::string, std::uint32_t>>({"service", "weight"});
  c.member_getter<&D::service>("get_service");
  c.member_getter<&D::weight>("get_weight");
}

QELM_PY_CLASS(QELMMatchCriteria, qelm::QELMMatchCriteria) {
  using M = qelm::QELMMatchCriteria;
  // Python can make only default criteria, as the constructor takes nothing and the members have
  // getters but no setters.
  c.constructor<&py::construct<M>>({});
  c.member_getter<&M::path_prefix>("get_path_prefix");
  c.member_getter<&M::method>("get_method");
}

QELM_PY_CLASS(QELMTrafficRoute, qelm::QELMTrafficRoute) { qelm::pytraffic::define_route(c); }

QELM_PY_CLASS(QELMTrafficManager, qelm::TrafficManager) { qelm::pytraffic::define_manager(c); }

// The C++ side needs a name of its own because the quoted Python name is also that of a gateway
// class.
QELM_PY_VALUE_CLASS(MeshCircuitBreakerConfig, "QELMCircuitBreakerConfig", qelm::MeshCircuitBreakerConfig) {
  qelm::pytraffic::define_mesh_circuit_breaker(c);
}

QELM_PY_VALUE_CLASS(MeshRateLimitConfig, "QELMRateLimitConfig", qelm::MeshRateLimitConfig) {}
