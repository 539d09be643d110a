# Read by ctest (one include per test program): registers one test per GoogleTest suite of
# the program, so a process starts once per suite rather than once per case; a large suite
# is split into shards through GoogleTest's own sharding variables. The program's suite list
# (QorvTestList.cmake, written when the program is linked) is refreshed when the program is
# newer than it.
# Expects _qorv_program, _qorv_package, _qorv_labels, _qorv_workdir and _qorv_timeout.
get_filename_component(_qorv_name "${_qorv_program}" NAME)
if(NOT EXISTS "${_qorv_program}")
  add_test("${_qorv_name}_NOT_BUILT" "${_qorv_name}_NOT_BUILT")
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/QorvTestList.cmake")
if(_qorv_list_failed)
  add_test("${_qorv_name}_NOT_LISTED" "${_qorv_program}" --gtest_list_tests)
  return()
endif()

# The longest suites start first (tests/suite_costs.txt); ctest's own record of earlier
# runs, once there is one, orders the rest. Read once: every program's file is included
# in the same scope.
if(NOT DEFINED _qorv_costs_read)
  set(_qorv_costs_read TRUE)
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tests/suite_costs.txt" _qorv_cost_lines REGEX "^[^#]")
  foreach(_qorv_line IN LISTS _qorv_cost_lines)
    if(_qorv_line MATCHES "^([^ ]+) ([0-9.]+)$")
      set("_qorv_cost_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()

# Cases per shard: big enough that a process's start-up stays small beside its work.
set(_qorv_per_shard 48)
file(STRINGS "${_qorv_list_file}" _qorv_entries)
foreach(_qorv_entry IN LISTS _qorv_entries)
  if(NOT _qorv_entry MATCHES "^([^ ]+) ([0-9]+)$")
    continue()
  endif()
  set(_qorv_suite "${CMAKE_MATCH_1}")
  set(_qorv_n "${CMAKE_MATCH_2}")
  # Suite names are unique within a program; two programs may share one.
  set(_qorv_test "${_qorv_suite}")
  # (list(FIND): ctest reads this file without the policies of a project.)
  list(FIND _qorv_registered "${_qorv_test}" _qorv_at)
  if(NOT _qorv_at EQUAL -1)
    set(_qorv_test "${_qorv_package}:${_qorv_suite}")
  endif()
  list(APPEND _qorv_registered "${_qorv_test}")
  set(_qorv_cost 0)
  if(DEFINED "_qorv_cost_${_qorv_suite}")
    set(_qorv_cost "${_qorv_cost_${_qorv_suite}}")
  endif()
  math(EXPR _qorv_shards "(${_qorv_n} + ${_qorv_per_shard} - 1) / ${_qorv_per_shard}")
  if(_qorv_shards LESS 2)
    add_test("${_qorv_test}" "${_qorv_program}" "--gtest_filter=${_qorv_suite}.*")
    set_tests_properties("${_qorv_test}" PROPERTIES LABELS "${_qorv_labels}"
                         WORKING_DIRECTORY "${_qorv_workdir}" TIMEOUT "${_qorv_timeout}"
                         COST "${_qorv_cost}")
    continue()
  endif()
  math(EXPR _qorv_last "${_qorv_shards} - 1")
  foreach(_qorv_shard RANGE ${_qorv_last})
    set(_qorv_shard_test "${_qorv_test}#${_qorv_shard}")
    add_test("${_qorv_shard_test}" "${_qorv_program}" "--gtest_filter=${_qorv_suite}.*")
    set_tests_properties("${_qorv_shard_test}" PROPERTIES LABELS "${_qorv_labels}"
                         WORKING_DIRECTORY "${_qorv_workdir}" TIMEOUT "${_qorv_timeout}"
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${_qorv_shards};GTEST_SHARD_INDEX=${_qorv_shard}"
                         COST "${_qorv_cost}")
  endforeach()
endforeach()
