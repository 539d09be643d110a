# Compiler flags, sanitizers and ccache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # A fresh clone in another folder still hits the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

add_library(qorv_flags INTERFACE)
target_compile_options(qorv_flags INTERFACE -Wall -Wextra -Wpedantic)
if(QORV_WERROR)
  target_compile_options(qorv_flags INTERFACE -Werror)
endif()
if(QORV_SANITIZE AND QORV_TSAN)
  message(FATAL_ERROR "QORV_SANITIZE and QORV_TSAN cannot share a build")
endif()
if(QORV_SANITIZE)
  target_compile_options(qorv_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(qorv_flags INTERFACE -fsanitize=address,undefined)
endif()
if(QORV_TSAN)
  # -Wno-tsan: GCC warns that Asio's atomic_thread_fence is not instrumented.
  target_compile_options(qorv_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(qorv_flags INTERFACE -fsanitize=thread)
endif()
# Debug builds with sanitizers are slow to link with full debug info; -g1 keeps line tables.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(qorv_flags INTERFACE -g1)
endif()
