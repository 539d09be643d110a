# A test program's suites and their case counts, one "Suite N" line each, in PROGRAM.suites,
# written again when the program is newer. Run when the program is linked (cmake -P, from
# QorvTargets.cmake: the program is fresh in memory then, and the links run beside the
# compiles) and by ctest through QorvTestSuites.cmake for a program the build did not list.
# Expects _qorv_program and _qorv_workdir; sets _qorv_list_failed when the program cannot
# list them (no file is written then, so ctest lists it again and shows the failure).
set(_qorv_list_failed FALSE)
set(_qorv_list_file "${_qorv_program}.suites")
if(NOT EXISTS "${_qorv_list_file}" OR "${_qorv_program}" IS_NEWER_THAN "${_qorv_list_file}")
  execute_process(COMMAND "${_qorv_program}" --gtest_list_tests
                  WORKING_DIRECTORY "${_qorv_workdir}"
                  OUTPUT_VARIABLE _qorv_out RESULT_VARIABLE _qorv_rc TIMEOUT 60)
  if(NOT _qorv_rc EQUAL 0)
    set(_qorv_list_failed TRUE)
    return()
  endif()
  # A suite line ends with a dot (typed suites add "  # TypeParam = ..."); its cases follow,
  # indented. Anything else (gmock_main's greeting) is skipped.
  # Comments (a parameter's value) may hold anything, list separators and brackets too.
  string(REGEX REPLACE "#[^\n]*" "" _qorv_out "${_qorv_out}")
  string(REGEX REPLACE "[][;]" "_" _qorv_out "${_qorv_out}")
  string(REPLACE "\n" ";" _qorv_lines "${_qorv_out}")
  set(_qorv_counts "")
  set(_qorv_suite "")
  set(_qorv_n 0)
  foreach(_qorv_line IN LISTS _qorv_lines)
    if(_qorv_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      if(NOT _qorv_suite STREQUAL "")
        string(APPEND _qorv_counts "${_qorv_suite} ${_qorv_n}\n")
      endif()
      set(_qorv_suite "${CMAKE_MATCH_1}")
      set(_qorv_n 0)
    elseif(_qorv_line MATCHES "^  [^ ]" AND NOT _qorv_suite STREQUAL "")
      math(EXPR _qorv_n "${_qorv_n} + 1")
    endif()
  endforeach()
  if(NOT _qorv_suite STREQUAL "")
    string(APPEND _qorv_counts "${_qorv_suite} ${_qorv_n}\n")
  endif()
  file(WRITE "${_qorv_list_file}" "${_qorv_counts}")
endif()
