# Clipboard: the back end on the Win32 clipboard calls, the watcher and writer, marks and
# the conflict tool.
add_library(client_clip STATIC
  ${CMAKE_CURRENT_LIST_DIR}/winclip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipmark.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipconflict.cpp)
target_include_directories(client_clip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_clip PUBLIC client_core client_media client_engine platform_clip base)
