# Build-time check that an Error or a Result dropped unread fails to compile,
# so a failure can never be lost silently. A control source that reads them
# must compile, or the check proves nothing.
function(ur_check_dropped_errors)
  set(flags -std=c++2b -Werror=unused-result -I${CMAKE_SOURCE_DIR})
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(dir ${CMAKE_SOURCE_DIR}/cmake/checks)
  try_compile(kept_ok ${CMAKE_BINARY_DIR}/checks/kept SOURCES ${dir}/error_kept.cc
    COMPILE_DEFINITIONS ${flags} OUTPUT_VARIABLE out)
  if(NOT kept_ok)
    message(FATAL_ERROR "error check: the control source does not compile:\n${out}")
  endif()
  foreach(src error_dropped result_dropped)
    try_compile(dropped_ok ${CMAKE_BINARY_DIR}/checks/${src} SOURCES ${dir}/${src}.cc
      COMPILE_DEFINITIONS ${flags})
    if(dropped_ok)
      message(FATAL_ERROR "error check: ${src}.cc compiles, but a dropped error must not")
    endif()
  endforeach()
endfunction()
