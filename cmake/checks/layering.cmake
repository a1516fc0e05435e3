# Run as a test (cmake -DROOT=<source root> -DDIRS=<folders, comma-separated>
# -DABOVE=<regex> [-DTESTS_MAY_REACH_UP=ON] -P): fails when a source under one of the folders
# includes a header whose path matches ABOVE, a floor it builds below. Such a
# source takes the narrow interface it needs from its own floor.
string(REPLACE "," ";" dirs "${DIRS}")
set(bad "")
foreach(dir ${dirs})
  file(GLOB_RECURSE srcs ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cc)
  foreach(f ${srcs})
    if(TESTS_MAY_REACH_UP AND f MATCHES "_test\\.cc$")
      continue()
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${ABOVE})")
    if(lines)
      file(RELATIVE_PATH rel ${ROOT} ${f})
      list(APPEND bad "${rel}: ${lines}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "${DIRS} include a floor above them:\n${text}")
endif()
