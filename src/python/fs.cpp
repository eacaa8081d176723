// Python class of the project file system.

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fs/file_system.hpp"
#include "python/bind/bind.hpp"

namespace {

// A path argument: a str without NUL characters (the system calls would cut
// the path at the first one and act on another file).
struct PathArg {
  std::filesystem::path p;
  operator const std::filesystem::path&() const { return p; }
};

constexpr std::string_view kEmbeddedNul = "embedded null byte";

}  // namespace

namespace qelm::py {
template <>
struct FromPy<PathArg> {
  static bool extract(PyObject* o, std::optional<PathArg>& out) {
    std::optional<std::string_view> text;
    if (!FromPy<std::string_view>::extract(o, text)) return false;
    if (text->find('\0') != std::string_view::npos) return (raise(PyExc_ValueError, kEmbeddedNul), false);
    out.emplace(PathArg{std::filesystem::path(*text)});
    return true;
  }
};
}  // namespace qelm::py

namespace {

namespace py = qelm::py;
namespace fs_errors = qelm::fs_errors;
using qelm::QELMError;
using qelm::QELMErrorKind;
using qelm::QELMFileSystem;
using qelm::QELMResult;
using path = std::filesystem::path;

// Prefixes of the Python methods' messages; the error's text follows.
constexpr std::string_view kCreateFailed = "Failed to create filesystem: ";
constexpr std::string_view kWriteTextFailed = "Failed to write text: ";
constexpr std::string_view kWriteBytesFailed = "Failed to write bytes: ";
constexpr std::string_view kReadTextFailed = "Failed to read text: ";
constexpr std::string_view kInvalidJson = "Invalid JSON: ";
constexpr std::string_view kWriteJsonFailed = "Failed to write JSON: ";
constexpr std::string_view kReadJsonFailed = "Failed to read JSON: ";
constexpr std::string_view kSerializeJsonFailed = "Failed to serialize JSON: ";
constexpr std::string_view kRemoveFileFailed = "Failed to remove file: ";
constexpr std::string_view kRemoveDirFailed = "Failed to remove directory: ";
constexpr std::string_view kCopyFailed = "Failed to copy file: ";
constexpr std::string_view kAppendFailed = "Failed to append text: ";
constexpr std::string_view kMkdirFailed = "Failed to create directory: ";
constexpr std::string_view kParentDirFailed = "Failed to ensure parent directory: ";

std::unexpected<py::PyErrSet> raise_prefixed(PyObject* type, std::string_view prefix, const QELMError& error) {
  std::string message(prefix);
  message += error.message();
  return py::raise(type, message);
}

// A path as str; bytes that are not UTF-8 become U+FFFD.
PyObject* path_to_py(const path& p) {
  const std::string& s = p.native();
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

py::PyResult<void> done(QELMResult<void> r, std::string_view prefix) {
  if (!r) return raise_prefixed(PyExc_RuntimeError, prefix, r.error());
  return {};
}
py::PyResult<PyObject*> path_or_raise(QELMResult<path> r, std::string_view prefix) {
  if (!r) return raise_prefixed(PyExc_RuntimeError, prefix, r.error());
  return path_to_py(*r);
}

// ---- bodies ---------------------------------------------------------------------------

QELMFileSystem with_root(PathArg project_root) { return QELMFileSystem::with_root(std::move(project_root.p)); }

py::PyResult<QELMFileSystem> new_auto_root() {
  auto fs = QELMFileSystem::new_auto_root();
  if (!fs) return raise_prefixed(PyExc_RuntimeError, kCreateFailed, fs.error());
  return std::move(*fs);
}

py::PyResult<void> atomic_write_text(const QELMFileSystem& self, PathArg file, std::string_view text) {
  return done(self.atomic_write_text(file, text), kWriteTextFailed);
}

py::PyResult<void> atomic_write_bytes(const QELMFileSystem& self, PathArg file, std::vector<std::uint8_t> data) {
  return done(self.atomic_write_bytes(file, std::as_bytes(std::span(data))), kWriteBytesFailed);
}

py::PyResult<std::string> read_text(const QELMFileSystem& self, PathArg file) {
  auto text = self.read_text(file);
  if (!text) return raise_prefixed(PyExc_RuntimeError, kReadTextFailed, text.error());
  return std::move(*text);
}

// Text that is no JSON is a ValueError and writes nothing.
py::PyResult<void> write_json(const QELMFileSystem& self, PathArg file, std::string_view value) {
  auto r = self.write_json(file, value);
  if (!r && r.error().kind() == QELMErrorKind::InvalidInput)
    return py::raise(PyExc_ValueError, std::string(kInvalidJson) + r.error().text());
  return done(std::move(r), kWriteJsonFailed);
}

py::PyResult<std::string> read_json(const QELMFileSystem& self, PathArg file) {
  auto text = self.read_json(file);
  if (!text) {
    const std::string message = text.error().message();
    if (message.starts_with(fs_errors::kJsonSerialize))
      return py::raise(PyExc_RuntimeError,
                       std::string(kSerializeJsonFailed) + message.substr(fs_errors::kJsonSerialize.size()));
    return raise_prefixed(PyExc_RuntimeError, kReadJsonFailed, text.error());
  }
  return std::move(*text);
}

bool exists(const QELMFileSystem& self, PathArg p) { return self.exists(p); }

py::PyResult<void> remove_file(const QELMFileSystem& self, PathArg file) {
  return done(self.remove_file(file), kRemoveFileFailed);
}

py::PyResult<void> remove_dir_all(const QELMFileSystem& self, PathArg dir) {
  return done(self.remove_dir_all(dir), kRemoveDirFailed);
}

py::PyResult<void> copy_file(const QELMFileSystem& self, PathArg from, PathArg to) {
  return done(self.copy_file(from, to), kCopyFailed);
}

py::PyResult<void> append_text(const QELMFileSystem& self, PathArg file, std::string_view text) {
  return done(self.append_text(file, text), kAppendFailed);
}

py::PyResult<PyObject*> safe_mkdir(const QELMFileSystem& self, PathArg dir) {
  return path_or_raise(self.safe_mkdir(dir), kMkdirFailed);
}

py::PyResult<PyObject*> ensure_parent_dir(const QELMFileSystem& self, PathArg file) {
  return path_or_raise(self.ensure_parent_dir(file), kParentDirFailed);
}

PyObject* get_project_root(const QELMFileSystem& self) { return path_to_py(self.project_root()); }

template <path (QELMFileSystem::*Dir)() const>
PyObject* directory(const QELMFileSystem& self) {
  return path_to_py((self.*Dir)());
}

// An absolute path or a ".." component is refused: the result stays under
// the application data directory.
py::PyResult<PyObject*> ensure_category_path(const QELMFileSystem& self, std::string_view category,
                                             PathArg path_or_name) {
  auto p = self.ensure_category_path(category, path_or_name);
  if (!p) return py::raise(PyExc_ValueError, p.error().message());
  return path_to_py(*p);
}

PyObject* normalize_under_category(const QELMFileSystem& self, std::string_view category, PathArg path_or_name) {
  return path_to_py(self.normalize_under_category(category, path_or_name));
}

}  // namespace

QELM_PY_CLASS(QELMFileSystem, qelm::QELMFileSystem) {
  c.doc("Public-facing filesystem class.");
  c.constructor<&with_root>({"project_root"});
  c.static_method<&new_auto_root>("new_auto_root_py", {},
                                  "Create a new file system with current working directory as root from Python");
  c.method<&atomic_write_text>("atomic_write_text", {"path", "text"});
  c.method<&atomic_write_bytes>("atomic_write_bytes", {"path", "data"});
  c.method<&read_text>("read_text", {"path"});
  c.method<&write_json>("write_json", {"path", "value"});
  c.method<&read_json>("read_json", {"path"});
  c.method<&exists>("exists", {"path"});
  c.method<&remove_file>("remove_file", {"path"});
  c.method<&remove_dir_all>("remove_dir_all", {"path"});
  c.method<&copy_file>("copy_file", {"from", "to"});
  c.method<&append_text>("append_text", {"path", "text"});
  c.method<&safe_mkdir>("safe_mkdir", {"path"});
  c.method<&ensure_parent_dir>("ensure_parent_dir", {"path"});
  c.method<&get_project_root>("get_project_root");
  c.method<&directory<&QELMFileSystem::get_app_dir>>("get_app_dir");
  c.method<&directory<&QELMFileSystem::get_logs_dir>>("get_logs_dir");
  c.method<&directory<&QELMFileSystem::get_cache_dir>>("get_cache_dir");
  c.method<&directory<&QELMFileSystem::get_reports_dir>>("get_reports_dir");
  c.method<&directory<&QELMFileSystem::get_observability_dir>>("get_observability_dir");
  c.method<&directory<&QELMFileSystem::get_temp_dir>>("get_temp_dir");
  c.method<&ensure_category_path>("ensure_category_path", {"category", "path_or_name"});
  c.method<&normalize_under_category>("normalize_under_category", {"category", "path_or_name"});
}
