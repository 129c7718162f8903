# Project-wide helpers: warnings for our own targets, sanitizers, library and
# test-area registration.

set(ZUVO_WARNINGS -Wall -Wextra)
if(ZUVO_WERROR)
  list(APPEND ZUVO_WARNINGS -Werror)
endif()

if(ZUVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The undefined-behaviour checks leave a record with pointers for every
  # check site; in a position-independent executable each pointer is a
  # relocation the loader applies at every start (over a second for a test
  # binary, and CTest starts one per test case). Fixed-address executables
  # have them resolved at link time.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# zuvo_apply_warnings(target): warnings (and -Werror) for code we own.
function(zuvo_apply_warnings target)
  target_compile_options(${target} PRIVATE ${ZUVO_WARNINGS})
endfunction()

# zuvo_library(name DIR dir [DEPS ...]): a static library made of every .cc
# under DIR (recursively). Headers are included as "<dir>/<file>.h" from the
# repository root.
function(zuvo_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${ARG_DIR}/*.cc ${CMAKE_SOURCE_DIR}/${ARG_DIR}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    zuvo_apply_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zuvo_test_paths(target): the target finds ZUVO_SOURCE_DIR, ZUVO_FIXTURES_DIR
# and ZUVO_BIN_DIR through tests/test_paths.h, included before each source;
# their values are in one generated file of this build folder.
function(zuvo_test_paths target)
  set(gen ${CMAKE_BINARY_DIR}/generated/test_paths.cc)
  file(CONFIGURE OUTPUT ${gen} CONTENT [=[
#include "test_paths.h"
namespace zuvo::test_paths {
const char* source_dir() { return "@CMAKE_SOURCE_DIR@"; }
const char* fixtures_dir() { return "@CMAKE_SOURCE_DIR@/tests/fixtures"; }
const char* bin_dir() { return "@CMAKE_BINARY_DIR@/bin"; }
}  // namespace zuvo::test_paths
]=] @ONLY)
  target_sources(${target} PRIVATE ${gen})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE -include test_paths.h)
endfunction()

# zuvo_test_library(lib [DEPS ...]): one test executable "<lib>_tests" made
# of every tests/<lib>/<area>/*.cc. Each area folder becomes a CTest label
# beside the library's own; the area's tests are selected by the suite names
# found in its sources, so suite names must be unique within a library.
function(zuvo_test_library lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  set(all_srcs)
  set(area_list)
  foreach(a ${areas})
    if(IS_DIRECTORY ${a})
      file(GLOB_RECURSE s CONFIGURE_DEPENDS ${a}/*.cc)
      if(s)
        list(APPEND all_srcs ${s})
        list(APPEND area_list ${a})
      endif()
    endif()
  endforeach()
  if(NOT all_srcs)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${all_srcs} ${CMAKE_SOURCE_DIR}/tests/crypto_through_exit.cc)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} OpenSSL::Crypto GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  zuvo_test_paths(${exe})
  zuvo_apply_warnings(${exe})
  foreach(a ${area_list})
    get_filename_component(area ${a} NAME)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${a}/*.cc)
    set(suites)
    foreach(f ${s})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
      file(STRINGS ${f} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
      foreach(l ${lines})
        string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${l}")
        list(APPEND suites ${suite})
      endforeach()
    endforeach()
    if(NOT suites)
      continue()
    endif()
    list(REMOVE_DUPLICATES suites)
    # An area may name further labels, one a line, in its labels.txt.
    set(labels "${lib};${area}")
    if(EXISTS ${a}/labels.txt)
      file(STRINGS ${a}/labels.txt extra_labels)
      list(APPEND labels ${extra_labels})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${a}/labels.txt)
    endif()
    # Discovery runs when ctest starts (see discover_tests.cmake), so each
    # test case is its own CTest test carrying both labels.
    set(inc ${CMAKE_CURRENT_BINARY_DIR}/${exe}_${area}_include.cmake)
    file(WRITE ${inc}
      "set(ZUVO_TEST_EXE [==[$<TARGET_FILE:${exe}>]==])\n"
      "set(ZUVO_TEST_SUITES [==[${suites}]==])\n"
      "set(ZUVO_TEST_LABELS [==[${labels}]==])\n"
      "set(ZUVO_TEST_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
      "include([==[${CMAKE_SOURCE_DIR}/cmake/discover_tests.cmake]==])\n")
    file(GENERATE OUTPUT ${inc}.gen INPUT ${inc})
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${inc}.gen)
  endforeach()
endfunction()
