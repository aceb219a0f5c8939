tandril_test(client_account_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/httpc_test.cpp
  LIBS client_httpc devservice_lib devservice_fixture)
