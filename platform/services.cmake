# Stand-ins for the services' platform calls: programs by image name, the shell's
# open call for installers and the screen-clip tool, and the registration for desktop notifications.
add_library(platform_services ${TANDRIL_LIBRARY_TYPE}
  ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shellexec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifyreg.cpp)
target_include_directories(platform_services PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_services PUBLIC base platform_core platform_media platform_clip)
