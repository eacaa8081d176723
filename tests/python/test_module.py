import ctypes
import unittest

import qelm


class ModuleImport(unittest.TestCase):
    def test_name_and_doc(self):
        self.assertEqual(qelm.__name__, "qelm")
        self.assertEqual(qelm.__doc__, "Initialize the Python module")

    def test_same_library_serves_c(self):
        lib = ctypes.CDLL(qelm.__file__)
        lib.qelm_version.restype = ctypes.c_void_p
        ptr = lib.qelm_version()
        try:
            self.assertEqual(ctypes.string_at(ptr), b"0.1.8-beta.3")
        finally:
            lib.qelm_string_free(ctypes.c_void_p(ptr))


if __name__ == "__main__":
    unittest.main()
