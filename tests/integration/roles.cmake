# The roles panes of two clients against the devservice.
tandril_test(integration_roles_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/roles_test.cpp
  LIBS client_roles devservice_fixture)
