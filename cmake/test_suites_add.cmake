# Run by ctest (see test_suites.cmake): adds one test per suite of one executable.
# Set before: _velm_exe, _velm_name, _velm_list, _velm_workdir, _velm_cmake, _velm_props,
# _velm_alone (suites whose cases run one to a process).
cmake_policy(VERSION 3.16)

if(NOT EXISTS "${_velm_exe}")
  add_test("${_velm_name}_NOT_BUILT" "${_velm_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${_velm_list}" OR "${_velm_exe}" IS_NEWER_THAN "${_velm_list}")
  execute_process(
    COMMAND "${_velm_cmake}" -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
      "${_velm_exe}" --gtest_list_tests
    WORKING_DIRECTORY "${_velm_workdir}"
    TIMEOUT 60
    OUTPUT_VARIABLE _velm_out
    ERROR_VARIABLE _velm_err
    RESULT_VARIABLE _velm_rc)
  if(NOT _velm_rc EQUAL 0)
    file(REMOVE "${_velm_list}")
    message(WARNING "${_velm_name} --gtest_list_tests failed (${_velm_rc}):\n${_velm_err}")
    add_test("${_velm_name}_NOT_LISTED" "${_velm_exe}" --gtest_list_tests)
    return()
  endif()
  # Keep "<suite> <enabled cases> <disabled cases> <case,case,...>" per line.
  string(REPLACE ";" "\\;" _velm_out "${_velm_out}")
  string(REPLACE "\n" ";" _velm_lines "${_velm_out}")
  set(_velm_rows "")
  set(_velm_suite "")
  foreach(_l IN LISTS _velm_lines)
    string(REGEX REPLACE "#.*" "" _l "${_l}")
    if(_l MATCHES "^([^ ].*)\\.[ ]*$")
      if(_velm_suite)
        string(APPEND _velm_rows "${_velm_suite} ${_velm_on} ${_velm_off} .${_velm_cases}\n")
      endif()
      set(_velm_suite "${CMAKE_MATCH_1}")
      set(_velm_on 0)
      set(_velm_off 0)
      set(_velm_cases "")
    elseif(_velm_suite AND _l MATCHES "^  ([^ ]+)")
      set(_velm_case "${CMAKE_MATCH_1}")
      if(_velm_case MATCHES "^DISABLED_" OR _velm_suite MATCHES "(^|/)DISABLED_")
        math(EXPR _velm_off "${_velm_off} + 1")
      else()
        math(EXPR _velm_on "${_velm_on} + 1")
        string(APPEND _velm_cases ",${_velm_case}")
      endif()
    endif()
  endforeach()
  if(_velm_suite)
    string(APPEND _velm_rows "${_velm_suite} ${_velm_on} ${_velm_off} .${_velm_cases}\n")
  endif()
  file(WRITE "${_velm_list}" "${_velm_rows}")
endif()

file(STRINGS "${_velm_list}" _velm_rows)
get_property(_velm_taken GLOBAL PROPERTY VELM_SUITE_NAMES)
foreach(_row IN LISTS _velm_rows)
  string(REPLACE " " ";" _row "${_row}")
  list(GET _row 0 _suite)
  list(GET _row 1 _on)
  list(GET _row 3 _cases)
  if(_suite IN_LIST _velm_alone)
    string(REPLACE "," ";" _cases "${_cases}")
    list(REMOVE_ITEM _cases ".")
    foreach(_case IN LISTS _cases)
      add_test("${_suite}.${_case}" "${_velm_exe}" "--gtest_filter=${_suite}.${_case}")
      set_tests_properties("${_suite}.${_case}" PROPERTIES WORKING_DIRECTORY "${_velm_workdir}"
        TIMEOUT 300 ${_velm_props})
    endforeach()
    continue()
  endif()
  set(_test "${_suite}")
  if(_test IN_LIST _velm_taken)
    set(_test "${_velm_name}/${_suite}")
  endif()
  list(APPEND _velm_taken "${_test}")
  add_test("${_test}" "${_velm_exe}" "--gtest_filter=${_suite}.*")
  # A case may take up to five minutes, as a single case could before; a hang still ends.
  math(EXPR _timeout "300 + 30 * ${_on}")
  set_tests_properties("${_test}" PROPERTIES WORKING_DIRECTORY "${_velm_workdir}"
    TIMEOUT ${_timeout} ${_velm_props})
  if(_on EQUAL 0)
    set_tests_properties("${_test}" PROPERTIES DISABLED TRUE)
  endif()
endforeach()
set_property(GLOBAL PROPERTY VELM_SUITE_NAMES "${_velm_taken}")
