// Test extension: classes that exercise every part of the binding layer.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

namespace py = qelm::py;
namespace asio = boost::asio;

namespace bindtest {

// Also the key type of Record::counts, which therefore iterates in the order Red, Green, Blue.
enum class Color { Red, Green, Blue };
// The numbers matter: level_compare matches a level against a Python integer by them.
enum class Level { Low = 0, High = 1 };

// Held by Record both directly and as an optional, to cover a bound class nested in another.
struct Inner {
  std::uint32_t n = 0;
};

// One field for each kind of conversion: integers of several widths, floating point, optionals,
// containers, an enum as value and as key, nested classes, durations and bytes.
struct Record {
  std::uint64_t u64 = 0;
  std::uint32_t u32 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  double f64 = 0;
  float f32 = 0;
  bool flag = false;
  std::string text;
  std::optional<std::string> opt_text;
  std::optional<std::uint64_t> opt_u64;
  std::optional<double> opt_f64;
  std::vector<std::string> texts;
  std::vector<double> floats;
  std::set<std::string> tags;
  std::map<std::string, std::string> attrs;
  Color color = Color::Red;
  Inner inner;
  std::optional<Inner> opt_inner;
  std::map<Color, std::uint64_t> counts;
  // The two durations differ in range: 64-bit nanoseconds end near 292 years, while seconds reach
  // far beyond that.
  std::optional<std::chrono::nanoseconds> ttl;
  std::optional<std::chrono::seconds> long_ttl;
  std::vector<std::uint8_t> data;
  // Bound read-only, so Python sees the 7 it starts with.
  std::uint64_t frozen = 7;
};

// The functions bound to it choose their borrow by their first parameter: const Probe& takes a
// shared one, Probe& an exclusive one.
struct Probe {
  std::uint64_t value = 0;
};

struct Base {
  std::string name;
};

struct Sealed {};

// Its destructor throws when fail is set, to show what the binding does when releasing a value
// fails.
struct Fragile {
  bool fail = false;
  explicit Fragile(bool f) : fail(f) {}
  // Disarms the source. Otherwise the moved-from temporary would throw as well, before Python ever
  // held the object.
  Fragile(Fragile&& other) noexcept : fail(std::exchange(other.fail, false)) {}
  // Destructors are noexcept by default, and a throw would then end the process instead of
  // reaching a handler.
  ~Fragile() noexcept(false) {
    if (fail) throw std::runtime_error("release failed");
  }
};

// Creating its Python class fails, because the class attribute defined below raises.
struct Broken {};

// Held by a shared pointer: its methods are declared directly.
struct Counter {
  std::uint64_t hits = 0;
  std::uint64_t get() const { return hits; }
  void add(std::uint64_t n) { hits += n; }
};
using CounterPtr = std::shared_ptr<Counter>;

struct BadDefault {};

}  // namespace bindtest

using namespace bindtest;

// Placed ahead of the functions that already need these bindings, such as level_compare with
// cell_of<Level>; the class definitions follow at the end.
QELM_PY_DECLARE(bindtest::Probe)
QELM_PY_DECLARE(bindtest::Base)
QELM_PY_DECLARE(bindtest::Broken)
QELM_PY_DECLARE(bindtest::BadDefault)
QELM_PY_DECLARE(bindtest::Level)
QELM_PY_DECLARE(bindtest::Color)

namespace {

// An empty optional gives 0, the same as the default declared for the parameter.
Probe make_probe(std::optional<std::uint64_t> value) { return Probe{value.value_or(0)}; }
void noop(const Probe&) {}
std::int64_t add3(const Probe&, std::int64_t a, std::int64_t b, std::int64_t c) { return a + b + c; }
// An omitted b takes the declared default 2, and an empty one the 2 of value_or: opt(1) gives 12,
// opt(1, 5) gives 15.
std::int64_t opt(const Probe&, std::int64_t a, std::optional<std::int64_t> b) { return a * 10 + b.value_or(2); }
// The parameter is narrower than the field: a number above 2^32 - 1 fits the value attribute but
// not this method.
void set_value(Probe& self, std::uint32_t v) { self.value = v; }
std::uint64_t get_value(const Probe& self) { return self.value; }
// The probe stays borrowed, shared, while the callback runs, so the callback may read the same
// probe. A null result means the callback raised, and it is passed on as it is.
PyObject* call_shared(const Probe&, PyObject* cb) { return PyObject_CallNoArgs(cb); }
// The same call under an exclusive borrow, with which any use of this probe from the callback
// conflicts.
PyObject* call_exclusive(Probe&, PyObject* cb) { return PyObject_CallNoArgs(cb); }
// Bound twice, plainly and with an error prefix, so both forms of the message come from the same
// error.
qelm::QELMResult<int> fail_value(const Probe&, std::string text) {
  return qelm::fail(qelm::QELMError(qelm::QELMErrorKind::InvalidInput, {std::move(text)}));
}
int do_panic(const Probe&, std::string text) { throw py::Panic(text); }
// An int is not derived from std::exception, so a handler for that type misses it and there is no
// message to report.
int do_panic_silent(const Probe&) { throw 42; }
// The Python error is returned as a value here, not thrown as in do_panic.
py::PyResult<int> raise_value_error(const Probe&, std::string text) { return py::raise(PyExc_ValueError, text); }
// The value sits value_offset bytes into its Python object, so stepping back by that much finds
// the object and its borrow counter. This needs self to be a reference into the object. Passing
// the same probe as the second argument adds another borrow to the count.
std::int64_t borrow_count(const Probe& self, const Probe&) {
  auto* o = reinterpret_cast<PyObject*>(reinterpret_cast<char*>(const_cast<Probe*>(&self)) - py::value_offset<Probe>);
  return py::borrow_counter(o).load();
}
std::string base_name(const Probe&, const Base& b) { return b.name; }
// Takes the argument by value, so the binding must copy the Base out of its object; base_name
// reads it in place.
std::string base_copy(const Probe&, Base b) { return b.name; }

// The values the parameters received, defaults included.
PyObject* defaults(const Probe&, std::int64_t a, bool flag, std::int64_t n, std::uint64_t big, double ratio,
                   std::string text, std::optional<std::string> opt) {
  // Owns the reference from to_py. The O format takes one of its own for the tuple, so this one is
  // dropped on return.
  py::PyRef o = py::PyRef::steal(py::to_py(opt));
  // Variadic arguments are not converted to what the format expects, so each integer is cast to
  // the exact type of its code. The text is passed with its length, so a zero byte inside does not
  // end it.
  return Py_BuildValue("(LOLKds#O)", static_cast<long long>(a), flag ? Py_True : Py_False, static_cast<long long>(n),
                       static_cast<unsigned long long>(big), ratio, text.data(), static_cast<Py_ssize_t>(text.size()),
                       o.get());
}
// Registered under two names with different parameter names, which shows that the names belong to
// the registration and not to the function.
std::int64_t twice(const Probe&, std::int64_t x) { return 2 * x; }
std::filesystem::path path_echo(const std::filesystem::path& p) { return p; }
// The byte FF never occurs in UTF-8, so a strict decode of this path would fail.
std::filesystem::path path_not_utf8() { return std::filesystem::path("a\xff"); }
std::int64_t take_int(std::int64_t n) { return n; }
// A text of any bytes, as a peer may send it: as an error, as a value, as a
// Python exception's message.
qelm::QELMResult<int> fail_with_bytes(std::vector<std::uint8_t> b) {
  // Taken as it is: what is checked is the binding's conversion.
  return qelm::fail(qelm::QELMError(qelm::QELMErrorKind::InvalidInput, {std::string(b.begin(), b.end())}));
}
// The bytes need not be UTF-8, so converting the returned string meets the same problem as the
// error text above.
std::string text_of_bytes(std::vector<std::uint8_t> b) { return std::string(b.begin(), b.end()); }
py::PyResult<int> raise_bytes(std::vector<std::uint8_t> b) {
  return py::raise(PyExc_ValueError, std::string(b.begin(), b.end()));
}
// The class is absent from the module lists, so its bad default comes to light in this call and
// not when the module is imported.
PyObject* make_bad_default() { return py::into_py_object(BadDefault{}); }
// Returns a second pointer to the same Counter: hits added through either Python object show in
// both.
CounterPtr share(const CounterPtr& self) { return self; }

PyObject* noop_static() { return py::none(); }
std::vector<Color> colors() { return {Color::Red, Color::Blue}; }
// The caller takes over a reference, so one is added for it.
PyObject* panic_type() { return Py_NewRef(py::panic_exception_type()); }
PyObject* make_broken() { return py::into_py_object(Broken{}); }

// Other Python threads can run during the sleep; the lambda touches no Python object, as it must
// not without the lock.
void sleep_released(std::uint64_t ms) {
  py::allow_threads([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

// A method that waits with the lock released, its shared borrow held.
// Holds a shared borrow without the lock until release_shared() or ms.
std::mutex shared_wait_mutex;
// Signals shared_released, which is read and written under shared_wait_mutex.
std::condition_variable shared_wait_cv;
bool shared_released = false;

// The flag makes a release count even when it comes before the wait, and resetting it makes the
// next wait block again. One release ends one wait: with two waiters the first to wake clears the
// flag, and the other goes on until its time is up.
void wait_shared(const Probe&, std::uint64_t ms) {
  py::allow_threads([ms] {
    std::unique_lock lock(shared_wait_mutex);
    shared_wait_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return shared_released; });
    shared_released = false;
  });
}

// Static and without a probe argument, so it needs no borrow of the object that the waiting thread
// holds.
void release_shared() {
  {
    // The inner block gives the mutex back before the notification, so a woken thread does not
    // find it still taken.
    std::lock_guard lock(shared_wait_mutex);
    shared_released = true;
  }
  shared_wait_cv.notify_all();
}

// The coroutine gets ms as a parameter, which is copied into its frame; a capture would live in
// the lambda object instead.
qelm::QELMResult<void> sleep_async(std::uint64_t ms) {
  return py::block_on([](std::uint64_t ms) -> asio::awaitable<qelm::QELMResult<void>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    co_return qelm::QELMResult<void>{};
  }(ms));
}

// Calls `cb` from inside a running runtime, the lock taken back for the call.
PyObject* run_in_runtime(PyObject* cb) {
  // The coroutine writes to these two through pointers, which stay valid because block_on returns
  // after it has finished.
  PyObject* result = nullptr;
  PyObject* error = nullptr;
  auto done =
      py::block_on([](PyObject* cb, PyObject** result, PyObject** error) -> asio::awaitable<qelm::QELMResult<void>> {
        // The short wait suspends the coroutine, so the callback runs from a resumed step of the
        // runtime.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        py::with_gil([&] {
          *result = PyObject_CallNoArgs(cb);
          // A raised exception belongs to the Python state of the thread it happened on, so it is
          // taken out here and set again after block_on returns.
          if (!*result) *error = PyErr_GetRaisedException();
        });
        co_return qelm::QELMResult<void>{};
      }(cb, &result, &error));
  // The comma expression sets the Python error first and then yields the null that reports it.
  if (!done) return (py::qelm_error_to_py_err(done.error()), nullptr);
  // Hands over the reference to the exception; result is null in this case, as Python requires
  // beside a set error.
  if (error) PyErr_SetRaisedException(error);
  return result;
}

// Drops the reference on a thread of its own, without the interpreter lock.
void drop_on_thread(py::PyRef obj) {
  // The lambda is mutable so that it can empty held, which drops the reference on the new thread.
  // The caller keeps the interpreter lock during join, so a drop that waited for that lock would
  // never finish.
  std::thread([held = std::move(obj)]() mutable { held = py::PyRef(); }).join();
}

std::string color_str(const Color& c) { return c == Color::Red ? "red" : c == Color::Green ? "green" : "blue"; }

// Compares by number with another Level or with anything that converts to an integer, so
// Level.High == 1 holds.
PyObject* level_compare(PyObject* self, PyObject* other, int op) {
  PyTypeObject* tp = py::cell_of<Level>().get();
  // Ordering is declined, not answered: Python then tries the other operand and in the end raises
  // TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long mine = static_cast<long long>(*py::value_of<Level>(self));
  long long theirs;
  if (py::is_instance(other, tp)) {
    theirs = static_cast<long long>(*py::value_of<Level>(other));
  } else {
    theirs = PyLong_AsLongLong(other);
    // -1 is both a legitimate number and the error mark, so the pending error decides. An
    // unrelated type or an integer too large for long long lands here, and the error must be
    // cleared before NotImplemented is returned.
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // Inverts the answer for !=. High != 1 gives true == false, hence False; High != 0 gives false
  // == false, hence True.
  return py::to_py((mine == theirs) == (op == Py_EQ));
}

// Sets the field without the Python duration conversion, so the getter can be given lengths that
// nanoseconds could not hold.
void set_long_ttl_secs(Record& r, std::uint64_t secs) { r.long_ttl = std::chrono::seconds(secs); }
void set_ttl_ns(Record& r, std::int64_t ns) { r.ttl = std::chrono::nanoseconds(ns); }

Base make_base(std::string name) { return Base{std::move(name)}; }
std::string base_get_name(const Base& b) { return b.name; }
Sealed make_sealed() { return {}; }
// An armed value must throw once, when Python gives the object up; the move constructor sees to it
// that no temporary does so earlier.
Fragile make_fragile(bool fail) { return Fragile(fail); }
Inner make_inner(std::optional<std::uint32_t> n) { return Inner{n.value_or(0)}; }
Record make_record() { return {}; }

}  // namespace

QELM_PY_CLASS(Probe, bindtest::Probe) {
  c.doc("A probe of the binding layer.");
  c.constructor<&make_probe>({py::arg("value", 0)});
  c.method<&noop>("noop");
  c.method<&add3>("add3", {"a", "b", "c"}, "Adds three integers.");
  c.method<&opt>("opt", {"a", py::arg("b", 2)});
  c.method<&set_value>("set_value", {"v"});
  c.method<&get_value>("get_value");
  c.method<&call_shared>("call_shared", {"cb"});
  c.method<&call_exclusive>("call_exclusive", {"cb"});
  c.method<&fail_value>("fail_value", {"text"});
  c.method<&do_panic>("panic", {"text"});
  c.method<&do_panic_silent>("panic_silent");
  c.method<&raise_value_error>("raise_value_error", {"text"});
  // Called as p.borrow_count(p), it borrows one object twice.
  c.method<&borrow_count>("borrow_count", {"other"});
  c.method<&wait_shared>("wait_shared", {"ms"});
  c.method<&base_name>("base_name", {"base"});
  c.method<&base_copy>("base_copy", {"base"});
  // The defaults cover a flag, a negative number, the largest 64-bit value, a fraction, a text
  // containing quotes, and None. Calling with just a shows what each becomes.
  c.method<&defaults>("defaults", {"a", py::arg("flag", true), py::arg("n", -3), py::arg("big", ~std::uint64_t{0}),
                                   py::arg("ratio", 0.5), py::arg("text", "say \"hi\""), py::arg("opt", std::nullopt)});
  c.method<&twice>("twice_a", {"x"});
  c.method<&twice>("twice_b", {"y"});
  c.method<&fail_value>("fail_prefixed", {"text"}, py::error_prefix("Probe failed: "));
  c.static_method<&path_echo>("path_echo", {"p"});
  c.static_method<&path_not_utf8>("path_not_utf8");
  c.static_method<&fail_with_bytes>("fail_with_bytes", {"b"});
  c.static_method<&text_of_bytes>("text_of_bytes", {"b"});
  c.static_method<&raise_bytes>("raise_bytes", {"b"});
  c.static_method<&make_bad_default>("make_bad_default");
  c.static_method<&noop_static>("noop_static");
  c.static_method<&release_shared>("release_shared");
  c.static_method<&colors>("colors");
  c.static_method<&panic_type>("panic_type");
  c.static_method<&make_broken>("make_broken");
  c.static_method<&sleep_released>("sleep_released", {"ms"});
  c.static_method<&sleep_async>("sleep_async", {"ms"});
  c.static_method<&run_in_runtime>("run_in_runtime", {"cb"});
  c.static_method<&drop_on_thread>("drop_on_thread", {"obj"});
  c.field<&Probe::value>("value", "The probe's value");
}

QELM_PY_CLASS(Color, bindtest::Color) {
  c.doc("A colour.");
  c.enum_values({{"Red", Color::Red}, {"Green", Color::Green}, {"Blue", Color::Blue}});
  // str() gives the lowercase word from color_str, not the attribute name.
  c.str<&color_str>();
}

QELM_PY_CLASS(Level, bindtest::Level) {
  c.doc("A level with its own comparison.");
  c.enum_values({{"Low", Level::Low}, {"High", Level::High}});
  c.richcompare<&level_compare>();
}

QELM_PY_CLASS(Inner, bindtest::Inner) {
  c.constructor<&make_inner>({py::arg("n", 0)});
  // The constructor's own function with another default: Inner() has n = 0, Inner.make() has n =
  // 7.
  c.static_method<&make_inner>("make", {py::arg("n", 7)});
  c.field<&Inner::n>("n");
}

QELM_PY_CLASS(Record, bindtest::Record) {
  c.doc("Every field family.");
  c.constructor<&make_record>({});
  c.field<&Record::u64>("u64", "uint64");
  c.field<&Record::u32>("u32");
  c.field<&Record::u16>("u16");
  c.field<&Record::i32>("i32");
  c.field<&Record::f64>("f64");
  c.field<&Record::f32>("f32");
  c.field<&Record::flag>("flag");
  c.field<&Record::text>("text");
  c.field<&Record::opt_text>("opt_text");
  c.field<&Record::opt_u64>("opt_u64");
  c.field<&Record::opt_f64>("opt_f64");
  c.field<&Record::texts>("texts");
  c.field<&Record::floats>("floats");
  c.field<&Record::tags>("tags");
  c.field<&Record::attrs>("attrs");
  c.field<&Record::color>("color");
  c.field<&Record::inner>("inner");
  c.field<&Record::opt_inner>("opt_inner");
  c.field<&Record::counts>("counts");
  c.field<&Record::ttl>("ttl");
  c.field<&Record::long_ttl>("long_ttl");
  c.field<&Record::data>("data");
  c.readonly_field<&Record::frozen>("frozen", "Read-only");
  c.method<&set_long_ttl_secs>("set_long_ttl_secs", {"secs"});
  c.method<&set_ttl_ns>("set_ttl_ns", {"ns"});
}

QELM_PY_CLASS(Base, bindtest::Base) {
  c.doc("A class Python may derive from.");
  // Deriving in Python has to be allowed class by class; base_name and base_copy then also meet
  // instances of derived classes.
  c.subclassable();
  c.constructor<&make_base>({"name"});
  c.method<&base_get_name>("name");
}

QELM_PY_CLASS(Sealed, bindtest::Sealed) {
  c.doc("No constructor.");
  c.static_method<&make_sealed>("make");
}

QELM_PY_CLASS(Fragile, bindtest::Fragile) { c.constructor<&make_fragile>({"fail"}); }

// The bound type is the pointer, yet the methods are those of Counter: the binding reaches them
// through it. The method get and the member getter get_hits read the same field.
QELM_PY_CLASS(Shared, bindtest::CounterPtr) {
  c.doc("A counter held by a shared pointer.");
  c.constructor<&py::construct_shared<Counter>>({});
  c.method<&Counter::add>("add", {"n"});
  c.method<&Counter::get>("get");
  c.member_getter<&Counter::hits>("get_hits");
  c.member_setter<&Counter::hits>("set_hits", "hits");
  c.method<&share>("share");
}

// A default its parameter cannot take: creating the class fails.
QELM_PY_VALUE_CLASS(BadDefault, "BadDefault", bindtest::BadDefault) {
  c.static_method<&take_int>("take", {py::arg("n", "text")});
}

QELM_PY_VALUE_CLASS(Broken, "Broken", bindtest::Broken) {
  c.class_attr("attr", [](PyTypeObject*) -> PyObject* {
    // Sets an exception and returns null, the usual CPython sign of failure, so creating the class
    // stops here.
    PyErr_SetString(PyExc_ValueError, "no value");
    return nullptr;
  });
}

namespace {

// Broken and BadDefault are left out, so importing this module does not run into their failures;
// make_broken and make_bad_default reach them on demand.
constexpr const char* kTop[] = {"Probe", "Record", "Inner", "Color", "Level", "Base", "Sealed", "Fragile", "Shared"};
// Repeats two classes of the top level, so the same class must be reachable under both places.
constexpr const char* kSub[] = {"Color", "Record"};
// The second submodule has no classes, which covers the empty list.
constexpr py::SubmoduleLayout kSubs[] = {{"sub", kSub}, {"empty", {}}};

PyModuleDef bindtest_module = {PyModuleDef_HEAD_INIT, "qelm_bindtest", "Binding layer test module", 0, nullptr};
PyModuleDef broken_module = {PyModuleDef_HEAD_INIT, "qelm_bindtest_broken", nullptr, 0, nullptr};

// Broken stands between two good classes, so the failure comes when part of the list is already
// done.
constexpr const char* kBrokenTop[] = {"Probe", "Broken", "Record"};

}  // namespace

PyMODINIT_FUNC PyInit_qelm_bindtest(void) {
  static py::ExtensionModule module(bindtest_module, py::ModuleLayout{kTop, kSubs});
  return module.init();
}

// A second module in the same library, with its own definition and layout; its import is expected
// to meet the error raised by Broken.
PyMODINIT_FUNC PyInit_qelm_bindtest_broken(void) {
  static py::ExtensionModule module(broken_module, py::ModuleLayout{kBrokenTop, {}, false});
  return module.init();
}
