# Runs hostcan's include check on small trees, one include each: the allowed ones must pass, each
# forbidden one must fail naming the file and the include.
#   cmake -DCHECKER=<check_hostcan_includes.cmake> -DWORK=<scratch folder> -P check_hostcan_includes_test.cmake
cmake_policy(SET CMP0007 NEW)
# case name | file | include line | expected text (empty: the check passes)
set(cases
  "C interface|src/timing.cpp|#include <zorvik.h>|"
  "own header|src/timing.cpp|#include <hostcan/timing.h>|"
  "own folder|src/timing.cpp|#include \"helper.h\"|"
  "standard|include/hostcan/timing.h|#include <cstdint>|"
  "Qt|src/timing.cpp|#include <QString>|<QString> is neither"
  "platform header|src/codes.cpp|#include <unistd.h>|<unistd.h> is neither"
  "library inside|src/codes.cpp|#include \"transport/transport_session.h\"|\"transport/transport_session.h\" is no header of its own folder"
  "relative path|src/codes.cpp|#include \"../../src/sdk/sdk_session.h\"|is no header of its own folder"
  "unknown hostcan header|src/codes.cpp|#include <hostcan/missing.h>|<hostcan/missing.h> is no header of hostcan/include"
  "tool header|src/codes.cpp|#include \"cli/options.h\"|\"cli/options.h\" is no header of its own folder")

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 line)
  list(GET fields 3 expected)
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/include/hostcan/timing.h "#pragma once\n")
  file(WRITE ${root}/src/helper.h "#pragma once\n")
  file(WRITE ${root}/${file} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n  ${name}: the check failed on an allowed include:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "\n  ${name}: hostcan/${file} with '${line}' passed the check")
  else()
    string(FIND "${err}" "hostcan/${file} includes" at_file)
    string(FIND "${err}" "${expected}" at_reason)
    if(at_file EQUAL -1 OR at_reason EQUAL -1)
      string(APPEND failures "\n  ${name}: expected \"${expected}\" for hostcan/${file}, got:\n${err}")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "hostcan include check:${failures}")
endif()
