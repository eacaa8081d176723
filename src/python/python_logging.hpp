#pragma once
// Warnings of the library sent to Python's logging, under the library's log
// target (a Python program has no QELMLogger of ours at hand). Call with the
// interpreter lock held; a failing handler goes to the unraisable hook.

#include <string>
#include <string_view>

#include "python/bind/bind.hpp"

namespace qelm::py {

inline void log_python_warning(std::string_view target, std::string_view message) {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  PyRef logger = logging ? PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s#", target.data(),
                                                            static_cast<Py_ssize_t>(target.size())))
                         : PyRef();
  PyRef done = logger ? PyRef::steal(PyObject_CallMethod(logger.get(), "warning", "ss#", "%s", message.data(),
                                                         static_cast<Py_ssize_t>(message.size())))
                      : PyRef();
  if (!done) PyErr_WriteUnraisable(nullptr);
}

}  // namespace qelm::py
