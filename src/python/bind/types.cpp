// Lazy type objects and heap type creation.

#include <algorithm>

#include "python/bind/class.hpp"

namespace qelm::py {
namespace {

// Creates a class's Python type object on first demand and builds it from a ClassDef. Cells
// register themselves while static objects are constructed, so the registry containers are
// function-local statics that exist as soon as the first cell needs them. A first request runs
// create(), which fills the description and passes it to build_heap_type; acquire() then computes
// the class attributes, sets them and publishes the type in ready_. Until then only created_ is
// set, and a nested request from the initialising thread gets that unfinished type. The ClassDef
// builders copy their texts, because the interpreter's tables point into them.
std::map<std::string_view, TypeCell*>& cells() {
  static std::map<std::string_view, TypeCell*> m;
  return m;
}
std::vector<std::string>& duplicates() {
  static std::vector<std::string> v;
  return v;
}

// RuntimeError(text) whose __cause__ is `cause` (stolen).
PyObject* runtime_error_with_cause(const std::string& text, PyObject* cause) {
  PyObject* message = text_to_py(text);
  if (!message) api_failure();
  PyObject* e = PyObject_CallOneArg(PyExc_RuntimeError, message);
  Py_DECREF(message);
  if (!e) api_failure();
  PyException_SetCause(e, cause);
  return e;
}

}  // namespace

TypeCell::TypeCell(const char* key, const char* name, Placement placement, void (*define)(ClassDef&))
    : key_(key), name_(name), placement_(placement), define_(define) {
  // Two declarations under one key are a build fault; the module import reports it.
  if (!cells().emplace(key_, this).second) duplicates().emplace_back(key_);
}

const std::map<std::string_view, TypeCell*>& registered_cells() { return cells(); }
const std::vector<std::string>& duplicate_cell_keys() { return duplicates(); }

PyTypeObject* TypeCell::create() {
  // A failed build leaves def_ set, so a later attempt reuses the description instead of running
  // define_ again.
  if (!def_) {
    auto* d = new ClassDef;
    d->cell = this;
    d->name = name_;
    define_(*d);
    def_ = d;
  }
  PyTypeObject* base = def_->base ? def_->base->get() : &PyBaseObject_Type;
  return build_heap_type(*def_, base);
}

PyTypeObject* TypeCell::acquire() {
  auto fail = [this](PyObject* cause) -> PyTypeObject* {
    PyErr_SetRaisedException(runtime_error_with_cause(std::string(kInitializingClass) + name_, cause));
    return nullptr;
  };
  PyTypeObject* t = created_.load(std::memory_order_acquire);
  if (!t) {
    PyTypeObject* fresh = create();
    if (!fresh) return fail(fetch_error());
    // Another thread may have stored its type meanwhile; the failed exchange then writes that
    // pointer into expected, and the surplus type is dropped.
    PyTypeObject* expected = nullptr;
    if (created_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      t = fresh;
    } else {
      Py_DECREF(fresh);
      t = expected;
    }
  }
  if (PyTypeObject* r = ready_.load(std::memory_order_acquire)) return r;

  const auto self = std::this_thread::get_id();
  {
    // Computing an attribute may ask for this same class again, for instance to make an instance
    // of it; returning the created type stops endless recursion. The mutex guards only the list
    // and is not held during the computation, since a nested call locks it again.
    std::lock_guard lock(initialising_mu_);
    if (std::find(initialising_.begin(), initialising_.end(), self) != initialising_.end()) return t;  // nested request
    initialising_.push_back(self);
  }
  // Early exits must call this: an id left behind would make the thread's next request look nested
  // and return a type without its attributes.
  auto leave = [&] {
    std::lock_guard lock(initialising_mu_);
    initialising_.erase(std::remove(initialising_.begin(), initialising_.end(), self), initialising_.end());
  };

  // All values are computed before the first is set, so a failing computation leaves no
  // half-filled type behind.
  std::vector<std::pair<const std::string*, PyRef>> values;
  values.reserve(def_->class_attrs.size());
  for (const auto& [attr, value_of_attr] : def_->class_attrs) {
    PyObject* v;
    try {
      v = value_of_attr(t);
    } catch (...) {
      leave();
      throw;
    }
    if (!v) {
      PyObject* cause = fetch_error();
      values.clear();
      leave();
      // The causes form a chain: for attribute A of class X, the error about class X is caused by
      // the one about X.A, which is caused by the original exception.
      return fail(runtime_error_with_cause(
          std::string(kInitializingAttrOpen) + name_ + "." + attr + std::string(kInitializingAttrClose), cause));
    }
    values.emplace_back(&attr, PyRef::steal(v));
  }
  // Another thread may have finished while the values were computed; its attributes stand and
  // these are dropped.
  if (PyTypeObject* r = ready_.load(std::memory_order_acquire)) {
    values.clear();
    leave();
    return r;
  }
  for (auto& [attr, v] : values) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), attr->c_str(), v.get()) < 0) {
      PyObject* cause = fetch_error();
      values.clear();
      leave();
      return fail(runtime_error_with_cause(
          std::string(kInitializingAttrOpen) + name_ + ".__dict__" + std::string(kInitializingAttrClose), cause));
    }
  }
  {
    std::lock_guard lock(initialising_mu_);
    // Other threads' ids go too; their later leave() then finds nothing to erase.
    initialising_.clear();
  }
  PyTypeObject* expected = nullptr;
  // A failed exchange needs no handling: created_ is not replaced once set, so ready_ can only
  // hold this same t.
  ready_.compare_exchange_strong(expected, t, std::memory_order_acq_rel);
  return t;
}

PyTypeObject* TypeCell::acquire_or_panic() {
  PyTypeObject* t = acquire();
  if (!t) panic_on_type_object_error(name_);
  return t;
}

void panic_on_type_object_error(const char* name) {
  PyErr_WriteUnraisable(nullptr);
  panic(std::string(kTypeObjectFailedOpen) + name + std::string(kTypeObjectFailedClose));
}

PyTypeObject* build_heap_type(ClassDef& d, PyTypeObject* base) {
  std::vector<PyType_Slot> slots;
  // Python splits such a doc at the "--" line: a leading "X(a, b=1)" becomes __text_signature__
  // and the rest __doc__.
  const std::string doc = d.has_constructor ? d.name + d.constructor_signature + "\n--\n\n" + d.doc_body : d.doc_body;
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(d.keep(doc))});
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  if (d.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (!d.has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  for (const auto& [id, fn] : d.slots) slots.push_back({id, fn});
  // Without sq_item the type fails PySequence_Check, and iter() cannot fall back on the indexes 0,
  // 1, 2 and so on.
  if (d.slots.contains(Py_mp_subscript) && !d.slots.contains(Py_sq_item))
    slots.push_back({Py_sq_item, reinterpret_cast<void*>(&sq_item_via_subscript)});
  // Python makes a type that defines comparison but no hash unhashable, so the generated
  // comparison brings its hash along.
  if (d.generated_compare && !d.own_compare && d.enum_hash)
    slots.push_back({Py_tp_hash, reinterpret_cast<void*>(d.enum_hash)});

  d.method_table.assign(d.methods.begin(), d.methods.end());
  if (!d.method_table.empty()) {
    d.method_table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, d.method_table.data()});
  }
  // A repeated build starts from an empty table; otherwise the new entries would land behind the
  // old terminator.
  d.getset_table.clear();
  for (const auto& [name, g] : d.getsets) d.getset_table.push_back(g);
  if (!d.getset_table.empty()) {
    d.getset_table.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, d.getset_table.data()});
  }
  slots.push_back({Py_tp_base, base});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(d.dealloc)});
  slots.push_back({0, nullptr});

  // The part before the last dot becomes __module__, the part after it __name__.
  const char* qualified = d.keep("builtins." + d.name);
  PyType_Spec spec{qualified, static_cast<int>(d.basicsize), 0, static_cast<unsigned int>(flags), slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoExceptionSet.data());
  return reinterpret_cast<PyTypeObject*>(t);
}

PyObject* sq_item_via_subscript(PyObject* self, Py_ssize_t i) {
  PyObject* key = PyLong_FromSsize_t(i);
  if (!key) return nullptr;
  PyObject* r = Py_TYPE(self)->tp_as_mapping->mp_subscript(self, key);
  Py_DECREF(key);
  return r;
}

// Where two members share a number, the one listed first gives the name. A number without a member
// is shown itself, as in "X.7".
PyObject* enum_repr(const ClassDef& def, long long number) {
  for (const auto& [member, n] : def.enum_members) {
    if (n == number) return to_py(def.name + "." + member);
  }
  return to_py(def.name + "." + std::to_string(number));
}

// The returned reference survives later additions, because a deque does not move its elements when
// it grows at the end.
const ArgSpec& ClassDef::add_spec(const char* func, std::span<const Arg> params, std::size_t body_params) {
  const ArgSpec& spec = arg_specs.emplace_back(name, func, params);
  if (spec.names.size() != body_params)
    panic(name + "." + func + ": " + std::to_string(spec.names.size()) + " parameter names for " +
          std::to_string(body_params) + " body parameters");
  return spec;
}

void ClassDef::check_arity(const char* func, std::size_t body, std::size_t declared) const {
  if (body != declared)
    panic(name + "." + func + ": " + std::to_string(declared) + " parameter names for " + std::to_string(body) +
          " body parameters");
}

void ClassDef::add_method(const char* func, PyCFunction f, int flags, const ArgSpec* spec, bool instance,
                          std::string_view doc) {
  methods.push_back(PyMethodDef{keep(func), f, flags, keep(detail::method_doc(func, spec, instance, doc))});
}

PyGetSetDef& ClassDef::property(const char* attr, std::string_view doc) {
  // A getter and a setter declared separately under one name share one entry; the doc of the first
  // call stays.
  for (auto& [existing, def] : getsets) {
    if (existing == attr) return def;
  }
  // The entry points at its own key's characters, which a vector could move when growing; the
  // deque keeps them in place.
  auto& [key, def] = getsets.emplace_back(attr, PyGetSetDef{});
  def.name = key.c_str();
  def.doc = doc.empty() ? nullptr : keep(std::string(doc));
  return def;
}

void ClassDef::bound_too_often() const { panic(name + ": one body function bound more than twice in one class"); }

namespace detail {

std::string method_doc(const char* name, const ArgSpec* spec, bool instance, std::string_view body) {
  std::string doc = name;
  if (instance) {
    doc += "($self";
    // A size above 2 means more than "()": "(key)" loses its opening bracket and becomes "($self,
    // key)".
    if (spec && spec->signature.size() > 2)
      doc += ", " + spec->signature.substr(1);
    else
      doc += ")";
  } else {
    doc += spec ? spec->signature : "()";
  }
  doc += "\n--\n\n";
  doc.append(body);
  return doc;
}

}  // namespace detail
}  // namespace qelm::py
