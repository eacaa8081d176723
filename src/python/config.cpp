// Python classes of the configuration store and its manager.

#include "config/config.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "python/bind/bind.hpp"

namespace {

using qelm::QELMConfig;
using qelm::QELMConfigManager;

namespace py = qelm::py;

// The value of a Python QELMConfig: the store, and the answers given to
// exact str keys, by key, until the key is set again: the Python text of a
// value, or None for an absent key (at most kMaxAbsentAnswers of those). A
// repeated read is then one dict lookup on the key's cached hash.
struct ConfigObject {
  static constexpr std::size_t kMaxAbsentAnswers = 1024;

  ConfigObject() = default;
  // A copy starts without answers: they belong to the store they were read from.
  ConfigObject(const ConfigObject& other) : store(other.store) {}
  ConfigObject& operator=(const ConfigObject& other) {
    store = other.store;
    forget();
    return *this;
  }
  void forget() const {
    reads = py::PyRef();
    absent_answers = 0;
  }

  QELMConfig store;
  mutable py::PyRef reads;  // dict, made by the first read of an exact str key
  mutable std::size_t absent_answers = 0;
};

std::optional<std::string_view> text_argument(PyObject* o, const char* name) {
  std::optional<std::string_view> text;
  if (!py::FromPy<std::string_view>::extract(o, text)) py::relabel_argument_error(name);
  return text;
}

PyObject* config_get(const ConfigObject& self, PyObject* key) {
  const bool exact = PyUnicode_CheckExact(key);
  if (exact && self.reads) {
    // An exact str key compares and hashes without running Python code.
    if (PyObject* v = PyDict_GetItemWithError(self.reads.get(), key)) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  const auto text = text_argument(key, "key");
  if (!text) return nullptr;
  const std::string* value = self.store.get_str(*text);
  if (!value && !(exact && self.absent_answers < ConfigObject::kMaxAbsentAnswers)) return py::none();
  PyObject* out = value ? py::to_py(*value) : py::none();
  if (exact && out) {
    if (!self.reads) self.reads = py::PyRef::steal(PyDict_New());
    // Without room for it the answer is simply not kept.
    if (!self.reads || PyDict_SetItem(self.reads.get(), key, out) != 0) {
      PyErr_Clear();
    } else if (!value) {
      ++self.absent_answers;
    }
  }
  return out;
}

PyObject* config_set(ConfigObject& self, PyObject* key, PyObject* value) {
  const auto key_text = text_argument(key, "key");
  if (!key_text) return nullptr;
  const auto value_text = text_argument(value, "value");
  if (!value_text) return nullptr;
  self.store.set(*key_text, *value_text);
  if (self.reads) {
    // A str subclass may hash its own way: then every answer goes.
    PyObject* old = nullptr;
    if (!PyUnicode_CheckExact(key) || PyDict_Pop(self.reads.get(), key, &old) < 0) {
      PyErr_Clear();
      self.forget();
    } else if (old == Py_None) {
      --self.absent_answers;
    }
    Py_XDECREF(old);
  }
  return py::none();
}

std::optional<double> config_get_f64(const ConfigObject& self, std::string_view key) { return self.store.get_f64(key); }
std::optional<std::uint64_t> config_get_usize(const ConfigObject& self, std::string_view key) {
  return self.store.get_usize(key);
}
bool config_contains(const ConfigObject& self, std::string_view key) { return self.store.contains(key); }
std::vector<std::string> config_keys(const ConfigObject& self) { return self.store.keys(); }
std::vector<std::string> config_values(const ConfigObject& self) { return self.store.values(); }
std::size_t config_len(const ConfigObject& self) { return self.store.len(); }

void add_file_source(QELMConfigManager& self, const std::filesystem::path& path) { self.add_file_source(path); }
// Reads the one value under the store's shared lock: a concurrent load is seen whole or not at all.
std::optional<std::string> manager_get(const QELMConfigManager& self, std::string_view key) { return self.get(key); }

}  // namespace

QELM_PY_CLASS(QELMConfig, ConfigObject) {
  c.doc("Basic configuration storage with typed access methods.");
  c.constructor<&py::construct<ConfigObject>>({});
  c.method<&config_get>("get", {"key"}, "The value stored under the key, or None.");
  c.method<&config_set>("set", {"key", "value"}, "Stores the value under the key, replacing an earlier one.");
  c.method<&config_get_f64>("get_f64", {"key"}, "The value read as a float, or None when absent or not a number.");
  c.method<&config_get_usize>("get_usize", {"key"},
                              "The value read as an unsigned integer, or None when absent or not one.");
  c.method<&config_contains>("contains", {"key"}, "Whether the key is present.");
  c.method<&config_keys>("keys", {}, "All keys.");
  c.method<&config_values>("values", {}, "All values, in the order of keys().");
  c.method<&config_len>("len", {}, "The number of keys.");
}

QELM_PY_CLASS(QELMConfigManager, qelm::QELMConfigManager) {
  c.doc("Public-facing configuration manager with hot reload support.");
  c.constructor<&py::construct<QELMConfigManager>>({});
  c.method<&add_file_source>("add_file_source", {"path"}, "Appends a configuration file source.");
  c.method<&QELMConfigManager::add_environment_source>("add_environment_source", {},
                                                       "Appends the process environment as a source.");
  c.method<&manager_get>("get", {"key"}, "The value stored under the key, or None.");
}
