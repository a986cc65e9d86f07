# Checks that every file under ROOT/src puts its code in the namespace of its folder; writes STAMP
# when all do, else lists every offending namespace and fails.
#   cmake -DROOT=<source tree> [-DSTAMP=<file>] -P check_namespaces.cmake
#
# The rule, per file: the namespaces it opens at file scope are
#   - its folder's namespace (table below, the deepest listed folder wins), written in one line
#     as `namespace drivers::libusb {`;
#   - anonymous ones;
#   - the namespace of a layer below its own, for forward declarations of that layer's types.
# Namespaces opened inside one of those are free (`err` in drivers, `wire` in the virtual
# adapter). src/common is not checked: it is a set of small helper namespaces (`le`, `annotated`,
# ...) that every layer uses. Nesting is followed by the house's closing comment: a namespace
# closes with `} // namespace <name>` (or `} // namespace` for an anonymous one), which the check
# also requires, since it is how it tells where a namespace ends.
include(${CMAKE_CURRENT_LIST_DIR}/source_checks.cmake)

# folder (relative to src/) and its namespace, in pairs.
set(folder_namespaces
  protocol protocol
  drivers drivers
  drivers/libusb drivers::libusb
  drivers/winusb drivers::winusb
  drivers/os drivers::os
  drivers/virtual drivers::virtual_adapter
  usbdevice usbdev
  usbdevice/diagnostics usbdev::diagnostics
  transport transport
  sdk sdk)
# Each layer's own outermost namespace, in the order of ZORVIK_LAYERS (common has none: "-").
set(layer_namespaces - protocol drivers usbdev transport sdk)

function(namespace_of path out)  # path relative to src/
  set(best "")
  set(best_length 0)
  set(pairs ${folder_namespaces})
  while(pairs)
    list(POP_FRONT pairs folder namespace)
    string(LENGTH "${folder}" length)
    if((path MATCHES "^${folder}/") AND (length GREATER best_length))
      set(best "${namespace}")
      set(best_length ${length})
    endif()
  endwhile()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(problems "")
library_sources(files)
foreach(file IN LISTS files)
  layer_of("${file}" layer)
  if(layer STREQUAL "common")
    continue()
  endif()
  namespace_of("${file}" own)
  get_filename_component(dir "${file}" DIRECTORY)
  rank_of("${layer}" rank)
  if(own STREQUAL "" OR rank EQUAL -1)
    string(APPEND problems "\n  src/${file}: its folder has no namespace in check_namespaces.cmake")
    continue()
  endif()
  set(below "")
  foreach(index RANGE ${rank})
    if(index LESS rank)
      list(GET layer_namespaces ${index} name)
      if(NOT name STREQUAL "-")
        list(APPEND below "${name}")
      endif()
    endif()
  endforeach()

  # Only the lines that open or close a namespace (none of them holds a ';').
  file(STRINGS ${ROOT}/src/${file} lines
       REGEX "^[ \t]*(namespace[ \t]+[A-Za-z0-9_:]*[ \t]*{|}[ \t]*//[ \t]*namespace)")
  set(depth 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*}")
      if(depth EQUAL 0)
        string(APPEND problems "\n  src/${file}: \"${line}\" closes a namespace that was not opened")
      else()
        math(EXPR depth "${depth} - 1")
      endif()
      continue()
    endif()
    string(REGEX REPLACE "^[ \t]*namespace[ \t]+([A-Za-z0-9_:]*).*$" "\\1" name "${line}")
    if(depth EQUAL 0 AND NOT name STREQUAL "" AND NOT name STREQUAL own)
      list(FIND below "${name}" lower)
      if(lower EQUAL -1)
        string(APPEND problems
               "\n  src/${file} opens namespace ${name}: the code of src/${dir} belongs to ${own}")
      endif()
    endif()
    math(EXPR depth "${depth} + 1")
  endforeach()
  if(NOT depth EQUAL 0)
    string(APPEND problems "\n  src/${file}: a namespace is not closed with \"} // namespace <name>\"")
  endif()
endforeach()

finish_check("Namespaces that do not follow their folder" "${problems}")
