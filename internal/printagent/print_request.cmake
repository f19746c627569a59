target_sources(printagent PRIVATE ${CMAKE_CURRENT_LIST_DIR}/print_request.cpp)

if(AGENT_BUILD_TESTS)
  add_executable(print_request_test ${CMAKE_CURRENT_LIST_DIR}/print_request_test.cpp)
  target_link_libraries(print_request_test PRIVATE printagent GTest::gtest_main)
  gtest_discover_tests(print_request_test PROPERTIES LABELS unit)
endif()
