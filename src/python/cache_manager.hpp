#pragma once
// The Python methods of a cache manager and the fields of its statistics
// record, written once for QELMCacheManager (src/python/cache.cpp) and for the
// test extension's managers over Redis.
//
// A call runs on the calling thread: a backend that never waits (memory) is
// called with the interpreter lock held and no runtime at all; a backend that
// waits on its server is called with the lock released, except for a get
// that its memory level answers. Keys and values are
// views into the argument str objects, which the call keeps alive.
//
// The memory backend of a manager made from Python hashes keys with Python's
// own str hash (keyed by the interpreter's random hash secret), which a str
// keeps once computed: a key used again is not hashed again.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cache/backends/memory_backend.hpp"
#include "cache/manager.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

QELM_PY_DECLARE(qelm::QELMCacheStats)

namespace qelm::pycache {

// A key argument: its text, and the str it was read from.
struct KeyArg {
  std::string_view text;
  PyObject* str;
};

}  // namespace qelm::pycache

namespace qelm::py {
template <>
struct FromPy<pycache::KeyArg> {
  static bool extract(PyObject* o, std::optional<pycache::KeyArg>& out) {
    std::optional<std::string_view> text;
    if (!FromPy<std::string_view>::extract(o, text)) return false;
    out.emplace(pycache::KeyArg{*text, o});
    return true;
  }
};
}  // namespace qelm::py

namespace qelm::pycache {

// The key of the operation under way with its str's hash, for
// python_key_hash. Set and restored by the thread holding the interpreter
// lock, around an operation that keeps it; no other key text can sit at the
// same address while the str lives.
struct KeyHint {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t hash = 0;
};
inline KeyHint key_hint;

// The str's hash, as str itself computes it (a subclass's __hash__ aside).
inline std::size_t str_hash(PyObject* str) { return static_cast<std::size_t>(PyUnicode_Type.tp_hash(str)); }

// The key hash of a memory backend reached only from Python, under the
// interpreter lock: the hint's hash for the key of the call, else the hash
// of the str that the text decodes to (the same value).
inline std::size_t python_key_hash(std::string_view key) {
  if (key.data() == key_hint.data && key.size() == key_hint.size) return key_hint.hash;
  PyObject* str = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
  if (!str) throw std::bad_alloc();  // the text came from a str: only memory can be short
  const std::size_t hash = str_hash(str);
  Py_DECREF(str);
  return hash;
}

inline std::shared_ptr<QELMMemoryBackend> python_memory_backend() {
  return std::make_shared<QELMMemoryBackend>(nullptr, &python_key_hash);
}

// Runs `op` with the key's hint set (and the one before it restored after);
// only while the lock stays held.
template <class Op>
decltype(auto) with_hint(const KeyArg& key, Op&& op) {
  struct Scope {
    KeyHint before = key_hint;
    explicit Scope(const KeyArg& k) { key_hint = {k.text.data(), k.text.size(), str_hash(k.str)}; }
    ~Scope() { key_hint = before; }
  } scope(key);
  return op();
}

inline constexpr std::string_view kCacheErrorPrefix = "Cache error: ";

// RuntimeError "Cache error: " followed by the error's text.
inline std::unexpected<py::PyErrSet> cache_error_to_py_err(const QELMError& error) {
  return py::raise_prefixed(PyExc_RuntimeError, kCacheErrorPrefix, error);
}

template <class Op>
decltype(auto) run(const QELMCacheManager& manager, Op&& op) {
  if (manager.backend()->completes_without_waiting()) return op(manager);
  return py::allow_threads([&]() -> decltype(auto) { return op(manager); });
}

// run for an operation on one key.
template <class Op>
decltype(auto) run_on(const QELMCacheManager& manager, const KeyArg& key, Op&& op) {
  if (manager.backend()->completes_without_waiting())
    return with_hint(key, [&]() -> decltype(auto) { return op(manager); });
  return py::allow_threads([&]() -> decltype(auto) { return op(manager); });
}

template <class T>
py::PyResult<T> checked(QELMResult<T>&& r) {
  return py::checked(std::move(r), kCacheErrorPrefix);
}

// The manager of a Python object: get and set read it without a borrow, as
// nothing ever borrows it exclusively (every method is const, no field is
// writable) and the caller's reference keeps it alive.
inline const QELMCacheManager& unborrowed(PyObject* self) { return *py::value_of<QELMCacheManager>(self); }

// A str of the decoded text; ASCII (most values) is copied as it is.
inline PyObject* text_to_py(std::string_view text) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t highs = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    highs |= w;
  }
  for (; i < text.size(); ++i) highs |= static_cast<unsigned char>(text[i]);
  if ((highs & kHighs) != 0) return py::to_py(text);
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (out) std::memcpy(PyUnicode_DATA(out), text.data(), text.size());
  return out;
}

// The ASCII str that get returned last (at most kReusedTextBytes long), given
// again for a hit whose text is the same bytes: a hot key read again makes no
// new object. Used under the interpreter lock only.
inline constexpr std::size_t kReusedTextBytes = 4096;
inline PyObject*& last_text() {
  static PyObject* last = nullptr;
  return last;
}

inline PyObject* reused_text(std::string_view text) {
  PyObject* last = last_text();
  if (last && static_cast<std::size_t>(PyUnicode_GET_LENGTH(last)) == text.size() &&
      std::memcmp(PyUnicode_DATA(last), text.data(), text.size()) == 0)
    return Py_NewRef(last);
  return nullptr;
}

inline void keep_text(PyObject* text) {
  if (text != last_text() && PyUnicode_IS_ASCII(text) &&
      static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) <= kReusedTextBytes)
    Py_XSETREF(last_text(), Py_NewRef(text));
}

// A hit that the backend has at hand (memory, or the hybrid's memory level)
// is read with the lock held, straight into a str; only a lookup that goes on
// to a server lets the lock go.
inline PyObject* get(PyObject* self, const KeyArg& key_arg) {
  const std::string_view key = key_arg.text;
  const QELMCacheManager& m = unborrowed(self);
  PyObject* out = nullptr;
  auto take = [&out](std::string_view text) -> QELMResult<void> {
    out = reused_text(text);
    if (!out) out = text_to_py(text);
    if (!out) return fail(QELMError::other("no memory for the value"));  // MemoryError stays raised
    return {};
  };
  if (auto at_hand = with_hint(key_arg, [&] { return m.read_at_hand(key, take); })) {
    if (!*at_hand) {
      if (PyErr_Occurred()) return nullptr;
      return (cache_error_to_py_err(at_hand->error()), nullptr);
    }
    if (!**at_hand) return py::none();
    keep_text(out);
    return out;
  }
  auto rest = checked(py::allow_threads([&] { return m.get_rest(key); }));
  if (!rest) return nullptr;
  if (!*rest) return py::none();
  out = reused_text(**rest);
  if (!out) out = text_to_py(**rest);
  if (out) keep_text(out);
  return out;
}
inline py::PyResult<void> set(PyObject* self, const KeyArg& key, std::string_view value,
                              std::optional<std::uint64_t> ttl_seconds) {
  const QELMCacheManager& m = unborrowed(self);
  return checked(run_on(m, key, [&](const QELMCacheManager& c) { return c.set(key.text, value, ttl_seconds); }));
}
inline py::PyResult<bool> delete_key(const QELMCacheManager& m, const KeyArg& key) {
  return checked(run_on(m, key, [&](const QELMCacheManager& c) { return c.delete_key(key.text); }));
}
inline bool exists(const QELMCacheManager& m, const KeyArg& key) {
  return run_on(m, key, [&](const QELMCacheManager& c) { return c.exists(key.text); });
}
inline py::PyResult<void> clear(const QELMCacheManager& m) {
  return checked(run(m, [](const QELMCacheManager& c) { return c.clear(); }));
}
inline QELMCacheStats stats(const QELMCacheManager& m) {
  return run(m, [](const QELMCacheManager& c) { return c.stats(); });
}
inline py::PyResult<std::uint64_t> cleanup_expired(const QELMCacheManager& m) {
  return checked(run(m, [](const QELMCacheManager& c) { return c.cleanup_expired(); }));
}

// get, set, delete, exists, clear, stats, cleanup_expired; each doc is its
// text signature alone.
template <class Builder>
void define_manager_methods(Builder& c) {
  c.template method<&get>("get", {"key"});
  c.template method<&set>("set", {"key", "value", "ttl_seconds"});
  c.template method<&delete_key>("delete", {"key"});
  c.template method<&exists>("exists", {"key"});
  c.template method<&clear>("clear");
  c.template method<&stats>("stats");
  c.template method<&cleanup_expired>("cleanup_expired");
}

// The record's eight fields (no doc texts) and its constructors.
template <class Builder>
void define_stats(Builder& c) {
  c.doc("Cache statistics");
  c.template constructor<&py::construct<QELMCacheStats>>({});
  c.template static_method<&QELMCacheStats::default_stats>("default_stats");
  c.template field<&QELMCacheStats::hits>("hits");
  c.template field<&QELMCacheStats::misses>("misses");
  c.template field<&QELMCacheStats::entries>("entries");
  c.template field<&QELMCacheStats::memory_usage_bytes>("memory_usage_bytes");
  c.template field<&QELMCacheStats::avg_hit_rate>("avg_hit_rate");
  c.template field<&QELMCacheStats::hit_count>("hit_count");
  c.template field<&QELMCacheStats::miss_count>("miss_count");
  c.template field<&QELMCacheStats::eviction_count>("eviction_count");
}

}  // namespace qelm::pycache
