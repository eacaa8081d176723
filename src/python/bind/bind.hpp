#pragma once
// The Python binding layer: include this header from a glue file
// (src/python/<subsystem>.cpp) to declare that subsystem's Python classes.
// This comment is the guide; new glue copies the worked example below.
//
// How a class comes to Python
// ---------------------------
// A glue file declares each class with QELM_PY_CLASS(PythonName, CppType) at
// global scope, followed by a body that describes the class through the
// builder `c`. The body runs once, when the type object is first needed
// (module import, or first use for classes that no module registers). The
// module's registration order (src/python/extension_module.cpp) lists every
// Python name of the catalogue: a class whose declaration is linked in is
// registered in its place(s), the others are skipped. Nothing else needs to
// be edited: the glue files are picked up by the build, and every class
// registers itself.
//
// Bind the subsystem's own functions: write a body function only where the
// Python method does more than call one C++ function (a different error, an
// argument the C++ side takes in another form). A member function of the
// class's value, a static member function, a data member and a constructor
// are bound directly (see "bodies the layer writes").
//
// Declarations
//   QELM_PY_CLASS(Name, CppType)            a class registered in the module order (key = Name)
//   QELM_PY_VALUE_CLASS(Key, "Name", CppType) a class in no module; Key is unique (e.g.
//                                            EndpointCheckResult for the second "QELMHealthCheckResult")
//   QELM_PY_SUBCLASS(Name, CppType)         a variant class of a data-carrying enumeration
//                                            (no module; holds the parent's value type)
//   QELM_PY_DECLARE(CppType)                at the top of any other file that takes or returns
//                                            CppType as a Python object (write it before use)
//   QELM_PY_CELL(Name)                      the TypeCell of a declared class (e.g. for c.variant)
//
// The builder (class.hpp, ClassBuilder<T, Tag>)
//   c.doc("body")                           doc text; with a constructor the layer writes the
//                                            "Name(params)\n--\n\n" signature header itself
//   c.subclassable()                        classes are final unless this is said
//   c.constructor<&fn>({"a", py::arg("b", 5)})
//                                            __new__; fn(args...) returns T / QELMResult<T> /
//                                            PyResult<T>. py::arg("b", 5): optional with the
//                                            default value 5 (bool, integer, float, text or
//                                            std::nullopt for None): an omitted argument is that
//                                            value, and the signature shows "b=5"
//   c.method<&fn>("name", {"x", "y"}, "doc") instance method; fn is a member function of T, or
//                                            a free function whose first parameter is the receiver:
//                                            `const T&` (shared borrow), `T&` (exclusive borrow),
//                                            `T` (a copy, for enumerations) or PyObject* (no borrow).
//                                            No params: METH_NOARGS.
//   c.method<&fn>("name", {"x"}, py::error_prefix("Failed to x: "), "doc")
//                                            a QELMError that fn returns raises RuntimeError
//                                            "Failed to x: " + the error's text (also for
//                                            c.static_method and, as second argument, c.constructor)
//   c.static_method<&fn>("name", {"x"}, "doc")
//   c.field<&T::m>("name", "doc")           read-write plain field (copy on read, convert then
//   c.readonly_field<&T::m>("name", "doc")  borrow exclusively on write, deletion refused)
//   c.getter<&fn>("name", "doc") / c.setter<&fn>("name")  computed properties: fn(const T&) or a
//                                            member function, fn(T&, V); c.getter<&T::m> reads a
//                                            data member; a later getter replaces an earlier one
//   c.member_getter<&T::m>("get_m", "doc")  a method returning a copy of a data member, and one
//   c.member_setter<&T::m>("set_m", "m", "doc")  replacing it (parameter "m")
//   c.str<&fn>() c.repr<&fn>() c.int_<&fn>() c.len<&fn>() c.getitem<&fn>("idx")
//                                            slots; fn takes `const T&` (plus the key for
//                                            getitem; getitem also makes the object iterable)
//   c.richcompare<&raw_fn>()                PyObject* raw_fn(PyObject*, PyObject*, int)
//   c.enum_values({{"A", E::A}, ...})       simple enumeration: instances as class attributes,
//                                            generated __int__, "Class.A" __repr__, == and hash
//                                            by value (a class's own richcompare replaces the
//                                            value comparison and drops the hash)
//   c.variant("Io", QELM_PY_CELL(X_Io))     data-carrying enumeration: class attribute = variant
//   c.variant_selector<&pick>()             TypeCell& pick(const T&): the class of a value
//   c.base(cell) c.match_args({"a", "b"})   in a variant class
//   c.class_attr("name", fn)                any other class attribute
// One body function may be bound twice in one class (e.g. a constructor that
// is also the static method "default", or one method under two names): each
// binding has its own parameter names and error prefix.
//
// Holders: a class whose value is a std::shared_ptr<X> or std::unique_ptr<X>
// (a handle shared with C++, e.g. metrics and managers) binds the methods and
// data members of X directly (c.method<&X::record>, c.member_getter<&X::m>);
// the call borrows the holder shared and acts on the held X.
//
// Bodies the layer writes (class.hpp)
//   &py::construct<T, A...>                 T(args...) (or T{args...}): c.constructor<&py::construct<T>>({})
//   &py::construct_shared<X, A...>, &py::construct_unique<X, A...>  the same for a holder class
//   &py::get_member<&T::m>, &py::set_member<&T::m>  a data member's copy and its replacement
// An overloaded member is named with a cast:
//   constexpr auto kSet = static_cast<void (Config::*)(std::string_view, std::string_view)>(&Config::set);
//
// Parameter and result types (convert.hpp): bool, integers (narrow unsigned
// ones range-checked), float/double, std::string / std::string_view (str only),
// std::filesystem::path (every path parameter: a str, NUL refused with
// ValueError "embedded null byte"; a returned path is a str, bytes that are
// not UTF-8 replaced), std::vector<T> (any sequence but str),
// std::vector<std::uint8_t> (bytes), std::set / std::unordered_set, std::map /
// std::unordered_map, std::optional<T> (None), std::chrono::duration
// (datetime.timedelta), bound classes (by value: a copy; `const U&`: a shared
// borrow for the call), PyObject* (borrowed), PyRef (owned). A body returns a
// value, void, QELMResult<T> (an error raises RuntimeError with its message,
// after the binding's error prefix), PyResult<T> (return py::raise(PyExc_ValueError,
// "...") for another exception) or a new PyObject*. Throwing (or py::panic)
// is an internal fault: it raises PanicException (std::bad_alloc MemoryError).
//
// Helpers for bodies: py::checked(result, "prefix: ") (a QELMResult as a
// PyResult, RuntimeError "prefix: " + text on error); py::raise_prefixed(type,
// prefix, error); py::extract_timedelta / py::timedelta_to_py (seconds and
// nanoseconds); py::json_to_py (json.hpp: a JSON value as plain Python data).
// The layer's exact texts are in texts.hpp. Glue uses nothing from py::detail.
//
// The order of checks is the layer's: argument list, receiver, each argument
// in order (a TypeError is relabelled "argument 'x': ..."), then the body.
//
// Waiting: a body that waits releases the interpreter lock (wait.hpp):
//   return py::block_on(manager.get(key));          // awaitable<QELMResult<T>>
//   py::allow_threads([&] { return blocking_call(); });
// and code on threads of its own takes it with py::with_gil(fn).
//
// Worked example (a glue file src/python/example.cpp):
//
//   #include "python/bind/bind.hpp"
//   #include "example/counter.hpp"  // struct Counter { std::string name; std::uint64_t hits = 0;
//                                   //   void hit(std::uint64_t n); QELMResult<std::uint64_t> reset();
//                                   //   static Counter named(std::string name, std::uint64_t start); };
//                                   // enum class Mode { Fast, Safe };
//   QELM_PY_DECLARE(qelm::QELMLogConfig)  // a class of another glue file used below
//
//   namespace {
//   namespace py = qelm::py;
//   constexpr std::string_view kResetFailed = "Failed to reset: ";
//   // A body only where the method does more than one call.
//   void configure(const qelm::Counter& self, qelm::QELMLogConfig config);  // a copy of the argument
//   }  // namespace
//
//   QELM_PY_CLASS(QELMMode, qelm::Mode) {
//     c.doc("Counting mode.");
//     c.enum_values({{"Fast", qelm::Mode::Fast}, {"Safe", qelm::Mode::Safe}});
//   }
//
//   QELM_PY_CLASS(QELMCounter, qelm::Counter) {
//     using T = qelm::Counter;
//     c.doc("A named counter.");                                       // __doc__ "A named counter."
//     c.constructor<&T::named>({"name", py::arg("start", 0)});        // __text_signature__ "(name, start=0)"
//     c.method<&T::hit>("hit", {"n"}, "Counts n hits.");              // "hit($self, n)\n--\n\nCounts n hits."
//     c.method<&T::reset>("reset", {}, py::error_prefix(kResetFailed));  // METH_NOARGS
//     c.method<&configure>("configure", {"config"});
//     c.field<&T::hits>("hits", "Hits so far");
//     c.readonly_field<&T::name>("name");
//     c.member_getter<&T::name>("get_name");
//   }
//
// From Python: QELMCounter("a").hit("x") raises TypeError "argument 'n': 'str'
// object cannot be interpreted as an integer"; QELMCounter() raises
// "QELMCounter.__new__() missing 1 required positional argument: 'name'".
// Add the names to the registration order in src/python/extension_module.cpp
// only if they are not there already (the catalogue's names all are), and the
// catalogue test (tests/python/test_catalogue.py) checks the class against
// the catalogue.

#include "python/bind/class.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/object.hpp"
#include "python/bind/py_module.hpp"
#include "python/bind/types.hpp"

#define QELM_PY_CELL(Name) qelm_py_cell_##Name

#define QELM_PY_DECLARE(CppType)      \
  namespace qelm::py {                \
  TypeCell& bound_cell(Tag<CppType>); \
  }

#define QELM_PY_CELL_DEFINE_(Key, PyName, CppType, Place)                                    \
  struct qelm_py_tag_##Key {};                                                               \
  static void qelm_py_define_##Key(::qelm::py::ClassBuilder<CppType, qelm_py_tag_##Key>& c); \
  ::qelm::py::TypeCell QELM_PY_CELL(Key){                                                    \
      #Key, PyName, Place, &::qelm::py::define_class<CppType, qelm_py_tag_##Key, &qelm_py_define_##Key>};

#define QELM_PY_BOUND_DEFINE_(Key, PyName, CppType, Place)                                           \
  QELM_PY_DECLARE(CppType)                                                                           \
  QELM_PY_CELL_DEFINE_(Key, PyName, CppType, Place)                                                  \
  ::qelm::py::TypeCell& qelm::py::bound_cell(::qelm::py::Tag<CppType>) { return QELM_PY_CELL(Key); } \
  static void qelm_py_define_##Key([[maybe_unused]] ::qelm::py::ClassBuilder<CppType, qelm_py_tag_##Key>& c)

#define QELM_PY_CLASS(Name, CppType) QELM_PY_BOUND_DEFINE_(Name, #Name, CppType, ::qelm::py::Placement::registered)

#define QELM_PY_VALUE_CLASS(Key, PyName, CppType) \
  QELM_PY_BOUND_DEFINE_(Key, PyName, CppType, ::qelm::py::Placement::nowhere)

#define QELM_PY_SUBCLASS(Name, CppType)                                      \
  QELM_PY_CELL_DEFINE_(Name, #Name, CppType, ::qelm::py::Placement::nowhere) \
  static void qelm_py_define_##Name([[maybe_unused]] ::qelm::py::ClassBuilder<CppType, qelm_py_tag_##Name>& c)
