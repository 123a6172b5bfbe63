# One test program per file: <dir>/tests/test_<name>.cpp becomes the
# executable test_<name>, linked with the given libraries and GoogleTest,
# its cases registered with CTest when they are about to run.
#
# Programs named after NEEDS_PEERS speak to the loopback peer servers of
# testing/peers: CTest starts the peers once before the first of them runs
# and stops them after the last (also when tests fail). They read ports and
# paths with "peers/peers_env.h" from the file ORVANE_PEERS_ENV names.
#
# Programs named after SLOW hold a test that waits minutes on a slow peer
# (a real server syncing thousands of items): their cases may run for 15
# minutes instead of 5.
#
# Programs named after NEEDS_DAEMON start the engine program itself
# ("daemon/engine_daemon.h"): it is built before them and ORVANE_ENGINE_BIN
# names it.
function(orvane_add_tests dir)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "NEEDS_PEERS;NEEDS_DAEMON;SLOW")
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/tests/test_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE ORVANE_TEST_DATA="${dir}/tests/data")
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
    set(properties TIMEOUT 300)
    if(name IN_LIST arg_SLOW)
      set(properties TIMEOUT 900)
    endif()
    if(name IN_LIST arg_NEEDS_PEERS)
      orvane_add_peers_fixture()
      target_compile_definitions(${name} PRIVATE ORVANE_PEERS_ENV="${ORVANE_PEERS_ENV}")
      list(APPEND properties FIXTURES_REQUIRED peers)
    endif()
    if(name IN_LIST arg_NEEDS_DAEMON)
      add_dependencies(${name} orvane_engine)
      target_compile_definitions(${name} PRIVATE ORVANE_ENGINE_BIN="$<TARGET_FILE:orvane_engine>")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES ${properties})
  endforeach()
endfunction()

set(ORVANE_PEERS_ENV ${CMAKE_BINARY_DIR}/peers.env)

# The setup and cleanup tests of the "peers" fixture, added once.
function(orvane_add_peers_fixture)
  get_property(added GLOBAL PROPERTY ORVANE_PEERS_FIXTURE)
  if(added)
    return()
  endif()
  set_property(GLOBAL PROPERTY ORVANE_PEERS_FIXTURE TRUE)
  set(peers /usr/bin/python3 ${PROJECT_SOURCE_DIR}/testing/peers/peers.py)
  add_test(NAME peers_start COMMAND ${peers} start ${ORVANE_PEERS_ENV})
  add_test(NAME peers_stop COMMAND ${peers} stop ${ORVANE_PEERS_ENV})
  set_tests_properties(peers_start PROPERTIES FIXTURES_SETUP peers TIMEOUT 60)
  # Stopping removes every file the servers kept for the whole run (mail
  # folders, DAV collections and their histories): thousands of files,
  # whose removal on a busy disk can take minutes.
  set_tests_properties(peers_stop PROPERTIES FIXTURES_CLEANUP peers TIMEOUT 300)
endfunction()
