# Shared build settings and helpers of the Veltroy tree.

add_library(veltroy_warnings INTERFACE)
target_compile_options(veltroy_warnings INTERFACE -Wall -Wextra)

if(VELTROY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTROY_FUZZ)
  # Everything that a fuzz target links is instrumented for coverage.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# veltroy_library(NAME DIR [DEPS ...]): a static library of every .cpp in DIR
# (an interface library while DIR holds only headers). Sources are globbed so
# that adding a file to a module needs no edit here.
#
# Platform variants are siblings: X_posix.cpp and X_win32.cpp. A Windows build
# takes X_win32.cpp in place of X_posix.cpp or a plain X.cpp; other builds
# leave the *_win32.cpp files out.
function(veltroy_pick_sources out)
  set(_srcs)
  foreach(_f ${ARGN})
    get_filename_component(_dir ${_f} DIRECTORY)
    get_filename_component(_stem ${_f} NAME_WE)
    if(WIN32)
      string(REGEX REPLACE "_posix$" "" _base ${_stem})
      if(_stem MATCHES "_posix$" OR EXISTS ${_dir}/${_base}_win32.cpp AND NOT _stem MATCHES "_win32$")
        continue()
      endif()
    elseif(_stem MATCHES "_win32$")
      continue()
    endif()
    list(APPEND _srcs ${_f})
  endforeach()
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

function(veltroy_library name dir)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  veltroy_pick_sources(_srcs ${_all})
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
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/test_*.cpp ${dir}/support_*.cpp)
  veltroy_pick_sources(_srcs ${_all})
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

# veltroy_fuzz_target(NAME SOURCE LIBS...): a libFuzzer program fuzz_NAME.
function(veltroy_fuzz_target name source)
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# veltroy_build_config(TARGET FILE): a library holding the build-configuration
# table generated from FILE (see config/default.conf for the format). A
# malformed FILE fails the build with its line number.
function(veltroy_build_config target file)
  get_filename_component(_abs ${file} ABSOLUTE)
  set(_out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${VELTROY_CONFIGGEN} ${_abs} ${_out}
    DEPENDS ${VELTROY_CONFIGGEN_TARGET} ${_abs}
    COMMENT "Generating build configuration from ${file}")
  # Objects, not an archive: the table is used by the core libraries that
  # come after it on a link line, and objects are always linked.
  add_library(${target} OBJECT ${_out})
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
endfunction()
