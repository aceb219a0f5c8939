# A big file send end to end: the sending client's card, result window and resend against
# receiving engine hosts through the devservice.
tandril_test(integration_dialogs_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp
  LIBS client_transfers engine_host_driver devservice_fixture)
