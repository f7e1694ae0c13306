# Build helpers: every library and test executable globs its own folder, so adding a
# unit is adding its files.

function(velm_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.h")
  velm_unity_skips("${_srcs}")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# A unit named in VELM_UNITY_ALONE (cmake/unity.cmake) compiles on its own in a unity build,
# in any target's batching.
function(velm_unity_skips srcs)
  foreach(_s ${srcs})
    get_filename_component(_n "${_s}" NAME)
    if(_n IN_LIST VELM_UNITY_ALONE)
      set_source_files_properties("${_s}" DIRECTORY "${CMAKE_SOURCE_DIR}"
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# The unity batches of a target, named by the units' places (CMake's GROUP mode): the units
# not listed fill batches of the target's batch size in the glob's order, as CMake's own
# batching would; a unit in VELM_UNITY_SKIP batches only with the listed units of its own
# folder, so that adding one moves no other folder's batch; a unit in VELM_UNITY_ALONE, or
# with compile options of its own, compiles alone.
function(velm_unity_groups target)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  get_target_property(_size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT _size)
    set(_size 8)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(_n 0)
  foreach(_s ${ARGN})
    if(NOT _s MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(_name "${_s}" NAME)
    get_source_file_property(_opts "${_s}" DIRECTORY "${CMAKE_SOURCE_DIR}" COMPILE_OPTIONS)
    if(_name IN_LIST VELM_UNITY_ALONE OR _opts)
      continue()
    endif()
    if(_name IN_LIST VELM_UNITY_SKIP)
      get_filename_component(_dir "${_s}" DIRECTORY)
      file(RELATIVE_PATH _dir "${CMAKE_SOURCE_DIR}" "${_dir}")
      string(MAKE_C_IDENTIFIER "${_dir}" _key)
      if(NOT DEFINED _count_${_key})
        set(_count_${_key} 0)
      endif()
      math(EXPR _k "${_count_${_key}} / ${_size}")
      math(EXPR _count_${_key} "${_count_${_key}} + 1")
      set(_group "${_key}_${_k}")
    else()
      math(EXPR _k "${_n} / ${_size}")
      math(EXPR _n "${_n} + 1")
      set(_group "${_k}")
    endif()
    set_source_files_properties("${_s}" DIRECTORY "${CMAKE_SOURCE_DIR}"
      PROPERTIES UNITY_GROUP "${target}_${_group}")
  endforeach()
endfunction()

# BATCH: the library's unity batch size, where not the build's (CMAKE_UNITY_BUILD_BATCH_SIZE).
function(velm_library name dir)
  cmake_parse_arguments(A "SHARED" "EXCLUDE;BATCH" "LIBS" ${ARGN})
  velm_sources(_srcs ${dir})
  if(A_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  if(NOT _srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
    return()
  endif()
  velm_sources(_all ${dir})
  if(A_EXCLUDE)
    list(FILTER _all EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${_all})
  else()
    add_library(${name} STATIC ${_all})
  endif()
  if(A_BATCH)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${A_BATCH})
  endif()
  velm_unity_groups(${name} ${_all})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/pch.h")
    target_precompile_headers(${name} PRIVATE "${CMAKE_SOURCE_DIR}/${dir}/pch.h")
  endif()
endfunction()

function(velm_executable name dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  velm_sources(_srcs ${dir})
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  if(NOT _srcs)
    return()
  endif()
  velm_sources(_all ${dir})
  add_executable(${name} ${_all})
  velm_unity_groups(${name} ${_all})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

function(velm_test_support)
  velm_sources(_all tests/support)
  # The main of the test executables that load QML; velm_tests(... GUI) adds it.
  list(FILTER _all EXCLUDE REGEX "/gui_test_main\\.cpp$")
  add_library(velm_test_support STATIC ${_all})
  velm_test_code(velm_test_support)
  velm_unity_groups(velm_test_support ${_all})
  target_include_directories(velm_test_support PUBLIC ${CMAKE_SOURCE_DIR})
  # Qt Test for QAbstractItemModelTester, which every list model's test runs.
  target_link_libraries(velm_test_support PUBLIC velm_core velm_platform velm_chat Qt6::Network
    Qt6::WebSockets Qt6::Test GTest::gtest GTest::gmock)
  # The generated test clip (test_clip.cpp) is written with FFmpeg's libraries.
  target_link_libraries(velm_test_support PRIVATE PkgConfig::FFMPEG velm_ffmpeg_link)
  # Units that several test executables link, compiled once.
  add_library(velm_gui_test_main OBJECT ${CMAKE_SOURCE_DIR}/tests/support/gui_test_main.cpp)
  target_link_libraries(velm_gui_test_main PUBLIC velm_test_support Qt6::Gui Qt6::Quick Qt6::QuickControls2)
  set_target_properties(velm_gui_test_main PROPERTIES AUTOMOC OFF)
  if(EXISTS "${CMAKE_SOURCE_DIR}/tests/backend/http/backend_client.cpp")
    add_library(velm_backend_client OBJECT ${CMAKE_SOURCE_DIR}/tests/backend/http/backend_client.cpp)
    target_link_libraries(velm_backend_client PUBLIC velm_test_support QCoro6::Network)
    set_target_properties(velm_backend_client PROPERTIES AUTOMOC OFF)
  endif()
endfunction()

# The code of a test executable compiles in larger unity batches: no one edits a test file
# as often as a service, and the cases and fixtures are half of a clean build's compile time.
# A test executable links without PIE: its process starts with a sixth fewer relocations and
# page faults (0.27 s against 0.32 s for the app's tests), and its code is still compiled -fPIC
# as Qt asks; a static library ignores the option.
function(velm_test_code target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# One test executable per library: tests/<dir>/**.cpp, linked with the library itself.
function(velm_tests lib dir)
  cmake_parse_arguments(A "GUI" "EXCLUDE" "" ${ARGN})
  velm_sources(_srcs tests/${dir})
  if(A_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  if(NOT _srcs OR NOT TARGET ${lib})
    return()
  endif()
  velm_sources(_all tests/${dir})
  if(A_EXCLUDE)
    list(FILTER _all EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  set(_exe ${lib}_tests)
  add_executable(${_exe} ${_all})
  velm_test_code(${_exe})
  velm_unity_groups(${_exe} ${_all})
  target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${_exe} PRIVATE ${lib} velm_test_support)
  # As a library's: tests/<dir>/pch.h, where most batches include the same heavy headers.
  if(EXISTS "${CMAKE_SOURCE_DIR}/tests/${dir}/pch.h")
    target_precompile_headers(${_exe} PRIVATE "${CMAKE_SOURCE_DIR}/tests/${dir}/pch.h")
  endif()
  if(A_GUI)
    # A GUI application in place of the support library's core one.
    target_link_libraries(${_exe} PRIVATE velm_gui_test_main)
  endif()
  velm_test_suites(${_exe}
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# A test executable without a header of its own compiles with the chat tests' precompiled
# header (GoogleTest, Qt Core and QCoro, none of the chat library's own headers), built once
# for all: the backend tests' batches took a tenth less CPU, the core, platform, supabase and
# login tests' a fifth. It then waits for velm_chat_tests.
function(velm_reuse_chat_tests_pch target)
  if(TARGET ${target} AND TARGET velm_chat_tests AND EXISTS "${CMAKE_SOURCE_DIR}/tests/velm_chat/pch.h")
    target_precompile_headers(${target} REUSE_FROM velm_chat_tests)
  endif()
endfunction()

# The tests of the local backend over HTTP (tests/backend/http): label "backend", run
# against one PostgreSQL and devserver that the fixture "devbackend" starts and stops.
function(velm_backend_tests)
  velm_sources(_all tests/backend/http)
  if(NOT _all OR NOT TARGET velm_devserver)
    return()
  endif()
  list(FILTER _all EXCLUDE REGEX "/(backend_client|local_server)\\.cpp$")
  add_library(velm_local_server OBJECT ${CMAKE_SOURCE_DIR}/tests/backend/http/local_server.cpp)
  target_link_libraries(velm_local_server PUBLIC velm_devserver_lib velm_test_support)
  set_target_properties(velm_local_server PROPERTIES AUTOMOC OFF)
  set(_dir ${CMAKE_BINARY_DIR}/devbackend-tests)
  add_executable(velm_devserver_http_tests ${_all})
  velm_test_code(velm_devserver_http_tests)
  velm_unity_groups(velm_devserver_http_tests ${_all})
  target_include_directories(velm_devserver_http_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(velm_devserver_http_tests PRIVATE velm_devserver_lib velm_test_support QCoro6::Network
    velm_backend_client velm_local_server)
  add_dependencies(velm_devserver_http_tests velm_devserver)
  velm_reuse_chat_tests_pch(velm_devserver_http_tests)
  add_test(NAME devbackend_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/devbackend start --fresh --dir ${_dir}
    --server $<TARGET_FILE:velm_devserver> --extra-sql ${CMAKE_SOURCE_DIR}/tests/backend/sql
    # The suite signs in many accounts from one address; the limits have a test of their own.
    --rate-limit 1000000)
  add_test(NAME devbackend_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/devbackend stop --dir ${_dir})
  # Its realtime access checks have budgets for the whole server and per address, which the
  # suites running at once from one address share; the budgets' own tests run a server of their own.
  set_tests_properties(devbackend_start PROPERTIES FIXTURES_SETUP devbackend LABELS backend
    ENVIRONMENT "VELM_REALTIME_ACCESS_CHECKS_PER_SECOND=1000000;VELM_REALTIME_ACCESS_CHECK_BURST=1000000;VELM_REALTIME_ACCOUNT_ACCESS_CHECKS_PER_SECOND=1000000;VELM_REALTIME_ADDRESS_ACCESS_CHECKS_PER_SECOND=1000000;VELM_REALTIME_ANONYMOUS_ACCESS_CHECKS_PER_SECOND=1000000")
  set_tests_properties(devbackend_stop PROPERTIES FIXTURES_CLEANUP devbackend LABELS backend)
  velm_test_suites(velm_devserver_http_tests
    PROPERTIES ENVIRONMENT "VELM_DEVBACKEND_DIR=${_dir}"
      LABELS backend FIXTURES_REQUIRED devbackend)
  # The official realtime client, with its defaults, against the devserver.
  add_test(NAME devbackend_realtime_js_client
    COMMAND ${CMAKE_SOURCE_DIR}/tests/backend/js/run-realtime-conformance ${CMAKE_BINARY_DIR})
  set_tests_properties(devbackend_realtime_js_client PROPERTIES ENVIRONMENT "VELM_DEVBACKEND_DIR=${_dir}"
    LABELS backend FIXTURES_REQUIRED devbackend SKIP_RETURN_CODE 77)
  # The chat library's own code against the local backend.
  velm_sources(_chat tests/backend/chat)
  if(_chat)
    # The session seam signs in through the login package against a devserver of its own.
    add_executable(velm_devserver_chat_tests ${_chat})
    velm_test_code(velm_devserver_chat_tests)
    velm_unity_groups(velm_devserver_chat_tests ${_chat})
    target_include_directories(velm_devserver_chat_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(velm_devserver_chat_tests PRIVATE velm_chat velm_login velm_devserver_lib velm_test_support
      QCoro6::Network velm_backend_client velm_local_server Qt6::Gui)
    add_dependencies(velm_devserver_chat_tests velm_devserver)
    velm_reuse_chat_tests_pch(velm_devserver_chat_tests)
    velm_test_suites(velm_devserver_chat_tests
      PROPERTIES ENVIRONMENT "VELM_DEVBACKEND_DIR=${_dir}"
        LABELS backend FIXTURES_REQUIRED devbackend)
  endif()
endfunction()

# A library's tests against the local backend (tests/<dir>/backend): label "backend", in
# the fixture that velm_backend_tests starts.
# GUI: with a GUI application, for tests that draw the library's views.
function(velm_library_backend_tests lib dir)
  cmake_parse_arguments(A "GUI" "" "" ${ARGN})
  velm_sources(_all tests/${dir}/backend)
  if(NOT _all OR NOT TARGET velm_devserver OR NOT TARGET ${lib})
    return()
  endif()
  set(_exe ${lib}_backend_tests)
  add_executable(${_exe} ${_all})
  velm_test_code(${_exe})
  velm_unity_groups(${_exe} ${_all})
  target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${_exe} PRIVATE ${lib} velm_test_support QCoro6::Network velm_backend_client)
  if(A_GUI)
    target_link_libraries(${_exe} PRIVATE velm_gui_test_main)
  endif()
  # The library's tests' precompiled header, as their compile line is the same.
  if(TARGET ${lib}_tests AND EXISTS "${CMAKE_SOURCE_DIR}/tests/${dir}/pch.h")
    target_precompile_headers(${_exe} REUSE_FROM ${lib}_tests)
  endif()
  velm_test_suites(${_exe}
    PROPERTIES ENVIRONMENT "VELM_DEVBACKEND_DIR=${CMAKE_BINARY_DIR}/devbackend-tests"
      LABELS backend FIXTURES_REQUIRED devbackend)
endfunction()

function(velm_benchmarks)
  file(GLOB _benches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/bench/*.cpp")
  # The media crypto bench needs only the crypto units: it builds without the chat library.
  list(FILTER _benches EXCLUDE REGEX "/media_crypto_bench\\.cpp$")
  add_executable(bench_media_crypto_bench ${CMAKE_SOURCE_DIR}/bench/media_crypto_bench.cpp
    ${CMAKE_SOURCE_DIR}/velm_chat/crypto/media_container.cpp ${CMAKE_SOURCE_DIR}/velm_chat/crypto/aes_gcm.cpp
    ${CMAKE_SOURCE_DIR}/velm_chat/crypto/hkdf.cpp ${CMAKE_SOURCE_DIR}/velm_chat/crypto/digest.cpp
    ${CMAKE_SOURCE_DIR}/velm_chat/crypto/secure_bytes.cpp ${CMAKE_SOURCE_DIR}/velm_chat/crypto/secure_random.cpp
    ${CMAKE_SOURCE_DIR}/platform/private_files.cpp ${CMAKE_SOURCE_DIR}/core/clock.cpp ${CMAKE_SOURCE_DIR}/core/activity.cpp)
  target_include_directories(bench_media_crypto_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_media_crypto_bench PRIVATE Qt6::Core QCoro6::Core QCoro6::Coro OpenSSL::Crypto
    benchmark::benchmark)
  # The benches over the application's code: the app library comes first on their link line,
  # so the chat library's classes that it holds are taken from it, as the program takes them,
  # never a second copy from the static chat library (whose signals the app's copy would not
  # find).
  set(_app_benches conversation_list_bench profile_media_bench school_sync_bench link_page_bench chat_screen_bench
    chat_tools_bench chat_search_bench chat_list_search_bench image_send_compress_bench ui_stalls)
  foreach(_b ${_benches})
    get_filename_component(_n ${_b} NAME_WE)
    add_executable(bench_${_n} ${_b} ${CMAKE_SOURCE_DIR}/bench/support/connection_warning_guard.cpp)
    target_include_directories(bench_${_n} PRIVATE ${CMAKE_SOURCE_DIR})
    if(_n IN_LIST _app_benches)
      target_link_libraries(bench_${_n} PRIVATE velm_app velm_test_support benchmark::benchmark)
    else()
      target_link_libraries(bench_${_n} PRIVATE velm_chat velm_test_support benchmark::benchmark)
    endif()
  endforeach()
  target_sources(bench_media_crypto_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench/support/connection_warning_guard.cpp)
  # The screens' benchmarks draw the application's views.
  foreach(_view_bench bench_conversation_list_bench bench_profile_media_bench bench_ui_stalls)
    if(TARGET ${_view_bench})
      target_link_libraries(${_view_bench} PRIVATE Qt6::Quick Qt6::QuickControls2)
    endif()
  endforeach()
  # The start bench's window baseline draws a plain Qt Quick list.
  if(TARGET bench_signed_in_start_bench)
    target_link_libraries(bench_signed_in_start_bench PRIVATE Qt6::Quick)
  endif()
  # The school sync bench pulls through the app's school module from a local backend.
  if(TARGET bench_school_sync_bench AND TARGET velm_backend_client)
    target_link_libraries(bench_school_sync_bench PRIVATE velm_backend_client)
  endif()
  # The write path bench runs the devserver's own statements straight in PostgreSQL.
  if(TARGET bench_backend_write_path_bench)
    target_link_libraries(bench_backend_write_path_bench PRIVATE velm_devserver_lib)
  endif()
  # The call connect bench sets raw webrtcbin pipelines beside the program's connections.
  if(TARGET bench_call_connect_bench)
    target_link_libraries(bench_call_connect_bench PRIVATE PkgConfig::GST)
  endif()
  # The echo bench measures the call's voice processing in a pipeline of its own.
  if(TARGET bench_call_echo_bench)
    target_link_libraries(bench_call_echo_bench PRIVATE PkgConfig::GST)
  endif()
  # The link page bench reads pages as the link preview does, beside raw gumbo.
  if(TARGET bench_link_page_bench)
    target_link_libraries(bench_link_page_bench PRIVATE PkgConfig::GUMBO)
  endif()
endfunction()

# A fuzz target over the units it names, built with the sanitizers: under clang with
# libFuzzer, otherwise with the plain driver in tests/fuzz. ctest runs it for a bounded
# time (label "fuzz").
function(velm_fuzz_target name source)
  cmake_parse_arguments(A "" "" "UNITS;LIBS" ${ARGN})
  set(_units)
  foreach(_u ${A_UNITS})
    list(APPEND _units ${CMAKE_SOURCE_DIR}/${_u})
  endforeach()
  set(_exe fuzz_${name})
  add_executable(${_exe} ${CMAKE_SOURCE_DIR}/${source} ${_units})
  target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${_exe} PRIVATE ${A_LIBS})
  set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${_exe} PRIVATE ${_sanitize} -fsanitize=fuzzer)
    target_link_options(${_exe} PRIVATE -fsanitize=address,undefined,fuzzer)
    add_test(NAME ${_exe} COMMAND ${_exe} -max_total_time=20 -seed=1 -rss_limit_mb=2048)
  else()
    target_sources(${_exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_driver.cpp)
    target_compile_options(${_exe} PRIVATE ${_sanitize})
    target_link_options(${_exe} PRIVATE -fsanitize=address,undefined)
    add_test(NAME ${_exe} COMMAND ${_exe} --seconds 20 --runs 300000)
  endif()
  set_tests_properties(${_exe} PROPERTIES LABELS fuzz TIMEOUT 120
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1")
endfunction()
