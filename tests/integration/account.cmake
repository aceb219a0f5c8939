tandril_test(integration_account_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp
  LIBS client_account devservice_fixture)
