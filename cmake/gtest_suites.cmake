# Writes one ctest test per GoogleTest suite of TEST_EXECUTABLE into CTEST_FILE: the
# suite's tests run in one process with --gtest_filter=Suite.*. Run after each build of
# the executable, the way gtest_discover_tests lists single tests.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 30)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}): ${listing}")
endif()

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suites start at the line's beginning ("PlaceBid."); their tests are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
           "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
           "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [=[${LABEL}]=] TIMEOUT ${TIMEOUT}"
           " PROCESSORS ${PROCESSORS})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
