# What the checks of the library's sources share (check_layers.cmake, check_namespaces.cmake):
# the layers, the files, and the way a check ends. Each runs as `cmake -DROOT=<source tree>
# [-DSTAMP=<file>] -P <check>`.
include(${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake)
if(NOT ROOT)
  message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: ROOT is not set")
endif()

function(layer_of path out)  # path relative to src/
  string(REGEX MATCH "^[^/]+" first "${path}")
  set(${out} "${first}" PARENT_SCOPE)
endfunction()

function(rank_of layer out)
  list(FIND ZORVIK_LAYERS "${layer}" index)
  set(${out} ${index} PARENT_SCOPE)
endfunction()

# Every source file of the library, relative to ROOT/src.
function(library_sources out)
  file(GLOB_RECURSE files RELATIVE ${ROOT}/src ${ROOT}/src/*.cpp ${ROOT}/src/*.h)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Fails with `title` and the problems when there are any, else writes STAMP.
function(finish_check title problems)
  if(problems)
    message(FATAL_ERROR "${title}:${problems}")
  elseif(STAMP)
    file(WRITE ${STAMP} "")
  endif()
endfunction()
