include(GoogleTest)
find_package(GTest REQUIRED)

# orvo_test(<target> SOURCES <file>... LIBS <target>... [LABELS <label>...])
#
# One test program per directory of test/; each TEST becomes its own CTest
# case so that ctest -j runs them in parallel.
function(orvo_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
