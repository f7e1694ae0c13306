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

# The longest tests start first. A clean build folder has no times of its own, and ctest
# then starts tests in the order they are declared, so that a long one declared late runs on
# alone at the end. Seconds each took in a run on 2 cores (ctest's COST, which ctest takes
# before the times a build folder records).
set(VELM_TEST_COSTS
  RestartUnderWindowManager=102 ChatScreenViewTest=67 ChatScreenToolsViewTest=60
  QmlFilesTest=47 ChatScreenOverlayTest=35 CallEngineMedia=30 ChatScreenMessageMenuViewTest=29
  PeopleShellView=28 MediaSendOnDevserver=27 LinkingScreensOnDevserver=22 fuzz_vcard=20
  fuzz_media_container=20 fuzz_link_metadata=20 fuzz_devserver_request=20 fuzz_base64_text=20
  SharePreviewsViewTest=20 fuzz_call_signal=19 HostileMembers=19 MembershipRules=18
  FriendshipRules=18 DeliveryRoad=18 ComposerPanelsViewTest=18 MediaDownloadOnDevserver=14
  LinkingOnDevserver=14 HostileOwners=12 ChatScreenOnDevserver=12 ChatListViewTest=12
  devbackend_start=10 RunnerRestartTest=10 RepairRoad=10 CatchUpSyncOnDevserver=10
  ChatScreenSheetsViewTest=9 ShellRealServicesTest=8 SharedMediaHandoffTest=8
  ChatActionsViewTest=8 CallRules=8 GroupScreensRoad=7 ChatQueriesTest=7 BackendRealtime=7
  fuzz_link_offer=6 ScreenLayout=6 SchoolSyncRoad=6 MessageStatusBackend=6 HostileSockets=6
  GroupInfoView=6 GroupInfoLive=6 DataServiceOnDevserver=6 BackendStorage=6
  VideoPlaybackUnderXvfb=5 ConversationOverlaysViewTest=5 Compression=5)

# Sets the COST of the tests that add_test declared (the suites get theirs as ctest lists them).
function(velm_test_costs)
  foreach(_c IN LISTS VELM_TEST_COSTS)
    string(REPLACE "=" ";" _c "${_c}")
    list(GET _c 0 _name)
    list(GET _c 1 _seconds)
    if(TEST "${_name}")
      set_tests_properties("${_name}" PROPERTIES COST ${_seconds})
    endif()
  endforeach()
endfunction()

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
set(_velm_costs [==[${VELM_TEST_COSTS}]==])
include([==[${_velm_suites_script}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_ctest_file}")
endfunction()
