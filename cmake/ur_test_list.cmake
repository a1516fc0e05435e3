# Run after a test binary links (cmake -P): lists its tests and writes the ctest
# file that registers them. A process starts in about a fifth of a second under
# the sanitizers, most of a typical suite's time, so neighbouring suites share one
# process: an entry ("core_test.3") runs whole suites, about GROUP test cases in
# all. The suites matching OWN (process-wide state) keep a process per test case.
# With UR_TEST_PER_CASE=1 in ctest's environment every test case is an entry of
# its own ("Suite.Case"), so that -R picks single tests.
#
# Inputs: EXE, OUT, LABEL, WORKDIR, ENV (";"-list, "|"-separated here), OWN
# (suite names, "|"-separated), GROUP (test cases in one shared entry).
set(own_suites "${OWN}")

execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}\n${err}")
endif()

string(REPLACE "|" ";" env "${ENV}")
set(props "LABELS [==[${LABEL}]==] WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT [==[${env}]==]")

get_filename_component(exe_name "${EXE}" NAME)
set(cases "")
set(always "")
set(groups "")
set(group_filter "")
set(group_cases 0)
set(group_n 0)
# add_group(): registers the suites gathered so far as one entry.
macro(add_group)
  if(NOT group_filter STREQUAL "")
    math(EXPR group_n "${group_n} + 1")
    set(gname "${exe_name}.${group_n}")
    string(APPEND groups "add_test([==[${gname}]==] [==[${EXE}]==] [==[--gtest_filter=${group_filter}]==])\n"
      "set_tests_properties([==[${gname}]==] PROPERTIES ${props})\n")
    set(group_filter "")
    set(group_cases 0)
  endif()
endmacro()
set(suite "")
set(in_group FALSE)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # The suite's own name, without an instantiation prefix or a type index.
    string(REGEX REPLACE "^[^/]*/" "" base "${suite}")
    string(REGEX REPLACE "/[0-9]+$" "" base "${base}")
    set(own FALSE)
    if(NOT own_suites STREQUAL "" AND base MATCHES "^(${own_suites})$")
      set(own TRUE)
    endif()
    set(in_group FALSE)
    if(NOT own AND NOT suite MATCHES "^DISABLED_")
      if(group_cases GREATER_EQUAL GROUP)
        add_group()
      endif()
      if(group_filter STREQUAL "")
        set(group_filter "${suite}.*")
      else()
        string(APPEND group_filter ":${suite}.*")
      endif()
      set(in_group TRUE)
    endif()
  elseif(line MATCHES "^  ([^ #]+)( +#.*)?$" AND NOT suite STREQUAL "")
    set(name "${suite}.${CMAKE_MATCH_1}")
    string(CONCAT entry "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${name}]==] PROPERTIES ${props})\n")
    if(name MATCHES "(^|\\.)DISABLED_")
      string(APPEND entry "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
    if(own)
      string(APPEND always "${entry}")
    else()
      string(APPEND cases "${entry}")
    endif()
    if(in_group)
      math(EXPR group_cases "${group_cases} + 1")
    endif()
  endif()
endforeach()
add_group()

file(WRITE "${OUT}.tmp" "# Written by cmake/ur_test_list.cmake from ${EXE} --gtest_list_tests.\n"
  "${always}"
  "if(\"\$ENV{UR_TEST_PER_CASE}\" STREQUAL \"1\")\n${cases}else()\n${groups}endif()\n")
file(RENAME "${OUT}.tmp" "${OUT}")
