# How our GoogleTest programs are built and run. A new test program calls pelmard_test after
# add_executable, instead of linking GoogleTest and calling gtest_discover_tests itself:
#
#   add_executable(vorlane_foo_tests ${SOURCES})
#   target_link_libraries(vorlane_foo_tests PRIVATE vorlane_foo)
#   pelmard_test(vorlane_foo_tests [SUITES n] [LABELS l] [TIMEOUT s] [COST n] [ENVIRONMENT K=V])
#
# It links gtest_main, turns the warnings on and registers the program with ctest, one entry
# per test process: by default one suite each ("vorlane_foo_tests:Suite" runs
# --gtest_filter=Suite.*), with SUITES n up to n suites in a row each
# ("vorlane_foo_tests:A+B+C" runs --gtest_filter=A.*:B.*:C.*). The suites are listed when
# ctest starts, so building never waits for a program to list itself. Processes rather than
# single tests, and several suites to a process in the big programs: a sanitized test program
# takes one to three seconds of processor time to start and exit (registering and then
# leak-scanning its instrumented globals), which is more than most suites take to run. A
# failing test is named in its entry's output, and `ctest -R Suite` still picks out the entry
# that runs Suite. `ctest -N` lists the entries; the tests of each are the program's
# --gtest_list_tests.
#
# Each option takes one value (LABELS soak, ENVIRONMENT NAME=value).
function(pelmard_test target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUITES;TIMEOUT;COST;LABELS;ENVIRONMENT" "")
    if(NOT arg_SUITES)
        set(arg_SUITES 1)
    endif()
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
set(TEST_SUITES_PER_PROCESS ${arg_SUITES})
if(EXISTS \"\${TEST_PROGRAM}\")
    if(NOT EXISTS \"\${CTEST_FILE}\" OR \"\${TEST_PROGRAM}\" IS_NEWER_THAN \"\${CTEST_FILE}\"
       OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${CTEST_FILE}\"
       OR [==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==] IS_NEWER_THAN \"\${CTEST_FILE}\")
        include([==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==])
    endif()
    include(\"\${CTEST_FILE}\")
else()
    add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Unity groups (the dev preset): files of a target compiled as one translation unit, which at
# the dev preset's -O0 with sanitizers cuts their cost to some 40 %: the templates and inline
# functions they share are compiled and instrumented once instead of once per file. Every file
# is still compiled with the target's warnings and sanitizers. Files in one group share their
# anonymous namespaces, so names there must not clash; a file that cannot share goes in
# EXCLUDE. The release and fuzz presets build file by file, which keeps each file's own
# includes honest.
#
#   pelmard_unity(vorlane_core GROUP transport GLOB src/transport/*.cpp EXCLUDE jobs.cpp PARTS 2)
#
# PARTS splits the group into that many translation units, for parallel builds.
option(PELMARD_UNITY "Compile the unity groups of pelmard_unity as single translation units" OFF)
function(pelmard_unity target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "GROUP;GLOB;PARTS" "EXCLUDE")
    if(NOT PELMARD_UNITY)
        return()
    endif()
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${arg_GLOB})
    foreach(name IN LISTS arg_EXCLUDE)
        list(FILTER files EXCLUDE REGEX "/${name}$")
    endforeach()
    if(NOT arg_PARTS)
        set(arg_PARTS 1)
    endif()
    list(LENGTH files count)
    set(index 0)
    foreach(file IN LISTS files)
        math(EXPR part "${index} * ${arg_PARTS} / ${count}")
        set_source_files_properties(${file} PROPERTIES UNITY_GROUP ${arg_GROUP}_${part})
        math(EXPR index "${index} + 1")
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # g++ takes the files a unity source includes for headers, and then warns of every type from
    # an anonymous namespace that a template of such a file captures; file by file it does not.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
