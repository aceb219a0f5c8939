# The folder pane and the update check of a client against the devservice, with a receiving
# engine in its own process.
tandril_test(integration_files_panes_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_panes_test.cpp
  LIBS client_transfers client_sync engine_host_driver client_account devservice_fixture)
target_compile_definitions(integration_files_panes_tests PRIVATE TANDRIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
