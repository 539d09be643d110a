# Compiler flags, sanitizers and ccache.
# Set for this tree's own targets only; as a subdirectory of another project, on request.
option(QORV_CCACHE "Compile this tree's units through ccache (when present)" ${PROJECT_IS_TOP_LEVEL})
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND QORV_CCACHE)
  # A fresh clone in another folder still hits the cache: paths below the tree are hashed
  # relative to it, and the working directory that -g records is not hashed. Depend mode:
  # a miss takes the included files from the compile's own -MD list instead of running
  # the preprocessor first (about a second per unit of this tree).
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${QORV_ROOT} CCACHE_NOHASHDIR=true CCACHE_DEPEND=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      "CCACHE_IGNOREOPTIONS=--param=ggc-min-heapsize=*" ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Warnings, sanitizers and debug level of this tree's own units. Linked privately (build
# interface only), so a consumer's own flags stay its own.
add_library(qorv_flags INTERFACE)
target_compile_options(qorv_flags INTERFACE -Wall -Wextra -Wpedantic)
# This tree keeps off Asio's deprecated interfaces; a consumer may still use them.
target_compile_definitions(qorv_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(QORV_WERROR)
  target_compile_options(qorv_flags INTERFACE -Werror)
endif()
# GCC 12's -Wrestrict and -Wmaybe-uninitialized misfire on std::string concatenation and
# moves once inlined (optimized builds only; fixed in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qorv_flags INTERFACE -Wno-restrict
                                              $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()
if(QORV_SANITIZE AND QORV_TSAN)
  message(FATAL_ERROR "QORV_SANITIZE and QORV_TSAN cannot share a build")
endif()
# A sanitized static library needs the sanitizer's runtime wherever it is linked, so these
# link options travel with the libraries (also in the installed package).
set(QORV_SANITIZER_LINK_OPTIONS "")
if(QORV_SANITIZE)
  target_compile_options(qorv_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  set(QORV_SANITIZER_LINK_OPTIONS -fsanitize=address,undefined)
endif()
if(QORV_TSAN)
  # -Wno-tsan: GCC warns that Asio's atomic_thread_fence is not instrumented.
  target_compile_options(qorv_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  set(QORV_SANITIZER_LINK_OPTIONS -fsanitize=thread)
endif()
if(QORV_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QORV_LIBFUZZER needs clang (libFuzzer)")
  endif()
  if(QORV_SANITIZE OR QORV_TSAN)
    message(FATAL_ERROR "QORV_LIBFUZZER brings its own sanitizer (AddressSanitizer)")
  endif()
  # Every unit carries libFuzzer's coverage; only the fuzz entries link its main.
  target_compile_options(qorv_flags INTERFACE -fsanitize=fuzzer-no-link,address
                                              -fno-omit-frame-pointer)
  set(QORV_SANITIZER_LINK_OPTIONS -fsanitize=address)
endif()
target_link_options(qorv_flags INTERFACE ${QORV_SANITIZER_LINK_OPTIONS})

# Profile-guided build of this tree's libraries and programs (scripts/pgo_build.sh runs the
# three steps): GENERATE instruments them, a run of the training workload writes the profile
# to QORV_PGO_DIR, and USE compiles them again with it. The gain is the layout of the code a
# call runs: its hot paths packed together and its error paths moved aside
# (docs/decisions.md). GENERATE and USE must build in the same folder: the profile's files
# are named after the objects' paths.
set(QORV_PGO "" CACHE STRING "Profile-guided build: GENERATE or USE (empty: off)")
set(QORV_PGO_DIR "${CMAKE_BINARY_DIR}/pgo-profile" CACHE PATH
    "Where a GENERATE build writes its profile and a USE build reads it")
set(QORV_PGO_COMPILE_OPTIONS "")
set(QORV_PGO_LINK_OPTIONS "")
if(QORV_PGO)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "QORV_PGO is for GCC (its profile format)")
  endif()
  if(QORV_PGO STREQUAL "GENERATE")
    # Calls may run on several threads of the caller's event loop.
    set(QORV_PGO_COMPILE_OPTIONS -fprofile-generate=${QORV_PGO_DIR} -fprofile-update=prefer-atomic)
    # Whatever links an instrumented library needs the profiling runtime.
    set(QORV_PGO_LINK_OPTIONS -fprofile-generate=${QORV_PGO_DIR})
  elseif(QORV_PGO STREQUAL "USE")
    if(NOT EXISTS "${QORV_PGO_DIR}")
      message(FATAL_ERROR "QORV_PGO=USE: no profile in ${QORV_PGO_DIR} (run a GENERATE build's "
                          "training first: scripts/pgo_build.sh)")
    endif()
    # Code the training did not run keeps its ordinary optimisation; a function edited since
    # the training is compiled without its profile, with a warning.
    set(QORV_PGO_COMPILE_OPTIONS -fprofile-use=${QORV_PGO_DIR} -fprofile-partial-training
                                 -fprofile-correction -Wno-missing-profile
                                 -Wno-error=coverage-mismatch)
  else()
    message(FATAL_ERROR "QORV_PGO must be GENERATE, USE or empty, got '${QORV_PGO}'")
  endif()
  # This tree's programs too: the event loop a call runs on (Asio's scheduler and reactor) is
  # compiled into the program that runs it, not into the libraries. (The link option comes with
  # the libraries.)
  target_compile_options(qorv_flags INTERFACE ${QORV_PGO_COMPILE_OPTIONS})
endif()
# Debug builds with sanitizers are slow to link with full debug info; -g1 keeps line tables.
# A tree whose reports need no line numbers (the fuzz and ThreadSanitizer trees of
# scripts/test.sh) compiles faster without any.
option(QORV_DEBUG_INFO "Line tables (-g1) in Debug builds; OFF: no debug information" ON)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  if(QORV_DEBUG_INFO)
    target_compile_options(qorv_flags INTERFACE -g1)
  else()
    target_compile_options(qorv_flags INTERFACE -g0)
  endif()
endif()

# g++ collects its heap whenever it grows past a floor of 128 MiB, and a sanitized,
# coroutine-heavy unit of this tree allocates gigabytes: about 8 % of a compile goes to
# collections. Where memory allows (scripts/test.sh sets the floor from the memory per
# compile job) a higher floor skips them. It changes no output, so the compiler cache leaves
# it out of the hash (above).
set(QORV_GCC_GC_HEAP_MB "" CACHE STRING
    "g++ only: heap size in MiB below which a compile never collects (empty: g++'s own)")
if(QORV_GCC_GC_HEAP_MB AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  if(NOT QORV_GCC_GC_HEAP_MB MATCHES "^[0-9]+$")
    message(FATAL_ERROR "QORV_GCC_GC_HEAP_MB must be a number of MiB, got '${QORV_GCC_GC_HEAP_MB}'")
  endif()
  math(EXPR _qorv_gc_heap_kb "${QORV_GCC_GC_HEAP_MB} * 1024")
  target_compile_options(qorv_flags INTERFACE "--param=ggc-min-heapsize=${_qorv_gc_heap_kb}")
endif()

# A compile in this tree may need about 3.5 GiB (a unit of 16 sanitized test files, with
# the collection floor above), so ninja runs at most one per 3.5 GiB of memory, whatever -j
# asks; scripts/test.sh passes the same count, from which it sets that floor.
set(QORV_COMPILE_JOBS "" CACHE STRING
    "Compiles at once at most, with Ninja (empty: one per 3.5 GiB of memory)")
if(CMAKE_GENERATOR MATCHES "Ninja")
  if(QORV_COMPILE_JOBS)
    if(NOT QORV_COMPILE_JOBS MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "QORV_COMPILE_JOBS must be a positive number, got '${QORV_COMPILE_JOBS}'")
    endif()
    set(_qorv_compile_jobs ${QORV_COMPILE_JOBS})
  else()
    cmake_host_system_information(RESULT _qorv_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
    math(EXPR _qorv_compile_jobs "${_qorv_memory_mb} / 3584")
    if(_qorv_compile_jobs LESS 1)
      set(_qorv_compile_jobs 1)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS qorv_compile=${_qorv_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE qorv_compile)
endif()

# A sanitized Debug program holds millions of relative relocations (mostly the check sites'
# data): position-dependent, it links about three times faster and starts without applying
# them, which every test process of the tree pays once per suite.
if(QORV_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_link_options(qorv_flags INTERFACE
                      $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Programs of this tree (tests, examples, benchmarks) link with lld when the compiler can
# use it, and record only the shared libraries they use: the dependency list names every
# optional library, and each one loaded costs start-up time in every test process.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QORV_HAS_LLD)
if(QORV_HAS_LLD)
  target_link_options(qorv_flags INTERFACE -fuse-ld=lld)
endif()
target_link_options(qorv_flags INTERFACE -Wl,--as-needed)

# g++ moves the cold blocks of an optimised function into a part of their own; a program
# linked with lld 14 then aborts in the unwinder when an exception leaves such a part (a
# refused connect's error, rethrown). Whole functions unwind with every linker, and the
# library's objects reach programs linked with whatever linker their authors use.
target_compile_options(qorv_flags INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-fno-reorder-blocks-and-partition>)
