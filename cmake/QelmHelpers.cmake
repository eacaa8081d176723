# qelm_add_subsystem(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Creates the static library qelm_<name> with src/ on its include path and
# records it for the shared library.
function(qelm_add_subsystem name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(qelm_${name} STATIC ${A_SOURCES})
  target_include_directories(qelm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(qelm_${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY QELM_SUBSYSTEM_LIBS qelm_${name})
endfunction()

# libqelm.so: every subsystem whole, plus the Python import name beside it.
function(qelm_add_shared_library)
  get_property(libs GLOBAL PROPERTY QELM_SUBSYSTEM_LIBS)
  file(WRITE ${CMAKE_BINARY_DIR}/qelm_shared.cpp "// libqelm.so is made of its subsystems\n")
  add_library(qelm SHARED ${CMAKE_BINARY_DIR}/qelm_shared.cpp)
  set(whole)
  foreach(l IN LISTS libs)
    list(APPEND whole $<TARGET_FILE:${l}>)
  endforeach()
  add_dependencies(qelm ${libs})
  target_link_libraries(qelm PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive ${libs} Python::Python)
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
  "QELM_BUILD_DIR=${CMAKE_BINARY_DIR}")

# qelm_add_gtest(<name> SOURCES ... LIBS ...)
function(qelm_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qelm_test_support GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QELM_TEST_ENV}" TIMEOUT 600)
endfunction()
