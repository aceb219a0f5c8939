# The folder page and folder sending, dropped files, and the update check and its dialog.
tandril_test(client_transfers_files_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/drop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS client_transfers)

# The page and dialogs rendered under a private X display; the PNGs stay in the build folder.
tandril_test(client_transfers_files_render_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp
  LIBS client_transfers)
target_compile_definitions(client_transfers_files_render_tests PRIVATE
  TANDRIL_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts/files")
