# Project helpers: one library per folder (compiled together in the unity builds), tests
# gathered into one binary per subsystem.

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
  set(abs_srcs "")
  set(generated "")
  foreach(s ${A_SRCS})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND abs_srcs ${abs})
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      list(APPEND generated ${abs})
    endif()
  endforeach()
  if(A_SRCS AND UR_UNITY AND NOT generated)
    # Compiled with its neighbours in a shared library (see ur_finish_libraries).
    add_library(${name} INTERFACE)
    # DEPS may name PUBLIC and PRIVATE ones, as target_link_libraries does.
    set(pub "")
    set(priv "")
    set(kind PUBLIC)
    foreach(d ${A_DEPS})
      if(d MATCHES "^(PUBLIC|PRIVATE|INTERFACE)$")
        set(kind ${d})
      elseif(kind STREQUAL "PRIVATE")
        list(APPEND priv ${d})
      else()
        list(APPEND pub ${d})
      endif()
    endforeach()
    target_link_libraries(${name} INTERFACE ${pub} ${priv})
    foreach(abs ${abs_srcs})
      set_property(GLOBAL PROPERTY UR_FOLDER_${abs} ${name})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY UR_MERGED_LIBS ${name})
    set_property(GLOBAL PROPERTY UR_MERGED_SRCS_${name} ${abs_srcs})
    set_property(GLOBAL APPEND PROPERTY UR_MERGED_DEPS_${name} ${pub})
    set_property(GLOBAL APPEND PROPERTY UR_MERGED_PRIVATE_${name} ${priv})
  elseif(A_SRCS)
    add_library(${name} ${UR_LIB_TYPE} ${A_SRCS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    if(UR_PCH)
      target_precompile_headers(${name} REUSE_FROM ur_std_pch)
    endif()
    # Generated sources are already cut into chunks of a good size: they stay
    # out of the unity batches, so the chunks still compile in parallel.
    if(generated)
      set_source_files_properties(${generated} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# ur_link(target PUBLIC|PRIVATE dep ...): more dependencies of a folder's library,
# for libraries made by ur_library (which may be compiled in a shared one).
function(ur_link name kind)
  get_property(merged GLOBAL PROPERTY UR_MERGED_SRCS_${name} SET)
  if(merged)
    target_link_libraries(${name} INTERFACE ${ARGN})
    if(kind STREQUAL "PRIVATE")
      set_property(GLOBAL APPEND PROPERTY UR_MERGED_PRIVATE_${name} ${ARGN})
    else()
      set_property(GLOBAL APPEND PROPERTY UR_MERGED_DEPS_${name} ${ARGN})
    endif()
  else()
    target_link_libraries(${name} ${kind} ${ARGN})
  endif()
endfunction()

# _ur_unity_batches(target limit src ...): puts the sources (in order) into
# unity batches of the target, each holding about `limit` bytes of source;
# the sources of one folder (UR_FOLDER_<source>) are never split, so a batch
# joins only neighbouring folders.
function(_ur_unity_batches target limit)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(batch 0)
  set(bytes 0)
  set(last "")
  foreach(s ${ARGN})
    get_property(folder GLOBAL PROPERTY UR_FOLDER_${s})
    if(NOT folder STREQUAL last AND bytes GREATER_EQUAL limit)
      math(EXPR batch "${batch} + 1")
      set(bytes 0)
    endif()
    set(last "${folder}")
    file(SIZE ${s} size)
    math(EXPR bytes "${bytes} + ${size}")
    set_source_files_properties(${s} PROPERTIES UNITY_GROUP ${target}_${batch})
  endforeach()
endfunction()

# The project libraries a library links (shared members, libraries with
# generated sources, header-only ones), for ur_finish_libraries.
function(_ur_lib_deps lib out)
  get_property(is_merged GLOBAL PROPERTY UR_MERGED_SRCS_${lib} SET)
  get_target_property(type ${lib} TYPE)
  if(is_merged)
    get_property(deps GLOBAL PROPERTY UR_MERGED_DEPS_${lib})
    get_property(priv GLOBAL PROPERTY UR_MERGED_PRIVATE_${lib})
    list(APPEND deps ${priv})
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${lib} LINK_LIBRARIES)
  endif()
  set(found "")
  foreach(d ${deps})
    if(NOT d OR NOT TARGET ${d} OR d MATCHES "::")
      continue()
    endif()
    get_target_property(imported ${d} IMPORTED)
    if(NOT imported)
      list(APPEND found ${d})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# In the unity builds, the folders' libraries are compiled together: every
# translation unit compiles its own copy of the standard library's and the
# project's inline and template code, and most of the objects' inline code was
# such copies. Each folder's target is then an interface on a shared static
# library. The libraries with generated sources stay on their own, and the
# shared ones are layered around them (a library that needs one of them goes a
# level up), so that the dependencies still form no cycle.
function(ur_finish_libraries)
  get_property(merged GLOBAL PROPERTY UR_MERGED_LIBS)
  if(NOT merged)
    return()
  endif()
  # Every project library reached, with its kind and dependencies.
  set(all "")
  set(todo ${merged})
  while(todo)
    list(POP_BACK todo lib)
    if(lib IN_LIST all)
      continue()
    endif()
    list(APPEND all ${lib})
    _ur_lib_deps(${lib} deps)
    set(deps_${lib} ${deps})
    get_property(is_merged GLOBAL PROPERTY UR_MERGED_SRCS_${lib} SET)
    get_target_property(type ${lib} TYPE)
    if(is_merged)
      set(kind_${lib} merged)
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      set(kind_${lib} header)
    else()
      set(kind_${lib} own)
    endif()
    set(p_${lib} 0)
    set(q_${lib} 0)
    list(APPEND todo ${deps})
  endwhile()
  # Levels: p_<lib> is the least level of a shared library that may depend on
  # lib, q_<lib> that of a library with generated sources. A member takes the
  # highest p of what it needs, a library with its own sources sits between
  # the levels below and above it, a header-only one passes levels through.
  # Cycles among the shared members are fine (they share a library); one
  # through a library of its own never settles.
  list(LENGTH all limit)
  set(rounds 0)
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    math(EXPR rounds "${rounds} + 1")
    if(rounds GREATER limit)
      message(FATAL_ERROR "library dependency cycle through a library with generated sources")
    endif()
    foreach(lib ${all})
      set(p 0)
      set(q 0)
      foreach(d ${deps_${lib}})
        if(p_${d} GREATER p)
          set(p ${p_${d}})
        endif()
        if(q_${d} GREATER q)
          set(q ${q_${d}})
        endif()
      endforeach()
      if(kind_${lib} STREQUAL "merged")
        set(q ${p})
      elseif(kind_${lib} STREQUAL "own")
        math(EXPR p "${q} + 1")
      endif()
      if(NOT p EQUAL p_${lib} OR NOT q EQUAL q_${lib})
        set(p_${lib} ${p})
        set(q_${lib} ${q})
        set(changed TRUE)
      endif()
    endforeach()
  endwhile()

  set(levels "")
  foreach(lib ${merged})
    list(APPEND levels ${p_${lib}})
    list(APPEND libs_${p_${lib}} ${lib})
  endforeach()
  list(REMOVE_DUPLICATES levels)
  foreach(level ${levels})
    set(target ur_libs_${level})
    set(libs ${libs_${level}})
    set(srcs "")
    set(deps "")
    set(priv "")
    foreach(lib ${libs})
      get_property(s GLOBAL PROPERTY UR_MERGED_SRCS_${lib})
      get_property(d GLOBAL PROPERTY UR_MERGED_DEPS_${lib})
      get_property(p GLOBAL PROPERTY UR_MERGED_PRIVATE_${lib})
      list(APPEND srcs ${s})
      list(APPEND deps ${d})
      list(APPEND priv ${p})
    endforeach()
    # A member's own interface leads back here: only the others are linked.
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_ITEM deps ${libs})
    list(REMOVE_DUPLICATES priv)
    list(REMOVE_ITEM priv ${libs})
    add_library(${target} ${UR_LIB_TYPE} ${srcs})
    target_link_libraries(${target} PUBLIC ${deps} PRIVATE ${priv})
    if(UR_PCH)
      target_precompile_headers(${target} REUSE_FROM ur_std_pch)
    endif()
    _ur_unity_batches(${target} ${UR_LIB_BATCH_BYTES} ${srcs})
    foreach(lib ${libs})
      target_link_libraries(${lib} INTERFACE ${target})
    endforeach()
  endforeach()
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
    # The folder keeps its tests together in one unity batch (see ur_finish_tests).
    set_property(GLOBAL PROPERTY UR_FOLDER_${CMAKE_CURRENT_SOURCE_DIR}/${s} ${group})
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
      # Neighbouring folders' tests share a batch: every batch compiles its
      # own copy of gtest's and the standard library's templates.
      _ur_unity_batches(${sub}_test ${UR_TEST_BATCH_BYTES} ${srcs})
    endif()
    if(UR_PCH)
      target_precompile_headers(${sub}_test REUSE_FROM ur_test_pch)
    endif()
    ur_register_tests(${sub}_test ${sub})
  endforeach()
endfunction()

# Suites whose tests each need a process of their own (process-wide state that a
# test cannot put back: environment, umask, signals).
function(ur_test_own_process)
  set_property(GLOBAL APPEND PROPERTY UR_OWN_PROCESS_SUITES ${ARGN})
endfunction()

# Registers the tests of a binary with ctest after it links: entries of
# neighbouring suites sharing a process, and one per test for the suites that
# need their own process (see cmake/ur_test_list.cmake).
function(ur_register_tests target label)
  get_property(own GLOBAL PROPERTY UR_OWN_PROCESS_SUITES)
  list(JOIN own "|" own)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  set(env "UR_SOURCE_DIR=${CMAKE_SOURCE_DIR}|UR_BINARY_DIR=${CMAKE_BINARY_DIR}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${out} -D LABEL=${label}
      -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D ENV=${env} -D OWN=${own} -D GROUP=${UR_TEST_GROUP_CASES}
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
