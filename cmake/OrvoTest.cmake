include(GoogleTest)
find_package(GTest REQUIRED)

# GoogleTest and GoogleMock, compiled once into a precompiled header that every
# test program reuses (about 3 s less per test source). Its host is a program,
# so that the header is built with the test programs' code model (-fPIE).
add_executable(orvo_test_pch ${CMAKE_CURRENT_LIST_DIR}/orvo_test_pch.cc)
target_link_libraries(orvo_test_pch PRIVATE GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
# Some test programs get -pthread from the libraries they link (it defines
# _REENTRANT); every one gets it, so that all can use the header.
target_compile_options(orvo_test_pch PRIVATE -pthread)
target_precompile_headers(orvo_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)

# orvo_test(<target> SOURCES <file>... LIBS <target>... [LABELS <label>...])
#
# One test program per directory of test/; each TEST becomes its own CTest
# case so that ctest -j runs them in parallel.
function(orvo_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM orvo_test_pch)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Listing a test program's cases can take seconds on a crowded machine,
  # longer under a sanitizer: past the 5 s default ctest fails the program.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
