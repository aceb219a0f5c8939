# File access with classified errors, and the running-process list.
add_library(platform_media ${TANDRIL_LIBRARY_TYPE}
  ${CMAKE_CURRENT_SOURCE_DIR}/fileerr.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proclist.cpp)
target_link_libraries(platform_media PUBLIC base)
