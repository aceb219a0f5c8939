# The login page, the account fetch and the account pane against the devservice.
tandril_test(integration_login_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
  LIBS client_roles devservice_fixture)
