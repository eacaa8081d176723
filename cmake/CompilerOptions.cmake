find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when __cpp_concepts says C++20's
  # concepts; clang 16 to 18 implement them (conditionally trivial special
  # members included) but still announce the older value. Older clang cannot
  # compile the tree.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile qelm: use clang 16 or newer (clang-16)")
  elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  endif()
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QELM_WERROR)
  add_compile_options(-Werror)
endif()
set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_DEBUG "-O0 -g")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")

if(QELM_SANITIZE)
  # A finding ends the program (UBSan would only print and go on).
  add_compile_options(-fsanitize=${QELM_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QELM_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation makes g++ 12 see uninitialised reads in libstdc++
    # (std::regex, std::function) that are not there.
    add_compile_options(-Wno-maybe-uninitialized)
    if(QELM_SANITIZE MATCHES "thread")
      # Asio's fenced blocks: TSan does not see fences, and says so.
      add_compile_options(-Wno-tsan)
    endif()
  endif()
endif()
if(QELM_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz targets add its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
