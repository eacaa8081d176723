# Dependencies used by several subsystems. Every dependency comes from a
# Debian package (scripts/install-deps); one used in a single place is looked
# up in that place's CMakeLists.txt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# CPython 3.13 from pyenv: the module and every Python class link against it.
if(NOT Python_ROOT_DIR)
  execute_process(COMMAND pyenv prefix 3.13.0 OUTPUT_VARIABLE _pyroot
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _pyrc)
  if(NOT _pyrc EQUAL 0 OR NOT _pyroot)
    file(GLOB _pyroots "$ENV{HOME}/.pyenv/versions/3.13*")
    list(SORT _pyroots)
    list(GET _pyroots 0 _pyroot)
  endif()
  if(NOT _pyroot)
    message(FATAL_ERROR "Python 3.13 not found: install it with pyenv (pyenv install 3.13.0)")
  endif()
  set(Python_ROOT_DIR ${_pyroot})
endif()
set(Python_FIND_STRATEGY LOCATION)
set(Python_FIND_VIRTUALENV STANDARD)
find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Embed Development.Module)

find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
# The cache backend, the network clients and their tests and benchmarks.
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
