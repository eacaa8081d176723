#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef qelm_module = {
    PyModuleDef_HEAD_INIT,
    "qelm",
    "Initialize the Python module",
    -1,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qelm(void) { return PyModule_Create(&qelm_module); }
