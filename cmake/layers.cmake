# Every layer target calls zorvik_layer(), which makes it wait for the include check: a file that
# includes a header of a layer above its own, or a header another layer keeps to itself, fails
# the build before anything compiles. The rules are in layer_rules.cmake. A file whose code is
# not in its folder's namespace fails it the same way.
include(${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake)

file(GLOB_RECURSE ZORVIK_LAYER_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)

# Runs cmake/<check>.cmake over src/ whenever a source file or the check changes; its stamp is
# appended to ZORVIK_SOURCE_CHECK_STAMPS.
function(zorvik_source_check check comment)
  set(stamp ${CMAKE_BINARY_DIR}/${check}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/${check}.cmake
    DEPENDS ${ZORVIK_LAYER_FILES} ${CMAKE_SOURCE_DIR}/cmake/${check}.cmake
            ${CMAKE_SOURCE_DIR}/cmake/source_checks.cmake ${CMAKE_SOURCE_DIR}/cmake/layer_rules.cmake
    COMMENT "${comment}"
    VERBATIM)
  set(ZORVIK_SOURCE_CHECK_STAMPS ${ZORVIK_SOURCE_CHECK_STAMPS} ${stamp} PARENT_SCOPE)
endfunction()

zorvik_source_check(check_layers "Checking the includes of every layer")
zorvik_source_check(check_namespaces "Checking the namespace of every file")
add_custom_target(zorvik_layer_check DEPENDS ${ZORVIK_SOURCE_CHECK_STAMPS})

# A layer's own target: headers are named from src/ ("usbdevice/usbdevice.h"), and nothing of it
# compiles before the include check passed.
function(zorvik_layer target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
  else()
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    # Clang checks the locks against their annotations (common/thread_annotations.h), the lock
    # order declared with ZORVIK_ACQUIRED_BEFORE/AFTER included (clang checks that part only
    # with -Wthread-safety-beta); a finding fails the build, as does any other warning of the
    # library's own code.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta -Werror)
    endif()
  endif()
  add_dependencies(${target} zorvik_layer_check)
endfunction()
