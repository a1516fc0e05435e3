# Run as a test (cmake -DDIR=<lib folder> -P): fails when a source under lib/
# includes a header of internal/. The shared library stands below the program
# and builds on nothing of it.
file(GLOB_RECURSE srcs ${DIR}/*.h ${DIR}/*.cc)
set(bad "")
foreach(f ${srcs})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]internal/")
  if(lines)
    file(RELATIVE_PATH rel ${DIR} ${f})
    list(APPEND bad "lib/${rel}: ${lines}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "lib/ includes internal/:\n${text}")
endif()
