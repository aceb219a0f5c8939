# The delivery-result and device-joined windows, the send confirmation and the quick-pick.
tandril_test(client_transfers_dialogs_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/confirm_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/quickpick_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/feedback_test.cpp
  LIBS client_transfers)
