# Writes the ctest tests of TEST_EXECUTABLE into CTEST_FILE: one per GoogleTest suite
# whose name matches the regular expression SHARED (the suite's tests run in one process
# with --gtest_filter=Suite.*, so they share what the suite starts once), one per test
# for the other suites. Run after each build of the executable, the way
# gtest_discover_tests lists single tests.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 30)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}): ${listing}")
endif()

# A run that skipped tests and failed none shows as skipped, as gtest_discover_tests'
# single tests do. GoogleTest's summary lists the skipped tests after the passed count
# and the failed ones after those, so a run whose output ends with the skipped list
# failed nothing; ctest lets a matching skip expression win over a failing exit status,
# so the plain "[  SKIPPED ]" would hide a failure beside a skip in a suite.
set(skip_expression [==[\[  SKIPPED \] [0-9]+ tests?, listed below:[^[]*(\[  SKIPPED \][^[]*)*$]==])

# name, the --gtest_filter that selects it, its time-out
function(add_ctest_test name filter timeout)
  string(APPEND content
         "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${filter}]=])\n"
         "set_tests_properties([=[${name}]=] PROPERTIES LABELS [=[${LABEL}]=] TIMEOUT ${timeout}"
         " PROCESSORS ${PROCESSORS} COST ${COST} SKIP_REGULAR_EXPRESSION [==[${skip_expression}]==])\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

set(content "")
set(grouped FALSE)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suites start at the line's beginning ("PlaceBid."); their tests are indented, a
  # parameterised one followed by "  # GetParam() = ...".
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(grouped FALSE)
    if(suite MATCHES "^(${SHARED})$")
      set(grouped TRUE)
      add_ctest_test("${suite}" "${suite}.*" ${SUITE_TIMEOUT})
    endif()
  elseif(NOT grouped AND line MATCHES "^  ([A-Za-z0-9_/]+)")
    add_ctest_test("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}" ${TEST_TIMEOUT})
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
