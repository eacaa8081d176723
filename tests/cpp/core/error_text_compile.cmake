# cmake -DCXX=... -DSOURCE=... -DINCLUDES="a;b" -DCASES=n -P error_text_compile.cmake
# Case 0 compiles; every other case is refused by the error text's rule (a
# call that needs a constant expression, or an argument kind not allowed),
# not by some other mistake.
set(flags -std=c++23 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
set(failed "")
foreach(n RANGE 0 ${CASES})
  execute_process(COMMAND ${CXX} ${flags} -DCASE=${n} ${SOURCE}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(n EQUAL 0)
    if(NOT rc EQUAL 0)
      string(APPEND failed "case 0 does not compile:\n${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failed "case ${n} compiles\n")
  elseif(NOT err MATCHES "constant expression|call to non-.*constexpr|constraints not satisfied|no matching function|cannot convert")
    string(APPEND failed "case ${n} is refused for another reason:\n${err}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
