tandril_test(integration_services_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS client_services devservice_fixture)
