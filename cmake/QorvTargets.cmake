# Targets are made from the tree: every .cpp below a top folder belongs to its library,
# every *_test.cpp below tests/ to the test program of its folder.

# qorv_library(NAME DIR DEPS ...): a static library of DIR's sources (tests excluded).
function(qorv_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(NOT dir STREQUAL "tests/testing")
    list(FILTER srcs EXCLUDE REGEX "/tests/")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(dir STREQUAL "tests/testing")
      # The one unit that knows where the tree is; every other test unit stays path-free.
      set_source_files_properties("${CMAKE_SOURCE_DIR}/tests/testing/paths.cpp" PROPERTIES
        COMPILE_DEFINITIONS "QORV_CONFIGURED_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
    endif()
    if(QORV_PCH)
      target_precompile_headers(${name} PRIVATE ${QORV_PCH_HEADERS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qorv_add_tests(ROOT): one test program per folder holding *_test.cpp files, each test
# registered with two labels: its top folder and its package path (support.json).
function(qorv_add_tests root)
  if(QORV_PCH)
    # One precompiled header for every test program: they share flags, so it is built once.
    add_library(qorv_test_pch OBJECT "${CMAKE_SOURCE_DIR}/cmake/pch_stub.cpp")
    target_link_libraries(qorv_test_pch PRIVATE qorv_inference qorv_testing GTest::gmock)
    # Not <boost/asio.hpp>: it pulls in <termios.h>, whose macros (ECHO, B0, ...) would leak
    # into every test.
    target_precompile_headers(qorv_test_pch PRIVATE ${QORV_PCH_HEADERS} <boost/asio/awaitable.hpp>
      <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
      <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
      <boost/asio/experimental/awaitable_operators.hpp>
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*_test.cpp")
  set(dirs "")
  foreach(t ${tests})
    get_filename_component(d "${t}" DIRECTORY)
    list(APPEND dirs "${d}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(GLOB srcs CONFIGURE_DEPENDS "${d}/*_test.cpp")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/${root}" "${d}")
    string(REPLACE "/" "." package "${rel}")
    string(REPLACE "/" ";" parts "${rel}")
    list(GET parts 0 top)
    string(REPLACE "." "_" target "test_${package}")
    add_executable(${target} ${srcs})
    # A test program links the library of its own top folder (and what that needs), so
    # building one layer's tests does not build the layers above it.
    set(layer "")
    if(top STREQUAL "support")
      set(layer qorv_support)
    elseif(top STREQUAL "qorv_core")
      set(layer qorv_core)
    elseif(top STREQUAL "clients")
      set(layer qorv_clients)
    else()
      set(layer qorv_inference)
    endif()
    target_link_libraries(${target} PRIVATE ${layer} qorv_testing GTest::gmock_main)
    if(QORV_PCH)
      target_precompile_headers(${target} REUSE_FROM qorv_test_pch)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
    # Discovery flattens a list of labels into separate property names, so both labels are
    # set by a second include file that ctest reads after the discovered tests.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labels_file}"
      "set(_qorv_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
      "set(_qorv_target ${target})\n"
      "set(_qorv_labels [==[${top};${package}]==])\n"
      "include([==[${CMAKE_SOURCE_DIR}/cmake/QorvTestLabels.cmake]==])\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endforeach()
endfunction()

# qorv_add_programs(DIR DEPS ...): one program per .cpp file directly in DIR.
function(qorv_add_programs dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  foreach(s ${srcs})
    get_filename_component(n "${s}" NAME_WE)
    set(target "${dir}_${n}")
    add_executable(${target} ${s})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  endforeach()
endfunction()

# qorv_add_fuzzers(DIR): each DIR/NAME_fuzz.cpp defines LLVMFuzzerTestOneInput; it is built
# with a standalone driver and replays tests/fixtures/fuzz/NAME/ as a test (labels: fuzz).
function(qorv_add_fuzzers dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_fuzz.cpp")
  foreach(s ${srcs})
    get_filename_component(n "${s}" NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" corpus "${n}")
    set(target "fuzz_${corpus}")
    add_executable(${target} ${s} "${CMAKE_SOURCE_DIR}/cmake/fuzz_driver.cpp")
    target_link_libraries(${target} PRIVATE qorv_inference qorv_testing)
    set(corpus_dir "${CMAKE_SOURCE_DIR}/tests/fixtures/fuzz/${corpus}")
    if(EXISTS "${corpus_dir}")
      add_test(NAME "fuzz.${corpus}" COMMAND ${target} "${corpus_dir}")
    else()
      add_test(NAME "fuzz.${corpus}" COMMAND ${target})
    endif()
    set_tests_properties("fuzz.${corpus}" PROPERTIES LABELS "fuzz;fuzz.${corpus}" TIMEOUT 300)
  endforeach()
endfunction()
