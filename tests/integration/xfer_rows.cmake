# Transfer rows and the received history of two clients against the devservice.
tandril_test(integration_xfer_rows_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xfer_rows_test.cpp
  LIBS client_transfers devservice_fixture)
