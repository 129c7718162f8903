# Included by ctest: lists the test cases of one area of a test executable
# and adds each as a CTest test with the area's labels.
if(NOT EXISTS "${ZUVO_TEST_EXE}")
  add_test(zuvo_tests_not_built "${ZUVO_TEST_EXE}")
  return()
endif()
execute_process(
  COMMAND "${ZUVO_TEST_EXE}" --gtest_list_tests "--gtest_filter=${ZUVO_TEST_FILTER}"
  OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  add_test(zuvo_test_listing_failed "${ZUVO_TEST_EXE}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${out}")
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ ]*#.*" "" line "${line}")
  if(line MATCHES "^[^ ]")
    set(suite "${line}")
  else()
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
  endif()
endforeach()
