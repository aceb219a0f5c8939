tandril_test(integration_relay_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
  LIBS client_engine client_account devservice_fixture)
