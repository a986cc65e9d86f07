# The cases of the source checks' tests: each writes one file into a small tree of its own, runs
# CHECKER on it, and expects it to pass or to fail with a given message.

# One case: runs CHECKER on the tree at `root` and appends to the list
# variable `failures` what went against `expected`. An empty `expected` means the check must
# pass; otherwise it must fail with a message that contains both `mention` (the offending file)
# and `expected`.
function(expect_check name root mention expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      set(problem "the check failed on an allowed case:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    set(problem "the check passed, expected \"${expected}\"")
  else()
    string(FIND "${err}" "${mention}" at_file)
    string(FIND "${err}" "${expected}" at_reason)
    if(at_file EQUAL -1 OR at_reason EQUAL -1)
      set(problem "expected \"${expected}\" for ${mention}, got:\n${err}")
    endif()
  endif()
  if(problem)
    set(failures "${failures}\n  ${name}: ${problem}" PARENT_SCOPE)
  endif()
endfunction()

# Runs every case of CASES, each "name|file|text|expected": a fresh tree WORK/name holds the
# HEADERS (empty, paths from the tree's top) and IN/<file> with BEFORE, text and AFTER; a failing
# check's message must name "<NAMED><file><MENTION>". Fails with TITLE and every case that went
# otherwise.
function(run_cases)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TITLE;IN;NAMED;BEFORE;AFTER;MENTION" "CASES;HEADERS")
  set(failures "")
  foreach(case IN LISTS arg_CASES)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 file)
    list(GET fields 2 text)
    list(GET fields 3 expected)
    set(root ${WORK}/${name})
    file(REMOVE_RECURSE ${root})
    foreach(h IN LISTS arg_HEADERS)
      file(WRITE ${root}/${h} "#pragma once\n")
    endforeach()
    file(WRITE ${root}/${arg_IN}${file} "${arg_BEFORE}${text}${arg_AFTER}")
    expect_check("${name}" ${root} "${arg_NAMED}${file}${arg_MENTION}" "${expected}")
  endforeach()
  if(failures)
    message(FATAL_ERROR "${arg_TITLE}:${failures}")
  endif()
endfunction()
