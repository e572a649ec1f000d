# Test suites. Natively: tests/unit as one GoogleTest binary, each test a CTest case.
# For Windows: the same unit tests, the Windows-only suites (tests/win) and the end-to-end
# scenarios (tests/e2e), each binary one CTest case run under Wine through scripts/wine-run,
# inside a prefix of this build tree that a keeper process holds open.

if(TALO_WINDOWS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(talo_gtest_main GTest::gmock_main)
  if(NOT TARGET GTest::gmock_main)
    add_library(GTest::gmock_main ALIAS gmock_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
  set(talo_gtest_main GTest::gmock_main)
  include(GoogleTest)
endif()

get_filename_component(TALO_SHARED_DIR ${CMAKE_SOURCE_DIR}/../shared ABSOLUTE)
set(TALO_CORPORA_DIR ${TALO_SHARED_DIR}/corpora CACHE PATH "Third-party test corpora")

function(talo_test_binary name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE talo_updater_core talo_helper_core ${talo_gtest_main})
  target_compile_definitions(${name} PRIVATE TALO_CORPORA_DIR="${TALO_CORPORA_DIR}")
endfunction()

talo_glob(unit_sources tests/unit/*.cpp tests/unit/*/*.cpp)
talo_test_binary(unit_tests ${unit_sources})

if(NOT TALO_WINDOWS)
  gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  return()
endif()

set(WINE_RUN ${CMAKE_SOURCE_DIR}/scripts/wine-run)
set(WINE_KEEPER ${CMAKE_SOURCE_DIR}/scripts/wine-keeper)

# Test-only Windows programs: one executable per source file, named after it.
talo_glob(fixture_sources tests/fixtures/*.cpp)
set(fixture_targets)
foreach(src ${fixture_sources})
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src})
  target_link_libraries(${stem} PRIVATE talo_common)
  list(APPEND fixture_targets ${stem})
endforeach()

talo_glob(win_sources tests/win/*.cpp)
talo_glob(e2e_sources tests/e2e/*.cpp)
# Suites that start tests/support/http_test_server.py (tests/win/support/http_test_server.hpp)
# run it with the machine's Python (a Unix program, which Wine runs when given its path on
# drive Z:).
find_program(TALO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TALO_PYTHON3 python3 REQUIRED)
function(talo_http_server_user target)
  target_compile_definitions(${target} PRIVATE
    TALO_TEST_SUPPORT_DIR="${CMAKE_SOURCE_DIR}/tests/support"
    TALO_TEST_WORK_DIR="${CMAKE_BINARY_DIR}/test-work"
    TALO_PYTHON3="${TALO_PYTHON3}")
endfunction()
if(win_sources)
  talo_test_binary(win_tests ${win_sources})
  target_link_libraries(win_tests PRIVATE talo_common)
  talo_http_server_user(win_tests)
endif()
if(e2e_sources)
  talo_test_binary(e2e_tests ${e2e_sources})
  talo_http_server_user(e2e_tests)
endif()

# The Wine session: the keeper starts first and the prefix is ended last.
add_test(NAME wine_session_start COMMAND ${WINE_KEEPER} start ${CMAKE_BINARY_DIR})
add_test(NAME wine_session_stop COMMAND ${WINE_KEEPER} stop ${CMAKE_BINARY_DIR})
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120)

function(talo_wine_test name target)
  add_test(NAME ${name} COMMAND ${WINE_RUN} ${CMAKE_BINARY_DIR} $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine RUN_SERIAL TRUE TIMEOUT 1200)
endfunction()

talo_wine_test(wine_unit_tests unit_tests --gtest_brief=1)
if(TARGET win_tests)
  talo_wine_test(wine_win_tests win_tests --gtest_brief=1)
  add_dependencies(win_tests ${fixture_targets})
endif()
if(TARGET e2e_tests)
  talo_wine_test(wine_e2e_tests e2e_tests --gtest_brief=1)
  add_dependencies(e2e_tests talo-updater ${fixture_targets})
  if(TARGET talo-update-helper)
    add_dependencies(e2e_tests talo-update-helper)
  endif()
endif()
