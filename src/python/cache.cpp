// Python classes of the cache: the manager and the module, the records and
// events, the configuration, the policy and the backend type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/backends/memory_backend.hpp"
#include "cache/cache_module.hpp"
#include "cache/config.hpp"
#include "cache/manager.hpp"
#include "cache/records.hpp"
#include "python/bind/bind.hpp"
#include "python/cache_manager.hpp"

// Describes the cache's Python classes and adapts the native functions that cannot be bound as
// they are. The event and backend types are declared up front because code above their definitions
// already uses them. An event is one native type shown as a base class with three variant
// subclasses; event_class picks the subclass from the value's tag. The module's constructor may
// wait for a server, so it builds with the interpreter lock released and hands a recorded warning
// to Python's logging once the lock is back. Policy durations cross the boundary as timedelta,
// read by the FromPy specialisation and written by policy_ttl.
QELM_PY_DECLARE(qelm::QELMCacheEvent)
QELM_PY_DECLARE(qelm::QELMCacheBackendType)

namespace {

namespace py = qelm::py;
using qelm::QELMCacheBackendType;
using qelm::QELMCacheConfig;
using qelm::QELMCachedValue;
using qelm::QELMCacheEvent;
using qelm::QELMCachePolicy;

// ---- QELMCachedValue ----------------------------------------------------------------

QELMCachedValue make_cached_value(std::string value, std::optional<std::uint64_t> ttl_seconds) {
  return QELMCachedValue::create(std::move(value), ttl_seconds);
}
QELMCachedValue default_cached_value() { return QELMCachedValue::default_value(); }
// The clock parameters take their defaults.
void touch(QELMCachedValue& v) { v.touch(); }
// A pointer to a member function carries no default arguments, so binding the member itself would
// turn the clock into a parameter that Python has to pass.
bool is_expired(const QELMCachedValue& v) { return v.is_expired(); }

// ---- QELMCacheEvent -------------------------------------------------------------------

std::size_t clear_len(const QELMCacheEvent&) { return 0; }
// Together with clear_len this makes the event act like an empty tuple: the length is 0 and any
// index, 0 included, raises IndexError, which is also how Python's index-based iteration learns
// that it has reached the end.
py::PyResult<std::string> clear_item(const QELMCacheEvent&, std::uint64_t) {
  return py::raise(PyExc_IndexError, py::kTupleIndexOutOfRange);
}

}  // namespace

QELM_PY_SUBCLASS(QELMCacheEvent_Invalidate, qelm::QELMCacheEvent) {
  // Creating this type first obtains the base's type object, so a failure there ends in a panic
  // and not in an error of this class.
  c.base(py::cell_of<QELMCacheEvent>());
  c.constructor<&QELMCacheEvent::invalidate>({"key"});
  c.getter<&QELMCacheEvent::key>("key");
  // Python reads positional patterns through these names: matching Invalidate(k) binds k to the
  // attribute "key". A name here must therefore also be a getter.
  c.match_args({"key"});
}

QELM_PY_SUBCLASS(QELMCacheEvent_InvalidatePattern, qelm::QELMCacheEvent) {
  c.base(py::cell_of<QELMCacheEvent>());
  c.constructor<&QELMCacheEvent::invalidate_pattern>({"pattern"});
  c.getter<&QELMCacheEvent::pattern>("pattern");
  c.match_args({"pattern"});
}

QELM_PY_SUBCLASS(QELMCacheEvent_Clear, qelm::QELMCacheEvent) {
  c.base(py::cell_of<QELMCacheEvent>());
  c.constructor<&QELMCacheEvent::clear>({});
  c.match_args({});
  c.len<&clear_len>();
  c.getitem<&clear_item>("idx");
}

namespace {

// The Clear case leaves the switch for the final return, so the function returns a cell for
// whatever tag it meets, and the compiler can still warn about an enumerator without a case.
py::TypeCell& event_class(const QELMCacheEvent& e) {
  switch (e.tag()) {
    case QELMCacheEvent::Tag::Invalidate:
      return QELM_PY_CELL(QELMCacheEvent_Invalidate);
    case QELMCacheEvent::Tag::InvalidatePattern:
      return QELM_PY_CELL(QELMCacheEvent_InvalidatePattern);
    case QELMCacheEvent::Tag::Clear:
      break;
  }
  return QELM_PY_CELL(QELMCacheEvent_Clear);
}

// ---- QELMCachePolicy ------------------------------------------------------------------

PyObject* policy_ttl(const QELMCachePolicy& p) {
  // No ttl becomes None. A timedelta counts whole microseconds, so a finer part of nanos cannot
  // reach Python: 1500 ns has no exact counterpart.
  if (!p.ttl) return py::none();
  return py::timedelta_to_py(p.ttl->secs, p.ttl->nanos);
}

// ---- QELMCacheModule -------------------------------------------------------------------

// The fallback warning goes to Python's logging under the cache's log target
// (a Python program has no QELMLogger of ours at hand). A failing handler is
// reported to the unraisable hook: the module itself is built.
void log_warning(std::string_view target, const std::string& message) {
  // Each step runs only if the one before it succeeded, so the first failure stays the raised
  // error and is reported once at the end.
  py::PyRef logging = py::PyRef::steal(PyImport_ImportModule("logging"));
  py::PyRef logger = logging ? py::PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s#", target.data(),
                                                                    static_cast<Py_ssize_t>(target.size())))
                             : py::PyRef();
  // The message is passed as an argument to "%s" and not as the format itself, so a percent sign
  // in it is not taken for a placeholder. The "s#" form takes pointer and length, so no
  // terminating null is needed.
  py::PyRef done = logger ? py::PyRef::steal(PyObject_CallMethod(logger.get(), "warning", "ss#", "%s", message.data(),
                                                                 static_cast<Py_ssize_t>(message.size())))
                          : py::PyRef();
  if (!done) PyErr_WriteUnraisable(nullptr);
}

qelm::QELMCacheModule make_module(QELMCacheConfig config) {
  std::string warning;
  qelm::QELMCacheModuleOptions options;
  // The callback only stores the text, because it can run while the interpreter lock is released
  // and Python's logging must not be called then. A second warning would replace the first.
  options.warn = [&warning](std::string_view, const qelm::ErrorText& message) { warning.assign(message.view()); };
  std::optional<qelm::QELMCacheModule> module;
  // The optional lets the lambda construct the module in place, with or without the lock. It moves
  // config away, so backend_type has to be read before build runs.
  auto build = [&] { module.emplace(std::move(config), options); };
  // Redis and hybrid wait for their server (and its retries) without the lock.
  if (config.backend_type == QELMCacheBackendType::Memory)
    build();
  else
    py::allow_threads(build);
  // The lock is held again here on both paths, as log_warning requires.
  if (!warning.empty()) log_warning(qelm::kCacheLogTarget, warning);
  return std::move(*module);
}

// The manager made from Python takes no configuration and gets the Python memory backend; choosing
// a backend by configuration is left to QELMCacheModule.
qelm::QELMCacheManager make_manager() { return qelm::QELMCacheManager(qelm::pycache::python_memory_backend()); }

}  // namespace

// A timedelta as a policy duration: whole seconds and the nanoseconds below one.
namespace qelm::py {
// This specialisation has to stand before the ttl setter below, since a template must be
// specialised before its first implicit use.
template <>
struct FromPy<QELMCachePolicy::Duration> {
  static bool extract(PyObject* o, std::optional<QELMCachePolicy::Duration>& out) {
    // The result goes into a local first, so a failed conversion leaves out untouched. A timedelta
    // of 1.5 seconds gives secs 1 and nanos 500000000.
    QELMCachePolicy::Duration d;
    if (!extract_timedelta(o, d.secs, d.nanos)) return false;
    out.emplace(d);
    return true;
  }
};
}  // namespace qelm::py

QELM_PY_CLASS(QELMCacheModule, qelm::QELMCacheModule) {
  c.destroyed_without_lock();
  c.doc("Main cache module for QELM.");
  c.constructor<&make_module>({"config"});
  c.method<&qelm::QELMCacheModule::get_cache_manager_status>("get_cache_manager_status");
}

QELM_PY_CLASS(QELMCacheManager, qelm::QELMCacheManager) {
  c.destroyed_without_lock();
  c.doc("Cache manager that coordinates different cache backends with consistency support");
  c.constructor<&make_manager>({});
  qelm::pycache::define_manager_methods(c);
}

QELM_PY_CLASS(QELMCacheConfig, qelm::QELMCacheConfig) {
  const auto& docs = qelm::kCacheConfigFieldDocs;
  c.doc("Main cache configuration structure.");
  // The constructor takes no arguments: Python code starts from the defaults and then assigns the
  // fields it wants to change.
  c.constructor<&QELMCacheConfig::default_config>({});
  c.static_method<&QELMCacheConfig::default_config>("default_config");
  // Names and docs are paired with members by index alone. Reordering the table without these
  // lines would publish a member under another one's name, and the compiler would not notice.
  c.field<&QELMCacheConfig::enabled>(docs[0].name.data(), docs[0].doc);
  c.field<&QELMCacheConfig::default_ttl_secs>(docs[1].name.data(), docs[1].doc);
  c.field<&QELMCacheConfig::max_memory_mb>(docs[2].name.data(), docs[2].doc);
  c.field<&QELMCacheConfig::cleanup_interval_secs>(docs[3].name.data(), docs[3].doc);
  c.field<&QELMCacheConfig::backend_type>(docs[4].name.data(), docs[4].doc);
  c.field<&QELMCacheConfig::redis_url>(docs[5].name.data(), docs[5].doc);
  c.field<&QELMCacheConfig::redis_pool_size>(docs[6].name.data(), docs[6].doc);
}

QELM_PY_CLASS(QELMCacheBackendType, qelm::QELMCacheBackendType) {
  c.doc("Cache backend type enumeration.");
  c.enum_values({{"Memory", QELMCacheBackendType::Memory},
                 {"Redis", QELMCacheBackendType::Redis},
                 {"Hybrid", QELMCacheBackendType::Hybrid}});
}

QELM_PY_CLASS(QELMCachePolicy, qelm::QELMCachePolicy) {
  const auto& docs = qelm::kCachePolicyFieldDocs;
  c.doc("Cache policy for individual cache entries.");
  c.constructor<&QELMCachePolicy::default_policy>({});
  c.static_method<&QELMCachePolicy::default_policy>("default_policy");
  c.getter<&policy_ttl>(docs[0].name.data(), docs[0].doc);
  // The setter takes its name from the same table entry as the getter, which makes both one
  // attribute; the doc is given with the getter.
  c.setter<&py::set_member<&QELMCachePolicy::ttl>>(docs[0].name.data());
  c.field<&QELMCachePolicy::refresh_on_access>(docs[1].name.data(), docs[1].doc);
  c.field<&QELMCachePolicy::max_size>(docs[2].name.data(), docs[2].doc);
}

QELM_PY_CLASS(QELMCacheStats, qelm::QELMCacheStats) { qelm::pycache::define_stats(c); }

QELM_PY_CLASS(QELMCachedValue, qelm::QELMCachedValue) {
  c.doc("Cached value wrapper with TTL and LRU support.");
  // Plain names are required parameters, so ttl_seconds has to be passed even when no expiry is
  // wanted; leaving it out is a TypeError.
  c.constructor<&make_cached_value>({"value", "ttl_seconds"});
  c.method<&touch>("touch", {}, "Updates the last access time to now.");
  c.method<&is_expired>("is_expired", {}, "Whether the value has expired.");
  c.static_method<&default_cached_value>("default", {}, "An empty value without expiry.");
  c.field<&QELMCachedValue::value>("value", "The cached value as a string");
  c.field<&QELMCachedValue::expires_at>(
      "expires_at",
      "Optional expiration timestamp (UNIX epoch seconds)\nIf None, the value never expires based on TTL");
  c.field<&QELMCachedValue::last_accessed>(
      "last_accessed",
      "Optional last access timestamp (UNIX epoch seconds)\nUsed for LRU-based cache eviction policies");
}

QELM_PY_CLASS(QELMCacheEvent, qelm::QELMCacheEvent) {
  c.doc(
      "QELM Cache Manager\n\n"
      "The cache manager over a memory, Redis or hybrid backend, with JSON-encoded values and\n"
      "invalidation events.\n\n"
      "Cache event type for maintaining cache consistency across instances");
  // Python refuses to derive from a type without the base-type flag, so the three variant classes
  // could not be created without this. No constructor is declared here, so events are made through
  // the variants.
  c.subclassable();
  c.variant("Invalidate", QELM_PY_CELL(QELMCacheEvent_Invalidate));
  c.variant("InvalidatePattern", QELM_PY_CELL(QELMCacheEvent_InvalidatePattern));
  c.variant("Clear", QELM_PY_CELL(QELMCacheEvent_Clear));
  // An event with the tag InvalidatePattern thus appears in Python as the InvalidatePattern class,
  // with its pattern getter, and not as the bare base.
  c.variant_selector<&event_class>();
}
