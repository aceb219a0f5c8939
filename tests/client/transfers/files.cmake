# The folder page and folder sending, dropped files, and the update check and its dialog.
tandril_test(client_transfers_files_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/drop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS client_transfers)
