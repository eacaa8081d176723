"""A small qelm application running on its embedded defaults."""

import ctypes

import qelm


def library_version():
    lib = ctypes.CDLL(qelm.__file__)
    lib.qelm_version.restype = ctypes.c_void_p
    ptr = lib.qelm_version()
    try:
        return ctypes.string_at(ptr).decode()
    finally:
        lib.qelm_string_free(ctypes.c_void_p(ptr))


def main():
    print(f"qelm {library_version()}")
    print(qelm.__doc__)


if __name__ == "__main__":
    main()
