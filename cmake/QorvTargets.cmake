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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qorv_add_tests(ROOT): one test program per folder holding *_test.cpp files, each test
# registered with two labels: its top folder and its package path (support.json).
function(qorv_add_tests root)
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
    target_compile_definitions(${target} PRIVATE
      QORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QORV_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${top};${package}" TIMEOUT 120)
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
