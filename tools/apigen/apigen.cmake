# Runs the API generator (tools/apigen/apigen.py) on the API document at build
# time. The list of files it writes is read when CMake configures, and the
# configuration is redone when the document or the generator changes.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(APIGEN_SCRIPT ${CMAKE_SOURCE_DIR}/tools/apigen/apigen.py)
set(APIGEN_DOCUMENT ${CMAKE_SOURCE_DIR}/static/swagger/swagger.json)

# apigen_generate(MODE models|embed OUT_DIR dir OUTPUTS var [DOC file] [ARGS ...])
# Sets var to the generated files; list them as sources of a target in the
# same folder so that the command runs before that target compiles.
function(apigen_generate)
  cmake_parse_arguments(A "" "MODE;OUT_DIR;OUTPUTS;DOC" "ARGS" ${ARGN})
  if(NOT A_DOC)
    set(A_DOC ${APIGEN_DOCUMENT})
  endif()
  set(cmd ${Python3_EXECUTABLE} ${APIGEN_SCRIPT} ${A_MODE} --doc ${A_DOC} --out ${A_OUT_DIR} ${A_ARGS})
  execute_process(COMMAND ${cmd} --list
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apigen ${A_MODE} failed:\n${errors}")
  endif()
  string(STRIP "${listing}" listing)
  string(REPLACE "\n" ";" outputs "${listing}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_DOC} ${APIGEN_SCRIPT})
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${A_OUT_DIR})
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${cmd}
    DEPENDS ${A_DOC} ${APIGEN_SCRIPT}
    COMMENT "Generating ${rel} from the API document"
    VERBATIM)
  set(${A_OUTPUTS} ${outputs} PARENT_SCOPE)
endfunction()
