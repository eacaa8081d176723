#pragma once
// Class descriptions and the one lazily created type object per class.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "python/bind/object.hpp"

namespace qelm::py {

class TypeCell;

// One parameter of a method or constructor: its name and, for an optional
// parameter, its default. py::arg("n", 5) gives the default as a value: an
// omitted argument is that value, converted like a given one, and the
// signature shows its Python text ("n=5"; texts in double quotes, None, True,
// False). A plain "name" is required.
//
// An Arg refers to its texts: they must live until the declaring call returns
// (the class's description copies them).
struct Arg {
  enum class Kind : unsigned char { item, none, boolean, signed_int, unsigned_int, floating, text };

  // "name": a required parameter
  constexpr Arg(const char* item) : name(item) {}  // NOLINT(google-explicit-constructor): the list items
  constexpr Arg(const char* name, Kind kind) : name(name), kind(kind) {}

  const char* name;
  Kind kind = Kind::item;
  bool boolean = false;
  long long signed_int = 0;
  unsigned long long unsigned_int = 0;
  double floating = 0;
  std::string_view text;  // a text default
};

// An optional parameter whose default is `value`: bool, an integer, a
// floating-point number, a text, or std::nullopt (None).
template <class V>
Arg arg(const char* name, const V& value) {
  using D = std::decay_t<V>;
  Arg a(name, Arg::Kind::none);
  if constexpr (std::is_same_v<D, std::nullopt_t>) {
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::boolean;
    a.boolean = value;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::signed_int;
    a.signed_int = value;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::unsigned_int;
    a.unsigned_int = value;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::floating;
    a.floating = static_cast<double>(value);
  } else {
    static_assert(std::is_convertible_v<const V&, std::string_view>, "a default is None, bool, a number or a text");
    a.kind = Arg::Kind::text;
    a.text = std::string_view(value);
  }
  return a;
}

// The parameter list of one method or constructor.
struct ArgSpec {
  std::string full_name;            // "QELMLogger.info()"
  std::vector<std::string> names;   // parameter names in order
  std::vector<PyObject*> interned;  // the names as interned str, kept for the process
  std::vector<PyObject*> defaults;  // per parameter: its default value (kept for the process), or null
  std::size_t required = 0;         // leading parameters that must be given
  std::string signature;            // "(target, message, level=\"info\")" as Python shows it

  // Required parameters come first.
  ArgSpec(std::string class_name, std::string func_name, std::span<const Arg> params);
  ArgSpec(std::string class_name, std::string func_name, std::span<const char* const> params);
};

// Matches a vectorcall (positional vector + keyword names) or a tuple/dict
// call against `spec`, filling `slots` (one per parameter, null when not
// given). False with TypeError raised on a mismatch.
bool parse_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
bool parse_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

enum class Placement {
  registered,  // has a place in a module's registration order
  nowhere,     // variant subclasses and types met only as values
};

using ClassAttrValue = std::function<PyObject*(PyTypeObject* owner)>;

// Everything a type is built from; filled once by the class's declaration
// and kept for the process (the interpreter keeps pointers into it).
struct ClassDef {
  TypeCell* cell = nullptr;
  std::string name;
  std::string doc_body;
  bool has_constructor = false;
  std::string constructor_signature;  // "(a, b=1)"
  bool subclassable = false;
  TypeCell* base = nullptr;
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;

  std::map<int, void*> slots;  // a later slot of one id replaces the earlier one
  std::deque<PyMethodDef> methods;
  std::deque<std::pair<std::string, PyGetSetDef>> getsets;  // in declaration order
  std::vector<std::pair<std::string, ClassAttrValue>> class_attrs;
  std::deque<ArgSpec> arg_specs;
  std::deque<std::string> texts;  // names and docs the tables point into

  // Simple enumerations: member names by value, for the generated __repr__.
  std::vector<std::pair<std::string, long long>> enum_members;
  bool generated_compare = false;
  bool own_compare = false;
  hashfunc enum_hash = nullptr;  // with the generated comparison only
  // Data-carrying enumerations: the variant class of a value.
  PyTypeObject* (*variant_of)(const void* value) = nullptr;

  // The closed tables handed to the interpreter (kept as long as the type).
  std::vector<PyMethodDef> method_table;
  std::vector<PyGetSetDef> getset_table;

  const char* keep(std::string s) { return texts.emplace_back(std::move(s)).c_str(); }

  // The builder's work that does not depend on the body's types.
  const ArgSpec& add_spec(const char* func, std::span<const Arg> params, std::size_t body_params);
  void check_arity(const char* func, std::size_t body, std::size_t declared) const;
  void add_method(const char* func, PyCFunction f, int flags, const ArgSpec* spec, bool instance, std::string_view doc);
  PyGetSetDef& property(const char* attr, std::string_view doc);
  [[noreturn]] void bound_too_often() const;
};

// The per-class cell: absent, created (type exists, class attributes not yet
// set) or ready. Cells register themselves by key at load time.
class TypeCell {
 public:
  TypeCell(const char* key, const char* name, Placement placement, void (*define)(ClassDef&));
  TypeCell(const TypeCell&) = delete;
  TypeCell& operator=(const TypeCell&) = delete;

  const char* key() const { return key_; }
  const char* name() const { return name_; }
  Placement placement() const { return placement_; }

  // The ready type object (borrowed; the cell owns it), or null with the
  // RuntimeError "An error occurred while initializing class X" raised.
  PyTypeObject* get_or_error() {
    PyTypeObject* t = ready_.load(std::memory_order_acquire);
    return t ? t : acquire();
  }
  // As above for users that cannot pass an error on: the error goes to the
  // unraisable hook and the call panics with "failed to create type object for `X`".
  PyTypeObject* get() {
    PyTypeObject* t = ready_.load(std::memory_order_acquire);
    return t ? t : acquire_or_panic();
  }
  // The description (after the first creation attempt).
  const ClassDef* def() const { return def_; }

 private:
  PyTypeObject* acquire();
  PyTypeObject* acquire_or_panic();
  PyTypeObject* create();

  const char* key_;
  const char* name_;
  Placement placement_;
  void (*define_)(ClassDef&);
  ClassDef* def_ = nullptr;
  std::atomic<PyTypeObject*> created_{nullptr};
  std::atomic<PyTypeObject*> ready_{nullptr};
  std::mutex initialising_mu_;
  std::vector<std::thread::id> initialising_;
};

// Every cell of this library, by key.
const std::map<std::string_view, TypeCell*>& registered_cells();
// Keys declared more than once (a build fault).
const std::vector<std::string>& duplicate_cell_keys();

// Reports a type-object failure (error raised) to the unraisable hook and
// panics with "failed to create type object for `{name}`".
[[noreturn]] void panic_on_type_object_error(const char* name);

// Builds a heap type from its description; null with the error raised.
PyTypeObject* build_heap_type(ClassDef& def, PyTypeObject* base);

}  // namespace qelm::py
