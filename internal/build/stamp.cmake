# Writes the build values into OUT from IN at build time (run by the
# internal_build_stamp target on every build). The file is rewritten only when
# the commit or the version code changed, so that an unchanged revision costs
# no recompile; the build time is that of the build that stamped the revision.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE UR_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE UR_VERSION_CODE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT UR_COMMIT)
  set(UR_COMMIT "0000000000000000000000000000000000000000")
endif()
if(NOT UR_VERSION_CODE)
  set(UR_VERSION_CODE "0")
endif()
set(UR_VERSION_NAME "${VERSION}+${UR_VERSION_CODE}")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  string(FIND "${old}" "\"${UR_COMMIT}\"" has_commit)
  string(FIND "${old}" "\"${UR_VERSION_NAME}\"" has_version)
  if(NOT has_commit EQUAL -1 AND NOT has_version EQUAL -1)
    return()
  endif()
endif()
string(TIMESTAMP UR_BUILD_TIME "%Y-%m-%d %H:%M:%S")
configure_file(${IN} ${OUT} @ONLY)
