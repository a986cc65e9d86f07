# Runs hostcan's include check on small trees, one include each: the allowed ones must pass, each
# forbidden one must fail naming the file and the include.
#   cmake -DCHECKER=<check_hostcan_includes.cmake> -DWORK=<scratch folder> -P check_hostcan_includes_test.cmake
cmake_policy(SET CMP0007 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)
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

run_cases(TITLE "hostcan include check" CASES ${cases} HEADERS include/hostcan/timing.h src/helper.h
          NAMED hostcan/ AFTER "\n" MENTION " includes")
