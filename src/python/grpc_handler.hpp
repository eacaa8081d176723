#pragma once
// The gRPC handler that calls a Python object: with the method name (str)
// and the body (bytes), on any thread, taking the interpreter lock; the reply
// is bytes, a bytearray or a sequence of integers 0 to 255.

#include <Python.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/registry.hpp"
#include "grpc/server.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

namespace qelm::pygrpc {

namespace py = qelm::py;

inline constexpr std::string_view kHandlerError = "Python handler error: ";
inline constexpr std::string_view kExtractError = "Failed to extract response bytes: ";

inline std::string text_of(PyObject* o) {
  py::PyRef s = py::PyRef::steal(o ? PyObject_Str(o) : nullptr);
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (!p) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// The pending exception as "Type: repr" and its formatted traceback; clears it.
inline std::string describe_pending() {
  py::PyRef exc = py::PyRef::steal(PyErr_GetRaisedException());
  if (!exc) return "<no exception>";
  std::string out = std::string(Py_TYPE(exc.get())->tp_name) + ": " + text_of(PyObject_Repr(exc.get()));
  py::PyRef tb = py::PyRef::steal(PyException_GetTraceback(exc.get()));
  py::PyRef module = py::PyRef::steal(tb ? PyImport_ImportModule("traceback") : nullptr);
  py::PyRef lines = py::PyRef::steal(module ? PyObject_CallMethod(module.get(), "format_tb", "O", tb.get()) : nullptr);
  py::PyRef joined = py::PyRef::steal(lines ? PyUnicode_Join(nullptr, lines.get()) : nullptr);
  PyErr_Clear();
  out += "\n";
  out += joined ? text_of(joined.get()) : "<no traceback>";
  return out;
}

// The application's own error, the pending exception's text carried back as it is.
inline qelm::QELMError application_error(std::string_view prefix) {
  return qelm::QELMError(qelm::QELMErrorKind::Other, {std::string(prefix) + describe_pending()});
}

// Calls its Python object with the method name (str) and the body (bytes);
// the reply is bytes, a bytearray or a sequence of integers 0 to 255.
class PythonHandler final : public qelm::GrpcServiceHandler {
 public:
  PythonHandler(std::string name, py::PyRef handler) : name_(std::move(name)), handler_(std::move(handler)) {}

  qelm::QELMResult<std::vector<std::uint8_t>> handle(std::string_view method,
                                                     std::span<const std::uint8_t> body) override {
    return py::with_gil([&]() -> qelm::QELMResult<std::vector<std::uint8_t>> {
      py::EntryScope scope;
      py::PyRef m = py::PyRef::steal(
          PyUnicode_DecodeUTF8(method.data(), static_cast<Py_ssize_t>(method.size()), "surrogateescape"));
      py::PyRef b = py::PyRef::steal(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body.data()), static_cast<Py_ssize_t>(body.size())));
      py::PyRef r =
          py::PyRef::steal(m && b ? PyObject_CallFunctionObjArgs(handler_.get(), m.get(), b.get(), nullptr) : nullptr);
      if (!r) return qelm::fail(application_error(kHandlerError));
      std::vector<std::uint8_t> out;
      if (!py::detail::extract_bytes(r.get(), out)) return qelm::fail(application_error(kExtractError));
      return out;
    });
  }
  std::string service_name() const override { return name_; }
  // The prefix alone: descriptions and tracebacks stay in the log.
  std::string reply_text(const qelm::QELMError& error) const override {
    for (std::string_view p : {kHandlerError, kExtractError})
      if (error.message().starts_with(p)) return std::string(p.substr(0, p.size() - 2));
    return error.message();
  }

 private:
  std::string name_;
  py::PyRef handler_;  // released under the lock, or deferred to the next entry
};

// Writes a server's handler failures to Python's logging, logger "QELM.Grpc".
inline void log_to_python(const qelm::ErrorText& text) {
  const std::string_view message = text.view();
  py::with_gil([&] {
    py::PyRef logging = py::PyRef::steal(PyImport_ImportModule("logging"));
    py::PyRef logger =
        py::PyRef::steal(logging ? PyObject_CallMethod(logging.get(), "getLogger", "s", "QELM.Grpc") : nullptr);
    py::PyRef r = py::PyRef::steal(logger ? PyObject_CallMethod(logger.get(), "error", "s#", message.data(),
                                                                static_cast<Py_ssize_t>(message.size()))
                                          : nullptr);
    PyErr_Clear();
  });
}

// A server held by a Python object: every wait, the object's end included,
// releases the interpreter lock, so handlers waiting for it can finish.
struct ServerBox {
  explicit ServerBox(std::unique_ptr<qelm::QELMGrpcServer> s) : server(std::move(s)) {}
  ServerBox(ServerBox&&) = default;
  ServerBox& operator=(ServerBox&&) = default;
  qelm::QELMResult<void> start() {
    return py::allow_threads([&] { return server->start(); });
  }
  void stop() {
    py::allow_threads([&] { server->stop(); });
  }
  std::unique_ptr<qelm::QELMGrpcServer> server;
};

}  // namespace qelm::pygrpc
