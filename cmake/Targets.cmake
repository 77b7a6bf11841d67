# How our GoogleTest programs are built and run. A new test program calls pelmard_test after
# add_executable, instead of linking GoogleTest and calling gtest_discover_tests itself:
#
#   add_executable(vorlane_foo_tests ${SOURCES})
#   target_link_libraries(vorlane_foo_tests PRIVATE vorlane_foo)
#   pelmard_test(vorlane_foo_tests [LABELS l] [TIMEOUT s] [COST n] [ENVIRONMENT K=V])
#
# It links gtest_main, turns the warnings on and registers the program with ctest one suite
# per test process ("vorlane_foo_tests:Suite" runs --gtest_filter=Suite.*). The suites are
# listed when ctest starts, so building never waits for a program to list itself. One process
# per suite rather than per test: a sanitized test program takes about a second of processor
# time to start and exit (registering and then leak-scanning its instrumented globals), which
# is more than most tests take to run. A failing test is named in its suite's output.
# `ctest -N` lists the suites; the tests of each are the program's --gtest_list_tests.
#
# Each option takes one value (LABELS soak, ENVIRONMENT NAME=value).
function(pelmard_test target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;COST;LABELS;ENVIRONMENT" "")
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
    pelmard_warnings(${target})
    set(properties "")
    foreach(p LABELS ENVIRONMENT TIMEOUT COST)
        if(DEFINED arg_${p})
            string(APPEND properties " [==[${p}]==] [==[${arg_${p}}]==]")
        endif()
    endforeach()
    set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT "\
set(TEST_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(TEST_TARGET [==[${target}]==])
set(CTEST_FILE [==[${ctest_file}]==])
set(TEST_PROPERTIES${properties})
if(EXISTS \"\${TEST_PROGRAM}\")
    if(NOT EXISTS \"\${CTEST_FILE}\" OR \"\${TEST_PROGRAM}\" IS_NEWER_THAN \"\${CTEST_FILE}\")
        include([==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==])
    endif()
    include(\"\${CTEST_FILE}\")
else()
    add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
