#pragma once
// Entry points generated from body functions, and the per-class builder.

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <type_traits>

#include "python/bind/convert.hpp"

namespace qelm::py {

// ---- body signatures -------------------------------------------------------------

template <class... A>
struct TypeList {};

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = TypeList<A...>;
  static constexpr bool member = false;
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)> {
  using Ret = R;
  using Self = C&;
  using Args = TypeList<A...>;
  static constexpr bool member = true;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Self = const C&;
  using Args = TypeList<A...>;
  static constexpr bool member = true;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (C::*)(A...) const> {};
// An lvalue-qualified member (one of a `const&` / `&&` overload pair, named
// through a typed pointer): called on the borrowed receiver.
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const&> : FnTraits<R (C::*)(A...) const> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)&> : FnTraits<R (C::*)(A...)> {};

// Receiver and parameters of a body used as an instance method: a member
// function's class, or a free function's first parameter.
template <auto Fn, bool Member = FnTraits<decltype(Fn)>::member>
struct MethodShape;
template <auto Fn>
struct MethodShape<Fn, true> {
  using Self = typename FnTraits<decltype(Fn)>::Self;
  using Params = typename FnTraits<decltype(Fn)>::Args;
};
template <class First, class... Rest>
struct SplitFirst {
  using Head = First;
  using Tail = TypeList<Rest...>;
};
template <class L>
struct SplitList;
template <class... A>
struct SplitList<TypeList<A...>> : SplitFirst<A...> {};
template <auto Fn>
struct MethodShape<Fn, false> {
  using Self = typename SplitList<typename FnTraits<decltype(Fn)>::Args>::Head;
  using Params = typename SplitList<typename FnTraits<decltype(Fn)>::Args>::Tail;
};

template <class L>
struct ListSize;
template <class... A>
struct ListSize<TypeList<A...>> : std::integral_constant<std::size_t, sizeof...(A)> {};

// ---- per-binding data ------------------------------------------------------------

// What an entry needs beyond the interpreter's arguments; set when the class
// is defined.
struct EntryInfo {
  const ArgSpec* spec = nullptr;
  TypeCell* owner = nullptr;
  std::string_view error_prefix;  // before the text of an error the body returns
};
// One per binding: Tag is unique per class, and K tells apart two bindings of
// one body in one class (e.g. a constructor that is also a static method).
template <class Tag, auto Fn, int K>
struct EntryData {
  static inline EntryInfo info;
};

// A prefix for the RuntimeError text of a QELMError that a body returns:
// c.method<&Fs::remove_file>("remove_file", {"path"}, py::error_prefix("Failed to remove file: ")).
// The text is kept by reference: a literal or a constant.
struct ErrorPrefix {
  std::string_view text;
};
constexpr ErrorPrefix error_prefix(std::string_view text) { return {text}; }

// ---- parameters ------------------------------------------------------------------------

// One argument converted to the body's parameter type P.
template <class P>
struct Param {
  using V = std::remove_cvref_t<P>;
  static_assert(Extractable<V>,
                "no conversion from Python for this parameter type (declare bound classes with QELM_PY_DECLARE)");
  std::optional<V> v;
  bool extract(PyObject* o) { return FromPy<V>::extract(o, v); }
  decltype(auto) get() {
    if constexpr (std::is_lvalue_reference_v<P>)
      return static_cast<P>(*v);
    else
      return std::move(*v);
  }
};
// A read-only span: the items converted into a vector that the call keeps.
template <class T>
struct Param<std::span<const T>> {
  std::optional<std::vector<T>> v;
  bool extract(PyObject* o) { return FromPy<std::vector<T>>::extract(o, v); }
  std::span<const T> get() { return *v; }
};

// An object of a class taken by reference: its instance check and its borrow
// for the call (shared, or exclusive for a `T&`).
template <class U, bool Exclusive>
struct Borrowed {
  BorrowGuard<Exclusive> guard;
  U* p = nullptr;
  bool take(PyObject* o, TypeCell& cell) {
    if (!is_instance(o, cell.get())) return (raise_cast_error(o, cell.name()), false);
    if (!guard.acquire(o)) return false;
    p = value_of<U>(o);
    return true;
  }
};
template <Bound U>
struct Param<const U&> : Borrowed<U, false> {
  bool extract(PyObject* o) { return this->take(o, cell_of<U>()); }
  const U& get() { return *this->p; }
};
template <Bound U>
struct Param<U&> : Borrowed<U, true> {
  bool extract(PyObject* o) { return this->take(o, cell_of<U>()); }
  U& get() { return *this->p; }
};

// A class value that holds the object its methods act on.
template <class T>
struct HolderTraits {
  static constexpr bool holder = false;
};
template <class C>
struct HolderTraits<std::shared_ptr<C>> {
  static constexpr bool holder = true;
};
template <class C, class D>
struct HolderTraits<std::unique_ptr<C, D>> {
  static constexpr bool holder = true;
};

// The receiver of a method of a class whose value is a T: `const U&` (shared
// borrow) or `U&` (exclusive) for U = T or a base of T; for a holder T
// (std::shared_ptr, std::unique_ptr), a reference to the held object, under
// a shared borrow of the holder (the held object is shared state of its
// own); a copy of a T (for small values such as enumerations); or the raw
// object.
template <class U, class T>
concept ValueOrBase = std::is_same_v<U, T> || std::is_base_of_v<U, T>;
template <class S, class T>
struct Receiver;
template <class U, class T>
requires ValueOrBase<U, T>
struct Receiver<const U&, T> : Borrowed<T, false> {
  bool extract(PyObject* self, TypeCell& owner) { return this->take(self, owner); }
  const U& get() { return *this->p; }
};
template <class U, class T>
requires(ValueOrBase<U, T> && !std::is_const_v<U>) struct Receiver<U&, T> : Borrowed<T, true> {
  bool extract(PyObject* self, TypeCell& owner) { return this->take(self, owner); }
  U& get() { return *this->p; }
};
template <class S, class T>
requires(HolderTraits<T>::holder&& std::is_lvalue_reference_v<S> &&
         !ValueOrBase<std::remove_cvref_t<S>, T>) struct Receiver<S, T> : Borrowed<T, false> {
  bool extract(PyObject* self, TypeCell& owner) {
    if (!this->take(self, owner)) return false;
    if (!*this->p) panic(std::string(kEmptyHolder));
    return true;
  }
  S get() { return **this->p; }
};
template <class T>
requires(!std::is_pointer_v<T>) struct Receiver<T, T> : Borrowed<T, false> {  // a copy, for small values
  bool extract(PyObject* self, TypeCell& owner) { return this->take(self, owner); }
  T get() { return *this->p; }
};
template <class T>
struct Receiver<PyObject*, T> {
  PyObject* p = nullptr;
  bool extract(PyObject* self, TypeCell& owner) {
    if (!is_instance(self, owner.get())) return (raise_cast_error(self, owner.name()), false);
    p = self;
    return true;
  }
  PyObject* get() { return p; }
};

template <class L>
struct ParamTuple;
template <class A>
void check_default(const ArgSpec& spec, std::size_t i);
template <class... A>
struct ParamTuple<TypeList<A...>> {
  using type = std::tuple<Param<A>...>;
  static constexpr std::size_t count = sizeof...(A);
  static void check_defaults(const ArgSpec& spec) {
    [[maybe_unused]] std::size_t i = 0;
    (check_default<A>(spec, i++), ...);
  }
};

// A default the body's parameter cannot take is a fault of the declaration.
template <class A>
void check_default(const ArgSpec& spec, std::size_t i) {
  PyObject* d = spec.defaults[i];
  if (!d) return;
  Param<A> p;
  if (p.extract(d)) return;
  PyErr_Clear();
  panic(spec.full_name + ": the default of '" + spec.names[i] + "' does not convert to the body's parameter type");
}

// parse_fastcall for a body of N parameters (as many as the declaration names);
// a call of N positional arguments is matched inline.
template <std::size_t N>
inline bool parse_vector(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         PyObject** slots) {
  if (!kwnames && nargs == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) slots[i] = args[i];
    return true;
  }
  return parse_fastcall(spec, args, nargs, kwnames, slots);
}

// Converts every argument in parameter order, stopping at the first failure;
// an omitted argument (only an optional one gets past the parse) is its
// default; a TypeError is relabelled with the parameter's name.
template <class Tuple, std::size_t... I>
bool extract_params(Tuple& params, PyObject* const* slots, const ArgSpec& spec, std::index_sequence<I...>) {
  auto one = [&](auto& param, std::size_t i) {
    PyObject* o = slots[i] ? slots[i] : spec.defaults[i];
    if (param.extract(o)) return true;
    relabel_argument_error(spec.names[i].c_str());
    return false;
  };
  return (one(std::get<I>(params), I) && ...);
}

template <class R, class F>
PyObject* call_and_convert(std::string_view error_prefix, F&& f) {
  if constexpr (std::is_void_v<R>) {
    f();
    return none();
  } else if constexpr (IsQELMResult<std::remove_cvref_t<R>>::value) {
    auto&& r = f();
    if (!r) return (raise_prefixed(PyExc_RuntimeError, error_prefix, r.error()), nullptr);
    return result_to_py(std::forward<R>(r));
  } else {
    return result_to_py(f());
  }
}

// ---- bodies and entries --------------------------------------------------------------
// A body's code (XBody<T, Fn>) is made once per body function and class
// value, and kept out of line; an entry (XEntry<..., Tag, Fn, K>) is the
// interpreter's function pointer of one binding, a jump to the body with
// that binding's data.

template <class T, auto Fn>
struct MethodBody {
  using Shape = MethodShape<Fn>;
  using Params = ParamTuple<typename Shape::Params>;
  using R = typename FnTraits<decltype(Fn)>::Ret;
  static constexpr std::size_t N = ListSize<typename Shape::Params>::value;

  static PyObject* invoke(const EntryInfo& info, PyObject* self, PyObject* const* slots) {
    Receiver<typename Shape::Self, T> recv;
    if (!recv.extract(self, *info.owner)) return nullptr;
    typename Params::type params;
    if constexpr (N > 0) {
      if (!extract_params(params, slots, *info.spec, std::make_index_sequence<N>{})) return nullptr;
    }
    return std::apply(
        [&](auto&... p) {
          return call_and_convert<R>(info.error_prefix,
                                     [&]() -> decltype(auto) { return std::invoke(Fn, recv.get(), p.get()...); });
        },
        params);
  }
  [[gnu::noinline]] static PyObject* fastcall(const EntryInfo& info, PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* slots[N > 0 ? N : 1];
      if (!parse_vector<N>(*info.spec, args, nargs, kwnames, slots)) return nullptr;
      return invoke(info, self, slots);
    });
  }
  [[gnu::noinline]] static PyObject* noargs(const EntryInfo& info, PyObject* self) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* { return invoke(info, self, nullptr); });
  }
  // __len__
  [[gnu::noinline]] static Py_ssize_t length(const EntryInfo& info, PyObject* self) {
    return entry_frame<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
      PyRef r = PyRef::steal(invoke(info, self, nullptr));
      if (!r) return -1;
      return PyLong_AsSsize_t(r.get());
    });
  }
  // __getitem__: the key is the body's one parameter (named in its ArgSpec).
  [[gnu::noinline]] static PyObject* subscript(const EntryInfo& info, PyObject* self, PyObject* key) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* slots[1] = {key};
      return invoke(info, self, slots);
    });
  }
};

template <class T, class Tag, auto Fn, int K>
struct MethodEntry {
  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return MethodBody<T, Fn>::fastcall(EntryData<Tag, Fn, K>::info, self, args, nargs, kwnames);
  }
  static PyObject* noargs(PyObject* self, PyObject*) {
    return MethodBody<T, Fn>::noargs(EntryData<Tag, Fn, K>::info, self);
  }
  // Properties and one-argument slots (__str__, __repr__, __int__).
  static PyObject* get(PyObject* self, void*) { return MethodBody<T, Fn>::noargs(EntryData<Tag, Fn, K>::info, self); }
  static PyObject* unary(PyObject* self) { return MethodBody<T, Fn>::noargs(EntryData<Tag, Fn, K>::info, self); }
  static Py_ssize_t length(PyObject* self) { return MethodBody<T, Fn>::length(EntryData<Tag, Fn, K>::info, self); }
  static PyObject* subscript(PyObject* self, PyObject* key) {
    return MethodBody<T, Fn>::subscript(EntryData<Tag, Fn, K>::info, self, key);
  }
};

template <auto Fn>
struct StaticBody {
  using Params = ParamTuple<typename FnTraits<decltype(Fn)>::Args>;
  using R = typename FnTraits<decltype(Fn)>::Ret;
  static constexpr std::size_t N = ListSize<typename FnTraits<decltype(Fn)>::Args>::value;

  static PyObject* invoke(const EntryInfo& info, PyObject* const* slots) {
    typename Params::type params;
    if constexpr (N > 0) {
      if (!extract_params(params, slots, *info.spec, std::make_index_sequence<N>{})) return nullptr;
    }
    return std::apply(
        [&](auto&... p) {
          return call_and_convert<R>(info.error_prefix,
                                     [&]() -> decltype(auto) { return std::invoke(Fn, p.get()...); });
        },
        params);
  }
  [[gnu::noinline]] static PyObject* fastcall(const EntryInfo& info, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* slots[N > 0 ? N : 1];
      if (!parse_vector<N>(*info.spec, args, nargs, kwnames, slots)) return nullptr;
      return invoke(info, slots);
    });
  }
  [[gnu::noinline]] static PyObject* noargs(const EntryInfo& info) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* { return invoke(info, nullptr); });
  }
};

template <class Tag, auto Fn, int K>
struct StaticEntry {
  static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return StaticBody<Fn>::fastcall(EntryData<Tag, Fn, K>::info, args, nargs, kwnames);
  }
  static PyObject* noargs(PyObject*, PyObject*) { return StaticBody<Fn>::noargs(EntryData<Tag, Fn, K>::info); }
};

// Constructor: the body's value goes into an instance of the type that
// __new__ received (a Python subclass gets an instance of the subclass).
template <class T, auto Fn>
struct NewBody {
  using Params = ParamTuple<typename FnTraits<decltype(Fn)>::Args>;
  static constexpr std::size_t N = ListSize<typename FnTraits<decltype(Fn)>::Args>::value;

  template <class V>
  static PyObject* place(const EntryInfo& info, PyTypeObject* subtype, V&& v) {
    using D = std::remove_cvref_t<V>;
    if constexpr (IsQELMResult<D>::value) {
      if (!v) return (raise_prefixed(PyExc_RuntimeError, info.error_prefix, v.error()), nullptr);
      return create_object_of_type(subtype, std::move(*v));
    } else if constexpr (IsPyResult<D>::value) {
      if (!v) return nullptr;
      return create_object_of_type(subtype, std::move(*v));
    } else if constexpr (std::is_same_v<D, PyObject*>) {
      return v;
    } else {
      static_assert(std::is_same_v<D, T>, "a constructor body returns the class's value");
      return create_object_of_type(subtype, std::move(v));
    }
  }
  [[gnu::noinline]] static PyObject* tp_new(const EntryInfo& info, PyTypeObject* subtype, PyObject* args,
                                            PyObject* kwargs) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* slots[N > 0 ? N : 1];
      if (!parse_tuple_dict(*info.spec, args, kwargs, slots)) return nullptr;
      typename Params::type params;
      if constexpr (N > 0) {
        if (!extract_params(params, slots, *info.spec, std::make_index_sequence<N>{})) return nullptr;
      }
      return std::apply([&](auto&... p) { return place(info, subtype, std::invoke(Fn, p.get()...)); }, params);
    });
  }
};

template <class T, class Tag, auto Fn, int K>
struct NewEntry {
  static PyObject* tp_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return NewBody<T, Fn>::tp_new(EntryData<Tag, Fn, K>::info, subtype, args, kwargs);
  }
};

// Write half of a property: Fn(T&, V). The value is converted before the
// receiver is borrowed exclusively; deletion is refused.
template <class T, auto Fn>
struct SetterBody {
  using Shape = MethodShape<Fn>;
  using V = typename SplitList<typename Shape::Params>::Head;
  using R = typename FnTraits<decltype(Fn)>::Ret;
  [[gnu::noinline]] static int set(const EntryInfo& info, PyObject* self, PyObject* value, void* closure) {
    return entry_frame<int>(-1, [&]() -> int {
      if (!value) return (raise(PyExc_AttributeError, kCantDeleteAttribute), -1);
      Param<V> param;
      if (!param.extract(value)) {
        relabel_argument_error(static_cast<const char*>(closure));
        return -1;
      }
      Receiver<typename Shape::Self, T> recv;
      if (!recv.extract(self, *info.owner)) return -1;
      PyObject* r = call_and_convert<R>(info.error_prefix,
                                        [&]() -> decltype(auto) { return std::invoke(Fn, recv.get(), param.get()); });
      if (!r) return -1;
      Py_DECREF(r);
      return 0;
    });
  }
};

template <class T, class Tag, auto Fn, int K>
struct SetterEntry {
  static int set(PyObject* self, PyObject* value, void* closure) {
    return SetterBody<T, Fn>::set(EntryData<Tag, Fn, K>::info, self, value, closure);
  }
};

// Plain fields: a copy of the field converted under a shared borrow; on
// write the converted value replaces the field under an exclusive borrow.
template <auto M>
struct FieldEntry;
template <class T, class V, V T::*M>
struct FieldEntry<M> {
  static PyObject* get(PyObject* self, void*) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* {
      if (!try_borrow_shared(self)) return (raise_mutably_borrowed(), nullptr);
      struct Release {
        PyObject* o;
        ~Release() { release_shared(o); }
      } release{self};
      return to_py(static_cast<const V&>(value_of<T>(self)->*M));
    });
  }
  static int set(PyObject* self, PyObject* value, void* closure) {
    return entry_frame<int>(-1, [&]() -> int {
      if (!value) return (raise(PyExc_AttributeError, kCantDeleteAttribute), -1);
      std::optional<V> v;
      if (!FromPy<V>::extract(value, v)) {
        relabel_argument_error(static_cast<const char*>(closure));
        return -1;
      }
      if (!try_borrow_exclusive(self)) return (raise_borrowed(), -1);
      try {
        value_of<T>(self)->*M = std::move(*v);
      } catch (...) {
        release_exclusive(self);
        throw;
      }
      release_exclusive(self);
      return 0;
    });
  }
};

// A raw slot body: PyObject* Fn(PyObject* self, PyObject* other, int op).
template <auto Fn>
struct RichCompareSlot {
  static PyObject* call(PyObject* self, PyObject* other, int op) {
    return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* { return Fn(self, other, op); });
  }
};

// sq_item added beside mp_subscript, so objects iterate by index.
PyObject* sq_item_via_subscript(PyObject* self, Py_ssize_t i);

// Deallocation: destroys the value, then frees the object. A failing
// destructor is reported to the unraisable hook and the memory is kept. A
// value whose destruction can wait (on a peer, on threads it joins) is
// destroyed with the interpreter lock released.
template <class T, bool Waits = false>
void dealloc(PyObject* o) {
  EntryScope scope;
  try {
    if constexpr (Waits) {
      LockReleased released;
      value_of<T>(o)->~T();
    } else {
      value_of<T>(o)->~T();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    detail::raise_current_as_panic();
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

// Simple enumerations.
PyObject* enum_repr(const ClassDef& def, long long number);
template <class T>
struct EnumSlots {
  static inline const ClassDef* def = nullptr;
  static long long number(const T& v) { return static_cast<long long>(v); }
  static PyObject* repr(PyObject* self);
  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || (!is_instance(other, Py_TYPE(self)) && !is_instance(self, Py_TYPE(other))))
      Py_RETURN_NOTIMPLEMENTED;
    if (!try_borrow_shared(self)) Py_RETURN_NOTIMPLEMENTED;
    if (!try_borrow_shared(other)) {
      release_shared(self);
      Py_RETURN_NOTIMPLEMENTED;
    }
    const bool equal = *value_of<T>(self) == *value_of<T>(other);
    release_shared(other);
    release_shared(self);
    return to_py(op == Py_EQ ? equal : !equal);
  }
  static Py_hash_t hash(PyObject* self) {
    Py_hash_t h = static_cast<Py_hash_t>(number(*value_of<T>(self)));
    return h == -1 ? -2 : h;
  }
};
template <class T>
PyObject* EnumSlots<T>::repr(PyObject* self) {
  return entry_frame<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!try_borrow_shared(self)) return (raise_mutably_borrowed(), nullptr);
    long long n = number(*value_of<T>(self));
    release_shared(self);
    return enum_repr(*def, n);
  });
}

// ---- bodies the layer writes ---------------------------------------------------------

template <class M>
struct MemberOf;
template <class S, class V>
struct MemberOf<V S::*> {
  using Self = S;
  using Value = V;
};
// A copy of a data member (c.member_getter), and its replacement (c.member_setter).
template <auto M>
typename MemberOf<decltype(M)>::Value get_member(const typename MemberOf<decltype(M)>::Self& self) {
  return self.*M;
}
template <auto M>
void set_member(typename MemberOf<decltype(M)>::Self& self, typename MemberOf<decltype(M)>::Value value) {
  self.*M = std::move(value);
}

// A constructor or factory body that makes a T from its arguments:
// c.constructor<&py::construct<Lock, std::string, bool>>({"context", "is_poisoned"}).
template <class T, class... A>
T construct(A... args) {
  if constexpr (std::is_constructible_v<T, A&&...>)
    return T(std::move(args)...);
  else
    return T{std::move(args)...};
}
// The same for a holder class: the held object made from the arguments.
template <class T, class... A>
std::shared_ptr<T> construct_shared(A... args) {
  return std::make_shared<T>(std::move(args)...);
}
template <class T, class... A>
std::unique_ptr<T> construct_unique(A... args) {
  return std::make_unique<T>(std::move(args)...);
}

// ---- the builder ---------------------------------------------------------------------------

namespace detail {
// "name($self, a, b)\n--\n\n" + body
std::string method_doc(const char* name, const ArgSpec* spec, bool instance, std::string_view body);
}  // namespace detail

// Declares one Python class whose instances hold a T. Used inside the body of
// QELM_PY_CLASS (bind.hpp); every call adds to the class's description.
template <class T, class Tag>
class ClassBuilder {
 public:
  explicit ClassBuilder(ClassDef& d) : d_(d) {
    d_.basicsize = static_cast<Py_ssize_t>(instance_size<T>);
    d_.dealloc = &dealloc<T>;
  }

  // The doc body. With a constructor, the doc becomes "Name(params)\n--\n\n" + body.
  ClassBuilder& doc(std::string_view body) {
    d_.doc_body = body;
    return *this;
  }
  // Destroying a value can wait (it ends connections or joins threads): the
  // value is destroyed with the interpreter lock released, so it must not
  // touch Python objects but through PyRef.
  ClassBuilder& destroyed_without_lock() {
    d_.dealloc = &dealloc<T, true>;
    return *this;
  }
  // Python classes may derive from this one (classes are final otherwise).
  ClassBuilder& subclassable() {
    d_.subclassable = true;
    return *this;
  }
  // For a variant class: its data-carrying enumeration.
  ClassBuilder& base(TypeCell& parent) {
    d_.base = &parent;
    return *this;
  }

  // __new__: Fn(params...) returns T, QELMResult<T>, PyResult<T> or a new
  // PyObject*. Params are "name" or py::arg("name", default).
  template <auto Fn>
  ClassBuilder& constructor(std::initializer_list<Arg> params, ErrorPrefix prefix = {}) {
    using Args = typename FnTraits<decltype(Fn)>::Args;
    const ArgSpec& spec = add_spec<ParamTuple<Args>>("__new__", params);
    const int k = bind<Fn>(&spec, prefix);
    d_.has_constructor = true;
    d_.constructor_signature = spec.signature;
    d_.slots[Py_tp_new] = k ? reinterpret_cast<void*>(&NewEntry<T, Tag, Fn, 1>::tp_new)
                            : reinterpret_cast<void*>(&NewEntry<T, Tag, Fn, 0>::tp_new);
    return *this;
  }

  // An instance method: a member function of T (of the held object, for a
  // holder T), or a free function whose first parameter is `const T&`
  // (shared borrow), `T&` (exclusive) or PyObject*.
  template <auto Fn>
  ClassBuilder& method(const char* name, std::initializer_list<Arg> params = {}, std::string_view doc = {}) {
    return method<Fn>(name, params, ErrorPrefix{}, doc);
  }
  template <auto Fn>
  ClassBuilder& method(const char* name, std::initializer_list<Arg> params, ErrorPrefix prefix,
                       std::string_view doc = {}) {
    using Shape = MethodShape<Fn>;
    const ArgSpec* spec = params.size() ? &add_spec<ParamTuple<typename Shape::Params>>(name, params) : nullptr;
    check_arity(name, ListSize<typename Shape::Params>::value, params.size());
    const int k = bind<Fn>(spec, prefix);
    d_.add_method(name,
                  spec ? cfunc(pick(k, &MethodEntry<T, Tag, Fn, 0>::fastcall, &MethodEntry<T, Tag, Fn, 1>::fastcall))
                       : cfunc(pick(k, &MethodEntry<T, Tag, Fn, 0>::noargs, &MethodEntry<T, Tag, Fn, 1>::noargs)),
                  spec ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS, spec, true, doc);
    return *this;
  }

  template <auto Fn>
  ClassBuilder& static_method(const char* name, std::initializer_list<Arg> params = {}, std::string_view doc = {}) {
    return static_method<Fn>(name, params, ErrorPrefix{}, doc);
  }
  template <auto Fn>
  ClassBuilder& static_method(const char* name, std::initializer_list<Arg> params, ErrorPrefix prefix,
                              std::string_view doc = {}) {
    using Args = typename FnTraits<decltype(Fn)>::Args;
    const ArgSpec* spec = params.size() ? &add_spec<ParamTuple<Args>>(name, params) : nullptr;
    check_arity(name, ListSize<Args>::value, params.size());
    const int k = bind<Fn>(spec, prefix);
    d_.add_method(name,
                  spec ? cfunc(pick(k, &StaticEntry<Tag, Fn, 0>::fastcall, &StaticEntry<Tag, Fn, 1>::fastcall))
                       : cfunc(pick(k, &StaticEntry<Tag, Fn, 0>::noargs, &StaticEntry<Tag, Fn, 1>::noargs)),
                  (spec ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS) | METH_STATIC, spec, false, doc);
    return *this;
  }

  // Methods that read or replace a data member: c.member_getter<&T::x>("get_x"),
  // c.member_setter<&T::x>("set_x", "x").
  template <auto M>
  ClassBuilder& member_getter(const char* name, std::string_view doc = {}) {
    return method<&get_member<M>>(name, {}, doc);
  }
  template <auto M>
  ClassBuilder& member_setter(const char* name, const char* param, std::string_view doc = {}) {
    return method<&set_member<M>>(name, {param}, doc);
  }

  // A plain field, read-write: `c.field<&T::enabled>("enabled", "Whether ...")`.
  template <auto M>
  ClassBuilder& field(const char* name, std::string_view doc = {}) {
    auto& g = property(name, doc);
    g.get = &FieldEntry<M>::get;
    g.set = &FieldEntry<M>::set;
    g.closure = const_cast<char*>(g.name);  // the name for relabelled errors
    return *this;
  }
  template <auto M>
  ClassBuilder& readonly_field(const char* name, std::string_view doc = {}) {
    property(name, doc).get = &FieldEntry<M>::get;
    return *this;
  }
  // A computed property: Fn(const T&) -> value, or a member function of T (or
  // of the held object) without arguments; a data member reads as readonly_field.
  template <auto Fn>
  ClassBuilder& getter(const char* name, std::string_view doc = {}) {
    if constexpr (std::is_member_object_pointer_v<decltype(Fn)>) {
      return readonly_field<Fn>(name, doc);
    } else {
      const int k = bind<Fn>(nullptr);
      property(name, doc).get = pick(k, &MethodEntry<T, Tag, Fn, 0>::get, &MethodEntry<T, Tag, Fn, 1>::get);
      return *this;
    }
  }
  // Fn(T&, value) -> void / QELMResult<void> / PyResult<void>.
  template <auto Fn>
  ClassBuilder& setter(const char* name, std::string_view doc = {}) {
    const int k = bind<Fn>(nullptr);
    auto& g = property(name, doc);
    g.set = pick(k, &SetterEntry<T, Tag, Fn, 0>::set, &SetterEntry<T, Tag, Fn, 1>::set);
    g.closure = const_cast<char*>(g.name);
    return *this;
  }

  template <auto Fn>
  ClassBuilder& str() {
    return unary<Fn>(Py_tp_str);
  }
  template <auto Fn>
  ClassBuilder& repr() {
    return unary<Fn>(Py_tp_repr);
  }
  template <auto Fn>
  ClassBuilder& int_() {
    return unary<Fn>(Py_nb_int);
  }
  template <auto Fn>
  ClassBuilder& len() {
    const int k = bind<Fn>(nullptr);
    d_.slots[Py_mp_length] =
        reinterpret_cast<void*>(pick(k, &MethodEntry<T, Tag, Fn, 0>::length, &MethodEntry<T, Tag, Fn, 1>::length));
    return *this;
  }
  // __getitem__: Fn(const T&, Key); `param` names the key in argument errors.
  template <auto Fn>
  ClassBuilder& getitem(const char* param = "idx") {
    const ArgSpec& spec = add_spec<ParamTuple<typename MethodShape<Fn>::Params>>("__getitem__", {param});
    const int k = bind<Fn>(&spec);
    d_.slots[Py_mp_subscript] = reinterpret_cast<void*>(
        pick(k, &MethodEntry<T, Tag, Fn, 0>::subscript, &MethodEntry<T, Tag, Fn, 1>::subscript));
    return *this;
  }
  // A class's own comparison: PyObject* Fn(PyObject* self, PyObject* other, int op).
  // It replaces the generated value comparison of an enumeration, and the
  // generated hash goes with it (the class is then unhashable).
  template <PyObject* (*Fn)(PyObject*, PyObject*, int)>
  ClassBuilder& richcompare() {
    d_.slots[Py_tp_richcompare] = reinterpret_cast<void*>(&RichCompareSlot<Fn>::call);
    d_.own_compare = true;
    return *this;
  }

  // A simple enumeration: one class attribute per member (an instance holding
  // it, in this order), generated __int__ and "Class.Member" __repr__, and
  // comparison and hashing by value.
  ClassBuilder& enum_values(std::initializer_list<std::pair<const char*, T>> members) {
    EnumSlots<T>::def = &d_;
    for (const auto& [name, value] : members) {
      d_.enum_members.emplace_back(name, EnumSlots<T>::number(value));
      T v = value;
      d_.class_attrs.emplace_back(name, [v](PyTypeObject* owner) { return create_object_of_type(owner, T(v)); });
    }
    if (!d_.slots.contains(Py_nb_int)) unary<&EnumSlots<T>::number>(Py_nb_int);
    d_.slots.try_emplace(Py_tp_repr, reinterpret_cast<void*>(&EnumSlots<T>::repr));
    if (!d_.own_compare) {
      d_.slots[Py_tp_richcompare] = reinterpret_cast<void*>(&EnumSlots<T>::richcompare);
      d_.generated_compare = true;
      d_.enum_hash = &EnumSlots<T>::hash;
    }
    return *this;
  }

  // A data-carrying enumeration: the class attribute `name` is the variant
  // class of `variant`; `pick` chooses the variant class of a value.
  ClassBuilder& variant(const char* name, TypeCell& variant) {
    d_.class_attrs.emplace_back(name, [&variant](PyTypeObject*) -> PyObject* {
      PyTypeObject* t = variant.get_or_error();
      return t ? Py_NewRef(reinterpret_cast<PyObject*>(t)) : nullptr;
    });
    return *this;
  }
  template <TypeCell& (*Pick)(const T&)>
  ClassBuilder& variant_selector() {
    d_.variant_of = [](const void* v) { return Pick(*static_cast<const T*>(v)).get(); };
    return *this;
  }
  // __match_args__ of a variant class.
  ClassBuilder& match_args(std::initializer_list<const char*> names) {
    std::vector<std::string> copy(names.begin(), names.end());
    d_.class_attrs.emplace_back("__match_args__", [copy](PyTypeObject*) -> PyObject* {
      PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(copy.size()));
      if (!t) return nullptr;
      for (std::size_t i = 0; i < copy.size(); ++i) PyTuple_SET_ITEM(t, i, to_py(copy[i]));
      return t;
    });
    return *this;
  }
  // Any other class attribute, computed once when the type is created.
  ClassBuilder& class_attr(const char* name, ClassAttrValue value) {
    d_.class_attrs.emplace_back(name, std::move(value));
    return *this;
  }

  ClassDef& def() { return d_; }

 private:
  template <class PT>
  const ArgSpec& add_spec(const char* func, std::initializer_list<Arg> params) {
    const ArgSpec& spec = d_.add_spec(func, std::span<const Arg>(params.begin(), params.size()), PT::count);
    PT::check_defaults(spec);
    return spec;
  }
  void check_arity(const char* name, std::size_t body, std::size_t declared) {
    if (body != declared) d_.check_arity(name, body, declared);
  }
  // The binding's slot: 0, or 1 for the second binding of one body in this class.
  template <auto Fn>
  int bind(const ArgSpec* spec, ErrorPrefix prefix = {}) {
    const int k = !EntryData<Tag, Fn, 0>::info.owner ? 0 : !EntryData<Tag, Fn, 1>::info.owner ? 1 : -1;
    if (k < 0) d_.bound_too_often();
    (k ? EntryData<Tag, Fn, 1>::info : EntryData<Tag, Fn, 0>::info) = EntryInfo{spec, d_.cell, prefix.text};
    return k;
  }
  template <class F>
  static F pick(int k, F first, F second) {
    return k ? second : first;
  }
  template <class F>
  static PyCFunction cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
  }
  PyGetSetDef& property(const char* name, std::string_view doc) { return d_.property(name, doc); }
  template <auto Fn>
  ClassBuilder& unary(int slot) {
    const int k = bind<Fn>(nullptr);
    d_.slots[slot] =
        reinterpret_cast<void*>(pick(k, &MethodEntry<T, Tag, Fn, 0>::unary, &MethodEntry<T, Tag, Fn, 1>::unary));
    return *this;
  }

  ClassDef& d_;
};

// The define function of a class declared with QELM_PY_CLASS.
template <class T, class Tag, void (*Fn)(ClassBuilder<T, Tag>&)>
void define_class(ClassDef& d) {
  ClassBuilder<T, Tag> b(d);
  Fn(b);
}

}  // namespace qelm::py
