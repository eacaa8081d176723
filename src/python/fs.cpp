// Python class of the project file system.

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fs/file_system.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

namespace {

namespace py = qelm::py;
namespace fs_errors = qelm::fs_errors;
using qelm::QELMErrorKind;
using qelm::QELMFileSystem;
using path = std::filesystem::path;

// Prefixes of the Python methods' messages; the error's text follows.
constexpr std::string_view kCreateFailed = "Failed to create filesystem: ";
constexpr std::string_view kWriteTextFailed = "Failed to write text: ";
constexpr std::string_view kWriteBytesFailed = "Failed to write bytes: ";
constexpr std::string_view kReadTextFailed = "Failed to read text: ";
// Goes with ValueError in write_json, where the text itself is at fault; kWriteJsonFailed covers
// the other failures of the same call.
constexpr std::string_view kInvalidJson = "Invalid JSON: ";
constexpr std::string_view kWriteJsonFailed = "Failed to write JSON: ";
constexpr std::string_view kReadJsonFailed = "Failed to read JSON: ";
// Takes the place of the core's own kJsonSerialize prefix in read_json, so the message does not
// carry both.
constexpr std::string_view kSerializeJsonFailed = "Failed to serialize JSON: ";
constexpr std::string_view kRemoveFileFailed = "Failed to remove file: ";
constexpr std::string_view kRemoveDirFailed = "Failed to remove directory: ";
constexpr std::string_view kCopyFailed = "Failed to copy file: ";
constexpr std::string_view kAppendFailed = "Failed to append text: ";
constexpr std::string_view kMkdirFailed = "Failed to create directory: ";
constexpr std::string_view kParentDirFailed = "Failed to ensure parent directory: ";

qelm::QELMResult<void> atomic_write_bytes(const QELMFileSystem& self, const path& file,
                                          std::vector<std::uint8_t> data) {
  // as_bytes only reinterprets the vector's storage and copies nothing. The span is valid until
  // this function returns, because data is owned by the parameter.
  return self.atomic_write_bytes(file, std::as_bytes(std::span(data)));
}

// Text that is no JSON is a ValueError and writes nothing.
py::PyResult<void> write_json(const QELMFileSystem& self, const path& file, std::string_view value) {
  auto r = self.write_json(file, value);
  // The test for success comes first, since error() has meaning only on a failed result.
  // InvalidInput must be picked out before py::checked, which would give it the general write
  // prefix.
  if (!r && r.error().kind() == QELMErrorKind::InvalidInput)
    return py::raise(PyExc_ValueError, std::string(kInvalidJson) + r.error().text());
  return py::checked(std::move(r), kWriteJsonFailed);
}

// A pipe whose reader stalls keeps the write waiting: wait without the interpreter lock.
qelm::QELMResult<void> append_text(const QELMFileSystem& self, const path& file, std::string_view text) {
  // The lambda works on C++ values only, which it must while the interpreter lock is released; no
  // Python object may be touched inside it.
  return py::allow_threads([&] { return self.append_text(file, text); });
}

// A FIFO or device keeps the read waiting for its writer: wait without the interpreter lock.
qelm::QELMResult<std::string> read_text(const QELMFileSystem& self, const path& file) {
  // The result goes back unconverted; the "Failed to read text: " prefix is added by the
  // error_prefix given at registration.
  return py::allow_threads([&] { return self.read_text(file); });
}

py::PyResult<std::string> read_json(const QELMFileSystem& self, const path& file) {
  // Only the read runs without the lock. allow_threads has returned by the time py::raise is
  // called below, so the exception is set with the lock held again.
  auto text = py::allow_threads([&] { return self.read_json(file); });
  if (!text) {
    const std::string message = text.error().message();
    // The failing stage is recognised by how the message starts, not by the error's kind. The
    // prefix is then cut off by its own length: kJsonSerialize followed by "x" becomes "Failed to
    // serialize JSON: x". Rewording must therefore go through the shared constant.
    if (message.starts_with(fs_errors::kJsonSerialize))
      return py::raise(PyExc_RuntimeError,
                       std::string(kSerializeJsonFailed) + message.substr(fs_errors::kJsonSerialize.size()));
  }
  // Takes the successful text as well as every failure that the branch above did not claim.
  return py::checked(std::move(text), kReadJsonFailed);
}

// An absolute path or a ".." component is refused: the result stays under
// the application data directory.
py::PyResult<path> ensure_category_path(const QELMFileSystem& self, std::string_view category,
                                        const path& path_or_name) {
  auto p = self.ensure_category_path(category, path_or_name);
  // Every failure of the call becomes a ValueError, whatever its kind, and the empty prefix leaves
  // the error's text to stand alone.
  if (!p) return py::raise_prefixed(PyExc_ValueError, {}, p.error());
  return std::move(*p);
}

}  // namespace

QELM_PY_CLASS(QELMFileSystem, qelm::QELMFileSystem) {
  using F = QELMFileSystem;
  c.doc("Public-facing filesystem class.");
  c.constructor<&F::with_root>({"project_root"});
  c.static_method<&F::new_auto_root>("new_auto_root_py", {}, py::error_prefix(kCreateFailed),
                                     "Create a new file system with current working directory as root from Python");
  c.method<&F::atomic_write_text>("atomic_write_text", {"path", "text"}, py::error_prefix(kWriteTextFailed));
  // A free function can stand in for a member function here: its first parameter receives the
  // object, and the Python argument names cover only the rest.
  c.method<&atomic_write_bytes>("atomic_write_bytes", {"path", "data"}, py::error_prefix(kWriteBytesFailed));
  c.method<&read_text>("read_text", {"path"}, py::error_prefix(kReadTextFailed));
  // No error_prefix for the two JSON methods: their wrappers choose the prefix, and for invalid
  // input the exception type, case by case.
  c.method<&write_json>("write_json", {"path", "value"});
  c.method<&read_json>("read_json", {"path"});
  c.method<&F::exists>("exists", {"path"});
  c.method<&F::remove_file>("remove_file", {"path"}, py::error_prefix(kRemoveFileFailed));
  c.method<&F::remove_dir_all>("remove_dir_all", {"path"}, py::error_prefix(kRemoveDirFailed));
  // "from" is a reserved word in Python, so callers normally pass this argument by position.
  c.method<&F::copy_file>("copy_file", {"from", "to"}, py::error_prefix(kCopyFailed));
  c.method<&append_text>("append_text", {"path", "text"}, py::error_prefix(kAppendFailed));
  c.method<&F::safe_mkdir>("safe_mkdir", {"path"}, py::error_prefix(kMkdirFailed));
  c.method<&F::ensure_parent_dir>("ensure_parent_dir", {"path"}, py::error_prefix(kParentDirFailed));
  c.method<&F::project_root>("get_project_root");
  c.method<&F::get_app_dir>("get_app_dir");
  c.method<&F::get_logs_dir>("get_logs_dir");
  c.method<&F::get_cache_dir>("get_cache_dir");
  c.method<&F::get_reports_dir>("get_reports_dir");
  c.method<&F::get_observability_dir>("get_observability_dir");
  c.method<&F::get_temp_dir>("get_temp_dir");
  // Registered through the wrapper above to get its ValueError, whereas normalize_under_category
  // is bound straight to the member function.
  c.method<&ensure_category_path>("ensure_category_path", {"category", "path_or_name"});
  c.method<&F::normalize_under_category>("normalize_under_category", {"category", "path_or_name"});
}
