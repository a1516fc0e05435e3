# Project helpers: one library per folder, tests gathered into one binary per subsystem.

# Target name of the current folder: its path below the top with "/" turned into "_".
function(ur_folder_target out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# The standard headers most sources include, precompiled once per
# configuration (option UR_PCH) and reused by every library: parsing them was
# about a third of a small library's compile.
set(UR_STD_PCH_HEADERS
  <algorithm> <atomic> <cerrno> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <exception> <filesystem> <fstream> <functional>
  <limits> <map> <memory> <mutex> <optional> <random> <set> <sstream> <stdexcept> <string>
  <string_view> <thread> <type_traits> <unordered_map> <utility> <variant> <vector>)

# ur_pch_target(name HEADERS <h> ... [LIBS target ...]): a target of its own
# that only builds a precompiled header for others to reuse, so that building
# some binaries makes no other one.
function(ur_pch_target name)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${name}.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(${name} OBJECT ${src})
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
endfunction()

# Makes the target that owns that header; called before any library is added.
function(ur_std_pch)
  if(UR_PCH)
    ur_pch_target(ur_std_pch HEADERS ${UR_STD_PCH_HEADERS})
  endif()
endfunction()

# ur_library(SRCS a.cc b.cc DEPS other_target ... [NAME explicit])
# Builds the folder's library; a folder with headers only gets an INTERFACE library.
function(ur_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(A_NAME)
    set(name ${A_NAME})
  else()
    ur_folder_target(name)
  endif()
  if(A_SRCS)
    add_library(${name} STATIC ${A_SRCS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    if(UR_PCH)
      target_precompile_headers(${name} REUSE_FROM ur_std_pch)
    endif()
    # Generated sources are already cut into chunks of a good size: they stay
    # out of the unity batches, so the chunks still compile in parallel.
    foreach(s ${A_SRCS})
      get_filename_component(abs ${s} ABSOLUTE)
      string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
      if(in_build EQUAL 0)
        set_source_files_properties(${abs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# ur_tests(SUBSYSTEM core SRCS x_test.cc DEPS target ...)
# Adds test sources to the subsystem's test binary, built by ur_finish_tests.
function(ur_tests)
  if(NOT UR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "SUBSYSTEM" "SRCS;DEPS" ${ARGN})
  ur_folder_target(group)
  set(srcs "")
  foreach(s ${A_SRCS})
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    # A folder's test sources form one unity batch of the subsystem's binary.
    set_property(GLOBAL PROPERTY UR_TEST_GROUP_${CMAKE_CURRENT_SOURCE_DIR}/${s} ${group})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY UR_TEST_SUBSYSTEMS ${A_SUBSYSTEM})
  set_property(GLOBAL APPEND PROPERTY UR_TEST_SRCS_${A_SUBSYSTEM} ${srcs})
  set_property(GLOBAL APPEND PROPERTY UR_TEST_DEPS_${A_SUBSYSTEM} ${A_DEPS})
endfunction()

function(ur_finish_tests)
  get_property(subs GLOBAL PROPERTY UR_TEST_SUBSYSTEMS)
  list(REMOVE_DUPLICATES subs)
  if(UR_PCH)
    # One precompiled gtest/gmock header that every test binary reuses: a
    # copy per binary cost a few seconds and over 100 MB each.
    ur_pch_target(ur_test_pch HEADERS ${UR_STD_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
      LIBS GTest::gmock GTest::gtest)
  endif()
  foreach(sub ${subs})
    get_property(srcs GLOBAL PROPERTY UR_TEST_SRCS_${sub})
    get_property(deps GLOBAL PROPERTY UR_TEST_DEPS_${sub})
    list(REMOVE_DUPLICATES deps)
    add_executable(${sub}_test ${srcs})
    target_link_libraries(${sub}_test PRIVATE ${deps} testing GTest::gmock GTest::gtest)
    if(CMAKE_UNITY_BUILD)
      set_target_properties(${sub}_test PROPERTIES UNITY_BUILD_MODE GROUP)
      foreach(s ${srcs})
        get_property(group GLOBAL PROPERTY UR_TEST_GROUP_${s})
        set_source_files_properties(${s} PROPERTIES UNITY_GROUP ${group})
      endforeach()
    endif()
    if(UR_PCH)
      target_precompile_headers(${sub}_test REUSE_FROM ur_test_pch)
    endif()
    ur_register_tests(${sub}_test ${sub})
  endforeach()
endfunction()

# Suites whose tests each need a process of their own: every suite of a test
# source that asks for the test database (each process makes a fresh one), and
# the suites named with ur_test_own_process (process-wide state: environment,
# umask, forks, signals, death tests).
function(ur_test_own_process)
  set_property(GLOBAL APPEND PROPERTY UR_OWN_PROCESS_SUITES ${ARGN})
endfunction()

# Registers the tests of a binary with ctest after it links: one entry per
# suite, one per test for the suites that need their own process (see
# cmake/ur_test_list.cmake).
function(ur_register_tests target label)
  get_target_property(srcs ${target} SOURCES)
  get_property(own GLOBAL PROPERTY UR_OWN_PROCESS_SUITES)
  list(JOIN own "|" own)
  set(srcs_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  list(JOIN srcs "\n" lines)
  file(WRITE ${srcs_file} "${lines}\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  set(env "UR_SOURCE_DIR=${CMAKE_SOURCE_DIR}|UR_BINARY_DIR=${CMAKE_BINARY_DIR}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${out} -D LABEL=${label}
      -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D ENV=${env} -D OWN=${own} -D SRCS=${srcs_file}
      -P ${CMAKE_SOURCE_DIR}/cmake/ur_test_list.cmake
    BYPRODUCTS ${out} VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${out}]==])\n  include([==[${out}]==])\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# ur_no_unity(a.cc ...): keeps sources of this folder out of the unity batches,
# for a file that clashes with its neighbours (names in an anonymous namespace,
# a macro). Works for library and test sources alike.
function(ur_no_unity)
  foreach(s ${ARGN})
    get_filename_component(abs ${s} ABSOLUTE)
    set_source_files_properties(${abs} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Adds every child folder of the current one that has a CMakeLists.txt, so a new
# folder needs no edit in its parent. Names in EXCLUDE are skipped.
function(ur_subdirectories)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(name ${child} NAME)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt AND NOT name IN_LIST A_EXCLUDE)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
