tandril_test(client_account_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/httpc_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/account_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/entrance_test.cpp
  LIBS client_account devservice_lib devservice_fixture)
