# The widget kit of the panes: theme, icons and badges, widgets, layouts and fitted text.
add_library(client_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_kit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_layout.cpp)
target_include_directories(client_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_ui PUBLIC base toolkit)
