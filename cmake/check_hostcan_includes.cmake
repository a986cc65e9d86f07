# Checks the includes of every file under ROOT (the hostcan folder): a file may include
# <zorvik.h>, <hostcan/...> headers of ROOT/include, a header of its own folder ("name.h") and the
# C++ standard library, nothing else (no Qt, no platform header, nothing of src/). Writes STAMP
# when all hold, else lists every offending include and fails.
#   cmake -DROOT=<hostcan folder> [-DSTAMP=<file>] -P check_hostcan_includes.cmake
if(NOT ROOT)
  message(FATAL_ERROR "check_hostcan_includes: ROOT is not set")
endif()

set(standard_headers
  algorithm any array atomic bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits
  clocale cmath codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio
  cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem forward_list
  fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator limits
  list locale map memory memory_resource mutex new numeric optional ostream queue random ratio regex
  scoped_allocator set shared_mutex sstream stack stdexcept streambuf string string_view system_error
  thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant
  vector)

set(problems "")
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.cpp ${ROOT}/*.h)
foreach(file IN LISTS files)
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    set(why "")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(name "${CMAKE_MATCH_1}")
      if(name MATCHES "\\.\\." OR NOT EXISTS ${ROOT}/${dir}/${name})
        set(why "\"${name}\" is no header of its own folder")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(name "${CMAKE_MATCH_1}")
      if(name STREQUAL "zorvik.h")
      elseif(name MATCHES "^hostcan/")
        if(name MATCHES "\\.\\." OR NOT EXISTS ${ROOT}/include/${name})
          set(why "<${name}> is no header of hostcan/include")
        endif()
      else()
        list(FIND standard_headers "${name}" index)
        if(index EQUAL -1)
          set(why "<${name}> is neither <zorvik.h>, a hostcan header nor a standard C++ header")
        endif()
      endif()
    else()
      set(why "an include the check cannot read")
    endif()
    if(why)
      string(APPEND problems "\n  hostcan/${file} includes ${why}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "hostcan sees only <zorvik.h>, its own headers and the standard library:${problems}")
endif()
if(STAMP)
  file(WRITE ${STAMP} "")
endif()
