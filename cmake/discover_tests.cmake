# Included by ctest: adds each test case of one area of a test executable as
# a CTest test with the area's labels. The executable is listed once, not
# once an area (a sanitizer build takes most of a second a start), and the
# listing is kept beside it until the executable changes.
if(NOT EXISTS "${ZUVO_TEST_EXE}")
  add_test(zuvo_tests_not_built "${ZUVO_TEST_EXE}")
  return()
endif()
file(TIMESTAMP "${ZUVO_TEST_EXE}" stamp "%Y%m%d%H%M%S" UTC)
file(SIZE "${ZUVO_TEST_EXE}" size)
set(key "${stamp} ${size}")
set(cache "${ZUVO_TEST_EXE}.listing")
set(out "")
if(EXISTS "${cache}")
  file(READ "${cache}" cached)
  string(FIND "${cached}" "\n" eol)
  if(eol GREATER 0)
    string(SUBSTRING "${cached}" 0 ${eol} cached_key)
    if(cached_key STREQUAL key)
      math(EXPR from "${eol} + 1")
      string(SUBSTRING "${cached}" ${from} -1 out)
    endif()
  endif()
endif()
if(out STREQUAL "")
  execute_process(
    COMMAND "${ZUVO_TEST_EXE}" --gtest_list_tests
    OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0 OR out STREQUAL "")
    add_test(zuvo_test_listing_failed "${ZUVO_TEST_EXE}" --gtest_list_tests)
    return()
  endif()
  # Written aside and moved, so a ctest run beside this one never reads half.
  string(RANDOM LENGTH 8 tag)
  file(WRITE "${cache}.${tag}" "${key}\n${out}")
  file(RENAME "${cache}.${tag}" "${cache}")
endif()
# A suite line of the listing is "Suite.", "Prefix/Suite." (value-
# parameterised) or "Suite/0." (typed); the area holds the suites its files
# declare.
string(REPLACE "\n" ";" lines "${out}")
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ ]*#.*" "" line "${line}")
  if(line MATCHES "^[^ ]")
    set(suite "${line}")
    string(REGEX REPLACE "\\.$" "" base "${suite}")
    string(REGEX REPLACE "^.*/" "" after_slash "${base}")
    string(REGEX REPLACE "/.*$" "" before_slash "${base}")
    list(FIND ZUVO_TEST_SUITES "${base}" i1)
    list(FIND ZUVO_TEST_SUITES "${after_slash}" i2)
    list(FIND ZUVO_TEST_SUITES "${before_slash}" i3)
    set(in_area FALSE)
    if(i1 GREATER -1 OR i2 GREATER -1 OR i3 GREATER -1)
      set(in_area TRUE)
    endif()
  elseif(in_area)
    string(STRIP "${line}" name)
    set(full "${suite}${name}")
    add_test("${full}" "${ZUVO_TEST_EXE}" "--gtest_filter=${full}")
    # Suites named *Smoke* or *Window drive a real window: not in the
    # sanitizer pass.
    set(labels "${ZUVO_TEST_LABELS}")
    if(suite MATCHES "Smoke|Window\\.$")
      list(APPEND labels nosan)
    endif()
    set_tests_properties("${full}" PROPERTIES
      LABELS "${labels}"
      WORKING_DIRECTORY "${ZUVO_TEST_WORKDIR}"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      TIMEOUT 600)
    # An area labelled "long" holds tests of a minute or more: CTest starts
    # them first (until it has timed a run of its own), so none starts last
    # and runs on alone.
    list(FIND labels long long_at)
    if(long_at GREATER -1)
      set_tests_properties("${full}" PROPERTIES COST 100)
    endif()
  endif()
endforeach()
