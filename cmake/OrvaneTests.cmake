# One test program per file: <dir>/tests/test_<name>.cpp becomes the
# executable test_<name>, linked with the given libraries and GoogleTest,
# its cases registered with CTest when they are about to run.
function(orvane_add_tests dir)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/tests/test_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE ORVANE_TEST_DATA="${dir}/tests/data")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
