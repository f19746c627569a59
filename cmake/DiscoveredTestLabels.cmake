# gtest_discover_tests hands its PROPERTIES on flattened, so a list such as LABELS "unit;tasks"
# arrives as separate words. A test binary that wants several labels gets them from a file that
# CTest reads after the discovered cases (whose names gtest_discover_tests leaves in
# TARGET_TESTS); a binary that is not built has no cases and keeps none.
function(agent_label_discovered_tests target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
