# One ctest test per GoogleTest suite instead of one per test case: a sanitizer build's
# executable costs about a second to start and load, which a run of a thousand single cases
# pays a thousand times (most of a 2-core run's test phase). A suite runs its cases in one
# process, in order, as `<exe> --gtest_filter=<Suite>.*`; a failing case is named in the
# output. Run one case with the executable itself: `build/<exe> --gtest_filter=Suite.Case`.
#
# Suites are listed when ctest starts (as gtest_discover_tests' PRE_TEST mode), from
# `<exe> --gtest_list_tests`, and the list is kept until the executable changes.
#
# velm_test_suites(<target> [PROPERTIES <name> <value> ...])

# A suite long enough to hold up the end of a run: its cases spread over the cores.
set(VELM_TEST_CASES_ALONE HostileRequests)

set(_velm_suites_script "${CMAKE_CURRENT_LIST_DIR}/test_suites_add.cmake")

function(velm_test_suites target)
  cmake_parse_arguments(A "" "" "PROPERTIES" ${ARGN})
  set(_props "")
  foreach(_p IN LISTS A_PROPERTIES)
    string(APPEND _props " [==[${_p}]==]")
  endforeach()
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${_ctest_file}" CONTENT
"set(_velm_exe [==[$<TARGET_FILE:${target}>]==])
set(_velm_name [==[${target}]==])
set(_velm_list [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.txt]==])
set(_velm_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(_velm_cmake [==[${CMAKE_COMMAND}]==])
set(_velm_props ${_props})
set(_velm_alone [==[${VELM_TEST_CASES_ALONE}]==])
include([==[${_velm_suites_script}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_ctest_file}")
endfunction()
