# Shared build settings and helpers of the Veltroy tree.

add_library(veltroy_warnings INTERFACE)
target_compile_options(veltroy_warnings INTERFACE -Wall -Wextra)
if(VELTROY_WERROR)
  target_compile_options(veltroy_warnings INTERFACE -Werror)
endif()

if(VELTROY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTROY_FUZZ)
  # Everything that a fuzz target links is instrumented for coverage.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Platform variants are sibling files: NAME_posix.cpp and NAME_win32.cpp.
# veltroy_platform_sources(VAR FILES...) keeps the ones of the target system.
function(veltroy_platform_sources var)
  set(_keep)
  foreach(_f ${ARGN})
    if(WIN32 AND _f MATCHES "_posix\\.cpp$")
      continue()
    elseif(NOT WIN32 AND _f MATCHES "_win32\\.cpp$")
      continue()
    endif()
    list(APPEND _keep ${_f})
  endforeach()
  set(${var} ${_keep} PARENT_SCOPE)
endfunction()

# veltroy_library(NAME DIR [DEPS ...]): a static library of every .cpp in DIR
# (an interface library while DIR holds only headers), the platform variants
# of the target system only. Sources are globbed so that adding a file to a
# module needs no edit here.
function(veltroy_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  veltroy_platform_sources(_srcs ${_srcs})
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN} PRIVATE veltroy_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# veltroy_unit_tests(NAME DIR LIBS...): one GoogleTest program of every
# test_*.cpp in DIR, registered with CTest test by test.
function(veltroy_unit_tests name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/test_*.cpp ${dir}/support_*.cpp)
  veltroy_platform_sources(_srcs ${_srcs})
  # A cross build leaves out the files of a module that test Linux's own
  # system behaviour (VELTROY_CROSS_EXCLUDE: a regular expression of names).
  if(CMAKE_CROSSCOMPILING AND VELTROY_CROSS_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${VELTROY_CROSS_EXCLUDE}")
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main veltroy_warnings)
  target_include_directories(${name} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(_env "VELTROY_BUILD_DIR=${CMAKE_BINARY_DIR};VELTROY_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (wine) each start is costly: one CTest test per
    # program, which reports its failing cases by name. The program's own
    # verdict counts: wine may end a finished program with an odd exit code.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${_env}"
                         PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ test" FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT "${_env}")
  endif()
endfunction()

# veltroy_fuzz_target(NAME SOURCE LIBS...): a libFuzzer program fuzz_NAME
# (with VELTROY_FUZZ), and with the tests a replay program that runs every
# file of fuzz/corpus/NAME through the target as the CTest test
# fuzz_replay.NAME.
function(veltroy_fuzz_target name source)
  if(VELTROY_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  endif()
  set(_corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(VELTROY_TESTS AND NOT VELTROY_FUZZ AND EXISTS ${_corpus})
    add_executable(replay_${name} ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE ${ARGN})
    target_include_directories(replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    set_target_properties(replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME fuzz_replay.${name} COMMAND replay_${name} ${_corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# veltroy_build_config(TARGET FILE): a library holding the build-configuration
# table generated from FILE (see config/default.conf for the format). A
# malformed FILE fails the build with its line number.
function(veltroy_build_config target file)
  get_filename_component(_abs ${file} ABSOLUTE)
  set(_out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  # On Windows also the version resource (VERSIONINFO) of the installer.
  set(_rc)
  if(WIN32)
    set(_rc ${CMAKE_BINARY_DIR}/generated/${target}.rc)
  endif()
  # Ninja creates an output's folder; the Makefile generators do not.
  add_custom_command(OUTPUT ${_out} ${_rc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${VELTROY_CONFIGGEN} ${_abs} ${_out} ${_rc}
    DEPENDS ${VELTROY_CONFIGGEN_TARGET} ${_abs}
    COMMENT "Generating build configuration from ${file}")
  # Objects, not an archive: the table is used by the core libraries that
  # come after it on a link line, and objects are always linked. The
  # version resource is an object of the same library, so every program
  # built with the table carries it.
  add_library(${target} OBJECT ${_out} ${_rc})
  if(WIN32)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:--codepage=65001>)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# veltroy_add_installer(NAME CONFIG_TARGET): an installer executable linking
# the faces of this build with one configuration table. Tests build variants
# whose servers point at their own loopback ports.
function(veltroy_add_installer name config_target)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(${name} PRIVATE veltroy_console ${config_target} veltroy_warnings)
  if(VELTROY_GUI AND TARGET veltroy_qt)
    target_link_libraries(${name} PRIVATE veltroy_qt)
    target_compile_definitions(${name} PRIVATE VELTROY_WITH_QT=1)
  endif()
  if(WIN32 AND TARGET veltroy_win32_main)
    target_link_libraries(${name} PRIVATE veltroy_win32_main veltroy_win32_res)
    target_compile_definitions(${name} PRIVATE VELTROY_WITH_WIN32=1)
  endif()
  if(WIN32)
    # A window program: started from the desktop no console flashes up; the
    # console face attaches to the console of the program that started it
    # (platform/console_attach.h).
    target_link_options(${name} PRIVATE -Wl,--subsystem,windows)
    # A release is stripped; its symbols stay beside it (NAME.exe.debug,
    # found by the debugger through the debug link).
    if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_OBJCOPY AND CMAKE_STRIP)
      add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
        COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${name}>
        COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug $<TARGET_FILE:${name}>
        WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
        COMMENT "Stripping ${name} (symbols in ${name}.exe.debug)")
    endif()
  endif()
endfunction()

# veltroy_check_link_cycles(TARGET...): fails the configuration when the link
# dependencies reachable from the targets form a cycle (the layers are a
# ladder: a library never needs one that needs it), naming the cycle.
function(_veltroy_link_deps target out)
  set(_deps)
  foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(_libs ${target} ${_prop})
    if(_libs)
      foreach(_l ${_libs})
        if(NOT _l MATCHES "^\\$<" AND TARGET ${_l})
          get_target_property(_imported ${_l} IMPORTED)
          if(NOT _imported)
            list(APPEND _deps ${_l})
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _deps)
  set(${out} ${_deps} PARENT_SCOPE)
endfunction()

function(_veltroy_visit target path)
  get_property(_done GLOBAL PROPERTY _VELTROY_DONE)
  if(target IN_LIST _done)
    return()
  endif()
  if(target IN_LIST path)
    list(APPEND path ${target})
    list(JOIN path " -> " _text)
    message(FATAL_ERROR "link dependency cycle: ${_text}")
  endif()
  list(APPEND path ${target})
  _veltroy_link_deps(${target} _deps)
  foreach(_d ${_deps})
    _veltroy_visit(${_d} "${path}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY _VELTROY_DONE ${target})
endfunction()

function(veltroy_check_link_cycles)
  set_property(GLOBAL PROPERTY _VELTROY_DONE "")
  foreach(_t ${ARGN})
    if(TARGET ${_t})
      _veltroy_visit(${_t} "")
    endif()
  endforeach()
endfunction()
