# How the tests of a gtest program are found: gtest_discover_tests, run
# through the program's CROSSCOMPILING_EMULATOR (the Wine wrapper) when ctest
# starts, with GoogleTest's own discovery step less the skip pattern it sets
# on every test (see gtest-add-tests.cmake.in).
include(GoogleTest)
set(GOOGLETEST_ADD_TESTS "${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}")
set(WINE_TEST_ADD_TESTS "${CMAKE_BINARY_DIR}/gtest-add-tests.cmake")
configure_file(${CMAKE_CURRENT_LIST_DIR}/gtest-add-tests.cmake.in ${WINE_TEST_ADD_TESTS} @ONLY)

# discover_wine_tests(target [gtest_discover_tests options...])
function(discover_wine_tests target)
  set(_GOOGLETEST_DISCOVER_TESTS_SCRIPT "${WINE_TEST_ADD_TESTS}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 240 NO_PRETTY_VALUES
                       ${ARGN})
endfunction()
