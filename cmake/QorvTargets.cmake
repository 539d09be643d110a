# Targets are made from the tree: every .cpp below a library folder belongs to its library,
# every *_test.cpp below tests/ to the test program of its folder. All paths are taken from
# QORV_ROOT (this project's source folder), so the tree also builds as a subdirectory.
include(GNUInstallDirs)
# Installed headers sit below one folder of their own, so the generic top folders
# (qorv_support/, qorv_clients/) do not land directly in the prefix's include folder.
set(QORV_INCLUDE_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/qorv_inference")

# The units of tests/testing the core tests need; they form qorv_testing_light, which a
# test program links instead of qorv_testing when it includes no other tests/testing header.
set(QORV_TESTING_LIGHT paths.cpp scripted_process.cpp)

# _qorv_scan_includes(OUT PREFIX FILES...): the distinct first path components after PREFIX
# in the quoted includes of FILES ("qorv_support/json/reader.hpp" and "qorv_support/json.hpp" give
# json for PREFIX qorv_support/).
function(_qorv_scan_includes out prefix)
  set(found "")
  foreach(f ${ARGN})
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${prefix}")
    foreach(l ${lines})
      if(l MATCHES "\"${prefix}([A-Za-z0-9_]+)[/.\"]")
        list(APPEND found "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# _qorv_support_deps(OUT SELF FILES...): the support libraries FILES include, SELF excluded.
# With QORV_SCAN_CORE_ONLY set, the folders of components are left out (their headers are
# used, their libraries are the component's to link).
function(_qorv_support_deps out self)
  get_property(known GLOBAL PROPERTY QORV_SUPPORT_LIBRARIES)
  _qorv_scan_includes(names "qorv_support/" ${ARGN})
  set(deps "")
  foreach(n ${names})
    if(QORV_SCAN_CORE_ONLY AND n IN_LIST QORV_COMPONENT_SUPPORT_FOLDERS)
      continue()
    endif()
    if("qorv_support_${n}" IN_LIST known AND NOT "qorv_support_${n}" STREQUAL "${self}")
      list(APPEND deps "qorv_support_${n}")
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

# _qorv_sources(OUT DIR): DIR's library sources, tests, any tests/ folder, the components'
# units (component_units/) and the folders that are components of their own
# (QORV_COMPONENT_INFERENCE_FOLDERS when DIR is qorv_inference, QORV_COMPONENT_CLIENT_FOLDERS
# when it is qorv_clients) excluded. The core's parts of those folders
# (QORV_COMPONENT_CORE_PARTS) stay with qorv_inference and leave their component's sources.
function(_qorv_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${QORV_ROOT}/${dir}/*.cpp")
  set(component_folders "")
  if(dir STREQUAL "qorv_inference")
    set(component_folders ${QORV_COMPONENT_INFERENCE_FOLDERS})
  elseif(dir STREQUAL "qorv_clients")
    set(component_folders ${QORV_COMPONENT_CLIENT_FOLDERS})
  endif()
  set(srcs "")
  foreach(s ${all})
    file(RELATIVE_PATH rel "${QORV_ROOT}/${dir}" "${s}")
    set(own_component FALSE)
    if(component_folders)
      foreach(folder ${component_folders})
        if(rel MATCHES "^${folder}/")
          set(own_component TRUE)
        endif()
      endforeach()
    endif()
    file(RELATIVE_PATH from_root "${QORV_ROOT}" "${s}")
    foreach(part ${QORV_COMPONENT_CORE_PARTS})
      if(from_root MATCHES "^${part}/")
        if(dir STREQUAL "qorv_inference")
          set(own_component FALSE)
        else()
          set(own_component TRUE)
        endif()
      endif()
    endforeach()
    if(NOT rel MATCHES "_test\\.cpp$" AND NOT rel MATCHES "(^|/)tests/" AND
       NOT rel MATCHES "^component_units/" AND NOT own_component)
      list(APPEND srcs "${s}")
    endif()
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# qorv_library(NAME DIR [DEPS ...] [SOURCES ...] [SCAN_SUPPORT|SCAN_CORE_SUPPORT] [NO_INSTALL]
# [NO_UNITY] [COMPONENT NAME]): a static library of DIR's sources (or of SOURCES), an
# INTERFACE library when there are none. SCAN_SUPPORT links the support libraries its files
# include; SCAN_CORE_SUPPORT those that belong to no component. Also named qorv::NAME;
# installed with the core, or with COMPONENT.
# With QORV_UNITY its sources are compiled in units of QORV_UNITY_BATCH files (unless
# NO_UNITY), written below the top build folder: an including project's build then compiles
# the same unit at the same path relative to its build folder, which the compiler cache
# serves.
function(qorv_library name dir)
  cmake_parse_arguments(ARG "SCAN_SUPPORT;SCAN_CORE_SUPPORT;NO_INSTALL;NO_UNITY" "COMPONENT"
                        "DEPS;SOURCES" ${ARGN})
  if("SOURCES" IN_LIST ARGN)
    set(srcs ${ARG_SOURCES})
  else()
    _qorv_sources(srcs "${dir}")
  endif()
  set(deps ${ARG_DEPS})
  if(ARG_SCAN_SUPPORT OR ARG_SCAN_CORE_SUPPORT)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${QORV_ROOT}/${dir}/*.hpp")
    set(QORV_SCAN_CORE_ONLY ${ARG_SCAN_CORE_SUPPORT})
    _qorv_support_deps(scanned "${name}" ${srcs} ${headers})
    list(APPEND deps ${scanned})
  endif()
  set(includes $<BUILD_INTERFACE:${QORV_ROOT}> $<INSTALL_INTERFACE:${QORV_INCLUDE_INSTALL_DIR}>)
  if(srcs)
    list(SORT srcs)
    list(LENGTH srcs n)
    if(QORV_UNITY AND NOT ARG_NO_UNITY AND n GREATER 1)
      # Every file joins a unit: a provider's file names its vocabulary through an alias
      # namespace of its own (deepseek_wire::Key), never a namespace-scope `using Key`.
      # A file that uses a library a chat call does not (QORV_APART_INCLUDES) is compiled
      # alone: in a unit, any symbol of that unit a program needs would pull the library in.
      # Likewise the files that reach such a library (QORV_APART_GROUP) form units of their
      # own, so that the units a chat call needs do not carry them.
      _qorv_apart_sources(apart group ${srcs})
      _qorv_unity_units(units ${name} "${CMAKE_BINARY_DIR}/qorv_unity" ${srcs}
                        APART ${apart} ${group})
      if(group)
        _qorv_unity_units(group_units ${name}_pipeline "${CMAKE_BINARY_DIR}/qorv_unity" ${group})
        list(APPEND units ${group_units})
      endif()
      set(batched ${srcs})
      if(apart)
        list(REMOVE_ITEM batched ${apart})
      endif()
      set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
      add_library(${name} STATIC ${units} ${srcs})
      target_compile_options(${name} PRIVATE $<BUILD_INTERFACE:$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>>)
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${includes})
    target_compile_features(${name} PUBLIC cxx_std_20)
    target_link_libraries(${name} PUBLIC ${deps} PRIVATE $<BUILD_INTERFACE:qorv_flags>)
    target_link_options(${name} INTERFACE ${QORV_SANITIZER_LINK_OPTIONS} ${QORV_PGO_LINK_OPTIONS})
    # The same flags whatever the including project sets, and no precompiled header: a
    # project that adds this tree as a subdirectory with this tree's options compiles
    # exactly the commands of this tree's own build, which the compiler cache then serves.
    set_target_properties(${name} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${includes})
    target_compile_features(${name} INTERFACE cxx_std_20)
    target_link_libraries(${name} INTERFACE ${deps})
  endif()
  add_library(qorv::${name} ALIAS ${name})
  if(ARG_NO_INSTALL)
  elseif(ARG_COMPONENT)
    set_property(GLOBAL APPEND PROPERTY QORV_INSTALL_TARGETS_${ARG_COMPONENT} ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY QORV_INSTALL_TARGETS ${name})
  endif()
endfunction()

# qorv_support_libraries(): qorv_support_<folder> for each folder of qorv_support/ that belongs
# to no component (those are made by their component), each linking the other support
# folders it includes, and qorv_support, which links them.
function(qorv_support_libraries)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${QORV_ROOT}/qorv_support/*")
  set(names "")
  foreach(c ${children})
    if(IS_DIRECTORY "${c}")
      get_filename_component(n "${c}" NAME)
      list(APPEND names ${n})
    endif()
  endforeach()
  set(known "")
  set(libs "")
  foreach(n ${names})
    list(APPEND known qorv_support_${n})
    if(NOT n IN_LIST QORV_COMPONENT_SUPPORT_FOLDERS)
      list(APPEND libs qorv_support_${n})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QORV_SUPPORT_LIBRARIES ${known})
  foreach(n ${names})
    if(NOT n IN_LIST QORV_COMPONENT_SUPPORT_FOLDERS)
      qorv_library(qorv_support_${n} qorv_support/${n} DEPS qorv::deps SCAN_CORE_SUPPORT)
    endif()
  endforeach()
  qorv_library(qorv_support qorv_support DEPS qorv::deps ${libs} SOURCES)
endfunction()

# qorv_testing_libraries(DIR): qorv_testing_light (the QORV_TESTING_LIGHT units) and
# qorv_testing (the rest, with the loopback servers; links the light one).
function(qorv_testing_libraries dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${QORV_ROOT}/${dir}/*.cpp")
  set(light "")
  set(heavy "")
  set(heavy_headers "")
  foreach(s ${srcs})
    get_filename_component(file "${s}" NAME)
    get_filename_component(stem "${s}" NAME_WE)
    if(file IN_LIST QORV_TESTING_LIGHT)
      list(APPEND light "${s}")
    else()
      list(APPEND heavy "${s}")
      list(APPEND heavy_headers "${stem}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QORV_TESTING_HEAVY ${heavy_headers})
  qorv_library(qorv_testing_light "${dir}" SOURCES ${light} DEPS qorv::deps GTest::gmock
               NO_INSTALL NO_UNITY)
  qorv_library(qorv_testing "${dir}" SOURCES ${heavy}
               DEPS qorv_testing_light qorv_core qorv_support GTest::gmock NO_INSTALL NO_UNITY)
  # The one unit that knows where the tree is; every other test unit stays path-free.
  set_source_files_properties("${QORV_ROOT}/${dir}/paths.cpp" PROPERTIES
    COMPILE_DEFINITIONS "QORV_CONFIGURED_SOURCE_DIR=\"${QORV_ROOT}\"")
endfunction()

# The headers of libraries that a chat call does not use (archives, skill front matter,
# template checks), and of the skill namespace that reads archives: a library file that
# includes one is compiled alone.
set(QORV_APART_INCLUDES "<zip\\.h" "<yaml-cpp/" "<re2/"
    "\"qorv_inference/lm_invoker/operations/skill_operations/anthropic_skill_operations\\.hpp")

# The prompt pipeline (builders, request processors, components, catalogs and the invoker's
# prompt namespace) reaches RE2 through the Jinja templates' checks; no chat call reaches it,
# so its files form units of their own (paths from the tree's root).
set(QORV_APART_GROUP
    "^qorv_inference/(catalog|component|prompt_builder|request_processor)/|^qorv_inference/lm_invoker/operations/prompt_operations/")

# _qorv_apart_sources(OUT GROUP FILES...): in OUT those of FILES that include a
# QORV_APART_INCLUDES header, in GROUP the other ones below QORV_APART_GROUP.
function(_qorv_apart_sources out group)
  list(JOIN QORV_APART_INCLUDES "|" alternatives)
  set(apart "")
  set(grouped "")
  foreach(f ${ARGN})
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*(${alternatives})")
    file(RELATIVE_PATH rel "${QORV_ROOT}" "${f}")
    if(lines)
      list(APPEND apart "${f}")
    elseif(rel MATCHES "${QORV_APART_GROUP}")
      list(APPEND grouped "${f}")
    endif()
  endforeach()
  set(${out} ${apart} PARENT_SCOPE)
  set(${group} ${grouped} PARENT_SCOPE)
endfunction()

# _qorv_unity_units(OUT TARGET DIR FILES... [APART FILES...]): FILES spread evenly over units
# of at most QORV_UNITY_BATCH files, written to DIR. A unit includes its files by their path
# from the tree's root, so its text (and the compiler cache's key) is the same in every clone.
# The APART files keep their place in the spread but are left out of their unit, so the
# other units stay as they were.
function(_qorv_unity_units out target dir)
  cmake_parse_arguments(ARG "" "" "APART" ${ARGN})
  set(ARGN ${ARG_UNPARSED_ARGUMENTS})
  list(LENGTH ARGN n)
  math(EXPR count "(${n} + ${QORV_UNITY_BATCH} - 1) / ${QORV_UNITY_BATCH}")
  math(EXPR per "(${n} + ${count} - 1) / ${count}")
  set(units "")
  set(content "")
  set(i 0)
  set(unit 0)
  foreach(s ${ARGN})
    file(RELATIVE_PATH rel "${QORV_ROOT}" "${s}")
    if(NOT s IN_LIST ARG_APART)
      string(APPEND content "#include \"${rel}\"\n")
    endif()
    math(EXPR i "${i} + 1")
    if(i EQUAL per)
      set(f "${dir}/${target}_${unit}.cpp")
      file(CONFIGURE OUTPUT "${f}" CONTENT "// Generated: one unit of ${target}.\n${content}"
           @ONLY)
      list(APPEND units "${f}")
      set(content "")
      set(i 0)
      math(EXPR unit "${unit} + 1")
    endif()
  endforeach()
  if(NOT content STREQUAL "")
    set(f "${dir}/${target}_${unit}.cpp")
    file(CONFIGURE OUTPUT "${f}" CONTENT "// Generated: one unit of ${target}.\n${content}"
         @ONLY)
    list(APPEND units "${f}")
  endif()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# qorv_add_tests(ROOT): one test program per folder holding *_test.cpp files, each test
# registered with two labels: its top folder and its package path (qorv_support.json).
function(qorv_add_tests root)
  if(QORV_PCH)
    # One precompiled header for every test program: they share flags, so it is built once.
    add_library(qorv_test_pch OBJECT "${QORV_ROOT}/cmake/pch_stub.cpp")
    target_link_libraries(qorv_test_pch PRIVATE qorv::deps GTest::gmock
                                                $<BUILD_INTERFACE:qorv_flags>)
    target_include_directories(qorv_test_pch PRIVATE "${QORV_ROOT}")
    # Not <boost/asio.hpp>: it pulls in <termios.h>, whose macros (ECHO, B0, ...) would leak
    # into every test.
    target_precompile_headers(qorv_test_pch PRIVATE ${QORV_PCH_HEADERS} <boost/asio/awaitable.hpp>
      <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
      <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
      <boost/asio/experimental/awaitable_operators.hpp>
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  get_property(heavy_testing GLOBAL PROPERTY QORV_TESTING_HEAVY)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${QORV_ROOT}/${root}/*_test.cpp")
  set(dirs "")
  foreach(t ${tests})
    get_filename_component(d "${t}" DIRECTORY)
    list(APPEND dirs "${d}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(GLOB srcs CONFIGURE_DEPENDS "${d}/*_test.cpp")
    file(GLOB helpers CONFIGURE_DEPENDS "${d}/*.hpp")
    list(SORT srcs)
    file(RELATIVE_PATH rel "${QORV_ROOT}/${root}" "${d}")
    string(REPLACE "/" "." package "${rel}")
    string(REPLACE "/" ";" parts "${rel}")
    list(GET parts 0 top)
    string(REPLACE "." "_" target "test_${package}")
    # A folder that includes a component's client folder links its library, and is left
    # out when that component is not built.
    _qorv_scan_includes(client_names "qorv_clients/" ${srcs} ${helpers})
    set(client_deps "")
    set(skip FALSE)
    foreach(c ${client_names})
      if(c IN_LIST QORV_COMPONENT_CLIENT_FOLDERS)
        if(TARGET qorv_clients_${c})
          list(APPEND client_deps qorv_clients_${c})
        else()
          set(skip TRUE)
        endif()
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    list(LENGTH srcs n)
    if(QORV_UNITY AND n GREATER 1)
      _qorv_unity_units(units ${target} "${CMAKE_CURRENT_BINARY_DIR}/unity" ${srcs})
      set_source_files_properties(${srcs} PROPERTIES HEADER_FILE_ONLY ON)
      add_executable(${target} ${units} ${srcs})
      # GCC spares the main file from this warning only; in a unit the test files are
      # included, so their unnamed-namespace types inside coroutine frames would trip it.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    else()
      add_executable(${target} ${srcs})
    endif()
    # A test program links the library of its own top folder (and what that needs), so
    # building one layer's tests does not build the layers above it; the support folders
    # and the test helpers it includes come on top.
    set(layer "")
    if(top STREQUAL "qorv_support")
      set(layer qorv_support)
    elseif(top STREQUAL "qorv_core")
      set(layer qorv_core)
    elseif(top STREQUAL "qorv_clients")
      set(layer qorv_clients)
    else()
      # The SDK's own tests see it whole: the core with every component.
      get_property(components GLOBAL PROPERTY QORV_COMPONENTS)
      set(layer qorv_inference)
      foreach(c ${components})
        list(APPEND layer qorv_inference_${c})
      endforeach()
    endif()
    _qorv_support_deps(support_deps "" ${srcs} ${helpers})
    _qorv_scan_includes(testing_headers "tests/testing/" ${srcs} ${helpers})
    set(testing qorv_testing_light)
    foreach(h ${testing_headers})
      if(h IN_LIST heavy_testing)
        set(testing qorv_testing)
      endif()
    endforeach()
    target_link_libraries(${target} PRIVATE ${layer} ${client_deps} ${support_deps} ${testing}
                                            GTest::gmock_main $<BUILD_INTERFACE:qorv_flags>)
    # The folder's own .proto files (a test service), generated and compiled once.
    file(GLOB protos CONFIGURE_DEPENDS RELATIVE "${QORV_ROOT}" "${d}/*.proto")
    if(protos)
      qorv_protobuf_generate(${target} ${protos})
    endif()
    # gRPC's compile definitions (NOMINMAX) would not match the shared precompiled header.
    if(QORV_PCH AND NOT protos)
      target_precompile_headers(${target} REUSE_FROM qorv_test_pch)
    endif()
    # The program lists its suites once linked; a listing that fails leaves no list, and
    # ctest lists the program again and reports it (QorvTestList.cmake).
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" "-D_qorv_program=$<TARGET_FILE:${target}>"
              "-D_qorv_workdir=${CMAKE_CURRENT_BINARY_DIR}" -P "${QORV_ROOT}/cmake/QorvTestList.cmake"
      VERBATIM)
    # ctest reads the program's suites when it runs (see QorvTestSuites.cmake); each test
    # carries two labels, its top folder and its package path.
    set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    string(CONCAT suites_script
      "set(_qorv_program [==[$<TARGET_FILE:${target}>]==])\n"
      "set(_qorv_package [==[${package}]==])\n"
      "set(_qorv_labels [==[${top};${package}]==])\n"
      "set(_qorv_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
      "set(_qorv_timeout 300)\n"
      "include([==[${QORV_ROOT}/cmake/QorvTestSuites.cmake]==])\n")
    file(GENERATE OUTPUT "${suites_file}" CONTENT "${suites_script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${suites_file}")
  endforeach()
endfunction()

# qorv_add_programs(DIR DEPS ...): one program per .cpp file directly in DIR.
function(qorv_add_programs dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${QORV_ROOT}/${dir}/*.cpp")
  foreach(s ${srcs})
    get_filename_component(n "${s}" NAME_WE)
    set(target "${dir}_${n}")
    # A program that includes a component's client folder links that client library and its
    # component, and is left out when the component is not built.
    _qorv_scan_includes(client_names "qorv_clients/" ${s})
    set(component_deps "")
    set(skip FALSE)
    foreach(c ${client_names})
      if(c IN_LIST QORV_COMPONENT_CLIENT_FOLDERS)
        get_property(component GLOBAL PROPERTY QORV_CLIENT_FOLDER_${c}_COMPONENT)
        if(TARGET qorv_clients_${c} AND component)
          list(APPEND component_deps qorv_clients_${c} qorv_inference_${component})
        else()
          set(skip TRUE)
        endif()
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    add_executable(${target} ${s})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} ${component_deps}
                                            $<BUILD_INTERFACE:qorv_flags>)
  endforeach()
endfunction()

# qorv_add_fuzzers(DIR): each DIR/NAME_fuzz.cpp defines LLVMFuzzerTestOneInput. With g++ it
# is built with a standalone driver and replays tests/fixtures/fuzz/NAME/ as a test (labels:
# fuzz); with QORV_LIBFUZZER it is a libFuzzer program, and the test replays the corpus once
# (-runs=0); scripts/test.sh fuzzes each for a few seconds.
function(qorv_add_fuzzers dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${QORV_ROOT}/${dir}/*_fuzz.cpp")
  foreach(s ${srcs})
    get_filename_component(n "${s}" NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" corpus "${n}")
    set(target "fuzz_${corpus}")
    set(corpus_dir "${QORV_ROOT}/tests/fixtures/fuzz/${corpus}")
    set(args "")
    if(QORV_LIBFUZZER)
      add_executable(${target} ${s})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set(args -runs=0)
    else()
      add_executable(${target} ${s} "${QORV_ROOT}/cmake/fuzz_driver.cpp")
    endif()
    target_link_libraries(${target} PRIVATE qorv_inference $<BUILD_INTERFACE:qorv_flags>)
    if(EXISTS "${corpus_dir}")
      list(APPEND args "${corpus_dir}")
    endif()
    add_test(NAME "fuzz.${corpus}" COMMAND ${target} ${args})
    set_tests_properties("fuzz.${corpus}" PROPERTIES LABELS "fuzz;fuzz.${corpus}" TIMEOUT 300)
  endforeach()
endfunction()
