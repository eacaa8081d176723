# qelm_add_subsystem(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Creates the static library qelm_<name> with src/ on its include path and
# records it for the shared library. A library names every library it uses:
# linking it alone links all it needs.
function(qelm_add_subsystem name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(qelm_${name} STATIC ${A_SOURCES})
  target_include_directories(qelm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(qelm_${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY QELM_SUBSYSTEM_LIBS qelm_${name})
endfunction()

# Appends `lib` to the link order after every qelm_* library it links (depth first).
function(_qelm_after_deps lib)
  get_property(seen GLOBAL PROPERTY _QELM_LINK_ORDER)
  if(lib IN_LIST seen)
    return()
  endif()
  get_target_property(deps ${lib} LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^qelm_" AND TARGET ${dep})
      _qelm_after_deps(${dep})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY _QELM_LINK_ORDER ${lib})
endfunction()

# libqelm.so: every subsystem whole, plus the Python import name beside it.
# The subsystems go on the link line each before what it links, so that the
# linker sees every archive once.
function(qelm_add_shared_library)
  get_property(registered GLOBAL PROPERTY QELM_SUBSYSTEM_LIBS)
  foreach(l IN LISTS registered)
    _qelm_after_deps(${l})
  endforeach()
  get_property(libs GLOBAL PROPERTY _QELM_LINK_ORDER)
  list(REVERSE libs)
  file(WRITE ${CMAKE_BINARY_DIR}/qelm_shared.cpp "// libqelm.so is made of its subsystems\n")
  add_library(qelm SHARED ${CMAKE_BINARY_DIR}/qelm_shared.cpp)
  list(JOIN libs "," whole)
  target_link_libraries(qelm PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${whole}>" Python::Python)
  # The subsystems also reach the link through one another: whole there too.
  set_property(TARGET qelm PROPERTY LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${whole}")
  target_link_options(qelm PRIVATE -Wl,--no-undefined)
  set_target_properties(qelm PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  set(QELM_PYTHON_DIR ${CMAKE_BINARY_DIR}/python CACHE INTERNAL "")
  add_custom_command(TARGET qelm POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QELM_PYTHON_DIR}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:qelm>
            ${QELM_PYTHON_DIR}/qelm.cpython-313-x86_64-linux-gnu.so
    VERBATIM)
endfunction()

# Test environment shared by every test: where the services are and whether
# a missing one fails (CI) or skips.
set(QELM_TEST_ENV
  "QELM_SERVICES_ENV=${CMAKE_BINARY_DIR}/services.env"
  "QELM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "QELM_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "UBSAN_OPTIONS=print_stacktrace=1"
  "TSAN_OPTIONS=second_deadlock_stack=1"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan-suppressions.txt:print_suppressions=0")

# qelm_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
# LABELS defaults to unit; a suite that needs a running service says service.
function(qelm_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qelm_test_support GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QELM_TEST_ENV}" TIMEOUT 600 LABELS "${A_LABELS}")
  # A service suite once more without its settings: it skips, and no teardown
  # trips over what a skipped setup left unset.
  if("service" IN_LIST A_LABELS)
    add_test(NAME ${name}_without_settings COMMAND ${name})
    set_tests_properties(${name}_without_settings PROPERTIES TIMEOUT 600 LABELS service
      ENVIRONMENT "${QELM_TEST_ENV};QELM_SERVICES_ENV=${CMAKE_BINARY_DIR}/no-such-services.env;CI=false")
  endif()
endfunction()
