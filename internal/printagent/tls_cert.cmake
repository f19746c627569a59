# The certificate material of the printagent package: the local CA, the server certificate
# and the TLS context built from them.
target_sources(printagent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tls_cert.cpp)

if(AGENT_BUILD_TESTS)
  add_executable(tls_cert_test
    ${CMAKE_CURRENT_LIST_DIR}/tls_cert_test.cpp)
  target_link_libraries(tls_cert_test PRIVATE printagent GTest::gtest_main GTest::gmock)
  gtest_discover_tests(tls_cert_test TEST_PREFIX "tls_cert." PROPERTIES LABELS unit)

  # Installs the CA into this machine's trust stores for real; runs only as root.
  add_executable(trust_install_test ${CMAKE_CURRENT_LIST_DIR}/trust_install_test.cpp)
  target_link_libraries(trust_install_test PRIVATE printagent GTest::gtest_main)
  gtest_discover_tests(trust_install_test TEST_PREFIX "trust_install." PROPERTIES LABELS integration
    RESOURCE_LOCK system_trust_store)
endif()
