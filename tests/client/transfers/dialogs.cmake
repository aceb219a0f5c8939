# The delivery-result and device-joined windows, the send confirmation and the quick-pick.
pkg_check_modules(DIALOGST_X11 REQUIRED IMPORTED_TARGET x11)
tandril_test(client_transfers_dialogs_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/confirm_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/quickpick_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/feedback_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/toolkit/x_events.cpp
  LIBS client_transfers PkgConfig::DIALOGST_X11)

# The same windows rendered under a private X display; the PNGs stay in the build folder.
tandril_test(client_transfers_dialogs_render_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_render_test.cpp
  LIBS client_transfers)
target_compile_definitions(client_transfers_dialogs_render_tests PRIVATE
  TANDRIL_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts/dialogs")
