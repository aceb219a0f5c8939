# The transfer rows, their painting, the received history and the empty transfer view.
tandril_test(client_transfer_rows_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/paint_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp
  LIBS client_transfers)

# Rows of every situation and the history rendered under a private X display; the PNGs
# stay in the build folder.
tandril_test(client_transfer_rows_render_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_render_test.cpp
  LIBS client_transfers)
target_compile_definitions(client_transfer_rows_render_tests PRIVATE
  TANDRIL_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts/transfers")
