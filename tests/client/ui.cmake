tandril_test(client_ui_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/theme_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui_icons_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui_kit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui_layout_test.cpp
  LIBS client_ui)
