# cmake -DROOT=<src folder> -P check_core_includes.cmake
#
# The core (msg, proto, sign, net, app, install, ui) reaches the system only
# through src/platform: its files may include the C++ standard library, the
# codec and crypto libraries the core links, and headers of the core and the
# platform layer; never an OS header nor a face. Fails naming every file and
# header that breaks the rule.

cmake_minimum_required(VERSION 3.25)

set(_std
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
  climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal cstdarg
  cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected
  filesystem format forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
  iterator latch limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue
  random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
  stdexcept stop_token streambuf string string_view syncstream system_error thread tuple type_traits typeindex
  typeinfo unordered_map unordered_set utility valarray variant vector version)
# Libraries of the core's own link line, and the compiler's intrinsics.
set(_libs zlib.h lzo/lzo1x.h lzo/lzoconf.h SimpleIni.h sodium.h openssl/evp.h immintrin.h)
set(_layers msg proto sign net app install ui platform)

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
set(_bad)
foreach(_layer msg proto sign net app install ui)
  file(GLOB_RECURSE _files ${ROOT}/${_layer}/*.cpp ${ROOT}/${_layer}/*.h)
  foreach(_f ${_files})
    file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include")
    file(RELATIVE_PATH _rel ${ROOT} ${_f})
    foreach(_line ${_lines})
      if(_line MATCHES "<([^>]+)>")
        set(_h ${CMAKE_MATCH_1})
        if(NOT _h IN_LIST _std AND NOT _h IN_LIST _libs)
          list(APPEND _bad "${_rel}: <${_h}>")
        endif()
      elseif(_line MATCHES "\"([^\"]+)\"")
        set(_h ${CMAKE_MATCH_1})
        string(REGEX MATCH "^[^/]+" _top "${_h}")
        if(NOT _top IN_LIST _layers)
          list(APPEND _bad "${_rel}: \"${_h}\"")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "the core includes what only src/platform may (move the call behind a platform "
                      "header):\n  ${_text}")
endif()
