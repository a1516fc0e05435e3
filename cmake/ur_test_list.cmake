# Run after a test binary links (cmake -P): lists its tests and writes the ctest
# file that registers them. A process starts in about half a second under the
# sanitizers, so a suite shares one process (one ctest entry, "Suite.*"), except
# the suites matching OWN (database or process-wide state), whose tests keep a
# process each. With UR_TEST_PER_CASE=1 in ctest's environment every test case
# is an entry of its own ("Suite.Case"), so that -R picks single tests.
#
# Inputs: EXE, OUT, LABEL, WORKDIR, ENV (";"-list, "|"-separated here), OWN
# (suite names, "|"-separated), SRCS (a file naming the binary's sources, one a
# line: the suites of a source that asks for the test database are added to OWN).
set(own_suites "${OWN}")
file(STRINGS "${SRCS}" srcs)
foreach(src IN LISTS srcs)
  file(STRINGS "${src}" uses_db REGEX "UR_REQUIRE_DATABASE|TestDatabase\\(")
  if(uses_db)
    file(STRINGS "${src}" heads REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
    foreach(head IN LISTS heads)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" name "${head}")
      string(APPEND own_suites "|${name}")
    endforeach()
  endif()
endforeach()
string(REGEX REPLACE "^\\|" "" own_suites "${own_suites}")

execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}\n${err}")
endif()

string(REPLACE "|" ";" env "${ENV}")
set(props "LABELS [==[${LABEL}]==] WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT [==[${env}]==]")

set(cases "")
set(always "")
set(suites "")
set(suite "")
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
    if(NOT own AND NOT suite MATCHES "^DISABLED_")
      string(APPEND suites "add_test([==[${suite}.*]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES ${props})\n")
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
  endif()
endforeach()

file(WRITE "${OUT}.tmp" "# Written by cmake/ur_test_list.cmake from ${EXE} --gtest_list_tests.\n"
  "${always}"
  "if(\"\$ENV{UR_TEST_PER_CASE}\" STREQUAL \"1\")\n${cases}else()\n${suites}endif()\n")
file(RENAME "${OUT}.tmp" "${OUT}")
