# The one way a test is registered: zorvik_add_test, for GoogleTest programs whose cases CTest
# discovers and for plain commands alike. Included by tests/CMakeLists.txt once GoogleTest is
# found; the plugin's tests use it too.
include_guard(GLOBAL)
include(GoogleTest)

# umockdev's preload library, linked in so that the program's own sysfs, /dev and ioctl calls go
# to the testbed without a wrapper. It follows the sanitizer runtimes in the link order.
function(zorvik_umockdev_preload target)
  target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" -lumockdev-preload "LINKER:--pop-state")
endfunction()

# zorvik_add_test(<name>
#     [SOURCES file...] [LIBS target...] [PROGRAM target] [NO_GTEST]
#     [COMMAND arg...] [EMULATED_USB arg...]
#     [PREFIX text] [TEST_FILTER filter]
#     [LABELS label...] [TIMEOUT seconds] [COST number] [ENVIRONMENT name=value...]
#     [UMOCKDEV_PRELOAD]
#     [SKIP_RETURN_CODE code] [FAIL_REGULAR_EXPRESSION re] [PASS_REGULAR_EXPRESSION re...])
#
# SOURCES builds the test program (named PROGRAM, else <name>) from these files with LIBS; it is
# a GoogleTest program (GoogleTest and GoogleMock linked, AUTOMOC on) unless NO_GTEST says it is a
# program of its own. A GoogleTest program built for Windows writes its output unbuffered and runs
# under Wine through tests/support/wine_test_run.sh, which tells a run Wine never started, one
# whose Wine process itself was killed, or one that failed only as its process ended, from a
# failed test.
#
# Without COMMAND every case of the program is a ctest test of its own, named <PREFIX><Suite.Case>
# (gtest discovery; TEST_FILTER selects the cases, all by default), so the process-wide device
# object and virtual adapter start fresh for each case. With COMMAND there is one ctest test named
# <name> that runs it (a target's name as its first word runs that program). EMULATED_USB runs the
# command inside scripts/with-emulated-adapter's program, zorvik-emulated-adapter <arg...> --, with
# the adapters present at the USB level.
#
# UMOCKDEV_PRELOAD links umockdev's preload library into the program. Under ThreadSanitizer
# umockdev and GLib are not instrumented: they pass strings, URB buffers and objects between the
# program's threads and umockdev's worker under futex-based locks and atomics ThreadSanitizer
# cannot see, so their own frees and copies of that memory look like races.
# ignore_noninstrumented_modules makes ThreadSanitizer take only the synchronisation from what
# those libraries do, and check every access of our code as before. (A suppression cannot say
# "every frame inside GLib": it matches any frame of a report, so it would also hide races in our
# handlers, which umockdev's worker calls.)
#
# TIMEOUT is 120 s unless given. Every test also carries the label of the caller's folder: its
# first folder below tests/ (tests/drivers/virtual: drivers), or its top folder outside tests/
# (plugins/...: plugins), so that `ctest -L` / `-LE` select by layer.
function(zorvik_add_test name)
  cmake_parse_arguments(T "NO_GTEST;UMOCKDEV_PRELOAD"
    "PROGRAM;PREFIX;TEST_FILTER;TIMEOUT;COST;SKIP_RETURN_CODE;FAIL_REGULAR_EXPRESSION"
    "SOURCES;LIBS;LABELS;ENVIRONMENT;COMMAND;EMULATED_USB;PASS_REGULAR_EXPRESSION" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zorvik_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROGRAM)
    set(T_PROGRAM ${name})
  endif()

  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(where MATCHES "^(\\.\\./)?([^/]+)")
    get_property(labels DIRECTORY PROPERTY LABELS)
    if(NOT CMAKE_MATCH_2 IN_LIST labels)
      set_property(DIRECTORY APPEND PROPERTY LABELS ${CMAKE_MATCH_2})
    endif()
  endif()

  if(T_SOURCES)
    add_executable(${T_PROGRAM} ${T_SOURCES})
    if(T_NO_GTEST)
      target_link_libraries(${T_PROGRAM} PRIVATE ${T_LIBS})
    else()
      set_target_properties(${T_PROGRAM} PROPERTIES AUTOMOC ON)
      target_link_libraries(${T_PROGRAM} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
      if(WIN32)
        target_sources(${T_PROGRAM} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/unbuffered_stdout.cpp)
        if(CMAKE_CROSSCOMPILING_EMULATOR)
          set_target_properties(${T_PROGRAM} PROPERTIES CROSSCOMPILING_EMULATOR
            "/bin/bash;${PROJECT_SOURCE_DIR}/tests/support/wine_test_run.sh;${CMAKE_CROSSCOMPILING_EMULATOR}")
        endif()
      endif()
    endif()
    if(T_UMOCKDEV_PRELOAD)
      zorvik_umockdev_preload(${T_PROGRAM})
    endif()
  endif()

  set(tsan_umockdev "TSAN_OPTIONS=string_append::ignore_noninstrumented_modules=1")

  if(NOT T_COMMAND)
    if(T_NO_GTEST OR T_EMULATED_USB)
      message(FATAL_ERROR "zorvik_add_test(${name}): only a GoogleTest program's cases are discovered; give COMMAND")
    endif()
    set(filter)
    if(T_TEST_FILTER)
      set(filter TEST_FILTER "${T_TEST_FILTER}")
    endif()
    set(prefix)
    if(T_PREFIX)
      set(prefix TEST_PREFIX "${T_PREFIX}")
    endif()
    # The cases' properties, one value each (gtest_discover_tests takes them as one list).
    set(props TIMEOUT ${T_TIMEOUT})
    foreach(property LABELS COST ENVIRONMENT)
      if(T_${property})
        list(APPEND props ${property} "${T_${property}}")
      endif()
    endforeach()
    if(T_UMOCKDEV_PRELOAD)
      list(APPEND props ENVIRONMENT_MODIFICATION "${tsan_umockdev}")
    endif()
    gtest_discover_tests(${T_PROGRAM} ${prefix} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${props})
    return()
  endif()

  set(command ${T_COMMAND})
  if(T_EMULATED_USB)
    list(GET command 0 first)
    if(TARGET ${first})
      list(REMOVE_AT command 0)
      list(INSERT command 0 "$<TARGET_FILE:${first}>")
    endif()
    set(command $<TARGET_FILE:zorvik-emulated-adapter> ${T_EMULATED_USB} -- ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  foreach(property LABELS COST ENVIRONMENT)
    if(T_${property})
      set_tests_properties(${name} PROPERTIES ${property} "${T_${property}}")
    endif()
  endforeach()
  if(T_UMOCKDEV_PRELOAD)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${tsan_umockdev}")
  endif()
  if(T_SKIP_RETURN_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${T_SKIP_RETURN_CODE})
  endif()
  if(T_FAIL_REGULAR_EXPRESSION)
    set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "${T_FAIL_REGULAR_EXPRESSION}")
  endif()
  if(T_PASS_REGULAR_EXPRESSION)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${T_PASS_REGULAR_EXPRESSION}")
  endif()
endfunction()
