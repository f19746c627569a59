# The setup page and the CA download. The page is an HTML asset compiled into the agent: the
# build turns setup_page.html into a header of bytes, rebuilt whenever the file changes.
set(setup_page_header ${CMAKE_CURRENT_BINARY_DIR}/generated/printagent/setup_page_html.hpp)
add_custom_command(
  OUTPUT ${setup_page_header}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/setup_page.html -DOUTPUT=${setup_page_header}
          -DNAME=kSetupPageBytes -P ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/setup_page.html ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
  COMMENT "Embedding setup_page.html"
  VERBATIM)
target_sources(printagent PRIVATE ${CMAKE_CURRENT_LIST_DIR}/setup.cpp ${setup_page_header})
target_include_directories(printagent PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

if(AGENT_BUILD_TESTS)
  add_executable(setup_test ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp)
  target_link_libraries(setup_test PRIVATE printagent GTest::gtest_main GTest::gmock)
  gtest_discover_tests(setup_test PROPERTIES LABELS unit)
endif()
